/*
 * Runs zomar-gateway end to end against simulated controllers and a private mosquitto broker,
 * checking what it publishes, retains, logs and refuses. initTestCase starts one broker, a watcher
 * on every topic, the simulator, a separately stoppable silent controller, and the shared gateway
 * over a saved book and targets file. The slots then run in declaration order on that one setup,
 * so each sees outputs and retained messages left by earlier ones. cleanStop, last, ends the
 * shared gateway. Tests needing another broker or gateway start their own, with a distinct client
 * id and topic prefix.
 */
#include "book/controllerbook.h"
#include "mqttrig.h"
#include "platform/qsettingsstore.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

const QString Gateway = QStringLiteral(ZOMAR_GATEWAY_BINARY);

bool write(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

const QJsonObject json(const QByteArray &bytes)
{
    // Bytes that are not a JSON object give an empty object, so a missing retained message reads
    // as absent fields and compares unequal instead of failing.
    return QJsonDocument::fromJson(bytes).object();
}

// The topics of the retained messages under filter whose name holds the text.
QStringList retainedTopics(quint16 port, const QByteArray &filter, const QString &containing = {})
{
    // An empty text matches every topic, so leaving it out lists all retained topics under the
    // filter.
    QStringList topics;
    for (const QByteArray &topic : retainedMessages(port, filter).keys())
        if (QString::fromUtf8(topic).contains(containing))
            topics << QString::fromUtf8(topic);
    return topics;
}

// One HTTP/1.0 GET on loopback; the whole response, head included.
QByteArray httpGet(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    // HTTP/1.0 has the server close the connection after its response. Reading until five seconds
    // pass without data, and then taking what is left, collects the whole reply.
    socket.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(5000))
        response += socket.readAll();
    return response + socket.readAll();
}

bool run(const QString &program, const QStringList &arguments, const QString &directory)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    // The program's errors go to the test's own stderr while its output is discarded. Success is a
    // normal exit with code 0 within 20 seconds.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// zomar-gateway's MQTT side end to end: zomar-sim controllers, Debian's mosquitto
