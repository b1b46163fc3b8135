/*
 * Checks manual and automatic refresh. The tests cover the datagram each refresh sends and the
 * follow-up for a pending reading pair. They check the radio buttons that switch the timer and the
 * texts on status panel 3. They also check the period prompt, including its range, rounding and
 * cancel handling, and the reduced view left after a failed send. Stored settings are set on the
 * Rig before start, and timer state is read from the QTimer named "Timer".
 */
#include "rig.h"
#include "book/setupdialog.h"

#include <QTest>
#include <QTimer>

class tst_Refresh : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void queryCarriesTheTickedOutputs()
    {
        Rig rig;
        rig.storeBook(1);
        rig.startConnected();
        rig.clickOutput(0);
        rig.clickOutput(2);
        rig.click("FrissGomb");
        QCOMPARE(rig.link.sent.last().host, QStringLiteral("127.0.0.2"));
        // Ticking outputs 0 and 2 gives the mask 1 + 4 = 0x05.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\x05xxx", 8));

        // A refresh while the pair is open asks for the low bytes again.
        rig.link.arrive(QByteArray(8, '\0'));
        // The zero reply fills the first half of the pair, and the follow-up "ZOMA" repeats the
        // current mask.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMA\x05xxx", 8));
        rig.clickOutput(0);
        rig.clickOutput(2);
        rig.click("FrissGomb");
        // Unticking both boxes before the next refresh sends a zero mask.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMA\0xxx", 8));
    }

    void optionClickRunsItsHandler_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("space"); // Space on the focused button, else a mouse click
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("buttons");
        // Clicking a radio button that is already checked does not toggle it, so the Kezi rows
        // show that the click alone must run the handler.
        QTest::newRow("Manuális, already selected, mouse") << "Kezi" << false << "Aut.Friss: Ki" << true;
        QTest::newRow("Manuális, already selected, Space") << "Kezi" << true << "Aut.Friss: Ki" << true;
        QTest::newRow("Automatikus, mouse") << "Ora" << false << "Aut.Friss:  2 s" << false;
        QTest::newRow("Automatikus, Space") << "Ora" << true << "Aut.Friss:  2 s" << false;
    }
    // After the setup dialog closes the buttons wait for a choice; a click on either option answers.
    void optionClickRunsItsHandler()
    {
        QFETCH(QString, option);
        QFETCH(bool, space);
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", "2000");
        Fo &fo = rig.startConnected();
        rig.showActive();
        // Closing the setup dialog disables the refresh buttons until an option is chosen.
        const auto setup = fo.createSetupDialog();
        setup->show();
        setup->close();
        QVERIFY(!rig.get("FrissGomb")->isEnabled());

        auto *button = rig.get<QRadioButton>(option);
        if (space) {
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
        }
        QVERIFY(button->isChecked());
        QTEST(rig.panel(3), "mode");
        QTEST(rig.get("FrissGomb")->isEnabled(), "buttons");
        QTEST(rig.get("Lekerd")->isEnabled(), "buttons");
        QCOMPARE(fo.findChild<QTimer *>("Timer")->isActive(), option == "Ora");
    }

    void refreshWithUnknownTypeLeavesTheView()
    {
        Rig rig;
        rig.storeBook(1);
        rig.start();
        rig.click("FrissGomb");
        // With no identified controller the refresh still goes out, but with a zero mask.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\0xxx", 8));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QVERIFY(!rig.kiDig(0)->isEnabled());
        QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
    }

    void failedRefreshShowsTheReducedView()
    {
        Rig rig;
        rig.storeBook(1);
        // 0x09 has bits 0 and 3 set, which are the boxes checked later in this test.
        Fo &fo = rig.startConnected(0x09);
        rig.link.failNextSends = 1;
        rig.click("FrissGomb");

        QCOMPARE(rig.panel(4), QStringLiteral("Firm:??? "));
        QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: ???"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
        QVERIFY(!rig.get("Line1")->isHidden());
        QVERIFY(!rig.kiDig(0)->isEnabled());
        QVERIFY(!rig.get("Frame5")->isEnabled());
        // Unlike the full disconnected view, ticks, texts and flags stay.
        QVERIFY(rig.kiDig(0)->isChecked());
        QVERIFY(rig.kiDig(3)->isChecked());
        QCOMPARE(fo.state().typeCode, QStringLiteral("AD"));
        QCOMPARE(fo.state().firmwareText, QStringLiteral("1.0.5"));
        QCOMPARE(rig.prompts.boxes.size(), 0);

        // So the next refresh that goes out shows the connected view again at once.
        rig.click("FrissGomb");
        // The mask is still 0x09 because the failed send left the ticks in place.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\x09xxx", 8));
        QCOMPARE(rig.panel(4), QStringLiteral("Firm: 1.0.5"));
        QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
        QVERIFY(rig.kiDig(0)->isEnabled());
        for (const char *name : {"Frame5", "ANNev5", "ANErtek5", "ANMert5"})
            QVERIFY2(rig.get(name)->isEnabled(), name);
    }

    void periodPrompt_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("periodMs");
        // Answers above 60 or below 0 become one second, text that is not a number gives 0, and an
        // empty answer counts as cancel.
        QTest::newRow("60") << "60" << 60000;
        QTest::newRow("-1 becomes one second") << "-1" << 1000;
        QTest::newRow("61 becomes one second") << "61" << 1000;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("2.5") << "2.5" << 2500;
        QTest::newRow("letters give 0") << "abc" << 0;
        QTest::newRow("cancel keeps the old period") << "" << 7000;
        // 0.0025 s is 2.5 ms, which rounds half to even and gives 2.
        QTest::newRow("half a millisecond goes to even") << "0.0025" << 2;
    }
    void periodPrompt()
    {
        QFETCH(QString, answer);
        Rig rig;
        rig.storeBook(1);
        // The stored period has a leading space, and the panel still shows 7 seconds.
        rig.setStored("Timer", " 7000");
        Fo &fo = rig.start();
        rig.get<QRadioButton>("Ora")->click();
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss:  7 s"));

        // The answer is queued before the action, because the prompt is answered while the trigger
        // runs.
        rig.prompts.expectInput(answer);
        rig.action("Frissido")->trigger();

        QCOMPARE(rig.prompts.inputs.size(), 1);
        QCOMPARE(rig.prompts.inputs[0].prompt, QStringLiteral("A frissítés gyakorisága s-ben (0-60)"));
        QCOMPARE(rig.prompts.inputs[0].title, QStringLiteral("ZOMAR"));
        // The prompt offers "1" whatever the current period is.
        QCOMPARE(rig.prompts.inputs[0].defaultText, QStringLiteral("1"));
        QTEST(int(fo.state().refreshPeriodMs), "periodMs");
        // The new period waits for the automatic mode; until then the refresh is manual.
        QVERIFY(rig.get<QRadioButton>("Kezi")->isChecked());
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        QVERIFY(rig.get("FrissGomb")->isEnabled());
        QVERIFY(!fo.findChild<QTimer *>("Timer")->isActive());
        QCOMPARE(rig.prompts.problems(), QString());
    }

    void automaticModeText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("panel");
        QTest::newRow("3000 ms") << " 3000" << "Aut.Friss:  3 s";
        QTest::newRow("2500 ms") << "2500" << "Aut.Friss:  2.5 s";
        // Fractions under a second appear without a leading zero, so 500 ms shows as ".5".
        QTest::newRow("500 ms") << " 500" << "Aut.Friss:  .5 s";
        QTest::newRow("0 ms") << " 0" << "Aut.Friss:  0 s";
    }
    void automaticModeText()
    {
        QFETCH(QString, stored);
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", stored);
        rig.start();
        const int sent = rig.link.sent.size();
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        QTEST(rig.panel(3), "panel");
        QVERIFY(!rig.get("FrissGomb")->isEnabled());
        QVERIFY(!rig.get("Lekerd")->isEnabled());
        QCOMPARE(rig.link.sent.size(), sent); // choosing the mode sends nothing
    }

    void timerRefreshesUntilManual()
    {
        Rig rig;
        rig.storeBook(1);
        // A 20 ms period lets QTRY see a timer-driven refresh quickly.
        rig.setStored("Timer", " 20");
        Fo &fo = rig.startConnected();
        auto *timer = fo.findChild<QTimer *>("Timer");
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 20);
        QTRY_VERIFY(rig.link.lastBytes().startsWith("ZOME"));

        QTest::mouseClick(rig.get("Kezi"), Qt::LeftButton);
        QVERIFY(!timer->isActive());
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        QVERIFY(rig.get("FrissGomb")->isEnabled());
        QVERIFY(rig.get("Lekerd")->isEnabled());
    }

    void periodZeroNeverFires()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.start();
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        // Interval 0 means stopped, not "on every pass of the event loop".
        QVERIFY(!fo.findChild<QTimer *>("Timer")->isActive());
        const int sent = rig.link.sent.size();
        // The wait lets the event loop run, so a timer firing at interval 0 would show up as new
        // sends.
        QTest::qWait(30);
        QCOMPARE(rig.link.sent.size(), sent);
    }
};

QTEST_MAIN(tst_Refresh)
#include "tst_refresh.moc"
