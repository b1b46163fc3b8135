/*
 * Drives the window's maintenance actions through Rig: the address change ("IPmegad"), the restart
 * ("Res") and the type query ("Tip"). Rig scripts the answers to message boxes and input dialogs,
 * records each datagram sent over link, and records each process started. Most tests begin
 * connected to controller "A" with automatic refresh running and an output query unanswered. They
 * queue answers with prompts.expect and expectInput in the order the dialogs should appear, then
 * trigger the action. Afterwards they compare the box texts, the new sends and closes, and whether
 * the window fell back to the offline view. The address change and the restart leave refresh in
 * manual mode.
 */
#include "rig.h"

#include <QTest>

namespace {

// Expected box texts, written the way shown() renders them, with the kind prefix.
const QString Unchanged = QStringLiteral("info: Az IP cím változatlan maradt!");
const QString Changed = QStringLiteral("info: Az IP cím átírva, kis türelmet!");
const QString Unreachable = QStringLiteral("critical: Hiba! A Vezérlő nem elérhető.");
const QString NotFlushed = QStringLiteral("info: A rendszer újraindításáig a régi címen is "
                                          "elérhető lesz az átirányított vezérlő.");

// Controller "A" at 127.0.0.2, the first entry of Rig::storeBook.
const QString Warning = QStringLiteral(
    "question: Figyelem!\r\n"
    "Az aktuális Vezérlő (A) IP Címének (127.0.0.2) a megváltoztatása\r\n"
    "a vezérlő elérhetetlenségét okozhatja! Vegye figyelembe a \r\n"
    "lehetséges ütközéseket és az aktuáli IP maskot is!\r\n"
    "IP cím megváltozása esetén a vezérlő újra fog indulni (RESET)!\r\n"
    "Biztos, hogy meg akarja változtatni az aktuális vezérlő IP címét?");

// The confirmation echoes the answer exactly as typed, so a trailing blank shows up here.
QString confirmation(const QString &answer)
{
    return QStringLiteral("confirm: Az Ön által megadott IP cím: ") + answer + QStringLiteral(" ! Marad?");
}

// The boxes in the order they appeared, each as "kind: text".
QStringList shown(const ScriptedPrompts &prompts)
{
    QStringList list;
    for (const ScriptedPrompts::Box &box : prompts.boxes) {
        // The kind's numeric value indexes this array, so its entries follow the order of the Box
        // kinds.
        static const char *const kinds[] = {"question", "confirm", "info", "critical", "plain"};
        list.append(QString::fromLatin1(kinds[int(box.kind)]) + QStringLiteral(": ") + box.text);
        // A title is only appended when it differs from the application title, so the usual case
        // stays short and any other title breaks the comparison.
        if (box.title != Prompts::AppTitle)
            list.last() += QStringLiteral(" (title ") + box.title + ')';
    }
    return list;
}

// Connected to "A" (an "AD" with outputs 0 and 3 on), an output query still
// unanswered, refreshing automatically.
Fo &startAutomatic(Rig &rig)
{
    // Two controllers are stored, and the first, "A", is the one connected. A Timer of 3000 gives
    // a slow automatic interval. The 0x09 is binary 1001, which means outputs 0 and 3 are on.
    rig.storeBook(2);
    rig.setStored("Timer", "3000");
    Fo &fo = rig.startConnected(0x09);
    // This query is never answered, so a reply is still pending when the action runs.
    rig.click("Lekerd");
    QTest::mouseClick(rig.get("Ora"), Qt::LeftButton);
    return fo;
}

void verifyManualMode(const Rig &rig)
{
    // The maintenance actions switch to manual mode, which turns the refresh controls back on.
    QCOMPARE(rig.panel(3), QStringLiteral("Aut.Friss: Ki"));
    QVERIFY(rig.get<QRadioButton>("Kezi")->isChecked());
    QVERIFY(rig.get("FrissGomb")->isEnabled());
    QVERIFY(rig.get("Lekerd")->isEnabled());
}

void verifyConnectedView(const Rig &rig)
{
    // Output 0 stays checked because of the 0x09 set up in startAutomatic.
    QCOMPARE(rig.panel(4), QStringLiteral("Firm: 1.0.5"));
    QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
    QVERIFY(rig.menu("Spec")->menuAction()->isEnabled());
    QVERIFY(rig.kiDig(0)->isEnabled());
    QVERIFY(rig.kiDig(0)->isChecked());
}

// The disconnected view that keeps the firmware and type read before.
void verifyOffline(Rig &rig)
{
    // The panels fall back to placeholders, while the state keeps the firmware and type for later
    // refreshes. A pending output reply is dropped, and all eight outputs are cleared and
    // disabled.
    QCOMPARE(rig.panel(4), QStringLiteral("Firm:??? "));
    QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: ???"));
    QCOMPARE(rig.panel(6), QStringLiteral("Nincs Kapcsolat"));
    QCOMPARE(rig.fo->state().firmwareText, QStringLiteral("1.0.5"));
    QCOMPARE(rig.fo->state().typeCode, QStringLiteral("AD"));
    QVERIFY(!rig.fo->state().bitReplyPending);
    QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
    QVERIFY(!rig.get("Line1")->isHidden());
    for (int i = 0; i < 8; ++i) {
        QVERIFY(!rig.kiDig(i)->isChecked());
        QVERIFY(!rig.kiDig(i)->isEnabled());
        QVERIFY(!rig.get(QStringLiteral("Frame%1").arg(i))->isEnabled());
    }
}

} // namespace

