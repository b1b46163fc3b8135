#include "protocol/relayframes.h"

#include "protocol/commands.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace Relay {

namespace {

constexpr char RequestKind = 'Q';
constexpr char AnswerKind = 'A';

QByteArray header(char kind, quint8 version = Version)
{
    QByteArray frame(FrameSize, '\0');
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
    const qsizetype size = std::min<qsizetype>(bytes.size(), Protocol::DatagramSize);
    std::memcpy(frame.data() + at, bytes.constData(), size_t(size));
}

bool hasHeader(QByteArrayView frame, char kind)
{
    return frame.size() == FrameSize && frame[0] == 'Z' && frame[1] == 'R' && frame[3] == kind;
}

} // namespace

QByteArray encodeRequest(const Request &request)
{
    QByteArray frame = header(RequestKind);
    putU32(frame, 4, request.id);
    putU32(frame, 8, request.address);
    putBytes(frame, 12, request.command);
    qToBigEndian(quint16(qBound(0, request.attemptMs, 0xFFFF)), frame.data() + 20);
    frame[22] = char(qBound(0, request.retries, 0xFF));
    return frame;
}

DecodedRequest decodeRequest(QByteArrayView frame)
{
    DecodedRequest decoded;
    if (!hasHeader(frame, RequestKind)) {
        decoded.fault = Fault::Framing;
        return decoded;
    }
    if (quint8(frame[2]) != Version) {
        decoded.fault = Fault::WrongVersion;
        return decoded;
    }
    Request &request = decoded.request;
    request.id = u32At(frame, 4);
    request.address = u32At(frame, 8);
    request.command = frame.sliced(12, Protocol::DatagramSize).toByteArray();
    request.attemptMs = qFromBigEndian<quint16>(frame.data() + 20);
    request.retries = quint8(frame[22]);
    const bool bounded = request.attemptMs >= 1 && request.attemptMs <= MaxAttemptMs && request.retries <= MaxRetries
        && frame[23] == 0 && Protocol::decodeCommand(request.command).kind != Protocol::CommandKind::Unknown;
    if (!bounded) {
        decoded.fault = Fault::Field;
        decoded.request = Request{request.id, 0, {}, 0, 0};
    }
    return decoded;
}

QByteArray encodeAnswer(const Answer &answer)
{
    QByteArray frame = header(AnswerKind, answer.version);
    putU32(frame, 4, answer.id);
    frame[8] = char(answer.status);
    frame[9] = char(qBound(0, answer.attempts, 0xFF));
    putU32(frame, 12, answer.roundTripUs);
    if (answer.status == Status::Answered)
        putBytes(frame, 16, answer.reply);
    return frame;
}

std::optional<Answer> decodeAnswer(QByteArrayView frame)
{
    if (!hasHeader(frame, AnswerKind))
        return std::nullopt;
    Answer answer;
    answer.version = quint8(frame[2]);
    answer.id = u32At(frame, 4);
    const quint8 status = quint8(frame[8]);
    if (answer.version == Version && (status > LastStatus || frame[10] != 0 || frame[11] != 0))
        return std::nullopt;
    answer.status = Status(status);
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
