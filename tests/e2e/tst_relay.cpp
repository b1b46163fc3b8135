#include "book/controllerbook.h"
#include "book/setupdialog.h"
#include "plant.h"
#include "platform/relaylink.h"
#include "realwindow.h"
#include "signalmask.h"
#include "testbooks.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace {

// The real window whose link goes through the gateway's relay.
struct Window : RealWindow<RelayLink> {
    // A book of the given controllers, the first one current.
    bool start(const QString &relay, const QStringList &addresses)
    {
        QStringList names;
        for (int n = 1; n <= addresses.size(); ++n)
            names << QStringLiteral("V%1").arg(n);
        return open(windowBook(names, addresses), addresses.first(), [&] { return std::make_unique<RelayLink>(relay); });
    }

    void choose(int position) const
    {
        auto *ciml = get<QComboBox>("Ciml");
        ciml->setCurrentIndex(position);
        Q_EMIT ciml->activated(position);
    }
    // One refresh, both replies shown.
    bool refresh() const
    {
        click("FrissGomb");
        return QTest::qWaitFor([this] {
            return fo->state().analogCycleComplete && fo->state().lastCommand.startsWith("ZOMA");
        }, 5000);
    }
};

// Modbus TCP on a free port, writes allowed from this machine: a SCADA package beside the window.
const QStringList ModbusWrites{"--modbus.listen-address", "127.0.0.1:0", "--modbus.write", "--modbus.allow-write-from",
                               "127.0.0.1"};

QString probeUrl(const GatewayProcess &gateway, const QString &target)
{
    return gateway.baseUrl() + QStringLiteral("/probe?target=") + target;
}

} // namespace

