// The gateway's event loop: timers, socket notifiers, posted events and wake-ups from
// other threads, as Qt's own dispatcher has them, on the real sockets of this process.
#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (const int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void send(int side = 1) const { [[maybe_unused]] const auto n = ::write(fd[side], "x", 1); }
    void drain(int side = 0) const
    {
        char buffer[64];
        while (::read(fd[side], buffer, sizeof buffer) > 0) {
        }
    }
};

// Runs the loop, blocking in the dispatcher as a daemon's loop does, until done() or the time is up.
bool runUntil(const std::function<bool()> &done, int timeoutMs = 3000)
{
    QTimer guard; // comes round now and then, so that a missed wake-up fails instead of hanging
    guard.start(50);
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    while (!done()) {
        if (clock.hasExpired(timeoutMs))
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

class TestEpollDispatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void isInstalled()
    {
        QVERIFY(qobject_cast<Gateway::EpollDispatcher *>(QAbstractEventDispatcher::instance()));
    }

    void timersFireInOrderNeverEarlyAndRepeat()
    {
        QList<int> order;
        QElapsedTimer clock;
        clock.start();
        qint64 firstAtMs = -1;
        QTimer::singleShot(60, Qt::PreciseTimer, this, [&] { order << 60; });
        QTimer::singleShot(20, Qt::PreciseTimer, this, [&] {
            firstAtMs = clock.elapsed();
            order << 20;
        });
        QTimer::singleShot(40, Qt::CoarseTimer, this, [&] { order << 40; });
        QTimer repeating;
        int ticks = 0;
        connect(&repeating, &QTimer::timeout, this, [&] { ++ticks; });
        repeating.start(10);
        QVERIFY(runUntil([&] { return order.size() == 3; }));
        QCOMPARE(order, (QList<int>{20, 40, 60}));
        QVERIFY2(firstAtMs >= 20, qPrintable(QString::number(firstAtMs)));
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
        QVERIFY(repeating.remainingTime() >= 0 && repeating.remainingTime() <= 10);
        repeating.stop();
        QCOMPARE(repeating.remainingTime(), -1);
    }

    // A handler that stops a timer due in the same pass keeps it from firing; one that restarts
    // itself, or starts a zero timer, does not fire twice in one pass.
    void handlersChangeTimersOfTheSamePass()
    {
        QTimer first, second, zero;
        first.setSingleShot(true);
        second.setSingleShot(true);
        zero.setSingleShot(true);
        int secondFired = 0;
        int zeroFired = 0;
        connect(&first, &QTimer::timeout, this, [&] {
            second.stop();
            zero.start(0);
        });
        connect(&second, &QTimer::timeout, this, [&] { ++secondFired; });
        connect(&zero, &QTimer::timeout, this, [&] { ++zeroFired; });
        first.start(15);
        second.start(15);
        QThread::msleep(30); // both due at once when the loop comes round
        QVERIFY(runUntil([&] { return zeroFired > 0; }));
        QTest::qWait(30);
        QCOMPARE(secondFired, 0);
        QCOMPARE(zeroFired, 1);
    }

    // Qt hands out the ids; a dispatcher that kept them would run out in a busy daemon.
    void timerIdsComeBack()
    {
        QObject owner;
        int highest = 0;
        for (int i = 0; i < 100000; ++i) {
            const int id = owner.startTimer(1000);
            highest = std::max(highest, id);
            owner.killTimer(id);
        }
        QVERIFY2(highest < 1000, qPrintable(QString::number(highest)));
    }

    void notifiersFireOnDataAndHangUpAndNotWhenDisabled()
    {
        SocketPair pair;
        QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
        int reads = 0;
        connect(&reader, &QSocketNotifier::activated, this, [&] {
            ++reads;
            pair.drain();
        });
        pair.send();
        QVERIFY(runUntil([&] { return reads == 1; }));

        reader.setEnabled(false);
        pair.send();
        QTest::qWait(50);
        QCOMPARE(reads, 1);
        reader.setEnabled(true); // what came meanwhile is still there: level-triggered
        QVERIFY(runUntil([&] { return reads == 2; }));

        ::close(pair.fd[1]);
        pair.fd[1] = -1;
        QVERIFY(runUntil([&] { return reads == 3; })); // the peer hung up
        reader.setEnabled(false);
    }

    void readerAndWriterShareOneSocket()
    {
        SocketPair pair;
        QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
        QSocketNotifier writer(pair.fd[0], QSocketNotifier::Write);
        int reads = 0;
        int writes = 0;
        connect(&reader, &QSocketNotifier::activated, this, [&] {
            ++reads;
            pair.drain();
        });
        connect(&writer, &QSocketNotifier::activated, this, [&] {
            ++writes;
            writer.setEnabled(false);
        });
        QVERIFY(runUntil([&] { return writes == 1; }));
        QCOMPARE(reads, 0);
        pair.send();
        QVERIFY(runUntil([&] { return reads == 1; }));
        QCOMPARE(writes, 1);
    }

    // Two sockets ready in one pass; the first handler deletes the other's notifier (the sanitizer
    // build would catch its use after that).
    void notifierDeletedByAnotherHandlerOfTheSamePass()
    {
        SocketPair a, b;
        auto *first = new QSocketNotifier(a.fd[0], QSocketNotifier::Read, this);
        auto *second = new QSocketNotifier(b.fd[0], QSocketNotifier::Read, this);
        int fired = 0;
        const auto handler = [&](QSocketNotifier *other) {
            ++fired;
            a.drain();
            b.drain();
            delete other;
        };
        connect(first, &QSocketNotifier::activated, this, [&, handler] { handler(second); });
        connect(second, &QSocketNotifier::activated, this, [&, handler] { handler(first); });
        a.send();
        b.send();
        QThread::msleep(10);
        QVERIFY(runUntil([&] { return fired > 0; }));
        QTest::qWait(30);
        QCOMPARE(fired, 1);
        QCOMPARE(children().count(), 1);
        qDeleteAll(children());
    }

    // Another thread's queued call wakes a loop that has nothing else to wait for.
    void otherThreadsWakeTheLoop()
    {
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
        QElapsedTimer clock;
        clock.start();
        std::thread poster([&loop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            QMetaObject::invokeMethod(&loop, [&loop] { loop.exit(0); }, Qt::QueuedConnection);
        });
        const int exitCode = loop.exec();
        poster.join();
        QCOMPARE(exitCode, 0);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    void deleteLaterAndQuitWork()
    {
        QPointer<QObject> doomed = new QObject;
        doomed->deleteLater();
        QTimer::singleShot(10, QCoreApplication::instance(), [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 7);
        QVERIFY(doomed.isNull());
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new Gateway::EpollDispatcher);
    QCoreApplication app(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
