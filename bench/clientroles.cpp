/*
 * Runs the real Fo window offscreen as a child role of the benchmark and prints one RESULT line
 * for the driver. Client builds Fo on a counting UDP link with stub prompts and starter. After
 * each datagram it decides from Fo's state whether an analog pair has completed and whether all
 * its readings match the simulator's. runClientStart reports the first paint. ClientPoll feeds
 * completed pairs into a PairLog, either back to back or at an automatic period. runClientFlood
 * sorts pairs and event-loop lateness into quiet, flood and recovery windows, and each role ends
 * through QApplication::exit with its code.
 */
#include "clientroles.h"

#include "benchcommon.h"
#include "firstpaint.h"
#include "monitor/fo.h"
#include "platform/commandstarter.h"
#include "platform/ports.h"
#include "platform/prompts.h"
#include "platform/qsettingsstore.h"
#include "platform/udplink.h"
#include "protocol/commands.h"

#include <QApplication>
#include <QHostAddress>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace Bench {

namespace {

class StubPrompts final : public Prompts
{
public:
    // Every message box is answered Ok and counted. The count is reported as boxes, so any box
    // raised during a run shows in the results.
    Answer message(Kind, const QString &, const QString &) override
    {
        ++boxes;
        return Answer::Ok;
    }
    // Every input prompt gets the preset answer, which automatic() sets to the refresh period.
    QString input(const QString &, const QString &, const QString &) override { return answer; }
    void beep() override {}

    QString answer;
    int boxes = 0;
};

class StubStarter final : public CommandStarter
{
public:
    // Starts nothing and reports 0.
    qint64 startHidden(const QString &, const QStringList &) override { return 0; }
};

// The real link; it counts the queries that went out, and refuses any
// destination off loopback whatever the book says.
class CountingLink final : public UdpLink
{
public:
    using UdpLink::UdpLink;
    void setRemoteHost(const QString &host) override
    {
        // The loopback test is redone only when the host changes. A host that does not parse gives
        // a null address, which is not loopback.
        if (host != m_host) {
            m_host = host;
            m_loopback = QHostAddress(host).isLoopback();
        }
        UdpLink::setRemoteHost(host);
    }
    bool send(const QByteArray &datagram) override
    {
        // A refused datagram is not counted in sent.
        if (!m_loopback)
            return false;
        ++sent;
        return UdpLink::send(datagram);
    }
    long sent = 0;

private:
    QString m_host;
    bool m_loopback = false;
};

quint16 localPort(const Args &args)
{
    const auto given = quint16(args.number("local-port"));
    // A --local-port of 0, or none at all, takes a free port.
    return given ? given : freeUdpPort();
}

// Fo as main() builds it, with test ports, the given settings directory and
// stub prompts. Completed pairs are seen after Fo has handled each datagram.
struct Client {
    explicit Client(const Args &args)
        : store(args.value("config")), link(quint16(args.number("port")), localPort(args))
    {
        fo = std::make_unique<Fo>(Platform{link, prompts, store, starter});
        // The slot runs on every datagram but reports a pair only under four conditions: the
        // datagram has the protocol's size, it closes an analog cycle, no version or bit reply is
        // awaited, and the last command was an 'A' query.
        QObject::connect(&link, &ControllerLink::datagramArrived, fo.get(), [this](const QByteArray &datagram) {
            const FoState &s = fo->state();
            if (datagram.size() != Protocol::DatagramSize || !s.analogCycleComplete || s.versionReplyPending
                || s.bitReplyPending || Protocol::commandLetter(s.lastCommand) != 'A')
                return;
            // A pair is genuine only if every reading equals SimReading, so a reading taken from a
            // mismatched reply shows as a different value.
            const bool genuine = std::all_of(s.analogReadings.begin(), s.analogReadings.end(),
                                             [](std::int16_t r) { return r == SimReading; });
            if (onPair)
                onPair(genuine);
        });
        fo->show();
    }

    bool connected() const
    {
        // The controller counts as connected once it has identified as type AD and no
        // identification or bit reply is outstanding.
        return fo->state().typeCode == QLatin1String("AD") && !fo->state().bitReplyPending
            && !fo->state().versionReplyPending;
    }

    // Runs `then` once the controller has answered the identification, or gives up after a while.
    void whenConnected(std::function<void()> then)
    {
        // Checked every millisecond. The timer is parented to Fo and deletes itself once the
        // controller is connected.
        auto *poll = new QTimer(fo.get());
        const std::int64_t deadline = nowNs() + 5'000'000'000;
        QObject::connect(poll, &QTimer::timeout, fo.get(), [this, poll, deadline, then] {
            if (connected()) {
                poll->deleteLater();
                then();
            } else if (nowNs() > deadline) {
                // After five seconds without identification, the whole role ends with code 1.
                std::fprintf(stderr, "zomar-bench: the simulator did not answer the identification\n");
                QApplication::exit(1);
            }
        });
        poll->start(1);
    }

