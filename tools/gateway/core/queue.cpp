#include "queue.h"

#include "protocol/commands.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Gateway {

namespace {
// Beyond twice the slowest clean round trip and this, an answer after a retry may be a late one.
constexpr double QuickReplyMs = 5;

bool certainIn(const Exchange::Result &result)
{
    return result.outcome == Exchange::Outcome::Answered && result.attempts == 1 && result.malformed == 0;
}
} // namespace

// One operation of a queue: its exchanges go out one after the other within the
// latest budget of its waiters; a waiter whose budget ends first is answered then.
class ControllerQueue::Operation : public QObject
{
public:
    explicit Operation(ControllerQueue &queue) : m_queue(queue) { m_clock.start(); }

    // Some waiter still waits for it.
    virtual bool wanted() const = 0;
    virtual void begin() = 0;
    bool started() const { return m_started; }
    double secondsQueued() const { return double(m_clock.nsecsElapsed()) / 1e9; }
    void start()
    {
        m_started = true;
        begin();
    }

protected:
    // A budget counted from now; the operation runs until the latest of them.
    int joined(int budgetMs)
    {
        const QDeadlineTimer deadline(budgetMs, Qt::PreciseTimer);
        if (deadline > m_deadline)
            m_deadline = deadline;
        return startTimer(budgetMs, Qt::PreciseTimer);
    }

    // Sends a command within this operation's deadline. After an exchange that went unanswered,
    // or was answered late after a retry, the queue first waits with no query out (one more
    // attempt, and at least as long as the slowest late answer of this controller took), so a
    // late reply arrives while nothing can take it for an answer.
    void ask(const QByteArray &command, int exchangesLeft, bool expectsReply = true)
    {
        const qint64 quietMs = m_queue.m_quietUntil.remainingTime();
        if (quietMs > 0 && !m_deadline.hasExpired()) {
            QTimer::singleShot(int(std::min<qint64>(quietMs, m_deadline.remainingTime())), Qt::PreciseTimer, this,
                               [this, command, exchangesLeft, expectsReply] { ask(command, exchangesLeft, expectsReply); });
            return;
        }
        m_timeoutMs = attemptTimeoutMs(m_deadline.remainingTime(), exchangesLeft, m_queue.m_retries, m_slowestReplyMs);
        m_asked.start();
        m_queue.m_hub.submit(Exchange::Request{m_queue.m_ip, m_queue.m_port, command, m_timeoutMs, m_queue.m_retries,
                                               expectsReply, m_deadline},
                             this, [this](const Exchange::Result &result) {
                                 noted(result);
                                 replied(result);
                             });
    }

    // The output states in a reply, or nothing when they cannot be trusted yet: after a
    // retry or a stray datagram at this controller, a reply may answer an earlier query,
    // so two clean reads in a row must agree before a query may carry the states.
    std::optional<std::uint8_t> certainOutputs(const Exchange::Result &result)
    {
        const std::uint8_t mask = Protocol::decodeOutputStates(result.reply);
        if (!m_queue.m_uncertain)
            return mask;
        const bool clean = certainIn(result);
        if (clean && m_cleanOutputs == mask) {
            m_queue.m_uncertain = false;
            return mask;
        }
        m_cleanOutputs = clean ? std::optional<std::uint8_t>(mask) : std::nullopt;
        return std::nullopt;
    }

    // Whether a version reply of another type can be believed: after a retry or a stray datagram
    // it may be the late answer to an earlier query, so it must come twice in clean reads.
    bool otherTypeCertain(const Exchange::Result &result)
    {
        if (!m_queue.m_uncertain || (certainIn(result) && result.reply == m_cleanVersion))
            return true;
        m_cleanVersion = certainIn(result) ? result.reply : QByteArray();
        return false;
    }

    virtual void replied(const Exchange::Result &result) = 0;
    void done() { m_queue.finished(this); }

