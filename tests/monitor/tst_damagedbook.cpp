// The real settings file under damage and failing disks, seen through the main window.
#include "fakes.h"
#include "monitor/fo.h"
#include "platform/qsettingsstore.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstdio>
#include <functional>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum class Place { File, Unreadable, Folder, SymbolicLink };

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// What the code writes on standard error while run() runs.
QByteArray standardError(const std::function<void()> &run)
{
    QTemporaryFile sink;
    if (!sink.open())
        return "no temporary file";
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(sink.handle(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    sink.seek(0);
    return sink.readAll();
}

// What a save of three controllers writes: the keys sorted, so the count comes last.
QByteArray cleanBook()
{
    QByteArray text("[Start]\nAktual=\" 0\"\n");
    for (int n = 1; n <= 3; ++n)
        text += QStringLiteral("IP%20%1=127.0.0.%2\n").arg(n).arg(n + 1).toUtf8();
    text += "IPCim=127.0.0.2\n";
    text += "IPNEV%201=Kaz\xc3\xa1n\nIPNEV%202=\xc3\x96nt\xc3\xb6z\xc5\x91\nIPNEV%203=C\n";
    text += "NEV%201%201=H\xc5\x91\nTimer=\" 500\"\nVezSzam=\" 3\"\n";
    return text;
}

QByteArray cutBefore(const QByteArray &marker, int extra = 0)
{
    const QByteArray book = cleanBook();
    return book.left(book.indexOf(marker) + extra);
}

// A main window over the real store in a folder of its own; nothing is sent.
struct Window {
    QTemporaryDir dir;
    FakeLink link;
    ScriptedPrompts prompts;
    FakeStarter starter;
    std::unique_ptr<QSettingsStore> store;
    std::unique_ptr<Fo> fo;
    QStringList notices;

    QString book() const { return dir.filePath("Zomar/Zomar.ini"); }
    QString folder() const { return dir.filePath("Zomar"); }
    QStringList copies() const { return QDir(folder()).entryList({"Zomar.ini.damaged-*"}, QDir::AllEntries); }
    QStringList names() const
    {
        QStringList items;
        auto *ciml = fo->findChild<QComboBox *>("Ciml");
        for (int i = 0; i < ciml->count(); ++i)
            items << ciml->itemText(i);
        return items;
    }
    Fo &start()
    {
        store = std::make_unique<QSettingsStore>(dir.path());
        store->setNoticeSink([this](const QString &line) { notices << line; });
        fo = std::make_unique<Fo>(Platform{link, prompts, *store, starter});
        fo->show();
        return *fo;
    }
    void quit() { fo->findChild<QAction *>("Ki")->trigger(); }
};

QStringList namesIn(const QString &configDir)
{
    QSettingsStore store(configDir);
    store.setNoticeSink([](const QString &) {});
    const LoadedSettings loaded = LoadSettings(store);
    QStringList names;
    for (int n = 1; n <= loaded.book.count; ++n)
        names << loaded.book.entry(n).displayName;
    return names;
}

const QStringList Three{QStringLiteral("Kazán"), QStringLiteral("Öntöző"), QStringLiteral("C")};
const QStringList Default{QStringLiteral("Új Vezérlő")};

} // namespace

class tst_DamagedBook : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each file is loaded, the window is closed with Kilépés, and the disk is looked at.
    void damagedFiles_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<Place>("place");
        QTest::addColumn<QStringList>("loads");
        QTest::addColumn<bool>("replaced"); // false: the file keeps its bytes and the save is reported
        QTest::addColumn<bool>("copyKept");

        const QByteArray book = cleanBook();
        QTest::newRow("clean") << book << Place::File << Three << true << false;
        QTest::newRow("unterminated section first") << "[Other\nx=1\n" + book << Place::File << Three << true << true;
        QTest::newRow("unterminated section last") << book + "[Other\n" << Place::File << Three << true << true;
        // The lines after it belong to that section, as QSettings reads them; they are carried over.
        QTest::newRow("unterminated section amid the entries")
            << QByteArray(book).replace("IPCim=", "[Other\nIPCim=") << Place::File << QStringList(3, "Új Vezérlő")
            << true << true;
        QTest::newRow("binary bytes") << QByteArray(book).replace("Timer=", "\x80\x81\xfe\xff\x01\nTimer=")
                                      << Place::File << Three << true << true;
        QTest::newRow("NUL bytes") << QByteArray(book).replace("Timer=", QByteArray("x=\0\0\nTimer=", 12))
                                   << Place::File << Three << true << true;
        QTest::newRow("invalid UTF-8") << QByteArray(book).replace("H\xc5\x91", "H\xf5m\xe9rs\xe9klet")
                                       << Place::File << Three << true << true;
        QTest::newRow("cut before the count") << cutBefore("VezSzam") << Place::File << Three << true << false;
        QTest::newRow("cut inside the count") << cutBefore("VezSzam", 9) << Place::File << Three << true << true;
        QTest::newRow("cut inside a name") << cutBefore("IPNEV%203", 7) << Place::File
                                           << QStringList{"Kazán", "Öntöző", "Új Vezérlő"} << true << true;
        QTest::newRow("cut inside a character") << cutBefore("IPNEV%202", 11) << Place::File
                                                << QStringList{"Kazán", "", "Új Vezérlő"} << true << true;
        QTest::newRow("empty count") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=") << Place::File << Three
                                     << true << false;
        QTest::newRow("count not a number") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=three")
                                            << Place::File << Three << true << false;
        QTest::newRow("more entries than the count") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=2")
                                                     << Place::File << Three.mid(0, 2) << true << true;
        QTest::newRow("value QSettings cannot write back") << "[X]\nk=\\0,\n" + book << Place::File << Three << true
                                                           << true;
        QTest::newRow("unreadable file") << book << Place::Unreadable << Default << false << false;
        QTest::newRow("folder in its place") << QByteArray() << Place::Folder << Default << false << false;
        QTest::newRow("symbolic link") << book << Place::SymbolicLink << Three << true << false;
    }
    void damagedFiles()
    {
        QFETCH(QByteArray, ini);
        QFETCH(Place, place);
        QFETCH(QStringList, loads);
        QFETCH(bool, replaced);
        QFETCH(bool, copyKept);
        if (place == Place::Unreadable && ::geteuid() == 0)
            QSKIP("root reads every file");

        Window w;
        const QString target = place == Place::SymbolicLink ? w.dir.filePath("dotfiles/zomar.ini") : w.book();
        QDir().mkpath(w.folder());
        if (place == Place::Folder)
            QVERIFY(QDir().mkpath(w.book()));
        else
            writeFile(target, ini);
        if (place == Place::SymbolicLink)
            QCOMPARE(::symlink("../dotfiles/zomar.ini", qPrintable(w.book())), 0);
        if (place == Place::Unreadable)
            QFile::setPermissions(target, {});
        const auto restore = qScopeGuard([&] { QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner); });

        w.start();
        QCOMPARE(w.names(), loads);
        if (!replaced)
            w.prompts.expect(Prompts::Answer::Ok);
        w.quit();
        QVERIFY(!w.fo->isVisible());
        QCOMPARE(w.fo->saveFailed(), !replaced);
        QVERIFY2(w.prompts.problems().isEmpty(), qPrintable(w.prompts.problems()));

        if (replaced) {
            QVERIFY(w.prompts.boxes.isEmpty());
            QCOMPARE(namesIn(w.dir.path()), loads); // the next start sees what this one saw
        } else {
            QCOMPARE(w.prompts.boxes.size(), 1);
            QCOMPARE(w.prompts.boxes[0].kind, Prompts::Kind::Critical);
            QVERIFY2(w.prompts.boxes[0].text.contains(w.book()), qPrintable(w.prompts.boxes[0].text));
            if (place == Place::Folder)
                QVERIFY(QFileInfo(w.book()).isDir());
            else
                QCOMPARE(QFile::setPermissions(target, QFile::ReadOwner) ? readAll(target) : QByteArray(), ini);
            QVERIFY(w.notices.value(0).startsWith("cannot read " + w.book()));
        }
        QCOMPARE(QFileInfo(w.book()).isSymLink(), place == Place::SymbolicLink);
        QCOMPARE(w.copies().size(), copyKept ? 1 : 0);
        if (copyKept) {
            QCOMPARE(readAll(w.dir.filePath("Zomar/" + w.copies()[0])), ini);
            QVERIFY(QRegularExpression("^Zomar\\.ini\\.damaged-\\d{8}-\\d{6}$").match(w.copies()[0]).hasMatch());
            QCOMPARE(w.notices.size(), 1);
            QVERIFY2(w.notices[0].endsWith(w.dir.filePath("Zomar/" + w.copies()[0])), qPrintable(w.notices[0]));
        }
        // Nothing else is left beside the book.
        QStringList left = QDir(w.folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        left.removeAll("Zomar.ini");
        QCOMPARE(left, w.copies());
    }

    // A damaged copy of an earlier run is never overwritten, and each damaged start keeps its own.
    void earlierCopiesStay()
    {
        Window w;
        const QByteArray damaged = cleanBook() + "[Other\n";
        const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
        writeFile(w.book() + ".damaged-" + stamp, "earlier");
        writeFile(w.book(), damaged);
        w.start();
        w.quit();
        QCOMPARE(readAll(w.book() + ".damaged-" + stamp), QByteArray("earlier"));
        QCOMPARE(w.copies().size(), 2);
        QCOMPARE(namesIn(w.dir.path()), Three);
    }

    // The old file stays whole, the user is told where and why, and the run fails.
    void failedSaves_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("attended");
        QTest::newRow("disk full, Kilépés") << "disk full" << true;
        QTest::newRow("read-only folder, Kilépés") << "read-only folder" << true;
        QTest::newRow("folder in place of the file, close box") << "folder" << true;
        QTest::newRow("disk full, signal") << "disk full" << false;
    }
    void failedSaves()
    {
        QFETCH(QString, way);
        QFETCH(bool, attended);
        if (way == "read-only folder" && ::geteuid() == 0)
            QSKIP("root writes in every folder");
        Window w;
        writeFile(w.book(), cleanBook());
        Fo &fo = w.start();
        QCOMPARE(w.names(), Three);

        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        const auto restore = qScopeGuard([&] {
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
            QFile::setPermissions(w.folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        QByteArray before = cleanBook();
        if (way == "disk full") {
            const struct rlimit small { 200, old.rlim_max }; // files may grow to 200 bytes only
            setrlimit(RLIMIT_FSIZE, &small);
        } else if (way == "read-only folder") {
            QFile::setPermissions(w.folder(), QFile::ReadOwner | QFile::ExeOwner);
        } else {
            QFile::remove(w.book());
            QDir().mkpath(w.book());
            before.clear();
        }

        if (attended) {
            w.prompts.expect(Prompts::Answer::Ok);
            if (way == "folder")
                fo.close();
            else
                w.quit();
            QCOMPARE(w.prompts.boxes.size(), 1);
            QCOMPARE(w.prompts.boxes[0].kind, Prompts::Kind::Critical);
            const QStringList lines = w.prompts.boxes[0].text.split("\r\n");
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines[1], w.book());
            QVERIFY(!lines[2].isEmpty());
        } else {
            const QByteArray said = standardError([&fo] { fo.closeUnattended(); });
            QVERIFY(w.prompts.boxes.isEmpty());
            QCOMPARE(said.count('\n'), 1);
            QVERIFY2(said.startsWith("zomar: the settings were not saved to " + w.book().toUtf8() + ": "), said);
        }
        QVERIFY(!fo.isVisible());
        QVERIFY(fo.saveFailed());
        if (!before.isEmpty())
            QCOMPARE(readAll(w.book()), before);
        QStringList left = QDir(w.folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList{"Zomar.ini"});
    }

    // A kill during an earlier save left its temporaries: the next save removes those of its own naming.
    void staleTemporariesGo()
    {
        Window w;
        writeFile(w.book(), cleanBook());
        for (const char *name : {"Zomar.ini.new", "Zomar.ini.new.check-123-4", "Zomar.ini.new.check-notes"})
            writeFile(w.dir.filePath(QStringLiteral("Zomar/") + name), cleanBook());
        w.start();
        w.quit();
        QCOMPARE(QDir(w.folder()).entryList(QDir::Files),
                 (QStringList{"Zomar.ini", "Zomar.ini.new.check-notes"}));
        QCOMPARE(namesIn(w.dir.path()), Three);
    }
};

QTEST_MAIN(tst_DamagedBook)
#include "tst_damagedbook.moc"
