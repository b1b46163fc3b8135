/*
 * Implements a Qt event dispatcher over an epoll set, plus an eventfd for wake-ups from other
 * threads. Socket notifiers are grouped per descriptor in m_watches, whose mask updateWatch keeps
 * in step with the kernel; descriptors epoll refuses are marked polled and treated as ready on
 * every pass. Timers are kept by id in m_timers and mirrored in the ordered (due, id) set m_due,
 * whose earliest entry bounds the wait. One processEvents pass sends posted events, waits once,
 * queues the ready notifiers in m_pending, then delivers them and the due timers.
 */
#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Gateway {

namespace {

// Monotonic, so changes to the wall clock never move a timer.
std::int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whole milliseconds from now to due, rounded up: a timer never fires early.
int millisecondsUntil(std::int64_t dueNs, std::int64_t now)
{
    // Example: 1.2 ms left gives (1,200,000 + 999,999) / 1,000,000 = 2 ms; very distant times
    // clamp to INT_MAX.
    if (dueNs <= now)
        return 0;
    return int(std::min<std::int64_t>((dueNs - now + 999'999) / 1'000'000, INT_MAX));
}

// More ready descriptors than this are reported on the next wait, since the set is
// level-triggered.
constexpr int MaxEventsPerWait = 64;

} // namespace

EpollDispatcher::EpollDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent), m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_epoll < 0 || m_wakeFd < 0)
        qFatal("cannot set up the event loop: %s", std::strerror(errno));
    // data.fd tells wake-ups apart from sockets in waitAndMark.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wakeFd;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &wake);
}

EpollDispatcher::~EpollDispatcher()
{
    ::close(m_wakeFd);
    ::close(m_epoll);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.storeRelaxed(0);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // Checked again after aboutToBlock, since its handlers may call interrupt().
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.loadRelaxed();
    if (canWait)
        Q_EMIT aboutToBlock();
    if (m_interrupted.loadRelaxed())
        return false;

    int timeout = 0;
    // No wait when not asked to wait or when polled files are always ready; otherwise until the
    // next timer, or with no limit (-1) when timers are excluded or none waits.
    if (canWait && !(withNotifiers && m_polledFiles > 0))
        timeout = withTimers ? timeoutMs() : -1;
    // A wake-up alone counts as work handled.
    int handled = waitAndMark(timeout, withNotifiers) ? 1 : 0;
    if (withNotifiers)
        handled += activateNotifiers();
    if (withTimers)
        handled += activateTimers();
    return handled > 0;
}

// Waits for the sockets (or, without them, for a wake-up alone) and queues the
// notifiers of those ready; true when woken up.
bool EpollDispatcher::waitAndMark(int timeoutMs, bool withNotifiers)
{
    if (!withNotifiers) {
        // Only the eventfd is watched, so ready sockets neither end the wait nor lose their state
        // for a later pass.
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeoutMs) <= 0 || !(wake.revents & POLLIN))
            return false;
        drainWakeUps();
        return true;
    }
    epoll_event events[MaxEventsPerWait];
    // A signal ends the wait early (EINTR): the caller comes round again.
    const int count = epoll_wait(m_epoll, events, MaxEventsPerWait, timeoutMs);
    bool woken = false;
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wakeFd) {
            drainWakeUps();
            woken = true;
        } else if (const auto found = m_watches.find(fd); found != m_watches.end()) {
            markReady(found->second, events[i].events);
        }
    }
    if (m_polledFiles > 0)
        for (auto &[fd, watch] : m_watches)
            if (watch.polled)
                markReady(watch, EPOLLIN | EPOLLOUT);
    return woken;
}

// As poll() reports them to Qt's own dispatcher: hang-up and error wake the reader too.
void EpollDispatcher::markReady(Watch &watch, std::uint32_t events)
{
    // Indexed by QSocketNotifier::Type, as in Watch::notifiers.
    static constexpr std::uint32_t Wakes[3] = {
        EPOLLIN | EPOLLHUP | EPOLLERR, // QSocketNotifier::Read
        EPOLLOUT | EPOLLERR,           // QSocketNotifier::Write
        EPOLLPRI | EPOLLHUP | EPOLLERR // QSocketNotifier::Exception
    };
    for (int type = 0; type < 3; ++type) {
        QSocketNotifier *notifier = watch.notifiers[size_t(type)];
        // The linear search keeps each notifier in m_pending at most once, in the order first
        // reported.
        if (notifier && (events & Wakes[type]) && std::find(m_pending.begin(), m_pending.end(), notifier) == m_pending.end())
            m_pending.push_back(notifier);
    }
}

int EpollDispatcher::activateNotifiers()
{
    int activated = 0;
    QEvent event(QEvent::SockAct);
    // A handler may disable or delete notifiers still queued: unregistering takes them out.
    while (!m_pending.empty()) {
        QSocketNotifier *notifier = m_pending.front();
        // Popped before sending, so a handler that unregisters notifiers finds m_pending
        // consistent; one SockAct event serves for all.
        m_pending.erase(m_pending.begin());
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    Watch &watch = m_watches[fd];
    QSocketNotifier *&slot = watch.notifiers[size_t(notifier->type())];
    // The later notifier replaces the earlier one, after a warning.
    if (slot && slot != notifier)
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d and type %d", fd, int(notifier->type()));
    slot = notifier;
    updateWatch(fd, watch);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    // Taken out of m_pending first, so a deleted notifier gets no event.
    m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), notifier), m_pending.end());
    const int fd = int(notifier->socket());
    const auto found = m_watches.find(fd);
    if (found == m_watches.end())
        return;
    QSocketNotifier *&slot = found->second.notifiers[size_t(notifier->type())];
    // A slot already taken by another notifier keeps it.
    if (slot != notifier)
        return;
    slot = nullptr;
    updateWatch(fd, found->second);
}

