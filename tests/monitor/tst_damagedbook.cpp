// The real settings file under damage and failing disks, seen through the main window.
#include "fakes.h"
#include "monitor/fo.h"
#include "platform/qsettingsstore.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

enum class Place { File, Unreadable, Folder, SymbolicLink, Fifo, LinkToFifo, Device };

// Returns an empty array when the file cannot be opened, so an unreadable or missing file compares
// equal to an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are made first, so a path under a folder that does not exist yet can be written.
// A failed open leaves only this helper through QVERIFY, and the calling test goes on.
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
    // If no sink can be opened, a fixed text without a newline is returned, so a caller that
    // counts lines or checks the start of the output fails instead of passing on empty output.
    QTemporaryFile sink;
    if (!sink.open())
        return "no temporary file";
    // Flushing before the swap sends earlier buffered text to the real standard error. Flushing
    // after run() puts run()'s text into the sink before descriptor 2 is put back.
    std::fflush(stderr);
    // The duplicate keeps the original standard error, so it can be restored and then closed.
    const int saved = ::dup(2);
    ::dup2(sink.handle(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // After dup2, descriptor 2 and the sink share one file offset, which has moved to the end of
    // what was written. It must be rewound, or readAll returns nothing.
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

// A four-byte character whose first three bytes end the first 4096-byte piece of the file, ASCII after it.
QByteArray characterAcrossFirstPiece()
{
    // The prefix is 10 bytes. Padding with 4083 'a' brings the text to 4093 bytes, so the
    // four-byte character takes bytes 4093 to 4096: three in the first 4096 and one after.
    QByteArray text("[Other]\nk=");
    text += QByteArray(4093 - text.size(), 'a');
    text += "\xf0\x9f\x98\x80\n";
    return text + cleanBook();
}

// Releases a reader that blocks on opening a FIFO (by opening its other end) once `seconds` pass
// before release(); blocked() tells whether it had to.
class FifoWatchdog
{
public:
    // The thread starts at once. The path is encoded for the POSIX open call.
    FifoWatchdog(const QString &fifo, int seconds) : m_fifo(QFile::encodeName(fifo))
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            // A predicate wait that returns true means release() came before the timeout, so
            // nothing needs unblocking and blocked() stays false.
            if (m_released.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
                return;
            // This is set only after the timeout. It is atomic because blocked() reads it from the
            // test's thread while this thread writes it.
            m_blocked = true;
            while (!m_done) {
                // Opening the write end without blocking lets a reader stuck in open() on the FIFO
                // go on. With no reader there yet, the open fails and is tried again every 20 ms
                // until release.
                const int fd = ::open(m_fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
                // The wait gives up the mutex, so release() can set m_done and wake this loop.
                m_released.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; });
            }
        });
    }
    // Joining in the destructor stops the thread even when a failed check leaves the test early.
    ~FifoWatchdog() { release(); }
    // A second call finds the thread no longer joinable and only sets the flag again.
    void release()
    {
        {
            // Setting the flag under the mutex keeps the thread from checking the predicate just
            // before the change and then missing the notification.
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_released.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool blocked() const { return m_blocked; }

private:
    QByteArray m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_done = false;
    std::atomic<bool> m_blocked{false};
    std::thread m_thread;
};

// Keeps the bytes before the marker plus `extra` more. For example, ("VezSzam", 9) ends with
// `VezSzam="`, an opening quote with no value, and ("IPNEV%202", 11) ends with `IPNEV%202=` and
// the first byte of a two-byte character.
QByteArray cutBefore(const QByteArray &marker, int extra = 0)
{
    const QByteArray book = cleanBook();
    return book.left(book.indexOf(marker) + extra);
}

// A main window over the real store in a folder of its own; nothing is sent.
struct Window {
    // Each window gets its own temporary folder, removed with it, so tests never see each other's
    // files.
    QTemporaryDir dir;
    FakeLink link;
    ScriptedPrompts prompts;
    FakeStarter starter;
    // The store and the window are made only in start(), so a test can lay out the files on disk
    // first.
    std::unique_ptr<QSettingsStore> store;
    std::unique_ptr<Fo> fo;
    // Lines the store reports through its notice sink, in order.
    QStringList notices;

    QString book() const { return dir.filePath("Zomar/Zomar.ini"); }
    QString folder() const { return dir.filePath("Zomar"); }
    // AllEntries counts a folder or link with that name too, not only plain files.
    QStringList copies() const { return QDir(folder()).entryList({"Zomar.ini.damaged-*"}, QDir::AllEntries); }
    QStringList names() const
    {
        QStringList items;
        // The names come from the items of the combo box named "Ciml", as the window shows them.
        auto *ciml = fo->findChild<QComboBox *>("Ciml");
        for (int i = 0; i < ciml->count(); ++i)
            items << ciml->itemText(i);
        return items;
    }
    // The store is made first and keeps its notice sink before the window is built, so notices
    // given while the window loads the file are collected. The window takes the store by
    // reference, so the store must outlive it.
    Fo &start()
    {
        store = std::make_unique<QSettingsStore>(dir.path());
        store->setNoticeSink([this](const QString &line) { notices << line; });
        fo = std::make_unique<Fo>(Platform{link, prompts, *store, starter});
        fo->show();
        return *fo;
    }
    // Triggers the action named "Ki", the path a user's menu choice takes.
    void quit() { fo->findChild<QAction *>("Ki")->trigger(); }
};

// Loads the file afresh through a second store, as a next start would. Its notices are dropped so
// they do not mix with the window's. Entries are numbered from 1 to the count.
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
// The single entry the tests expect when nothing could be read.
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
        // Whether exactly one Zomar.ini.damaged-* copy holding the original bytes must be left.
        QTest::addColumn<bool>("copyKept");

        const QByteArray book = cleanBook();
        // A rewrite that loses nothing leaves no copy.
        QTest::newRow("clean") << book << Place::File << Three << true << false;
        QTest::newRow("unterminated section first") << "[Other\nx=1\n" + book << Place::File << Three << true << true;
        QTest::newRow("unterminated section last") << book + "[Other\n" << Place::File << Three << true << true;
        // The lines after it belong to that section, as QSettings reads them; they are carried over.
        QTest::newRow("unterminated section amid the entries")
            << QByteArray(book).replace("IPCim=", "[Other\nIPCim=") << Place::File << QStringList(3, "Új Vezérlő")
            << true << true;
        // A line of bytes that are not valid text is put before Timer.
        QTest::newRow("binary bytes") << QByteArray(book).replace("Timer=", "\x80\x81\xfe\xff\x01\nTimer=")
                                      << Place::File << Three << true << true;
        // The length is given explicitly because the literal holds NUL bytes, at which a plain
        // char pointer would stop.
        QTest::newRow("NUL bytes") << QByteArray(book).replace("Timer=", QByteArray("x=\0\0\nTimer=", 12))
                                   << Place::File << Three << true << true;
        // The last name is replaced by bytes that are not valid UTF-8.
        QTest::newRow("invalid UTF-8") << QByteArray(book).replace("H\xc5\x91", "H\xf5m\xe9rs\xe9klet")
                                       << Place::File << Three << true << true;
        // The file ends cleanly at a line boundary, and the row expects three names and no copy.
        QTest::newRow("cut before the count") << cutBefore("VezSzam") << Place::File << Three << true << false;
        // The file ends in an opening quote with no value and no newline.
        QTest::newRow("cut inside the count") << cutBefore("VezSzam", 9) << Place::File << Three << true << true;
        // The file stops inside the key `IPNEV%2`, so the third name is not read and shows the
        // default.
        QTest::newRow("cut inside a name") << cutBefore("IPNEV%203", 7) << Place::File
                                           << QStringList{"Kazán", "Öntöző", "Új Vezérlő"} << true << true;
        // The file stops after the first byte of a two-byte character, so the second name loads
        // empty.
        QTest::newRow("cut inside a character") << cutBefore("IPNEV%202", 11) << Place::File
                                                << QStringList{"Kazán", "", "Új Vezérlő"} << true << true;
        QTest::newRow("empty count") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=") << Place::File << Three
                                     << true << false;
        QTest::newRow("count not a number") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=three")
                                            << Place::File << Three << true << false;
        // The third entry is still in the file but beyond the count. Only the copy keeps it.
        QTest::newRow("more entries than the count") << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=2")
                                                     << Place::File << Three.mid(0, 2) << true << true;
        QTest::newRow("value QSettings cannot write back") << "[X]\nk=\\0,\n" + book << Place::File << Three << true
                                                           << true;
        // Keys of other sections that QSettings reads but cannot write back: the save goes on, the copy holds them.
        QTest::newRow("key a/ in another section") << "[X]\na/=x\n" + book << Place::File << Three << true << true;
        QTest::newRow("key a//b in another section") << "[X]\na//b=x\n" + book << Place::File << Three << true << true;
        QTest::newRow("key / in another section") << "[X]\n/=x\n" + book << Place::File << Three << true << true;
        QTest::newRow("empty key in another section") << "[X]\n=x\n" + book << Place::File << Three << true << true;
        QTest::newRow("@Invalid() in another section") << "[X]\nx=@Invalid()\n" + book << Place::File << Three << true
                                                       << true;
        QTest::newRow("bad @Variant in another section") << "[X]\nx=@Variant(\\0\\0\\0\\x7f\\0\\0)\n" + book
                                                         << Place::File << Three << true << true;
        QTest::newRow("lone [ line, then a key") << "[\nk=x\n" + book << Place::File << Three << true << true;
        QTest::newRow("[ ] line, then a key") << "[ ]\nk=x\n" + book << Place::File << Three << true << true;
        // Keys of the book's section that the window never reads: the save drops them, the copy keeps them.
        QTest::newRow("entry 300") << book + "IP%20300=10.0.0.1\n" << Place::File << Three << true << true;
        QTest::newRow("entry 0") << book + "IPNEV%200=Nulla\n" << Place::File << Three << true << true;
        QTest::newRow("negative entry") << book + "IP%20-1=10.0.0.1\n" << Place::File << Three << true << true;
        QTest::newRow("channel 9") << book + "NEV%201%209=Kilenc\n" << Place::File << Three << true << true;
        QTest::newRow("a key the window does not know") << book + "Megjegyzes=kazan\n" << Place::File << Three << true
                                                        << true;
        // The same key twice in one section: the rewrite can keep only one, so a copy is expected.
        QTest::newRow("a key given twice in [Start]") << QByteArray(book).replace("IPNEV%201=", "IPNEV%201=Els\xc5\x91\nIPNEV%201=")
                                                      << Place::File << Three << true << true;
        // The second [Start] section gives the third name again, and the rows expect its value to
        // be the one shown.
        QTest::newRow("[Start] twice, a key in both") << book + "[Other]\nz=1\n[Start]\nIPNEV%203=Harmadik\n"
                                                      << Place::File << QStringList{"Kazán", "Öntöző", "Harmadik"} << true
                                                      << true;
        QTest::newRow("a comment line") << ";kazan\n" + book << Place::File << Three << true << true;
        // Nothing is lost here: the new file holds every key and value.
        QTest::newRow("[Start] twice, no key in both") << QByteArray(book).replace("Timer=", "[Other]\nz=1\n[Start]\nTimer=")
                                                       << Place::File << Three << true << false;
        // Unquoted numbers load the same and need no copy.
        QTest::newRow("numbers written without their blank")
            << QByteArray(book).replace("VezSzam=\" 3\"", "VezSzam=3").replace("Aktual=\" 0\"", "Aktual=0") << Place::File
            << Three << true << false;
        QTest::newRow("four-byte character across the first 4096-byte piece") << characterAcrossFirstPiece()
                                                                             << Place::File << Three << true << false;
        // Each row with replaced false expects the old entry on disk left alone, one critical box
        // and a notice that the file could not be read.
        QTest::newRow("unreadable file") << book << Place::Unreadable << Default << false << false;
        QTest::newRow("folder in its place") << QByteArray() << Place::Folder << Default << false << false;
        // The save goes through the link. Zomar.ini is expected to stay a link afterwards.
        QTest::newRow("symbolic link") << book << Place::SymbolicLink << Three << true << false;
        QTest::newRow("FIFO in its place") << QByteArray() << Place::Fifo << Default << false << false;
        QTest::newRow("symbolic link to a FIFO") << QByteArray() << Place::LinkToFifo << Default << false << false;
        QTest::newRow("device in its place") << QByteArray() << Place::Device << Default << false << false;
    }
    void damagedFiles()
    {
        QFETCH(QByteArray, ini);
        QFETCH(Place, place);
        QFETCH(QStringList, loads);
        QFETCH(bool, replaced);
        QFETCH(bool, copyKept);
        // Removing every permission stops no one running as root, so the row would not test
        // anything.
        if (place == Place::Unreadable && ::geteuid() == 0)
            QSKIP("root reads every file");

        Window w;
        const bool linked = place == Place::SymbolicLink || place == Place::LinkToFifo;
        // For linked places, the real entry lives in dotfiles/zomar.ini, and Zomar.ini is a
        // relative link, "../dotfiles/zomar.ini", resolved from the Zomar folder.
        const QString target = linked ? w.dir.filePath("dotfiles/zomar.ini") : w.book();
        const bool special = place == Place::Fifo || place == Place::LinkToFifo || place == Place::Device;
        QDir().mkpath(w.folder());
        QDir().mkpath(QFileInfo(target).path());
        // Exactly one entry is placed at the target. When mknod succeeds, the chain falls through
        // to a branch that excludes Device, so nothing is written over the node.
        if (place == Place::Folder)
            QVERIFY(QDir().mkpath(w.book()));
        else if (place == Place::Fifo || place == Place::LinkToFifo)
            QCOMPARE(::mkfifo(qPrintable(target), 0600), 0);
        else if (place == Place::Device && ::mknod(qPrintable(target), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("no right to make a device node here");
        else if (place != Place::Device)
            writeFile(target, ini);
        if (linked)
            QCOMPARE(::symlink("../dotfiles/zomar.ini", qPrintable(w.book())), 0);
        // The owner's read and write bits are removed, so the file cannot be opened at all.
        if (place == Place::Unreadable)
            QFile::setPermissions(target, {});
        // The guard runs on every way out, early failed checks included.
        const auto restore = qScopeGuard([&] { QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner); });

        // A FIFO must never be opened to wait for a writer: the window would not appear.
        std::optional<FifoWatchdog> watchdog;
        // If start() hangs opening the FIFO, the watchdog frees it after 5 seconds. blocked() then
        // fails the test instead of letting it hang forever.
        if (special)
            watchdog.emplace(target, 5);
        w.start();
        if (watchdog) {
            watchdog->release();
            QVERIFY(!watchdog->blocked());
        }
        QCOMPARE(w.names(), loads);
        // A failed save puts up one box, which gets an Ok answer.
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
            // The box must name the path that was not saved.
            QVERIFY2(w.prompts.boxes[0].text.contains(w.book()), qPrintable(w.prompts.boxes[0].text));
            struct stat info {};
            if (place == Place::Folder)
                QVERIFY(QFileInfo(w.book()).isDir());
            else if (special)
                QVERIFY(::stat(qPrintable(w.book()), &info) == 0
                        && (place == Place::Device ? S_ISCHR(info.st_mode) : S_ISFIFO(info.st_mode)));
            else
                QCOMPARE(QFile::setPermissions(target, QFile::ReadOwner) ? readAll(target) : QByteArray(), ini);
            QVERIFY(w.notices.value(0).startsWith("cannot read " + w.book()));
        }
        // The link must survive the save, so the save wrote through it rather than replacing it.
        QCOMPARE(QFileInfo(w.book()).isSymLink(), linked);
        QCOMPARE(w.copies().size(), copyKept ? 1 : 0);
        if (copyKept) {
            // The copy holds the original bytes, under a name ending in an eight-digit date and a
            // six-digit time.
            QCOMPARE(readAll(w.dir.filePath("Zomar/" + w.copies()[0])), ini);
            QVERIFY(QRegularExpression("^Zomar\\.ini\\.damaged-\\d{8}-\\d{6}$").match(w.copies()[0]).hasMatch());
            // A copy comes with exactly one notice, and that notice ends with the copy's path.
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
        // The stamp is the current second, most likely the one the window will use for its own
        // copy. The window must then pick another name instead of writing over this file.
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
        QTest::addColumn<QString>("reason"); // what the reason must say
        // fromLocal8Bit, since strerror gives text in the locale's encoding. EFBIG is the error a
        // write past the file size limit returns.
        const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::newRow("disk full, Kilépés") << "disk full" << true << tooLarge;
        QTest::newRow("read-only folder, Kilépés") << "read-only folder" << true
                                                   << QString::fromLocal8Bit(std::strerror(EACCES));
        // This row closes the window through its close box instead of the Ki action.
        QTest::newRow("folder in place of the file, close box") << "folder" << true << "a folder stands in its place";
        // Unattended, the failure is reported on standard error instead of in a box.
        QTest::newRow("disk full, signal") << "disk full" << false << tooLarge;
    }
    void failedSaves()
    {
        QFETCH(QString, way);
        QFETCH(bool, attended);
        QFETCH(QString, reason);
        if (way == "read-only folder" && ::geteuid() == 0)
            QSKIP("root writes in every folder");
        Window w;
        writeFile(w.book(), cleanBook());
        Fo &fo = w.start();
        QCOMPARE(w.names(), Three);

        // The old limit and handler are kept for the guard to restore.
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        // Ignoring SIGXFSZ makes a write past the size limit fail with EFBIG, instead of the
        // signal ending the test process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The folder gets its write bit back, so the temporary folder and its entries can be
        // removed afterwards.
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
            // Without the write bit, no new entry can be created in the folder.
            QFile::setPermissions(w.folder(), QFile::ReadOwner | QFile::ExeOwner);
        } else {
            QFile::remove(w.book());
            QDir().mkpath(w.book());
            // The folder has no bytes to compare, so the content check below is skipped.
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
            // The box text is expected to be three lines joined by "\r\n": the second holds the
            // path, the third the reason.
            const QStringList lines = w.prompts.boxes[0].text.split("\r\n");
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines[1], w.book());
            QVERIFY2(lines[2].contains(reason), qPrintable(lines[2]));
        } else {
            // closeUnattended runs with standard error captured. It must write exactly one line
            // and show no box.
            const QByteArray said = standardError([&fo] { fo.closeUnattended(); });
            QVERIFY(w.prompts.boxes.isEmpty());
            QCOMPARE(said.count('\n'), 1);
            QVERIFY2(said.startsWith("zomar: the settings were not saved to " + w.book().toUtf8() + ": "), said);
            QVERIFY2(said.contains(reason.toUtf8()), said);
        }
        QVERIFY(!fo.isVisible());
        QVERIFY(fo.saveFailed());
        if (!before.isEmpty())
            QCOMPARE(readAll(w.book()), before);
        // A failed save leaves no temporaries and no copy beside the book.
        QStringList left = QDir(w.folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList{"Zomar.ini"});
    }

    // Other sections, however they are spelled, are in the new file; what QSettings spells otherwise is in the copy.
    void otherSectionsAreCarriedOver()
    {
        Window w;
        // %2F spells '/' in a QSettings section name, so both [Start/...] sections are read as
        // groups under Start. Their spelling differs from what QSettings writes back, so a copy is
        // expected.
        const QByteArray ini = "[Aaa]\nk=1\n" + cleanBook() + "[Start/Sub]\nk=2\n[Start%2FMore]\nk=3\n[Zeta]\nk=4\n";
        writeFile(w.book(), ini);
        w.start();
        w.quit();
        QVERIFY(w.prompts.boxes.isEmpty());
        QSettings saved(w.book(), QSettings::IniFormat);
        QCOMPARE(saved.value("Aaa/k").toString(), QStringLiteral("1"));
        QCOMPARE(saved.value("Start/Sub/k").toString(), QStringLiteral("2"));
        QCOMPARE(saved.value("Start/More/k").toString(), QStringLiteral("3"));
        QCOMPARE(saved.value("Zeta/k").toString(), QStringLiteral("4"));
        // The key is read back with a real space.
        QCOMPARE(saved.value("Start/IPNEV 2").toString(), QStringLiteral("Öntöző"));
        QCOMPARE(w.copies().size(), 1);
        QCOMPARE(readAll(w.dir.filePath("Zomar/" + w.copies()[0])), ini);

        // Written as QSettings writes them, they stay as they are, with no copy the next time.
        Window next;
        // A second window reads the first one's output. Its save must change no byte and make no
        // copy.
        writeFile(next.book(), readAll(w.book()));
        next.start();
        next.quit();
        QVERIFY(next.prompts.boxes.isEmpty());
        QCOMPARE(readAll(next.book()), readAll(w.book()));
        QCOMPARE(next.copies(), QStringList());
    }

    // Random bytes after the book: the window starts with the book, the save goes through, the copy keeps all.
    void randomBytesAfterTheBook()
    {
        Window w;
        // The fixed seed gives the same bytes on every run.
        QRandomGenerator random(21);
        // 4 << 20 is 4194304 bytes. All of them are filled below as 1048576 32-bit words, so the
        // uninitialized array is fully written.
        QByteArray junk(4 << 20, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(junk.data()), junk.size() / 4);
        const QByteArray ini = cleanBook() + junk;
        writeFile(w.book(), ini);
        w.start();
        QCOMPARE(w.names(), Three);
        w.quit();
        QVERIFY2(w.prompts.boxes.isEmpty(), qPrintable(w.prompts.boxes.value(0).text));
        QVERIFY(!w.fo->saveFailed());
        QCOMPARE(namesIn(w.dir.path()), Three);
        QCOMPARE(w.copies().size(), 1);
        QCOMPARE(readAll(w.dir.filePath("Zomar/" + w.copies()[0])), ini);
    }

    // A kill during an earlier save left its temporaries: the next save removes those of its own naming.
    void staleTemporariesGo()
    {
        Window w;
        writeFile(w.book(), cleanBook());
        // The first two names are removed by the save, but "check-notes" does not match the
        // numbered form and stays. The expected list is sorted, as entryList returns it.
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