    ControllerQueue &m_queue;
    QDeadlineTimer m_deadline = QDeadlineTimer(0);
    QElapsedTimer m_clock; // since it joined the queue
    double m_slowestReplyMs = -1;

private:
    void noted(const Exchange::Result &result)
    {
        const bool answered = result.outcome == Exchange::Outcome::Answered;
        if (answered)
            m_slowestReplyMs = std::max(m_slowestReplyMs, result.roundTripMs);
        if (certainIn(result)) {
            m_queue.m_slowestMs = std::max(m_queue.m_slowestMs, result.roundTripMs);
            return;
        }
        if (result.attempts == 0 || (!answered && result.outcome != Exchange::Outcome::NoAnswer))
            return; // nothing went out
        m_queue.m_uncertain = true;
        // An answer that came quickly after a retry answers the retry: the attempts before it were lost.
        // One that took longer may answer an earlier attempt, whose later replies are still to come.
        qint64 quietMs = 0;
        if (answered && result.roundTripMs > 2 * m_queue.m_slowestMs + QuickReplyMs)
            m_queue.m_lateMs = std::max(m_queue.m_lateMs, m_asked.elapsed());
        if (!answered)
            quietMs = std::max<qint64>(m_timeoutMs, m_queue.m_lateMs);
        else if (result.roundTripMs > 2 * m_queue.m_slowestMs + QuickReplyMs)
            quietMs = m_queue.m_lateMs;
        const QDeadlineTimer quiet(quietMs, Qt::PreciseTimer);
        if (quiet > m_queue.m_quietUntil)
            m_queue.m_quietUntil = quiet;
    }

    bool m_started = false;
    int m_timeoutMs = 0; // of each attempt of the exchange out now
    QElapsedTimer m_asked; // since it was handed to the hub
    std::optional<std::uint8_t> m_cleanOutputs;
    QByteArray m_cleanVersion;
};

class ControllerQueue::ReadOperation : public ControllerQueue::Operation
{
public:
    ReadOperation(ControllerQueue &queue, Depth depth) : Operation(queue), m_depth(depth) {}

    Depth depth() const { return m_depth; }
    void deepen() { m_depth = Depth::Full; }

    void join(int budgetMs, QObject *context, ReadDone done)
    {
        m_waiters.push_back(Waiter{context, std::move(done), joined(budgetMs), m_clock.nsecsElapsed()});
    }

    bool wanted() const override
    {
        return std::any_of(m_waiters.begin(), m_waiters.end(), [](const Waiter &w) { return !w.context.isNull(); });
    }

    void begin() override { ask(Protocol::VersionQuery(), exchangesLeft()); }

protected:
    // A waiter whose budget ends first gets what has been read so far, as a timeout.
    void timerEvent(QTimerEvent *event) override
    {
        killTimer(event->timerId());
        const auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                                     [id = event->timerId()](const Waiter &w) { return w.timerId == id; });
        if (it == m_waiters.end())
            return;
        Reading late = m_result;
        late.failure = Failure::Timeout;
        late.finishedMs = QDateTime::currentMSecsSinceEpoch();
        const Waiter waiter = std::move(*it);
        m_waiters.erase(it);
        answer(waiter, late);
    }

    void replied(const Exchange::Result &result) override
    {
        if (!wanted())
            return done(); // everyone has had an answer: nothing more goes out for it
        if (result.outcome != Exchange::Outcome::Answered) {
            finish(result.malformed > 0 ? Failure::MalformedReply : Failure::Timeout);
            return;
        }
        switch (m_step) {
        case Step::Version: {
            const Protocol::VersionReply version = Protocol::decodeVersionReply(result.reply);
            m_result.firmware = version.firmwareText;
            m_result.type = version.typeCode;
            if (version.typeCode != QLatin1String(Protocol::KnownTypeCode)) {
                if (!otherTypeCertain(result))
                    return ask(Protocol::VersionQuery(), exchangesLeft());
                return finish(Failure::WrongType); // another kind of device: its replies would mean something else
            }
            m_step = Step::Outputs;
            return ask(Protocol::OutputStateQuery(), exchangesLeft());
        }
        case Step::Outputs: {
            const auto mask = certainOutputs(result);
            if (!mask)
                return ask(Protocol::OutputStateQuery(), exchangesLeft());
            m_result.outputs = *mask;
            if (m_depth == Depth::Identity)
                return finish(Failure::None);
            m_step = Step::HighBits;
            return ask(Protocol::HighBitsQuery(*mask), exchangesLeft());
        }
        case Step::HighBits:
            m_highBits = result.reply;
            m_step = Step::LowBytes;
            return ask(Protocol::LowByteQuery(*m_result.outputs), exchangesLeft());
        case Step::LowBytes: {
            const auto high = Protocol::decodeHighBits(m_highBits);
            const auto low = Protocol::decodeLowBytes(result.reply);
            std::array<int, 8> raw{};
            for (size_t i = 0; i < 8; ++i)
                raw[i] = high[i] + low[i];
            m_result.raw = raw;
            return finish(Failure::None);
        }
        }
    }

