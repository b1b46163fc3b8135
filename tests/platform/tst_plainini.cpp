/*
 * Checks that ReadPlainIni returns, for an INI file, exactly the "section/key" to text map that
 * QSettings reads from the same file, or returns nothing. The first test writes raw bytes to a
 * temporary file and compares the reader's result with readBySettings. The second test has
 * QSettings write one value, then reads it back. Each data row says whether the one-pass reader is
 * expected to give a map or decline, and any map it does give must match.
 */
#include "platform/plainini.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What QSettings itself reads from the file, "section/key" -> text.
QHash<QString, QString> readBySettings(const QString &path)
{
    QSettings settings(path, QSettings::IniFormat);
    QHash<QString, QString> values;
    for (const QString &key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        // QSettings hands back an unquoted comma value as a QStringList, so it is joined again to
        // give one text per key, the same shape as the reader's hash.
        values.insert(key, value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',')
                                                                    : value.toString());
    }
    return values;
}

} // namespace

// The one-pass reader either gives exactly what QSettings reads, or declines.
class tst_PlainIni : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsAsQSettingsOrDeclines_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("plain");
        // Keys are percent-decoded by QSettings, so IP%201 must appear as "Start/IP 1". The quoted
        // " 0" must keep its leading blank.
        QTest::newRow("book keys, accents, a quoted blank") << QByteArray("[Start]\nAktual=\" 0\"\nIP%201=127.0.0.2\n"
                                                                          "IPNEV%201=Vezérlő 1\nSZOR%201%201=0.01\n")
                                                            << true;
        // An empty value must come back as an empty text rather than make the reader decline.
        QTest::newRow("empty value") << QByteArray("[Start]\nNEV%201%201=\n") << true;
        QTest::newRow("CRLF line ends, two sections") << QByteArray("[Start]\r\nA=b\r\n\r\n[Other]\r\nA=c\r\n") << true;
        // A reopened section is accepted as long as no key inside it repeats.
        QTest::newRow("a section given twice") << QByteArray("[Start]\nA=b\n[Other]\nA=c\n[Start]\nB=d\n") << true;
        QTest::newRow("one text for many keys") << QByteArray("[Start]\nA=0.01\nB=\"0.01\"\nC=0.01\nD=V\xc3\xa9\nE=V\xc3\xa9\n")
                                                << true;
        // From here each row expects the reader to decline; a key repeated across the two [Start]
        // blocks is refused like a plain repeat.
        QTest::newRow("repeated key across a section given twice") << QByteArray("[Start]\nA=b\n[O]\nA=c\n[Start]\nA=d\n")
                                                                   << false;
        // The bytes are valid UTF-8 only if joined across the line break, so each value alone is
        // malformed.
        QTest::newRow("UTF-8 sequence cut at a value's end") << QByteArray("[Start]\nA=x\xc3\nB=\xa9\n") << false;
        QTest::newRow("unquoted comma: a list") << QByteArray("[Start]\nA=b,c\n") << false;
        QTest::newRow("escape in quotes") << QByteArray("[Start]\nA=\"x\\\"y\"\n") << false;
        QTest::newRow("comment line") << QByteArray(";note\n[Start]\nA=b\n") << false;
        QTest::newRow("@ value") << QByteArray("[Start]\nA=@Invalid()\n") << false;
        QTest::newRow("blanks around the value") << QByteArray("[Start]\nA= b \n") << false;
        QTest::newRow("blanks around the key") << QByteArray("[Start]\nA =b\n") << false;
        QTest::newRow("key outside a section") << QByteArray("A=b\n[Start]\nB=c\n") << false;
        // QSettings files [General] keys without a section prefix.
        QTest::newRow("General section") << QByteArray("[General]\nA=b\n") << false;
        QTest::newRow("repeated key") << QByteArray("[Start]\nA=b\nA=c\n") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("[Start]\nA=\xff\n") << false;
        QTest::newRow("escaped slash in a key") << QByteArray("[Start]\nA%2FB=c\n") << false;
        QTest::newRow("line without =") << QByteArray("[Start]\nA\n") << false;
    }
    void readsAsQSettingsOrDeclines()
    {
        QFETCH(QByteArray, content);
        // The directory and its file are removed when it goes out of scope, so each row starts
        // with a fresh file.
        QTemporaryDir dir;
        const QString path = dir.filePath("t.ini");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const auto plain = ReadPlainIni(path);
        // The presence of a result must equal the "plain" column; the contents are compared only
        // when there is one.
        QTEST(plain.has_value(), "plain");
        if (plain)
            QCOMPARE(*plain, readBySettings(path));
    }

    // Whatever text QSettings writes, one pass reads it back as that text or declines;
    // the texts of a book take the one pass.
    void valuesWrittenByQSettings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("onePass");
        // These texts are ones a book holds, and the reader must accept each of them after
        // QSettings writes it.
        for (const char *text : {" 0", "Vezérlő 1", "Üres", "0.01", "", "127.0.0.2", "°C", "[br]"})
            QTest::newRow(text) << QString::fromUtf8(text) << true;
        // For these texts the reader may decline, but if it answers, the text must come back
        // unchanged.
        for (const char *text : {"a,b", "x\"y", "tab\tin", "@at", "back\\slash", "semi;colon", "eq=al", "hash#",
                                 "trailing ", "new\nline", "%20"})
            QTest::newRow(text) << QString::fromUtf8(text) << false;
    }
    void valuesWrittenByQSettings()
    {
        QFETCH(QString, text);
        QFETCH(bool, onePass);
        QTemporaryDir dir;
        const QString path = dir.filePath("w.ini");
        {
            QSettings out(path, QSettings::IniFormat);
            // The space in the key is written as IPNEV%201, the same form as the book keys in the
            // first test.
            out.setValue(QStringLiteral("Start/IPNEV 1"), text);
        }
        const auto plain = ReadPlainIni(path);
        if (plain)
            QCOMPARE(plain->value(QStringLiteral("Start/IPNEV 1")), text);
        if (onePass)
            QVERIFY(plain);
    }
};

QTEST_GUILESS_MAIN(tst_PlainIni)
#include "tst_plainini.moc"
