/*
 * Steps one controller through its reading: an optional version check, the output-state read, then
 * a high-bits and a low-byte query whose parts add up to eight input readings. The caller sends
 * next(), feeds its Result to take(), and repeats while take() returns Running. A failure keeps
 * that Result and names the query it ended on. A reply that may belong to another query sends the
 * reading back to the output states, at most MaxRounds times.
 */
#include "readingsteps.h"

#include "protocol/commands.h"

namespace Exchange {

ReadingSteps::ReadingSteps(bool version, bool inputs, bool certainOutputs)
    : m_wantsInputs(inputs), m_certainOutputs(inputs || certainOutputs), m_step(version ? Version : OutputStates)
{
}

ReadingSteps::Query ReadingSteps::next() const
{
    switch (m_step) {
    case Version: return {Protocol::VersionQuery(), false, "version query"};
    case OutputStates: return {Protocol::OutputStateQuery(), false, "output-state query"};
    case HighBits: return {Protocol::HighBitsQuery(m_mask), true, "high-bits query"};
    case LowBytes: break;
    }
    return {Protocol::LowByteQuery(m_mask), true, "low-byte query"};
}

int ReadingSteps::exchangesLeft() const
{
    return (m_wantsInputs ? 4 : 2) - int(m_step);
}

ReadingSteps::End ReadingSteps::fail(End end, const Result &result)
{
    m_failed = result;
    m_failedWhat = next().what;
    return m_end = end;
}

ReadingSteps::End ReadingSteps::take(const Result &result)
{
    if (m_end != End::Running)
        return m_end;
    // An Unsure query was never sent, so it does not count as an exchange.
    m_exchanges += result.outcome == Outcome::Unsure ? 0 : 1;
    switch (result.outcome) {
    case Outcome::Answered: break;
    // Wrong-size datagrams during an unanswered exchange make the end Malformed rather than
    // NoAnswer.
    case Outcome::NoAnswer: return fail(result.malformed > 0 ? End::Malformed : End::NoAnswer, result);
    case Outcome::SendFailed:
    case Outcome::NotATarget: // the gateway's relay would not pass it on: as good as not sent
    case Outcome::Refused: return fail(End::SendFailed, result);
    case Outcome::Stopped: return fail(End::Stopped, result);
    case Outcome::Unsure: break;
    }
    // Once any exchange needed a retry or had replies in doubt, the output mask is only trusted
    // after two reads agree.
    m_doubtful = m_doubtful || result.attempts > 1 || result.doubt > 0;
    // The reply may be another query's: the outputs are read again before anything carries them.
    if (result.outcome == Outcome::Unsure || result.unexpected > 0) {
        if (++m_rounds > MaxRounds)
            return fail(End::OutOfStep, result);
        // A finished version check stands; otherwise the output mask is read afresh, and the
        // earlier first read is dropped.
        if (m_step != Version)
            m_step = OutputStates;
        m_firstRead.reset();
        outputs.reset();
        return m_end;
    }
    switch (m_step) {
    case Version: {
        const Protocol::VersionReply version = Protocol::decodeVersionReply(result.reply);
        firmware = version.firmwareText;
        type = version.typeCode;
        if (version.typeCode != QLatin1String(Protocol::KnownTypeCode))
            return fail(End::WrongType, result); // another kind of device: its replies would mean something else
        m_step = OutputStates;
        return m_end;
    }
    case OutputStates:
        m_mask = Protocol::decodeOutputStates(result.reply);
        outputs = m_mask;
        if (!m_certainOutputs)
            return m_end = End::Done;
        // The first doubtful read of 0x05 is stored without costing a round. A second read of 0x07
        // differs, costs a round and becomes the new first read. A third read of 0x07 agrees, so
        // the step moves on.
        if (m_doubtful && m_firstRead != m_mask) {
            if (m_firstRead && ++m_rounds > MaxRounds)
                return fail(End::OutOfStep, result);
            m_firstRead = m_mask; // read again: only two reads that agree are carried
            return m_end;
        }
        if (!m_wantsInputs)
            return m_end = End::Done;
        m_step = HighBits;
        return m_end;
    case HighBits:
        m_highBits = result.reply;
        m_step = LowBytes;
        return m_end;
    case LowBytes:
        break;
    }
    // Each reading is its high part plus its low part at the same index.
    const auto highParts = Protocol::decodeHighBits(m_highBits);
    const auto lowParts = Protocol::decodeLowBytes(result.reply);
    std::array<int, 8> readings{};
    for (int i = 0; i < 8; ++i)
        readings[size_t(i)] = highParts[size_t(i)] + lowParts[size_t(i)];
    inputs = readings;
    return m_end = End::Done;
}

} // namespace Exchange
