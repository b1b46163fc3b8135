#include "rig.h"
#include "monitor/channelframe.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QTest>

class tst_Accessibility : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void barsReportValueAndRange()
    {
        Rig rig;
        rig.storeBook(1);
        rig.setStored("SZOR 1 3", "0.01");
        rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(QByteArray(8, '\x02'));
        rig.link.arrive(QByteArray(8, '\x00'));
        QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(rig.get("Bar2"));
        QVERIFY(bar);
        QCOMPARE(bar->role(), QAccessible::ProgressBar);
        QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Bemenet 2"));
        QAccessibleValueInterface *value = bar->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->currentValue().toFloat(), 5.12f);
        QCOMPARE(value->maximumValue().toFloat(), 10.23f);
        QCOMPARE(value->minimumValue().toFloat(), 0.0f);
    }

    void everyControlHasAName()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        const auto widgets = fo.findChildren<QWidget *>();
        int checked = 0;
        for (QWidget *widget : widgets) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget)
                || qobject_cast<ChannelBar *>(widget) || widget->objectName().startsWith("Status")
                || widget->objectName() == "Kep";
            if (!control || widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
            QVERIFY2(iface, qPrintable(widget->objectName()));
            QVERIFY2(!iface->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(widget->objectName()));
            ++checked;
        }
        QVERIFY(checked >= 8 + 8 + 4 + 1 + 1 + 5);
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.get("Status6"))->text(QAccessible::Name),
                 QStringLiteral("Van Kapcsolat"));
    }

    void f5RefreshesWhileTheButtonIsEnabled()
    {
        Rig rig;
        rig.storeBook(1);
        rig.setStored("Timer", "60000");
        Fo &fo = rig.startConnected();
        fo.show();
        QVERIFY(QTest::qWaitForWindowActive(&fo));
        const int sent = rig.link.sent.size();
        QTest::keyClick(&fo, Qt::Key_F5);
        QTRY_COMPARE(rig.link.sent.size(), sent + 1);
        QVERIFY(rig.link.lastBytes().startsWith("ZOME"));

        QTest::mouseClick(rig.get("Ora"), Qt::LeftButton); // automatic: the button is disabled
        QTest::keyClick(&fo, Qt::Key_F5);
        QTest::qWait(150);
        QCOMPARE(rig.link.sent.size(), sent + 1);
    }
};

QTEST_MAIN(tst_Accessibility)
#include "tst_accessibility.moc"
