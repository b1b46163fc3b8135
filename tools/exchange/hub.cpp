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
// How long replies given up on keep a controller's answers in doubt.
constexpr qint64 DoubtNs = 10'000'000'000;
constexpr int MaxDoubt = 3;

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

struct Hub::ReadBuffers {
    mmsghdr messages[ReadBatch];
    iovec vectors[ReadBatch];
    sockaddr_in senders[ReadBatch];
    char data[ReadBatch][ReadSize];
    alignas(cmsghdr) char controls[ReadBatch][CMSG_SPACE(sizeof(timespec))];

    ReadBuffers() { prepare(ReadBatch); }
    // The kernel rewrites the headers of the datagrams it fills: only those are set again.
    void prepare(int count)
    {
        for (int i = 0; i < count; ++i) {
            vectors[i] = iovec{data[i], ReadSize};
            messages[i].msg_hdr = msghdr{&senders[i], sizeof senders[i], &vectors[i], 1, controls[i],
                                         sizeof controls[i], 0};
        }
    }
};

Hub::Hub(quint16 localPort, int maxInFlight, QObject *parent)
    : QObject(parent), m_read(std::make_unique<ReadBuffers>()), m_timer(new QTimer(this)), m_localPort(localPort),
      m_maxInFlight(std::max(1, maxInFlight))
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

// Unanswered attempts are awaited twice as long again as the exchange has run so far, and four
// round trips after the last send: a controller slower than its attempts' waits still has its
// replies counted off before anything else is asked.
void Hub::awaitStragglers(Line &line, qint64 now)
{
    line.settleAtNs = std::max({line.settleAtNs, now + 2 * (now - line.startedNs), line.lastSentNs + 4 * line.roundTripNs});
}

void Hub::raiseDoubt(Line &line, int replies, qint64 now)
{
    line.doubt = std::min(MaxDoubt, doubtOf(line, now) + replies);
    line.doubtUntilNs = now + DoubtNs;
}

int Hub::doubtOf(Line &line, qint64 now)
{
    if (now >= line.doubtUntilNs)
        line.doubt = 0;
    return line.doubt;
}

void Hub::learnRoundTrip(Line &line, qint64 sampleNs)
{
    line.roundTripNs = line.roundTripNs < 0 ? sampleNs : std::max(sampleNs, (line.roundTripNs * 3 + sampleNs) / 4);
}

void Hub::setTimer(Key key, Line &line, qint64 atNs)
{
    clearTimer(key, line);
    line.timerAtNs = atNs;
    // Cleared entries wait for their time to pass; past a bound they are swept, so long waits answered early cannot pile up.
    if (m_timeouts.size() > 4 * m_lines.size() + 64) {
        std::vector<std::pair<qint64, Key>> live;
        for (const auto &[other, otherLine] : m_lines)
            if (otherLine.timerAtNs)
                live.emplace_back(otherLine.timerAtNs, other);
        m_timeouts = decltype(m_timeouts)(std::greater<>(), std::move(live));
    } else {
        m_timeouts.emplace(atNs, key);
    }
    armTimer();
}

void Hub::clearTimer(Key, Line &line)
{
    line.timerAtNs = 0; // its entry stays in m_timeouts, stale: a heap cannot erase it and need not
}

// The next exchange of an idle line: its dead requests end, then it waits for the
// replies of earlier attempts (or their end) and then for a slot.
void Hub::schedule(Key key)
{
    Line &line = m_lines[key];
    if (line.active || line.queued)
        return;
    // Requests whose caller has gone or whose time ran out while queued are never sent.
    while (!line.queue.empty() && (!line.queue.front().context || line.queue.front().request.deadline.hasExpired())) {
        Pending dropped = std::move(line.queue.front());
        line.queue.pop_front();
        deliver(std::move(dropped), Result{Outcome::NoAnswer, {}, {}, 0, 0, 0, 0});
    }
    if (line.queue.empty()) {
        clearTimer(key, line);
        return;
    }
    const qint64 now = clockNs(CLOCK_MONOTONIC);
    if (line.unanswered > 0 && now + TimerSlackNs < line.settleAtNs) {
        const QDeadlineTimer &deadline = line.queue.front().request.deadline;
        const qint64 at = deadline.isForever() ? line.settleAtNs
                                               : std::min(line.settleAtNs, now + std::max<qint64>(0, deadline.remainingTimeNSecs()));
        setTimer(key, line, at);
        return;
    }
    if (line.unanswered > 0)
        raiseDoubt(line, line.unanswered, now); // what has not come by now counts as lost, or as a doubt
    line.unanswered = 0;
    clearTimer(key, line);
    admit(key);
}