private:
    enum class Step { Version, Outputs, HighBits, LowBytes };
    struct Waiter {
        QPointer<QObject> context;
        ReadDone done;
        int timerId;
        qint64 joinedNs;
    };

    int exchangesLeft() const { return (m_depth == Depth::Identity ? 2 : 4) - int(m_step); }

    void answer(const Waiter &waiter, Reading reading)
    {
        reading.durationSeconds = double(m_clock.nsecsElapsed() - waiter.joinedNs) / 1e9;
        if (waiter.context && waiter.done)
            waiter.done(reading);
    }

    void finish(Failure failure)
    {
        m_result.failure = failure;
        m_result.finishedMs = QDateTime::currentMSecsSinceEpoch();
        m_queue.readingFinished(m_result, m_depth);
        std::vector<Waiter> waiters;
        waiters.swap(m_waiters);
        for (const Waiter &waiter : waiters) {
            killTimer(waiter.timerId);
            answer(waiter, m_result);
        }
        done();
    }

    Depth m_depth;
    Step m_step = Step::Version;
    QByteArray m_highBits;
    Reading m_result;
    std::vector<Waiter> m_waiters;
};

// The outputs read until certain, the new mask sent with an analog query, and
// read back until certain: confirmed only when the read-back shows it.
class ControllerQueue::WriteOperation : public ControllerQueue::Operation
{
public:
    WriteOperation(ControllerQueue &queue, OutputChange change, int budgetMs, QObject *context, WriteDone done)
        : Operation(queue), m_change(change), m_context(context), m_done(std::move(done)), m_timerId(joined(budgetMs))
    {
    }

    bool wanted() const override { return m_done && !m_context.isNull(); }
    void begin() override { ask(Protocol::VersionQuery(), 4); }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        killTimer(event->timerId());
        answer(WriteResult{WriteOutcome::NoAnswer, m_result.before, std::nullopt});
    }

    void replied(const Exchange::Result &result) override
    {
        if (result.outcome != Exchange::Outcome::Answered)
            return finish(result.malformed > 0 ? WriteOutcome::MalformedReply : WriteOutcome::NoAnswer);
        switch (m_step) {
        case Step::Version:
            if (Protocol::decodeVersionReply(result.reply).typeCode != QLatin1String(Protocol::KnownTypeCode)) {
                if (!otherTypeCertain(result))
                    return ask(Protocol::VersionQuery(), 4);
                return finish(WriteOutcome::WrongType);
            }
            m_step = Step::Before;
            return ask(Protocol::OutputStateQuery(), 3);
        case Step::Before: {
            const auto mask = certainOutputs(result);
            if (!mask)
                return ask(Protocol::OutputStateQuery(), 3);
            m_result.before = *mask;
            m_queue.outputsRead(*mask);
            if (m_change.applied(*mask) == *mask) {
                m_result.after = *mask;
                return finish(WriteOutcome::Confirmed);
            }
            if (!wanted())
                return finish(WriteOutcome::NoAnswer); // its client was told it failed: it must not happen later
            m_step = Step::Set;
            return ask(Protocol::HighBitsQuery(m_change.applied(*mask)), 2);
        }
        case Step::Set:
            m_step = Step::ReadBack;
            return ask(Protocol::OutputStateQuery(), 1);
        case Step::ReadBack: {
            const auto mask = certainOutputs(result);
            if (!mask)
                return ask(Protocol::OutputStateQuery(), 1);
            m_result.after = *mask;
            m_queue.outputsRead(*mask);
            return finish(*mask == m_change.applied(*m_result.before) ? WriteOutcome::Confirmed
                                                                      : WriteOutcome::NotConfirmed);
        }
        }
    }

private:
    enum class Step { Version, Before, Set, ReadBack };

    void answer(const WriteResult &result)
    {
        WriteDone done = std::move(m_done);
        m_done = nullptr;
        if (done && m_context)
            done(result);
    }

    void finish(WriteOutcome outcome)
    {
        m_result.outcome = outcome;
        killTimer(m_timerId);
        answer(m_result);
        done();
    }

    OutputChange m_change;
    QPointer<QObject> m_context;
    WriteDone m_done;
    int m_timerId;
    Step m_step = Step::Version;
    WriteResult m_result;
};