    void automatic(const QString &periodAnswer)
    {
        // The answer is set before the click, so any period prompt the click raises returns it.
        prompts.answer = periodAnswer;
        fo->Frissido_Click();
        // Choosing the radio button Ora switches on the automatic refresh.
        fo->findChild<QRadioButton *>(QStringLiteral("Ora"))->click();
    }

    StubPrompts prompts;
    StubStarter starter;
    QSettingsStore store;
    CountingLink link;
    std::unique_ptr<Fo> fo;
    std::function<void(bool genuine)> onPair;
};

} // namespace

int runClientStart(const Args &args)
{
    Client client(args);
    const QString grab = args.value("grab"); // a picture of the window as first painted, to compare builds
    FirstPaint paint(client.fo.get(), [&client, grab](std::int64_t at) {
        // An empty --grab takes no picture.
        if (!grab.isEmpty())
            client.fo->grab().save(grab);
        Result()
            .add("paint_ns", double(at))
            .add("width", client.fo->width())
            .add("height", client.fo->height())
            .add("rss_kib", double(rssKib()))
            .print();
        QApplication::exit(0); // not quit(): that would close Fo, which saves the book
    });
    // A window that never paints ends the role with code 1 after ten seconds.
    QTimer::singleShot(10000, qApp, [] { QApplication::exit(1); });
    return QApplication::exec();
}

namespace {

// Back-to-back pairs, or the automatic refresh at a period, until the run has
// its pairs or its time.
class ClientPoll
{
public:
    // Without --pairs the limit is 1e9, so a run normally ends by --seconds. Without --mark no
    // memory snapshot is taken mid-run.
    explicit ClientPoll(const Args &args)
        : m_client(args), m_periodMs(args.number("period-ms", 0)), m_seconds(args.number("seconds", 60)),
          m_log(long(args.number("pairs", 1e9)), long(args.number("mark", 0)), m_seconds)
    {
        m_client.onPair = [this](bool genuine) { pairCompleted(genuine); };
        // The watchdog only fires once begin() starts it, which happens in back-to-back mode
        // alone.
        QObject::connect(&m_watchdog, &QTimer::timeout, m_client.fo.get(), [this] { restartIfStalled(); });
        m_client.whenConnected([this] { begin(); });
    }

private:
    // What goes wrong on the way, beside the pairs themselves.
    struct Mishaps {
        long torn = 0;   // pairs whose two replies did not belong together
        long stalls = 0; // back-to-back chains restarted after a lost reply
    };

    void begin()
    {
        m_log.begin();
        // Queries sent during identification are left out of the queries figure.
        m_sentAtBegin = m_client.link.sent;
        m_begun = true;
        if (m_periodMs > 0) {
            // The period is given in seconds: 1 ms becomes "0.001".
            m_client.automatic(QString::number(m_periodMs / 1000.0));
        } else {
            m_watchdog.start(100);
            m_client.fo->FrissGomb_Click();
        }
        // The time limit ends the run even if the pair count is never reached.
        QTimer::singleShot(int(m_seconds * 1000), m_client.fo.get(), [this] { finish(); });
    }

    void pairCompleted(bool genuine)
    {
        // Pairs before begin() or after finish() are ignored, so identification traffic and late
        // replies do not count.
        if (m_finished || !m_begun)
            return;
        if (!genuine) {
            // A torn pair is counted but adds no interval and, back to back, asks for no new
            // refresh. The watchdog then restarts the chain.
            ++m_mishaps.torn;
            return;
        }
        // add() returns true at the pair limit. Otherwise, back to back, each genuine pair at once
        // asks for the next.
        if (m_log.add())
            finish();
        else if (m_periodMs <= 0)
            m_client.fo->FrissGomb_Click(); // the next refresh at once
    }

    // Back to back, a lost reply would end the chain: a refresh restarts it.
    void restartIfStalled()
    {
        // Runs every 100 ms. If no new pair has arrived since the previous call, it counts a stall
        // and requests a fresh refresh.
        if (m_log.count() == m_seenByWatchdog && !m_finished) {
            ++m_mishaps.stalls;
            m_client.fo->FrissGomb_Click();
        }
        m_seenByWatchdog = m_log.count();
    }

    void finish()
    {
        // Both the time limit and the pair limit call finish(), and only the first call reports.
        if (m_finished)
            return;
        m_finished = true;
        // Kezi switches back to manual refresh, so no automatic queries run once the figures are
        // taken.
        if (m_periodMs > 0)
            m_client.fo->findChild<QRadioButton *>(QStringLiteral("Kezi"))->click();
        // At a period the run lasts until now. Back to back it ends at the last pair, so idle time
        // after that pair does not lower the rate.
        m_log.result(m_periodMs > 0 ? nowNs() : m_log.lastPairNs())
            .add("torn", double(m_mishaps.torn))
            .add("stalls", double(m_mishaps.stalls))
            .add("queries", double(m_client.link.sent - m_sentAtBegin))
            .add("boxes", m_client.prompts.boxes)
            .print();
        QApplication::exit(0);
    }

