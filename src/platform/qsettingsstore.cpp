#include "platform/qsettingsstore.h"

#include "platform/plainini.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes that QSettings reads without a complaint but cannot give back as they are:
// NUL bytes, invalid UTF-8, or a last line cut off before its end.
bool looksDamaged(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    return bytes.contains('\0') || !bytes.endsWith('\n') || !QByteArrayView(bytes).isValidUtf8();
}

QString systemError(int error = errno)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

struct FileBytes {
    bool exists = false;
    QByteArray bytes;
    QString unreadable; // why a file that exists cannot be read; empty when it can
};

// The file at path, through symbolic links. Only a regular file is read: opening a FIFO would
// wait for a writer (and a signal would not end that wait), and a device is no book.
FileBytes readRegularFile(const QString &path)
{
    FileBytes file;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        file.exists = errno != ENOENT && errno != ENOTDIR;
        if (file.exists)
            file.unreadable = systemError();
        return file;
    }
    file.exists = true;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        file.unreadable = systemError();
    else if (S_ISDIR(info.st_mode))
        file.unreadable = QStringLiteral("a folder stands in its place");
    else if (!S_ISREG(info.st_mode))
        file.unreadable = QStringLiteral("it is no regular file");
    if (!file.unreadable.isEmpty()) {
        ::close(fd);
        return file;
    }
    QFile raw;
    raw.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    file.bytes = raw.readAll();
    if (raw.error() != QFileDevice::NoError)
        file.unreadable = raw.errorString();
    return file;
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A name beside the book for a file of one check, removed with the stale temporaries if left.
QString checkName(const QString &path)
{
    static int counter = 0;
    return path + QStringLiteral(".check-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

// Why QSettings could not write the new file, in the system's words, or "": QSettings tells at most
// that it failed, so as much room as the content can take is asked for at the same place.
QString writeFailure(const QString &path, const QMap<QString, QVariant> &content)
{
    qint64 room = 0;
    for (auto it = content.cbegin(); it != content.cend(); ++it) {
        const QVariant &value = it.value();
        const qsizetype length = value.typeId() == QMetaType::QStringList ? value.toStringList().join(u", ").size()
                                                                          : value.toString().size();
        room += 6 * (it.key().size() + length) + 32; // the longest escape takes six bytes per character
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int error = fd < 0 ? errno : ::posix_fallocate(fd, 0, std::max<qint64>(room, 1));
    if (fd >= 0)
        ::close(fd);
    return error == 0 ? QString() : QStringLiteral("cannot write the new file: %1").arg(systemError(error));
}

// The file a write through this name reaches: symbolic links followed to their end.
std::optional<QString> linkTarget(QString path)
{
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(path);
        if (!info.isSymLink())
            return path;
        path = info.symLinkTarget();
    }
    return std::nullopt;
}

// What an earlier commit of this file left behind when it was killed half-way.
void removeStaleTemporaries(const QString &target)
{
    const QFileInfo info(target);
    QDir folder = info.dir();
    const QRegularExpression check(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.new\\.check-\\d+-\\d+")));
    QFile::remove(target + QStringLiteral(".new"));
    for (const QString &name : folder.entryList({info.fileName() + QStringLiteral(".new.check-*")},
                                                QDir::Files | QDir::Hidden | QDir::System)) {
        if (check.match(name).hasMatch())
            folder.remove(name);
    }
}

bool flushToDisk(const QString &path, bool folder)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

QString programName()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return name.isEmpty() ? QStringLiteral("zomar") : name;
}

} // namespace

QSettingsStore::QSettingsStore(QString configDir)
    : m_configDir(std::move(configDir)), m_notice([](const QString &line) {
          std::fprintf(stderr, "%s: %s\n", qPrintable(programName()), qPrintable(line));
      })
{
}

QSettingsStore::~QSettingsStore() = default;

QString QSettingsStore::fileName(const QString &application) const
{
    const QString base = m_configDir.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        : m_configDir;
    return QDir(base).filePath(application + '/' + application + ".ini");
}

QSettingsStore::File &QSettingsStore::file(const QString &application)
{
    if (m_lastFile && application == m_lastApplication)
        return *m_lastFile;
    File &entry = m_files[application]; // an insertion may move the other entries
    m_lastApplication = application;
    m_lastFile = &entry;
    if (entry.loaded)
        return entry;
    entry.loaded = true;
    const QString name = fileName(application);
    FileBytes read = readRegularFile(name);
    entry.original = std::move(read.bytes);
    entry.unreadable = std::move(read.unreadable);
    if (!read.exists) {
        entry.plain = PlainIni::read({});
        return entry;
    }
    if (!entry.unreadable.isEmpty()) {
        m_notice(QStringLiteral("cannot read %1 (%2): the defaults apply and the file is never replaced")
                     .arg(name, entry.unreadable));
        return entry;
    }
    // Thousands of keys read one by one through QSettings cost far more than one pass over the file;
    // a file the pass reads whole reads the same through QSettings, which is then not needed.
    if (!looksDamaged(entry.original)) {
        entry.plain = PlainIni::read(entry.original);
        if (entry.plain)
            return entry;
    }
    entry.reader = std::make_shared<QSettings>(name, QSettings::IniFormat);
    // QSettings keeps every line it could parse around a bad one: those are used.
    entry.damaged = entry.reader->status() == QSettings::FormatError || looksDamaged(entry.original);
    return entry;
}

QString QSettingsStore::GetSetting(const QString &application, const QString &section, const QString &key,
                                   const QString &defaultValue)
{
    File &f = file(application);
    if (f.dirty) {
        // "section/key" composed on the stack: a book's load looks up thousands of keys.
        QVarLengthArray<QChar, 64> composed;
        composed.append(section.constData(), section.size());
        composed.append(u'/');
        composed.append(key.constData(), key.size());
        const QString path = QString::fromRawData(composed.constData(), composed.size());
        if (f.staged.contains(path))
            return f.staged.value(path);
        if (f.deletedSections.contains(section))
            return defaultValue;
    }
    if (!f.unreadable.isEmpty())
        return defaultValue;
    if (f.plain)
        return f.plain->value(section, key).value_or(defaultValue);
    const QString path = section + u'/' + key;
    const QVariant value = f.reader->value(path);
    if (!value.isValid())
        return defaultValue;
    f.asked.insert(path);
    // An unquoted comma typed by hand makes QSettings split the value; give back the text.
    if (value.typeId() == QMetaType::QStringList)
        return rawValue(f.reader->fileName(), section, key).value_or(value.toStringList().join(','));
    return value.toString();
}

void QSettingsStore::SaveSetting(const QString &application, const QString &section, const QString &key,
                                 const QString &value)
{
    File &f = file(application);
    f.staged.insert(section + '/' + key, value);
    f.dirty = true;
}

void QSettingsStore::DeleteSetting(const QString &application, const QString &section)
{
    File &f = file(application);
    const QString prefix = section + '/';
    for (auto it = f.staged.begin(); it != f.staged.end();)
        it = it.key().startsWith(prefix) ? f.staged.erase(it) : std::next(it);
    f.deletedSections.insert(section);
    f.dirty = true;
}

bool QSettingsStore::Commit()
{
    m_failure = {};
    bool ok = true;
    for (auto it = m_files.begin(); it != m_files.end(); ++it)
        ok = commit(it.key(), it.value()) && ok;
    return ok;
}

bool QSettingsStore::fail(const QString &file, const QString &reason)
{
    if (m_failure.file.isEmpty())
        m_failure = Failure{file, reason};
    return false;
}

bool QSettingsStore::commit(const QString &application, File &f)
{
    if (!f.dirty)
        return true;
    const QString name = fileName(application);
    if (!f.unreadable.isEmpty())
        return fail(name, QStringLiteral("it could not be read at start (%1), so it is left as it is")
                              .arg(f.unreadable));
    // The new content: what the old file holds outside the deleted sections, then the staged values.
    // The first key and value of the old file that the new one will not hold is named in `lost`.
    QMap<QString, QVariant> content;
    QString lost;
    const auto loses = [&lost](const QString &path) {
        if (lost.isEmpty())
            lost = path;
    };
    const auto carry = [&](const QString &path, const QVariant &value, bool asked) {
        const qsizetype slash = path.indexOf(u'/');
        const QStringView section = QStringView(path).left(slash);
        if (slash > 0 && path.indexOf(u'/', slash + 1) < 0
            && std::any_of(f.deletedSections.cbegin(), f.deletedSections.cend(),
                           [section](const QString &deleted) { return deleted == section; })) {
            // The caller writes this section anew: a key it read is its own to keep or drop; one it never
            // read stays only when staged with the same value.
            if (!asked && !(f.staged.contains(path) && QVariant(f.staged.value(path)) == value))
                loses(path);
            return;
        }
        if (!value.isValid()) {
            loses(path); // a key QSettings lists but cannot give back (a/, @Invalid()): the copy keeps it
            return;
        }
        content.insert(path, value);
    };
    if (f.plain) {
        f.plain->forEach([&carry](const QString &path, const QString &value, bool asked) {
            carry(path, value, asked);
        });
    } else {
        for (const QString &key : f.reader->allKeys())
            carry(key, f.reader->value(key), f.asked.contains(key));
    }
    QSet<QString> exactKeys;
    for (auto it = f.staged.cbegin(); it != f.staged.cend(); ++it) {
        content.insert(it.key(), it.value());
        exactKeys.insert(it.key());
    }

    // A symbolic link stays a link: its target receives the new file.
    const std::optional<QString> resolved = linkTarget(name);
    if (!resolved)
        return fail(name, QStringLiteral("too many levels of symbolic links"));
    const QString target = *resolved;
    const QFileInfo targetInfo(target);
    if (!QDir().mkpath(targetInfo.path()))
        return fail(name, QStringLiteral("cannot create the folder %1").arg(targetInfo.path()));
    if (targetInfo.isDir())
        return fail(name, QStringLiteral("a folder stands in its place"));
    if (targetInfo.exists() && !targetInfo.isFile())
        return fail(name, QStringLiteral("it is no regular file, so it is left as it is"));
    removeStaleTemporaries(target);
    bool linesLost = false;
    if (!f.plain && !f.damaged && lost.isEmpty())
        linesLost = !rewritesAsItself(target, f);
    const QString temporary = target + ".new";
    {
        QFile probe(temporary);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(name, QStringLiteral("cannot write in %1: %2").arg(targetInfo.path(), probe.errorString()));
    }
    auto removeTemporary = qScopeGuard([&temporary] { QFile::remove(temporary); });
    bool written = false;
    {
        QSettings out(temporary, QSettings::IniFormat);
        for (auto it = content.cbegin(); it != content.cend(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        written = out.status() == QSettings::NoError;
    }
    // A full disk or the file-size limit can cut the file short with no error from QSettings.
    const QString problem = written ? readBack(temporary, content, exactKeys, &lost)
                                    : QStringLiteral("the new file could not be written beside it");
    if (!problem.isEmpty()) {
        const QString cause = writeFailure(temporary, content);
        return fail(name, cause.isEmpty() ? problem : cause);
    }
    if (!flushToDisk(temporary, false))
        return fail(name, QStringLiteral("cannot flush the new file to disk: %1").arg(systemError()));
    // Bytes the new file will not hold again are kept beside it first.
    if ((f.damaged || linesLost || !lost.isEmpty()) && !f.original.isEmpty()) {
        const std::optional<QString> copy = keepCopy(name, f.original);
        if (!copy)
            return false;
        if (f.damaged)
            m_notice(QStringLiteral("%1 was damaged; its bytes are kept in %2").arg(name, *copy));
        else
            m_notice(QStringLiteral("%1 holds what the new file will not (%2); its bytes are kept in %3")
                         .arg(name, linesLost ? QStringLiteral("a comment, a key given twice or a line without a key")
                                              : lost,
                              *copy));
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
        return fail(name, systemError());
    removeTemporary.dismiss();
    flushToDisk(targetInfo.path(), true); // the rename itself reaches the disk
    f = File{};
    return true;
}

std::optional<QString> QSettingsStore::keepCopy(const QString &name, const QByteArray &bytes)
{
    const QString stem = name + QStringLiteral(".damaged-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 1000; ++n) {
        const QString copy = n == 1 ? stem : stem + '-' + QString::number(n);
        const QFileInfo info(copy);
        if (info.exists() || info.isSymLink())
            continue; // an earlier copy is never overwritten
        QFile out(copy);
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly) && out.write(bytes) == bytes.size() && out.flush()
            && ::fsync(out.handle()) == 0)
            return copy;
        const QString why = out.errorString();
        out.remove();
        fail(name, QStringLiteral("cannot keep a copy of the damaged file (%1), so it is left as it is").arg(why));
        return std::nullopt;
    }
    fail(name, QStringLiteral("too many copies of the damaged file, so it is left as it is"));
    return std::nullopt;
}

// Reads a freshly written file back through a second name for the same file:
// QSettings caches what it wrote under the first name, and a full disk can cut
// the file short without the write reporting it.
QString QSettingsStore::readBack(const QString &path, const QMap<QString, QVariant> &content,
                                 const QSet<QString> &exactKeys, QString *lost)
{
    const QString alias = checkName(path);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(alias).constData()) != 0)
        return {}; // no hard links here: trust the write's own report
    QString problem;
    {
        QSettings check(alias, QSettings::IniFormat);
        if (check.status() == QSettings::AccessError)
            problem = QStringLiteral("the new file cannot be read back");
        for (auto it = content.cbegin(); problem.isEmpty() && it != content.cend(); ++it) {
            const QVariant value = check.value(it.key());
            if (value == it.value())
                continue;
            // A key that does not come back shows a file cut short. A carried-over value that QSettings
            // writes otherwise than it read it, or one UTF-8 cannot hold (a lone surrogate from an escape),
            // comes back changed: the copy keeps what the file held.
            if (value.isValid() && (!exactKeys.contains(it.key()) || !it.value().toString().isValidUtf16())) {
                if (lost->isEmpty())
                    *lost = it.key();
                continue;
            }
            problem = value.isValid()
                ? QStringLiteral("the new file reads back otherwise than written at %1").arg(it.key())
                : QStringLiteral("the new file was cut short: %1 is missing from it").arg(it.key());
        }
    }
    QFile::remove(alias);
    return problem;
}

bool QSettingsStore::rewritesAsItself(const QString &target, const File &f)
{
    const QString scratch = checkName(target + QStringLiteral(".new"));
    bool same = false;
    {
        QSettings out(scratch, QSettings::IniFormat);
        for (const QString &key : f.reader->allKeys())
            out.setValue(key, f.reader->value(key));
        out.sync();
        same = out.status() == QSettings::NoError && bytesOf(scratch) == f.original;
    }
    QFile::remove(scratch);
    return same;
}

// The text after "key=" in the given section, as it stands in the file.
std::optional<QString> QSettingsStore::rawValue(const QString &fileName, const QString &section, const QString &key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QString current;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            current = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (current.compare(section, Qt::CaseInsensitive) != 0 || equals < 0)
            continue;
        if (QString(line.left(equals).trimmed()).replace(QLatin1String("%20"), QLatin1String(" ")) == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}
