/*
 * Runs the exporter program as a separate process against a simulator process whose controllers
 * listen on loopback addresses, and checks what the exporter answers over HTTP. initTestCase
 * starts the simulator, writes a settings book and a targets file into a temporary directory, then
 * starts one shared exporter and reads its HTTP port from its first line of output. Most tests
 * probe that shared exporter through m_http; a few start their own simulator or exporter with
 * other options. How many queries a controller got is counted in the simulator's verbose log. Qt
 * Test runs the slots in declaration order, and reloadIsAllOrNothing, which rewrites the targets
 * and reloads the shared exporter, comes last.
 */
#include "book/controllerbook.h"
#include "platform/qsettingsstore.h"
#include "exposition.h"
#include "httpclient.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

namespace {

// Controllers of the simulator: answering, slow, wrong type, lossy, silent, a little slow.
const QStringList SimOptions{
    "--controller", "127.0.0.2", "--controller", "127.0.0.3", "--controller", "127.0.0.4", "--controller", "127.0.0.5",
    "--controller", "127.0.0.6", "--controller", "127.0.0.8", "--seed", "7", "-v", "--input", "0=100", "--input",
    "2=700", "--input", "5=1023", "--delay", "127.0.0.3:300", "--type", "127.0.0.4:AB", "--drop", "127.0.0.5:0.3",
    "--silent-after", "127.0.0.6:0", "--delay", "127.0.0.8:100"};

} // namespace

class tst_ExporterBinary : public QObject
{
    Q_OBJECT
private:
    // Simulator started with SimOptions and shared by every test; received() counts lines in its
    // error output, and outputsStayAsTheyAre changes its state through control().
    SimProcess m_sim;
    // The shared exporter; reloadIsAllOrNothing sends SIGHUP to its process id, and
    // cleanupTestCase expects it to exit with code 0 after terminate().
    QProcess m_exporter;
    // Holds the settings book, the targets file and web.yml, and lives as long as the test object,
    // so every test finds the same files.
    QTemporaryDir m_dir;
    // Set in initTestCase from the port the exporter prints, because the exporter is told to
    // listen on port 0.
    QString m_base;
    Http m_http;

    QString targetsFile() const { return m_dir.filePath("targets"); }
    // Truncate makes a shorter list replace the old one completely. A failed QVERIFY returns only
    // from this helper, not from the calling test.
    void writeTargets(const QByteArray &text)
    {
        QFile file(targetsFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // Counts the simulator's log entries of the form " > address:port " over its whole output, so
    // callers take a difference: 10 before and 14 after means 4 queries.
    int received(const QString &address)
    {
        QTest::qWait(50); // let the log catch up with the last datagram
        return int(m_sim.errorOutput().count(" > " + address.toLatin1() + ':' + QByteArray::number(m_sim.port()) + ' '));
    }
    // The target goes into the query string as it is; the dotted addresses used here need no
    // escaping.
    QString probeUrl(const QString &target) const { return m_base + "/probe?target=" + target; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_sim.start(SimOptions));
        // The settings book gets a single named controller, and SaveSettings below stores it for
        // 127.0.0.2.
        ControllerBook book = plantBook({QStringLiteral("Kazán")});
        ControllerEntry &entry = book.entry(1);
        // Channel 2 gets a name with quotes, unit cm and factor " .5", so the probe test expects
        // raw 700 to read as 350 and the quotes to come out escaped as \" in the label.
        entry.channels[2] = {QStringLiteral("Szint \"fő\""), "cm", " .5", QStringLiteral("Szivattyú")};
        // With factor 0.01, the simulator's raw 1023 on input 5 reads as 10.23.
        entry.channels[5] = {QStringLiteral("Nyomás"), "bar", "0.01", "Ki"};
        QSettingsStore store(m_dir.path());
        QVERIFY(SaveSettings(store, book, "127.0.0.2", 0, 0));
        // One line per target: address, name, and optionally extra labels such as site=north. The
        // book's controller is not listed here, but /targets shows it after these.
        writeTargets("127.0.0.3 Lassú\n127.0.0.4 Idegen\n127.0.0.5 Veszteséges site=north\n127.0.0.6 Néma\n"
                     "127.0.0.8 Lomha\n");

        m_exporter.start(ZOMAR_EXPORTER_BINARY,
                         {"--config-dir", m_dir.path(), "--targets", targetsFile(), "--port",
                          QString::number(m_sim.port()), "--local-port", "0", "--retries", "6",
                          "--web.listen-address", "127.0.0.1:0"});
        QByteArray out;
        // Output is gathered until the first full line arrives, for at most ten seconds, because
        // the port is printed there.
        QVERIFY(QTest::qWaitFor([&] { return (out += m_exporter.readAllStandardOutput()).contains('\n'); }, 10000));
        const auto listening = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(out));
        QVERIFY2(listening.hasMatch(), out.constData());
        m_base = "http://127.0.0.1:" + listening.captured(1);
    }
    void cleanupTestCase()
    {
        // A zero exit code after terminate() shows the exporter shut down in an orderly way on the
        // signal.
        m_exporter.terminate();
        QVERIFY(m_exporter.waitForFinished(5000));
        QCOMPARE(m_exporter.exitCode(), 0);
    }

