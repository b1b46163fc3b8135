#include "hub.h"

#include "protocol/commands.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace Exchange {

namespace {
// A flood must not starve the timers: the rest waits for the next pass of the event loop.
constexpr int MaxDatagramsPerPass = 256;
} // namespace

Hub::Hub(quint16 localPort, int maxInFlight, QObject *parent)
    : QObject(parent), m_socket(new QUdpSocket(this)), m_localPort(localPort), m_maxInFlight(std::max(1, maxInFlight))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &Hub::readDatagrams);
}

Hub::~Hub() = default;

bool Hub::bind()
{
    if (m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), m_localPort))
        return true;
    m_bindError = m_socket->errorString();
    m_bindErrorKind = m_socket->error();
    return false;
}

quint16 Hub::localPort() const
{
    return m_socket->localPort();
}

Hub::Key Hub::keyOf(const QHostAddress &address, quint16 port)
{
    return (Key(address.toIPv4Address()) << 16) | port;
}

void Hub::trace(TraceEvent::Kind kind, const QHostAddress &address, quint16 port, const QByteArray &bytes,
                const QString &note, int timeoutMs)
{
    if (m_trace)
        m_trace(TraceEvent{kind, address, port, bytes, note, timeoutMs});
}

void Hub::submit(Request request, QObject *context, Done done)
{
    const Key key = keyOf(request.address, request.port);
    Line &line = m_lines[key];
    line.queue.push_back(Pending{std::move(request), context ? context : this, std::move(done)});
    schedule(key);
}

void Hub::schedule(Key key)
{
    Line &line = m_lines[key];
    if (line.active || line.waiting || line.queue.empty())
        return;
    if (m_inFlight < m_maxInFlight && m_ready.empty()) {
        start(key);
        return;
    }
    line.waiting = true;
    m_ready.push_back(key);
}

void Hub::start(Key key)
{
    Line &line = m_lines[key];
    line.waiting = false;
    // Requests whose caller has gone or whose time ran out while queued are never sent.
    while (!line.queue.empty() && (!line.queue.front().context || line.queue.front().request.deadline.hasExpired())) {
        Pending dropped = std::move(line.queue.front());
        line.queue.pop_front();
        deliver(dropped, Result{Outcome::NoAnswer, {}, {}, 0, 0, 0});
    }
    if (line.queue.empty())
        return;
    // What is still unread from this controller belongs to an earlier query: read it as late first.
    readDatagrams();
    line.active = true;
    line.attempts = 0;
    line.malformed = 0;
    ++m_inFlight;
    if (!line.timer) {
        line.timer = new QTimer(this);
        line.timer->setSingleShot(true);
        line.timer->setTimerType(Qt::PreciseTimer);
        connect(line.timer, &QTimer::timeout, this, [this, key] { attemptTimedOut(key); });
    }
    sendAttempt(key);
}

void Hub::sendAttempt(Key key)
{
    Line &line = m_lines[key];
    const Request &request = line.queue.front().request;
    if (line.attempts > 0)
        ++m_counters.retries;
    ++line.attempts;
    ++m_counters.sent;
    trace(TraceEvent::Sent, request.address, request.port, request.command);
    line.sentAt.start();
    if (m_socket->writeDatagram(request.command, request.address, request.port) != request.command.size()) {
        finish(key, Result{Outcome::SendFailed, {}, m_socket->errorString(), line.attempts, 0, 0});
        return;
    }
    if (!request.expectsReply) {
        finish(key, Result{Outcome::Answered, {}, {}, line.attempts, 0, 0});
        return;
    }
    const qint64 left = request.deadline.remainingTime();
    line.timer->start(left < 0 ? request.attemptTimeoutMs : int(std::min<qint64>(request.attemptTimeoutMs, left)));
}

void Hub::attemptTimedOut(Key key)
{
    Line &line = m_lines[key];
    if (!line.active)
        return;
    const Request &request = line.queue.front().request;
    trace(TraceEvent::NoAnswer, request.address, request.port, {}, {}, request.attemptTimeoutMs);
    if (line.attempts <= request.retries && !request.deadline.hasExpired() && line.queue.front().context) {
        sendAttempt(key);
        return;
    }
    ++m_counters.timeouts;
    finish(key, Result{Outcome::NoAnswer, {}, {}, line.attempts, line.malformed, 0});
}

void Hub::finish(Key key, Result result)
{
    Line &line = m_lines[key];
    line.timer->stop();
    line.active = false;
    --m_inFlight;
    Pending done = std::move(line.queue.front());
    line.queue.pop_front();
    deliver(done, result);
    schedule(key);
    while (m_inFlight < m_maxInFlight && !m_ready.empty()) {
        const Key next = m_ready.front();
        m_ready.pop_front();
        start(next);
    }
}

void Hub::deliver(const Pending &pending, const Result &result)
{
    if (!pending.context || !pending.done)
        return;
    QMetaObject::invokeMethod(pending.context.data(), [done = pending.done, result] { done(result); },
                              Qt::QueuedConnection);
}

void Hub::readDatagrams()
{
    for (int n = 0; n < MaxDatagramsPerPass && m_socket->hasPendingDatagrams(); ++n) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        const QByteArray data = datagram.data();
        const QHostAddress sender(datagram.senderAddress().toIPv4Address());
        const quint16 port = quint16(datagram.senderPort());
        const auto found = m_lines.find(keyOf(sender, port));
        Line *line = found == m_lines.end() ? nullptr : &found->second;
        if (data.size() != Protocol::DatagramSize) {
            ++(data.size() < Protocol::DatagramSize ? m_counters.tooShort : m_counters.tooLong);
            if (line && line->active)
                ++line->malformed;
            trace(TraceEvent::Ignored, sender, port, data, QStringLiteral("ignored: %1 bytes").arg(data.size()));
        } else if (!line) {
            ++m_counters.stray;
            trace(TraceEvent::Ignored, sender, port, data, QStringLiteral("stray, ignored"));
        } else if (!line->active) {
            ++m_counters.late;
            trace(TraceEvent::Ignored, sender, port, data, QStringLiteral("late, dropped"));
        } else {
            trace(TraceEvent::Received, sender, port, data);
            finish(found->first, Result{Outcome::Answered, data, {}, line->attempts, line->malformed,
                                        double(line->sentAt.nsecsElapsed()) / 1e6});
        }
    }
}

void Hub::stopAll()
{
    for (auto &[key, line] : m_lines) {
        if (line.timer)
            line.timer->stop();
        for (const Pending &pending : line.queue)
            deliver(pending, Result{Outcome::Stopped, {}, {}, line.attempts, 0, 0});
        line.queue.clear();
        line.active = false;
        line.waiting = false;
    }
    m_ready.clear();
    m_inFlight = 0;
}

} // namespace Exchange
