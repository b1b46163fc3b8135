/*
 * Drives the four octet fields SIP1..SIP4 and the other text fields of the setup dialog through
 * pasting, key clicks, focus changes and mouse clicks, then checks the text, the selection and the
 * beep count that result. Each test builds its own SetupRig over one default entry and opens the
 * dialog first, so every field starts from the dialog's own defaults. The table-driven tests also
 * run IsOctetText on each sample, so the predicate and the real fields are held to the same rule.
 */
#include "book/octettext.h"
#include "setuprig.h"

#include <QApplication>

// The octet rule of SIP1..SIP4 and the focus rule of the dialog's text fields,
// through the real fields of the setup dialog.
class tst_OctetFields : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wholeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("kept");
        for (const char *text : {"7", "10", "192", "255"})
            QTest::addRow("%s stays", text) << QString::fromLatin1(text) << true;
        // Leading zeros, signs, decimals, exponents, letters and blanks on either side all fail,
        // as do values above 255 and a lone 0.
        for (const char *text : {"0", "00", "05", "256", "999", "-1", "+5", "1.5", "1e2", "a1", "1a", " 12", "12 "})
            QTest::addRow("'%s' is emptied", text) << QString::fromLatin1(text) << false;
        // Only ASCII digits count: a full-width digit is refused like a letter.
        QTest::newRow("full-width digit is emptied") << QStringLiteral("\uFF11") << false;
    }
    // Pasted at once into each octet field: kept, or emptied with two beeps.
    void wholeText()
    {
        QFETCH(QString, text);
        QFETCH(bool, kept);
        QCOMPARE(IsOctetText(text), kept);
        SetupRig rig({ControllerBook::DefaultName});
        rig.open();
        for (int i = 1; i <= 4; ++i) {
            // The rig counts beeps across all four fields, so each field is judged by the
            // difference from the count before its insert.
            const int beepsBefore = rig.prompts.beeps;
            rig.sip(i)->insert(text);
            // A refused text leaves the field empty rather than holding any part of it.
            QCOMPARE(rig.sip(i)->text(), kept ? text : QString());
            QCOMPARE(rig.prompts.beeps - beepsBefore, kept ? 0 : 2);
        }
    }

    void keyByKey_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("texts"); // after each key
        QTest::addColumn<int>("beeps");
        // Each key is judged on the whole text it would make: "25" passes, "256" is over 255, so
        // the field is emptied with two beeps.
        QTest::newRow("2 5 6 empties at 256") << "256" << QStringList{"2", "25", ""} << 2;
        QTest::newRow("1 0 0 keeps 100") << "100" << QStringList{"1", "10", "100"} << 0;
        QTest::newRow("0 into an empty field") << "0" << QStringList{""} << 2;
        // The 0 is refused into an empty field, so the 5 later lands alone; both beeps come from
        // the 0.
        QTest::newRow("0 then 5 leaves 5") << "05" << QStringList{"", "5"} << 2;
    }
    void keyByKey()
    {
        QFETCH(QString, keys);
        QFETCH(QStringList, texts);
        QFETCH(int, beeps);
        SetupRig rig({ControllerBook::DefaultName});
        rig.open();
        QStringList seen;
        // The text is recorded after every key, so an emptying part way through shows up and not
        // only the final text.
        for (const QChar key : keys) {
            QTest::keyClick(rig.sip(2), key.toLatin1());
            seen << rig.sip(2)->text();
        }
        QCOMPARE(seen, texts);
        QCOMPARE(rig.prompts.beeps, beeps);
    }

    // Deleting a valid 192 leaves the field empty with one beep, not the two of a refused entry.
    void emptyingBeepsOnce()
    {
        SetupRig rig({ControllerBook::DefaultName});
        rig.open();
        QTest::keyClicks(rig.sip(3), "192");
        rig.sip(3)->selectAll();
        QTest::keyClick(rig.sip(3), Qt::Key_Delete);
        QCOMPARE(rig.sip(3)->text(), QString());
        QCOMPARE(rig.prompts.beeps, 1);
    }

    void clickSelectsWholeText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("SIP1") << "SIP1" << "192";
        QTest::newRow("SIP4") << "SIP4" << "7";
        QTest::newRow("Smegn3") << "Smegn3" << "Nyomás";
        QTest::newRow("Sdigit7") << "Sdigit7" << "Szelep";
    }
    // A click that brings the focus selects like the keyboard does, so that typing replaces the text.
    void clickSelectsWholeText()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        SetupRig rig({ControllerBook::DefaultName});
        rig.open();
        QLineEdit *field = rig.field(name);
        field->setText(text);
        // Focus is moved to the list first, so the click below is one that brings the focus into
        // the field.
        rig.svezl()->setFocus();
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() / 2, field->height() / 2));
        QVERIFY(field->hasFocus());
        QCOMPARE(field->selectedText(), text);
        // The whole text is selected, so "10" replaces it instead of being added to it.
        QTest::keyClicks(field, "10");
        QCOMPARE(field->text(), QStringLiteral("10"));
        // A second click, in the field that has the focus, places the cursor as usual.
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(2, field->height() / 2));
        QCOMPARE(field->selectedText(), QString());
    }

    void focusSelectsWholeText()
    {
        SetupRig rig({ControllerBook::DefaultName});
        rig.open();
        for (int i = 1; i <= 4; ++i)
            rig.sip(i)->setText(QString::number(190 + i));

        // Four octet fields plus four columns of eight channel fields: 36 fields in all.
        QStringList names{"SIP1", "SIP2", "SIP3", "SIP4"};
        for (const char *array : {"Smegn", "Sszorzo", "Segys", "Sdigit"}) {
            for (int c = 0; c < 8; ++c)
                names << QString::fromLatin1(array) + QString::number(c);
        }
        for (const QString &name : names) {
            QLineEdit *field = rig.field(name);
            rig.svezl()->setFocus();
            // A focus reason other than mouse or Tab still selects the whole text.
            field->setFocus(Qt::OtherFocusReason);
            QVERIFY2(field->hasFocus(), qPrintable(name));
            QCOMPARE(field->selectedText(), field->text());
        }

        // Tabbing into SIP1 that holds 191 and typing 10 leaves 10.
        rig.svezl()->setFocus();
        // Tab order runs from Svezl to SIP1, and tabbing in selects "191", so the typed "10"
        // replaces it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), rig.sip(1));
        QTest::keyClicks(rig.sip(1), "10");
        QCOMPARE(rig.sip(1)->text(), QStringLiteral("10"));
    }
};

QTEST_MAIN(tst_OctetFields)
#include "tst_octetfields.moc"
