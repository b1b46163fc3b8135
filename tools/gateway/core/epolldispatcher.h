#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <array>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace Gateway {

// The gateway's main event loop on Linux's epoll. Qt's own dispatcher hands the
// kernel every watched socket again on each wake-up and walks them all after it;
// with a Modbus client, the hub's socket, the HTTP server, the relay and the signal
// pipes that is most of the work of a wake-up, and a reading has five of them. Here
// the kernel keeps the set and reports only the sockets that are ready.
//
// Same rules as Qt's: level-triggered notifiers (a read notifier also fires on hang-up
// and error), each due timer fires at most once per pass and never inside its own
// handler, posted events first. Timers keep millisecond precision whatever their type.
// Install it before the QCoreApplication: QCoreApplication::setEventDispatcher().
class EpollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject *parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Watch {
        std::array<QSocketNotifier *, 3> notifiers{}; // by QSocketNotifier::Type
        std::uint32_t events = 0;                     // as the epoll set has them
        bool polled = false;                          // a file epoll refuses: ready on every pass
    };
    struct Timer {
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        std::int64_t dueNs = 0;
        bool firing = false; // its handler runs (a nested event loop)
    };

    void updateWatch(int fd, Watch &watch);
    bool waitAndMark(int timeoutMs, bool withNotifiers);
    void markReady(Watch &watch, std::uint32_t events);
    int activateNotifiers();
    int activateTimers();
    int timeoutMs() const; // -1: no timer waits
    void drainWakeUps();

    int m_epoll = -1;
    int m_wakeFd = -1;
    QAtomicInt m_wakeUps;
    QAtomicInt m_interrupted;
    std::unordered_map<int, Watch> m_watches;
    int m_polledFiles = 0;
    std::vector<QSocketNotifier *> m_pending; // ready, in the order the kernel said
    std::unordered_map<int, Timer> m_timers;
    std::set<std::pair<std::int64_t, int>> m_due; // (due, id), earliest first
};

} // namespace Gateway
