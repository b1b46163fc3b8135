/*
 * Runs the whole benchmark from one driver process. It writes a book of 255 controllers and starts
 * the simulator. For each area it launches children and reads back their RESULT lines: this
 * program in a role, the minimal Qt program, the exporter, the gateway or a mosquitto broker. Each
 * figure becomes a Row with the client's value, a baseline value and an optional target that
 * pass() checks. A child that cannot start or finish adds to m_failures and does not stop the run.
 * run() calls the measurements in a fixed order after startSimulator(), then print() writes a
 * table and one JSON line per row.
 */
#include "driver.h"

#include "book/controllerbook.h"
#include "platform/ports.h"
#include "protocol/numbers.h"
#include "platform/qsettingsstore.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

namespace Bench {

namespace {

// NaN when the party gave no such figure, so that no target counts as met without it.
double num(const QMap<QString, QString> &values, const QString &key)
{
    bool ok = false;
    const double value = values.value(key).toDouble(&ok);
    return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

QString firstLineWith(const QString &path, const QString &prefix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Returns the text after the first ':' of the first matching line, trimmed. It is empty
        // when the file or the line is missing. The cpuinfo "model name" line gives the
        // processor's name.
        if (line.startsWith(prefix.toLatin1()))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    }
    return {};
}

// The ports a gateway reports once it listens ("listening [modbus ]HOST:PORT", in the order
// of its options), so that it can be given port 0; empty when fewer came.
QList<quint16> listeningPorts(QProcess &process, int count)
{
    QList<quint16> ports;
    QByteArray pending;
    // Gives up after 20 seconds, or as soon as the process stops running.
    const std::int64_t deadline = nowNs() + 20'000'000'000;
    process.waitForStarted(10000);
    while (ports.size() < count && nowNs() < deadline && process.state() == QProcess::Running) {
        process.waitForReadyRead(200);
        pending += process.readAllStandardOutput();
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end);
            if (line.startsWith("listening "))
                ports << quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());
        }
    }
    return ports.size() >= count ? ports : QList<quint16>{};
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Keeps the first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
    return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}

// 255 controllers; the first is the simulator, the current one.
ControllerBook makeBook()
{
    ControllerBook book;
    book.count = ControllerBook::MaxCount;
    for (int n = 1; n <= book.count; ++n) {
        ControllerEntry &entry = book.entry(n);
        entry.ipAddress = n == 1 ? SimHost : QStringLiteral("127.0.%1.%2").arg(1 + n / 250).arg(n % 250 + 1);
        entry.displayName = QStringLiteral("Vezérlő %1").arg(n);
        // Each of the eight channels gets four strings, numbered from 1.
        for (int c = 0; c < 8; ++c) {
            entry.channels[c] = {QStringLiteral("Bemenet %1").arg(c + 1), QStringLiteral("V"), QStringLiteral("0.01"),
                                 QStringLiteral("Kimenet %1").arg(c + 1)};
        }
    }
    return book;
}

QString number(double v)
{
    // Nonzero values below 10 keep two decimals (3.14159 gives 3.14), values below 1000 keep one
    // (512.34 gives 512.3), and larger ones keep none. Zero prints as 0.0.
    if (v != 0 && std::abs(v) < 10)
        return QString::number(v, 'f', 2);
    return QString::number(v, 'f', std::abs(v) < 1000 ? 1 : 0);
}

// CPU time of every thread of a process, in seconds, from the scheduler's nanosecond counts.
double processCpuSeconds(qint64 pid)
{
    double total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Sums the first schedstat field of each thread, its time on the CPU in nanoseconds, over the
    // threads present at this moment. An unreadable file adds nothing.
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + '/' + task + "/schedstat");
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

double processRssKib(qint64 pid)
{
    const QString value = firstLineWith(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS:");
    // NaN when the status file or its VmRSS line is gone, as after the process has exited.
    return value.isEmpty() ? std::numeric_limits<double>::quiet_NaN() : value.section(' ', 0, 0).toDouble();
}

void stop(QProcess &process)
{
    // Terminates first and kills after three seconds without exit. The final wait reaps the
    // process.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000))
        process.kill();
    process.waitForFinished(3000);
}

} // namespace

bool writeBook(const QString &configDir)
{
    QSettingsStore store(configDir);
    // Saves the book of 255 into the settings directory, with the simulator's address as the
    // current controller. The result tells whether the save succeeded.
    return SaveSettings(store, makeBook(), SimHost, 1000, 0);
}

std::optional<bool> Row::pass() const
{
    switch (check) {
    case Check::None: return std::nullopt;
    // Ratio checks need a positive baseline. A NaN figure fails every comparison, so a missing
    // figure reads as missed, never as met.
    case Check::RatioAtLeast: return baseline > 0 && ratio() >= limit;
    case Check::RatioAtMost: return baseline > 0 && ratio() <= limit;
    case Check::ClientAtMost: return client <= limit;
    case Check::ExcessAtMost: return client - baseline <= limit;
    }
    return std::nullopt;
}

QString Row::target() const
{
    switch (check) {
    case Check::None: return {};
    // The same text goes to the table's target column and to the JSON, e.g. "ratio <= 1.3".
    case Check::RatioAtLeast: return QStringLiteral("ratio >= %1").arg(limit);
    case Check::RatioAtMost: return QStringLiteral("ratio <= %1").arg(limit);
    case Check::ClientAtMost: return QStringLiteral("client <= %1").arg(limit);
    case Check::ExcessAtMost: return QStringLiteral("client-base <= %1").arg(limit);
    }
    return {};
}

Driver::Driver(const Args &args, QString self) : m_args(args), m_self(std::move(self))
{
    // --quick shortens every measurement and defaults to one round instead of three.
    m_quick = args.has("quick");
    m_rounds = int(args.number("rounds", m_quick ? 1 : 3));
    // Program paths default to values fixed at build time and can be overridden. With no
    // build-time default, the exporter or gateway path is empty, and those measurements record a
    // failure.
    m_qtmin = args.value("qtmin", QStringLiteral(ZOMAR_BENCH_QTMIN));
    m_sim = args.value("sim", QStringLiteral(ZOMAR_BENCH_SIM));
#ifdef ZOMAR_BENCH_EXPORTER
    m_exporter = args.value("exporter", QStringLiteral(ZOMAR_BENCH_EXPORTER));
#else
    m_exporter = args.value("exporter");
#endif
#ifdef ZOMAR_BENCH_GATEWAY
    m_gateway = args.value("gateway", QStringLiteral(ZOMAR_BENCH_GATEWAY));
#else
    m_gateway = args.value("gateway");
#endif
}