    Client m_client;
    double m_periodMs = 0;
    double m_seconds = 60;
    PairLog m_log;
    Mishaps m_mishaps;
    QTimer m_watchdog;
    std::size_t m_seenByWatchdog = 0;
    long m_sentAtBegin = 0;
    bool m_begun = false;
    bool m_finished = false;
};

} // namespace

int runClientPoll(const Args &args)
{
    ClientPoll poll(args);
    return QApplication::exec();
}

int runClientFlood(const Args &args)
{
    Client client(args);
    // Three windows on the shared monotonic clock: quiet, flood, recovery.
    const std::int64_t floodAt = std::int64_t(args.number("at"));
    // Window edges on the monotonic clock. With at = T, quiet 2, flood 5 and recovery 1, the edges
    // are T−2 s, T, T+5 s and T+6 s, which gives the windows [T−2, T), [T, T+5) and [T+5, T+6).
    const std::array<std::int64_t, 4> edges{
        floodAt - std::int64_t(args.number("quiet", 2) * 1e9), floodAt,
        floodAt + std::int64_t(args.number("flood", 5) * 1e9),
        floodAt + std::int64_t(args.number("flood", 5) * 1e9 + args.number("recovery", 1) * 1e9)};
    struct Window {
        std::vector<std::int64_t> lateness;
        long genuine = 0;
        long torn = 0;
        long queries = 0;
        long rssStart = 0;
        long rssEnd = 0;
    };
    std::array<Window, 3> windows;
    int current = -1;
    long sentAtStart = 0;

    // Gives the index of the window holding t, or -1 before the first edge and from the last edge
    // on.
    const auto windowAt = [&](std::int64_t t) {
        for (int w = 0; w < 3; ++w) {
            if (t >= edges[w] && t < edges[w + 1])
                return w;
        }
        return -1;
    };
    client.onPair = [&](bool genuine) {
        // A pair counts in the window in which it completes. Pairs outside every window are
        // dropped.
        const int w = windowAt(nowNs());
        if (w >= 0)
            ++(genuine ? windows[w].genuine : windows[w].torn);
    };

    // The probe: a 10 ms timer whose lateness is the event loop's.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    std::int64_t lastTick = 0;
    QObject::connect(&probe, &QTimer::timeout, client.fo.get(), [&] {
        const std::int64_t now = nowNs();
        const int w = windowAt(now);
        // On entering a new window, the previous one gets its end RSS and query count, and the new
        // one gets its start RSS and query base.
        if (w != current) {
            if (current >= 0) {
                windows[current].rssEnd = rssKib();
                windows[current].queries = client.link.sent - sentAtStart;
            }
            if (w >= 0) {
                windows[w].rssStart = rssKib();
                sentAtStart = client.link.sent;
            }
            current = w;
        }
        if (w >= 0 && lastTick > 0)
            windows[w].lateness.push_back(std::max<std::int64_t>(0, now - lastTick - 10'000'000));
        lastTick = now;
        // Past the last edge the window is -1, so the transition above has already closed the
        // recovery window before the results are printed.
        if (now >= edges[3]) {
            Result result;
            const char *names[] = {"quiet", "flood", "recovery"};
            // Per window, counts become rates over its length, and max is the quantile at 1. A
            // window with no probes reports 0 for all three quantiles.
            for (int i = 0; i < 3; ++i) {
                const Window &win = windows[i];
                const double length = double(edges[i + 1] - edges[i]) / 1e9;
                const QString n = QString::fromLatin1(names[i]);
                result.add(n + "_p50_ms", quantile(win.lateness, 0.5) / 1e6)
                    .add(n + "_p99_ms", quantile(win.lateness, 0.99) / 1e6)
                    .add(n + "_max_ms", quantile(win.lateness, 1.0) / 1e6)
                    .add(n + "_probes", double(win.lateness.size()))
                    .add(n + "_pairs_per_s", double(win.genuine) / length)
                    .add(n + "_torn_per_s", double(win.torn) / length)
                    .add(n + "_queries_per_s", double(win.queries) / length)
                    .add(n + "_rss_growth_kib", double(win.rssEnd - win.rssStart));
            }
            result.add("peak_rss_kib", double(peakRssKib())).add("boxes", client.prompts.boxes).print();
            QApplication::exit(0);
        }
    });

    client.whenConnected([&] {
        // The automatic period defaults to 1 ms.
        client.automatic(QString::number(args.number("period-ms", 1) / 1000.0));
        probe.start(10);
    });
    // Ends the role with code 1 five seconds after the last edge, unless the probe has already
    // ended it.
    QTimer::singleShot(int(double(edges[3] - nowNs()) / 1e6) + 5000, qApp, [] { QApplication::exit(1); });
    return QApplication::exec();
}

} // namespace Bench
