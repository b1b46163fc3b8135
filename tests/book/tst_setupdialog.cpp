/*
 * Exercises the setup dialog end to end: its window and widget geometry, its tab order, how
 * choosing an entry fills the fields, and what pressing Adas and Storl does to the controller
 * book, the Svezl list and the main window. Each test builds its own SetupRig over a stored book,
 * opens the dialog and drives it as a user would, then checks the rig's recorded prompts (message
 * boxes and beeps), the in-memory book via snapshot, and the store. Prompt answers must be queued
 * with prompts.expect before the press that asks them. Edits stay in memory while the main window
 * is open and reach the store only when it closes.
 */
#include "setuprig.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Every field of every entry, one line per entry.
QStringList snapshot(const ControllerBook &book)
{
    // Entries are numbered from 1 up to book.count, so the line at index n - 1 belongs to entry n.
    QStringList lines;
    for (int n = 1; n <= book.count; ++n) {
        const ControllerEntry &entry = book.entry(n);
        QStringList fields{entry.displayName, entry.ipAddress};
        for (const ChannelConfig &channel : entry.channels)
            fields << channel.inputName << channel.multiplier << channel.unit << channel.outputName;
        // One string per entry lets a whole-book comparison name the exact entry that changed.
        lines << fields.join(u'|');
    }
    return lines;
}

QStringList items(const QComboBox *combo)
{
    // Duplicates and order are kept, so twin names in the list are both seen.
    QStringList names;
    for (int i = 0; i < combo->count(); ++i)
        names << combo->itemText(i);
    return names;
}

// Keys where QTest can type them (Latin-1), otherwise the edit text at once.
void enterName(const SetupRig &rig, const QString &name)
{
    // The list must have the focus and an empty edit, or typed keys would go elsewhere or add to
    // the old text.
    rig.svezl()->setFocus();
    rig.svezl()->lineEdit()->clear();
    // A round trip through Latin-1 changes any character outside it; for example "új vezérlő"
    // holds ő and is set in one go, while "Pu" is typed key by key.
    if (QString::fromLatin1(name.toLatin1()) == name)
        QTest::keyClicks(rig.svezl()->lineEdit(), name);
    else
        rig.svezl()->setEditText(name);
}

void typeOctets(const SetupRig &rig, const QStringList &octets)
{
    // Octet i goes into SIP(i + 1); a shorter list leaves the later fields untouched and an empty
    // list types nothing.
    for (qsizetype i = 0; i < octets.size(); ++i)
        QTest::keyClicks(rig.sip(int(i) + 1), octets[i]);
}

const QStringList Defaults{ControllerBook::DefaultName};
const QStringList FourEntries{"A", "B", "C", "D"};

} // namespace

