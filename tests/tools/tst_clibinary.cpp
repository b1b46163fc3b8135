#include "book/controllerbook.h"
#include "platform/qsettingsstore.h"
#include "runprogram.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <csignal>
#include <sys/resource.h>

namespace {

// The real simulator as one controller on 127.0.0.2, logging every datagram.
struct Sim : SimProcess {
    // The seed and zero restart delay are fixed; -v keeps the per-datagram log lines that
    // received() counts. Extra options go after these defaults.
    bool start(const QStringList &extra = {})
    {
        return SimProcess::start(QStringList{"--controller", "127.0.0.2", "--seed", "7", "--restart-delay", "0", "-v"}
                                 + extra);
    }
    // The datagrams that reached the controller and are in its log so far.
    int received()
    {
        return int(errorOutput().count(" > 127.0.0.2:" + QByteArray::number(port()) + ' '));
    }
};

// One reading of watch's CSV: the local time to the millisecond, then the eight readings.
const QRegularExpression CsvLine(
    "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)(,\\d+){8}$");

// zomar-cli watch of 127.0.0.2 running on its own until it is stopped.
void startWatch(QProcess &watch, const QString &interval, const QString &csvPath, quint16 port)
{
    // Started directly with QProcess rather than runProgram, so the caller can read its output and
    // signal it while it runs. --local-port 0 leaves the choice of local port to the system.
    watch.start(ZOMAR_CLI_BINARY, {"watch", "127.0.0.2", "--interval", interval, "--csv", csvPath, "--port",
                                   QString::number(port), "--local-port", "0"});
}

// zomar-cli with a free local port.
Run cli(const QStringList &arguments, quint16 port, quint16 localPort = 0)
{
    // Run carries status, out, err and ms. With the default localPort 0 the tool gets a free local
    // port; heldPortIsNamed passes a port that is already taken.
    return runProgram(ZOMAR_CLI_BINARY, arguments + QStringList{"--port", QString::number(port), "--local-port",
                                                                QString::number(localPort)});
}

// Text that is not a JSON object gives an empty QJsonObject, so the value() checks that follow
// fail instead of crashing.
QJsonObject jsonOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// zomar-cli against the real simulator on loopback test ports.
class tst_CliBinary : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The simulator's default type AD exits 0. With --type AB the tool still prints the type but
    // exits 6.
    void identify_data()
    {
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("type");
        QTest::newRow("known type AD") << QStringList{} << 0 << "AD";
        QTest::newRow("unknown type AB") << QStringList{"--type", "AB"} << 6 << "AB";
    }
    // The same status and values are expected in both text and --json mode.
    void identify()
    {
        QFETCH(QStringList, simOptions);
        QFETCH(QString, type);
        Sim sim;
        QVERIFY(sim.start(simOptions));
        const Run text = cli({"identify", "127.0.0.2"}, sim.port());
        QTEST(text.status, "status");
        QCOMPARE(text.out, "firmware 1.0.5\ntype " + type + '\n');
        const Run json = cli({"identify", "127.0.0.2", "--json"}, sim.port());
        QTEST(json.status, "status");
        QCOMPARE(jsonOf(json.out).value("type").toString(), type);
        QCOMPARE(jsonOf(json.out).value("firmware").toString(), QStringLiteral("1.0.5"));
    }

    // The bound socket never answers. With --timeout 200 and --retries 2 the tool sends 1 + 2 = 3
    // queries, so it takes at least 3 × 200 = 600 ms. The upper bound leaves 2 s for process
    // start.
    void silenceEndsWithinTheRetries()
    {
        QUdpSocket silent; // receives and never answers
        QVERIFY(silent.bind(QHostAddress("127.0.0.9"), 0));
        const Run run = cli({"identify", "127.0.0.9", "--timeout", "200", "--retries", "2"}, silent.localPort());
        QCOMPARE(run.status, 5);
        QVERIFY2(run.ms >= 600 && run.ms < 600 + 2000, qPrintable(QString::number(run.ms)));
        // Exactly one line of error output, and it must say "no answer".
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY(run.err.contains("no answer"));
        int attempts = 0;
        while (silent.hasPendingDatagrams()) {
            // Every queued datagram is the same version query; counting them proves the number of
            // attempts.
            QCOMPARE(silent.receiveDatagram().data(), QByteArray("ZOMVxxxx"));
            ++attempts;
        }
        QCOMPARE(attempts, 3);
    }

