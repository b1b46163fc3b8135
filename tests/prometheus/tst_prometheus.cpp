#include "book/controllerbook.h"
#include "platform/qsettingsstore.h"
#include "program.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <memory>

namespace {

// initTestCase skips the whole run, rather than failing it, when this binary is absent.
const QString Prometheus = QStringLiteral("/usr/bin/prometheus");

// The long-term store: $ZOMAR_VICTORIA_METRICS, else the package scripts/test.sh unpacks into the
// build folder, else an installed one; empty when there is none.
QString victoriaMetrics()
{
    const QString chosen = QProcessEnvironment::systemEnvironment().value("ZOMAR_VICTORIA_METRICS");
    if (!chosen.isEmpty())
        return chosen;
    // ZOMAR_UNPACKED_PACKAGES is a string literal joined to the path by plain literal
    // concatenation, so it must be defined at build time.
    for (const QString &path : {QString::fromUtf8(ZOMAR_UNPACKED_PACKAGES "/usr/bin/victoria-metrics"),
                                QStringLiteral("/usr/bin/victoria-metrics")}) {
        if (QFile::exists(path))
            return path;
    }
    return {};
}

// A child process that is stopped when the test ends, however it ends.
struct Child {
    QProcess process;
    ~Child()
    {
        // A process that never started or has already ended needs no stopping.
        if (process.state() == QProcess::NotRunning)
            return;
        // terminate sends SIGTERM. kill after 5 s deals with a process that ignores it, and the
        // last wait lets it be reaped.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(3000);
    }
};

// The file's text with every from replaced; empty when one of them is not in it.
QByteArray edited(const QString &path, const QList<std::pair<QByteArray, QByteArray>> &changes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.readAll();
    for (const auto &[from, to] : changes) {
        // Returning empty makes write refuse the text. A shipped file that lacks any expected
        // pattern therefore fails the test instead of running unedited.
        if (!text.contains(from))
            return {};
        // replace changes every occurrence of from, not just the first.
        text.replace(from, to);
    }
    return text;
}

bool write(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // Empty text counts as failure, which is how edited reports a missing pattern; a short write
    // also fails.
    return !text.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

// zomar-sim controllers behind the real zomar-exporter, scraped every second by
// the real Prometheus server with the shipped configuration and rules.
class tst_Prometheus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(Prometheus))
            QSKIP("no /usr/bin/prometheus (package prometheus)");
        // The clock starts before any process, so cleanupTestCase limits the whole run, start-up
        // included.
        m_clock.start();
        QVERIFY(m_dir.isValid());

        // Each controller gets its own fault; the rows below rely on .2 reading 700 on input 3, .3
        // being silent, .4 lossy, .5 of a wrong type and .6 slow.
        QVERIFY(m_sim.start({"--seed", "7", "--controller", "127.0.0.2", "--controller", "127.0.0.3", "--controller",
                             "127.0.0.4", "--controller", "127.0.0.5", "--controller", "127.0.0.6", "--input",
                             "127.0.0.2:3=700", "--silent-after", "127.0.0.3:0", "--drop", "127.0.0.4:0.3", "--type",
                             "127.0.0.5:XY", "--delay", "127.0.0.6:60"}));
        // 0x81 is 129, outputs 0 and 7. It is set on the two controllers the probe test uses, so a
        // probe that wrote back zeros would show.
        for (const char *address : {"127.0.0.2", "127.0.0.4"})
            QCOMPARE(m_sim.control(QByteArray("set outputs ") + address + " 0x81"),
                     QByteArray("outputs ") + address + " 129");

        const QStringList names{QStringLiteral("Kazán"), QStringLiteral("Raktár"), QStringLiteral("Szivattyú"),
                                QStringLiteral("Idegen"), QStringLiteral("Lassú")};
        ControllerBook book = plantBook(names);
        // Kazán's input 3 gets a name with quotes and accents and a scale of "0.01", so the raw
        // 700 becomes 7 bar in zomar_analog_input_value.
        book.entry(1).channels[3] = {QStringLiteral("Nyomás \"fő\""), "bar", "0.01", QStringLiteral("Szelep")};
        QSettingsStore store(m_dir.path());
        // The book is written into m_dir, the folder the exporter is given as --config-dir.
        QVERIFY(SaveSettings(store, book, "127.0.0.2", 0, 0));

