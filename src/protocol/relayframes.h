#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <array>
#include <optional>

// The gateway's local relay: a program on the gateway's machine asks one
// controller through the gateway over a Unix-domain seqpacket socket. One
// message is one frame, integers big-endian:
//   exchange  "ZR" version 'Q' | id u32 | controller IPv4 u32 | command 8 bytes | attempt ms u16 | retries u8 | 0
//   reading   "ZR" version 'R' | id u32 | controller IPv4 u32 | 0 (8 bytes)     | budget ms u16  | 0 | 0
//   its reply "ZR" version 'A' | id u32 | status u8 | attempts u8 | 0 0 | round trip µs u32 | reply 8 bytes
//   or        "ZR" version 'D' | id u32 | status u8 | outputs u8 | 0 0 | duration ms u32 | raw inputs 8 × u16
// An exchange is one command and that controller's reply; a reading is the
// gateway's own reading of the controller (version, outputs, both analog
// queries carrying the outputs it has just read), one operation in its queue.
// Every request gets exactly one answer with its id, as soon as it is ready.
namespace Relay {

inline constexpr int FrameSize = 24;        // requests and exchange answers
inline constexpr int ReadingFrameSize = 32; // reading answers
inline constexpr int MaxFrameSize = ReadingFrameSize;
inline constexpr quint8 Version = 1;
inline constexpr int MaxAttemptMs = 60000;
inline constexpr int MaxRetries = 10;
inline constexpr int MaxBudgetMs = 60000;
// Where the package's gateway listens, and what names another socket for the window and zomar-cli.
inline constexpr char DefaultSocketPath[] = "/run/zomar/relay";
inline constexpr char ViaVariable[] = "ZOMAR_VIA";

enum class Status : quint8 {
    Answered = 0,   // the controller's reply, or a whole reading
    NoAnswer = 1,   // no answer after every attempt, or not within the reading's budget
    Sent = 2,       // a command that has no answer (restart, address change) went out
    NotATarget = 3, // the gateway relays to its targets only
    Busy = 4,       // too many of this client's requests wait already
    BadRequest = 5, // a field out of its bounds, or no command of the controllers
    SendFailed = 6, // the system refused the datagram
    Stopped = 7,    // the gateway is shutting down
    WrongVersion = 8, // the gateway speaks another version (in the answer's header); it closes the connection
    Full = 9,       // the gateway serves as many programs as it may; it closes the connection
    Malformed = 10, // a reading: the controller's replies had the wrong size
    WrongType = 11, // a reading: the controller is of another type than AD
    OutOfStep = 12, // a reading: replies kept coming that no query awaited, so none could be trusted
};
inline constexpr quint8 LastStatus = quint8(Status::OutOfStep);

enum class Kind { Exchange, Reading };

struct Request {
    quint32 id = 0;
    quint32 address = 0; // IPv4, host order
    QByteArray command;  // an exchange: one of the controllers' eight-byte commands
    int attemptMs = 500; // an exchange: 1 to MaxAttemptMs; a reading: its budget, 1 to MaxBudgetMs
    int retries = 0;     // an exchange: 0 to MaxRetries
    Kind kind = Kind::Exchange;
};

struct Answer {
    quint32 id = 0;
    Status status = Status::NoAnswer;
    int attempts = 0;          // an exchange: datagrams sent for it
    quint32 roundTripUs = 0;   // an exchange: of the answered attempt
    QByteArray reply;          // an exchange: eight bytes when Answered, empty otherwise
    quint8 version = Version;  // the sender's
    Kind kind = Kind::Exchange;
    quint8 outputs = 0;                // a reading, when Answered
    std::array<int, 8> inputs{};       // a reading, when Answered: converter steps 0 to 1023
    quint32 durationMs = 0;            // a reading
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
