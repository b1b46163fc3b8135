/*
 * Tests how controller books are stored, both on a real INI file through QSettingsStore in a fresh
 * QTemporaryDir and in the MemoryStore fake. The tests cover how keys are composed, the
 * SaveSettings/LoadSettings round trip, sections beside the book that must survive a save, and
 * damaged or partial files. They also check when a Zomar.ini.damaged-* copy of the old file is
 * kept, and that a failing save leaves the previous content whole. Writers sit in their own brace
 * scope, so each store is gone before a second store or a raw read inspects the file.
 */
#include "book/controllerbook.h"
#include "protocol/numbers.h"
#include "fakes.h"
#include "platform/qsettingsstore.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

namespace {

// Fills all 8 channels so channels can be told apart after a reload: channel 3 gets "Hőmérséklet
// 3" and "Szivattyú 3". Every channel shares unit "°C" and multiplier "0.01", and the accented
// text exercises non-ASCII round trips.
ControllerEntry makeEntry(const QString &name, const QString &address)
{
    ControllerEntry entry;
    entry.displayName = name;
    entry.ipAddress = address;
    for (int c = 0; c < 8; ++c)
        entry.channels[c] = ChannelConfig{QStringLiteral("Hőmérséklet %1").arg(c), QStringLiteral("°C"),
                                          QStringLiteral("0.01"), QStringLiteral("Szivattyú %1").arg(c)};
    return entry;
}

// The file QSettingsStore is expected to use under its base directory; tests write damaged bytes
// there and read results back from it.
QString iniPath(const QTemporaryDir &dir)
{
    return dir.filePath("Zomar/Zomar.ini");
}

void writeFile(const QString &path, const QByteArray &content)
{
    // A new temporary directory has no Zomar subfolder, so the parent path is created before
    // opening. A failing QVERIFY returns only from this helper, not from the calling test.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class tst_Store : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keysAreComposedWithBlanks()
    {
        QCOMPARE(SettingsKeys::entryKey("IP", 1), QStringLiteral("IP 1"));
        QCOMPARE(SettingsKeys::channelKey("NEV", 12, 8), QStringLiteral("NEV 12 8"));
        QCOMPARE(SettingsKeys::channelKey("MERT", 2, 3), QStringLiteral("MERT 2 3"));
        // The channel key's bounds are checked too: an entry number of 255 and a channel number of
        // 0 are written plainly.
        QCOMPARE(SettingsKeys::channelKey("SZOR", 255, 0), QStringLiteral("SZOR 255 0"));
        // Numbers take the sign form of SignedNumberText, whatever their range.
        for (const int n : {-1, -2147483647 - 1, 2147483647, 100})
            QCOMPARE(SettingsKeys::entryKey("IP", n), "IP" + SignedNumberText(n));
    }

    void roundTripThroughTheRealFile()
    {
        QTemporaryDir dir;
        ControllerBook book;
        // Entries are numbered from 1, as the loops below show; count decides how many of them
        // SaveSettings writes.
        book.count = 3;
        book.entry(1) = makeEntry(QStringLiteral("Kazán"), "10.0.0.5");
        book.entry(2) = makeEntry(QStringLiteral("Öntöző, kert"), "10.0.0.6");
        book.entry(3) = makeEntry(QStringLiteral("Új Vezérlő"), "192.168.2.99");
        {
            QSettingsStore store(dir.path());
            // The current address, period 2500 and position 1 come back below as currentIp,
            // refreshPeriodMs and storedPosition.
            QVERIFY(SaveSettings(store, book, "10.0.0.6", 2500, 1));
        }
        // Reads the raw bytes instead of going through QSettings, to check the on-disk text: the
        // count is stored as the quoted string " 3", with a blank before the digit.
        const QByteArray ini = [&] {
            QFile file(iniPath(dir));
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }();
        QVERIFY2(ini.contains("[Start]"), ini.constData());
        QVERIFY2(ini.contains("VezSzam=\" 3\""), ini.constData());
        QVERIFY2(ini.contains("NEV%202%208="), ini.constData()); // QSettings' own escaping of blanks

        QSettingsStore reader(dir.path());
        const LoadedSettings loaded = LoadSettings(reader);
        QCOMPARE(loaded.book.count, 3);
        QCOMPARE(loaded.refreshPeriodMs, 2500);
        QCOMPARE(loaded.currentIp, QStringLiteral("10.0.0.6"));
        QCOMPARE(loaded.storedPosition, 1);
        for (int n = 1; n <= 3; ++n) {
            QCOMPARE(loaded.book.entry(n).displayName, book.entry(n).displayName);
            QCOMPARE(loaded.book.entry(n).ipAddress, book.entry(n).ipAddress);
            for (int c = 0; c < 8; ++c) {
                QCOMPARE(loaded.book.entry(n).channels[c].inputName, book.entry(n).channels[c].inputName);
                QCOMPARE(loaded.book.entry(n).channels[c].unit, QStringLiteral("°C"));
                QCOMPARE(loaded.book.entry(n).channels[c].multiplier, QStringLiteral("0.01"));
                QCOMPARE(loaded.book.entry(n).channels[c].outputName, book.entry(n).channels[c].outputName);
            }
        }

        // Two entries left: the next save keeps no key of entry 3.
        book.count = 2;
        {
            QSettingsStore store(dir.path());
            QVERIFY(SaveSettings(store, book, "10.0.0.6", 2500, -1));
        }
        QSettings check(iniPath(dir), QSettings::IniFormat);
        QVERIFY(check.contains("Start/IP 2"));
        QVERIFY(!check.contains("Start/IP 3"));
        QVERIFY(!check.contains("Start/DNEV 3 8"));
        // Position -1 is stored as "-1", where the non-negative count above was stored with a
        // leading blank, " 3".
        QCOMPARE(check.value("Start/Aktual").toString(), QStringLiteral("-1"));
    }

    // The save rewrites the book's section from what the store read at start: other sections stay.
    void sectionsBesideTheBookSurviveASave()
    {
        QTemporaryDir dir;
        // A foreign section sits on each side of Start, and Start itself claims 9 entries. Saving
        // a one-entry book must keep Other and Zeta exactly as they were and drop IP 9.
        writeFile(iniPath(dir), "[Other]\nKey%201=kept as is\n[Start]\nVezSzam=\" 9\"\nIP%209=10.0.0.9\n[Zeta]\nA=b\n");
        ControllerBook book;
        book.count = 1;
        book.entry(1) = makeEntry(QStringLiteral("Kazán"), "10.0.0.5");
        {
            QSettingsStore store(dir.path());
            QVERIFY(SaveSettings(store, book, "10.0.0.5", 0, 0));
        }
        QSettings check(iniPath(dir), QSettings::IniFormat);
        QCOMPARE(check.value("Other/Key 1").toString(), QStringLiteral("kept as is"));
        QCOMPARE(check.value("Zeta/A").toString(), QStringLiteral("b"));
        QCOMPARE(check.value("Start/IP 1").toString(), QStringLiteral("10.0.0.5"));
        QVERIFY(!check.contains("Start/IP 9"));
    }

    // Each row gives raw file bytes and the expected count, period, position, and the last entry's
    // name and address. A null QByteArray means no file is written at all; loading it should yield
    // the default entry "Új Vezérlő" at 192.168.2.99.
    void damagedOrPartialStores_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("periodMs");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("lastName");
        QTest::addColumn<QString>("lastAddress");

        QTest::newRow("no file: the default controller") << QByteArray() << 1 << 0 << 0 << "Új Vezérlő"
                                                         << "192.168.2.99";
        // With a count of 0 the test skips the name and address checks, so those columns are
        // empty.
        QTest::newRow("empty book") << QByteArray("[Start]\nVezSzam=\" 0\"\n") << 0 << 0 << 0 << "" << "";
        // VezSzam=2 but only entry 1 has keys, so entry 2, which the test checks, takes the
        // defaults.
        QTest::newRow("more entries than stored take defaults")
            << QByteArray("[Start]\nVezSzam=2\nIPNEV%201=Kazán\nIP%201=10.0.0.5\n") << 2 << 0 << 0 << "Új Vezérlő"
            << "192.168.2.99";
        QTest::newRow("numbers with and without the blank")
            << QByteArray("[Start]\nVezSzam=\" 1\"\nTimer=2500\nAktual=\" 0\"\n") << 1 << 2500 << 0 << "Új Vezérlő"
            << "192.168.2.99";
        // Out-of-range values are held at the limits: 300 becomes 255, 99999 becomes 60000 and
        // -70000 becomes -32768.
        QTest::newRow("numbers beyond their widths are held")
            << QByteArray("[Start]\nVezSzam=300\nTimer=99999\nAktual=-70000\n") << 255 << 60000 << -32768
            << "Új Vezérlő" << "192.168.2.99";
        QTest::newRow("negative count and period give 0")
            << QByteArray("[Start]\nVezSzam=-4\nTimer=-1\n") << 0 << 0 << 0 << "" << "";
        // The comma stays inside the name; it is not split into a list.
        QTest::newRow("a typed comma is text, not a list")
            << QByteArray("[Start]\nVezSzam=1\nIPNEV%201=Kazán, pince\nIP%201=10.0.0.5\n") << 1 << 0 << 0
            << "Kazán, pince" << "10.0.0.5";
        // What QSettings parses around the damage is used, as from a clean file holding those lines.
        QTest::newRow("not INI at all") << QByteArray("\x01\x02[[[=\n\xff\xfe garbage\n[Start\nVezSzam=7") << 7 << 0
                                        << 0 << "Új Vezérlő" << "192.168.2.99";
    }
    void damagedOrPartialStores()
    {
        QFETCH(QByteArray, ini);
        QTemporaryDir dir;
        // Only a null array skips the file, so an empty but non-null array would still create one.
        if (!ini.isNull())
            writeFile(iniPath(dir), ini);
        QSettingsStore store(dir.path());
        const LoadedSettings loaded = LoadSettings(store);
        QTEST(int(loaded.book.count), "count");
        QTEST(int(loaded.refreshPeriodMs), "periodMs");
        QTEST(int(loaded.storedPosition), "position");
        // The last entry's channel 7 multiplier is "1" in every row that reaches here, since none
        // of these files stores channel keys.
        if (loaded.book.count > 0) {
            QTEST(loaded.book.entry(loaded.book.count).displayName, "lastName");
            QTEST(loaded.book.entry(loaded.book.count).ipAddress, "lastAddress");
            QCOMPARE(loaded.book.entry(loaded.book.count).channels[7].multiplier, QStringLiteral("1"));
        }
        // Reading never writes.
        QCOMPARE(QFile(iniPath(dir)).exists(), !ini.isNull());
    }