// Runs the line's exchange or its next attempt now if a slot is free, or queues it for one.
void Hub::admit(Key key)
{
    Line &line = m_lines[key];
    const bool free = m_inFlight < m_maxInFlight && m_ready.empty()
        && (!line.silent || (m_silentInFlight < silentCap() && m_readySilent.empty()));
    if (free) {
        run(key);
        return;
    }
    line.queued = true;
    (line.silent ? m_readySilent : m_ready).push_back(key);
    drain(); // keys of lines that stopped waiting may have held the queue
}

void Hub::run(Key key)
{
    Line &line = m_lines[key];
    line.queued = false;
    Pending &front = line.queue.front();
    if (!line.active) {
        if (!front.context || front.request.deadline.hasExpired()) {
            schedule(key); // drops it, and runs or queues the next
            return;
        }
        line.active = true;
        line.attempts = 0;
        line.malformed = 0;
        line.mangled = 0;
        line.firstSentNs = clockNs(CLOCK_REALTIME);
        if (front.request.carriesOutputs && line.unexpected > 0) {
            finish(key, Result{Outcome::Unsure, {}, {}, 0, 0, 0, line.unexpected});
            return;
        }
    } else if (!front.context || front.request.deadline.hasExpired()) {
        ++m_counters.timeouts; // a retry that waited for a slot past its time
        finish(key, Result{Outcome::NoAnswer, {}, {}, line.attempts, line.malformed, 0, line.unexpected});
        return;
    }
    line.sending = true;
    line.slotSilent = line.silent;
    ++m_inFlight;
    m_silentInFlight += line.slotSilent ? 1 : 0;
    sendAttempt(key);
}

void Hub::releaseSlot(Line &line)
{
    if (!line.sending)
        return;
    line.sending = false;
    --m_inFlight;
    m_silentInFlight -= line.slotSilent ? 1 : 0;
}

