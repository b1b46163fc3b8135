#include "queue.h"

#include "protocol/commands.h"
#include "readingsteps.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Gateway {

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
        m_startedNs = m_clock.nsecsElapsed();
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

    // Sends a command within this operation's deadline; the hub holds it back until the
    // controller's earlier attempts are answered or waited out, and refuses one that carries
    // outputs (Unsure) after a reply that no query awaited.
    void ask(const QByteArray &command, bool carriesOutputs, int exchangesLeft, bool expectsReply = true)
    {
        const double known = std::max(m_slowestReplyMs, m_queue.m_hub.roundTripMs(m_queue.m_ip, m_queue.m_port));
        Exchange::Request request{m_queue.m_ip, m_queue.m_port, command,
                                  attemptTimeoutMs(m_deadline.remainingTime(), exchangesLeft, m_queue.m_retries, known),
                                  m_queue.m_retries, expectsReply, m_deadline};
        request.carriesOutputs = carriesOutputs;
        m_queue.m_hub.submit(std::move(request), this, [this](const Exchange::Result &result) {
            if (result.outcome == Exchange::Outcome::Answered && result.attempts == 1)
                m_slowestReplyMs = std::max(m_slowestReplyMs, result.roundTripMs);
            replied(result);
        });
    }
    void ask(const Exchange::ReadingSteps &steps)
    {
        const Exchange::ReadingSteps::Query query = steps.next();
        ask(query.command, query.carriesOutputs, steps.exchangesLeft());
    }

    virtual void replied(const Exchange::Result &result) = 0;
    // The last thing an operation does: it is deleted on the way.
    void done() { m_queue.finished(this); }

    ControllerQueue &m_queue;
    QDeadlineTimer m_deadline = QDeadlineTimer(0);
    QElapsedTimer m_clock; // since it joined the queue
    qint64 m_startedNs = 0; // on m_clock, once started

private:
    bool m_started = false;
    double m_slowestReplyMs = -1; // of this operation, answers to a first attempt only
};

namespace {
Failure failureOf(Exchange::ReadingSteps::End end)
{
    using End = Exchange::ReadingSteps::End;
    switch (end) {
    case End::Running:
    case End::Done: return Failure::None;
    case End::WrongType: return Failure::WrongType;
    case End::Malformed: return Failure::MalformedReply;
    case End::OutOfStep: return Failure::OutOfStep;
    case End::NoAnswer:
    case End::SendFailed:
    case End::Stopped: break;
    }
    return Failure::Timeout;
}
} // namespace

// The steps of a reading and the rule for the outputs are ReadingSteps'.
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

    void begin() override
    {
        m_steps.emplace(true, m_depth == Depth::Full);
        ask(*m_steps);
    }

protected:
    // A waiter whose budget ends first gets what has been read so far, as a timeout.
    void timerEvent(QTimerEvent *event) override
    {
        killTimer(event->timerId());
        const auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                                     [id = event->timerId()](const Waiter &w) { return w.timerId == id; });
        if (it == m_waiters.end())
            return;
        Reading late = result(Failure::Timeout);
        const Waiter waiter = std::move(*it);
        m_waiters.erase(it);
        answer(waiter, late);
    }

    void replied(const Exchange::Result &result) override
    {
        if (!wanted())
            return done(); // everyone has had an answer: nothing more goes out for it
        const Exchange::ReadingSteps::End end = m_steps->take(result);
        if (end == Exchange::ReadingSteps::End::Running)
            return ask(*m_steps);
        finish(failureOf(end));
    }

private:
    struct Waiter {
        QPointer<QObject> context;
        ReadDone done;
        int timerId;
        qint64 joinedNs;
    };

    Reading result(Failure failure) const
    {
        Reading reading;
        reading.failure = failure;
        reading.finishedMs = QDateTime::currentMSecsSinceEpoch();
        if (m_steps) {
            reading.firmware = m_steps->firmware;
            reading.type = m_steps->type;
            reading.outputs = m_steps->outputs;
            reading.raw = m_steps->inputs;
        }
        return reading;
    }

    // How long the reading took, for everyone who shares it; for a waiter that never saw it start, its wait.
    void answer(const Waiter &waiter, Reading reading)
    {
        reading.durationSeconds = double(m_clock.nsecsElapsed() - (started() ? m_startedNs : waiter.joinedNs)) / 1e9;
        if (waiter.context && waiter.done)
            waiter.done(reading);
    }

    void finish(Failure failure)
    {
        const Reading reading = result(failure);
        m_queue.readingFinished(reading, m_depth);
        std::vector<Waiter> waiters;
        waiters.swap(m_waiters);
        for (const Waiter &waiter : waiters) {
            killTimer(waiter.timerId);
            answer(waiter, reading);
        }
        done();
    }

    Depth m_depth;
    std::optional<Exchange::ReadingSteps> m_steps; // made at the start, once the depth is settled
    std::vector<Waiter> m_waiters;
};

