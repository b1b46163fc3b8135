#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// The values the core's operations hand to front-ends.
namespace Gateway {

// OutOfStep: replies kept coming that no query awaited, so no reading could be trusted.
enum class Failure { None, Timeout, MalformedReply, WrongType, OutOfStep };

// Identity: version and output states; Full adds both analog queries.
enum class Depth { Identity, Full };

struct Reading {
    Failure failure = Failure::Timeout;
    std::optional<QString> firmware; // with type: when the version reply came
    QString type;
    std::optional<std::uint8_t> outputs;
    std::optional<std::array<int, 8>> raw; // converter steps, Full readings only
    qint64 finishedMs = 0;  // wall clock, milliseconds since the epoch
    double durationSeconds = 0; // of the reading, from its first query on
    bool up() const { return failure == Failure::None; }
};

// new outputs = (old & keep) | set
struct OutputChange {
    std::uint8_t keep = 0xff;
    std::uint8_t set = 0;
    std::uint8_t applied(std::uint8_t old) const { return std::uint8_t((old & keep) | set); }
};

// Who asks for a write: the core decides from it and the target whether it may.
struct Origin {
    QString frontEnd;          // "modbus", "mqtt", ...
    QString client;            // the peer's address as that front-end knows it
    bool writeAll = false;     // the front-end's own option allows writes to every target
    QString refusal;           // why the front-end's own checks (allowed networks) refuse it; empty: they pass
};

// OutOfStep: replies kept coming that no query awaited, so the outputs could not be read for certain.
enum class WriteOutcome { Confirmed, Refused, NoAnswer, MalformedReply, WrongType, NotConfirmed, OutOfStep };

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::NoAnswer;
    std::optional<std::uint8_t> before; // the outputs read before the write
    std::optional<std::uint8_t> after;  // as read back
};

} // namespace Gateway