    void demoBookLoads()
    {
        // ZOMAR_DEMO_DIR is supplied at build time and names the directory holding the demo book.
        QSettingsStore store(QStringLiteral(ZOMAR_DEMO_DIR));
        const LoadedSettings loaded = LoadSettings(store);
        QCOMPARE(loaded.book.count, 2);
        QCOMPARE(loaded.book.entry(1).displayName, QStringLiteral("Kazánház"));
        QCOMPARE(loaded.book.entry(2).ipAddress, QStringLiteral("127.0.0.3"));
        QCOMPARE(loaded.book.entry(1).channels[3].unit, QStringLiteral("bar"));
        QCOMPARE(loaded.book.entry(1).channels[3].multiplier, QStringLiteral("0.01"));
        QCOMPARE(loaded.refreshPeriodMs, 500);
    }

    void damagedFileIsKeptBeforeSaving()
    {
        QTemporaryDir dir;
        // The same bytes as the "not INI at all" row; QSettings still reads VezSzam=7 from them.
        const QByteArray garbage("\x01\x02[[[=\n\xff\xfe garbage\n[Start\nVezSzam=7");
        writeFile(iniPath(dir), garbage);
        ControllerBook book;
        {
            QSettingsStore store(dir.path());
            LoadedSettings loaded = LoadSettings(store);
            QFile file(iniPath(dir));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Loading alone must leave the damaged bytes untouched; only the save below replaces
            // them.
            QCOMPARE(file.readAll(), garbage);
            book = loaded.book;
            QVERIFY(SaveSettings(store, book, loaded.currentIp, 1000, 0));
        }
        QSettingsStore reader(dir.path());
        const LoadedSettings loaded = LoadSettings(reader);
        QCOMPARE(loaded.refreshPeriodMs, 1000);
        QCOMPARE(loaded.book.count, 7);
        // Exactly one backup is expected, and it must hold the original bytes unchanged.
        const QStringList copies = QDir(dir.filePath("Zomar")).entryList({"Zomar.ini.damaged-*"});
        QCOMPARE(copies.size(), 1);
        QFile copy(dir.filePath("Zomar/" + copies[0]));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), garbage);
    }

    // A copy is kept exactly when the new file drops a key and value that the loaded book did not hold.
    void copyOnlyOfWhatTheSaveDrops_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("loadFirst");
        QTest::addColumn<int>("keep");  // entries kept of those loaded
        QTest::addColumn<bool>("copy");
        const QByteArray three("[Start]\nIP%201=10.0.0.1\nIP%202=10.0.0.2\nIP%203=10.0.0.3\nIPNEV%201=A\nIPNEV%202=B\n"
                               "IPNEV%203=C\nVezSzam=\" 3\"\n");
        // When the book was loaded first, lowering its count drops only entries the book held, so
        // no copy is kept.
        QTest::newRow("all entries kept") << three << true << 3 << false;
        QTest::newRow("an entry removed in the window") << three << true << 2 << false;
        QTest::newRow("every entry removed") << three << true << 0 << false;
        // Without a load, loaded stays default and the save drops three entries the store never
        // read, so a copy is expected.
        QTest::newRow("saved without reading: the entries it drops") << three << false << 0 << true;
        // The file claims 2 entries but holds keys of a third; the load never reads entry 3, so
        // the save drops it and a copy is expected.
        QTest::newRow("an entry beyond the count, kept") << QByteArray(three).replace("\" 3\"", "\" 2\"") << true << 2
                                                         << true;
        // Even with all three entries kept, this name is expected to trigger a copy.
        QTest::newRow("a name QSettings reads as a lone surrogate")
            << QByteArray(three).replace("IPNEV%203=C", "IPNEV%203=\"C\\xd800 \"") << true << 3 << true;
    }
    void copyOnlyOfWhatTheSaveDrops()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, loadFirst);
        QFETCH(int, keep);
        QTemporaryDir dir;
        writeFile(iniPath(dir), ini);
        QSettingsStore store(dir.path());
        QStringList notices;
        // Collects one line per notice, which must match the number of copies found.
        store.setNoticeSink([&notices](const QString &line) { notices << line; });
        LoadedSettings loaded;
        if (loadFirst)
            loaded = LoadSettings(store);
        // Overrides the count with the row's keep value, so the save writes only that many
        // entries.
        loaded.book.count = std::uint8_t(keep);
        // On failure the store's own reason is shown.
        QVERIFY2(SaveSettings(store, loaded.book, "10.0.0.1", 0, 0), qPrintable(store.LastFailure().reason));
        const QStringList copies = QDir(dir.filePath("Zomar")).entryList({"Zomar.ini.damaged-*"});
        QTEST(!copies.isEmpty(), "copy");
        QCOMPARE(notices.size(), copies.size());
        if (!copies.isEmpty()) {
            QFile copy(dir.filePath("Zomar/" + copies[0]));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), ini);
        }
        QSettingsStore reader(dir.path());
        // Rereading must give exactly the kept count, so a copy never stands in for the new file.
        QCOMPARE(int(LoadSettings(reader).book.count), keep);
    }

    void saveIsAllOrNothing()
    {
        QTemporaryDir dir;
        ControllerBook book;
        book.count = 2;
        book.entry(1) = makeEntry("A", "10.0.0.1");
        book.entry(2) = makeEntry("B", "10.0.0.2");
        {
            QSettingsStore store(dir.path());
            QVERIFY(SaveSettings(store, book, "10.0.0.1", 1000, 1));
        }
        {
            // A full disk part-way through the write: files may grow to 200 bytes only.
            const struct rlimit small{200, 200};
            struct rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            // SIGXFSZ is ignored so an over-limit write fails with an error; at its default action
            // the signal would end the test process.
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &small);
            // Restores the old limit and handler before the reader below touches the file.
            const auto restore = qScopeGuard([&] {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, oldHandler);
            });
            ControllerBook other;
            other.count = 1;
            other.entry(1) = makeEntry("C", "10.0.0.9");
            QSettingsStore store(dir.path());
            QVERIFY(!SaveSettings(store, other, "10.0.0.9", 0, 0));
        }
        QSettingsStore reader(dir.path());
        const LoadedSettings loaded = LoadSettings(reader);
        QCOMPARE(loaded.book.count, 2);
        QCOMPARE(loaded.book.entry(2).displayName, QStringLiteral("B"));
        QCOMPARE(loaded.book.entry(2).channels[7].outputName, QStringLiteral("Szivattyú 7"));
        // A failed save must leave no partial new file or backup beside the committed one.
        QCOMPARE(QDir(dir.filePath("Zomar")).entryList(QDir::Files), QStringList{"Zomar.ini"});

        // A store that fails after the delete: the committed content stays readable and complete.
        MemoryStore memory;
        QVERIFY(SaveSettings(memory, book, "10.0.0.1", 1000, 1));
        const auto before = memory.committed;
        // The in-memory store is set to fail at commit, after the old content has been replaced.
        memory.failCommit = true;
        ControllerBook empty;
        QVERIFY(!SaveSettings(memory, empty, "x", 0, 0));
        // The committed content must be unchanged, and loading it still yields entry 2 "B".
        QCOMPARE(memory.committed, before);
        QCOMPARE(LoadSettings(memory).book.entry(2).displayName, QStringLiteral("B"));
    }
};

// Runs the tests under a non-GUI application object, since none of them needs a window.
QTEST_GUILESS_MAIN(tst_Store)
#include "tst_store.moc"