    void probeShowsTheSimulatorsValues()
    {
        const Response probe = m_http.get(probeUrl("127.0.0.2"));
        QCOMPARE(probe.status, 200);
        const QString &text = probe.body;
        QCOMPARE(sampleOf(text, "zomar_up"), 1.0);
        QCOMPARE(sampleOf(text, "zomar_controller_info{type=\"AD\",firmware=\"1.0.5\"}"), 1.0);
        QCOMPARE(sampleOf(text, QStringLiteral("zomar_analog_input_raw{input=\"2\",name=\"Szint \\\"fő\\\"\",unit=\"cm\"}")),
                 700.0);
        QCOMPARE(sampleOf(text, QStringLiteral("zomar_analog_input_value{input=\"2\",name=\"Szint \\\"fő\\\"\",unit=\"cm\"}")),
                 350.0);
        QCOMPARE(sampleOf(text, QStringLiteral("zomar_analog_input_value{input=\"5\",name=\"Nyomás\",unit=\"bar\"}")), 10.23);
        // Input 0 has no book entry, so it keeps the default name and unit.
        QCOMPARE(sampleOf(text, QStringLiteral("zomar_analog_input_raw{input=\"0\",name=\"Be 0\",unit=\"V\"}")), 100.0);
        QCOMPARE(sampleOf(text, "zomar_probe_timeout_seconds"), 9.5);
        // A timestamp would show as a further integer after a sample's value.
        QVERIFY(!text.contains(QRegularExpression("\\} \\S+ \\d+\n"))); // no timestamps
    }