        const quint16 exporterPort = freeTcpPort();
        m_exporterAddress = QStringLiteral("127.0.0.1:%1").arg(exporterPort);
        m_exporter.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_exporter.process.start(ZOMAR_EXPORTER_BINARY,
                                 {"--config-dir", m_dir.path(), "--port", QString::number(m_sim.port()),
                                  "--local-port", "0", "--web.listen-address", m_exporterAddress});
        // get reports status 0 until the listener answers, so this waits up to 10 s for the
        // exporter to be healthy.
        QTRY_COMPARE_WITH_TIMEOUT(get("http://" + m_exporterAddress + "/-/healthy").first, 200, 10000);

        // A long-term store taking remote write, as docs/prometheus.md shows, when there is one.
        QByteArray remoteWrite;
        if (const QString store = victoriaMetrics(); !store.isEmpty()) {
            m_storeAddress = QStringLiteral("127.0.0.1:%1").arg(freeTcpPort());
            m_store.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            m_store.process.start(store, {"-httpListenAddr=" + m_storeAddress,
                                          "-storageDataPath=" + m_dir.filePath("store"),
                                          "-search.latencyOffset=0s", "-search.disableCache", "-loggerLevel=ERROR"});
            QVERIFY2(m_store.process.waitForStarted(), qPrintable(store + ": " + m_store.process.errorString()));
            // The remote_write block is added only when a store was started; a 1 s batch deadline
            // keeps the written samples close to real time.
            remoteWrite = "remote_write:\n  - url: http://" + m_storeAddress.toLatin1()
                + "/api/v1/write\n    queue_config: {batch_send_deadline: 1s}\n";
        }

        // The shipped files, sped up: every second, and alerts after two seconds.
        const QString data = QStringLiteral(ZOMAR_PROMETHEUS_DATA);
        // Each from must appear in the shipped file word for word. The evaluation_interval edit
        // also adds the site label that the central queries select on.
        const QByteArray config = edited(data + "/prometheus.yml", {{"127.0.0.1:8387", m_exporterAddress.toLatin1()},
                                                                    {"scrape_interval: 15s", "scrape_interval: 1s"},
                                                                    {"scrape_timeout: 10s", "scrape_timeout: 1s"},
                                                                    {"evaluation_interval: 15s",
                                                                     "evaluation_interval: 1s\n  external_labels: {site: site-a}"},
                                                                    {"refresh_interval: 1m", "refresh_interval: 1s"}});
        // An empty config is kept empty, so write fails instead of writing only the remote_write
        // block.
        QVERIFY(write(m_dir.filePath("prometheus.yml"), config.isEmpty() ? config : config + remoteWrite));
        QVERIFY(write(m_dir.filePath("zomar-rules.yml"),
                      edited(data + "/zomar-rules.yml", {{"for: 3m", "for: 2s"}, {"for: 1m", "for: 2s"}})));
        QVERIFY(write(m_dir.filePath("zomar-ranges.yml"), QStringLiteral("groups:\n"
                                                                         "  - name: test-ranges\n"
                                                                         "    rules:\n"
                                                                         "      - record: zomar_analog_input_value:max\n"
                                                                         "        expr: vector(5)\n"
                                                                         "        labels: {controller: Kazán, input: \"3\"}\n"
                                                                         "      - record: zomar_analog_input_value:max\n"
                                                                         "        expr: vector(1100)\n"
                                                                         "        labels: {controller: Lassú, input: \"3\"}\n")
                                                              .toUtf8()));

        m_prometheusAddress = QStringLiteral("127.0.0.1:%1").arg(freeTcpPort());
        m_prometheus.process.setProcessChannelMode(QProcess::MergedChannels);
        m_prometheus.process.start(Prometheus, {"--config.file=" + m_dir.filePath("prometheus.yml"),
                                                "--storage.tsdb.path=" + m_dir.filePath("tsdb"),
                                                "--web.listen-address=" + m_prometheusAddress});
        // Prometheus gets 20 s to become ready, twice the exporter's wait, because it also opens
        // its TSDB and loads rules.
        QTRY_COMPARE_WITH_TIMEOUT(get("http://" + m_prometheusAddress + "/-/ready").first, 200, 20000);

