/*
 * Checks how the eight output boxes reach the controller and how they are read back. The tests
 * tick boxes through the Rig, press the refresh or query button, and read the last datagram
 * recorded by rig.link. Replies injected with rig.link.arrive then drive the box states. A failed
 * send must reset and disable the boxes.
 */
#include "rig.h"

#include <QTest>

class tst_Outputs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tickedBoxesTravelWithTheNextRefresh()
    {
        Rig rig;
        rig.storeBook(1);
        rig.startConnected();
        const int sent = rig.link.sent.size();
        rig.clickOutput(1);
        rig.clickOutput(3);
        QCOMPARE(rig.link.sent.size(), sent); // ticking alone sends nothing
        rig.click("FrissGomb");
        // Outputs 1 and 3 make the mask 2 + 8 = 0x0A, carried in the fifth byte.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\x0Axxx", 8));
    }

    void queryButtonReadsTheOutputsBack()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected(0x00);
        rig.click("Lekerd");
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMBxxxx"));
        QCOMPARE(rig.link.sent.last().host, QStringLiteral("127.0.0.2"));
        QVERIFY(fo.state().bitReplyPending);
        rig.clickOutput(5); // ticked before the reply: the reply wins
        // The second byte holds the output states; 0xDF has every bit set except bit 5, so only
        // box 5 ends up unticked.
        rig.link.arrive(QByteArray("Z\xDFxxxxxx", 8));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(rig.kiDig(i)->isChecked(), i != 5);
        rig.click("Lekerd");
        rig.link.arrive(QByteArray("Z\xFFxxxxxx", 8));
        for (int i = 0; i < 8; ++i)
            QVERIFY(rig.kiDig(i)->isChecked());
    }

    void failedQueryShowsTheLinkDown()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected(0xFF);
        // Makes the next send fail, which here is the query that follows.
        rig.link.failNextSends = 1;
        rig.click("Lekerd");
        QVERIFY(!fo.state().bitReplyPending);
        QCOMPARE(fo.state().typeCode, QStringLiteral("??"));
        QCOMPARE(fo.state().firmwareText, QStringLiteral("???"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        for (int i = 0; i < 8; ++i) {
            QVERIFY(!rig.kiDig(i)->isChecked());
            QVERIFY(!rig.kiDig(i)->isEnabled());
        }
        // The failure is shown only in the status bar; no message box is opened.
        QVERIFY(rig.prompts.boxes.isEmpty());
        // With no new identification the next refresh switches every output off.
        rig.click("FrissGomb");
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\0xxx", 8));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
    }
};

QTEST_MAIN(tst_Outputs)
#include "tst_outputs.moc"