// Brings the kernel's set in line with the notifiers of one descriptor.
void EpollDispatcher::updateWatch(int fd, Watch &watch)
{
    const auto &n = watch.notifiers;
    const std::uint32_t wanted = (n[QSocketNotifier::Read] ? EPOLLIN : 0u)
        | (n[QSocketNotifier::Write] ? EPOLLOUT : 0u) | (n[QSocketNotifier::Exception] ? EPOLLPRI : 0u);
    // Polled files never enter the kernel set; the watch goes once nothing is wanted, and each
    // erase is followed by a return because watch then dangles.
    if (watch.polled) {
        watch.events = wanted;
        if (!wanted) {
            --m_polledFiles;
            m_watches.erase(fd);
        }
        return;
    }
    if (!wanted) {
        // Fails harmlessly when the descriptor was closed first: the kernel dropped it then.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_watches.erase(fd);
        return;
    }
    if (wanted == watch.events)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    // ADD when the kernel had nothing for this descriptor, else MOD; on ENOENT or EEXIST the other
    // one is tried once.
    int op = watch.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(m_epoll, op, fd, &event) != 0) {
        // Closed and opened again under the same number, or still in the set from before.
        op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
        if (op < 0 || epoll_ctl(m_epoll, op, fd, &event) != 0) {
            if (errno == EPERM) { // a regular file: always ready, as poll() has it
                watch.polled = true;
                ++m_polledFiles;
            } else {
                qWarning("QSocketNotifier: cannot watch socket %d: %s", fd, std::strerror(errno));
            }
        }
    }
    watch.events = wanted;
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    Timer &timer = m_timers[timerId];
    // A non-null object means the id was already registered: its old due entry must go before the
    // new one is added.
    if (timer.object)
        m_due.erase({timer.dueNs, timerId});
    // Example: interval 250 at now T is due at T + 250,000,000 ns.
    timer = Timer{interval, timerType, object, nowNs() + interval * 1'000'000, false};
    m_due.insert({timer.dueNs, timerId});
}

bool EpollDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    m_due.erase({found->second.dueNs, timerId});
    m_timers.erase(found);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_due.erase({it->second.dueNs, it->first});
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const auto &[id, timer] : m_timers)
        if (timer.object == object)
            timers.append(TimerInfo(id, int(timer.intervalMs), timer.type));
    return timers;
}

int EpollDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.find(timerId);
    // -1 for an unknown id; 0 once overdue; otherwise rounded up.
    return found == m_timers.end() ? -1 : millisecondsUntil(found->second.dueNs, nowNs());
}

int EpollDispatcher::timeoutMs() const
{
    // A timer whose handler still runs cannot fire in a nested pass, so its due time must not
    // shorten the wait.
    for (const auto &[due, id] : m_due)
        if (!m_timers.at(id).firing)
            return millisecondsUntil(due, nowNs());
    return -1;
}

int EpollDispatcher::activateTimers()
{
    if (m_due.empty())
        return 0;
    const std::int64_t now = nowNs();
    // Those due now, each once: a timer started by a handler waits for the next pass.
    QVarLengthArray<int, 16> due;
    for (auto it = m_due.begin(); it != m_due.end() && it->first <= now; ++it)
        due.append(it->second);
    int activated = 0;
    for (const int id : due) {
        const auto found = m_timers.find(id);
        // Restarting gives a later dueNs, which is how a timer restarted by an earlier handler is
        // told apart.
        if (found == m_timers.end() || found->second.dueNs > now || found->second.firing)
            continue; // stopped, or started again, by a handler before; or its own handler runs still
        Timer &timer = found->second;
        m_due.erase({timer.dueNs, id});
        // Advancing from the previous due time keeps the cadence; a timer that fell behind
        // restarts from now instead of catching up: due 1000 ms, interval 100, now 1350 gives
        // 1100, which is behind, so 1450.
        timer.dueNs += timer.intervalMs * 1'000'000;
        if (timer.dueNs < now)
            timer.dueNs = now + timer.intervalMs * 1'000'000;
        m_due.insert({timer.dueNs, id});
        // A zero-interval timer fires but does not count toward processEvents' result.
        if (timer.intervalMs > 0)
            ++activated;
        // Set before sending, so a nested pass skips this timer.
        timer.firing = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        // The handler may have stopped it (and the id gone to a new timer): look again.
        if (const auto still = m_timers.find(id); still != m_timers.end())
            still->second.firing = false;
    }
    return activated;
}

void EpollDispatcher::wakeUp()
{
    // Many wake-ups before a drain cost one eventfd write.
    if (m_wakeUps.testAndSetAcquire(0, 1))
        eventfd_write(m_wakeFd, 1);
}

void EpollDispatcher::drainWakeUps()
{
    eventfd_t count = 0;
    // Reading resets the eventfd counter to zero; the flag is cleared after, so any later wakeUp
    // writes again.
    eventfd_read(m_wakeFd, &count);
    m_wakeUps.storeRelease(0);
}

void EpollDispatcher::interrupt()
{
    m_interrupted.storeRelaxed(1);
    // The flag alone would not end a wait already blocked.
    wakeUp();
}

} // namespace Gateway
