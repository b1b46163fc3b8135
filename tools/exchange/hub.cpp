#include "hub.h"

#include "protocol/commands.h"
#include "protocol/replyrule.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Exchange {

namespace {
// A flood must not starve the timers: the rest waits for the next pass of the event loop.
constexpr int MaxDatagramsPerPass = 256;
constexpr int ReadBatch = 32;
// Longer datagrams are counted as long; only this much of them is kept for the trace.
constexpr int ReadSize = 64;
// Qt's timers count whole milliseconds: an end this close is due.
constexpr qint64 TimerSlackNs = 1'000'000;

qint64 clockNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

Hub::Hub(quint16 localPort, int maxInFlight, QObject *parent)
    : QObject(parent), m_timer(new QTimer(this)), m_localPort(localPort), m_maxInFlight(std::max(1, maxInFlight))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &Hub::timersDue);
}

Hub::~Hub()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Hub::bind()
{
    const auto failed = [this](int error) {
        m_bindError = systemError(error);
        m_bindErrorKind = error == EADDRINUSE ? QAbstractSocket::AddressInUseError
            : error == EACCES                ? QAbstractSocket::SocketAccessError
                                             : QAbstractSocket::UnknownSocketError;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    };
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return failed(errno);
    // The kernel stamps each datagram on arrival: what came before a query went out is no answer to it.
    const int on = 1;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return failed(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_localPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return failed(errno);
    socklen_t size = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &size);
    m_localPort = ntohs(local.sin_port);
    // Level-triggered: it reports again as long as anything is unread, whoever read last.
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Hub::readDatagrams);
    return true;
}

quint16 Hub::localPort() const
{
    return m_fd >= 0 ? m_localPort : 0;
}

Hub::Key Hub::keyOf(const QHostAddress &address, quint16 port)
{
    return Protocol::replySourceKey(address.toIPv4Address(), port);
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
        deliver(std::move(dropped), Result{Outcome::NoAnswer, {}, {}, 0, 0, 0});
    }
    if (line.queue.empty())
        return;
    line.active = true;
    line.attempts = 0;
    line.malformed = 0;
    line.firstSentNs = clockNs(CLOCK_REALTIME);
    ++m_inFlight;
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
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(request.port);
    to.sin_addr.s_addr = htonl(request.address.toIPv4Address());
    line.sentAt.start();
    if (::sendto(m_fd, request.command.constData(), size_t(request.command.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to)
        != request.command.size()) {
        finish(key, Result{Outcome::SendFailed, {}, m_fd < 0 ? QStringLiteral("not bound") : systemError(errno),
                           line.attempts, 0, 0});
        return;
    }
    if (!request.expectsReply) {
        finish(key, Result{Outcome::Answered, {}, {}, line.attempts, 0, 0});
        return;
    }
    const qint64 left = request.deadline.remainingTime();
    const qint64 ms = left < 0 ? request.attemptTimeoutMs : std::min<qint64>(request.attemptTimeoutMs, left);
    line.timeoutAtNs = clockNs(CLOCK_MONOTONIC) + ms * 1'000'000;
    m_timeouts.emplace(line.timeoutAtNs, key);
    armTimer();
}

void Hub::clearTimeout(Key key, Line &line)
{
    if (line.timeoutAtNs)
        m_timeouts.erase({line.timeoutAtNs, key});
    line.timeoutAtNs = 0;
}

