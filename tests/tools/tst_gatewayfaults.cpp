// zomar-exporter and zomar-cli under faults with no attacker: slow and silent
// controllers, damaged books, shorthand addresses, reloads in a hurry.
#include "exposition.h"
#include "httpclient.h"
#include "program.h"
#include "runprogram.h"
#include "simprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <memory>

namespace {

// The real exporter on a free HTTP port; stopped when this object goes.
class Exporter
{
public:
    ~Exporter()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // False when it did not say where it listens; errorOutput() then tells why.
    bool start(const QStringList &arguments)
    {
        const quint16 port = startListening(
            m_process, ZOMAR_EXPORTER_BINARY, arguments + QStringList{"--local-port", "0", "--web.listen-address", "127.0.0.1:0"},
            10000);
        if (!port)
            return false;
        m_base = "http://127.0.0.1:" + QString::number(port);
        return true;
    }
    QString base() const { return m_base; }
    QString probe(const QString &target) const { return m_base + "/probe?target=" + target; }
    qint64 pid() const { return m_process.processId(); }
    QString errorOutput() { return m_errors += QString::fromUtf8(m_process.readAllStandardError()); }
    // The status it ended with on its own.
    int finished()
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000))
            return -1;
        errorOutput();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QStringList targets(Http &http) const
    {
        QStringList addresses;
        for (const QJsonValue group : QJsonDocument::fromJson(http.get(m_base + "/targets").body.toUtf8()).array())
            addresses << group["targets"][0].toString();
        return addresses;
    }

private:
    QProcess m_process;
    QString m_base;
    QString m_errors;
};

// Readings no reply of another query decodes to: two high bits in every channel but the first.
const std::array<int, 8> Inputs{100, 300, 700, 1023, 517, 812, 258, 999};
QStringList constantInputs()
{
    QStringList options;
    for (int i = 0; i < 8; ++i)
        options << "--input" << QStringLiteral("%1=%2").arg(i).arg(Inputs[size_t(i)]);
    return options;
}

QString rawSeries(int input)
{
    return QStringLiteral("zomar_analog_input_raw{input=\"%1\",name=\"\",unit=\"\"}").arg(input);
}

QString outputSeries(int output)
{
    return QStringLiteral("zomar_digital_output{output=\"%1\",name=\"\"}").arg(output);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}


// A GET from a loopback address of its own, so that no limit per client address is what the test meets.
class RawGet
{
public:
    RawGet(const QString &from, quint16 port, const QByteArray &pathAndQuery, const QByteArray &scrapeTimeout)
    {
        m_socket.bind(QHostAddress(from), 0);
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { m_answer += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write("GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "X-Prometheus-Scrape-Timeout-Seconds: " + scrapeTimeout + "\r\n\r\n");
    }
    bool done() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    QString answer() const { return QString::fromUtf8(m_answer); }

private:
    QTcpSocket m_socket;
    QByteArray m_answer;
};

} // namespace

class tst_GatewayFaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Every reply comes later than a first attempt waits (a fifth of the budget: 180 ms in a
    // one-second scrape, 360 ms in a two-second one): the retried query's second reply arrives
    // while the next query is out. No probe may take it for that query's answer, set the
    // outputs from it, or report a wrong value as up.
    void lateRepliesNeverBecomeReadings()
    {
        const QList<int> delaysMs{190, 250, 330, 370, 420, 550};
        QStringList options = constantInputs() + QStringList{"--controllers", "127.0.3.1-127.0.3.6", "-v", "--exit-after", "1200"};
        QStringList addresses;
        for (int i = 0; i < delaysMs.size(); ++i) {
            addresses << QStringLiteral("127.0.3.%1").arg(i + 1);
            options << "--delay" << addresses.last() + ':' + QString::number(delaysMs[i]);
        }
        SimProcess sim;
        QVERIFY(sim.start(options));
        for (const QString &address : addresses)
            QCOMPARE(sim.control("set outputs " + address.toLatin1() + " 90"), "outputs " + address.toLatin1() + " 90");
        QStringList controllers;
        for (const QString &address : addresses)
            controllers << "--controller" << address;
        Exporter exporter;
        QVERIFY(exporter.start(controllers + QStringList{"--port", QString::number(sim.port())}));

        std::vector<std::unique_ptr<Http>> clients;
        std::vector<std::shared_ptr<QNetworkReply>> pending;
        for (qsizetype i = 0; i < addresses.size(); ++i) {
            clients.push_back(std::make_unique<Http>());
            pending.push_back(clients.back()->send(exporter.probe(addresses[i]), "2"));
        }
        int probes = 0, up = 0;
        const int rounds = qEnvironmentVariableIntValue("ZOMAR_FAULT_ROUNDS") > 0
            ? qEnvironmentVariableIntValue("ZOMAR_FAULT_ROUNDS") : 8;
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < pending.size(); ++i) {
                const Response probe = clients[i]->wait(pending[i]);
                QCOMPARE(probe.status, 200);
                ++probes;
                if (sampleOf(probe.body, "zomar_up") == 1.0) {
                    ++up;
                    for (int c = 0; c < 8; ++c) {
                        QVERIFY2(sampleOf(probe.body, rawSeries(c)) == Inputs[size_t(c)],
                                 qPrintable(addresses[qsizetype(i)] + " reported as up with\n" + probe.body));
                        QVERIFY2(sampleOf(probe.body, outputSeries(c)) == ((90 >> c) & 1), qPrintable(probe.body));
                    }
                }
                pending[i] = clients[i]->send(exporter.probe(addresses[qsizetype(i)]), round % 2 ? "2" : "1");
            }
        }
        for (size_t i = 0; i < pending.size(); ++i)
            clients[i]->wait(pending[i]);
        for (const QString &address : addresses)
            QCOMPARE(sim.control("get outputs " + address.toLatin1()), "outputs " + address.toLatin1() + " 90");
        // Once their round trips are known, the quicker of them fit a two-second scrape.
        QVERIFY2(up >= probes / 4, qPrintable(QStringLiteral("%1 of %2 up").arg(up).arg(probes)));
        qInfo("%d of %d probes up", up, probes);

