#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

// The gateway's local relay: a program on the gateway's machine asks one
// controller through the gateway over a Unix-domain seqpacket socket. One
// message is one frame of FrameSize bytes, integers big-endian:
//   request  "ZR" version 'Q' | id u32 | controller IPv4 u32 | command 8 bytes | attempt ms u16 | retries u8 | 0
//   answer   "ZR" version 'A' | id u32 | status u8 | attempts u8 | 0 0 | round trip µs u32 | reply 8 bytes
// Every request gets exactly one answer with its id, in the order asked.
namespace Relay {

inline constexpr int FrameSize = 24;
inline constexpr quint8 Version = 1;
inline constexpr int MaxAttemptMs = 60000;
inline constexpr int MaxRetries = 10;
// Where the package's gateway listens, and what names another socket for the window and zomar-cli.
inline constexpr char DefaultSocketPath[] = "/run/zomar/relay";
inline constexpr char ViaVariable[] = "ZOMAR_VIA";

enum class Status : quint8 {
    Answered = 0,   // the reply holds the controller's answer
    NoAnswer = 1,   // no answer after every attempt
    Sent = 2,       // a command that has no answer (restart, address change) went out
    NotATarget = 3, // the gateway relays to its targets only
    Busy = 4,       // too many of this client's requests wait already
    BadRequest = 5, // a field out of its bounds, or no command of the controllers
    SendFailed = 6, // the system refused the datagram
    Stopped = 7,    // the gateway is shutting down
    WrongVersion = 8, // the gateway speaks another version (in the answer's header); it closes the connection
    Full = 9,       // the gateway serves as many programs as it may; it closes the connection
};
inline constexpr quint8 LastStatus = quint8(Status::Full);

struct Request {
    quint32 id = 0;
    quint32 address = 0; // IPv4, host order
    QByteArray command;  // one of the controllers' eight-byte commands
    int attemptMs = 500; // 1 to MaxAttemptMs
    int retries = 0;     // 0 to MaxRetries
};

struct Answer {
    quint32 id = 0;
    Status status = Status::NoAnswer;
    int attempts = 0;          // datagrams sent for this request
    quint32 roundTripUs = 0;   // of the answered attempt
    QByteArray reply;          // eight bytes when Answered, empty otherwise
    quint8 version = Version;  // the sender's
};

enum class Fault {
    None,
    Framing,      // not a frame of this protocol (size, magic or kind): the stream cannot be trusted
    WrongVersion, // a frame of another version
    Field,        // a frame whose fields are out of bounds; its id is known
};

struct DecodedRequest {
    Fault fault = Fault::None;
    Request request; // with Field: the id alone
};

QByteArray encodeRequest(const Request &request);
DecodedRequest decodeRequest(QByteArrayView frame);
QByteArray encodeAnswer(const Answer &answer);
// Nothing for a frame that is not an answer of this protocol; an answer of
// another version comes back with its version and status as sent.
std::optional<Answer> decodeAnswer(QByteArrayView frame);

// True for the commands that no controller answers (restart, address change).
bool isUnanswered(QByteArrayView command);

} // namespace Relay