void Hub::armTimer()
{
    if (m_timeouts.empty())
        return; // a timer still running finds nothing due and stays off
    const qint64 earliest = m_timeouts.begin()->first;
    if (m_timer->isActive() && m_armedForNs <= earliest)
        return;
    m_armedForNs = earliest;
    const qint64 waitNs = std::max<qint64>(0, earliest - clockNs(CLOCK_MONOTONIC));
    m_timer->start(int((waitNs + 999'999) / 1'000'000));
}

void Hub::timersDue()
{
    const bool outer = m_flushing;
    m_flushing = true; // results go out once every due attempt is handled
    const qint64 now = clockNs(CLOCK_MONOTONIC);
    while (!m_timeouts.empty() && m_timeouts.begin()->first <= now + TimerSlackNs) {
        const Key key = m_timeouts.begin()->second;
        m_timeouts.erase(m_timeouts.begin());
        m_lines[key].timeoutAtNs = 0;
        attemptTimedOut(key);
    }
    armTimer();
    m_flushing = outer;
    flush();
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
    clearTimeout(key, line);
    line.active = false;
    --m_inFlight;
    Pending done = std::move(line.queue.front());
    line.queue.pop_front();
    deliver(std::move(done), std::move(result));
    schedule(key);
    while (m_inFlight < m_maxInFlight && !m_ready.empty()) {
        const Key next = m_ready.front();
        m_ready.pop_front();
        start(next);
    }
}

void Hub::deliver(Pending pending, Result result)
{
    m_completed.push_back(Completed{std::move(pending), std::move(result)});
    // Inside a read, a timer or a flush the results go out at its end; otherwise
    // from the event loop, so never inside submit.
    if (!m_flushing && !m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, [this] {
            m_flushPosted = false;
            flush();
        }, Qt::QueuedConnection);
    }
}

void Hub::flush()
{
    // A caller may run an event loop of its own inside done: a nested read flushes what it finds.
    const bool outer = m_flushing;
    m_flushing = true;
    while (!m_completed.empty()) {
        std::vector<Completed> batch;
        batch.swap(m_completed);
        for (Completed &completed : batch)
            if (completed.pending.context && completed.pending.done)
                completed.pending.done(completed.result);
        batch.clear();
        if (m_completed.empty())
            m_completed.swap(batch); // keeps the capacity for the next results
    }
    m_flushing = outer;
}

void Hub::readDatagrams()
{
    const bool outer = m_flushing;
    m_flushing = true; // results go out once the batch is read
    mmsghdr messages[ReadBatch];
    iovec vectors[ReadBatch];
    sockaddr_in senders[ReadBatch];
    char data[ReadBatch][ReadSize];
    alignas(cmsghdr) char controls[ReadBatch][CMSG_SPACE(sizeof(timespec))];
    for (int total = 0; total < MaxDatagramsPerPass;) {
        for (int i = 0; i < ReadBatch; ++i) {
            vectors[i] = iovec{data[i], ReadSize};
            messages[i].msg_hdr = msghdr{&senders[i], sizeof senders[i], &vectors[i], 1, controls[i],
                                         sizeof controls[i], 0};
        }
        // MSG_TRUNC: each length is the datagram's own, however much of it fits.
        const int count = ::recvmmsg(m_fd, messages, ReadBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count <= 0)
            break; // nothing left (or the socket failed): the notifier reports what comes next
        for (int i = 0; i < count; ++i) {
            const msghdr &header = messages[i].msg_hdr;
            qint64 arrivedNs = std::numeric_limits<qint64>::max();
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&header), c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    arrivedNs = qint64(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
                }
            }
            take(data[i], int(messages[i].msg_len), ntohl(senders[i].sin_addr.s_addr), ntohs(senders[i].sin_port),
                 arrivedNs);
        }
        total += count;
        if (count < ReadBatch)
            break;
    }
    m_flushing = outer;
    flush();
}

void Hub::take(const char *data, int size, quint32 ip, quint16 port, qint64 arrivedNs)
{
    const Key key = Protocol::replySourceKey(ip, port);
    const auto found = m_lines.find(key);
    Line *line = found == m_lines.end() ? nullptr : &found->second;
    const auto ignored = [&](const QString &note) {
        if (m_trace)
            trace(TraceEvent::Ignored, QHostAddress(ip), port, QByteArray(data, std::min(size, ReadSize)), note);
    };
    if (size != Protocol::DatagramSize) {
        ++(size < Protocol::DatagramSize ? m_counters.tooShort : m_counters.tooLong);
        if (line && line->active)
            ++line->malformed;
        ignored(QStringLiteral("ignored: %1 bytes").arg(size));
    } else if (!line) {
        ++m_counters.stray;
        ignored(QStringLiteral("stray, ignored"));
    } else if (!line->active || arrivedNs < line->firstSentNs) {
        ++m_counters.late;
        ignored(QStringLiteral("late, dropped"));
    } else {
        const QByteArray reply(data, size);
        if (m_trace)
            trace(TraceEvent::Received, QHostAddress(ip), port, reply);
        finish(key, Result{Outcome::Answered, reply, {}, line->attempts, line->malformed,
                           double(line->sentAt.nsecsElapsed()) / 1e6});
    }
}

void Hub::stopAll()
{
    for (auto &[key, line] : m_lines) {
        line.timeoutAtNs = 0;
        for (Pending &pending : line.queue)
            deliver(std::move(pending), Result{Outcome::Stopped, {}, {}, line.attempts, 0, 0});
        line.queue.clear();
        line.active = false;
        line.waiting = false;
    }
    m_timeouts.clear();
    m_timer->stop();
    m_ready.clear();
    m_inFlight = 0;
}

} // namespace Exchange
