/*
 * Builds and parses the relay's fixed-size frames: `header` starts every frame zero-filled with
 * the magic, a version and a kind letter, and the encoders fill in big-endian fields on top of it.
 * `decodeRequest` sorts a bad request into framing, version or field faults, in that order, so the
 * gateway knows how far it can trust the stream. `decodeAnswer` rejects anything that is not an
 * answer frame of the right size, but checks the content strictly only for answers of this
 * protocol's own version.
 */
#include "protocol/relayframes.h"

#include "protocol/commands.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace Relay {

namespace {

constexpr char ExchangeKind = 'Q';
constexpr char ReadingKind = 'R';
constexpr char ExchangeAnswerKind = 'A';
constexpr char ReadingAnswerKind = 'D';

// The frame starts as all zeros, so every byte an encoder leaves untouched is zero.
// `decodeRequest` requires exactly those zeros in reading frames.
QByteArray header(int size, char kind, quint8 version = Version)
{
    QByteArray frame(size, '\0');
    frame[0] = 'Z';
    frame[1] = 'R';
    frame[2] = char(version);
    frame[3] = kind;
    return frame;
}

quint32 u32At(QByteArrayView frame, int at)
{
    return qFromBigEndian<quint32>(frame.data() + at);
}

void putU32(QByteArray &frame, int at, quint32 value)
{
    qToBigEndian(value, frame.data() + at);
}

// Up to eight bytes at `at`; the rest stays zero.
void putBytes(QByteArray &frame, int at, const QByteArray &bytes)
{
    // Copies at most DatagramSize bytes, and never reads past a shorter command. A 5-byte command
    // at offset 12 fills bytes 12 to 16 and leaves 17 to 19 zero.
    const qsizetype size = std::min<qsizetype>(bytes.size(), Protocol::DatagramSize);
    std::memcpy(frame.data() + at, bytes.constData(), size_t(size));
}

bool isMagic(QByteArrayView frame)
{
    // Only the two magic letters are checked here, and a length of at least 4 lets callers read
    // the kind at index 3. Callers check the version and kind themselves.
    return frame.size() >= 4 && frame[0] == 'Z' && frame[1] == 'R';
}

bool allZero(QByteArrayView bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

} // namespace

QByteArray encodeRequest(const Request &request)
{
    const bool reading = request.kind == Kind::Reading;
    QByteArray frame = header(FrameSize, reading ? ReadingKind : ExchangeKind);
    putU32(frame, 4, request.id);
    putU32(frame, 8, request.address);
    if (!reading)
        putBytes(frame, 12, request.command);
    // The u16 field takes a clamped value, so 70000 is sent as 65535 and `decodeRequest` then
    // rejects it as above its maximum. For a reading this field carries the budget.
    qToBigEndian(quint16(qBound(0, request.attemptMs, 0xFFFF)), frame.data() + 20);
    // A reading leaves its retries byte zero, which `decodeRequest` demands.
    if (!reading)
        frame[22] = char(qBound(0, request.retries, 0xFF));
    return frame;
}

DecodedRequest decodeRequest(QByteArrayView frame)
{
    DecodedRequest decoded;
    // Framing is judged before the version, so a wrongly sized frame is a Framing fault whatever
    // version byte it carries.
    if (frame.size() != FrameSize || !isMagic(frame) || (frame[3] != ExchangeKind && frame[3] != ReadingKind)) {
        decoded.fault = Fault::Framing;
        return decoded;
    }
    if (quint8(frame[2]) != Version) {
        decoded.fault = Fault::WrongVersion;
        return decoded;
    }
    Request &request = decoded.request;
    request.kind = frame[3] == ReadingKind ? Kind::Reading : Kind::Exchange;
    request.id = u32At(frame, 4);
    request.address = u32At(frame, 8);
    request.attemptMs = qFromBigEndian<quint16>(frame.data() + 20);
    // Both kinds need a zero last byte and at least 1 ms.
    bool bounded = frame[23] == 0 && request.attemptMs >= 1;
    if (request.kind == Kind::Reading) {
        // A reading must carry no command (eight zero bytes) and no retries.
        bounded = bounded && request.attemptMs <= MaxBudgetMs && allZero(frame.sliced(12, 8)) && frame[22] == 0;
        request.retries = 0;
    } else {
        request.command = frame.sliced(12, Protocol::DatagramSize).toByteArray();
        request.retries = quint8(frame[22]);
        // The command must also be one that `Protocol::decodeCommand` recognises exactly.
        bounded = bounded && request.attemptMs <= MaxAttemptMs && request.retries <= MaxRetries
            && Protocol::decodeCommand(request.command).kind != Protocol::CommandKind::Unknown;
    }
    if (!bounded) {
        decoded.fault = Fault::Field;
        // On a Field fault only the id and kind survive, so none of the out-of-bounds values reach
        // the caller.
        decoded.request = Request{request.id, 0, {}, 0, 0, request.kind};
    }
    return decoded;
}

QByteArray encodeAnswer(const Answer &answer)
{
    const bool reading = answer.kind == Kind::Reading;
    // The answer's own version goes into the header, so an answer can carry a version other than
    // Version.
    QByteArray frame = header(reading ? ReadingFrameSize : FrameSize, reading ? ReadingAnswerKind : ExchangeAnswerKind,
                              answer.version);
    putU32(frame, 4, answer.id);
    frame[8] = char(answer.status);
    if (reading) {
        putU32(frame, 12, answer.durationMs);
        // Outputs and inputs are written only for Answered; otherwise they stay zero.
        if (answer.status == Status::Answered) {
            frame[9] = char(answer.outputs);
            // Each input is clamped to u16 at offset 16 + 2·i, so input 7 fills bytes 30 and 31,
            // the end of the 32-byte frame.
            for (int i = 0; i < 8; ++i)
                qToBigEndian(quint16(qBound(0, answer.inputs[size_t(i)], 0xFFFF)), frame.data() + 16 + 2 * i);
        }
        return frame;
    }
    frame[9] = char(qBound(0, answer.attempts, 0xFF));
    putU32(frame, 12, answer.roundTripUs);
    if (answer.status == Status::Answered)
        putBytes(frame, 16, answer.reply);
    return frame;
}

std::optional<Answer> decodeAnswer(QByteArrayView frame)
{
    if (!isMagic(frame))
        return std::nullopt;
    Answer answer;
    // The kind letter and the size must match: a 'D' frame of 24 bytes, or an 'A' frame of 32, is
    // rejected.
    if (frame[3] == ReadingAnswerKind && frame.size() == ReadingFrameSize)
        answer.kind = Kind::Reading;
    else if (frame[3] != ExchangeAnswerKind || frame.size() != FrameSize)
        return std::nullopt;
    answer.version = quint8(frame[2]);
    answer.id = u32At(frame, 4);
    const quint8 status = quint8(frame[8]);
    // For another version the status byte is kept as sent, even beyond LastStatus, and the padding
    // goes unchecked.
    if (answer.version == Version && (status > LastStatus || frame[10] != 0 || frame[11] != 0))
        return std::nullopt;
    answer.status = Status(status);
    if (answer.kind == Kind::Reading) {
        answer.durationMs = u32At(frame, 12);
        if (answer.status == Status::Answered) {
            answer.outputs = quint8(frame[9]);
            for (int i = 0; i < 8; ++i) {
                const int raw = qFromBigEndian<quint16>(frame.data() + 16 + 2 * i);
                // The 1023 limit, like the checks above, applies only to this version's frames.
                if (answer.version == Version && raw > 1023)
                    return std::nullopt; // a 10-bit converter
                answer.inputs[size_t(i)] = raw;
            }
        }
        return answer;
    }
    answer.attempts = quint8(frame[9]);
    answer.roundTripUs = u32At(frame, 12);
    if (answer.status == Status::Answered)
        answer.reply = frame.sliced(16, Protocol::DatagramSize).toByteArray();
    return answer;
}

bool isUnanswered(QByteArrayView command)
{
    const Protocol::CommandKind kind = Protocol::decodeCommand(command.toByteArray()).kind;
    return kind == Protocol::CommandKind::AddressChange || kind == Protocol::CommandKind::ControllerRestart;
}

} // namespace Relay