        // A central Prometheus federating from this site's, as docs/prometheus.md shows.
        m_centralAddress = QStringLiteral("127.0.0.1:%1").arg(freeTcpPort());
        // honor_labels keeps the site and job labels of the federated series instead of
        // overwriting them. The two match[] selectors pull the exporter's series and the recorded
        // job: and instance: rules.
        QVERIFY(write(m_dir.filePath("central.yml"),
                      "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                      "scrape_configs:\n"
                      "  - job_name: zomar-sites\n"
                      "    honor_labels: true\n"
                      "    metrics_path: /federate\n"
                      "    params:\n"
                      "      'match[]': ['{job=~\"zomar|zomar-exporter\"}', '{__name__=~\"job:.*|instance:.*\"}']\n"
                      "    static_configs:\n"
                      "      - targets: ['"
                          + m_prometheusAddress.toLatin1() + "']\n"));
        m_central.process.setProcessChannelMode(QProcess::MergedChannels);
        m_central.process.start(Prometheus, {"--config.file=" + m_dir.filePath("central.yml"),
                                             "--storage.tsdb.path=" + m_dir.filePath("central-tsdb"),
                                             "--web.listen-address=" + m_centralAddress});
        QTRY_COMPARE_WITH_TIMEOUT(get("http://" + m_centralAddress + "/-/ready").first, 200, 20000);
    }

    // The run fails if it took 60 s or more, counted from the start of initTestCase.
    void cleanupTestCase() { QVERIFY2(m_clock.elapsed() < 60000, "the end-to-end run took a minute or more"); }

    void discoveryListsTheBook()
    {
        const auto [status, body] = get("http://" + m_exporterAddress + "/targets");
        QCOMPARE(status, 200);
        QStringList found;
        // Each group in the discovery JSON carries targets and a controller label. Pairs are
        // sorted so that group order does not matter.
        for (const QJsonValue group : QJsonDocument::fromJson(body).array()) {
            for (const QJsonValue target : group["targets"].toArray())
                found << target.toString() + '=' + group["labels"]["controller"].toString();
        }
        found.sort();
        QCOMPARE(found, QStringList({QStringLiteral("127.0.0.2=Kazán"), QStringLiteral("127.0.0.3=Raktár"),
                                     QStringLiteral("127.0.0.4=Szivattyú"), QStringLiteral("127.0.0.5=Idegen"),
                                     QStringLiteral("127.0.0.6=Lassú")}));
    }

    // Every probe reads the outputs and sends them back as read: thousands leave them as they were.
    void outputsSurviveThousandsOfProbes()
    {
        QNetworkAccessManager network;
        const int total = 2000;
        int started = 0;
        int answered = 0;
        // next starts one probe, alternating between .2 and .4. Each finished reply starts
        // another, so the eight started below stay in flight until total have been sent.
        std::function<void()> next = [&] {
            const char *target = started % 2 ? "127.0.0.4" : "127.0.0.2";
            QNetworkRequest request(QUrl("http://" + m_exporterAddress + "/probe?target=" + target));
            request.setRawHeader("X-Prometheus-Scrape-Timeout-Seconds", "0.3"); // a lost reply costs a tenth
            QNetworkReply *reply = network.get(request);
            ++started;
            // reply is captured by value because the lambda outlives this call of next; the rest
            // is captured by reference from the test's frame.
            connect(reply, &QNetworkReply::finished, this, [&, reply] {
                // Only HTTP 200 counts as answered, so timed-out probes on the lossy controller
                // are retried by the outer wait only through more probes.
                answered += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
                reply->deleteLater();
                if (started < total)
                    next();
            });
        };
        for (int i = 0; i < 8; ++i)
            next();
        QTRY_COMPARE_WITH_TIMEOUT(answered, total, 30000);
        // After 2000 probes both controllers still hold 129, the value set in initTestCase.
        QCOMPARE(m_sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 129"));
        QCOMPARE(m_sim.control("get outputs 127.0.0.4"), QByteArray("outputs 127.0.0.4 129"));
        // A zero timeout checks only what the simulator has printed so far: no moment where either
        // controller's outputs read 0.
        QVERIFY(!m_sim.waitForOutput("outputs 127.0.0.2 0", 0));
        QVERIFY(!m_sim.waitForOutput("outputs 127.0.0.4 0", 0));
    }

    void seenThroughPrometheus_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<double>("value");
        QTest::newRow("raw reading of a fixed input") << "zomar_analog_input_raw{instance=\"127.0.0.2\",input=\"3\"}"
                                                      << 700.0;
        QTest::newRow("scaled by the book, named with quotes and accents")
            << "zomar_analog_input_value{instance=\"127.0.0.2\",input=\"3\",name=\"Nyomás \\\"fő\\\"\",unit=\"bar\",controller=\"Kazán\"}"
            << 7.0;
        QTest::newRow("output set before the probes") << "zomar_digital_output{instance=\"127.0.0.2\",output=\"7\"}"
                                                       << 1.0;
        QTest::newRow("answering controller is up") << "zomar_up{instance=\"127.0.0.2\"}" << 1.0;
        QTest::newRow("silent controller is down") << "zomar_up{instance=\"127.0.0.3\"}" << 0.0;
        QTest::newRow("silent controller timed out")
            << "zomar_probe_failed{instance=\"127.0.0.3\",reason=\"timeout\"}" << 1.0;
        // max_over_time over a minute passes once any scrape of the lossy controller succeeded.
        QTest::newRow("lossy controller read now and then") << "max_over_time(zomar_up{instance=\"127.0.0.4\"}[1m])"
                                                            << 1.0;
        QTest::newRow("wrong type reported") << "zomar_probe_failed{instance=\"127.0.0.5\",reason=\"wrong_type\"}"
                                             << 1.0;
        QTest::newRow("slow controller still read") << "zomar_up{instance=\"127.0.0.6\"}" << 1.0;
        QTest::newRow("slow controller's probe takes its time")
            << "zomar_probe_duration_seconds{instance=\"127.0.0.6\"} > bool 0.2" << 1.0;
        // Count minus sum of zomar_up is the number of controllers down at that evaluation, and
        // the retry waits until it is 2.
        QTest::newRow("recorded: answering controllers") << "job:zomar_up:count - job:zomar_up:sum" << 2.0;
        QTest::newRow("exporter's own metrics scraped")
            << "zomar_exporter_queries_sent_total > bool 1000" << 1.0;
    }
    void seenThroughPrometheus()
    {
        QFETCH(QString, query);
        QFETCH(double, value);
        // instant returns NaN until exactly one series answers, and NaN never compares equal, so
        // the retry runs until the series exists and holds the value.
        QTRY_COMPARE_WITH_TIMEOUT(instant(query), value, 20000);
    }

    void alertFires_data()
    {
        QTest::addColumn<QString>("alert");
        QTest::addColumn<QString>("instance");
        QTest::newRow("silent controller") << "ZomarControllerSilent" << "127.0.0.3";
        QTest::newRow("type other than AD") << "ZomarWrongControllerType" << "127.0.0.5";
        QTest::newRow("reading above its range") << "ZomarInputOutOfRange" << "127.0.0.2";
    }
    void alertFires()
    {
        QFETCH(QString, alert);
        QFETCH(QString, instance);
        // Alert name and instance are matched as one string, in the form that firing builds.
        QTRY_VERIFY_WITH_TIMEOUT(firing().contains(alert + ' ' + instance), 20000);
        // An answering controller, one of another type, an input inside its range.
        for (const char *wrong : {"ZomarControllerSilent 127.0.0.2", "ZomarControllerSilent 127.0.0.5",
                                  "ZomarInputOutOfRange 127.0.0.6"})
            QVERIFY2(!firing().contains(wrong), qPrintable(firing().join(", ")));
    }

    // A site's series reach a central server, labelled with the site: by remote write into the
    // long-term store, and by federation.
    void gatheredCentrally_data()
    {
        QTest::addColumn<bool>("store");
        QTest::addColumn<QString>("query");
        QTest::addColumn<double>("value");
        const QString reading = "zomar_analog_input_raw{site=\"site-a\",instance=\"127.0.0.2\",input=\"3\"}";
        const QString silent = "zomar_up{site=\"site-a\",instance=\"127.0.0.3\"}";
        QTest::newRow("store: a reading") << true << reading << 700.0;
        QTest::newRow("store: a silent controller") << true << silent << 0.0;
        // 5 counts every controller in the book, up or not, which shows the recorded rule reached
        // the store with its site label.
        QTest::newRow("store: a recorded rule") << true << "job:zomar_up:count{site=\"site-a\"}" << 5.0;
        QTest::newRow("federated: a reading") << false << reading << 700.0;
        QTest::newRow("federated: a silent controller") << false << silent << 0.0;
        QTest::newRow("federated: a recorded rule") << false << "job:zomar_up:count{site=\"site-a\"}" << 5.0;
        QTest::newRow("federated: the exporter's own metrics")
            << false << "zomar_exporter_targets{site=\"site-a\",job=\"zomar-exporter\"}" << 5.0;
    }
    void gatheredCentrally()
    {
        QFETCH(bool, store);
        QFETCH(QString, query);
        QFETCH(double, value);
        if (store && m_storeAddress.isEmpty())
            QSKIP("no victoria-metrics: scripts/test.sh unpacks Debian's package into the build folder, "
                  "or set ZOMAR_VICTORIA_METRICS to its binary");
        // Store rows ask the victoria-metrics address and federated rows ask the central
        // Prometheus, with the same query syntax.
        QTRY_COMPARE_WITH_TIMEOUT(instant(store ? m_storeAddress : m_centralAddress, query), value, 20000);
    }

