/*
 * Checks what the monitor window does when it starts from stored settings, and what it writes back
 * when it shuts down. Each test seeds the Rig's store and starts a Fo window. It then reads the
 * title, status panels, Ciml list, refresh mode, FoState and the fake link's recorded datagrams.
 * Shut-down tests then read the values committed to the store. The cases are: an empty store, a
 * stored position in and out of range, an automatic period that is kept but not resumed, a book
 * with no controllers, and a single save however the window closes.
 */
#include "rig.h"

#include <QTest>
#include <QTimer>

class tst_Startup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void firstRunWithAnEmptyStore()
    {
        Rig rig;
        Fo &fo = rig.start();
        QCOMPARE(fo.windowTitle(), QStringLiteral("ZOMar V  1. 0. 1"));
        QCOMPARE(rig.panel(1), QStringLiteral("IP:192.168.2.99"));
        QCOMPARE(rig.panel(2), QStringLiteral("Vezérlők: 1"));
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        auto *ciml = rig.get<QComboBox>("Ciml");
        QCOMPARE(ciml->count(), 1);
        QCOMPARE(ciml->itemText(0), QStringLiteral("Új Vezérlő"));
        QCOMPARE(ciml->currentIndex(), 0);
        QVERIFY(rig.get<QRadioButton>("Kezi")->isChecked());
        QVERIFY(!rig.get<QRadioButton>("Ora")->isChecked());
        // The default address is real: the fake link records the query and sends nothing.
        QCOMPARE(rig.link.sent.size(), 1);
        QCOMPARE(rig.link.sent[0].host, QStringLiteral("192.168.2.99"));
        QCOMPARE(rig.link.sent[0].bytes, QByteArray("ZOMVxxxx"));
        QCOMPARE(rig.get<QLabel>("ANNev0")->text(), QStringLiteral("Üres"));
        QCOMPARE(rig.get<QLabel>("ANMert7")->text(), QStringLiteral("?"));
        QCOMPARE(rig.kiDig(7)->text(), QStringLiteral("Üres"));
        QVERIFY(rig.store.committed.isEmpty()); // nothing is written before shut-down
    }

    // Aktual is read as a number even with a leading blank. -1, anything past the last of three
    // entries, and a large negative all fall back to position 0, whose address is 127.0.0.2.
    void storedPositionSelectsTheController_data()
    {
        QTest::addColumn<QString>("aktual");
        QTest::addColumn<int>("position");
        QTest::newRow("-1 takes the first entry") << "-1" << 0;
        QTest::newRow("\" 2\" takes the third") << " 2" << 2;
        QTest::newRow("beyond the list takes the first") << " 3" << 0;
        QTest::newRow("far negative takes the first") << "-200" << 0;
    }
    void storedPositionSelectsTheController()
    {
        QFETCH(QString, aktual);
        QFETCH(int, position);
        Rig rig;
        rig.storeBook(3);
        rig.setStored("Aktual", aktual);
        // IPCim names the third controller, yet the rows expect the chosen position's address, so
        // the position decides the address, not IPCim.
        rig.setStored("IPCim", "127.0.0.3");
        Fo &fo = rig.start();
        QCOMPARE(rig.get<QComboBox>("Ciml")->currentIndex(), position);
        const QString address = QStringLiteral("127.0.0.%1").arg(position + 2);
        QCOMPARE(fo.state().currentIp, address);
        QCOMPARE(rig.panel(1), "IP:" + address);
        QCOMPARE(rig.link.sent.last().host, address);
        // Exactly one query goes out at start, to the chosen controller.
        QCOMPARE(rig.link.sent.size(), 1);
    }

    void startsManualAfterAnAutomaticRun()
    {
        Rig rig;
        rig.storeBook(1);
        // The period is stored with a leading blank, the same form the window writes on shut-down.
        rig.setStored("Timer", " 2000");
        {
            Fo &fo = rig.start();
            QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
            // 2000 ms is shown as "  2 s": whole seconds with a leading blank.
            QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss:  2 s"));
            fo.close();
        }
        // Closing leaves the stored period untouched. The next start shows refresh off, with Kezi
        // ticked and the timer stopped, while FoState still holds 2000 ms.
        QCOMPARE(rig.stored("Timer"), QStringLiteral(" 2000"));
        Fo &fo = rig.start();
        QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
        QVERIFY(rig.get<QRadioButton>("Kezi")->isChecked());
        QVERIFY(!fo.findChild<QTimer *>("Timer")->isActive());
        QCOMPARE(fo.state().refreshPeriodMs, 2000);
    }

    void emptyBookStaysUsable()
    {
        Rig rig;
        // VezSzam " 0" gives an empty book: the list has no entries and index -1, and no query is
        // sent at start.
        rig.setStored("VezSzam", " 0");
        Fo &fo = rig.start();
        QCOMPARE(rig.get<QComboBox>("Ciml")->count(), 0);
        QCOMPARE(rig.get<QComboBox>("Ciml")->currentIndex(), -1);
        QCOMPARE(rig.panel(2), QStringLiteral("Vezérlők: 0"));
        QVERIFY(rig.link.sent.isEmpty());
        QCOMPARE(fo.state().typeCode, QStringLiteral("??"));
        QCOMPARE(fo.state().firmwareText, QStringLiteral("???"));
        rig.click("FrissGomb"); // goes to the stored address, still no crash
        QCOMPARE(rig.link.sent.size(), 1);
        // Nothing answered: no link is shown.
        for (int panel = 4; panel <= 6; ++panel)
            QCOMPARE(rig.panel(panel), QString());
        // Closing an empty book writes the count back unchanged and -1 as the current position.
        fo.close();
        QCOMPARE(rig.stored("VezSzam"), QStringLiteral(" 0"));
        QCOMPARE(rig.stored("Aktual"), QStringLiteral("-1"));
    }

    // Row 0 closes the window and row 1 triggers the Ki action; both must end in the same single
    // save.
    void shutDownSavesEverything_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("close box") << 0;
        QTest::newRow("Kilépés") << 1;
    }
    void shutDownSavesEverything()
    {
        QFETCH(int, how);
        Rig rig;
        rig.storeBook(3, 1);
        rig.setStored("Timer", "2500");
        Fo &fo = rig.start();
        fo.show();
        rig.get<QComboBox>("Ciml")->setCurrentIndex(2);
        fo.Ciml_Click();
        if (how == 0)
            fo.close();
        else
            rig.action("Ki")->trigger();
        QVERIFY(!fo.isVisible());
        // One commit and one link close, whichever way was taken. Numbers are written with a
        // leading blank, so the stored 2500 comes back as " 2500" and position 2 as " 2". The
        // book's names and multipliers are written too.
        QCOMPARE(rig.store.commits, 1);
        QCOMPARE(rig.link.closeCount, 1);
        QCOMPARE(rig.stored("Aktual"), QStringLiteral(" 2"));
        QCOMPARE(rig.stored("IPCim"), QStringLiteral("127.0.0.4"));
        QCOMPARE(rig.stored("VezSzam"), QStringLiteral(" 3"));
        QCOMPARE(rig.stored("Timer"), QStringLiteral(" 2500"));
        QCOMPARE(rig.stored("IPNEV 3"), QStringLiteral("C"));
        QCOMPARE(rig.stored("SZOR 3 8"), QStringLiteral("1"));
        // A second close does not save again.
        fo.Form_Unload();
        QCOMPARE(rig.store.commits, 1);
    }
};

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