class ControllerQueue::ExchangeOperation : public ControllerQueue::Operation
{
public:
    ExchangeOperation(ControllerQueue &queue, const QByteArray &command, bool expectsReply, int budgetMs,
                      QObject *context, ExchangeDone done)
        : Operation(queue), m_command(command), m_expectsReply(expectsReply), m_context(context),
          m_done(std::move(done)), m_timerId(joined(budgetMs))
    {
    }

    bool wanted() const override { return m_done && !m_context.isNull(); }
    void begin() override { ask(m_command, 1, m_expectsReply); }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        killTimer(event->timerId());
        answer(Exchange::Result{Exchange::Outcome::NoAnswer, {}, {}, 0, 0, 0});
    }

    void replied(const Exchange::Result &result) override
    {
        killTimer(m_timerId);
        answer(result);
        done();
    }

private:
    void answer(const Exchange::Result &result)
    {
        ExchangeDone done = std::move(m_done);
        m_done = nullptr;
        if (done && m_context)
            done(result);
    }

    QByteArray m_command;
    bool m_expectsReply;
    QPointer<QObject> m_context;
    ExchangeDone m_done;
    int m_timerId;
};

ControllerQueue::ControllerQueue(Exchange::Hub &hub, const QString &address, quint16 port, int retries,
                                 const QueueEvents &events, QObject *parent)
    : QObject(parent), m_hub(hub), m_address(address), m_ip(address), m_port(port), m_retries(retries), m_events(events)
{
}

ControllerQueue::~ControllerQueue()
{
    for (Operation *operation : m_operations)
        delete operation;
}

bool ControllerQueue::read(Depth depth, int budgetMs, QObject *context, ReadDone done)
{
    if (!m_operations.empty()) {
        auto *last = dynamic_cast<ReadOperation *>(m_operations.back());
        if (last && last->wanted() && (last->depth() == Depth::Full || depth == Depth::Identity || !last->started())) {
            if (depth == Depth::Full)
                last->deepen();
            last->join(budgetMs, context, std::move(done));
            return true;
        }
    }
    auto *reading = new ReadOperation(*this, depth);
    reading->join(budgetMs, context, std::move(done));
    add(reading);
    return false;
}

void ControllerQueue::write(OutputChange change, int budgetMs, QObject *context, WriteDone done)
{
    add(new WriteOperation(*this, change, budgetMs, context, std::move(done)));
}

void ControllerQueue::exchange(const QByteArray &command, bool expectsReply, int budgetMs, QObject *context,
                               ExchangeDone done)
{
    add(new ExchangeOperation(*this, command, expectsReply, budgetMs, context, std::move(done)));
}

void ControllerQueue::add(Operation *operation)
{
    m_operations.push_back(operation);
    if (m_operations.size() == 1)
        startNext();
}

void ControllerQueue::startNext()
{
    while (!m_operations.empty()) {
        Operation *next = m_operations.front();
        if (next->wanted()) {
            if (!dynamic_cast<ReadOperation *>(next))
                m_latestGood.reset(); // what it may change is not shown as current by an older reading
            if (m_events.waited)
                m_events.waited(next->secondsQueued());
            next->start();
            return;
        }
        // Everyone waiting for it has been answered: it is never sent.
        m_operations.pop_front();
        delete next;
    }
}

void ControllerQueue::finished(Operation *operation)
{
    if (m_operations.empty() || m_operations.front() != operation)
        return;
    m_operations.pop_front();
    delete operation; // finishing is the last thing an operation does: nothing of it runs after this
    startNext();
}

void ControllerQueue::readingFinished(const Reading &reading, Depth depth)
{
    if (reading.up()) {
        m_latestGood = reading;
        m_latestGoodDepth = depth;
    } else {
        m_lastFailure = reading.failure;
    }
    if (reading.outputs)
        outputsRead(*reading.outputs);
    if (m_events.readingFinished)
        m_events.readingFinished(m_address, reading);
}

void ControllerQueue::outputsRead(std::uint8_t outputs)
{
    if (m_events.outputsRead)
        m_events.outputsRead(m_address, outputs);
}

int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs)
{
    const qint64 shares = qint64(std::max(1, exchangesLeft)) + (retries > 0 ? 1 : 0);
    qint64 ms = remainingMs / shares;
    if (slowestReplyMs >= 0)
        ms = std::min(ms, qint64(std::ceil(slowestReplyMs * 4)));
    return int(std::clamp<qint64>(std::max<qint64>(MinAttemptMs, ms), 1, std::max<qint64>(1, remainingMs)));
}

} // namespace Gateway