Driver::~Driver()
{
    // Like stop(): terminate, kill after three seconds, then wait.
    if (m_simulator.state() != QProcess::NotRunning) {
        m_simulator.terminate();
        if (!m_simulator.waitForFinished(3000))
            m_simulator.kill();
        m_simulator.waitForFinished(3000);
    }
}

bool Driver::startSimulator()
{
    // Port 0 lets the simulator choose a port and print it. All eight inputs are set to
    // SimReading, so clients can tell genuine pairs.
    QStringList arguments{"--controller", SimHost, "--port", "0", "--seed", "1",
                          "--exit-after", m_quick ? "300" : "1800"};
    for (int c = 0; c < 8; ++c)
        arguments << "--input" << QStringLiteral("%1=%2").arg(c).arg(SimReading);
    m_simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_simulator.start(m_sim, arguments);
    if (!m_simulator.waitForStarted(5000)) {
        m_failures << QStringLiteral("cannot start the simulator %1 (give its path with --sim)").arg(m_sim);
        return false;
    }
    const std::int64_t deadline = nowNs() + 10'000'000'000;
    QByteArray seen;
    while (nowNs() < deadline && m_simulator.waitForReadyRead(1000)) {
        seen += m_simulator.readAllStandardOutput();
        const qsizetype at = seen.indexOf("listening " + SimHost.toLatin1() + ':');
        const qsizetype end = seen.indexOf('\n', at);
        if (at >= 0 && end > at) {
            m_simPort = quint16(seen.mid(at, end - at).split(':').value(1).toUInt());
            return m_simPort != 0;
        }
    }
    m_failures << QStringLiteral("the simulator did not report its port");
    return false;
}

