// Datagrams from another sender than the controller's address and port, over the real link and store.
#include "fakes.h"
#include "monitor/fo.h"
#include "platform/qsettingsstore.h"
#include "platform/udplink.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

class tst_Strays : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each stray arrives while the reply named in the row is awaited; then the controller answers.
    void strayChangesNothing_data()
    {
        // Rows give the stray's bytes, which reply the window awaits when it arrives, and the
        // stray's source address.
        QTest::addColumn<QByteArray>("stray");
        QTest::addColumn<bool>("duringReading"); // false: while the output states are awaited
        QTest::addColumn<QString>("from");       // the controller is 127.0.0.2
        QTest::newRow("all outputs on, output states awaited") << QByteArray("\x00\xff\x00\x00\x00\x00\x00\x00", 8)
                                                               << false << "127.0.0.5";
        // A well-formed version reply from a stranger must not replace the firmware text.
        QTest::newRow("a version reply, output states awaited") << QByteArray("ZOM999AD") << false << "127.0.0.5";
        QTest::newRow("full high bits, reading awaited") << QByteArray("\xff\xff\xff\xff\xff\xff\xff\xff", 8) << true
                                                         << "127.0.0.5";
        // The controller's own address, but not its port.
        QTest::newRow("controller's address, another port, output states awaited")
            << QByteArray("\xff\xff\xff\xff\xff\xff\x41\x44", 8) << false << "127.0.0.2";
        QTest::newRow("controller's address, another port, reading awaited")
            << QByteArray("\xff\xff\xff\xff\xff\xff\x41\x44", 8) << true << "127.0.0.2";
    }
    void strayChangesNothing()
    {
        QFETCH(QByteArray, stray);
        QFETCH(bool, duringReading);
        QFETCH(QString, from);

        QUdpSocket controller;
        // Binding to port 0 picks a free port. UdpLink is given this controller socket's port
        // along with a free port of its own, and strays are later sent to link.localPort().
        QVERIFY(controller.bind(QHostAddress("127.0.0.2"), 0));
        QUdpSocket decoy;
        // The decoy also binds port 0, so even when it shares the controller's address it sends
        // from another port.
        QVERIFY(decoy.bind(QHostAddress(from), 0));
        UdpLink link(controller.localPort(), freeUdpPort());
        ScriptedPrompts prompts;
        QTemporaryDir config; // the real store over a book of one controller
        QVERIFY(QDir().mkpath(config.filePath("Zomar")));
        QFile book(config.filePath("Zomar/Zomar.ini"));
        QVERIFY(book.open(QIODevice::WriteOnly));
        // The book holds one controller. Its key IP 1 is written as IP%201 because QSettings
        // escapes blanks in keys.
        book.write("[Start]\nIP%201=127.0.0.2\nIPCim=127.0.0.2\nVezSzam=1\n");
        book.close();
        QSettingsStore store(config.path());
        FakeStarter starter;
        Fo fo(Platform{link, prompts, store, starter});

        // The controller answers each command from its own address.
        auto answer = [&](char letter, const QByteArray &reply) {
            // Each answer waits for the next command and checks that its fourth byte is the
            // expected letter. It replies to the sender's address and port, so the reply really
            // comes from the controller's socket.
            QTRY_VERIFY(controller.hasPendingDatagrams());
            const QNetworkDatagram command = controller.receiveDatagram();
            QCOMPARE(command.data().at(3), letter);
            controller.writeDatagram(reply, command.senderAddress(), quint16(command.senderPort()));
        };
        auto kiDig = [&fo](int i) { return fo.findChild<QCheckBox *>(QStringLiteral("KiDig%1").arg(i)); };
        auto ticked = [&] {
            // The eight output boxes are packed into a mask, box i as bit i.
            int mask = 0;
            for (int i = 0; i < 8; ++i)
                mask |= kiDig(i)->isChecked() << i;
            return mask;
        };

        // The version query is answered first and the output-state query follows. In reading rows
        // that query gets mask 0x05, and a refresh click starts a reading whose first query asks
        // for the high bits.
        answer('V', "ZOM105AD");
        QTRY_VERIFY(controller.hasPendingDatagrams()); // the output-state query
        if (duringReading) {
            answer('B', QByteArray("Z\x05xxxxxx", 8));
            QTRY_COMPARE(ticked(), 0x05);
            QTest::mouseClick(fo.findChild<QPushButton *>("FrissGomb"), Qt::LeftButton);
            QTRY_VERIFY(controller.hasPendingDatagrams()); // the high-bits query
        }
        // State and ticked boxes are captured right before the stray. strayCount reaching 1 shows
        // the link has taken in and counted the stray before the comparisons run.
        const FoState before = fo.state();
        const int tickedBefore = ticked();
        decoy.writeDatagram(stray, QHostAddress::LocalHost, link.localPort());
        QTRY_COMPARE(link.strayCount(), quint64(1));
        QCOMPARE(ticked(), tickedBefore);
        QCOMPARE(fo.state().bitReplyPending, before.bitReplyPending);
        QCOMPARE(fo.state().analogCycleComplete, before.analogCycleComplete);
        QCOMPARE(fo.state().analogReadings, before.analogReadings);
        QCOMPARE(fo.state().firmwareText, before.firmwareText);
        QCOMPARE(fo.state().lastCommand, before.lastCommand);

        // The controller's own reply still counts.
        if (duringReading) {
            // The controller answers the high-bits and low-bits queries with 0x01 and 0x02, so the
            // first reading is 0x102. The low-bits command still carries the 0x05 outputs reported
            // before the stray.
            answer('E', QByteArray("\x01\0\0\0\0\0\0\0", 8));
            answer('A', QByteArray("\x02\0\0\0\0\0\0\0", 8));
            QTRY_COMPARE(fo.state().analogReadings[0], std::int16_t(0x102));
            QCOMPARE(fo.state().lastCommand.left(5), QByteArray("ZOMA\x05"));
        } else {
            // Answering the output-state query with 0x81 ticks boxes 0 and 7. The refresh that
            // follows sends ZOME with 0x81, not any mask taken from the stray.
            answer('B', QByteArray("Z\x81xxxxxx", 8));
            QTRY_COMPARE(ticked(), 0x81);
            // The next reading carries the outputs the controller reported, not the stray's.
            QTest::mouseClick(fo.findChild<QPushButton *>("FrissGomb"), Qt::LeftButton);
            QTRY_VERIFY(controller.hasPendingDatagrams());
            QCOMPARE(controller.receiveDatagram().data(), QByteArray("ZOME\x81xxx", 8));
        }
        // The controller's own replies do not add to the count, which stays at the one stray.
        QCOMPARE(link.strayCount(), quint64(1));
    }
};

QTEST_MAIN(tst_Strays)
#include "tst_strays.moc"