class tst_Maintenance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addressAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QByteArray>("sent"); // empty: refused, nothing sent
        QTest::addColumn<QString>("lastBox");

        QTest::newRow("10.0.0.7") << "10.0.0.7" << QByteArray("ZOMI\x0a\x00\x00\x07", 8) << Changed;
        QTest::newRow("192.168.2.100") << "192.168.2.100" << QByteArray("ZOMI\xc0\xa8\x02\x64", 8) << Changed;
        QTest::newRow("empty field is 0") << "10..0.7" << QByteArray("ZOMI\x0a\x00\x00\x07", 8) << Changed;
        QTest::newRow("trailing blank") << "10.0.0.7 " << QByteArray("ZOMI\x0a\x00\x00\x07", 8) << Changed;
        // Entering the current address is not treated as "unchanged"; it is still sent.
        QTest::newRow("unchanged default") << "127.0.0.2" << QByteArray("ZOMI\x7f\x00\x00\x02", 8) << Changed;

        const auto refused = [](const QString &answer) {
            return QStringLiteral("critical: Érvénytelen IP cím: ") + answer
                + QStringLiteral(" !\r\nAz IP cím változatlan maradt!");
        };
        // Refused answers still pass through the confirmation box; they are checked only after the
        // user agrees.
        QTest::newRow("two dots refused") << "10.0.0" << QByteArray() << refused("10.0.0");
        QTest::newRow("300 refused") << "300.1.1.1" << QByteArray() << refused("300.1.1.1");
        QTest::newRow("letters refused") << "a.b.c.d" << QByteArray() << refused("a.b.c.d");
        QTest::newRow("five fields refused") << "1.2.3.4.5" << QByteArray() << refused("1.2.3.4.5");
        // Addresses no controller can be reached at.
        for (const char *unusable : {"0.0.0.0", "...", "0.1.2.3", "255.255.255.255", "224.0.0.1", "239.1.2.3",
                                     "240.0.0.1"})
            QTest::newRow(qPrintable(QStringLiteral("%1 refused").arg(unusable)))
                << QString::fromLatin1(unusable) << QByteArray() << refused(QString::fromLatin1(unusable));
        // The top of the accepted range, where 0xdf is 223.
        QTest::newRow("223.255.255.255 is sent") << "223.255.255.255" << QByteArray("ZOMI\xdf\xff\xff\xff", 8)
                                                 << Changed;
    }
    void addressAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QByteArray, sent);
        QFETCH(QString, lastBox);
        Rig rig;
        Fo &fo = startAutomatic(rig);
        // Sends from the setup are skipped, so only those caused by the action are compared.
        const qsizetype before = rig.link.sent.size();
        // The order is: Yes at the warning, the typed address, then Ok at the confirmation. The
        // final info or critical box needs no scripted answer.
        rig.prompts.expect(Prompts::Answer::Yes);
        rig.prompts.expectInput(answer);
        rig.prompts.expect(Prompts::Answer::Ok);

        rig.action("IPmegad")->trigger();

        QCOMPARE(rig.prompts.problems(), QString());
        QCOMPARE(rig.prompts.inputs.size(), 1);
        // The prompt names the controller and its current address, which also pre-fills the field.
        QCOMPARE(rig.prompts.inputs[0].prompt,
                 QStringLiteral("Az aktuális vezérlő (A, IP:127.0.0.2) megváltoztatása. Az új IP cím?"));
        QCOMPARE(rig.prompts.inputs[0].title, QStringLiteral("Vezérlő IP cím változtatás!"));
        QCOMPARE(rig.prompts.inputs[0].defaultText, QStringLiteral("127.0.0.2"));
        // There are always exactly three boxes: the warning, the confirmation, then either the
        // success or the refusal.
        QCOMPARE(shown(rig.prompts), (QStringList{Warning, confirmation(answer), lastBox}));
        verifyManualMode(rig);

        const auto newSends = rig.link.sent.mid(before);
        if (sent.isEmpty()) {
            // Refused: the window stays as the switch to manual mode left it.
            QCOMPARE(newSends.size(), 0);
            QCOMPARE(rig.link.closeCount, 0);
            QCOMPARE(rig.starter.started.size(), 0);
            verifyConnectedView(rig);
            return;
        }
        QCOMPARE(newSends.size(), 1);
        // The change goes to the controller at its old address, and currentIp is not updated to
        // the new one.
        QCOMPARE(newSends[0].host, QStringLiteral("127.0.0.2")); // the old address
        QCOMPARE(newSends[0].bytes, sent);
        QCOMPARE(fo.state().lastCommand, sent);
        QCOMPARE(fo.state().currentIp, QStringLiteral("127.0.0.2"));
        // After a send, the link is closed once and "ip neigh flush all" is started once.
        QCOMPARE(rig.link.closeCount, 1);
        QCOMPARE(rig.starter.started.size(), 1);
        QCOMPARE(rig.starter.started[0].first, QStringLiteral("ip"));
        QCOMPARE(rig.starter.started[0].second, (QStringList{"neigh", "flush", "all"}));
        verifyOffline(rig);
    }

    void addressChangeGivenUp_data()
    {
        QTest::addColumn<bool>("yesAtWarning");
        QTest::addColumn<QString>("answer"); // empty: cancelled or left empty
        QTest::addColumn<QStringList>("boxes");
        // "No" ends the action at the warning. An empty answer skips the confirmation and reports
        // the address unchanged. "Cancel" at the confirmation also reports it unchanged.
        QTest::newRow("No at the warning") << false << QString() << QStringList{Warning};
        QTest::newRow("empty answer") << true << QString() << QStringList{Warning, Unchanged};
        QTest::newRow("Cancel at the confirmation")
            << true << "10.0.0.7" << QStringList{Warning, confirmation("10.0.0.7"), Unchanged};
    }
    void addressChangeGivenUp()
    {
        QFETCH(bool, yesAtWarning);
        QFETCH(QString, answer);
        Rig rig;
        startAutomatic(rig);
        const qsizetype before = rig.link.sent.size();
        rig.prompts.expect(yesAtWarning ? Prompts::Answer::Yes : Prompts::Answer::No);
        // An input is scripted only after "Yes", and "Cancel" only when a non-empty answer reaches
        // the confirmation.
        if (yesAtWarning)
            rig.prompts.expectInput(answer);
        if (!answer.isEmpty())
            rig.prompts.expect(Prompts::Answer::Cancel);

        rig.action("IPmegad")->trigger();

        QCOMPARE(rig.prompts.problems(), QString());
        QTEST(shown(rig.prompts), "boxes");
        // Giving up sends and closes nothing, yet still leaves refresh in manual mode.
        QCOMPARE(rig.link.sent.size(), before);
        QCOMPARE(rig.link.closeCount, 0);
        QCOMPARE(rig.starter.started.size(), 0);
        verifyManualMode(rig);
        verifyConnectedView(rig);
    }

    void addressChangeOutcome_data()
    {
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<qint64>("flushPid");
        QTest::addColumn<QStringList>("boxesAfterConfirmation");
        QTest::addColumn<int>("closes");
        // When the send fails, the controller is reported unreachable and the link is not closed.
        // A pid of 0 means the flush did not start, which adds a notice before the success box.
        QTest::newRow("sent") << false << qint64(4242) << QStringList{Changed} << 1;
        QTest::newRow("send fails") << true << qint64(4242) << QStringList{Unreachable} << 0;
        QTest::newRow("flush does not start") << false << qint64(0) << QStringList{NotFlushed, Changed} << 1;
    }
    void addressChangeOutcome()
    {
        QFETCH(bool, sendFails);
        QFETCH(qint64, flushPid);
        QFETCH(QStringList, boxesAfterConfirmation);
        QFETCH(int, closes);
        Rig rig;
        Fo &fo = startAutomatic(rig);
        // Only the next send fails, so the refresh later in the test goes out normally.
        rig.link.failNextSends = sendFails ? 1 : 0;
        rig.starter.pid = flushPid;
        rig.prompts.expect(Prompts::Answer::Yes);
        rig.prompts.expectInput("10.0.0.7");
        rig.prompts.expect(Prompts::Answer::Ok);

        rig.action("IPmegad")->trigger();

        QCOMPARE(rig.prompts.problems(), QString());
        // The first two entries, the warning and the confirmation, are skipped.
        QCOMPARE(shown(rig.prompts).mid(2), boxesAfterConfirmation);
        QCOMPARE(rig.link.closeCount, closes);
        // The command is recorded even when its send fails, and every outcome ends in the offline
        // view.
        QCOMPARE(fo.state().lastCommand, QByteArray("ZOMI\x0a\x00\x00\x07", 8));
        verifyOffline(rig);

        // Only a refresh that goes out shows the link again, with the type read before.
        QVERIFY(!rig.menu("Spec")->menuAction()->isEnabled());
        // The refresh still targets the old address. Its bytes follow the outputs that
        // verifyOffline found unchecked.
        rig.click("FrissGomb");
        QCOMPARE(rig.link.lastBytes(), QByteArray("ZOME\0xxx", 8)); // every output off
        QCOMPARE(rig.link.sent.last().host, QStringLiteral("127.0.0.2"));
        QCOMPARE(rig.panel(4), QStringLiteral("Firm: 1.0.5"));
        QCOMPARE(rig.panel(5), QStringLiteral("Vezérlő: AD"));
        QCOMPARE(rig.panel(6), QStringLiteral("Van Kapcsolat"));
        QVERIFY(rig.menu("Spec")->menuAction()->isEnabled());
    }

    void restart_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<bool>("sendFails");
        QTest::addColumn<QString>("panel6");
        QTest::addColumn<QStringList>("boxesAfterQuestion");
        // Confirming sends the restart and shows a waiting notice. Declining leaves the connection
        // as it was. A failed send shows no notice and marks the window as disconnected.
        QTest::newRow("confirmed") << true << false << "Újraindítva!"
                                   << QStringList{"info: A Vezérlő újraindul, kérem várjon egy kicsit!"};
        QTest::newRow("declined") << false << false << "Van Kapcsolat" << QStringList{};
        QTest::newRow("send fails") << true << true << "Nincs Kapcsolat" << QStringList{};
    }
    void restart()
    {
        QFETCH(bool, confirmed);
        QFETCH(bool, sendFails);
        QFETCH(QStringList, boxesAfterQuestion);
        Rig rig;
        Fo &fo = startAutomatic(rig);
        const qsizetype before = rig.link.sent.size();
        rig.link.failNextSends = sendFails ? 1 : 0;
        rig.prompts.expect(confirmed ? Prompts::Answer::Yes : Prompts::Answer::No);

        rig.action("Res")->trigger();

        QCOMPARE(rig.prompts.problems(), QString());
        QCOMPARE(shown(rig.prompts),
                 QStringList{"question: Biztos, hogy újraindítja a(z) 'A' nevü vezérlőt?"} + boxesAfterQuestion);
        QTEST(rig.panel(6), "panel6");
        verifyManualMode(rig);
        const auto newSends = rig.link.sent.mid(before);
        if (!confirmed) {
            QCOMPARE(newSends.size(), 0);
            verifyConnectedView(rig);
        } else if (sendFails) {
            QCOMPARE(newSends.size(), 0);
            // A failed send adds nothing to link.sent, but the command is still recorded as the
            // last one.
            QCOMPARE(fo.state().lastCommand, QByteArray("FKCBoqki"));
            verifyOffline(rig);
        } else {
            QCOMPARE(newSends.size(), 1);
            QCOMPARE(newSends[0].host, QStringLiteral("127.0.0.2"));
            QCOMPARE(newSends[0].bytes, QByteArray("FKCBoqki"));
            // Nothing else changes until the next reply or refresh.
            QCOMPARE(rig.panel(4), QStringLiteral("Firm: 1.0.5"));
            QVERIFY(rig.kiDig(0)->isEnabled());
            QVERIFY(rig.kiDig(0)->isChecked());
        }
    }

    void typeQuery_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: the identification stays unanswered
        QTest::addColumn<QString>("text");
        // The reply carries the firmware digits and the type code. Here "105" becomes V1.0.5 and
        // "AD" selects the type's details.
        QTest::newRow("AD") << QByteArray("ZOM105AD")
                            << "A Vezérlő adatai:\r\n"
                               "Sorozat: ZOMar\r\n"
                               "Firmware: V1.0.5\r\n"
                               "Típus: AD\r\n"
                               "A/D felbontás: 10bit/ch\r\n"
                               "Analóg bemenetek száma: 8\r\n"
                               "Digitális bemenetek száma: 8";
        QTest::newRow("ad is unknown")
            << QByteArray("ZOM105ad") << "Ismeretlen vezérlő típus (\?\?)! Használjon frissebb Kliens programot.";
        QTest::newRow("none yet")
            << QByteArray() << "Ismeretlen vezérlő típus (\?\?)! Használjon frissebb Kliens programot.";
    }
    void typeQuery()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, text);
        Rig rig;
        startAutomatic(rig);
        // The controller is chosen again and identifies itself (or not).
        auto *ciml = rig.get<QComboBox>("Ciml");
        // setCurrentIndex does not emit activated, so the signal is emitted by hand as a user's
        // choice would. Choosing the controller again drops the type read at connection, which the
        // "none yet" row relies on.
        ciml->setCurrentIndex(0);
        Q_EMIT ciml->activated(0);
        if (!reply.isEmpty())
            rig.link.arrive(reply);
        const qsizetype before = rig.link.sent.size();

        rig.action("Tip")->trigger();

        // One info box and no new send: the query answers from the last identification reply.
        QCOMPARE(shown(rig.prompts), QStringList{"info: " + text});
        QCOMPARE(rig.link.sent.size(), before);
        // The menu's opening switches the refresh, not the query itself.
        QVERIFY(rig.get<QRadioButton>("Ora")->isChecked());
    }
};

QTEST_MAIN(tst_Maintenance)
#include "tst_maintenance.moc"
