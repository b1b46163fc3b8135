#pragma once

#include "hub.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

namespace Exchange {

// One reading of one controller as a sequence of exchanges, with no socket and no
// timer of its own: whoever runs it sends next() and hands each result to take().
// The version (when asked for), the output states, then (with inputs) both analog
// queries carrying the outputs just read. Those two set the outputs to the mask
// they carry, so they go out only with a mask that is certain: a result that saw
// anything unexpected from the controller, or a query refused as unsure, asks
// again from the output-state query (the version: itself), MaxRounds in all.
// Where a reply of this reading may have been another query's (a retry, or
// replies given up on that may yet come), the output states are read twice and
// must agree: a reply out of step would have to be the answer twice over.
class ReadingSteps
{
public:
    enum class End { Running, Done, NoAnswer, Malformed, WrongType, OutOfStep, SendFailed, Stopped };
    struct Query {
        QByteArray command;
        bool carriesOutputs = false;
        const char *what = ""; // "version query", ...
    };
    static constexpr int MaxRounds = 3;

    // certainOutputs: the output states read will be carried by a query of the caller's own
    // (a write), so they need the same two agreeing reads as before the analog queries.
    ReadingSteps(bool version, bool inputs, bool certainOutputs = false);

    Query next() const;
    // The result of the query next() gave; the end once there is one.
    End take(const Result &result);
    End end() const { return m_end; }
    int exchangesLeft() const;
    // Queries sent so far, repeated ones included.
    int exchanges() const { return m_exchanges; }
    // The failed exchange's result, when the end is a failure.
    const Result &failed() const { return m_failed; }
    const char *failedWhat() const { return m_failedWhat; }

    std::optional<QString> firmware; // with type: what the version reply said
    QString type;
    std::optional<std::uint8_t> outputs;
    std::optional<std::array<int, 8>> inputs;

private:
    enum Step { Version, OutputStates, HighBits, LowBytes };
    End fail(End end, const Result &result);

    const bool m_wantsInputs;
    const bool m_certainOutputs;
    Step m_step;
    int m_rounds = 1;
    int m_exchanges = 0;
    std::uint8_t m_mask = 0;
    std::optional<std::uint8_t> m_firstRead; // the output states read once, awaiting agreement
    bool m_doubtful = false; // a reply of this reading may have been another query's
    QByteArray m_highBits;
    End m_end = End::Running;
    Result m_failed;
    const char *m_failedWhat = "";
};

} // namespace Exchange