// broker started on loopback by the test, mosquitto_sub and mosquitto_pub, and
// paho-mqtt playing Home Assistant.
class tst_Mqtt : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A missing broker or client skips the whole test case instead of failing it.
        for (const char *program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub", "/usr/bin/mosquitto_pub"})
            if (!QFile::exists(program))
                QSKIP("no mosquitto broker or clients (packages mosquitto, mosquitto-clients)");
        // The clock starts here; cleanupTestCase checks that the whole run stayed under 100 s.
        m_clock.start();
        QVERIFY(m_dir.isValid());
        QVERIFY(m_broker.start(m_dir.path()));
        QVERIFY(m_watcher.start(m_broker.port()));

        // Answering, of another type, losing 30 % of its replies; the silent one runs alone so it can be stopped.
        QVERIFY(m_sim.start({"--seed", "7", "--controller", "127.0.0.2", "--controller", "127.0.0.3", "--controller",
                             "127.0.0.4", "--type", "127.0.0.3:XY", "--drop", "127.0.0.4:0.3", "--input",
                             "127.0.0.2:5=300"}));
        startSilentOne();

        const QStringList names{QStringLiteral("Kazán"), QStringLiteral("Idegen"), QStringLiteral("Szivattyú"),
                                QStringLiteral("Kút")};
        // plantBook gets four names in controller order. Entry 1, Kazán's, gets a quoted input
        // name, a unit, the multiplier 0.01 and an output name for channel 3, which discovery and
        // the value tests read back.
        ControllerBook book = plantBook(names);
        book.entry(1).channels[3] = {QStringLiteral("Nyomás \"fő\""), "bar", "0.01", QStringLiteral("Szelep")};
        QSettingsStore store(m_dir.filePath("book"));
        QVERIFY(SaveSettings(store, book, "127.0.0.2", 0, 0));

        // The book names them; the targets file lets Kazán's and Kút's outputs be switched and reads Kazán faster.
        QVERIFY(write(m_dir.filePath("targets"), "127.0.0.2 Kazán outputs.write=yes mqtt.interval=0.4\n"
                                                 "127.0.0.5 Kút outputs.write=yes\n"));
        // Ports 0 let the gateway pick its UDP and web ports; the web port is found later in its
        // output. Readings every 0.5 s, or 0.4 s for Kazán, and offline after two failed readings
        // keep the timed tests short.
        m_gateway.start(Gateway, {"--config-dir", m_dir.filePath("book"), "--targets", m_dir.filePath("targets"), "--port", QString::number(m_sim.port()),
                                  "--local-port", "0", "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                                  QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port()), "--mqtt.client-id",
                                  "zomar-test", "--mqtt.interval", "0.5", "--mqtt.offline-after", "2",
                                  // At 30 % loss, two retries leave about one reading in ten failed (a doubtful
                                  // reading asks more), so two failed in a row would now and then turn it offline.
                                  "--retries", "5"});
        // The connection line must be logged before any slot runs; if it never comes, everything
        // logged so far is printed.
        QVERIFY2(m_gateway.waitForError("mqtt: connected"), m_gateway.errors().constData());
    }

    void cleanupTestCase()
    {
        QVERIFY2(m_clock.elapsed() < 100000, "the MQTT run took 100 s or more");
    }

    // Retained: the bridge's own availability, and a device document per controller with the book's names and units.
    void discoveryFromTheBook()
    {
        // Firmware is published once the version query is answered. The discovery document is
        // polled until it also shows 1.0.5, because the test allows it to arrive after the
        // firmware message.
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/firmware 1.0.5"));
        QTRY_VERIFY_WITH_TIMEOUT(json(retainedMessages(m_broker.port(), "homeassistant/#")
                                          .value("homeassistant/device/zomar_127_0_0_2/config"))["dev"]["sw"]
                                         == QStringLiteral("1.0.5"), 10000);
        const QMap<QByteArray, QByteArray> retained = retainedMessages(m_broker.port(), "#");
        QCOMPARE(retained.value("zomar/bridge/availability"), QByteArray("online"));
        // Five documents: one per controller in the book, including the wrong-type and silent
        // ones, plus the gateway's own device.
        QCOMPARE(retainedTopics(m_broker.port(), "homeassistant/#"),
                 QStringList({"homeassistant/device/zomar_127_0_0_2/config", "homeassistant/device/zomar_127_0_0_3/config",
                              "homeassistant/device/zomar_127_0_0_4/config", "homeassistant/device/zomar_127_0_0_5/config",
                              "homeassistant/device/zomar_gateway/config"}));
        const QJsonObject kazan = json(retained.value("homeassistant/device/zomar_127_0_0_2/config"));
        QCOMPARE(kazan["dev"]["name"].toString(), QStringLiteral("Kazán"));
        QCOMPARE(kazan["dev"]["via_device"].toString(), QStringLiteral("zomar_gateway"));
        QCOMPARE(kazan["cmps"]["input3"]["name"].toString(), QStringLiteral("Nyomás \"fő\""));
        QCOMPARE(kazan["cmps"]["input3"]["unit_of_meas"].toString(), QStringLiteral("bar"));
        QCOMPARE(kazan["cmps"]["input3"]["sug_dsp_prc"].toInt(), 2);
        QCOMPARE(kazan["cmps"]["input3"]["exp_aft"].toInt(), 300 + 2); // the refresh and three of its 0.4 s intervals
        QCOMPARE(kazan["cmps"].toObject().size(), 16); // outputs.write=yes: a switch per output
        QCOMPARE(kazan["cmps"]["output3"]["name"].toString(), QStringLiteral("Szelep"));
        QCOMPARE(json(retained.value("homeassistant/device/zomar_127_0_0_3/config"))["cmps"].toObject().size(), 8);
        // Readings are never retained: nothing on the broker can look fresh after the gateway is gone.
        for (auto it = retained.begin(); it != retained.end(); ++it)
            QVERIFY2(it.key().startsWith("homeassistant/") || it.key().endsWith("/availability"), it.key().constData());
    }

    void statesFollowTheSimulator()
    {
        // The simulator echoes each control command. Through channel 3's 0.01 multiplier, raw 700
        // becomes value 7 and raw 712 becomes 7.12.
        QCOMPARE(m_sim.control("set input 127.0.0.2 3 700"), QByteArray("input 127.0.0.2 3 700"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/input/3/raw 700"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/input/3/value 7"));
        QCOMPARE(m_sim.control("set input 127.0.0.2 3 712"), QByteArray("input 127.0.0.2 3 712"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/input/3/value 7.12"));
        // The mask may be given in hex but is published in decimal, 0x81 as 129. Its bit 7 makes
        // output/7 ON.
        QCOMPARE(m_sim.control("set outputs 127.0.0.2 0x81"), QByteArray("outputs 127.0.0.2 129"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/outputs 129"));
        QVERIFY(m_watcher.saw("zomar/127.0.0.2/output/7 ON"));
        QVERIFY(m_watcher.saw("zomar/127.0.0.2/type AD"));
    }

    // An input that stays put is not sent again at every reading, while a moving one is.
    void unchangedValuesAreNotRepeated()
    {
        // Input 5's 300 is awaited first so it has surely been published once. After clear, input
        // 2's changing values keep arriving, while input 5, held at 300, must not appear again.
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/input/5/raw 300"));
        m_watcher.clear();
        QTRY_VERIFY_WITH_TIMEOUT(m_watcher.count("zomar/127.0.0.2/input/2/raw") >= 4, 10000); // the default ramp
        QCOMPARE(m_watcher.count("zomar/127.0.0.2/input/5/raw"), 0);
    }

    // A retained command would switch the output again at every reconnect: it is never carried out.
    void retainedCommandIsIgnored()
    {
        const QByteArray before = m_sim.control("get outputs 127.0.0.2");
        // Bit 0x10 is output 4. It must be off, so an ON that got through would show.
        QVERIFY(!(before.split(' ').last().toInt() & 0x10));
        QVERIFY(publish(m_broker.port(), "zomar/127.0.0.2/output/4/set", "ON", true));
        // The refusal appears on the gateway's stderr, and the simulator's outputs are unchanged,
        // so nothing reached the controller.
        QVERIFY(m_gateway.waitForError("zomar/127.0.0.2/output/4/set 'ON': ignored, a retained command"));
        QCOMPARE(m_sim.control("get outputs 127.0.0.2"), before);
        QVERIFY(publish(m_broker.port(), "zomar/127.0.0.2/output/4/set", {}, true)); // cleared for the tests after
        QVERIFY(m_gateway.waitForError("zomar/127.0.0.2/output/4/set '': ignored"));

        // Counted where Prometheus looks.
        const auto web = QRegularExpression("listening 127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(m_gateway.output()));
        QVERIFY(web.hasMatch());
        const QByteArray metrics = httpGet(quint16(web.captured(1).toUInt()), "/metrics");
        // Both retained publishes, the ON and the clearing one, are counted, giving 2. The
        // newlines on each side make it match a whole metrics line.
        QVERIFY2(metrics.contains("\nzomar_mqtt_commands_total{result=\"retained\"} 2\n"), metrics.constData());
        QVERIFY(metrics.contains("\nzomar_mqtt_connected 1\n"));
    }

    // A command goes through the core's queue; the state follows from the controller's read-back.
    void commandsSwitchOutputs_data()
    {
        // Each row sets a starting mask through MQTT and expects a mask after the command. Output
        // 3 ON turns 0x81 into 0x89, output 7 off turns 0x81 into 0x01, and the mask command sets
        // 0x42, published as 66. Lowercase off is accepted.
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::addColumn<QByteArray>("state"); // the state message that must follow
        QTest::newRow("one output ON") << QByteArray("zomar/127.0.0.2/output/3/set") << QByteArray("ON") << 0x81 << 0x89
                                       << QByteArray("zomar/127.0.0.2/output/3 ON");
        QTest::newRow("one output off") << QByteArray("zomar/127.0.0.2/output/7/set") << QByteArray("off") << 0x81
                                        << 0x01 << QByteArray("zomar/127.0.0.2/output/7 OFF");
        QTest::newRow("the mask") << QByteArray("zomar/127.0.0.2/outputs/set") << QByteArray("0x42") << 0x81 << 0x42
                                  << QByteArray("zomar/127.0.0.2/outputs 66");
    }

    void commandsSwitchOutputs()
    {
        QFETCH(QByteArray, topic);
        QFETCH(QByteArray, payload);
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(QByteArray, state);
        // Set up through MQTT as well: set from the side, a reading running meanwhile could carry the old mask back.
        const auto confirmed = [this](int mask) {
            // The log lines confirming a given mask are counted, so a new confirmation can be told
            // from those left by earlier rows.
            const QByteArray line = " -> " + QByteArray::number(mask) + " (read back " + QByteArray::number(mask)
                + "): confirmed";
            return m_gateway.errors().count(line);
        };
        // The count before publishing is kept because an earlier row may already have confirmed
        // the same mask.
        const qsizetype setUp = confirmed(before);
        QVERIFY(publish(m_broker.port(), "zomar/127.0.0.2/outputs/set", QByteArray::number(before)));
        QTRY_COMPARE_WITH_TIMEOUT(confirmed(before), setUp + 1, 10000);
        QCOMPARE(m_sim.control("get outputs 127.0.0.2"), "outputs 127.0.0.2 " + QByteArray::number(before));
        // Clearing the watcher makes waitFor accept only a state sent after the command, not an
        // earlier one.
        m_watcher.clear();
        QVERIFY(publish(m_broker.port(), topic, payload));
        QVERIFY(m_watcher.waitFor(state));
        QCOMPARE(m_sim.control("get outputs 127.0.0.2"), "outputs 127.0.0.2 " + QByteArray::number(after));
        // The log line names the topic, the old and new masks, and the mask read back from the
        // controller.
        QVERIFY(m_gateway.errors().contains(QStringLiteral("mqtt write from %1 to 127.0.0.2: outputs %2 -> %3 (read back "
                                                           "%3): confirmed").arg(QString::fromUtf8(topic)).arg(before)
                                                .arg(after).toUtf8()));
    }

    // Refused before the wire: writes not allowed for the controller, no such target, a payload that is no command.
    void commandsRefused_data()
    {
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("writes not allowed") << QByteArray("zomar/127.0.0.4/output/1/set") << QByteArray("ON")
                                            << QByteArray("mqtt write from zomar/127.0.0.4/output/1/set to 127.0.0.4 "
                                                          "refused: writes are not allowed");
        QTest::newRow("no such target") << QByteArray("zomar/127.0.0.9/output/1/set") << QByteArray("ON")
                                        << QByteArray("'ON': refused, 127.0.0.9 is no target");
        QTest::newRow("no command") << QByteArray("zomar/127.0.0.2/output/1/set") << QByteArray("TOGGLE")
                                    << QByteArray("'TOGGLE': refused, payload 'TOGGLE' is neither ON nor OFF");
        QTest::newRow("mask out of range") << QByteArray("zomar/127.0.0.2/outputs/set") << QByteArray("300")
                                           << QByteArray("'300': refused, payload '300' is no mask");
    }

    void commandsRefused()
    {
        QFETCH(QByteArray, topic);
        QFETCH(QByteArray, payload);
        const QByteArray before = m_sim.control("get outputs 127.0.0.4") + m_sim.control("get outputs 127.0.0.2");
        QVERIFY(publish(m_broker.port(), topic, payload));
        QFETCH(QByteArray, logged);
        QVERIFY2(m_gateway.waitForError(logged), m_gateway.errors().right(500).constData());
        // Both controllers' outputs are read before and after: the one that may not write and
        // Kazán.
        QCOMPARE(m_sim.control("get outputs 127.0.0.4") + m_sim.control("get outputs 127.0.0.2"), before);
    }

    void wrongTypeAndLoss()
    {
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.3/type XY"));
        QCOMPARE(availability("127.0.0.3"), QByteArray("offline"));
        QTRY_COMPARE_WITH_TIMEOUT(availability("127.0.0.4"), QByteArray("online"), 10000);
        m_watcher.clear();
        QTRY_VERIFY_WITH_TIMEOUT(m_watcher.count("zomar/127.0.0.4/input/2/raw") >= 6, 15000);
        QVERIFY(!m_watcher.saw("zomar/127.0.0.4/availability offline"));
    }

    // A controller that stops answering turns offline after the readings that failed, and online when it is back.
    void silentControllerGoesOfflineAndComesBack()
    {
        // Waiting for online first makes the later offline message a change, not the initial
        // state.
        QTRY_COMPARE_WITH_TIMEOUT(availability("127.0.0.5"), QByteArray("online"), 10000);
        m_watcher.clear();
        // Resetting the pointer destroys the silent controller's SimProcess. With offline-after 2,
        // the gateway must then publish offline.
        m_silent.reset();
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.5/availability offline"));
        // Not optimistic: a command the controller never confirmed publishes no state.
        QVERIFY(publish(m_broker.port(), "zomar/127.0.0.5/output/2/set", "ON"));
        QVERIFY(m_gateway.waitForError("mqtt write from zomar/127.0.0.5/output/2/set to 127.0.0.5: outputs ? -> ? "
                                       "(read back ?): no_answer"));
        m_watcher.clear();
        QTRY_VERIFY_WITH_TIMEOUT(m_watcher.count("zomar/127.0.0.2/input/2/raw") >= 3, 10000);
        QCOMPARE(m_watcher.count("zomar/127.0.0.5/input/0/raw"), 0);
        QCOMPARE(m_watcher.count("zomar/127.0.0.5/output/2"), 0);
        startSilentOne();
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.5/availability online"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.5/firmware 1.0.5")); // in full again after the outage
    }

    // The broker restarts with nothing retained: the gateway reconnects, says it is online, gives every
    // controller's availability again, and answers Home Assistant's "online" with its documents.
    void brokerRestart()
    {
        // The watcher stops before the broker and restarts after it. The broker comes back on the
        // port the gateway was given, and with no persistence nothing retained survives.
        m_watcher.stop();
        m_broker.stop();
        QVERIFY(m_gateway.waitForError("mqtt: connection lost"));
        QVERIFY(m_broker.start(m_dir.path(), {}, m_broker.port()));
        QVERIFY(m_watcher.start(m_broker.port()));
        // The bridge's online message is given 20 s to arrive.
        QVERIFY(m_watcher.waitFor("zomar/bridge/availability online", 20000));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.2/availability online"));
        QVERIFY(m_watcher.waitFor("zomar/127.0.0.3/availability offline"));

        // Without paho, the rest is skipped after the reconnection checks have already passed.
        if (!QFile::exists("/usr/lib/python3/dist-packages/paho/mqtt/client.py"))
            QSKIP("no python3-paho-mqtt: Home Assistant's side not played");
        QProcess homeAssistant;
        homeAssistant.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // homeassistant.py gets the broker's port, the discovery prefix and two numbers. It prints
        // one JSON object per message it received, with its topic and retained flag.
        homeAssistant.start("/usr/bin/python3", {QStringLiteral(ZOMAR_MQTT_TESTS) + "/homeassistant.py",
                                                 QString::number(m_broker.port()), "homeassistant", "5", "10"});
        QVERIFY(homeAssistant.waitForFinished(20000));
        QSet<QString> live;
        int retained = 0;
        // Lines that are not JSON objects parse to empty objects and are skipped. Retained
        // messages are counted, and live ones are collected by topic, so a document sent twice
        // live counts once.
        for (const QByteArray &line : homeAssistant.readAllStandardOutput().split('\n')) {
            const QJsonObject message = json(line);
            if (message.isEmpty())
                continue;
            if (message["retained"].toBool())
                ++retained;
            else
                live << message["topic"].toString();
        }
        QCOMPARE(retained, 5); // sent at the reconnect already
        // Five distinct live documents answer Home Assistant's online status: one per controller
        // and the gateway's own.
        QCOMPARE(live.size(), 5);
        QVERIFY(live.contains("homeassistant/device/zomar_127_0_0_2/config"));
    }

    // A controller taken out of the targets leaves no device and no availability behind.
    void reloadRemovesTheDevice()
    {
        const QString targets = m_dir.filePath("targets");
        // A second gateway takes Kazán and Szivattyú as targets, with its own client id and prefix
        // site/b, so its retained topics stay apart from the shared gateway's.
        QVERIFY(write(targets, "127.0.0.2 Kazán\n127.0.0.4 Szivattyú\n"));
        Program gateway;
        gateway.start(Gateway, {"--targets", targets, "--port", QString::number(m_sim.port()), "--local-port", "0",
                                "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(m_broker.port()), "--mqtt.client-id",
                                "zomar-reload", "--mqtt.topic-prefix", "site/b", "--mqtt.interval", "0.5"});
        QVERIFY(m_watcher.waitFor("site/b/127.0.0.4/availability online"));
        // Three documents under site_b: the two controllers and this gateway's own device.
        QCOMPARE(retainedTopics(m_broker.port(), "homeassistant/device/+/config", "site_b").size(), 3);

        QVERIFY(write(targets, "127.0.0.2 Kazán\n"));
        ::kill(pid_t(gateway.pid()), SIGHUP);
        QVERIFY(gateway.waitForError("127.0.0.4 (Szivattyú) is no target any more"));
        QTRY_COMPARE_WITH_TIMEOUT(retainedTopics(m_broker.port(), "site/b/#", "127.0.0.4"), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(retainedTopics(m_broker.port(), "homeassistant/#", "site_b_127_0_0_4"), QStringList(),
                                  10000);
        QVERIFY(retainedMessages(m_broker.port(), "homeassistant/#").contains("homeassistant/device/site_b_127_0_0_2/config"));
        // The extra gateway is terminated here so it does not outlive the test.
        gateway.terminate();
    }

    // Started before its broker (a plant's boot order), the gateway says so and connects once the broker is there.
    void brokerStartedLater()
    {
        // Nothing listens on the free port yet, so the gateway's first connection is refused and
        // it must keep retrying.
        const quint16 port = freeTcpPort();
        Program gateway;
        gateway.start(Gateway, {"--controller", "127.0.0.2=Kazán", "--port", QString::number(m_sim.port()),
                                "--local-port", "0", "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(port), "--mqtt.client-id", "zomar-late",
                                "--mqtt.topic-prefix", "late"});
        QVERIFY2(gateway.waitForError("mqtt: cannot reach the broker: Connection refused; trying again"),
                 gateway.errors().constData());
        Broker broker;
        // A broker then starts on that very port. The firmware message and the retained online
        // show that the gateway connected without a restart.
        QVERIFY(broker.start(m_dir.path(), {}, port));
        Watcher watcher;
        QVERIFY(watcher.start(port));
        QVERIFY2(watcher.waitFor("late/127.0.0.2/firmware 1.0.5", 20000), gateway.errors().constData());
        QCOMPARE(retainedMessages(port, "late/bridge/availability").value("late/bridge/availability"),
                 QByteArray("online"));
    }

    // mqtts with a CA of the test's own, a password from a file; a wrong password gets nowhere.
    void tlsAndPassword()
    {
        // The broker reads its password file after it has dropped root for its own user.
        QTemporaryDir tls;
        const QString dir = tls.path();
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                       | QFile::ExeOther);
        QVERIFY(write(dir + "/san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"));
        // EC keys on prime256v1 without a passphrase, so openssl asks for no input.
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // A self-signed CA valid for two days comes first. Then a key and request for CN
        // localhost, signed by that CA with the alternative names from san.cnf.
        QVERIFY(run("openssl", QStringList{"req", "-x509"} + ec + QStringList{"-keyout", "ca.key", "-out", "ca.pem",
                                                                              "-days", "2", "-subj", "/CN=zomar test CA"},
                    dir));
        QVERIFY(run("openssl", QStringList{"req"} + ec + QStringList{"-keyout", "server.key", "-out", "server.csr",
                                                                     "-subj", "/CN=localhost"},
                    dir));
        QVERIFY(run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf"},
                    dir));
        // -c creates the password file and -b takes the password from the command line. The blank
        // inside it is part of the password.
        QVERIFY(run("mosquitto_passwd", {"-b", "-c", "passwords", "zomar", "titok jelszó"}, dir));
        // The gateway reads its password from a file, and the file with the wrong one must get it
        // refused.
        QVERIFY(write(dir + "/password", "titok jelszó\n"));
        QVERIFY(write(dir + "/wrong", "nem jó\n"));
        for (const char *file : {"ca.pem", "server.pem", "server.key", "passwords"}) // test keys, made for this run
            QFile::setPermissions(dir + '/' + file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        Broker broker;
        // The TLS broker turns anonymous access off itself, so Broker::start adds no
        // allow_anonymous true.
        QVERIFY(broker.start(dir, "cafile " + dir.toUtf8() + "/ca.pem\ncertfile " + dir.toUtf8() + "/server.pem\nkeyfile "
                                      + dir.toUtf8() + "/server.key\nallow_anonymous false\npassword_file "
                                      + dir.toUtf8() + "/passwords\n"));
        // The watcher connects over TLS as the user and names localhost itself, so onLoopback adds
        // no host of its own.
        const QStringList asUser{"--cafile", dir + "/ca.pem", "-h", "localhost", "-u", "zomar", "-P", "titok jelszó"};
        Watcher watcher;
        QVERIFY(watcher.start(broker.port(), "#", asUser));

        const auto gatewayWith = [&](const QString &passwordFile, const QString &id) {
            return QStringList{"--controller", "127.0.0.2=Kazán", "--port", QString::number(m_sim.port()),
                               "--local-port", "0", "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                               QStringLiteral("mqtts://localhost:%1").arg(broker.port()), "--mqtt.ca-file",
                               dir + "/ca.pem", "--mqtt.username", "zomar", "--mqtt.password-file", passwordFile,
                               "--mqtt.client-id", id, "--mqtt.topic-prefix", "tls", "--mqtt.interval", "0.5"};
        };
        Program wrong;
        wrong.start(Gateway, gatewayWith(dir + "/wrong", "zomar-wrong"));
        // The gateway with the wrong password logs the broker's refusal. It is left running, and
        // the last check shows it never connected.
        QVERIFY2(wrong.waitForError("refused the connection"), wrong.errors().constData());
        Program gateway;
        gateway.start(Gateway, gatewayWith(dir + "/password", "zomar-tls"));
        QVERIFY(watcher.waitFor("tls/bridge/availability online"));
        QVERIFY(watcher.waitFor("tls/127.0.0.2/firmware 1.0.5"));
        QVERIFY(!wrong.errors().contains("mqtt: connected"));
    }

    // Gateways near their controllers publish to a site broker bridged to a central one (mosquitto's bridge):
    // the central broker sees the states live and the availability and discovery retained.
    void bridgedToACentralBroker()
    {
        Broker central;
        // Central and site brokers share the temporary directory; their config names carry their
        // ports.
        QVERIFY(central.start(m_dir.path()));
        Watcher watcher;
        QVERIFY(watcher.start(central.port(), "plant/#"));
        Broker site;
        // The site broker bridges to the central one. Plant and discovery topics go out, Home
        // Assistant's status comes in, each at QoS 1.
        QVERIFY(site.start(m_dir.path(), "connection central\naddress 127.0.0.1:" + QByteArray::number(central.port())
                                             + "\ncleansession true\ntopic plant/# out 1\ntopic homeassistant/# out 1\n"
                                               "topic homeassistant/status in 1\n"));
        Program gateway;
        gateway.start(Gateway, {"--controller", "127.0.0.2=Kazán", "--port", QString::number(m_sim.port()),
                                "--local-port", "0", "--web.listen-address", "127.0.0.1:0", "--mqtt.broker",
                                QStringLiteral("mqtt://127.0.0.1:%1").arg(site.port()), "--mqtt.client-id", "plant-a",
                                "--mqtt.topic-prefix", "plant/a", "--mqtt.interval", "0.5"});
        // A live state reaching the central watcher shows messages cross the bridge. Retained
        // availability and discovery are then read on the central broker.
        QVERIFY(watcher.waitFor("plant/a/127.0.0.2/type AD", 20000));
        QCOMPARE(retainedMessages(central.port(), "plant/a/bridge/availability").value("plant/a/bridge/availability"),
                 QByteArray("online"));
        QVERIFY(retainedTopics(central.port(), "homeassistant/#").contains("homeassistant/device/plant_a_127_0_0_2/config"));
        // Terminating the gateway must leave offline retained on the central broker within 10 s,
        // carried over the bridge.
        gateway.terminate();
        QTRY_COMPARE_WITH_TIMEOUT(retainedMessages(central.port(), "plant/a/bridge/availability")
                                      .value("plant/a/bridge/availability"),
                                  QByteArray("offline"), 10000);
    }

    // A clean stop says so: every controller offline, then the bridge's last will.
    void cleanStop()
    {
        // The shared gateway is terminated here, last among the slots. Its offline messages are
        // read from the broker right away, without polling.
        m_gateway.terminate();
        const QMap<QByteArray, QByteArray> retained = retainedMessages(m_broker.port(), "zomar/#");
        QCOMPARE(retained.value("zomar/bridge/availability"), QByteArray("offline"));
        for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
            QVERIFY2(retained.value(QByteArray("zomar/") + address + "/availability") == "offline", address);
    }

private:
    QByteArray availability(const QByteArray &address)
    {
        // Empty when the broker holds no retained availability for the address.
        const QByteArray topic = "zomar/" + address + "/availability";
        return retainedMessages(m_broker.port(), topic).value(topic);
    }

    void startSilentOne()
    {
        // Assigning the new pointer destroys any earlier silent controller before the new one
        // starts on the simulator's port.
        m_silent = std::make_unique<SimProcess>();
        QVERIFY(m_silent->start({"--controller", "127.0.0.5", "--port", QString::number(m_sim.port())}));
    }

    QElapsedTimer m_clock;
    QTemporaryDir m_dir;
    Broker m_broker;
    Watcher m_watcher;
    SimProcess m_sim;
    // Held by pointer so the silent controller can be destroyed and started again.
    std::unique_ptr<SimProcess> m_silent;
    Program m_gateway;
};

// QTEST_GUILESS_MAIN runs the slots on a core application, without widgets.
QTEST_GUILESS_MAIN(tst_Mqtt)
#include "tst_mqtt.moc"