void Driver::prepare(QProcess &child) const
{
    // Children draw offscreen and keep their configuration and runtime files inside the
    // benchmark's temporary directory, so the user's own settings are neither read nor written.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", m_dir.filePath("xdg"));
    env.insert("XDG_RUNTIME_DIR", m_dir.filePath("run"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

Driver::Values Driver::runChild(const QString &program, const QStringList &arguments, double timeoutSeconds,
                                std::int64_t *startedAt)
{
    QProcess child;
    prepare(child);
    // Names the child in failure messages by program and first two arguments, e.g. "zomar-bench
    // --role client-poll".
    const QString what = QFileInfo(program).fileName() + ' ' + arguments.mid(0, 2).join(' ');
    if (startedAt)
        *startedAt = nowNs();
    child.start(program, arguments);
    if (!child.waitForStarted(5000)) {
        m_failures << "cannot start " + what;
        return {};
    }
    // A child past its timeout is killed and gives no values.
    if (!child.waitForFinished(int(timeoutSeconds * 1000))) {
        child.kill();
        child.waitForFinished(3000);
        m_failures << what + " did not finish in time";
        return {};
    }
    const Values values = Result::parse(child.readAllStandardOutput());
    // Every kind of failure gives callers an empty map. They then skip the figure or carry NaN
    // into their rows.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 || values.isEmpty()) {
        m_failures << what + " failed";
        return {};
    }
    return values;
}

Driver::Values Driver::role(const QString &name, const QStringList &arguments, double timeoutSeconds)
{
    return runChild(m_self, QStringList{"--role", name} + arguments, timeoutSeconds);
}

Driver::Values Driver::qtmin(const QStringList &arguments, double timeoutSeconds)
{
    return runChild(m_qtmin, arguments, timeoutSeconds);
}

QStringList Driver::clientArgs() const
{
    // Every client role talks to the simulator's reported port and reads the book written in
    // run().
    return {"--port", QString::number(m_simPort), "--config", m_bookDir};
}

void Driver::add(Row row)
{
    m_rows.append(std::move(row));
}

void Driver::measureSave()
{
    std::fprintf(stderr, "zomar-bench: saving 255 entries\n");
    const ControllerBook book = makeBook();
    QList<double> save;
    QList<double> plain;
    // Each round has its own directory, so no round starts from another round's file.
    for (int r = 0; r < (m_quick ? 1 : 5); ++r) {
        const QString dir = m_dir.filePath(QStringLiteral("save-%1").arg(r));
        writeBook(dir);
        // As at shut-down: the store has read the book at start-up and writes it anew.
        QSettingsStore store(dir);
        // The store is loaded before timing starts, so the save begins from a store that already
        // holds the same book.
        LoadSettings(store);
        std::int64_t t0 = nowNs();
        if (!SaveSettings(store, book, SimHost, 1000, 0))
            m_failures << "SaveSettings failed";
        save.push_back(double(nowNs() - t0) / 1e6);

        // The same keys and values through one plain QSettings, with no read-back.
        QSettings saved(store.fileName(SettingsKeys::Application), QSettings::IniFormat);
        // The baseline writes exactly the keys and values the save produced. They are read back
        // first, so the reading stays outside the timed span.
        const QStringList keys = saved.allKeys();
        QList<QVariant> values;
        for (const QString &key : keys)
            values.append(saved.value(key));
        t0 = nowNs();
        {
            // The scope closes the QSettings right after sync, inside the timed span.
            QSettings out(dir + "/plain.ini", QSettings::IniFormat);
            for (qsizetype k = 0; k < keys.size(); ++k)
                out.setValue(keys[k], values[k]);
            out.sync();
        }
        plain.push_back(double(nowNs() - t0) / 1e6);
    }
    // Target: the median save takes at most 50 ms.
    add({"save.255_entries_ms", "SaveSettings, 255 entries", "ms", Median(save), Median(plain),
         "plain QSettings write", Row::Check::ClientAtMost, 50});
}

void Driver::measureStartup()
{
    std::fprintf(stderr, "zomar-bench: start-up to first paint\n");
    QList<double> client;
    QList<double> minimal;
    QList<double> labelled;
    QList<double> poller;
    QList<double> clientRss;
    QList<double> minimalRss;
    const int runs = m_quick ? 1 : 7;
    // The warm-up round runs every child once, but the continue below drops its figures. --quick
    // skips it.
    for (int r = m_quick ? 0 : -1; r < runs; ++r) { // r == -1: one warm-up each
        // Interleaved, so a change in the machine's load touches all alike.
        std::int64_t clientStart = 0;
        // The client binds a port given to it, as zomar binds its own, rather than probing for one first.
        const QStringList local{"--local-port", QString::number(freeUdpPort())};
        const Values c = runChild(m_self, QStringList{"--role", "client-start"} + local + clientArgs(), 30, &clientStart);
        if (c.isEmpty())
            return;
        // The Qt windows get the client's own size, so all of them paint the same area.
        const QStringList size{"--mode", "window", "--width", c.value("width"), "--height", c.value("height")};
        std::int64_t minimalStart = 0;
        const Values m = runChild(m_qtmin, size, 30, &minimalStart);
        std::int64_t labelledStart = 0;
        const Values l = runChild(m_qtmin, size + QStringList{"--labels", "8"}, 30, &labelledStart);
        std::int64_t pollerStart = 0;
        const Values p = runChild(m_qtmin, size + QStringList{"--labels", "8", "--socket", "1"}, 30, &pollerStart);
        // Any child that fails ends the measurement, and no start-up rows are added.
        if (m.isEmpty() || l.isEmpty() || p.isEmpty())
            return;
        if (r < 0)
            continue;
        // paint_ns is the child's CLOCK_MONOTONIC reading and clientStart is the driver's, so the
        // difference spans launch to first paint across the two processes.
        client.push_back((num(c, "paint_ns") - double(clientStart)) / 1e6);
        minimal.push_back((num(m, "paint_ns") - double(minimalStart)) / 1e6);
        labelled.push_back((num(l, "paint_ns") - double(labelledStart)) / 1e6);
        poller.push_back((num(p, "paint_ns") - double(pollerStart)) / 1e6);
        clientRss.push_back(num(c, "rss_kib"));
        minimalRss.push_back(num(m, "rss_kib"));
    }
    // The labelled window starts the font system as every program showing text does; the empty one never does.
    add({"startup.first_paint_ms.labels", "start-up to first paint, 255 entries", "ms", Median(client),
         Median(labelled), "minimal Qt window, 8 labels", Row::Check::RatioAtMost, 1.3});
    // The poller binds its UDP socket before it shows, and so asks the system for a proxy.
    add({"startup.first_paint_ms.poller", "start-up to first paint, 255 entries", "ms", Median(client),
         Median(poller), "8 labels and a bound UDP socket"});
    add({"startup.first_paint_ms", "start-up to first paint, 255 entries", "ms", Median(client), Median(minimal),
         "minimal Qt window, empty"});
    add({"startup.rss_kib", "resident memory at first paint", "KiB", Median(clientRss), Median(minimalRss),
         "minimal Qt window, empty"});
}

void Driver::measurePoll()
{
    const QString pairs = QString::number(m_quick ? 1000 : 20000);
    std::fprintf(stderr, "zomar-bench: back-to-back polling, %s pairs, %d round(s)\n", qPrintable(pairs), m_rounds);
    const QStringList sim{"--port", QString::number(m_simPort)};
    // One value per round of each figure, per party.
    struct Figures {
        QList<double> rate;
        QList<double> median;
        QList<double> p99;
        QList<double> spread; // p99 / median
    };
    std::map<QString, Figures> f;
    for (int r = 0; r < m_rounds; ++r) {
        // The initializer runs the four parties in the order written (plain, client, qt, kernel)
        // within each round, so a change in load touches every party.
        const std::map<QString, Values> parties{
            {"plain", role("plain", sim + QStringList{"--pairs", pairs}, 120)},
            {"client", role("client-poll", clientArgs() + QStringList{"--pairs", pairs}, 120)},
            {"qt", qtmin(QStringList{"--mode", "poll", "--pairs", pairs} + sim, 120)},
            {"kernel", role("kernel", {"--pairs", pairs}, 120)},
        };
        for (const auto &[party, values] : parties) {
            // A party that failed this round adds nothing. The other parties keep their figures.
            if (values.isEmpty())
                continue;
            Figures &figures = f[party];
            figures.rate.push_back(num(values, "rate"));
            figures.median.push_back(num(values, "median_us"));
            figures.p99.push_back(num(values, "p99_us"));
            // Spread is p99 over median, with the median floored at 1e-9. A round with 30 µs over
            // 12 µs gives 2.5, and the median of these must be at most 3.
            figures.spread.push_back(num(values, "p99_us") / std::max(1e-9, num(values, "median_us")));
        }
    }
    // f[] makes an empty Figures for a party that never succeeded.
    const Figures &client = f["client"];
    const Figures &plain = f["plain"];
    const Figures &qt = f["qt"];
    const Figures &kernel = f["kernel"];
    add({"poll.pairs_per_s", "poll pairs/s, back to back", "pairs/s", Median(client.rate), Median(plain.rate),
         "plain socket client", Row::Check::RatioAtLeast, 0.5});
    add({"poll.pairs_per_s.qt", "poll pairs/s, back to back", "pairs/s", Median(client.rate), Median(qt.rate),
         "minimal Qt poller"});
    add({"poll.pairs_per_s.kernel", "poll pairs/s, back to back", "pairs/s", Median(client.rate), Median(kernel.rate),
         "kernel ping-pong"});
    add({"poll.median_us", "time per pair, median", "us", Median(client.median), Median(plain.median),
         "plain socket client"});
    add({"poll.p99_us", "time per pair, 99th percentile", "us", Median(client.p99), Median(plain.p99),
         "plain socket client"});
    add({"poll.p99_over_median", "time per pair, p99 / median", "x", Median(client.spread), Median(plain.spread),
         "plain socket client", Row::Check::ClientAtMost, 3});
    add({"poll.median_us.kernel", "time per pair, median", "us", Median(plain.median), Median(kernel.median),
         "kernel ping-pong (plain client in column 1)"});
}

void Driver::measureCpu()
{
    const QString seconds = m_quick ? "1" : "10";
    std::fprintf(stderr, "zomar-bench: automatic refresh every 1 ms for %s s\n", qPrintable(seconds));
    const QStringList sim{"--port", QString::number(m_simPort)};
    const QStringList period{"--period-ms", "1", "--seconds", seconds};
    // Each child gets a minute beyond its run time to start, connect and report.
    const double timeout = seconds.toDouble() + 60;
    const Values plain = role("plain", sim + period, timeout);
    const Values client = role("client-poll", clientArgs() + period, timeout);
    const Values qt = qtmin(QStringList{"--mode", "poll"} + sim + period, timeout);
    // Target: a ratio of at most 1.2 against the minimal Qt poller's CPU per pair.
    add({"cpu.us_per_pair", "CPU per pair at a 1 ms period", "us", num(client, "cpu_us_per_pair"),
         num(qt, "cpu_us_per_pair"), "minimal Qt poller", Row::Check::RatioAtMost, 1.2});
    add({"cpu.us_per_pair.plain", "CPU per pair at a 1 ms period", "us", num(client, "cpu_us_per_pair"),
         num(plain, "cpu_us_per_pair"), "plain socket client"});
    add({"cpu.pairs_per_s", "pairs/s at a 1 ms period", "pairs/s", num(client, "rate"), num(qt, "rate"),
         "minimal Qt poller"});
}

void Driver::measureMemory()
{
    const QString pairs = QString::number(m_quick ? 3000 : 100000);
    const QString mark = QString::number(m_quick ? 1000 : 10000);
    std::fprintf(stderr, "zomar-bench: memory over %s pairs\n", qPrintable(pairs));
    const QStringList run{"--pairs", pairs, "--mark", mark, "--seconds", "300"};
    const Values client = role("client-poll", clientArgs() + run, 400);
    const Values qt = qtmin(QStringList{"--mode", "poll", "--port", QString::number(m_simPort)} + run, 400);
    // Growth is end minus mark, divided by scale. Heap bytes go to KiB with 1024, so a rise from 1
    // 048 576 to 2 097 152 bytes is 1024 KiB.
    const auto growth = [](const Values &v, const char *end, const char *start, double scale) {
        return (num(v, QString::fromLatin1(end)) - num(v, QString::fromLatin1(start))) / scale;
    };
    add({"memory.peak_rss_kib", "peak resident memory, " + pairs + " pairs", "KiB", num(client, "peak_rss_kib"),
         num(qt, "peak_rss_kib"), "minimal Qt poller", Row::Check::RatioAtMost, 1.25});
    // Growth runs from the marked pair to the end, so start-up allocations made before the mark
    // are left out.
    add({"memory.rss_growth_kib", "resident growth, pair " + mark + " to " + pairs, "KiB",
         growth(client, "end_rss_kib", "mark_rss_kib", 1), growth(qt, "end_rss_kib", "mark_rss_kib", 1),
         "minimal Qt poller", Row::Check::ClientAtMost, 64});
    add({"memory.heap_growth_kib", "heap growth, pair " + mark + " to " + pairs, "KiB",
         growth(client, "end_heap", "mark_heap", 1024), growth(qt, "end_heap", "mark_heap", 1024),
         "minimal Qt poller", Row::Check::ClientAtMost, 16});
}

void Driver::measureFlood()
{
    const double quiet = m_quick ? 0.5 : 2;
    const double flood = m_quick ? 1 : 5;
    const double recovery = m_quick ? 0.5 : 1;
    std::fprintf(stderr, "zomar-bench: flood for %g s\n", flood);
    // Both processes take the flood's start from the shared monotonic clock.
    const std::int64_t at = nowNs() + std::int64_t((m_quick ? 4 : 3) * 1e9 + quiet * 1e9);
    const quint16 port = freeUdpPort();
    // The client starts without waiting, so it runs while role() below blocks on the flood sender.
    QProcess child;
    prepare(child);
    child.start(m_self, QStringList{"--role", "client-flood", "--local-port", QString::number(port), "--at",
                                    QString::number(at), "--quiet", QString::number(quiet), "--flood",
                                    QString::number(flood), "--recovery", QString::number(recovery)}
                            + clientArgs());
    // The sender aims at the client's local port, the socket the client polls from.
    const Values sender = role("flood", {"--port", QString::number(port), "--at", QString::number(at), "--seconds",
                                         QString::number(flood), "--max", "50000000"},
                               flood + 30);
    Values values;
    // After the sender returns, the child gets the flood and recovery time plus 30 s more.
    if (!child.waitForStarted(5000) || !child.waitForFinished(int((flood + recovery + 30) * 1000))) {
        child.kill();
        child.waitForFinished(3000);
        m_failures << "client-flood did not finish in time";
    } else {
        values = Result::parse(child.readAllStandardOutput());
        if (child.exitCode() != 0 || values.isEmpty())
            m_failures << "client-flood failed";
    }
    add({"flood.lateness_p50_ms", "event-loop lateness p50, flood", "ms", num(values, "flood_p50_ms"),
         num(values, "quiet_p50_ms"), "same client, no flood"});
    add({"flood.lateness_p99_ms", "event-loop lateness p99, flood", "ms", num(values, "flood_p99_ms"),
         num(values, "quiet_p99_ms"), "same client, no flood", Row::Check::ClientAtMost, 20});
    add({"flood.queries_per_s", "queries sent/s, flood", "1/s", num(values, "flood_queries_per_s"),
         num(values, "quiet_queries_per_s"), "same client, no flood", Row::Check::RatioAtLeast, 0.1});
    add({"flood.pairs_per_s", "genuine pairs/s, flood", "pairs/s", num(values, "flood_pairs_per_s"),
         num(values, "quiet_pairs_per_s"), "same client, no flood"});
    add({"flood.recovery_pairs_per_s", "genuine pairs/s, 1 s after", "pairs/s", num(values, "recovery_pairs_per_s"),
         num(values, "quiet_pairs_per_s"), "same client, no flood", Row::Check::RatioAtLeast, 0.5});
    add({"flood.rss_growth_kib", "resident growth, flood", "KiB", num(values, "flood_rss_growth_kib"),
         num(values, "quiet_rss_growth_kib"), "same client, no flood"});
    // Reported on its own: the sender's count over its own seconds, with no baseline.
    add({"flood.datagrams_per_s", "junk datagrams sent/s", "1/s",
         num(sender, "sent") / std::max(1e-9, num(sender, "seconds")), std::numeric_limits<double>::quiet_NaN(), ""});
}

// 1000 simulated controllers on 127.1.0.1 to 127.1.3.232 and the exporter in front of them, every one a
// target; the exporter's HTTP port, 0 after a failure, and the controllers' port in simPort.
bool Driver::startThousand(QProcess &sim, const QStringList &simOptions, quint16 *simPort)
{
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the simulator choose the port, which is then handed to the exporter and the
    // poller for all 1000 addresses.
    sim.start(m_sim, QStringList{"--controllers", "127.1.0.1-127.1.3.232", "--port", "0", "--seed", "1",
                                 "--exit-after", m_quick ? "300" : "1800"}
                         + simOptions);
    QByteArray seen;
    const std::int64_t deadline = nowNs() + 20'000'000'000;
    // A loaded machine may keep it quiet for more than a second while it binds 1000 addresses.
    while (!seen.contains("listening 127.1.3.232:") && nowNs() < deadline && sim.state() != QProcess::NotRunning) {
        sim.waitForReadyRead(1000);
        seen += sim.readAllStandardOutput();
    }
    const qsizetype at = seen.indexOf("listening 127.1.3.232:");
    *simPort = at < 0 ? 0 : quint16(seen.mid(at + 22, seen.indexOf('\n', at) - at - 22).toUInt());
    if (!*simPort) {
        m_failures << "the simulator of 1000 controllers did not start";
        return false;
    }
    QFile targets(m_dir.filePath("targets"));
    if (!targets.open(QIODevice::WriteOnly)) {
        m_failures << "cannot write the targets file";
        return false;
    }
    for (quint32 i = 0; i < 1000; ++i)
        targets.write(QHostAddress(0x7F010001 + i).toString().toLatin1() + " controller-" + QByteArray::number(i) + '\n');
    return true;
}

quint16 Driver::startExporterRig(QProcess &sim, QProcess &exporter, const QStringList &simOptions, quint16 *simPort)
{
    if (!startThousand(sim, simOptions, simPort))
        return 0;
    const QString targets = m_dir.filePath("targets");
    exporter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // HTTP also binds port 0, and the exporter's listening line gives the port actually bound.
    exporter.start(m_exporter, {"--targets", targets, "--port", QString::number(*simPort), "--local-port",
                                "0", "--web.listen-address", "127.0.0.1:0"});
    if (const QList<quint16> ports = listeningPorts(exporter, 1); !ports.isEmpty())
        return ports.first();
    m_failures << QStringLiteral("cannot start the exporter %1 (give its path with --exporter)").arg(m_exporter);
    return 0;
}

void Driver::measureExporter()
{
    if (m_exporter.isEmpty()) {
        m_failures << "no zomar-exporter to measure (give its path with --exporter)";
        return;
    }
    const int rounds = m_quick ? 2 : 10;
    std::fprintf(stderr,
                 "zomar-bench: probes through the exporter, %d x %d round(s) of 10, 255 and 1000 controllers\n",
                 m_rounds, rounds);
    QProcess sim;
    QProcess exporter;
    quint16 simPort = 0;
    // A one-second scrape timeout: a lost reply then costs a fraction of a second, not seconds.
    const auto http = [](quint16 port) {
        return QStringList{"--http-port", QString::number(port), "--scrape-timeout", "1"};
    };
    const quint16 port = startExporterRig(sim, exporter, {}, &simPort);
    if (!port)
        return stop(exporter), stop(sim);
    const qint64 pid = exporter.processId();
    // An untimed warm-up of 1000 probes.
    role("probe-load", http(port) + QStringList{"--count", "1000"}, 60); // connections, first allocations

    for (int count : {10, 255, 1000}) {
        const QString n = QString::number(count);
        // Both parties in turns, medians: a blocking poller's CPU moves with the load of the other guests.
        QList<double> loadRoundMs, plainRoundMs, loadCpu, plainCpu;
        for (int r = 0; r < m_rounds; ++r) {
            // The exporter's CPU is read from /proc around the load role, so only the exporter's
            // threads count, not the prober's.
            const double cpu0 = processCpuSeconds(pid);
            const Values load = role("probe-load",
                                     http(port) + QStringList{"--count", n, "--rounds", QString::number(rounds)}, 120);
            const double cpu = processCpuSeconds(pid) - cpu0;
            const Values plain = role("plain-poller", {"--count", n, "--rounds", QString::number(rounds), "--port",
                                                       QString::number(simPort)},
                                      120);
            loadRoundMs.push_back(num(load, "round_ms"));
            plainRoundMs.push_back(num(plain, "round_ms"));
            // CPU per reading divides that time by the controllers that came up, so 0.5 s over 10
            // 000 readings is 50 µs. With none up the figure is NaN.
            loadCpu.push_back(num(load, "up") > 0 ? cpu * 1e6 / num(load, "up") : std::nan(""));
            plainCpu.push_back(num(plain, "cpu_us_per_reading"));
        }
        add({"exporter.round_ms." + n, "round of " + n + " probes, wall", "ms", Median(loadRoundMs),
             Median(plainRoundMs), "plain socket poller"});
        // Only the 1000-controller row has a target: a ratio of at most 2 against the plain socket
        // poller.
        add({"exporter.cpu_us_per_reading." + n, "CPU per reading, " + n + " controllers", "us", Median(loadCpu),
             Median(plainCpu), "plain socket poller", count == 1000 ? Row::Check::RatioAtMost : Row::Check::None, 2});
    }
    // RSS after all the rounds above, against a fixed limit of 60 MiB.
    add({"exporter.rss_kib.1000", "exporter resident memory, 1000 targets", "KiB", processRssKib(pid),
         std::numeric_limits<double>::quiet_NaN(), "", Row::Check::ClientAtMost, 60 * 1024});

    const QString longRounds = QString::number(m_quick ? 3 : 60);
    const double rss0 = processRssKib(pid);
    // Growth across 60 rounds of 1000 (3 with --quick) may be at most 1 MiB.
    role("probe-load", http(port) + QStringList{"--count", "1000", "--rounds", longRounds}, 600);
    add({"exporter.rss_growth_kib", "exporter resident growth, " + longRounds + " rounds of 1000", "KiB",
         processRssKib(pid) - rss0, std::numeric_limits<double>::quiet_NaN(), "", Row::Check::ClientAtMost, 1024});
    stop(exporter);
    stop(sim);

    // A second rig, in which the simulator drops 5 % of queries. The slowest round must stay
    // within 1000 ms.
    const quint16 lossyPort = startExporterRig(sim, exporter, {"--drop", "0.05"}, &simPort);
    if (!lossyPort)
        return stop(exporter), stop(sim);
    const Values lossy = role("probe-load", http(lossyPort) + QStringList{"--count", "1000", "--rounds", QString::number(rounds)},
                              120);
    add({"exporter.round_ms.1000_loss", "round of 1000 probes, 5 % loss, slowest", "ms", num(lossy, "round_ms_max"),
         std::numeric_limits<double>::quiet_NaN(), "", Row::Check::ClientAtMost, 1000});
    // The share of probes answered, scaled to 1000 controllers. With a missing or zero probe
    // count, the divisor falls back to 1.
    add({"exporter.up.1000_loss", "controllers read per round, 5 % loss", "of 1000",
         num(lossy, "up") / std::max(1.0, num(lossy, "probes")) * 1000, std::numeric_limits<double>::quiet_NaN(),
         ""});
    stop(exporter);
    stop(sim);
}

namespace {
// One sample of the gateway's /metrics; NaN when it cannot be had.
double gatewayMetric(quint16 httpPort, const QByteArray &series)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort);
    if (!socket.waitForConnected(2000))
        return std::nan("");
    // HTTP/1.0 without keep-alive, so the server closes after its reply. Reading stops once two
    // seconds pass with no data.
    socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray text;
    while (socket.waitForReadyRead(2000))
        text += socket.readAll();
    text += socket.readAll();
    // Only an unlabelled series matches, because the name must be followed directly by a space.
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return std::nan("");
}
} // namespace