// The outputs read until certain, the new mask sent with an analog query, and the outputs read
// back until certain: confirmed only when the read-back shows it. A mask refused as unsure, or
// taken with a reply no query awaited, starts again from the reading (ReadingSteps::MaxRounds in all).
class ControllerQueue::WriteOperation : public ControllerQueue::Operation
{
public:
    WriteOperation(ControllerQueue &queue, OutputChange change, int budgetMs, QObject *context, WriteDone done)
        : Operation(queue), m_change(change), m_context(context), m_done(std::move(done)), m_timerId(joined(budgetMs))
    {
    }

    bool wanted() const override { return m_done && !m_context.isNull(); }
    void begin() override { readBefore(); }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        killTimer(event->timerId());
        answer(WriteResult{WriteOutcome::NoAnswer, m_result.before, std::nullopt});
    }

    void replied(const Exchange::Result &result) override
    {
        using End = Exchange::ReadingSteps::End;
        switch (m_phase) {
        case Phase::Before: {
            const End end = m_steps->take(result);
            if (end == End::Running)
                return ask(*m_steps);
            if (end != End::Done)
                return finish(outcomeOf(end));
            m_result.before = *m_steps->outputs;
            m_queue.outputsRead(*m_result.before);
            const std::uint8_t wanted = m_change.applied(*m_result.before);
            if (wanted == *m_result.before) {
                m_result.after = wanted;
                return finish(WriteOutcome::Confirmed);
            }
            if (!this->wanted())
                return finish(WriteOutcome::NoAnswer); // its client was told it failed: it must not happen later
            m_phase = Phase::Set;
            return ask(Protocol::HighBitsQuery(wanted), true, 2);
        }
        case Phase::Set:
            if (result.outcome == Exchange::Outcome::Unsure || result.unexpected > 0) {
                if (++m_rounds > Exchange::ReadingSteps::MaxRounds)
                    return finish(WriteOutcome::OutOfStep);
                return readBefore();
            }
            // Whether its reply came or not, the read-back tells what the controller did.
            m_phase = Phase::After;
            m_steps.emplace(false, false, true);
            return ask(*m_steps);
        case Phase::After: {
            const End end = m_steps->take(result);
            if (end == End::Running)
                return ask(*m_steps);
            if (end != End::Done)
                return finish(outcomeOf(end));
            m_result.after = *m_steps->outputs;
            m_queue.outputsRead(*m_result.after);
            return finish(*m_result.after == m_change.applied(*m_result.before) ? WriteOutcome::Confirmed
                                                                                 : WriteOutcome::NotConfirmed);
        }
        }
    }

private:
    enum class Phase { Before, Set, After };

    static WriteOutcome outcomeOf(Exchange::ReadingSteps::End end)
    {
        switch (failureOf(end)) {
        case Failure::WrongType: return WriteOutcome::WrongType;
        case Failure::MalformedReply: return WriteOutcome::MalformedReply;
        case Failure::OutOfStep: return WriteOutcome::OutOfStep;
        case Failure::None:
        case Failure::Timeout: break;
        }
        return WriteOutcome::NoAnswer;
    }

    void readBefore()
    {
        m_phase = Phase::Before;
        m_steps.emplace(true, false, true);
        ask(*m_steps);
    }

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
    Phase m_phase = Phase::Before;
    int m_rounds = 1;
    std::optional<Exchange::ReadingSteps> m_steps;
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
    // An analog query sets the outputs to the mask it carries: the hub holds it to the same rule as the queue's own.
    void begin() override
    {
        const char letter = Protocol::commandLetter(m_command);
        ask(m_command, letter == 'E' || letter == 'A', 1, m_expectsReply);
    }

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
    if (slowestReplyMs >= 0) {
        ms = std::min(ms, qint64(std::ceil(slowestReplyMs * 4)));
        ms = std::max(ms, qint64(std::ceil(slowestReplyMs * 1.5)));
    }
    return int(std::clamp<qint64>(std::max<qint64>(MinAttemptMs, ms), 1, std::max<qint64>(1, remainingMs)));
}

} // namespace Gateway
