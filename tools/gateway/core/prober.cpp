/*
 * Reads controllers through the hub, and overlapping probes of one address and module share one
 * Reading. probe finds or creates the Reading, and each caller joins it with its own budget timer.
 * The Reading sends ReadingSteps' queries one at a time, each with a timeout from
 * attemptTimeoutMs. When the steps end, every remaining caller gets one shared result. The Reading
 * then hands itself back to the Prober, which deletes it at the next probe.
 */
#include "prober.h"

#include "readingsteps.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Gateway {

// One reading of one controller for every probe that joins it while it runs;
// the steps and the rule for the outputs are ReadingSteps'.
class Prober::Reading : public QObject
{
public:
    // The exchanges run within the first caller's budget. Later joiners only add their own timers,
    // so one whose budget outlasts it is answered when the reading ends.
    Reading(Prober &prober, const QString &address, Module module, int budgetMs)
        : QObject(&prober), m_prober(prober), m_address(address), m_module(module), m_ip(address),
          m_deadline(budgetMs, Qt::PreciseTimer), m_steps(true, module == Module::Default)
    {
        m_clock.start();
        ask();
    }

    void join(QObject *context, int budgetMs, Done done)
    {
        // Qt timers repeat until killed. The timer id is how timerEvent finds this waiter.
        m_waiters.push_back(Waiter{context, std::move(done), startTimer(budgetMs, Qt::PreciseTimer), budgetMs});
    }

protected:
    // A caller whose budget ends first gets what has been read so far, as a timeout.
    void timerEvent(QTimerEvent *event) override
    {
        const auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                                     [id = event->timerId()](const Waiter &w) { return w.timerId == id; });
        // Killed first so it cannot fire again, even when its waiter is no longer listed.
        killTimer(event->timerId());
        if (it == m_waiters.end())
            return;
        ProbeResult late = result();
        late.failure = Failure::Timeout;
        const Waiter waiter = std::move(*it);
        m_waiters.erase(it);
        answer(waiter, late);
    }

private:
    struct Waiter {
        QPointer<QObject> context;
        Done done;
        int timerId;
        int budgetMs;
    };

    void ask()
    {
        // Takes the larger of this reading's slowest first-attempt reply and the hub's known round
        // trip; -1 from both means none is known yet.
        const double known = std::max(m_slowestReplyMs, m_prober.m_hub.roundTripMs(m_ip, m_prober.m_port));
        const int timeoutMs =
            attemptTimeoutMs(m_deadline.remainingTime(), m_steps.exchangesLeft(), m_prober.m_retries, known);
        const Exchange::ReadingSteps::Query query = m_steps.next();
        Exchange::Request request{m_ip, m_prober.m_port, query.command, timeoutMs, m_prober.m_retries, true, m_deadline};
        request.carriesOutputs = query.carriesOutputs;
        m_prober.m_hub.submit(std::move(request), this, [this](const Exchange::Result &result) { replied(result); });
    }

    void replied(const Exchange::Result &result)
    {
        if (result.outcome == Exchange::Outcome::Answered && result.attempts == 1)
            m_slowestReplyMs = std::max(m_slowestReplyMs, result.roundTripMs);
        using End = Exchange::ReadingSteps::End;
        switch (m_steps.take(result)) {
        case End::Running: return ask();
        case End::Done: return finish(Failure::None);
        case End::WrongType: return finish(Failure::WrongType);
        case End::Malformed: return finish(Failure::MalformedReply);
        case End::OutOfStep: return finish(Failure::OutOfStep);
        case End::NoAnswer:
        case End::SendFailed:
        case End::Stopped: break;
        }
        finish(Failure::Timeout);
    }

    ProbeResult result() const
    {
        ProbeResult result;
        result.failure = m_failure;
        result.firmware = m_steps.firmware;
        result.type = m_steps.type;
        result.outputs = m_steps.outputs;
        result.readings = m_steps.inputs;
        return result;
    }

    void answer(const Waiter &waiter, ProbeResult result)
    {
        // Duration counts from the reading's start, so a caller that joined late sees the shared
        // reading's time, not its own wait.
        result.budgetSeconds = waiter.budgetMs / 1000.0;
        result.durationSeconds = double(m_clock.nsecsElapsed()) / 1e9;
        if (waiter.context && waiter.done)
            waiter.done(result);
    }

    void finish(Failure failure)
    {
        m_failure = failure;
        std::vector<Waiter> waiters;
        // The list is emptied before any callback runs, and each timer is killed, so timerEvent
        // cannot answer a waiter a second time.
        waiters.swap(m_waiters);
        for (const Waiter &waiter : waiters) {
            killTimer(waiter.timerId);
            answer(waiter, result());
        }
        // Must come last: the Prober only queues this Reading for deletion, and a later probe of
        // this address starts a new one.
        m_prober.finished(this);
    }

    friend class Prober; // finds the reading by these two when it ends
    Prober &m_prober;
    const QString m_address;
    const Module m_module;
    QHostAddress m_ip;
    QDeadlineTimer m_deadline;
    QElapsedTimer m_clock;
    Exchange::ReadingSteps m_steps;
    Failure m_failure = Failure::Timeout;
    double m_slowestReplyMs = -1; // of this reading so far
    std::vector<Waiter> m_waiters;
};

int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs)
{
    // Example: 900 ms left, 2 exchanges and 2 retries give 3 shares of 300 ms. A slowest reply of
    // 40 ms makes it min(300, 160) = 160, and max(160, 60) keeps 160.
    const qint64 shares = qint64(std::max(1, exchangesLeft)) + (retries > 0 ? 1 : 0);
    qint64 ms = remainingMs / shares;
    if (slowestReplyMs >= 0) {
        ms = std::min(ms, qint64(std::ceil(slowestReplyMs * 4)));
        ms = std::max(ms, qint64(std::ceil(slowestReplyMs * 1.5)));
    }
    // With 30 ms left, the 50 ms floor is clamped back to 30; with nothing left, the result is 1.
    return int(std::clamp<qint64>(std::max<qint64>(MinAttemptMs, ms), 1, std::max<qint64>(1, remainingMs)));
}

Prober::Prober(Exchange::Hub &hub, quint16 port, int retries, QObject *parent)
    : QObject(parent), m_hub(hub), m_port(port), m_retries(retries)
{
}

void Prober::probe(const QString &address, Module module, int budgetMs, QObject *context, Done done)
{
    // Readings that have finished are off every call stack by now.
    qDeleteAll(m_finished);
    m_finished.clear();
    QHash<QString, Reading *> &running = m_running[size_t(module)];
    // Taking the reference inserts an empty slot for a new address, which the new Reading then
    // fills.
    Reading *&reading = running[address];
    if (!reading) {
        reading = new Reading(*this, address, module, budgetMs);
        ++m_started;
    }
    reading->join(context, budgetMs, std::move(done));
}

void Prober::finished(Reading *reading)
{
    // Only a Reading still registered is queued, so none lands in the list twice.
    if (m_running[size_t(reading->m_module)].remove(reading->m_address))
        m_finished.push_back(reading);
}

} // namespace Gateway
