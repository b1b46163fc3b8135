/*
 * Checks what assistive technology gets from the monitoring window and the setup dialog: names,
 * values and roles through QAccessible, plus keyboard access to the menus and the F5 refresh. Each
 * test stores book entries in Rig before starting, then queries accessible interfaces of widgets
 * found by object name, or sends keys to the shown window.
 */
#include "rig.h"
#include "book/setupdialog.h"
#include "monitor/channelframe.h"

#include <QAccessible>
#include <QLineEdit>
#include <QMenuBar>
#include <QTest>

class tst_Accessibility : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void barsReadAsTheirChannelAndValue()
    {
        Rig rig;
        rig.storeBook(2);
        // The stored channel numbers are one above the widget index, so "NEV 1 3" names Bar2 of
        // the first controller, "A".
        rig.setStored("NEV 1 3", "Füstgáz");
        rig.setStored("MERT 1 3", "°C");
        rig.setStored("SZOR 1 3", "0.01");
        rig.setStored("NEV 2 3", "Nyomás");
        rig.startConnected();
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(rig.get("Bar2"));
        QCOMPARE(bar->role(), QAccessible::ProgressBar);
        QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Füstgáz"));
        // Before any reading, the value is "-".
        QCOMPARE(bar->text(QAccessible::Value), QStringLiteral("-"));

        rig.click("FrissGomb");
        // Two replies arrive after the refresh: all bytes 0x02, then all bytes 0x00.
        rig.link.arrive(QByteArray(8, '\x02'));
        rig.link.arrive(QByteArray(8, '\x00'));
        const QString shown = rig.get<QLabel>("ANErtek2")->text();
        QVERIFY(shown.startsWith("5") && shown.endsWith("12"));
        // The accessible value and description are the label's text with the stored unit appended.
        QCOMPARE(bar->text(QAccessible::Value), shown + QStringLiteral(" °C"));
        QCOMPARE(bar->text(QAccessible::Description), shown + QStringLiteral(" °C"));
        // Read-only: nothing a reader could offer to change it.
        QVERIFY(!bar->valueInterface());
        QVERIFY(!bar->actionInterface() || bar->actionInterface()->actionNames().isEmpty());

        auto *ciml = rig.get<QComboBox>("Ciml");
        ciml->setCurrentIndex(1);
        // Choosing the second controller renames the bar from that controller's "NEV 2 3" entry.
        Q_EMIT ciml->activated(1);
        QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Nyomás"));
    }

    void namesSayWhatTheControlIs()
    {
        Rig rig;
        rig.storeBook(1);
        rig.setStored("DNEV 1 4", "Szivattyú");
        rig.startConnected();
        const auto name = [&](const QString &object) {
            return QAccessible::queryAccessibleInterface(rig.get(object))->text(QAccessible::Name);
        };
        QCOMPARE(name("Ciml"), QStringLiteral("Telepített vezérlők"));
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.get("Ciml"))->text(QAccessible::Value),
                 QStringLiteral("A"));
        // As with the bars, "DNEV 1 4" names KiDig3. The accessible name prefixes the output
        // number, while the button shows the bare name.
        QCOMPARE(name("KiDig3"), QStringLiteral("3. kimenet: Szivattyú"));
        QCOMPARE(rig.kiDig(3)->text(), QStringLiteral("Szivattyú"));
        // An output with no stored name is read as "Üres".
        QCOMPARE(name("KiDig0"), QStringLiteral("0. kimenet: Üres"));
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.get("Status"))->role(), QAccessible::StatusBar);

        std::unique_ptr<SetupDialog> setup = rig.fo->createSetupDialog();
        QStringList fields;
        for (QLineEdit *field : setup->findChildren<QLineEdit *>())
            fields << QAccessible::queryAccessibleInterface(field)->text(QAccessible::Name);
        // All 37 fields must carry names, and no two may share one.
        QCOMPARE(fields.size(), 37);
        QCOMPARE(QSet<QString>(fields.begin(), fields.end()).size(), fields.size());
        const auto setupName = [&](const QString &object) {
            return QAccessible::queryAccessibleInterface(setup->findChild<QWidget *>(object))->text(QAccessible::Name);
        };
        QCOMPARE(setupName("Svezl"), QStringLiteral("Vezérlők"));
        QCOMPARE(setupName("SIP2"), QStringLiteral("IP cím 2. tag"));
        QCOMPARE(setupName("Smegn3"), QStringLiteral("3. csatorna megnevezése"));
        QCOMPARE(setupName("Sszorzo3"), QStringLiteral("3. csatorna szorzója"));
        QCOMPARE(setupName("Segys3"), QStringLiteral("3. csatorna mértékegysége"));
        QCOMPARE(setupName("Sdigit3"), QStringLiteral("3. kimenet neve"));
        // Label numbers do not follow field numbers, so each buddy link is checked by name.
        QCOMPARE(setup->findChild<QLabel *>("Label13")->buddy(), setup->findChild<QWidget *>("Smegn3"));
        QCOMPARE(setup->findChild<QLabel *>("Label3")->buddy(), setup->findChild<QWidget *>("Sszorzo0"));
    }

    void keysOpenTheMenus_data()
    {
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QString>("refresh");
        QTest::newRow("F10 opens Fájl") << QKeyCombination(Qt::Key_F10) << true << "File" << "Aut.Friss:  .5 s";
        QTest::newRow("Alt+F opens Fájl") << (Qt::ALT | Qt::Key_F) << true << "File" << "Aut.Friss:  .5 s";
        // Opening Beállítás or Speciális ends the automatic refresh; opening Fájl does not.
        QTest::newRow("Alt+B opens Beállítás, ending the automatic refresh")
            << (Qt::ALT | Qt::Key_B) << true << "Be" << "Aut.Friss: Ki";
        QTest::newRow("Alt+S opens Speciális, ending the automatic refresh")
            << (Qt::ALT | Qt::Key_S) << true << "Spec" << "Aut.Friss: Ki";
        // When disconnected, Speciális is disabled, so Alt+S must open nothing and leave the
        // refresh running.
        QTest::newRow("Alt+S opens nothing while Speciális is disabled")
            << (Qt::ALT | Qt::Key_S) << false << "" << "Aut.Friss:  .5 s";
    }
    void keysOpenTheMenus()
    {
        QFETCH(QKeyCombination, key);
        QFETCH(bool, connected);
        QFETCH(QString, menu);
        QFETCH(QString, refresh);
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", "500");
        Fo &fo = connected ? rig.startConnected() : rig.start();
        fo.show();
        QVERIFY(QTest::qWaitForWindowActive(&fo));
        // Clicking Ora starts the automatic refresh, whose 500 ms interval the panel shows as " .5
        // s".
        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);

        QTest::keyClick(&fo, key.key(), key.keyboardModifiers());
        if (menu.isEmpty()) {
            // A short wait lets a wrongly opened menu appear before it is checked for.
            QTest::qWait(50);
            QVERIFY(!rig.menu("Spec")->isVisible());
        } else {
            QTRY_VERIFY(rig.menu(menu)->isVisible());
            QCOMPARE(rig.menu(menu)->title(), rig.menu(menu)->menuAction()->text());
            // The titles carry no '&', yet Alt+F still opens the menu, so the shortcut does not
            // come from an ampersand mnemonic.
            QVERIFY(!rig.menu(menu)->title().contains(u'&'));
            rig.menu(menu)->close();
        }
        QCOMPARE(rig.panel(3), refresh);
    }

    void everyControlHasAName()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        const auto widgets = fo.findChildren<QWidget *>();
        int checked = 0;
        for (QWidget *widget : widgets) {
            // Buttons, combo boxes, channel bars, the status panels and "Kep" count as controls.
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget)
                || qobject_cast<ChannelBar *>(widget) || widget->objectName().startsWith("Status")
                || widget->objectName() == "Kep";
            // Unnamed widgets and Qt's internal "qt_" children are skipped.
            if (!control || widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
            QVERIFY2(iface, qPrintable(widget->objectName()));
            QVERIFY2(!iface->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(widget->objectName()));
            ++checked;
        }
        // Requiring at least 27 checks keeps the filter from quietly matching too few widgets.
        QVERIFY(checked >= 8 + 8 + 4 + 1 + 1 + 5);
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.get("Status6"))->text(QAccessible::Name),
                 QStringLiteral("Van Kapcsolat"));
    }

    void f5RefreshesWhileTheButtonIsEnabled()
    {
        Rig rig;
        rig.storeBook(1);
        // A 60-second interval keeps the automatic refresh from sending during the short waits
        // below.
        rig.setStored("Timer", "60000");
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowActive(&fo));
        const int sent = rig.link.sent.size();
        QTest::keyClick(&fo, Qt::Key_F5);
        // QTRY_COMPARE waits until the shortcut's send has been delivered.
        QTRY_COMPARE(rig.link.sent.size(), sent + 1);
        QVERIFY(rig.link.lastBytes().startsWith("ZOME"));

        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton); // automatic: the button is disabled
        QTest::keyClick(&fo, Qt::Key_F5);
        // After the wait, the count must still be one higher: a disabled button also blocks F5.
        QTest::qWait(150);
        QCOMPARE(rig.link.sent.size(), sent + 1);
    }
};

QTEST_MAIN(tst_Accessibility)
#include "tst_accessibility.moc"