private:
    std::pair<int, QByteArray> get(const QUrl &url)
    {
        std::unique_ptr<QNetworkReply> reply(m_network.get(QNetworkRequest(url)));
        // qWaitFor runs the event loop while the reply finishes. On timeout the status is 0, which
        // the callers' retries treat as no answer yet, and unique_ptr frees the reply either way.
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
            return {0, {}};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }

    // The value of an instant query's single result at server (Prometheus by default); NaN without exactly one.
    double instant(const QString &query) { return instant(m_prometheusAddress, query); }
    double instant(const QString &server, const QString &query)
    {
        const QUrl url = QUrl::fromEncoded("http://" + server.toLatin1() + "/api/v1/query?query="
                                           + QUrl::toPercentEncoding(query));
        const QJsonArray result = QJsonDocument::fromJson(get(url).second)["data"]["result"].toArray();
        // Each result's value is a [time, text] pair, so index 1 is parsed. No series, or more
        // than one, gives NaN.
        return result.size() == 1 ? result[0]["value"][1].toString().toDouble() : std::nan("");
    }

    // "ALERTNAME INSTANCE" of every firing alert.
    QStringList firing()
    {
        QStringList alerts;
        const QJsonDocument json = QJsonDocument::fromJson(get("http://" + m_prometheusAddress + "/api/v1/alerts").second);
        for (const QJsonValue alert : json["data"]["alerts"].toArray()) {
            // Pending alerts are left out; only those past their for: duration count.
            if (alert["state"] == "firing")
                alerts << alert["labels"]["alertname"].toString() + ' ' + alert["labels"]["instance"].toString();
        }
        return alerts;
    }

    QElapsedTimer m_clock;
    // Members are destroyed in reverse order, so the central server, the store, Prometheus, the
    // exporter and the simulator all stop before the temporary folder they use is removed.
    QTemporaryDir m_dir;
    SimProcess m_sim;
    Child m_exporter;
    Child m_prometheus;
    Child m_store;
    Child m_central;
    QNetworkAccessManager m_network;
    QString m_exporterAddress;
    QString m_prometheusAddress;
    QString m_storeAddress;
    QString m_centralAddress;
};

QTEST_GUILESS_MAIN(tst_Prometheus)
#include "tst_prometheus.moc"
