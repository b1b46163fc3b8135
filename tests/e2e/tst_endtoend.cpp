#include "book/controllerbook.h"
#include "book/setupdialog.h"
#include "platform/udplink.h"
#include "realwindow.h"
#include "simprocess.h"
#include "testbooks.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// The real client (real UDP link, real settings file, real window offscreen)
// against the real simulator, with nothing between them.
struct EndToEnd : RealWindow<UdpLink> {
    SimProcess sim;

    bool start(const QStringList &simOptions)
    {
        return startSimulator(simOptions) && startClient();
    }

    bool startSimulator(const QStringList &options)
    {
        return sim.start(QStringList{"--controller", "127.0.0.2", "--controller", "127.0.0.3", "--seed", "7",
                                     "--restart-delay", "300"}
                         + options);
    }

    bool startClient()
    {
        return open(windowBook({QStringLiteral("Kazán"), QStringLiteral("Üvegház")}, {"127.0.0.2", "127.0.0.3"}),
                    "127.0.0.2", [this] { return std::make_unique<UdpLink>(sim.port(), freeUdpPort()); });
    }
};

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void identification()
    {
        EndToEnd e2e;
        QVERIFY(e2e.startSimulator({}));
        QCOMPARE(e2e.sim.control("set outputs 127.0.0.2 0x81"), QByteArray("outputs 127.0.0.2 129"));
        QVERIFY(e2e.startClient());
        QTRY_COMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
        QCOMPARE(e2e.panel(4), QStringLiteral("Firm: 1.0.5"));
        QCOMPARE(e2e.panel(5), QStringLiteral("Vezérlő: AD"));
        QTRY_VERIFY(e2e.kiDig(0)->isChecked() && e2e.kiDig(7)->isChecked());
        for (int i = 1; i < 7; ++i)
            QVERIFY(!e2e.kiDig(i)->isChecked());
    }

    void unknownTypeStaysDisconnected()
    {
        EndToEnd e2e;
        QVERIFY(e2e.start({"--type", "AB", "-v"}));
        QTRY_VERIFY(!e2e.fo->state().versionReplyPending); // the reply came and was handled
        QCOMPARE(e2e.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QCOMPARE(e2e.panel(5), QStringLiteral("Vezérlő: ???"));
        QVERIFY(!e2e.kiDig(0)->isEnabled());
    }

    void refreshOutputsAndReadBack()
    {
        EndToEnd e2e;
        QVERIFY(e2e.start({}));
        const int readings[8] = {0, 1023, 512, 1023, 256, 255, 1, 700};
        for (int c = 0; c < 8; ++c)
            QVERIFY(!e2e.sim.control(QStringLiteral("set input 127.0.0.2 %1 %2").arg(c).arg(readings[c]).toLatin1())
                         .startsWith("error"));
        QTRY_COMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
        QTRY_VERIFY(!e2e.fo->state().bitReplyPending);

        e2e.clickOutput(1);
        e2e.clickOutput(3);
        e2e.click("FrissGomb");
        QTRY_COMPARE(e2e.value(7), QStringLiteral("700"));
        const QStringList expected{"0", "10.23", "512", "1023", "256", "255", "1", "700"};
        for (int c = 0; c < 8; ++c)
            QCOMPARE(e2e.value(c), expected[c]);
        const auto background = [&](int c) {
            return e2e.get<QLabel>(QStringLiteral("ANErtek%1").arg(c))->palette().color(QPalette::Window);
        };
        QCOMPARE(background(1), QColor(255, 0, 0));
        QCOMPARE(background(3), QColor(255, 0, 0));
        QCOMPARE(background(2), QColor(64, 0, 64));
        QCOMPARE(e2e.sim.control("get outputs 127.0.0.2"), QByteArray("outputs 127.0.0.2 10"));

        // Outputs changed at the controller are read back by "Bit lekérdezés".
        QCOMPARE(e2e.sim.control("set outputs 127.0.0.2 0x55"), QByteArray("outputs 127.0.0.2 85"));
        e2e.click("Lekerd");
        QTRY_VERIFY(e2e.kiDig(0)->isChecked() && !e2e.kiDig(1)->isChecked() && e2e.kiDig(6)->isChecked());
        QVERIFY(!e2e.kiDig(3)->isChecked());
    }

    void automaticRefreshFollowsASignalDespiteLosses_data()
    {
        QTest::addColumn<QString>("drop");
        QTest::newRow("clean network") << "0";
        QTest::newRow("30 % of replies lost") << "0.3";
    }
    void automaticRefreshFollowsASignalDespiteLosses()
    {
        QFETCH(QString, drop);
        EndToEnd e2e;
        // Every sample of input 2 lies in 200..300, so a reading joined from the
        // halves of two samples (0 + 256..300, 256 + 200..255) falls outside it.
        // The period stays well above the round trip: a refresh sent before the
        // last reply came would pair replies with the wrong queries, which the
        // protocol, having no sequence numbers, cannot prevent.
        QVERIFY(e2e.start({"--drop", drop, "--input", "2=ramp,period=0.05,min=200,max=300"}));
        QTRY_COMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
        QList<int> shown;
        connect(e2e.link.get(), &ControllerLink::datagramArrived, this, [&] {
            const FoState &state = e2e.fo->state();
            if (state.analogCycleComplete && state.lastCommand.startsWith("ZOMA"))
                shown.append(state.analogReadings[2]);
        });
        e2e.prompts.expectInput("0.1");
        e2e.trigger("Frissido");
        QCOMPARE(e2e.fo->state().refreshPeriodMs, 100);
        QTest::mouseClick(e2e.get("Ora"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 25, 30000);
        QTest::mouseClick(e2e.get("Kezi"), Qt::LeftButton);
        for (int reading : shown)
            QVERIFY2(reading >= 200 && reading <= 300, qPrintable(QString::number(reading)));
        QVERIFY(QSet<int>(shown.cbegin(), shown.cend()).size() > 5); // the display follows the signal
        QCOMPARE(e2e.prompts.problems(), QString());
    }

    void restart()
    {
        EndToEnd e2e;
        QVERIFY(e2e.start({}));
        QTRY_COMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
        e2e.prompts.expect(Prompts::Answer::Yes);
        e2e.trigger("Res");
        QCOMPARE(e2e.panel(6), QStringLiteral("Újraindítva!"));
        QCOMPARE(e2e.prompts.boxes.last().text, QStringLiteral("A Vezérlő újraindul, kérem várjon egy kicsit!"));
        QVERIFY(e2e.sim.waitForOutput("restart 127.0.0.2"));
        // Silent while restarting, then answering again.
        QVERIFY(!e2e.sim.control("set input 127.0.0.2 0 321").startsWith("error"));
        // Each refresh waits for its pair: a refresh sent before the last reply
        // came would pair replies with the wrong queries.
        bool answered = false;
        for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
            e2e.click("FrissGomb");
            answered = QTest::qWaitFor([&] { return e2e.value(0) == QLatin1String("321"); }, 1000);
        }
        QVERIFY(answered);
        QCOMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
    }

    void addressChange()
    {
        EndToEnd e2e;
        QVERIFY(e2e.start({}));
        QTRY_COMPARE(e2e.panel(6), QStringLiteral("Van Kapcsolat"));
        e2e.prompts.expect(Prompts::Answer::Yes);
        e2e.prompts.expectInput("127.1.1.9");
        e2e.prompts.expect(Prompts::Answer::Ok);
        e2e.trigger("IPmegad");
        QCOMPARE(e2e.prompts.boxes.last().text, QStringLiteral("Az IP cím átírva, kis türelmet!"));
        QCOMPARE(e2e.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QCOMPARE(e2e.starter.started.size(), 1); // the flush, faked
        QVERIFY(e2e.sim.waitForOutput("address 127.0.0.2 127.1.1.9"));

        // The book still holds the old address; the user enters the new one and chooses the controller again.
        const std::unique_ptr<SetupDialog> setup = e2e.fo->createSetupDialog();
        setup->show();
        auto *svezl = setup->findChild<QComboBox *>("Svezl");
        svezl->setCurrentIndex(0);
        Q_EMIT svezl->activated(0);
        // The dialog shows the zero octets empty; the new address has none.
        QTest::keyClick(setup->findChild<QLineEdit *>("SIP2"), '1');
        QTest::keyClick(setup->findChild<QLineEdit *>("SIP3"), '1');
        QTest::keyClick(setup->findChild<QLineEdit *>("SIP4"), Qt::Key_Backspace);
        QTest::keyClick(setup->findChild<QLineEdit *>("SIP4"), '9');
        QTest::mouseClick(setup->findChild<QPushButton *>("Adas"), Qt::LeftButton);
        setup->close();
        QCOMPARE(e2e.fo->state().book.entry(1).ipAddress, QStringLiteral("127.1.1.9"));
        auto *ciml = e2e.get<QComboBox>("Ciml");
        // The controller answers at its new address once it has restarted.
        bool connected = false;
        for (int attempt = 0; attempt < 10 && !connected; ++attempt) {
            ciml->setCurrentIndex(0);
            Q_EMIT ciml->activated(0);
            connected = QTest::qWaitFor([&] { return e2e.panel(6) == QLatin1String("Van Kapcsolat"); }, 500);
        }
        QVERIFY(connected);
        QCOMPARE(e2e.panel(1), QStringLiteral("IP:127.1.1.9"));
        QCOMPARE(e2e.prompts.problems(), QString());
    }
};

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
