/*
 * Drives the monitor window through Rig to check how a controller becomes current. Only a position
 * picked in the Ciml list switches controller: a mouse pick, the wheel while the list has focus,
 * or an arrow key. Typing, opening the popup, or turning the wheel elsewhere chooses nothing. A
 * switch resets the version-dependent state and sends one version query. Each test builds its own
 * Rig, seeds stored keys and starts the window. It then reads back widgets, FoState, status panels
 * and the datagrams the fake link recorded. The file also checks that stored channel settings
 * reach the current controller's bars and labels, and that stored user text is shown as plain
 * text.
 */
#include "rig.h"
#include "monitor/channelframe.h"

#include <QLineEdit>
#include <QTest>
#include <QTimer>

class tst_Selection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row pairs a stored multiplier text with the full scale it must give Bar3, which the
    // rows put at 1023 times the multiplier: 2 gives 2046, 0.5 gives 511.5 and 0.01 gives 10.23.
    // Zero, negative, empty and non-numeric text all fall back to 1.
    void barFullScaleFollowsTheMultiplier_data()
    {
        QTest::addColumn<QString>("multiplier");
        QTest::addColumn<float>("maximum");
        QTest::newRow("0") << "0" << 1.0f;
        QTest::newRow("-3") << "-3" << 1.0f;
        QTest::newRow("empty") << "" << 1.0f;
        QTest::newRow("2") << "2" << 2046.0f;
        QTest::newRow("0.5") << "0.5" << 511.5f;
        QTest::newRow("0.01") << "0.01" << 10.23f;
        QTest::newRow("letters") << "abc" << 1.0f;
        // 1023 times 1e300 does not fit a float, so the row expects the largest finite float
        // rather than infinity.
        QTest::newRow("huge, held to single precision") << "1e300" << 3.40282347e38f;
    }
    void barFullScaleFollowsTheMultiplier()
    {
        QFETCH(QString, multiplier);
        Rig rig;
        // Stored keys count controllers and channels from one and widget names count from zero. So
        // the fourth channel of controller 2, keyed "2 4", shows on Bar3, ANNev3, ANMert3 and the
        // fourth KiDig box, with controller 2 the one shown after start.
        rig.storeBook(2, 1);
        rig.setStored("SZOR 2 4", multiplier);
        rig.setStored("NEV 2 4", "Nyomás");
        rig.setStored("MERT 2 4", "bar");
        rig.setStored("DNEV 2 4", "Szelep");
        rig.start();
        QTEST(rig.get<ChannelBar>("Bar3")->maximum(), "maximum");
        // Bar0's multiplier was not set here and it is expected at 1023, so only the channel that
        // was set changes its scale.
        QCOMPARE(rig.get<ChannelBar>("Bar0")->maximum(), 1023.0f);
        QCOMPARE(rig.get<QLabel>("ANNev3")->text(), QStringLiteral("Nyomás"));
        QCOMPARE(rig.get<QLabel>("ANMert3")->text(), QStringLiteral("bar"));
        QCOMPARE(rig.kiDig(3)->text(), QStringLiteral("Szelep"));
    }

    void choiceIdentifiesTheController()
    {
        Rig rig;
        rig.storeBook(3);
        Fo &fo = rig.startConnected(0x03);
        QVERIFY(rig.kiDig(0)->isChecked());
        auto *ciml = rig.get<QComboBox>("Ciml");
        // The index is set and activated(1) emitted as a pick in the list would do; the checks
        // expect the switch to the second controller, 127.0.0.3.
        ciml->setCurrentIndex(1);
        Q_EMIT ciml->activated(1);

        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.3"));
        QCOMPARE(fo.state().currentName, QStringLiteral("B"));
        QCOMPARE(rig.panel(1), QStringLiteral("IP:127.0.0.3"));
        QCOMPARE(rig.link.sent.last().host, QStringLiteral("127.0.0.3"));
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMVxxxx"));
        QVERIFY(fo.state().versionReplyPending);
        QCOMPARE(fo.state().firmwareText, QStringLiteral("???"));
        QCOMPARE(fo.state().typeCode, QStringLiteral("??"));
        QCOMPARE(rig.panel(4), QStringLiteral("Firm:??? "));
        QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: ???"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        // While no version is known, output box 0 is unticked and disabled, Line1 is shown and the
        // Spec menu is disabled.
        QVERIFY(!rig.kiDig(0)->isChecked());
        QVERIFY(!rig.kiDig(0)->isEnabled());
        QVERIFY(!rig.get("Line1")->isHidden());
        QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
    }

    // Every row is an address that is not four dotted numbers without blanks: a host name, a
    // trailing blank, an extra field or nothing at all.
    void unusableAddressTakesTheFailurePath_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << "";
        QTest::newRow("a name") << "kazan.local";
        QTest::newRow("blank after it") << "127.0.0.2 ";
        QTest::newRow("five fields") << "1.2.3.4.5";
    }
    void unusableAddressTakesTheFailurePath()
    {
        QFETCH(QString, address);
        Rig rig;
        rig.storeBook(1);
        rig.setStored("IP 1", address);
        Fo &fo = rig.start();
        // An empty sent list shows the query stopped before the link. No version reply is marked
        // as awaited, and no prompt box is raised for the bad address.
        QVERIFY(rig.link.sent.isEmpty());
        QVERIFY(!fo.state().versionReplyPending);
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QVERIFY(!rig.kiDig(0)->isEnabled());
        QVERIFY(rig.prompts.boxes.isEmpty());
        // A reply that comes anyway is not taken for the version.
        rig.link.arrive(QByteArray("ZOM105AD"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
    }

    void openingTheListStopsAutomaticRefreshAndEmptiesTheBars()
    {
        Rig rig;
        rig.storeBook(2);
        // A one-second period is stored so that clicking Ora starts the refresh timer, which
        // opening the list must then stop.
        rig.setStored("Timer", "1000");
        Fo &fo = rig.startConnected();
        fo.show();
        // The manual refresh is answered by two eight-byte replies. The first gives the high bits
        // and the second the low bits, so 0x03 and 0xFF make 0x3FF, which is 1023 on Bar2.
        rig.click("FrissGomb");
        rig.link.arrive(QByteArray(8, '\x03'));
        rig.link.arrive(QByteArray(8, '\xFF'));
        QCOMPARE(rig.get<ChannelBar>("Bar2")->value(), 1023.0f);
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        QVERIFY(fo.findChild<QTimer *>("Timer")->isActive());

        auto *ciml = rig.get<QComboBox>("Ciml");
        // Opening the popup alone switches to manual refresh. The timer stops, Kezi is ticked,
        // panel 3 reports automatic refresh off, and all eight bars drop to 0.
        ciml->showPopup();
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        QVERIFY(!fo.findChild<QTimer *>("Timer")->isActive());
        QVERIFY(rig.get<QRadioButton>("Kezi")->isChecked());
        for (int c = 0; c < 8; ++c)
            QCOMPARE(rig.get<ChannelBar>(QStringLiteral("Bar%1").arg(c))->value(), 0.0f);
        ciml->hidePopup();
        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.2")); // opening alone chooses nothing
    }

    // Rows cover a full stored name and a mere prefix of it. Each is ended by Return, Enter or Tab
    // leaving the field, and no row may complete, select or switch.
    void typingChoosesNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("key"); // then pressed in the field
        QTest::newRow("a whole name, Enter") << "Beta" << int(Qt::Key_Return);
        QTest::newRow("a whole name, leaving the field") << "Beta" << int(Qt::Key_Tab);
        QTest::newRow("a beginning is not completed, Enter") << "Be" << int(Qt::Key_Enter);
        QTest::newRow("a beginning, leaving the field") << "Be" << int(Qt::Key_Tab);
    }
    // Only a position chosen in the list makes a controller current.
    void typingChoosesNothing()
    {
        QFETCH(QString, typed);
        QFETCH(int, key);
        Rig rig;
        rig.storeBook(2);
        // The second controller is named Beta, so typing Beta matches a real entry and still must
        // not select it.
        rig.setStored("IPNEV 2", "Beta");
        Fo &fo = rig.startConnected();
        rig.showActive();
        auto *ciml = rig.get<QComboBox>("Ciml");
        // The count of datagrams so far is kept to show that the keys sent no new query.
        const qsizetype sent = rig.link.sent.size();
        ciml->setFocus();
        // Selecting all first makes the typed text replace the current entry instead of being
        // appended to it.
        ciml->lineEdit()->selectAll();
        QTest::keyClicks(ciml->lineEdit(), typed);
        QCOMPARE(ciml->currentText(), typed);
        // The key goes to whatever widget holds the focus at that moment, which the typing left in
        // the list's line edit.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(ciml->currentText(), typed);
        QCOMPARE(ciml->currentIndex(), 0);
        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.2"));
        QCOMPARE(rig.link.sent.size(), sent);
        // Panel 6 still reporting a connection confirms that the first controller was never left.
        QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
    }

    void wheelChoosesOnlyWithFocus_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<int>("position");
        QTest::newRow("another control has the focus: nothing changes") << false << 0;
        QTest::newRow("the list has the focus: the next controller") << true << 1;
    }
    void wheelChoosesOnlyWithFocus()
    {
        QFETCH(bool, focused);
        QFETCH(int, position);
        Rig rig;
        rig.storeBook(3);
        Fo &fo = rig.startConnected();
        rig.showActive();
        auto *ciml = rig.get<QComboBox>("Ciml");
        (focused ? static_cast<QWidget *>(ciml) : rig.get("FrissGomb"))->setFocus();
        const qsizetype sent = rig.link.sent.size();
        turnWheel(ciml, 1);
        QCOMPARE(ciml->currentIndex(), position);
        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.%1").arg(position + 2));
        QCOMPARE(rig.link.sent.size(), sent + (focused ? 1 : 0));
    }

    void userTextShowsAsTyped_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        QTest::newRow("input name") << "ANNev2" << "NEV 1 3";
        QTest::newRow("unit") << "ANMert2" << "MERT 1 3";
        QTest::newRow("address in panel 1") << "Status1" << "IP 1";
    }
    // Markup in a name is text: the label shows the tags, it does not render them.
    void userTextShowsAsTyped()
    {
        QFETCH(QString, label);
        QFETCH(QString, key);
        Rig rig;
        rig.storeBook(1);
        // Bold tags and an image tag with a source would both change the label if rendered, so a
        // plain-text label must show them literally.
        const QString markup = QStringLiteral("<b>Kazán</b><img src=\"x\">");
        rig.setStored(key, markup);
        rig.start();
        const auto *shown = rig.get<QLabel>(label);
        // endsWith rather than equality, because Status1 puts IP: before the stored address.
        QVERIFY(shown->text().endsWith(markup));
        QCOMPARE(shown->textFormat(), Qt::PlainText);
    }

    // Unlike opening the popup, the Down key on the focused list picks the next controller at once
    // and leaves automatic refresh running.
    void keyboardChoiceKeepsTheAutomaticMode()
    {
        Rig rig;
        rig.storeBook(2);
        rig.setStored("Timer", "1000");
        Fo &fo = rig.startConnected();
        fo.show();
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
        auto *ciml = rig.get<QComboBox>("Ciml");
        ciml->setFocus();
        QTest::keyClick(ciml, Qt::Key_Down);
        QCOMPARE(ciml->currentIndex(), 1);
        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.3"));
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMVxxxx"));
        QVERIFY(fo.findChild<QTimer *>("Timer")->isActive());
        // The 1000 ms period is shown in whole seconds with a leading blank, as " 1 s".
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss:  1 s"));
    }
};

// QTEST_MAIN creates the application the widgets need and runs the private slots in declaration
// order. Each _data slot feeds its rows to the slot of the same name without the suffix.
QTEST_MAIN(tst_Selection)
#include "tst_selection.moc"