        // zomar-cli: reads and a watch with a wait shorter than the replies take.
        const QStringList port{"--port", QString::number(sim.port()), "--local-port", "0", "--timeout", "150", "--json"};
        int read = 0;
        for (int n = 0; n < 6; ++n) {
            const QString &address = addresses[n % addresses.size()];
            const Run run = runProgram(ZOMAR_CLI_BINARY, QStringList{n % 2 ? "read" : "watch", address} + port
                                                             + (n % 2 ? QStringList{} : QStringList{"--count", "5", "--interval", "0"}), 60000);
            for (const QString &line : run.out.split('\n', Qt::SkipEmptyParts)) {
                const QJsonObject reading = QJsonDocument::fromJson(line.toUtf8()).object();
                const QJsonArray channels = reading["channels"].toArray();
                QVERIFY2(channels.size() == 8 && reading["outputs"].toInt() == 90, qPrintable(line));
                for (int c = 0; c < 8; ++c)
                    QVERIFY2(channels[c]["raw"].toInt() == Inputs[size_t(c)], qPrintable(address + ": " + line));
                ++read;
            }
            QCOMPARE(sim.control("get outputs " + address.toLatin1()), "outputs " + address.toLatin1() + " 90");
        }
        QVERIFY2(read > 0, "no reading at all");
    }

    // What the client invents for a book it cannot read ("Új Vezérlő" at 192.168.2.99) is no target.
    void unusableBookIsAFailedLoad_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // "folder": Zomar.ini is a folder
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << QByteArray() << "holds no controller entry";
        QTest::newRow("random bytes") << QByteArray::fromHex("8f3a00c1ffee0d0a5b9912") + QByteArray(300, '\xa7')
                                      << "holds no controller entry";
        QTest::newRow("cut short before the first entry") << QByteArray("[Start]\nTimer=1000\nIPCim=127.0.0.2\nVez")
                                                          << "holds no controller entry";
        QTest::newRow("a folder") << QByteArray("folder") << "cannot read";
        QTest::newRow("entries with no usable address")
            << QByteArray("[Start]\nVezSzam=2\nIP%201=kazan\nIP%202=127.1\n") << "no entry";
    }
    void unusableBookIsAFailedLoad()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString book = dir.filePath("Zomar/Zomar.ini");
        QVERIFY(QDir().mkpath(dir.filePath("Zomar")));
        const auto place = [&](const QByteArray &content) {
            QFile::remove(book);
            QDir(book).removeRecursively();
            if (content == "folder")
                QVERIFY(QDir().mkpath(book));
            else
                writeFile(book, content);
        };
        place(bytes);
        const Run check = runProgram(ZOMAR_EXPORTER_BINARY, {"--config-dir", dir.path(), "--check-config"}, 60000);
        QCOMPARE(check.status, 1);
        QVERIFY2(check.err.contains(reason), qPrintable(check.err));
        Exporter refused;
        QVERIFY(!refused.start({"--config-dir", dir.path()}));
        QCOMPARE(refused.finished(), 1);
        QVERIFY2(refused.errorOutput().contains(reason), qPrintable(refused.errorOutput()));

        // A book cut short after its first entry still gives that entry; then the damage comes back.
        place("[Start]\nTimer=1000\nIP%201=127.0.0.2\nIPNEV%201=Kaz\xc3\xa1n\nNEV%201%201=Szint\nIP%202=127.0.0");
        Exporter exporter;
        QVERIFY(exporter.start({"--config-dir", dir.path()}));
        Http http;
        QCOMPARE(exporter.targets(http), QStringList{"127.0.0.2"});
        place(bytes);
        const Response reload = http.post(exporter.base() + "/-/reload");
        QCOMPARE(reload.status, 500);
        QVERIFY2(reload.body.contains(reason), qPrintable(reload.body));
        QCOMPARE(exporter.targets(http), QStringList{"127.0.0.2"});
        QCOMPARE(http.get(exporter.probe("192.168.2.99")).status, 403);
    }

    // One spelling of an address: what /targets publishes is what is probed.
    void addressesAreFourDecimalNumbers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("taken");
        QTest::newRow("plain") << "127.0.0.2" << true;
        QTest::newRow("zero field") << "127.0.0.0" << true;
        QTest::newRow("leading zero, read as octal") << "127.0.0.010" << false;
        QTest::newRow("one number") << "2130706436" << false;
        QTest::newRow("two fields") << "127.5" << false;
        QTest::newRow("hex field") << "0x7f.0.0.6" << false;
        QTest::newRow("field over 255") << "127.0.0.256" << false;
        QTest::newRow("five fields") << "127.0.0.2.1" << false;
        QTest::newRow("trailing dot") << "127.0.0.2." << false;
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661\u0662\u0667.0.0.2") << false;
    }
    void addressesAreFourDecimalNumbers()
    {
        QFETCH(QString, address);
        QFETCH(bool, taken);
        QTemporaryDir dir;
        const QString targets = dir.filePath("targets");
        writeFile(targets, address.toUtf8() + " Kazán\n");
        for (const QStringList &source : {QStringList{"--targets", targets}, QStringList{"--controller", address}}) {
            const Run check = runProgram(ZOMAR_EXPORTER_BINARY, source + QStringList{"--check-config"}, 60000);
            QVERIFY2((check.status == 0) == taken, qPrintable(source.join(' ') + ": " + check.err));
            if (!taken)
                QVERIFY2(check.err.contains("four decimal numbers"), qPrintable(check.err));
        }
    }

    // Whatever follows the address or the module in the query makes the request wrong, not another one.
    void probeArgumentsAreTakenWhole_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::newRow("as listed") << "target=127.0.0.2&module=identity" << 200;
        QTest::newRow("NUL and bytes after the address") << "target=127.0.0.2%00junk" << 400;
        QTest::newRow("NUL at the end of the address") << "target=127.0.0.2%00" << 400;
        QTest::newRow("leading zero") << "target=127.0.0.02" << 400;
        QTest::newRow("one number") << "target=2130706434" << 400;
        QTest::newRow("NUL after the module") << "target=127.0.0.2&module=identity%00junk" << 400;
    }
    void probeArgumentsAreTakenWhole()
    {
        QFETCH(QString, query);
        SimProcess sim;
        QVERIFY(sim.start({"--controller", "127.0.0.2", "-v"}));
        Exporter exporter;
        QVERIFY(exporter.start({"--controller", "127.0.0.2", "--port", QString::number(sim.port())}));
        Http http;
        QTEST(http.get(exporter.base() + "/probe?" + query).status, "status");
    }

    // Eighty silent controllers scraped over and over with Prometheus's default timeout (10 s: attempts
    // of almost 2 s) keep the in-flight cap busy with waiting; the healthy controller is not kept from it.
    void silentControllersCostOnlyTheirOwnTime()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--controllers", "127.0.4.1-127.0.4.81", "--silent-after", "0", "--silent-after",
                           "127.0.4.81:100000"}));
        QTemporaryDir dir;
        QByteArray list;
        for (int i = 1; i <= 81; ++i)
            list += "127.0.4." + QByteArray::number(i) + " c" + QByteArray::number(i) + '\n';
        writeFile(dir.filePath("targets"), list);
        Exporter exporter;
        QVERIFY(exporter.start({"--targets", dir.filePath("targets"), "--port", QString::number(sim.port())}));
        const quint16 port = quint16(QUrl(exporter.base()).port());
        const auto silentProbe = [port](int i) {
            return std::make_unique<RawGet>(QStringLiteral("127.0.5.%1").arg(i), port,
                                            "/probe?target=127.0.4." + QByteArray::number(i), "10");
        };
        std::vector<std::unique_ptr<RawGet>> silent;
        for (int i = 1; i <= 80; ++i)
            silent.push_back(silentProbe(i));
        QTimer again; // each silent target is scraped again as soon as its last scrape is answered
        QObject::connect(&again, &QTimer::timeout, &again, [&] {
            for (int i = 0; i < 80; ++i)
                if (silent[size_t(i)]->done())
                    silent[size_t(i)] = silentProbe(i + 1);
        });
        again.start(5);
        // Until a first attempt of theirs has gone unanswered nothing tells them from the healthy one.
        QTest::qWait(2500);
        for (int n = 0; n < 4; ++n) {
            QElapsedTimer clock;
            clock.start();
            RawGet healthy(QStringLiteral("127.0.6.%1").arg(n + 1), port, "/probe?target=127.0.4.81", "2");
            QVERIFY(QTest::qWaitFor([&] { return healthy.done(); }, 10000));
            const QString body = healthy.answer().section("\r\n\r\n", 1);
            QVERIFY2(sampleOf(body, "zomar_up") == 1.0, qPrintable(QString::number(n) + ": " + healthy.answer()));
            qInfo("probe %d of the healthy controller took %lld ms", n, clock.elapsed());
            QTest::qWait(400);
        }
        again.stop();
        for (const auto &probe : silent) {
            QVERIFY(QTest::qWaitFor([&] { return probe->done(); }, 20000));
            QCOMPARE(sampleOf(probe->answer().section("\r\n\r\n", 1), "zomar_up"), 0.0);
        }
    }

    // A storm of SIGHUPs with a long targets file: the readings are coalesced and run beside
    // the event loop, so probes of a live controller go on; the last file read is the one that holds.
    void reloadsAreCoalescedAndStallNothing()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--controller", "127.0.0.2"}));
        QTemporaryDir dir;
        const QString targets = dir.filePath("targets");
        QByteArray list = "127.0.0.2 live\n";
        for (int i = 0; i < 16000; ++i)
            list += QStringLiteral("127.%1.%2.%3 c%4 site=s%5 rack=r%6\n").arg(1 + i / 65536).arg(i / 256 % 256)
                        .arg(i % 256).arg(i).arg(i % 7).arg(i % 13).toLatin1();
        writeFile(targets, list);
        Exporter exporter;
        QVERIFY(exporter.start({"--targets", targets, "--port", QString::number(sim.port())}));
        Http http;
        int probes = 0;
        qint64 slowest = 0;
        QElapsedTimer storm;
        storm.start();
        for (int n = 0; n < 200; ++n) {
            ::kill(pid_t(exporter.pid()), SIGHUP);
            if (n == 199)
                writeFile(targets, "127.0.0.2 live\n127.0.0.3 last\n");
            const auto probe = http.send(exporter.probe("127.0.0.2"), "1");
            QTest::qWait(10);
            const Response answer = http.wait(probe);
            QVERIFY2(sampleOf(answer.body, "zomar_up") == 1.0, qPrintable(QString::number(n) + ": " + answer.body));
            slowest = std::max(slowest, answer.ms);
            ++probes;
        }
        ::kill(pid_t(exporter.pid()), SIGHUP);
        QTRY_COMPARE(exporter.targets(http), (QStringList{"127.0.0.2", "127.0.0.3"}));
        qInfo("%d probes during %lld ms of SIGHUPs, the slowest answered in %lld ms", probes, storm.elapsed(), slowest);
        QVERIFY2(slowest < 500, qPrintable(QString::number(slowest)));
    }

    // A targets file caught empty while it is rewritten in place must not empty the allowlist.
    void emptyTargetsFileIsAFailedLoad()
    {
        QTemporaryDir dir;
        const QString targets = dir.filePath("targets");
        writeFile(targets, "127.0.0.2 live\n");
        Exporter exporter;
        QVERIFY(exporter.start({"--targets", targets}));
        Http http;
        writeFile(targets, "# nothing yet\n");
        const Response refused = http.post(exporter.base() + "/-/reload");
        QCOMPARE(refused.status, 500);
        QVERIFY2(refused.body.contains("lists no target"), qPrintable(refused.body));
        QCOMPARE(exporter.targets(http), QStringList{"127.0.0.2"});
        QCOMPARE(runProgram(ZOMAR_EXPORTER_BINARY, {"--targets", targets, "--check-config"}, 60000).status, 1);
        QCOMPARE(runProgram(ZOMAR_EXPORTER_BINARY, {"--targets", targets, "--check-config", "--allow-empty"}, 60000).status, 0);
    }
};

QTEST_GUILESS_MAIN(tst_GatewayFaults)
#include "tst_gatewayfaults.moc"