    // Another loopback address answers first; zomar-cli prints the controller's values.
    void decoyIsNeverTheReply()
    {
        QUdpSocket controller, decoy;
        QVERIFY(controller.bind(QHostAddress("127.0.0.2"), 0));
        QVERIFY(decoy.bind(QHostAddress("127.0.0.7"), 0));
        QObject context;
        connect(&controller, &QUdpSocket::readyRead, &context, [&] {
            const QNetworkDatagram query = controller.receiveDatagram();
            decoy.writeDatagram("ZOM999XX", query.senderAddress(), quint16(query.senderPort()));
            QTimer::singleShot(50, &context, [&controller, query] {
                controller.writeDatagram("ZOM105AD", query.senderAddress(), quint16(query.senderPort()));
            });
        });
        const Run run = cli({"identify", "127.0.0.2", "-v"}, controller.localPort());
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, QStringLiteral("firmware 1.0.5\ntype AD\n"));
        // With -v the tool logs the decoy's address and port, so it did see the decoy; the output
        // still shows only the controller's values.
        QVERIFY2(run.err.contains("127.0.0.7:" + QString::number(decoy.localPort())), qPrintable(run.err));
    }

    // Junk from everywhere keeps arriving; the timeout still ends the wait, and so does SIGTERM.
    void deadlineHoldsUnderAFlood()
    {
        QUdpSocket silent, flood;
        QVERIFY(silent.bind(QHostAddress("127.0.0.9"), 0));
        QVERIFY(flood.bind(QHostAddress("127.0.0.7"), 0));
        QObject context;
        QTimer burst;
        quint16 cliPort = 0;
        // The first query tells the test the tool's port. A 0 ms QTimer then fires on every pass
        // of the loop.
        connect(&silent, &QUdpSocket::readyRead, &context, [&] {
            cliPort = quint16(silent.receiveDatagram().senderPort());
            burst.start(0);
        });
        connect(&burst, &QTimer::timeout, &context, [&] {
            for (int i = 0; i < 50; ++i) {
                flood.writeDatagram("ZOM999XX", QHostAddress::LocalHost, cliPort);
                flood.writeDatagram("junk", QHostAddress::LocalHost, cliPort);
            }
        });
        // With --retries 0 there is only the single 200 ms wait, and it must end within 200 to
        // 1000 ms despite the flood.
        const Run run = cli({"identify", "127.0.0.9", "--timeout", "200", "--retries", "0"}, silent.localPort());
        burst.stop();
        QCOMPARE(run.status, 5);
        QVERIFY2(run.ms >= 200 && run.ms < 200 + 800, qPrintable(QString::number(run.ms)));

        // A 20 s timeout means only the signal can end this run inside the 1 s bound checked
        // below.
        QProcess waiting;
        waiting.start(ZOMAR_CLI_BINARY, {"identify", "127.0.0.9", "--timeout", "20000", "--port",
                                         QString::number(silent.localPort()), "--local-port", "0"});
        // Reset so that the wait sees this process's first query; the signal then arrives while it
        // waits on its socket.
        cliPort = 0;
        QVERIFY(QTest::qWaitFor([&] { return cliPort != 0; }, 10000));
        QElapsedTimer clock;
        clock.start();
        // On Unix terminate() sends SIGTERM. The flood keeps running while the test waits for the
        // exit.
        waiting.terminate();
        QVERIFY(QTest::qWaitFor([&] { return waiting.state() == QProcess::NotRunning; }, 1000));
        burst.stop();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    void readScalesWithTheBookAndKeepsTheOutputs()
    {
        Sim sim;
        // Raw inputs 700 on channel 2 and 1023 on channel 5, with outputs set to 5 before the
        // read.
        QVERIFY(sim.start({"--input", "2=700", "--input", "5=1023"}));
        QCOMPARE(sim.control("set outputs 127.0.0.2 5"), QByteArray("outputs 127.0.0.2 5"));

        QTemporaryDir dir;
        ControllerBook book;
        // A book with one entry named Kazán at 127.0.0.2. Every channel uses multiplier "1" except
        // channel 2 (" .5", with a leading blank) and channel 5 ("0.01"). The expected values are
        // 700 × 0.5 = 350 and 1023 × 0.01 = 10.23.
        book.count = 1;
        ControllerEntry &entry = book.entry(1);
        entry.ipAddress = "127.0.0.2";
        entry.displayName = QStringLiteral("Kazán");
        for (int c = 0; c < 8; ++c)
            entry.channels[c] = {QStringLiteral("Be %1").arg(c), "V", "1", "Ki"};
        entry.channels[2] = {QStringLiteral("Szint"), "cm", " .5", "Ki"};
        entry.channels[5] = {QStringLiteral("Nyomás"), "bar", "0.01", "Ki"};
        QSettingsStore store(dir.path());
        // The saved bytes are kept to prove later that read leaves the book unchanged.
        QVERIFY(SaveSettings(store, book, "127.0.0.2", 0, 0));
        QFile file(store.fileName("Zomar"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        file.close();

        // The controller is picked by its display name from the book in the temporary folder, not
        // by address.
        const Run run = cli({"read", "--controller", QStringLiteral("Kazán"), "--config-dir", dir.path(), "--json"},
                            sim.port());
        QCOMPARE(run.status, 0);
        const QJsonObject json = jsonOf(run.out);
        QCOMPARE(json.value("outputs").toInt(), 5);
        const QJsonArray channels = json.value("channels").toArray();
        QCOMPARE(channels.at(2).toObject().value("raw").toInt(), 700);
        QCOMPARE(channels.at(2).toObject().value("value").toDouble(), 350.0);
        QCOMPARE(channels.at(2).toObject().value("name").toString(), QStringLiteral("Szint"));
        QCOMPARE(channels.at(5).toObject().value("value").toDouble(), 10.23);

        const Run text = cli({"read", "--controller", QStringLiteral("Kazán"), "--config-dir", dir.path()}, sim.port());
        QCOMPARE(text.status, 0);
        // The text table row: channel, name, raw value, scaled value and unit, separated by
        // blanks.
        QVERIFY2(text.out.contains(QRegularExpression("\n5 +Nyomás +1023 +10.23 +bar\n")), qPrintable(text.out));

        // Reading must not change the outputs or the book. The folder must hold only Zomar.ini, so
        // no side files may be left behind.
        QCOMPARE(sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 5"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stored);
        QCOMPARE(QFileInfo(file).dir().entryList(QDir::Files), QStringList{"Zomar.ini"});
    }

    void watchWritesCompleteCsvLines()
    {
        Sim sim;
        QVERIFY(sim.start());
        QTemporaryDir dir;
        const QString path = dir.filePath("w.csv");
        // An interval of 0.05 s and five readings give a header plus five lines.
        const Run run = cli({"watch", "127.0.0.2", "--interval", "0.05", "--count", "5", "--csv", path}, sim.port());
        QCOMPARE(run.status, 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString csv = QString::fromUtf8(file.readAll());
        QVERIFY(csv.endsWith('\n'));
        const QStringList lines = csv.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("time,in0,in1,in2,in3,in4,in5,in6,in7"));
        for (int i = 1; i < 6; ++i)
            QVERIFY2(CsvLine.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        QCOMPARE(run.out, csv); // standard output carries the same lines
        QVERIFY2(run.err.startsWith("pairs 5, unanswered polls 0, lost exchanges 0, round trip median "),
                 qPrintable(run.err));
        // Three datagrams per reading: 5 × 3 = 15, the same ratio as 10 readings to 30 in
        // faultsAreRetriedAndCounted. QTRY_COMPARE waits because the simulator's log can lag
        // behind the tool's exit.
        QTRY_COMPARE(sim.received(), 15);
    }

    // As prlimit --fsize does: the CSV file may grow to 200 bytes and SIGXFSZ is at its default.
    // The watch must end as a CSV error, not die without a word.
    void csvPastTheFileSizeLimitIsAFileError()
    {
        Sim sim;
        QVERIFY(sim.start());
        QTemporaryDir dir;
        const QString path = dir.filePath("w.csv");
        QProcess watch;
        // The modifier runs in the child between fork and exec, so only the tool gets the 200-byte
        // limit, not the test process.
        watch.setChildProcessModifier([] {
            const struct rlimit small { 200, 200 };
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::signal(SIGXFSZ, SIG_DFL);
        });
        // Fifty readings at 0.02 s write far more than 200 bytes of CSV.
        watch.start(ZOMAR_CLI_BINARY, {"watch", "127.0.0.2", "--interval", "0.02", "--count", "50", "--csv", path,
                                       "--port", QString::number(sim.port()), "--local-port", "0"});
        QVERIFY(QTest::qWaitFor([&] { return watch.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
        // Status 8 is the same as for a CSV file in a missing folder, and the message names the
        // file's path.
        QCOMPARE(watch.exitCode(), 8);
        const QByteArray err = watch.readAllStandardError();
        QVERIFY2(err.contains(path.toUtf8()), err.constData());
    }

    void interruptedWatchEndsWithItsSummary()
    {
        Sim sim;
        QVERIFY(sim.start());
        QTemporaryDir dir;
        const QString path = dir.filePath("w.csv");
        QProcess watch;
        startWatch(watch, "0.02", path, sim.port());
        QByteArray out;
        // readAllStandardOutput returns only bytes not read before, so they are gathered until
        // four lines have come.
        QVERIFY(QTest::qWaitFor([&] { return (out += watch.readAllStandardOutput()).count('\n') >= 4; }, 10000));
        ::kill(pid_t(watch.processId()), SIGINT);
        QVERIFY(watch.waitForFinished(5000));
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
        QCOMPARE(watch.exitCode(), 0);
        const QString err = QString::fromUtf8(watch.readAllStandardError());
        const auto pairs = QRegularExpression("^pairs (\\d+), unanswered polls 0, ").match(err);
        QVERIFY2(pairs.hasMatch(), qPrintable(err));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray csv = file.readAll();
        QVERIFY(csv.endsWith('\n'));
        // One header line plus one line per counted pair. For example, "pairs 7" means 8 line
        // feeds.
        QCOMPARE(csv.count('\n'), pairs.captured(1).toInt() + 1);
    }

    void killedWatchLeavesWholeLines_data()
    {
        QTest::addColumn<int>("signal");
        // Three rounds of each signal, each at its own random size, to hit different moments of a
        // write.
        for (int round = 1; round <= 3; ++round) {
            QTest::addRow("SIGTERM, round %d", round) << int(SIGTERM);
            QTest::addRow("SIGKILL, round %d", round) << int(SIGKILL);
        }
    }
    // Killed at a random moment, past the size of any write buffer: the file ends with a whole line.
    void killedWatchLeavesWholeLines()
    {
        QFETCH(int, signal);
        SimProcess sim;
        // No -v here: this test counts no datagrams.
        QVERIFY(sim.start({"--controller", "127.0.0.2", "--seed", "7", "--restart-delay", "0"}));
        QTemporaryDir dir;
        const QString path = dir.filePath("w.csv");
        QProcess watch;
        // Output goes to the null device, so the unread pipe cannot fill while the test only
        // watches the file's size.
        watch.setStandardOutputFile(QProcess::nullDevice());
        // Interval "0" polls back to back, so the file grows quickly.
        startWatch(watch, "0", path, sim.port());
        // Kill after 20000 to 39999 bytes, since bounded(20000) gives 0 to 19999.
        const qint64 killAt = 20000 + QRandomGenerator::global()->bounded(20000);
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(path).size() >= killAt; }, 30000));
        ::kill(pid_t(watch.processId()), signal);
        QVERIFY(watch.waitForFinished(5000));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray csv = file.readAll();
        // The file must end in a line feed even after SIGKILL.
        QVERIFY2(csv.endsWith('\n'), csv.right(80).constData());
        // split leaves an empty element after the last line feed, so the loop stops one short of
        // the end.
        const QList<QByteArray> lines = csv.split('\n');
        QCOMPARE(lines.first(), QByteArray("time,in0,in1,in2,in3,in4,in5,in6,in7"));
        for (qsizetype i = 1; i < lines.size() - 1; ++i)
            QVERIFY2(CsvLine.match(QString::fromUtf8(lines[i])).hasMatch(), lines[i].constData());
    }

    void outputsSetAndReadBack()
    {
        Sim sim;
        QVERIFY(sim.start());
        // Outputs 1 and 3 give 2 + 8 = 0x0A, which the simulator reports in decimal as 10.
        const Run set = cli({"outputs", "127.0.0.2", "--set", "1,3"}, sim.port());
        QCOMPARE(set.status, 0);
        QVERIFY2(set.out.startsWith("outputs 0x0A (1,3 on)\n"), qPrintable(set.out));
        QCOMPARE(sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 10"));

        // 0x81 turns on outputs 0 and 7, and --json reads it back as 129.
        QCOMPARE(cli({"outputs", "127.0.0.2", "--set", "0x81"}, sim.port()).status, 0);
        const Run shown = cli({"outputs", "127.0.0.2", "--json"}, sim.port());
        QCOMPARE(shown.status, 0);
        QCOMPARE(jsonOf(shown.out).value("outputs").toInt(), 0x81);
    }

    void restartAndSetAddress()
    {
        Sim sim;
        QVERIFY(sim.start());
        // Without --yes, restart exits 7 and sends nothing.
        const Run unconfirmed = cli({"restart", "127.0.0.2"}, sim.port());
        QCOMPARE(unconfirmed.status, 7);
        // The pause gives a stray datagram time to show up in the log before it is counted.
        QTest::qWait(50); // nothing may reach the controller
        QCOMPARE(sim.received(), 0);

        QCOMPARE(cli({"restart", "127.0.0.2", "--yes"}, sim.port()).status, 0);
        QVERIFY(sim.waitForOutput("restart 127.0.0.2\n"));

        const Run moved = cli({"set-address", "127.0.0.2", "127.0.0.5", "--yes"}, sim.port());
        QCOMPARE(moved.status, 0);
        QVERIFY(sim.waitForOutput("address 127.0.0.2 127.0.0.5\n"));
        QVERIFY(sim.waitForOutput("listening 127.0.0.5:"));
        QCOMPARE(cli({"identify", "127.0.0.5"}, sim.port()).status, 0);
    }

    void malformedAddressIsRefusedBeforeSending_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("three fields") << "127.0.0";
        QTest::newRow("field above 255") << "127.0.0.256";
        QTest::newRow("letters") << "127.0.0.x";
        QTest::newRow("five fields") << "127.0.0.1.5";
    }
    void malformedAddressIsRefusedBeforeSending()
    {
        QFETCH(QString, address);
        Sim sim;
        QVERIFY(sim.start());
        // Status 2 with a one-line message that names the bad address, even with -v.
        const Run run = cli({"set-address", "127.0.0.2", address, "--yes", "-v"}, sim.port());
        QCOMPARE(run.status, 2);
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY(run.err.contains(address));
        QCOMPARE(cli({"identify", "127.0.0.2"}, sim.port()).status, 0);
        // The identify's query is the only datagram, so set-address sent nothing.
        QTRY_COMPARE(sim.received(), 1); // the version query alone
    }

    // Lost, cut and padded replies are retried; every retry is one lost exchange, and a reading that
    // lost one reads the output states twice before it carries them.
    void faultsAreRetriedAndCounted_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("30 % dropped") << "--drop";
        QTest::newRow("30 % cut to 7 bytes") << "--truncate";
        QTest::newRow("30 % with a ninth byte") << "--oversize";
    }
    void faultsAreRetriedAndCounted()
    {
        QFETCH(QString, fault);
        Sim sim;
        // Each fault hits 30 % of the replies.
        QVERIFY(sim.start({fault, "0.3"}));
        // A 100 ms timeout with up to 10 retries lets all 10 readings finish despite the faults.
        const Run run = cli({"watch", "127.0.0.2", "--interval", "0", "--count", "10", "--timeout", "100",
                             "--retries", "10", "--json"}, sim.port());
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out.count('\n'), 10);
        // With --json the summary is a JSON object on standard error.
        const QJsonObject summary = jsonOf(run.err);
        QCOMPARE(summary.value("pairs").toInt(), 10);
        const int lost = summary.value("lostExchanges").toInt();
        QVERIFY2(lost > 0, qPrintable(run.err));
        // Three datagrams per reading (30), plus one for each lost exchange, plus the extra
        // output-state queries counted as askedAgain.
        QTRY_COMPARE(sim.received(), 30 + lost + summary.value("askedAgain").toInt());
    }

    void errorsAreOneLineWithTheirOwnStatus_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        // Status 3 covers an unresolvable host and book problems, 8 a CSV path, and 2 bad usage.
        // The rows with a line feed check that the error still takes exactly one line.
        QTest::newRow("host no address") << QStringList{"read", "controller.example"} << 3;
        QTest::newRow("no settings file") << QStringList{"read", "--controller", "A", "--config-dir", "/nonexistent"} << 3;
        QTest::newRow("CSV in a missing folder") << QStringList{"watch", "127.0.0.2", "--csv", "/nonexistent/w.csv"} << 8;
        QTest::newRow("mask above a byte") << QStringList{"outputs", "127.0.0.2", "--set", "256"} << 2;
        QTest::newRow("line feed in the host") << QStringList{"read", "controller\n.example"} << 3;
        QTest::newRow("line feed in the settings folder")
            << QStringList{"read", "--controller", "A", "--config-dir", "/nonexistent\nx"} << 3;
        QTest::newRow("line feed in the CSV name") << QStringList{"watch", "127.0.0.2", "--csv", "/nonexistent/\nw.csv"}
                                                   << 8;
        QTest::newRow("line feed in an unknown option") << QStringList{"read", "127.0.0.2", "--a\nb"} << 2;
        QTest::newRow("a flag twice") << QStringList{"read", "127.0.0.2", "-v", "--verbose"} << 2;
    }
    void errorsAreOneLineWithTheirOwnStatus()
    {
        QFETCH(QStringList, arguments);
        Sim sim;
        QVERIFY(sim.start());
        // Every row must fail before sending anything; the simulator runs only so that received()
        // can prove it.
        const Run run = cli(arguments, sim.port());
        QTEST(run.status, "status");
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY(run.err.startsWith("zomar-cli: "));
        QTest::qWait(50); // nothing may reach the controller
        QCOMPARE(sim.received(), 0);
    }

    // A book that cannot be read is named as such, never taken for an empty one, and a FIFO is not waited on.
    void unreadableBookIsNamed_data()
    {
        QTest::addColumn<QString>("place");
        QTest::newRow("FIFO in its place") << "fifo";
        QTest::newRow("folder in its place") << "folder";
    }
    void unreadableBookIsNamed()
    {
        QFETCH(QString, place);
        QTemporaryDir config;
        const QString book = config.filePath("Zomar/Zomar.ini");
        // blockBook puts the row's kind of object at the book's path.
        QVERIFY(blockBook(book, place));
        Sim sim;
        QVERIFY(sim.start());
        const Run run = cli({"read", "--controller", "A", "--config-dir", config.path()}, sim.port());
        QCOMPARE(run.status, 3);
        QCOMPARE(run.err.count('\n'), 1);
        // Status 3 and a message naming the path. Because of this, a FIFO or folder is not taken
        // for a missing or empty book.
        QVERIFY2(run.err.startsWith("zomar-cli: cannot read " + book), qPrintable(run.err));
        QCOMPARE(sim.received(), 0);
    }

    void heldPortIsNamed()
    {
        QUdpSocket holder;
        // Holding the port on any IPv4 address and handing that same port to the tool as its local
        // port forces the bind to fail, with status 4.
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0));
        const Run run = cli({"identify", "127.0.0.2"}, holder.localPort(), holder.localPort());
        QCOMPARE(run.status, 4);
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.contains(QStringLiteral("cannot bind UDP port %1").arg(holder.localPort())), qPrintable(run.err));
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_CliBinary)
#include "tst_clibinary.moc"
