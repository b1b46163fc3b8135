#include "prober.h"

#include "protocol/commands.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>
#include <vector>

namespace Gateway {

// One reading of one controller: version, output states, then (default module)
// both analog queries carrying exactly the outputs just read.
class Prober::Reading : public QObject
{
public:
    Reading(Prober &prober, const QString &address, Module module, int budgetMs)
        : QObject(&prober), m_prober(prober), m_address(address), m_module(module), m_ip(address), m_deadline(budgetMs, Qt::PreciseTimer)
    {
        m_clock.start();
        ask(Protocol::VersionQuery());
    }

    void join(QObject *context, int budgetMs, Done done)
    {
        m_waiters.push_back(Waiter{context, std::move(done), startTimer(budgetMs, Qt::PreciseTimer), budgetMs});
    }

protected:
    // A caller whose budget ends first gets what has been read so far, as a timeout.
    void timerEvent(QTimerEvent *event) override
    {
        const auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                                     [id = event->timerId()](const Waiter &w) { return w.timerId == id; });
        killTimer(event->timerId());
        if (it == m_waiters.end())
            return;
        ProbeResult late = m_result;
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

    int exchangesLeft() const
    {
        return (m_module == Module::Identity ? 2 : 4) - m_step;
    }

    void ask(const QByteArray &command)
    {
        const int timeoutMs =
            attemptTimeoutMs(m_deadline.remainingTime(), exchangesLeft(), m_prober.m_retries, m_slowestReplyMs);
        ++m_step;
        m_prober.m_hub.submit(Exchange::Request{m_ip, m_prober.m_port, command, timeoutMs, m_prober.m_retries, true,
                                                m_deadline},
                              this, [this](const Exchange::Result &result) { replied(result); });
    }

    // The reply to exchange m_step: version, output states, high bits, low bytes.
    void replied(const Exchange::Result &result)
    {
        if (result.outcome != Exchange::Outcome::Answered) {
            finish(result.malformed > 0 ? Failure::MalformedReply : Failure::Timeout);
            return;
        }
        m_slowestReplyMs = std::max(m_slowestReplyMs, result.roundTripMs);
        switch (m_step) {
        case 1:
            versionRead(result.reply);
            break;
        case 2:
            outputsRead(result.reply);
            break;
        case 3:
            m_highBits = result.reply;
            ask(Protocol::LowByteQuery(*m_result.outputs));
            break;
        default:
            lowBytesRead(result.reply);
            break;
        }
    }

    void versionRead(const QByteArray &reply)
    {
        const Protocol::VersionReply version = Protocol::decodeVersionReply(reply);
        m_result.firmware = version.firmwareText;
        m_result.type = version.typeCode;
        if (version.typeCode != QLatin1String(Protocol::KnownTypeCode)) {
            finish(Failure::WrongType); // another kind of device: its replies would mean something else
            return;
        }
        ask(Protocol::OutputStateQuery());
    }

    void outputsRead(const QByteArray &reply)
    {
        const std::uint8_t mask = Protocol::decodeOutputStates(reply);
        m_result.outputs = mask;
        if (m_module == Module::Identity) {
            finish(Failure::None);
            return;
        }
        ask(Protocol::HighBitsQuery(mask));
    }

    void lowBytesRead(const QByteArray &low)
    {
        const auto highParts = Protocol::decodeHighBits(m_highBits);
        const auto lowParts = Protocol::decodeLowBytes(low);
        std::array<int, 8> readings{};
        for (int i = 0; i < 8; ++i)
            readings[i] = highParts[i] + lowParts[i];
        m_result.readings = readings;
        finish(Failure::None);
    }

    void answer(const Waiter &waiter, ProbeResult result)
    {
        result.budgetSeconds = waiter.budgetMs / 1000.0;
        result.durationSeconds = double(m_clock.nsecsElapsed()) / 1e9;
        if (waiter.context && waiter.done)
            waiter.done(result);
    }

    void finish(Failure failure)
    {
        m_result.failure = failure;
        std::vector<Waiter> waiters;
        waiters.swap(m_waiters);
        for (const Waiter &waiter : waiters) {
            killTimer(waiter.timerId);
            answer(waiter, m_result);
        }
        m_prober.finished(this);
    }

    friend class Prober; // finds the reading by these two when it ends
    Prober &m_prober;
    const QString m_address;
    const Module m_module;
    QHostAddress m_ip;
    QDeadlineTimer m_deadline;
    QElapsedTimer m_clock;
    int m_step = 0;
    double m_slowestReplyMs = -1; // of this reading so far
    QByteArray m_highBits;
    ProbeResult m_result;
    std::vector<Waiter> m_waiters;
};

int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs)
{
    const qint64 shares = qint64(std::max(1, exchangesLeft)) + (retries > 0 ? 1 : 0);
    qint64 ms = remainingMs / shares;
    if (slowestReplyMs >= 0)
        ms = std::min(ms, qint64(std::ceil(slowestReplyMs * 4)));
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
    Reading *&reading = running[address];
    if (!reading) {
        reading = new Reading(*this, address, module, budgetMs);
        ++m_started;
    }
    reading->join(context, budgetMs, std::move(done));
}

void Prober::finished(Reading *reading)
{
    if (m_running[size_t(reading->m_module)].remove(reading->m_address))
        m_finished.push_back(reading);
}

} // namespace Gateway
