/*
 * Feeds controller replies through rig.link.arrive and checks how the window reads them. An 8-byte
 * reply is read as a version reply, an output-state reply or one half of an analog reading pair,
 * depending on the pending flags in fo.state(). The first three and last two bytes of a version
 * reply give the firmware and type; a known type connects and triggers an output query. The random
 * test drives user actions and arbitrary datagrams together and checks that readings stay in
 * 0..32767.
 */
#include "rig.h"
#include "monitor/linemark.h"

#include <QRandomGenerator>
#include <QTest>

namespace {
// Ones supplies 0x03 in every byte for the high half of a pair, and AllLow supplies 0xFF in every
// byte for the low half.
const QByteArray Ones = QByteArray(8, '\x03');
const QByteArray AllLow = QByteArray(8, '\xFF');
}

class tst_Replies : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void versionReplyOfKnownTypeConnects()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.start();
        QVERIFY(fo.state().versionReplyPending);
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMVxxxx"));

        // Bytes 3 to 7 hold "105AD": the digits 1, 0 and 5 give firmware 1.0.5 and the last two
        // bytes give type AD.
        rig.link.arrive(QByteArray("\0\0\0" "105AD", 8));

        QCOMPARE(rig.panel(4), QStringLiteral("Firm: 1.0.5"));
        QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: AD"));
        QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
        QVERIFY(rig.menu("Spec")->menuAction()->isEnabled());
        QVERIFY(rig.get("Line1")->isHidden());
        for (int i = 0; i < 8; ++i) {
            QVERIFY(rig.kiDig(i)->isEnabled());
            QVERIFY(rig.get(QStringLiteral("ANErtek%1").arg(i))->isEnabled());
        }
        QVERIFY(!fo.state().versionReplyPending);
        // A known type sends the output-state query at once, so that flag is set again.
        QVERIFY(fo.state().bitReplyPending);
        QCOMPARE(rig.link.sent.last().host, QStringLiteral("127.0.0.2"));
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMBxxxx"));
    }

    void versionReplyOfUnknownTypeStaysDisconnected()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected(0xFF);
        // A second identification, answered by another type.
        rig.get<QComboBox>("Ciml")->setCurrentIndex(0);
        // setCurrentIndex does not emit activated, so the slot is called directly to start a new
        // identification.
        fo.Ciml_Click();
        rig.kiDig(3)->setChecked(true);
        const int sentBefore = rig.link.sent.size();
        rig.link.arrive(QByteArray("ZOM105AB"));

        QCOMPARE(rig.panel(4), QStringLiteral("Firm:??? "));
        QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: ???"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QCOMPARE(fo.state().firmwareText, QStringLiteral("???"));
        QCOMPARE(fo.state().typeCode, QStringLiteral("??"));
        QVERIFY(!rig.get("Line1")->isHidden());
        QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
        for (int i = 0; i < 8; ++i) {
            QVERIFY(!rig.kiDig(i)->isChecked());
            QVERIFY(!rig.kiDig(i)->isEnabled());
        }
        // An unknown type sends no output query.
        QCOMPARE(rig.link.sent.size(), sentBefore);
    }

    void outputReplyTicksTheBoxes_data()
    {
        QTest::addColumn<char>("states");
        QTest::addColumn<QList<bool>>("ticked");
        QTest::newRow("0x81: outputs 0 and 7") << char(0x81)
                                               << QList<bool>{true, false, false, false, false, false, false, true};
        QTest::newRow("0x00: none") << char(0x00) << QList<bool>(8, false);
        QTest::newRow("0xFF: all") << char(0xFF) << QList<bool>(8, true);
    }
    void outputReplyTicksTheBoxes()
    {
        QFETCH(char, states);
        QFETCH(QList<bool>, ticked);
        Rig rig;
        rig.storeBook(1);
        // 0x7E ticks outputs 1 to 6, so every row's reply changes at least one box.
        Fo &fo = rig.startConnected(0x7E);
        QVERIFY(!fo.state().bitReplyPending);
        rig.click("Lekerd");
        QVERIFY(fo.state().bitReplyPending);
        // The second byte carries the output states.
        rig.link.arrive(QByteArray("Z") + states + QByteArray("xxxxxx"));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(rig.kiDig(i)->isChecked(), ticked[i]);
        QVERIFY(!fo.state().bitReplyPending);
    }

    void readingPairJoinsBothHalves()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        rig.kiDig(1)->setChecked(true);
        rig.click("FrissGomb");
        // Ticking output 1 alone gives the mask 0x02.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\x02xxx", 8));

        rig.kiDig(3)->setChecked(true); // the follow-up carries the boxes as they are now
        rig.link.arrive(Ones);
        // A high byte of 3 gives 3 × 256 = 768 before the low half arrives.
        QCOMPARE(fo.state().analogReadings, (std::array<std::int16_t, 8>{768, 768, 768, 768, 768, 768, 768, 768}));
        QVERIFY(!fo.state().analogCycleComplete);
        // The follow-up mask 0x0A includes box 3, ticked after the first refresh.
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOMA\x0Axxx", 8));

        rig.link.arrive(AllLow);
        // 768 + 255 = 1023 once the low half arrives.
        QCOMPARE(fo.state().analogReadings[0], 1023);
        QCOMPARE(fo.state().analogReadings[7], 1023);
        QVERIFY(fo.state().analogCycleComplete);
        QCOMPARE(rig.get<QLabel>("ANErtek0")->text(), QStringLiteral("1023"));
    }

    void onlyTheTwoLowestHighBitsCount()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        rig.click("FrissGomb");
        // 0xFE & 0x03 = 2, so the reading is 2 × 256 = 512 with a zero low byte.
        rig.link.arrive(QByteArray(8, '\xFE'));
        rig.link.arrive(QByteArray(8, '\0'));
        QCOMPARE(fo.state().analogReadings[4], 512);
    }

    void lowByteRepliesWithoutHighBitsSaturate()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(Ones);
        for (int i = 0; i < 200; ++i)
            rig.link.arrive(AllLow);
        // Repeated low halves with no new high half stop at 32767, the top of the int16 range.
        QCOMPARE(fo.state().analogReadings[0], 32767);
    }

    void datagramsOfOtherSizesChangeNothing_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("7 bytes") << 7;
        QTest::newRow("9 bytes") << 9;
        QTest::newRow("empty") << 0;
    }
    void datagramsOfOtherSizesChangeNothing()
    {
        QFETCH(int, size);
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.start();
        rig.click("Lekerd"); // both replies awaited
        const int sent = rig.link.sent.size();
        // Uses a prefix of the valid version reply padded with 'A', so only the length differs: 7
        // gives "ZOM105A" and 9 gives "ZOM105ADA".
        rig.link.arrive(QByteArray(size, 'A').replace(0, std::min(size, 8), QByteArray("ZOM105AD").left(size)));
        QVERIFY(fo.state().versionReplyPending);
        QVERIFY(fo.state().bitReplyPending);
        QCOMPARE(fo.state().typeCode, QStringLiteral("??"));
        QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
        QCOMPARE(rig.link.sent.size(), sent);
    }

    void bothFlagsSetMeansVersionReply()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.start();
        rig.click("Lekerd");
        QVERIFY(fo.state().versionReplyPending && fo.state().bitReplyPending);
        // When both replies are awaited, an 8-byte reply is read as the version reply.
        rig.link.arrive(QByteArray("ZOM209AD"));
        QCOMPARE(fo.state().firmwareText, QStringLiteral("2.0.9"));
        QVERIFY(!fo.state().versionReplyPending);
        QVERIFY(fo.state().bitReplyPending); // set again by the output-state query that follows
    }

    void replyAfterRestartCommandIsIgnored()
    {
        Rig rig;
        rig.storeBook(1);
        Fo &fo = rig.startConnected();
        rig.click("FrissGomb");
        rig.link.arrive(Ones); // a pair left half done
        // Queues the Yes answer that confirms the reset before the action runs.
        rig.prompts.expect(Prompts::Answer::Yes);
        rig.action("Res")->trigger();
        QCOMPARE(fo.state().lastCommand, QByteArray("FKCBoqki"));
        // A snapshot of the state, compared after the late low half arrives.
        const FoState before = fo.state();
        const int sent = rig.link.sent.size();
        rig.link.arrive(AllLow);
        QCOMPARE(fo.state().analogReadings, before.analogReadings);
        QCOMPARE(fo.state().analogCycleComplete, before.analogCycleComplete);
        QCOMPARE(rig.link.sent.size(), sent);
    }

    void endpointErrorAndClose()
    {
        Rig rig;
        rig.storeBook(1);
        rig.startConnected();
        rig.link.failEndpoint();
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].kind, Prompts::Kind::Plain);
        QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Kommunikációs hiba!"));
        QCOMPARE(rig.prompts.boxes[0].title, QStringLiteral("ZOMAR"));
        // An endpoint error shows the message box but leaves the connection panel unchanged.
        QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
        rig.link.reportClosed();
        // Closing the endpoint gives one beep and no box.
        QCOMPARE(rig.prompts.beeps, 1);
        QCOMPARE(rig.prompts.problems(), QString());
    }

    // No datagram, of any size or content, in any state a user and the
    // controller can lead to, may crash the client or push a reading outside
    // the 16-bit range.
    void randomDatagramsNeverBreakTheWindow()
    {
        Rig rig;
        rig.storeBook(2);
        Fo &fo = rig.startConnected();
        auto *random = QRandomGenerator::global();
        // The seed goes into every failure message so a failing run can be repeated with
        // QRandomGenerator(seed).
        const quint32 seed = random->generate();
        QRandomGenerator rng(seed);
        auto *ciml = rig.get<QComboBox>("Ciml");
        auto *specialMenu = rig.menu("Spec")->menuAction();
        for (int round = 0; round < 100000; ++round) {
            // Cases 0 to 7 are user or controller actions; the other 16 of the 24 inject random
            // datagrams.
            switch (rng.bounded(24)) {
            case 0:
                rig.get<QPushButton>("FrissGomb")->click();
                break;
            case 1:
                rig.get<QPushButton>("Lekerd")->click();
                break;
            case 2:
                ciml->setCurrentIndex(rng.bounded(2));
                // setCurrentIndex does not emit activated, so the signal is sent by hand, as a
                // user choice would send it.
                Q_EMIT ciml->activated(ciml->currentIndex());
                break;
            case 3:
                rig.kiDig(rng.bounded(8))->click();
                break;
            case 4:
                rig.link.failNextSends = 1;
                break;
            case 5:
                // Reset is tried only while the menu is enabled, the same as for a user.
                if (specialMenu->isEnabled()) {
                    rig.prompts.expect(rng.bounded(2) ? Prompts::Answer::Yes : Prompts::Answer::No);
                    rig.action("Res")->trigger();
                }
                break;
            case 6:
                if (specialMenu->isEnabled()) {
                    // Answers for the IP dialog, queued in the order it asks: confirm, the new
                    // address, then acknowledge.
                    rig.prompts.expect(Prompts::Answer::Yes);
                    rig.prompts.expectInput(QStringLiteral("127.0.0.9"));
                    rig.prompts.expect(Prompts::Answer::Ok);
                    rig.action("IPmegad")->trigger();
                }
                break;
            case 7:
                rig.link.arrive(QByteArray("ZOM105AD"));
                break;
            default: {
                const int size =
                    rng.bounded(10) == 0 ? rng.bounded(65508) : (rng.bounded(3) == 0 ? rng.bounded(16) : 8);
                QByteArray datagram(size, Qt::Uninitialized);
                for (char &byte : datagram)
                    byte = char(rng.bounded(256));
                rig.link.arrive(datagram);
            }
            }
            // Clearing the sent list keeps memory bounded over 100000 rounds.
            if (rig.link.sent.size() > 1000)
                rig.link.sent.clear();
            for (std::int16_t reading : fo.state().analogReadings)
                QVERIFY2(reading >= 0 && reading <= 32767, qPrintable(QString::number(seed)));
        }
        QVERIFY2(rig.prompts.problems().isEmpty(), qPrintable(QString::number(seed)));
    }
};

QTEST_MAIN(tst_Replies)
#include "tst_replies.moc"