// 250 simulated controllers on 127.1.0.1 to 127.1.0.250 and zomar-gateway with all of them: units 1
// to 247 on one Modbus port, the last three on a second. Beside it the same queries from a plain UDP
// poller, and libmodbus's own server answering the same request from memory.
void Driver::measureModbus()
{
    if (m_gateway.isEmpty()) {
        m_failures << "no zomar-gateway to measure (give its path with --gateway)";
        return;
    }
    std::fprintf(stderr, "zomar-bench: Modbus TCP through the gateway, %d round(s)\n", m_rounds);
    QProcess sim;
    QProcess gateway;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(m_sim, {"--controllers", "127.1.0.1-127.1.0.250", "--port", "0", "--seed", "1", "--exit-after",
                      m_quick ? "300" : "1800"});
    QByteArray seen;
    const std::int64_t simDeadline = nowNs() + 20'000'000'000;
    while (!seen.contains("listening 127.1.0.250:") && nowNs() < simDeadline && sim.state() != QProcess::NotRunning) {
        sim.waitForReadyRead(1000);
        seen += sim.readAllStandardOutput();
    }
    const qsizetype at = seen.indexOf("listening 127.1.0.250:");
    const quint16 simPort = at < 0 ? 0 : quint16(seen.mid(at + 22, seen.indexOf('\n', at) - at - 22).toUInt());
    QFile targets(m_dir.filePath("modbus-targets"));
    if (!simPort || !targets.open(QIODevice::WriteOnly)) {
        m_failures << "the simulator of 250 controllers did not start";
        return stop(sim);
    }
    for (quint32 i = 0; i < 250; ++i)
        targets.write(QHostAddress(0x7F010001 + i).toString().toLatin1() + " controller-" + QByteArray::number(i) + '\n');
    targets.close();
    gateway.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Every listener takes port 0. Up to 200 Modbus connections are allowed, more than the 50
    // clients used below.
    gateway.start(m_gateway, {"--targets", targets.fileName(), "--port", QString::number(simPort), "--local-port", "0",
                              "--web.listen-address", "127.0.0.1:0", "--modbus.listen-address", "127.0.0.1:0",
                              "--modbus.listen-address", "127.0.0.1:0", "--modbus.max-connections", "200"});
    const QList<quint16> listening = listeningPorts(gateway, 3); // HTTP, then the two Modbus ports
    if (listening.isEmpty()) {
        m_failures << QStringLiteral("cannot start the gateway %1 (give its path with --gateway)").arg(m_gateway);
        return stop(gateway), stop(sim);
    }
    const quint16 httpPort = listening[0];
    const quint16 first = listening[1];
    const quint16 second = listening[2];
    const QString ports = QStringLiteral("%1,%2").arg(first).arg(second);
    const qint64 pid = gateway.processId();
    const QString requests = QString::number(m_quick ? 2000 : 20000);
    // A warm-up across both ports and all 250 units, not measured.
    role("modbus-load", {"--ports", ports, "--units", "250", "--clients", "1", "--requests", "250"}, 60); // warm-up

    // Both parties in turns, medians, as the exporter rows.
    QList<double> gatewayCpu, plainCpu, bareCpu;
    for (int r = 0; r < m_rounds; ++r) {
        const double cpu0 = processCpuSeconds(pid);
        const Values load = role("modbus-load", {"--ports", QString::number(first), "--units", "1", "--requests", requests}, 300);
        // Gateway CPU per successful read is CPU seconds in the round × 1e6 over the ok count, so
        // 1 s over 20 000 reads is 50 µs.
        gatewayCpu << (processCpuSeconds(pid) - cpu0) * 1e6 / num(load, "ok");
        // The plain poller makes the same number of single reads, one in flight, which gives the
        // UDP share of the baseline.
        plainCpu << num(role("plain-poller", {"--count", "1", "--rounds", requests, "--inflight", "1", "--port",
                                              QString::number(simPort)}, 300),
                        "cpu_us_per_reading");
        QProcess bare;
        prepare(bare);
        // A fresh libmodbus server each round. It prints its port on its first line and its own
        // CPU per request when it ends.
        bare.start(m_self, {"--role", "modbus-bare", "--port", "0"});
        QByteArray said;
        while (!said.contains('\n') && bare.waitForReadyRead(5000))
            said += bare.readAllStandardOutput();
        // The text after "listening " is the port, and 0 means the server did not start.
        const quint16 barePort = said.startsWith("listening ") ? quint16(said.mid(10).trimmed().toUInt()) : 0;
        if (!barePort) {
            m_failures << "the bare libmodbus server did not start";
            break;
        }
        role("modbus-load", {"--ports", QString::number(barePort), "--units", "1", "--requests", requests}, 300);
        // The server's RESULT line is read only after it has ended following its load.
        bare.waitForFinished(10000);
        bareCpu << num(Result::parse(bare.readAllStandardOutput()), "cpu_us_per_request");
    }
    // Target: the gateway's CPU is at most 1.5 times the sum of the UDP poller and the libmodbus
    // server answering from memory.
    add({"modbus.cpu_us_per_read", "CPU per Modbus read of 8 raw inputs", "us", Median(gatewayCpu),
         Median(plainCpu) + Median(bareCpu), "UDP poller + bare libmodbus", Row::Check::RatioAtMost, 1.5});

    const QString seconds = m_quick ? "3" : "10";
    const Values paced = role("modbus-load", {"--ports", ports, "--units", "250", "--clients", "5", "--seconds", seconds}, 120);
    // The controllers' own round trip in the same pattern: every controller once a second, one at a time.
    const Values own = role("plain-poller", {"--count", "250", "--rounds", seconds, "--period-ms", "1000", "--inflight",
                                             "1", "--port", QString::number(simPort)}, 120);
    // Excess check: the gateway's p99 may exceed the controllers' own p99 by at most 2 ms. So 3.1
    // ms against 1.4 ms passes at 1.7.
    add({"modbus.p99_ms.5x250", "p99 latency, 5 clients x 250 controllers/s", "ms", num(paced, "p99_us") / 1e3,
         num(own, "reading_p99_us") / 1e3, "controllers' own round trip", Row::Check::ExcessAtMost, 2});

    const QByteArray sent = "zomar_exporter_queries_sent_total";
    // The gateway's query counter is read before and after the crowd. The difference over the
    // requests served must be at most 0.5, that is, at most one UDP query for every two Modbus
    // requests.
    const double sent0 = gatewayMetric(httpPort, sent);
    const Values crowd = role("modbus-load", {"--ports", QString::number(first), "--units", "1", "--clients", "50",
                                              "--requests", m_quick ? "5000" : "50000"}, 300);
    add({"modbus.queries_per_request.50x1", "queries per request, 50 clients on 1 controller", "1",
         (gatewayMetric(httpPort, sent) - sent0) / num(crowd, "requests"), std::numeric_limits<double>::quiet_NaN(), "",
         Row::Check::ClientAtMost, 0.5});
    stop(gateway);
    stop(sim);
}