class tst_SetupDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void window()
    {
        SetupRig rig(Defaults);
        rig.open();
        QCOMPARE(rig.setup->objectName(), QStringLiteral("Setup"));
        QCOMPARE(rig.setup->windowTitle(), QStringLiteral("Beállítás"));
        // The expected size is in pixels, unlike the twip rectangles of layout_data.
        QCOMPARE(rig.setup->size(), QSize(382, 291));
        QVERIFY(!(rig.setup->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(rig.setup->windowFlags() & Qt::WindowCloseButtonHint);
    }

    void layout_data()
    {
        QTest::addColumn<QString>("parent");
        // Rectangles are in twips; layout converts them at 15 twips per pixel.
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<QString>("text");
        const auto row = [](const QString &name, const char *parent, QRect twips, const QString &text) {
            // The data tag is the widget's object name, which layout uses to look the widget up.
            QTest::newRow(qPrintable(name)) << QString::fromLatin1(parent) << twips << text;
        };
        // The rows of each column are not evenly spaced, so each column has its own table of tops;
        // the Sszorzo tops are shared by Segys.
        const int smegnTops[8] = {600, 984, 1344, 1704, 2064, 2400, 2784, 3144};
        const int sszorzoTops[8] = {600, 984, 1344, 1704, 2064, 2424, 2784, 3144};
        const int sdigitTops[8] = {600, 960, 1320, 1680, 2040, 2400, 2760, 3120};
        const int label1Tops[8] = {1200, 1584, 1944, 2280, 2664, 3024, 3384, 3744};
        row("Svezl", "Setup", {120, 120, 1932, 288}, "Combo1");
        const int sipLefts[4] = {2160, 2640, 3120, 3600};
        for (int i = 0; i < 4; ++i)
            row(QStringLiteral("SIP%1").arg(i + 1), "Setup", {sipLefts[i], 120, 372, 288}, "");
        for (int c = 0; c < 8; ++c) {
            row(QStringLiteral("Smegn%1").arg(c), "Frame2", {120, smegnTops[c], 1212, 288}, "Üres");
            row(QStringLiteral("Sszorzo%1").arg(c), "Frame2", {1440, sszorzoTops[c], 612, 288}, "1");
            row(QStringLiteral("Segys%1").arg(c), "Frame2", {2160, sszorzoTops[c], 732, 288}, "?");
            row(QStringLiteral("Sdigit%1").arg(c), "Frame1", {120, sdigitTops[c], 1212, 288}, "Üres");
            // The Label1 labels are parented to the dialog itself, not to either frame.
            row(QStringLiteral("Label1%1").arg(c), "Setup", {120, label1Tops[c], 852, 252},
                QStringLiteral("Csatorna %1").arg(c));
        }
        row("Adas", "Setup", {4080, 120, 1452, 288}, "Hazzóadás/Mód");
        row("Storl", "Setup", {120, 720, 732, 372}, "Törlés");
        row("Frame1", "Setup", {4080, 600, 1452, 3612}, "Digitális kimenet");
        row("Frame2", "Setup", {960, 600, 3012, 3612}, "Analóg bemenet");
        row("Label2", "Frame2", {240, 240, 972, 252}, "Megnevezés");
        row("Label3", "Frame2", {1500, 240, 492, 252}, "Szorzó");
        row("Label4", "Frame2", {2220, 240, 612, 252}, "Egység");
        row("Label5", "Frame1", {240, 240, 972, 252}, "Megnevezés");
    }
    void layout()
    {
        QFETCH(QString, parent);
        QFETCH(QRect, twips);
        QFETCH(QString, text);
        SetupRig rig(Defaults);
        rig.open();
        // The data tag from layout_data is the object name of the widget under test.
        const QWidget *widget = rig.field<QWidget>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        // qRound of twips / 15: the Svezl width 1932 gives 128.8, shown as 129 pixels.
        const auto px = [](int value) { return qRound(value / 15.0); };
        QCOMPARE(widget->geometry(), QRect(px(twips.x()), px(twips.y()), px(twips.width()), px(twips.height())));
        // Group boxes show their text as a title and the combo box as its current text; every
        // other widget uses the text property.
        const char *property = widget->inherits("QGroupBox")  ? "title"
                               : widget->inherits("QComboBox") ? "currentText"
                                                               : "text";
        QCOMPARE(widget->property(property).toString(), text);
    }

    void tabOrder()
    {
        SetupRig rig(Defaults);
        rig.open();
        QStringList expected{"Svezl", "SIP1", "SIP2", "SIP3", "SIP4"};
        for (const char *array : {"Smegn", "Sszorzo", "Segys", "Sdigit"}) {
            for (int c = 0; c < 8; ++c)
                expected << QString::fromLatin1(array) + QString::number(c);
        }
        // Svezl appears again at the end to show that Tab wraps from Storl back to the start.
        expected << "Adas" << "Storl" << "Svezl";
        rig.svezl()->setFocus();
        QStringList seen;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QWidget *focus = QApplication::focusWidget();
            // An editable combo box gives the focus to its line edit child, so that child is
            // reported under the combo box's name.
            seen << (focus->parent() == rig.svezl() ? rig.svezl() : focus)->objectName();
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        QCOMPARE(seen, expected);
    }

    void choosingFillsTheOctets_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("octets");
        QTest::addColumn<int>("beeps");
        // Zeros are refused as octets, two beeps each: two zeros give four beeps and leave the
        // middle fields empty.
        QTest::newRow("10.0.0.1: two zeros, two beeps each") << "10.0.0.1" << QStringList{"10", "", "", "1"} << 4;
        // Three parts fill the first three fields; the refused 0 leaves the second empty and the
        // fourth gets nothing.
        QTest::newRow("two dots") << "10.0.5" << QStringList{"10", "", "5", ""} << 2;
        QTest::newRow("one dot") << "192.168" << QStringList{"192", "168", "", ""} << 0;
        // A text without a dot is refused once, with two beeps, and every field stays empty.
        QTest::newRow("no dot") << "abc" << QStringList{"", "", "", ""} << 2;
        QTest::newRow("empty address") << "" << QStringList{"", "", "", ""} << 0;
        // With more than four parts the first three are shown and the fourth field stays empty
        // after one refusal.
        QTest::newRow("four dots") << "1.2.3.4.5" << QStringList{"1", "2", "3", ""} << 2;
    }
    // Whatever the address, the octets it has are shown and the entry can be mended.
    void choosingFillsTheOctets()
    {
        QFETCH(QString, address);
        QFETCH(QStringList, octets);
        QFETCH(int, beeps);
        // Stored key "SZOR 1 8" numbers channels from 1, so it lands in the field Sszorzo7; the
        // extra keys are stored after the generated ones and override them.
        SetupRig rig({"Pumpa"}, {address}, {{"SZOR 1 8", "2.5"}});
        rig.open();
        rig.choose(0);
        QStringList shown;
        for (int i = 1; i <= 4; ++i)
            shown << rig.sip(i)->text();
        QCOMPARE(shown, octets);
        QCOMPARE(rig.prompts.beeps, beeps);
        QCOMPARE(rig.field("Sszorzo7")->text(), QStringLiteral("2.5"));

        // Empty octets get a 9 so the address can pass the check in Adas.
        for (int i = 1; i <= 4; ++i) {
            if (rig.sip(i)->text().isEmpty())
                QTest::keyClick(rig.sip(i), '9');
        }
        rig.press("Adas");
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Változtatás végrehajtva!"));
        // The stored address is the four shown octets joined by dots; the check below proves that
        // no octet was left empty.
        QCOMPARE(rig.fo->state().book.entry(1).ipAddress,
                 QStringList({rig.sip(1)->text(), rig.sip(2)->text(), rig.sip(3)->text(), rig.sip(4)->text()})
                     .join(u'.'));
        QVERIFY(!rig.fo->state().book.entry(1).ipAddress.contains(QStringLiteral("..")));
    }

    void everyFieldMeetsItsColumn_data()
    {
        QTest::addColumn<int>("position");
        QTest::newRow("first entry") << 0;
        QTest::newRow("middle entry") << 1;
        QTest::newRow("last entry") << 2;
    }
    // Choosing shows each stored value in its own field; a change stores each field in its own column.
    void everyFieldMeetsItsColumn()
    {
        QFETCH(int, position);
        // Combo positions count from 0, entries and channelValue's entry number from 1.
        const int n = position + 1;
        const char *const fields[] = {"Smegn", "Sszorzo", "Segys", "Sdigit"};
        const char *const keys[] = {"NEV", "SZOR", "MERT", "DNEV"};
        SetupRig rig({"A", "B", "C"});
        rig.open();
        rig.choose(position);
        QStringList shown, expected;
        for (int c = 0; c < 8; ++c) {
            for (int column = 0; column < 4; ++column) {
                QLineEdit *field = rig.field(QLatin1String(fields[column]) + QString::number(c));
                shown << field->text();
                expected << SetupRig::channelValue(keys[column], n, c);
                // Every field is overwritten with its own column name and channel, so a value
                // stored in the wrong column would show.
                field->setText(QStringLiteral("%1 %2").arg(QLatin1String(fields[column])).arg(c));
            }
        }
        QCOMPARE(shown, expected);
        const QStringList before = snapshot(rig.fo->state().book);

        rig.press("Adas");

        QCOMPARE(rig.prompts.boxes.size(), 1);
        const ControllerEntry &entry = rig.fo->state().book.entry(n);
        for (int c = 0; c < 8; ++c) {
            const ChannelConfig &channel = entry.channels[c];
            QCOMPARE(channel.inputName, QStringLiteral("Smegn %1").arg(c));
            // Multipliers are stored as numbers: the text "Sszorzo c" has no leading number and is
            // read as 0, stored as " 0".
            QCOMPARE(channel.multiplier, QStringLiteral(" 0")); // "Sszorzo c" read as a number
            QCOMPARE(channel.unit, QStringLiteral("Segys %1").arg(c));
            QCOMPARE(channel.outputName, QStringLiteral("Sdigit %1").arg(c));
        }
        QStringList after = snapshot(rig.fo->state().book);
        // Putting back the changed entry's old line must leave the whole book equal to before,
        // proving only entry n changed.
        after[position] = before[position];
        QCOMPARE(after, before); // the other entries are untouched
    }

    void wheelChoosesOnlyWithFocus_data()
    {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<int>("position");
        // Position -1 means nothing is chosen, so Smegn0 keeps its default text.
        QTest::newRow("a field has the focus: nothing changes") << false << -1;
        QTest::newRow("the list has the focus: the first entry") << true << 0;
    }
    void wheelChoosesOnlyWithFocus()
    {
        QFETCH(bool, focused);
        QFETCH(int, position);
        SetupRig rig({"A", "B"});
        rig.open();
        (focused ? static_cast<QWidget *>(rig.svezl()) : rig.sip(1))->setFocus();
        // With the list focused, one wheel step from no choice lands on the first entry and loads
        // its fields.
        turnWheel(rig.svezl(), 1);
        QCOMPARE(rig.svezl()->currentIndex(), position);
        QCOMPARE(rig.field("Smegn0")->text(),
                 focused ? SetupRig::channelValue("NEV", 1, 0) : QStringLiteral("Üres"));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("name"); // null: "Combo1" stays
        QTest::addColumn<QStringList>("octets");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("normalised");
        const QStringList address{"192", "168", "2", "50"};
        const QString badName =
            QStringLiteral("Ilyen névvel nem lehet új vezérlőt hozzá adni!\r\nVáltoztassa meg a vezérlő nevét.");
        const QString noOctet = "Nincs megadva egy vagy több IP cím értéke";
        // Nothing is typed, so all four octets are still empty after opening.
        QTest::newRow("octets empty right after opening") << Defaults << QString() << QStringList() << noOctet << false;
        // The typed 0 is refused, so the second octet stays empty and the address check fails.
        QTest::newRow("a typed 0 leaves its octet empty")
            << Defaults << QString() << QStringList{"192", "0", "2", "50"} << noOctet << false;
        // The default name itself is refused as the name of a new entry, even with a full address.
        QTest::newRow("default name") << Defaults << ControllerBook::DefaultName << address << badName << false;
        // The name check runs before the octet check: the name message appears although the octets
        // are empty too.
        QTest::newRow("empty name, octets empty too") << Defaults << "" << QStringList() << badName << false;
        QStringList full(ControllerBook::MaxCount, ControllerBook::DefaultName);
        full[0] = "A";
        // Only this row passes the name and address checks, so only here are the multipliers
        // normalised before the refusal.
        QTest::newRow("255 entries") << full << "Uj" << address << "Nem lehet több vezérlőt hozzáadni!" << true;
    }
    // One critical box, the book untouched; the multipliers are normalised only
    // once the name and the address have passed.
    void refusals()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, name);
        QFETCH(QStringList, octets);
        QFETCH(QString, message);
        QFETCH(bool, normalised);
        SetupRig rig(names);
        rig.open();
        if (!name.isNull())
            enterName(rig, name);
        typeOctets(rig, octets);
        // Samples for normalising: "2,5" becomes " 2", "0.5" becomes " .5", "1e1" becomes " 10",
        // empty becomes " 0", and "-3" keeps no leading blank.
        const QStringList typed{"2,5", "abc", "-3", "0.5", "2.5", "1", "", "1e1"};
        const QStringList normal{" 2", " 0", "-3", " .5", " 2.5", " 1", " 0", " 10"};
        for (int c = 0; c < 8; ++c)
            rig.field(QStringLiteral("Sszorzo%1").arg(c))->setText(typed[c]);
        const QStringList before = snapshot(rig.fo->state().book);

        rig.press("Adas");

        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].kind, Prompts::Kind::Critical);
        QCOMPARE(rig.prompts.boxes[0].text, message);
        QCOMPARE(rig.prompts.boxes[0].title, QStringLiteral("ZOMAR"));
        // A refusal leaves every entry of the book as it was.
        QCOMPARE(snapshot(rig.fo->state().book), before);
        QStringList shown;
        for (int c = 0; c < 8; ++c)
            shown << rig.field(QStringLiteral("Sszorzo%1").arg(c))->text();
        QCOMPARE(shown, normalised ? normal : typed);
    }

    void adds_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("name"); // null: "Combo1" stays
        QTest::newRow("Combo1 with the default fields") << Defaults << QString();
        // Names differing in letter case or by a trailing blank count as new, so each adds an
        // entry.
        QTest::newRow("letter case differs") << Defaults << "új vezérlő";
        QTest::newRow("trailing blank") << Defaults << ControllerBook::DefaultName + ' ';
        // Typing a prefix of a stored name adds that prefix as given; the list does not complete
        // it to the stored name.
        QTest::newRow("prefix of an existing name, typed") << QStringList{"Pumpa"} << "Pu";
        QTest::newRow("empty book") << QStringList() << "Elso";
    }
    void adds()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, name);
        SetupRig rig(names);
        rig.open();
        if (!name.isNull())
            enterName(rig, name);
        // With nothing typed, the list's text "Combo1" is what gets added.
        const QString added = name.isNull() ? QStringLiteral("Combo1") : name;
        typeOctets(rig, {"192", "168", "2", "50"});
        const QStringList before = snapshot(rig.fo->state().book);

        rig.press("Adas");

        QVERIFY(rig.prompts.boxes.isEmpty());
        const ControllerBook &book = rig.fo->state().book;
        QCOMPARE(int(book.count), int(names.size()) + 1);
        // The new entry is appended last; every earlier entry keeps its line.
        QCOMPARE(snapshot(book).mid(0, names.size()), before);
        QString expected = added + "|192.168.2.50";
        for (int c = 0; c < 8; ++c)
            expected += QStringLiteral("|Üres| 1|?|Üres");
        QCOMPARE(snapshot(book).last(), expected);
        QCOMPARE(items(rig.svezl()), names + QStringList{added});
        // After adding, the list holds the new name but shows no choice.
        QCOMPARE(rig.svezl()->currentIndex(), -1);
        QCOMPARE(rig.svezl()->currentText(), QString());
        // The typed octets and the normalised multiplier stay in the fields after adding.
        QCOMPARE(rig.sip(4)->text(), QStringLiteral("50"));
        QCOMPARE(rig.field("Sszorzo0")->text(), QStringLiteral(" 1"));
    }

    void changesTheNamedEntry()
    {
        SetupRig rig({"A", "B", "C"});
        rig.open();
        rig.choose(2);
        rig.field("Smegn0")->setText(QStringLiteral("Nyomás"));
        rig.field("Sszorzo0")->setText(QStringLiteral("2,5"));
        // Entry 3's fourth octet shows "3"; Backspace empties it and "77" makes the address
        // 127.1.5.77.
        QTest::keyClick(rig.sip(4), Qt::Key_Backspace);
        QTest::keyClicks(rig.sip(4), "77");
        QString shownWhileOpen;
        // Called while the notice is open, to capture the fields at that moment.
        rig.prompts.whileOpen = [&] { shownWhileOpen = rig.field("Smegn0")->text() + '@' + rig.sip(4)->text(); };

        rig.press("Adas");

        const ControllerBook &book = rig.fo->state().book;
        QCOMPARE(int(book.count), 3);
        QCOMPARE(book.entry(3).displayName, QStringLiteral("C"));
        QCOMPARE(book.entry(3).ipAddress, QStringLiteral("127.1.5.77"));
        QCOMPARE(book.entry(3).channels[0].inputName, QStringLiteral("Nyomás"));
        // "2,5" is stored as " 2", the number before the comma.
        QCOMPARE(book.entry(3).channels[0].multiplier, QStringLiteral(" 2"));
        QCOMPARE(book.entry(1).ipAddress, QStringLiteral("127.1.5.1"));
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].kind, Prompts::Kind::Plain);
        QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Változtatás végrehajtva!"));
        // The fields show entry 1 before the notice appears.
        QCOMPARE(shownWhileOpen, SetupRig::channelValue("NEV", 1, 0) + QStringLiteral("@1"));
        // After a change, the list moves its choice to the first entry.
        QCOMPARE(rig.svezl()->currentIndex(), 0);
        QCOMPARE(rig.svezl()->currentText(), QStringLiteral("A"));
    }

    // Typing a name loads nothing, not even Enter or leaving the field: the entry takes the fields as shown.
    void typedNameTakesTheShownFields()
    {
        // Entry 2's first channel is stored as "Regi", so loading it would show in Smegn0.
        SetupRig rig({"A", "B"}, {}, {{"NEV 2 1", "Regi"}});
        rig.open();
        enterName(rig, "B");
        QTest::keyClick(rig.svezl()->lineEdit(), Qt::Key_Return);
        QTest::keyClick(rig.svezl()->lineEdit(), Qt::Key_Tab);
        // Return in the list does not stop Tab from moving on to SIP1.
        QCOMPARE(QApplication::focusWidget(), rig.sip(1));
        typeOctets(rig, {"10", "1", "1", "2"});
        rig.press("Adas");
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Változtatás végrehajtva!"));
        // The fields were never loaded from entry 2, so the shown default "Üres" replaces the
        // stored "Regi".
        QCOMPARE(rig.fo->state().book.entry(2).channels[0].inputName, QStringLiteral("Üres"));
        QCOMPARE(rig.fo->state().book.entry(2).ipAddress, QStringLiteral("10.1.1.2"));
    }

    void fullBookStillChanges()
    {
        QStringList full(ControllerBook::MaxCount, ControllerBook::DefaultName);
        full[0] = "A";
        SetupRig rig(full);
        rig.open();
        rig.choose(0);
        // The 9 is appended to entry 1's fourth octet "1", making 127.1.5.19.
        QTest::keyClick(rig.sip(4), '9');
        rig.press("Adas");
        QCOMPARE(rig.prompts.boxes.size(), 1);
        QCOMPARE(rig.prompts.boxes[0].text, QStringLiteral("Változtatás végrehajtva!"));
        QCOMPARE(rig.fo->state().book.entry(1).ipAddress, QStringLiteral("127.1.5.19"));
        // Changing an existing entry is allowed when the book is full, and the count stays at
        // MaxCount.
        QCOMPARE(int(rig.fo->state().book.count), ControllerBook::MaxCount);
    }

    void deletes_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("selected"); // -1: nothing chosen
        QTest::addColumn<QString>("name"); // null: what the choice left
        QTest::addColumn<QString>("answer"); // empty: no question
        QTest::addColumn<QString>("box");
        QTest::addColumn<QList<int>>("kept");
        QTest::addColumn<bool>("refilled");
        const auto question = [](const QString &name) {
            return QStringLiteral("Bitos, hogy törölni akarja a(z) '") + name + QStringLiteral("' nevü vezérlőt?");
        };
        // Choosing B and answering Yes removes entry 2; the later entries move up a place.
        QTest::newRow("entry 2 of 4") << FourEntries << 1 << QString() << "Yes" << question("B")
                                      << QList<int>{1, 3, 4} << true;
        QTest::newRow("answer No") << FourEntries << 1 << QString() << "No" << question("B")
                                   << QList<int>{1, 2, 3, 4} << false;
        // The default entry is refused with a critical box, with no question asked.
        QTest::newRow("default controller")
            << QStringList{ControllerBook::DefaultName, "B"} << 0 << QString() << ""
            << "Nem lehet az alapértelmezett Vezérlőt törölni!" << QList<int>{1, 2} << false;
        // A typed name picks the entry to delete even when nothing is chosen.
        QTest::newRow("nothing chosen, a typed name") << FourEntries << -1 << "C" << "Yes" << question("C")
                                                      << QList<int>{1, 2, 4} << true;
        // The typed name wins over the current choice: C goes, not A.
        QTest::newRow("another entry's name over the choice") << FourEntries << 0 << "C" << "Yes" << question("C")
                                                              << QList<int>{1, 2, 4} << true;
        // A name that matches no entry is still asked about; answering Yes deletes nothing but the
        // fields are refilled.
        QTest::newRow("Combo1 names no entry") << FourEntries << -1 << QString() << "Yes" << question("Combo1")
                                               << QList<int>{1, 2, 3, 4} << true;
        // With twin names the chosen entry goes, here the third, not the first A.
        QTest::newRow("twin names: the chosen one goes") << QStringList{"A", "B", "A"} << 2 << QString() << "Yes"
                                                         << question("A") << QList<int>{1, 2} << true;
        // An empty name asks nothing, shows nothing and deletes nothing.
        QTest::newRow("empty name does nothing") << FourEntries << -1 << "" << "" << "" << QList<int>{1, 2, 3, 4}
                                                 << false;
    }
    void deletes()
    {
        QFETCH(QStringList, names);
        QFETCH(int, selected);
        QFETCH(QString, name);
        QFETCH(QString, answer);
        QFETCH(QString, box);
        QFETCH(QList<int>, kept);
        QFETCH(bool, refilled);
        SetupRig rig(names);
        rig.open();
        if (selected >= 0)
            rig.choose(selected);
        if (!name.isNull())
            enterName(rig, name);
        // Taken before the press, since a refusal or a No answer must leave the text as it was.
        const QString edited = rig.svezl()->currentText();
        if (!answer.isEmpty())
            rig.prompts.expect(answer == "Yes" ? Prompts::Answer::Yes : Prompts::Answer::No);
        const QStringList before = snapshot(rig.fo->state().book);

        rig.press("Storl");

        QCOMPARE(rig.prompts.problems(), QString());
        QCOMPARE(rig.prompts.boxes.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty()) {
            QCOMPARE(rig.prompts.boxes[0].text, box);
            QCOMPARE(rig.prompts.boxes[0].kind,
                     answer.isEmpty() ? Prompts::Kind::Critical : Prompts::Kind::YesNoQuestion);
        }
        QStringList expected, expectedNames;
        for (int n : kept) {
            // Kept entries are numbered from 1, so their old lines and names are at index n - 1.
            expected << before[n - 1];
            expectedNames << names[n - 1];
        }
        QCOMPARE(snapshot(rig.fo->state().book), expected);
        QCOMPARE(items(rig.svezl()), expectedNames);
        // A deletion that goes ahead clears the choice and the text; otherwise both stay as they
        // were.
        QCOMPARE(rig.svezl()->currentIndex(), refilled ? -1 : selected);
        QCOMPARE(rig.svezl()->currentText(), refilled ? QString() : edited);
    }

    void closing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("close control") << "close";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("menu item Vezérlők, modal") << "menu";
    }
    // Ciml shows the book without a choice, panel 2 the count, the buttons wait
    // for a choice; nothing is stored yet.
    void closing()
    {
        QFETCH(QString, how);
        SetupRig rig({"A", "B", "C"});
        // Both main-window buttons start enabled, so disabling them afterwards is the dialog's
        // doing.
        auto *frissGomb = rig.get<QPushButton>("FrissGomb");
        auto *lekerd = rig.get<QPushButton>("Lekerd");
        QVERIFY(frissGomb->isEnabled() && lekerd->isEnabled());
        if (how == "menu") {
            QString opened;
            // The timer fires inside the modal dialog's event loop, records which window is modal
            // and closes it so trigger returns.
            QTimer::singleShot(0, rig.fo.get(), [&opened] {
                QWidget *modal = QApplication::activeModalWidget();
                opened = modal->objectName() + '|' + modal->windowTitle();
                modal->close();
            });
            rig.action("Beall")->trigger();
            QCOMPARE(opened, QStringLiteral("Setup|Beállítás"));
        } else {
            rig.open();
            if (how == "close")
                rig.setup->close();
            else
                QTest::keyClick(rig.setup.get(), Qt::Key_Escape);
            QVERIFY(!rig.setup->isVisible());
        }
        const auto *ciml = rig.get<QComboBox>("Ciml");
        QCOMPARE(items(ciml), QStringList({"A", "B", "C"}));
        QCOMPARE(ciml->currentIndex(), -1);
        QCOMPARE(ciml->currentText(), QString());
        // Panel 2 shows the entry count after the dialog closes.
        QCOMPARE(rig.panel(2), QStringLiteral("Vezérlők:  3"));
        QVERIFY(!frissGomb->isEnabled());
        QVERIFY(!lekerd->isEnabled());
        // Closing the dialog writes nothing to the store.
        QCOMPARE(rig.store.commits, 0);
    }

    void deletionReachesTheStoreAtShutDown()
    {
        SetupRig rig(FourEntries);
        rig.open();
        rig.choose(1);
        rig.prompts.expect(Prompts::Answer::Yes);
        rig.press("Storl");
        rig.setup->close();
        // While the main window stays open the deletion is only in memory and entry 4 is still
        // stored.
        QCOMPARE(rig.store.commits, 0);
        QCOMPARE(rig.stored("IPNEV 4"), QStringLiteral("D"));

        // Closing the main window commits the book: the count is written with a leading blank and
        // every entry after the deleted one moves down a place.
        rig.fo->close();
        QCOMPARE(rig.stored("VezSzam"), QStringLiteral(" 3"));
        QCOMPARE(rig.stored("IPNEV 2"), QStringLiteral("C"));
        QCOMPARE(rig.stored("IP 3"), QStringLiteral("127.1.5.4"));
        // Matches any committed key under Zomar/Start that belongs to entry 4; none may be left
        // once the book holds three entries.
        const QRegularExpression ofEntry4(QStringLiteral("^Zomar/Start/[A-Z]+ 4( |$)"));
        QCOMPARE(rig.store.committed.keys().filter(ofEntry4), QStringList());
    }
};

QTEST_MAIN(tst_SetupDialog)
#include "tst_setupdialog.moc"
