#pragma once

#include "hub.h"
#include "operations.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace Gateway {

using ReadDone = std::function<void(const Reading &)>;
using WriteDone = std::function<void(const WriteResult &)>;
using ExchangeDone = std::function<void(const Exchange::Result &)>;

// What a queue tells its owner, on the queue's own call stack.
struct QueueEvents {
    std::function<void(const QString &address, const Reading &)> readingFinished;
    std::function<void(const QString &address, std::uint8_t outputs)> outputsRead;
    std::function<void(double seconds)> waited; // from joining the queue to the operation's start
};

// One controller's operations, one after the other: at most one exchange with
// it on the wire, and nothing between a reading's output-state query and its
// analog queries, or between a write's reading of the outputs and its read-back.
// Every waiter is answered within its own budget, also while it waits its turn.
class ControllerQueue : public QObject
{
public:
    ControllerQueue(Exchange::Hub &hub, const QString &address, quint16 port, int retries, const QueueEvents &events,
                    QObject *parent = nullptr);
    ~ControllerQueue() override;

    // Joins the last operation when it is a reading that gives this depth (one not
    // yet started grows to Full when asked); true when it joined one.
    bool read(Depth depth, int budgetMs, QObject *context, ReadDone done);
    void write(OutputChange change, int budgetMs, QObject *context, WriteDone done);
    void exchange(const QByteArray &command, bool expectsReply, int budgetMs, QObject *context, ExchangeDone done);

    // The latest reading that ended without a failure, once there is one.
    const std::optional<Reading> &latestGood() const { return m_latestGood; }
    Depth latestGoodDepth() const { return m_latestGoodDepth; }
    Failure lastFailure() const { return m_lastFailure; }
    bool idle() const { return m_operations.empty(); }

    class Operation;

private:
    class ReadOperation;
    class WriteOperation;
    class ExchangeOperation;

    void add(Operation *operation);
    void startNext();
    void finished(Operation *operation);
    void readingFinished(const Reading &reading, Depth depth);
    void outputsRead(std::uint8_t outputs);

    Exchange::Hub &m_hub;
    const QString m_address;
    const QHostAddress m_ip;
    const quint16 m_port;
    const int m_retries;
    const QueueEvents &m_events;
    std::deque<Operation *> m_operations; // the front one runs; owned
    std::optional<Reading> m_latestGood;
    Depth m_latestGoodDepth = Depth::Identity;
    Failure m_lastFailure = Failure::None;
};

// The timeout of each attempt of the next exchange. Without a round trip known:
// what is left shared by one attempt per remaining exchange plus one spare for
// a loss, so a slow controller that answers still fits however many retries
// are allowed (a silent one ends at the budget's end all the same). Once the
// controller's round trip is known (slowestReplyMs: from this operation or the one
// before), four times it if that is less, so a lost reply costs little, and one
// and a half times it if that is more, so a slow controller is not asked again
// before it can answer. Never under MinAttemptMs unless less is left; never 0.
inline constexpr int MinAttemptMs = 50;
int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs = -1);

} // namespace Gateway
