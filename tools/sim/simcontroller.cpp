/*
 * Simulates one controller answering datagrams. handle ignores everything while a restart delay
 * runs or once the configured silence time is reached; otherwise answer decodes the command and
 * builds the reply. Address changes and restarts reset state and answer nothing. withFaults may
 * then drop, alter, shorten or lengthen a reply. One generator, seeded from the config, feeds both
 * the faults and the random-walk signals.
 */
#include "simcontroller.h"

#include "protocol/commands.h"

SimController::SimController(SimControllerConfig config) : m_config(std::move(config)), m_rng(m_config.seed) {}

std::optional<QByteArray> SimController::handle(const QByteArray &datagram, qint64 nowMs)
{
    const qint64 silentAfter = m_config.faults.silentAfterMs;
    if (nowMs < m_silentUntilMs || (silentAfter >= 0 && nowMs >= silentAfter))
        return std::nullopt;
    return answer(Protocol::decodeCommand(datagram), nowMs);
}

std::optional<QByteArray> SimController::answer(const Protocol::Command &command, qint64 nowMs)
{
    using Kind = Protocol::CommandKind;
    switch (command.kind) {
    case Kind::Unknown:
        return std::nullopt;
    case Kind::VersionQuery:
        return withFaults(Protocol::encodeVersionReply(m_config.firmware, m_config.typeCode), true);
    case Kind::OutputStateQuery:
        return withFaults(Protocol::encodeOutputStates(m_outputs), false);
    case Kind::HighBitsQuery:
        m_outputs = command.outputMask;
        takeSample(nowMs);
        // The high-bits query always takes a fresh sample and the low-byte query reuses the one
        // held, so both halves come from one moment. After a restart, a low-byte query samples on
        // its own.
        return withFaults(Protocol::encodeHighBits(m_sample), false);
    case Kind::LowByteQuery:
        m_outputs = command.outputMask;
        if (!m_sampleHeld)
            takeSample(nowMs);
        return withFaults(Protocol::encodeLowBytes(m_sample), false);
    case Kind::AddressChange: {
        const auto &o = command.octets;
        m_config.address = QHostAddress(quint32(o[0]) << 24 | quint32(o[1]) << 16 | quint32(o[2]) << 8 | o[3]);
        restart(nowMs);
        return std::nullopt;
    }
    case Kind::ControllerRestart:
        restart(nowMs);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QByteArray> SimController::withFaults(QByteArray reply, bool isVersionReply)
{
    if (chance(m_config.faults.drop))
        return std::nullopt;
    if (isVersionReply && chance(m_config.faults.wrongType))
        reply.replace(6, 2, "XX");
    // Truncating and lengthening never both happen; oversize is drawn only when truncation was not
    // chosen.
    if (chance(m_config.faults.truncate))
        reply.chop(1);
    else if (chance(m_config.faults.oversize))
        reply.append('\0');
    return reply;
}

void SimController::takeSample(qint64 nowMs)
{
    for (int i = 0; i < 8; ++i)
        m_sample[i] = m_config.inputs[i].sample(nowMs, m_outputs, m_rng);
    m_sampleHeld = true;
}

void SimController::restart(qint64 nowMs)
{
    m_outputs = 0;
    m_sampleHeld = false;
    m_silentUntilMs = nowMs + m_config.restartDelayMs;
}

bool SimController::chance(double probability)
{
    // No draw without a fault, so the signals' random walks repeat with the seed alone.
    return probability > 0 && m_rng.generateDouble() < probability;
}