// The gateway's MQTT side reading 1000 controllers every second into a mosquitto broker of its own, against
// the plain poller reading them at the same pace; the CPU of each as a share of one core over the same window.
void Driver::measureMqtt()
{
    if (m_gateway.isEmpty()) {
        m_failures << "no zomar-gateway to measure (give its path with --gateway)";
        return;
    }
    const QString mosquitto = QStringLiteral("/usr/sbin/mosquitto");
    // Without the broker or its clients, the MQTT rows are left out and no failure is recorded.
    if (!QFile::exists(mosquitto) || !QFile::exists("/usr/bin/mosquitto_sub")) {
        std::fprintf(stderr, "zomar-bench: no mosquitto broker and clients (packages mosquitto, mosquitto-clients): "
                             "the MQTT rows are left out\n");
        return;
    }
    const int windowS = m_quick ? 3 : 20;
    const int longS = m_quick ? 3 : 120;
    std::fprintf(stderr, "zomar-bench: MQTT, 1000 controllers every second, %d s windows and %d s more\n", windowS,
                 longS);
    quint16 brokerPort = 0; // free for TCP a moment ago: mosquitto cannot report a port of its choosing
    {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost))
            brokerPort = probe.serverPort();
    }
    QFile config(m_dir.filePath("mosquitto.conf"));
    if (!config.open(QIODevice::WriteOnly)
        || !config.write("listener " + QByteArray::number(brokerPort)
                         + " 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n")) {
        m_failures << "cannot write the broker's configuration";
        return;
    }
    config.close();
    QProcess broker;
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(mosquitto, {"-c", config.fileName()});
    QProcess sim;
    quint16 simPort = 0;
    // The 1000-controller simulator serves the gateway and the plain poller alike.
    if (!startThousand(sim, {}, &simPort))
        return stop(broker);

    // One gateway run at a given deadband. It returns the cores used over the window and sets the
    // message rate. Only when rssGrowthKib is given does it run longS seconds more and report RSS
    // growth since the window's start.
    const auto gatewayCores = [&](int deadband, double *messagesPerS, double *rssGrowthKib) {
        QProcess gateway;
        gateway.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        gateway.start(m_gateway, {"--targets", m_dir.filePath("targets"), "--port", QString::number(simPort),
                                  "--local-port", "0", "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                                  QStringLiteral("mqtt://127.0.0.1:%1").arg(brokerPort), "--mqtt.client-id", "bench",
                                  "--mqtt.interval", "1", "--mqtt.deadband", QString::number(deadband)});
        QProcess counter;
        // The subscriber prints one topic per message, so counted lines are messages.
        counter.start("/usr/bin/mosquitto_sub",
                      {"-h", "127.0.0.1", "-p", QString::number(brokerPort), "-t", "zomar/#", "-F", "%t"});
        qint64 lines = 0;
        // Drains the subscriber until the deadline, so it never falls behind and the broker never drops for it.
        const auto countUntil = [&](std::int64_t deadline) {
            while (nowNs() < deadline) {
                counter.waitForReadyRead(50);
                lines += counter.readAllStandardOutput().count('\n');
            }
        };
        // Three untimed seconds let the gateway connect and read every controller once before the
        // window opens.
        countUntil(nowNs() + 3'000'000'000); // connected, discovery out, every controller read once
        const qint64 pid = gateway.processId();
        const double rss0 = processRssKib(pid), cpu0 = processCpuSeconds(pid);
        const qint64 lines0 = lines;
        const std::int64_t t0 = nowNs();
        countUntil(t0 + std::int64_t(windowS) * 1'000'000'000);
        const double seconds = double(nowNs() - t0) / 1e9;
        // Cores are CPU seconds over wall seconds: 0.8 s of CPU in a 20 s window is 0.04, shown as
        // 4 % of a core.
        const double cores = (processCpuSeconds(pid) - cpu0) / seconds;
        *messagesPerS = double(lines - lines0) / seconds;
        if (rssGrowthKib) {
            countUntil(nowNs() + std::int64_t(longS) * 1'000'000'000);
            *rssGrowthKib = processRssKib(pid) - rss0;
        }
        if (gateway.state() == QProcess::NotRunning)
            m_failures << "zomar-gateway stopped during the MQTT run";
        stop(counter);
        stop(gateway);
        return cores;
    };
    double messages = 0, messagesDeadband = 0, growth = 0;
    // Gateway runs follow one another against the same broker and simulator: deadband 0 with the
    // long RSS tail, then 16 steps, then 1023.
    const double cores = gatewayCores(0, &messages, &growth);
    const double coresDeadband = gatewayCores(16, &messagesDeadband, nullptr);
    double messagesQuiet = 0; // every input within the deadband: the readings' own share
    const double coresQuiet = gatewayCores(1023, &messagesQuiet, nullptr);
    // The plain poller reads the same 1000 controllers once a second for a window of the same
    // length.
    const Values plain = role("plain-poller", {"--count", "1000", "--rounds", QString::number(windowS), "--port",
                                               QString::number(simPort), "--period-ms", "1000"},
                              windowS + 60);
    // Its cores are cpu_s over wall_s, the same share of a core as the gateway's.
    const double plainCores = num(plain, "cpu_s") / std::max(1e-9, num(plain, "wall_s"));
    if (!plain.contains("cpu_s") || !plain.contains("wall_s"))
        m_failures << "the plain poller reported no CPU or wall time: the MQTT rows have no baseline";
    stop(sim);
    stop(broker);
    // Target: a ratio of at most 2 against the plain poller. The next row adds an absolute limit
    // of 10 % of a core.
    add({"mqtt.cpu_percent.1000", "CPU, 1000 controllers each second", "% core", cores * 100, plainCores * 100,
         "plain poller, same pace", Row::Check::RatioAtMost, 2});
    add({"mqtt.cpu_percent_of_core.1000", "CPU, 1000 controllers each second", "% core", cores * 100,
         std::numeric_limits<double>::quiet_NaN(), "", Row::Check::ClientAtMost, 10});
    add({"mqtt.cpu_percent.1000_deadband", "CPU, same, deadband 16 steps", "% core", coresDeadband * 100,
         plainCores * 100, "plain poller, same pace"});
    add({"mqtt.cpu_percent.1000_quiet", "CPU, same, deadband 1023 (" + number(messagesQuiet) + " msg/s)", "% core",
         coresQuiet * 100, plainCores * 100, "plain poller, same pace"});
    add({"mqtt.messages_per_s.1000_deadband", "MQTT messages/s, deadband 16 steps", "1/s", messagesDeadband, messages,
         "no deadband"});
    add({"mqtt.rss_growth_kib", "gateway resident growth, " + QString::number(longS) + " s of MQTT", "KiB", growth,
         std::numeric_limits<double>::quiet_NaN(), "", Row::Check::ClientAtMost, 1024});
}

void Driver::print() const
{
    std::printf("\n%-40s %12s %12s %7s  %-15s %s\n", "metric", "client", "baseline", "ratio", "target", "baseline is");
    for (const Row &row : m_rows) {
        const auto pass = row.pass();
        // The verdict is empty for rows without a target.
        const QString verdict = pass ? (*pass ? "ok" : "MISSED") : "";
        // The ratio column is filled only when the baseline is nonzero and the ratio finite. The
        // baseline column shows "-" for rows with no baseline name.
        const bool ratio = row.baseline != 0 && std::isfinite(row.ratio());
        std::printf("%-40s %12s %12s %7s  %-15s %s %s\n", qPrintable(row.label + " [" + row.unit + "]"),
                    qPrintable(number(row.client)), qPrintable(row.baselineName.isEmpty() ? "-" : number(row.baseline)),
                    qPrintable(ratio ? QString::number(row.ratio(), 'f', 2) : "-"),
                    qPrintable(row.target()), qPrintable(row.baselineName), qPrintable(verdict));
    }
    std::printf("\n");
    for (const Row &row : m_rows) {
        QJsonObject json{{"metric", row.metric}, {"unit", row.unit},           {"client", row.client},
                         {"baseline", row.baseline}, {"baseline_is", row.baselineName}, {"ratio", row.ratio()}};
        // target and pass appear only in rows that have a check.
        if (const auto pass = row.pass()) {
            json.insert("target", row.target());
            json.insert("pass", *pass);
        }
        std::printf("BENCH %s\n", QJsonDocument(json).toJson(QJsonDocument::Compact).constData());
    }
    std::fflush(stdout);
}

int Driver::run()
{
    // Without the temporary directory nothing can run, so the exit code is 2.
    if (!m_dir.isValid())
        return 2;
    QDir().mkpath(m_dir.filePath("run"));
    // The runtime directory, handed to children as XDG_RUNTIME_DIR, is made private to its owner.
    QFile::setPermissions(m_dir.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_loadBefore = loadAverage();
    std::printf("zomar-bench%s: %s, %u cores, load average %s; Qt %s; build %s\n", m_quick ? " --quick" : "",
                qPrintable(firstLineWith("/proc/cpuinfo", "model name")), std::thread::hardware_concurrency(),
                qPrintable(m_loadBefore), qVersion(), ZOMAR_BENCH_BUILD_TYPE);
    std::fflush(stdout);
    // --only save,startup,poll,cpu,memory,flood runs a part of the set.
    const QStringList only = m_args.value("only").split(',', Qt::SkipEmptyParts);
    // An empty --only selects every area, including mqtt, exporter and modbus.
    const auto wanted = [&only](const char *name) { return only.isEmpty() || only.contains(QLatin1String(name)); };
    m_bookDir = m_dir.filePath("book");
    // A failure to write the book is recorded, but the run goes on.
    if (!writeBook(m_bookDir))
        m_failures << "cannot write the book of 255 controllers";
    // Without the simulator no area runs, and the table still prints with the failure below it.
    if (startSimulator()) {
        if (wanted("save"))
            measureSave();
        if (wanted("startup"))
            measureStartup();
        if (wanted("poll"))
            measurePoll();
        if (wanted("cpu"))
            measureCpu();
        if (wanted("memory"))
            measureMemory();
        if (wanted("flood"))
            measureFlood();
        if (wanted("mqtt"))
            measureMqtt();
        if (wanted("exporter"))
            measureExporter();
        if (wanted("modbus"))
            measureModbus();
    }
    print();
    std::printf("load average before %s, after %s\n", qPrintable(m_loadBefore), qPrintable(loadAverage()));
    for (const QString &failure : m_failures)
        std::printf("FAILED %s\n", qPrintable(failure));
    bool missed = false;
    // A row counts as missed only when it has a target and fails it.
    for (const Row &row : m_rows)
        missed = missed || row.pass() == std::optional<bool>(false);
    // Failures come first and give 1. Missed targets give 3, but only with --strict; otherwise the
    // code is 0.
    if (!m_failures.isEmpty())
        return 1;
    return m_args.has("strict") && missed ? 3 : 0;
}

} // namespace Bench