// The window on the gateway's machine: only its transport changes.
class tst_Relay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowShowsTheControllerThroughTheGateway()
    {
        Plant plant;
        QVERIFY(plant.start(ModbusWrites));
        QCOMPARE(plant.sim.control("set outputs 127.0.0.2 0x81"), QByteArray("outputs 127.0.0.2 129"));
        const int readings[8] = {0, 1023, 512, 1023, 256, 255, 1, 700};
        for (int c = 0; c < 8; ++c)
            QVERIFY(!plant.sim.control(QStringLiteral("set input 127.0.0.2 %1 %2").arg(c).arg(readings[c]).toLatin1())
                         .startsWith("error"));
        ProbeLoad prometheus;
        prometheus.start(probeUrl(plant.gateway, "127.0.0.2"), 2);
        // A SCADA package keeps output 6 off, as it is and stays in this test's first part.
        ModbusLoad scada;
        const bool modbus = scada.start(plant.gateway.modbusPort(), 1, 6, false);

        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.2", "127.0.0.3"}));
        QTRY_COMPARE(window.panel(6), QStringLiteral("Van Kapcsolat"));
        QCOMPARE(window.panel(4), QStringLiteral("Firm: 1.0.5"));
        QCOMPARE(window.panel(5), QStringLiteral("Vezérlő: AD"));
        QTRY_VERIFY(!window.fo->state().bitReplyPending);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(window.kiDig(i)->isChecked(), i == 0 || i == 7);

        window.clickOutput(1);
        window.clickOutput(7);
        QVERIFY(window.refresh());
        const QStringList expected{"0", "10.23", "512", "1023", "256", "255", "1", "700"};
        for (int c = 0; c < 8; ++c)
            QCOMPARE(window.value(c), expected[c]);
        QCOMPARE(plant.sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 3"));

        // Outputs changed at the controller itself are read back by "Bit lekérdezés". A reading
        // running meanwhile would carry the old state back (the protocol has no other way), so it ends first.
        prometheus.stop();
        scada.stop();
        QTRY_VERIFY(prometheus.idle() && scada.idle());
        QVERIFY(prometheus.up() > 0);
        QVERIFY(!modbus || scada.written() > 0);
        QCOMPARE(plant.sim.control("set outputs 127.0.0.2 0x55"), QByteArray("outputs 127.0.0.2 85"));
        window.click("Lekerd");
        QTRY_VERIFY(window.kiDig(0)->isChecked() && !window.kiDig(1)->isChecked() && window.kiDig(6)->isChecked());

        // The slower controller: its own answers, never those of the first one.
        window.choose(1);
        QTRY_COMPARE(window.panel(6), QStringLiteral("Van Kapcsolat"));
        QCOMPARE(window.panel(1), QStringLiteral("IP:127.0.0.3"));
        QCOMPARE(window.prompts.problems(), QString());
        QVERIFY(plant.gateway.metric(R"(zomar_relay_requests_total{result="answered"})") >= 6);
    }

    // The gateway reads a controller with an output-state query and then analog
    // queries that carry what it read: a window's change must never fall between them,
    // neither into a reading for Prometheus nor into one zomar-cli asks for through the relay.
    void gatewayReadingsNeverSetBackTheWindowsOutputs()
    {
        Plant plant;
        QVERIFY(plant.start(ModbusWrites, {"--delay", "127.0.0.2:15"}));
        ProbeLoad prometheus;
        prometheus.start(probeUrl(plant.gateway, "127.0.0.2"), 3);
        // A SCADA package keeps output 7 off, which the window never switches on here.
        ModbusLoad scada;
        if (!scada.start(plant.gateway.modbusPort(), 1, 7, false))
            QSKIP("needs mbpoll (scripts/deps.sh installs it)");
        QProcess watch;
        watch.start(QStringLiteral(ZOMAR_CLI_BINARY), {"watch", "127.0.0.2", "--via", plant.relay(), "--interval", "0"});
        const auto stopWatch = qScopeGuard([&watch] {
            watch.kill();
            watch.waitForFinished();
        });
        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.2"}));
        QTRY_COMPARE(window.panel(6), QStringLiteral("Van Kapcsolat"));
        QTRY_VERIFY(!window.fo->state().bitReplyPending);
        QList<int> masks;
        for (int round = 0; round < 12; ++round) {
            window.clickOutput(round % 7);
            QVERIFY(window.refresh());
            int mask = 0;
            for (int i = 0; i < 8; ++i)
                mask |= window.kiDig(i)->isChecked() ? 1 << i : 0;
            masks.append(mask);
            QTRY_VERIFY(plant.outputChanges("127.0.0.2").contains(mask));
        }
        QTRY_VERIFY(prometheus.answered() > 12); // the readings and writes kept going meanwhile
        QTRY_VERIFY(scada.written() > 3);
        QByteArray watched;
        QTRY_VERIFY((watched += watch.readAllStandardOutput()).count('\n') > 6); // the header and readings
        prometheus.stop();
        scada.stop();
        QTRY_VERIFY(prometheus.idle() && scada.idle());
        watch.terminate(); // between two lines: its last reading ends first
        QVERIFY(watch.waitForFinished(10000));
        // Each change is the window's own, once, in the order it made them.
        QCOMPARE(plant.outputChanges("127.0.0.2"), masks);
    }

    void relayRefusesControllersThatAreNoTargets()
    {
        Plant plant;
        QVERIFY(plant.start());
        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.5"}));
        QSignalSpy notices(window.link.get(), &RelayLink::notice);
        QTRY_COMPARE(plant.gateway.metric(R"(zomar_relay_requests_total{result="not_a_target"})"), 1.0);
        QCOMPARE(window.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QTRY_COMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().toString(),
                 QStringLiteral("the gateway relays only to its targets, and 127.0.0.5 is none of them"));
        window.click("FrissGomb");
        QTRY_COMPARE(plant.gateway.metric(R"(zomar_relay_requests_total{result="not_a_target"})"), 2.0);
        QCOMPARE(notices.size(), 1); // said once
        QCOMPARE(plant.received("127.0.0.5"), 0);
    }

    // The option for a bench or a commissioning PC: the window's own book decides.
    void anyControllerWhenAllowed()
    {
        Plant plant;
        QVERIFY(plant.start({"--relay.any-controller"}));
        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.5"}));
        QTRY_COMPARE(window.panel(6), QStringLiteral("Van Kapcsolat"));
        // An address no controller can have is still refused.
        Window another;
        QVERIFY(another.start(plant.relay(), {"0.0.0.7"}));
        QTRY_COMPARE(plant.gateway.metric(R"(zomar_relay_requests_total{result="not_a_target"})"), 1.0);
    }

    // The window closes its link at once after an address change: the command still goes out.
    void addressChangeThroughTheRelay()
    {
        Plant plant;
        QVERIFY(plant.start({"--relay.any-controller"}));
        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.2"}));
        QTRY_COMPARE(window.panel(6), QStringLiteral("Van Kapcsolat"));
        window.prompts.expect(Prompts::Answer::Yes);
        window.prompts.expectInput("127.1.1.9");
        window.prompts.expect(Prompts::Answer::Ok);
        window.trigger("IPmegad");
        QCOMPARE(window.prompts.boxes.last().text, QStringLiteral("Az IP cím átírva, kis türelmet!"));
        QVERIFY(plant.sim.waitForOutput("address 127.0.0.2 127.1.1.9"));
        QTRY_COMPARE(plant.gateway.metric(R"(zomar_relay_requests_total{result="sent"})"), 1.0);
        QCOMPARE(window.prompts.problems(), QString());
    }

    // As over UDP: an answer of the controller asked before is no reply of the one asked now.
    void answersOfAnotherControllerAreDropped()
    {
        Plant plant;
        QVERIFY(plant.start());
        Window window;
        QVERIFY(window.start(plant.relay(), {"127.0.0.3", "127.0.0.4"}));
        window.choose(1); // the silent one, while the slow one's answer is still due
        QTRY_COMPARE_WITH_TIMEOUT(window.link->strayCount(), quint64(1), 5000);
        QCOMPARE(window.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QVERIFY(window.fo->state().versionReplyPending);
    }

    // The real program as a user starts it on the gateway's machine.
    void realWindowGoesThroughTheGateway_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("--via") << "option";
        QTest::newRow("ZOMAR_VIA") << "environment";
        QTest::newRow("port 100 taken, the default relay exists") << "fallback";
    }
    void realWindowGoesThroughTheGateway()
    {
        QFETCH(QString, way);
        Plant plant;
        QVERIFY(plant.start());
        QTemporaryDir config;
        QDir().mkpath(config.filePath("Zomar"));
        {
            QFile ini(config.filePath("Zomar/Zomar.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[Start]\nVezSzam=1\nIPCim=127.0.0.2\nIP%201=127.0.0.2\nIPNEV%201=Kaz\xC3\xA1n\n");
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", config.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QString program = QStringLiteral(ZOMAR_BINARY);
        QStringList arguments;
        // Port 100 in this test's own network namespace: the window has no other.
        QUdpSocket holder;
        if (way == "option") {
            arguments = {"--via", plant.relay()};
        } else if (way == "environment") {
            environment.insert("ZOMAR_VIA", plant.relay());
        } else {
            if (QProcess::execute("unshare", {"-m", "true"}) != 0)
                QSKIP("no right to build a mount namespace (run as root)");
            if (!holder.bind(QHostAddress(QHostAddress::AnyIPv4), 100, QAbstractSocket::DontShareAddress)
                && holder.error() != QAbstractSocket::AddressInUseError)
                QSKIP("port 100 cannot be held here (run as root)");
            arguments = {plant.dir.path(), program};
            program = QStringLiteral(WITH_DEFAULT_RELAY);
        }
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(program, arguments);
        QVERIFY(app.waitForStarted());
        // The version query, then the output-state query: the window is connected.
        QTRY_VERIFY_WITH_TIMEOUT(plant.gateway.metric(R"(zomar_relay_requests_total{result="answered"})") >= 2, 10000);
        QCOMPARE(plant.received("127.0.0.2"), 2);
        QTRY_VERIFY_WITH_TIMEOUT(catches(app.processId(), SIGTERM), 10000);
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        const QString said = QString::fromUtf8(app.readAllStandardError());
        QVERIFY2(!said.contains("cannot reach"), qPrintable(said));
        QCOMPARE(said.count("going through the gateway's relay at /run/zomar/relay"), way == "fallback" ? 1 : 0);
        QTRY_COMPARE(plant.gateway.metric("zomar_relay_connections"), 0.0);
    }
};

QTEST_MAIN(tst_Relay)
#include "tst_relay.moc"