void Hub::drain()
{
    if (m_draining)
        return;
    m_draining = true;
    while (m_inFlight < m_maxInFlight) {
        std::deque<Key> *from = !m_ready.empty() ? &m_ready
            : !m_readySilent.empty() && m_silentInFlight < silentCap() ? &m_readySilent
                                                                        : nullptr;
        if (!from)
            break;
        const Key next = from->front();
        from->pop_front();
        if (m_lines[next].queued) // else answered or stopped meanwhile
            run(next);
    }
    m_draining = false;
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
    line.lastSentNs = clockNs(CLOCK_MONOTONIC);
    if (line.attempts == 1)
        line.startedNs = line.lastSentNs;
    if (::sendto(m_fd, request.command.constData(), size_t(request.command.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to)
        != request.command.size()) {
        finish(key, Result{Outcome::SendFailed, {}, m_fd < 0 ? QStringLiteral("not bound") : systemError(errno),
                           line.attempts, 0, 0, line.unexpected});
        return;
    }
    if (!request.expectsReply) {
        finish(key, Result{Outcome::Answered, {}, {}, line.attempts, 0, 0, line.unexpected});
        return;
    }
    const qint64 left = request.deadline.remainingTime();
    const qint64 ms = left < 0 ? request.attemptTimeoutMs : std::min<qint64>(request.attemptTimeoutMs, left);
    line.attemptNs = ms * 1'000'000;
    setTimer(key, line, line.lastSentNs + line.attemptNs);
}

void Hub::armTimer()
{
    while (!m_timeouts.empty() && stale(m_timeouts.top()))
        m_timeouts.pop();
    if (m_timeouts.empty())
        return; // a timer still running finds nothing due and stays off
    const qint64 earliest = m_timeouts.top().first;
    if (m_timer->isActive() && m_armedForNs <= earliest)
        return;
    m_armedForNs = earliest;
    const qint64 waitNs = std::max<qint64>(0, earliest - clockNs(CLOCK_MONOTONIC));
    m_timer->start(int((waitNs + 999'999) / 1'000'000));
}

bool Hub::stale(const std::pair<qint64, Key> &entry) const
{
    const auto found = m_lines.find(entry.second);
    return found == m_lines.end() || found->second.timerAtNs != entry.first;
}

void Hub::timersDue()
{
    const bool outer = m_flushing;
    m_flushing = true; // results go out once every due attempt is handled
    const qint64 now = clockNs(CLOCK_MONOTONIC);
    while (!m_timeouts.empty() && m_timeouts.top().first <= now + TimerSlackNs) {
        const auto entry = m_timeouts.top();
        m_timeouts.pop();
        if (stale(entry))
            continue;
        m_lines[entry.second].timerAtNs = 0;
        due(entry.second);
    }
    armTimer();
    m_flushing = outer;
    flush();
}

void Hub::due(Key key)
{
    if (m_lines[key].sending)
        attemptTimedOut(key);
    else
        schedule(key); // the earlier replies are waited out, or the front request's time is up
    drain();
}

void Hub::attemptTimedOut(Key key)
{
    Line &line = m_lines[key];
    const Request &request = line.queue.front().request;
    trace(TraceEvent::NoAnswer, request.address, request.port, {}, {}, request.attemptTimeoutMs);
    releaseSlot(line);
    line.silent = true;
    if (line.mangled > 0) {
        --line.mangled; // its reply came, spoilt
    } else if (line.roundTripNs < 0 || line.attemptNs < 3 * line.roundTripNs) {
        // It may only be slow: its reply is awaited before anything else is asked.
        if (line.unanswered++ == 0)
            line.givenSentNs = line.lastSentNs;
        awaitStragglers(line, clockNs(CLOCK_MONOTONIC));
    } else {
        raiseDoubt(line, 1, clockNs(CLOCK_MONOTONIC)); // it waited three times the slowest round trip known: lost, most likely
    }

    if (line.attempts <= request.retries && !request.deadline.hasExpired() && line.queue.front().context) {
        admit(key);
        return;
    }
    ++m_counters.timeouts;
    finish(key, Result{Outcome::NoAnswer, {}, {}, line.attempts, line.malformed, 0, line.unexpected});
}

void Hub::finish(Key key, Result result)
{
    Line &line = m_lines[key];
    clearTimer(key, line);
    releaseSlot(line);
    line.active = false;
    line.queued = false;
    line.unexpected = 0;
    Pending done = std::move(line.queue.front());
    line.queue.pop_front();
    deliver(std::move(done), std::move(result));
    schedule(key);
    drain();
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
    mmsghdr *messages = m_read->messages;
    const sockaddr_in *senders = m_read->senders;
    for (int total = 0; total < MaxDatagramsPerPass;) {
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
            take(m_read->data[i], int(messages[i].msg_len), ntohl(senders[i].sin_addr.s_addr),
                 ntohs(senders[i].sin_port), arrivedNs);
        }
        m_read->prepare(count);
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
        if (line) {
            line->malformed += line->active ? 1 : 0;
            // A reply cut or padded on the way: it counts off an attempt, it answers none.
            if (line->unanswered > 0) {
                if (--line->unanswered == 0 && !line->active) {
                    clearTimer(key, *line);
                    schedule(key);
                    drain();
                }
            } else if (line->sending) {
                ++line->mangled;
            }
        }
        ignored(QStringLiteral("ignored: %1 bytes").arg(size));
    } else if (!line) {
        ++m_counters.stray;
        ignored(QStringLiteral("stray, ignored"));
    } else if (!line->active || arrivedNs < line->firstSentNs) {
        ++m_counters.late;
        const qint64 now = clockNs(CLOCK_MONOTONIC);
        if (line->unanswered > 0) {
            // The reply of an attempt given up: once all are in, the next exchange need not wait.
            ignored(QStringLiteral("late, dropped"));
            learnRoundTrip(*line, now - line->givenSentNs); // taken as the oldest one's: never too short
            if (--line->unanswered == 0 && !line->active) {
                clearTimer(key, *line);
                schedule(key);
                drain();
            }
        } else {
            // Later than we waited: wait longer from now on.
            line->doubt = std::max(0, doubtOf(*line, now) - 1);
            ++line->unexpected;
            ++m_counters.unexpected;
            line->roundTripNs = std::max(line->roundTripNs, now - line->lastSentNs);
            ignored(QStringLiteral("later than every wait, dropped"));
        }
    } else {
        const QByteArray reply(data, size);
        if (m_trace)
            trace(TraceEvent::Received, QHostAddress(ip), port, reply);
        const qint64 now = clockNs(CLOCK_MONOTONIC);
        if (!line->sending && line->unanswered > 0)
            --line->unanswered; // the reply of an attempt given up, while the retry waits for a slot
        else if (line->sending && line->unanswered > 0)
            awaitStragglers(*line, now); // an earlier attempt's reply, maybe: the present attempt's may still come
        else if (line->sending)
            learnRoundTrip(*line, now - line->lastSentNs); // no earlier attempt may still answer: it is this one's
        line->silent = false;
        Result answer{Outcome::Answered, reply, {}, line->attempts, line->malformed,
                      double(now - line->lastSentNs) / 1e6, line->unexpected};
        answer.doubt = doubtOf(*line, now);
        finish(key, std::move(answer));
    }
}

double Hub::roundTripMs(const QHostAddress &address, quint16 port) const
{
    const auto found = m_lines.find(keyOf(address, port));
    return found == m_lines.end() || found->second.roundTripNs < 0 ? -1 : double(found->second.roundTripNs) / 1e6;
}

void Hub::stopAll()
{
    for (auto &[key, line] : m_lines) {
        line.timerAtNs = 0;
        for (Pending &pending : line.queue)
            deliver(std::move(pending), Result{Outcome::Stopped, {}, {}, line.attempts, 0, 0, 0});
        line.queue.clear();
        line.active = false;
        line.sending = false;
        line.queued = false;
    }
    m_timeouts = {};
    m_timer->stop();
    m_ready.clear();
    m_readySilent.clear();
    m_inFlight = 0;
    m_silentInFlight = 0;
}

} // namespace Exchange