    void failuresAreReportedWithTheirReason_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<double>("up");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong type") << "127.0.0.4" << 0.0 << "wrong_type";
        // At 30 % loss with six retries, the probe is expected up with no failure reason.
        QTest::newRow("30 % loss, retried") << "127.0.0.5" << 1.0 << "";
        QTest::newRow("silent") << "127.0.0.6" << 0.0 << "timeout";
    }
    void failuresAreReportedWithTheirReason()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        // The second argument is the scrape timeout, here three seconds.
        const Response probe = m_http.get(probeUrl(target), "3");
        QCOMPARE(probe.status, 200);
        QTEST(sampleOf(probe.body, "zomar_up"), "up");
        // Exactly the expected reason is 1 and the other two are 0; for the empty reason all three
        // must be 0.
        for (const QString r : {"timeout", "malformed_reply", "wrong_type"})
            QCOMPARE(sampleOf(probe.body, "zomar_probe_failed{reason=\"" + r + "\"}"), r == reason ? 1.0 : 0.0);
        QVERIFY2(probe.ms < 3000, qPrintable(QString::number(probe.ms)));
        // A controller of the wrong type is still described, with the type the simulator was given
        // for it.
        if (reason == "wrong_type")
            QCOMPARE(sampleOf(probe.body, "zomar_controller_info{type=\"AB\",firmware=\"1.0.5\"}"), 1.0);
    }

    // A silent controller costs its own budget; meanwhile another probe answers at once.
    void silentControllerDelaysNobodyElse()
    {
        // send() returns at once, so the silent probe is still running while the next one is made.
        const auto silent = m_http.send(probeUrl("127.0.0.6"), "2");
        Http other;
        // A second client, so the quick probe does not share m_http's connections with the waiting
        // one.
        const Response quick = other.get(probeUrl("127.0.0.2"), "2");
        QCOMPARE(sampleOf(quick.body, "zomar_up"), 1.0);
        QVERIFY2(quick.ms < 500, qPrintable(QString::number(quick.ms)));
        const Response slow = m_http.wait(silent);
        QCOMPARE(sampleOf(slow.body, "zomar_up"), 0.0);
        // The timeout the exporter reports for a two-second scrape; for one second it reports 0.9.
        QCOMPARE(sampleOf(slow.body, "zomar_probe_timeout_seconds"), 1.8);
        QVERIFY2(slow.ms < 2000, qPrintable(QString::number(slow.ms)));
    }

    // Four replies of 100 ms each fit a one-second scrape, however many retries are allowed.
    void answeringSlowControllerFitsItsBudget()
    {
        const Response probe = m_http.get(probeUrl("127.0.0.8"), "1");
        QCOMPARE(sampleOf(probe.body, "zomar_up"), 1.0);
        QCOMPARE(sampleOf(probe.body, "zomar_probe_timeout_seconds"), 0.9);
        // Four queries at 100 ms each give at least 0.4 s.
        QVERIFY(sampleOf(probe.body, "zomar_probe_duration_seconds") >= 0.4);
        QVERIFY2(probe.ms < 1000, qPrintable(QString::number(probe.ms)));
    }

    // 200 controllers answering back to back, six probes at a time: each reply is read as it
    // comes, so every probe is up in a fraction of its budget and nothing arrives late unasked.
    void manyControllersAnsweringAtOnceAreAllRead()
    {
        SimProcess sim;
        // A separate simulator with 200 controllers, so the shared one's logs and counters stay
        // untouched.
        QVERIFY(sim.start({"--controllers", "127.1.0.1-127.1.0.200", "--seed", "1"}));
        QTemporaryDir dir;
        QFile targets(dir.filePath("targets"));
        QVERIFY(targets.open(QIODevice::WriteOnly));
        QStringList addresses;
        for (int i = 1; i <= 200; ++i) {
            addresses << QStringLiteral("127.1.0.%1").arg(i);
            targets.write(addresses.last().toLatin1() + " c" + QByteArray::number(i) + '\n');
        }
        targets.close();
        QProcess exporter;
        // No --config-dir: the targets file alone lists the controllers.
        exporter.start(ZOMAR_EXPORTER_BINARY, {"--targets", targets.fileName(), "--port", QString::number(sim.port()),
                                               "--local-port", "0", "--web.listen-address", "127.0.0.1:0"});
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] { return (out += exporter.readAllStandardOutput()).contains('\n'); }, 10000));
        const QString base = "http://127.0.0.1:" + QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)")
                                                           .match(QString::fromLatin1(out)).captured(1);
        Http http; // six connections, as Qt opens to one server
        for (int round = 0; round < 2; ++round) {
            std::vector<std::shared_ptr<QNetworkReply>> replies;
            // All 200 probes are sent before any is waited on, so they reach the exporter
            // together.
            for (const QString &address : addresses)
                replies.push_back(http.send(base + "/probe?target=" + address, "2"));
            double slowest = 0;
            for (size_t i = 0; i < replies.size(); ++i) {
                const Response probe = http.wait(replies[i]);
                QVERIFY2(sampleOf(probe.body, "zomar_up") == 1.0, qPrintable(addresses[qsizetype(i)] + '\n' + probe.body));
                slowest = std::max(slowest, sampleOf(probe.body, "zomar_probe_duration_seconds"));
            }
            // Each probe had a two-second budget; the slowest must still finish in under one
            // second.
            QVERIFY2(slowest < 1.0, qPrintable(QString::number(slowest)));
        }
        // The exporter's own metrics, read after both rounds of 400 probes.
        const QString metrics = http.get(base + "/metrics").body;
        // A late reply is only ever the first answer to a query that was sent again.
        QVERIFY2(sampleOf(metrics, "zomar_exporter_datagrams_ignored_total{reason=\"late\"}")
                     <= sampleOf(metrics, "zomar_exporter_retries_total"),
                 qPrintable(metrics));
        // Stopped without checking the exit code; only the shared exporter's is checked.
        exporter.terminate();
        QVERIFY(exporter.waitForFinished(5000));
    }

    // Three scrapes of the slow controller at once: one reading of four queries.
    void concurrentProbesShareOneReading()
    {
        const int before = received("127.0.0.3");
        std::vector<std::unique_ptr<Http>> clients;
        std::vector<std::shared_ptr<QNetworkReply>> replies;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Http>());
            // Each probe has its own client so that all three are open at the same time.
            replies.push_back(clients.back()->send(probeUrl("127.0.0.3")));
        }
        for (int i = 0; i < 3; ++i) {
            const Response probe = clients[i]->wait(replies[i]);
            QCOMPARE(sampleOf(probe.body, "zomar_up"), 1.0);
            // Four queries to a controller delayed 300 ms take at least 1.2 s, and every probe
            // waits that long.
            QVERIFY(sampleOf(probe.body, "zomar_probe_duration_seconds") >= 1.2);
        }
        // Four queries in all across the three probes show they shared one reading instead of
        // making twelve.
        QCOMPARE(received("127.0.0.3") - before, 4);
    }

    void requestsOutsideTheRulesAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("scrapeTimeout");
        QTest::addColumn<int>("status");
        QTest::newRow("unlisted target") << "/probe?target=127.0.0.9" << QByteArray() << 403;
        QTest::newRow("target off loopback") << "/probe?target=192.168.2.99" << QByteArray() << 403;
        QTest::newRow("no target") << "/probe" << QByteArray() << 400;
        QTest::newRow("unknown module") << "/probe?target=127.0.0.2&module=x" << QByteArray() << 400;
        QTest::newRow("bad scrape timeout") << "/probe?target=127.0.0.2" << QByteArray("soon") << 400;
        QTest::newRow("unknown path") << "/nothing" << QByteArray() << 404;
        // Reload answers only to the request the tests make with send(..., true); a plain GET gets
        // 405.
        QTest::newRow("reload by GET") << "/-/reload" << QByteArray() << 405;
        QTest::newRow("healthy") << "/-/healthy" << QByteArray() << 200;
    }
    void requestsOutsideTheRulesAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, scrapeTimeout);
        const int before = received("127.0.0.2");
        QTEST(m_http.get(m_base + path, scrapeTimeout).status, "status");
        // None of these requests, the healthy check included, may send a query to the controller.
        QCOMPARE(received("127.0.0.2"), before);
    }

    void identityModuleLeavesTheAnalogQueriesOut()
    {
        const int before = received("127.0.0.2");
        // The identity module sends two queries instead of the full set.
        const Response probe = m_http.get(probeUrl("127.0.0.2") + "&module=identity");
        QCOMPARE(sampleOf(probe.body, "zomar_up"), 1.0);
        QVERIFY(!probe.body.contains("zomar_analog_input"));
        // Output 2 carries the fourth name given to channel 2 in the book.
        QVERIFY(probe.body.contains("zomar_digital_output{output=\"2\",name=\"Szivattyú\"}"));
        QCOMPARE(received("127.0.0.2") - before, 2);
    }

    void outputsStayAsTheyAre()
    {
        // 165 is 10100101 in binary, so output 0 is on.
        QCOMPARE(m_sim.control("set outputs 127.0.0.2 165"), QByteArray("outputs 127.0.0.2 165"));
        // Forty probes in a row, none of which may change the outputs, as the read-back after the
        // loop shows.
        for (int i = 0; i < 40; ++i) {
            const Response probe = m_http.get(probeUrl("127.0.0.2"));
            QCOMPARE(sampleOf(probe.body, "zomar_digital_output{output=\"0\",name=\"Ki 0\"}"), 1.0);
        }
        QCOMPARE(m_sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 165"));
    }

    void passwordChecksHoldUpNobody()
    {
        QFile config(m_dir.filePath("web.yml"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // bcrypt cost 13: a check takes a good part of a second.
        config.write("basic_auth_users:\n  anna: '$2b$13$yUbtv7Suv8i2AOgfCI7YwOP8PIux9sseQFnrTKt62SDMKaUYzMELq'\n");
        config.close();
        QProcess guarded;
        guarded.start(ZOMAR_EXPORTER_BINARY, {"--controller", "127.0.0.2", "--port", QString::number(m_sim.port()),
                                              "--local-port", "0", "--web.listen-address", "127.0.0.1:0",
                                              "--web.config.file", config.fileName()});
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] { return (out += guarded.readAllStandardOutput()).contains('\n'); }, 10000));
        const auto listening = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(out));
        QVERIFY2(listening.hasMatch(), out.constData());
        const QString probe = "http://127.0.0.1:" + listening.captured(1) + "/probe?target=127.0.0.2";

        // No credentials and an unknown user are both refused.
        QCOMPARE(m_http.wait(m_http.send(probe)).status, 401);
        QCOMPARE(m_http.wait(m_http.send(probe, "1", false, "bob:geheim")).status, 401);
        QCOMPARE(m_http.wait(m_http.send(probe, "1", false, "anna:geheim")).status, 200);
        // While a wrong password is checked, the known one is let in and its probe answered.
        Http other;
        // A known user with a wrong password forces a full, slow check.
        const auto wrong = other.send(probe, "1", false, "anna:geheimx");
        // Waiting for requestSent makes sure the wrong password has reached the exporter before
        // the right one is sent.
        QSignalSpy sent(wrong.get(), &QNetworkReply::requestSent);
        QVERIFY(sent.wait(5000));
        QTest::qWait(50); // the exporter reads it and starts the check
        const Response right = m_http.wait(m_http.send(probe, "1", false, "anna:geheim"));
        QCOMPARE(right.status, 200);
        QCOMPARE(sampleOf(right.body, "zomar_up"), 1.0);
        const Response refused = other.wait(wrong);
        QCOMPARE(refused.status, 401);
        // The right login must be answered in under half the time of the refused one, so it did
        // not wait behind the check.
        QVERIFY2(right.ms * 2 < refused.ms, qPrintable(QStringLiteral("%1 ms beside a check of %2 ms").arg(right.ms).arg(refused.ms)));
        guarded.terminate();
        QVERIFY(guarded.waitForFinished(5000));
    }

    // Run by CTest as a test of its own: promtool must accept both expositions.
    void promtoolAcceptsTheMetrics_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("probe") << "/probe?target=127.0.0.2";
        QTest::newRow("probe of a silent controller") << "/probe?target=127.0.0.6";
        QTest::newRow("exporter's own") << "/metrics";
    }
    void promtoolAcceptsTheMetrics()
    {
        QFETCH(QString, path);
        const Response response = m_http.get(m_base + path, "1");
        QCOMPARE(response.status, 200);
        QProcess promtool;
        promtool.start("promtool", {"check", "metrics"});
        // waitForStarted fails when promtool is not installed.
        QVERIFY2(promtool.waitForStarted(), "promtool (Debian package prometheus) is missing");
        promtool.write(response.body.toUtf8());
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(20000));
        const QByteArray said = promtool.readAllStandardOutput() + promtool.readAllStandardError();
        // Any output, warnings included, fails the test, not only a nonzero exit code.
        QVERIFY2(promtool.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }

    // A book that cannot be read fails the start: its defaults are no plant, and a FIFO is not waited on.
    void unreadableBookFailsTheStart_data()
    {
        QTest::addColumn<QString>("place");
        QTest::newRow("FIFO in its place") << "fifo";
        QTest::newRow("folder in its place") << "folder";
    }
    void unreadableBookFailsTheStart()
    {
        QFETCH(QString, place);
        QTemporaryDir config;
        const QString book = config.filePath("Zomar/Zomar.ini");
        // A FIFO or a folder takes the book's place, so the exporter cannot read it as a file.
        QVERIFY(blockBook(book, place));
        QProcess exporter;
        exporter.start(ZOMAR_EXPORTER_BINARY, {"--config-dir", config.path(), "--port", QString::number(m_sim.port()),
                                               "--local-port", "0", "--web.listen-address", "127.0.0.1:0"});
        // If a check fails before the exporter exits, the guard kills it so that no process is
        // left behind.
        const auto stop = qScopeGuard([&exporter] {
            exporter.kill();
            exporter.waitForFinished();
        });
        QVERIFY(exporter.waitForFinished(10000));
        QCOMPARE(exporter.exitStatus(), QProcess::NormalExit);
        // A normal exit with code 1 means the exporter refused to start and neither crashed nor
        // hung.
        QCOMPARE(exporter.exitCode(), 1);
        const QByteArray said = exporter.readAllStandardError();
        // Exactly one line on stderr, and it must name the book's path.
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.contains("cannot read " + QFile::encodeName(book)), said.constData());
    }

    void reloadIsAllOrNothing()
    {
        // Reads /targets as a JSON array of groups and collects each group's controller label, in
        // the exporter's order.
        const auto targets = [this] {
            QStringList names;
            for (const QJsonValue group : QJsonDocument::fromJson(m_http.get(m_base + "/targets").body.toUtf8()).array())
                names << group["labels"]["controller"].toString();
            return names;
        };
        // Targets-file entries come first in file order, then the book's controller.
        QCOMPARE(targets(), (QStringList{QStringLiteral("Lassú"), QStringLiteral("Idegen"), QStringLiteral("Veszteséges"),
                                         QStringLiteral("Néma"), QStringLiteral("Lomha"), QStringLiteral("Kazán")}));
        writeTargets("127.0.0.3 Lassú\n127.0.0.7 Új\n");
        // A reload request that succeeds takes the new file at once.
        QCOMPARE(m_http.wait(m_http.send(m_base + "/-/reload", {}, true)).status, 200);
        QCOMPARE(targets(), (QStringList{QStringLiteral("Lassú"), QStringLiteral("Új"), QStringLiteral("Kazán")}));

        writeTargets("127.0.0.3 Lassú\nnonsense\n");
        const Response bad = m_http.wait(m_http.send(m_base + "/-/reload", {}, true));
        QCOMPARE(bad.status, 500);
        // The refused reload names the bad line.
        QVERIFY2(bad.body.contains("line 2"), qPrintable(bad.body));
        // Three entries means the earlier list was kept whole; none of the new file was applied.
        QCOMPARE(targets().size(), 3);
        QCOMPARE(sampleOf(m_http.get(m_base + "/metrics").body, "zomar_exporter_config_last_reload_successful"), 0.0);

        writeTargets("127.0.0.3 Lassú\n");
        ::kill(pid_t(m_exporter.processId()), SIGHUP);
        QTRY_COMPARE(targets(), (QStringList{QStringLiteral("Lassú"), QStringLiteral("Kazán")}));
        QCOMPARE(sampleOf(m_http.get(m_base + "/metrics").body, "zomar_exporter_config_last_reload_successful"), 1.0);
        QCOMPARE(m_http.get(probeUrl("127.0.0.4")).status, 403);
    }
};

// Qt Test's main without a GUI: a core application runs the slots in declaration order.
QTEST_GUILESS_MAIN(tst_ExporterBinary)
#include "tst_exporterbinary.moc"
