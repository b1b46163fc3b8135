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
#include <QStringDecoder>
#include <QStringList>
#include <QVarLengthArray>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bytes that QSettings reads without a complaint but cannot give back as they are:
// NUL bytes, invalid UTF-8, or a last line cut off before its end.
bool looksDamaged(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    if (bytes.contains('\0') || !bytes.endsWith('\n'))
        return true;
    // Decoded a piece at a time into the stack: a book's text would take a third of a megabyte.
    QStringDecoder decoder(QStringDecoder::Utf8);
    constexpr qsizetype Piece = 4096;
    QChar text[Piece];
    for (qsizetype at = 0; at < bytes.size() && !decoder.hasError(); at += Piece)
        decoder.appendToBuffer(text, QByteArrayView(bytes).sliced(at, std::min(Piece, bytes.size() - at)));
    return decoder.hasError();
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

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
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
    const QFileInfo info(name);
    if (info.exists()) {
        QFile raw(name);
        if (info.isDir())
            entry.unreadable = QStringLiteral("a folder stands in its place");
        else if (!raw.open(QIODevice::ReadOnly))
            entry.unreadable = raw.errorString();
        else
            entry.original = raw.readAll();
        if (entry.unreadable.isEmpty() && raw.error() != QFileDevice::NoError)
            entry.unreadable = raw.errorString();
        // Thousands of keys read one by one through QSettings cost far more than one pass over the file;
        // a file the pass reads whole reads the same through QSettings, which is then not needed.
        if (entry.unreadable.isEmpty() && !looksDamaged(entry.original)) {
            entry.plain = PlainIni::read(entry.original);
            if (entry.plain)
                return entry;
        }
    }
    entry.reader = std::make_shared<QSettings>(name, QSettings::IniFormat);
    if (entry.unreadable.isEmpty() && entry.reader->status() == QSettings::AccessError)
        entry.unreadable = QStringLiteral("access denied");
    // QSettings keeps every line it could parse around a bad one: those are used.
    entry.damaged = entry.reader->status() == QSettings::FormatError || looksDamaged(entry.original);
    if (entry.unreadable.isEmpty() && !entry.damaged)
        entry.plain = PlainIni::read(entry.original);
    if (!entry.unreadable.isEmpty())
        m_notice(QStringLiteral("cannot read %1 (%2): the defaults apply and the file is never replaced")
                     .arg(name, entry.unreadable));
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
    const QVariant value = f.reader->value(section + u'/' + key);
    if (!value.isValid())
        return defaultValue;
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

void QSettingsStore::KeepCopyBeforeReplacing(const QString &application)
{
    file(application).damaged = true;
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
    // Sections are listed first: listing the keys of a deleted one would cost as much as writing them.
    QMap<QString, QVariant> content;
    if (f.plain) {
        const auto deleted = [&f](const QString &path) {
            const QStringView section = QStringView(path).left(path.indexOf(u'/'));
            return std::any_of(f.deletedSections.cbegin(), f.deletedSections.cend(),
                               [section](const QString &name) { return name == section; });
        };
        f.plain->forEach([&](const QString &path, const QString &value) {
            if (!deleted(path))
                content.insert(path, value);
        });
    } else {
        for (const QString &key : f.reader->childKeys()) {
            if (!f.deletedSections.contains(key))
                content.insert(key, f.reader->value(key));
        }
        for (const QString &section : f.reader->childGroups()) {
            if (f.deletedSections.contains(section))
                continue;
            f.reader->beginGroup(section);
            const QStringList keys = f.reader->allKeys();
            for (const QString &key : keys)
                content.insert(section + '/' + key, f.reader->value(key));
            f.reader->endGroup();
        }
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
    removeStaleTemporaries(target);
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
    bool othersChanged = false;
    if (!written || !readsBackAs(temporary, content, exactKeys, &othersChanged))
        return fail(name, QStringLiteral("the new file could not be written in full (is the disk full?)"));
    if (!flushToDisk(temporary, false))
        return fail(name, QStringLiteral("cannot flush the new file to disk: %1").arg(systemError()));
    // Bytes the new file will not hold again are kept beside it first.
    if ((f.damaged || othersChanged) && !f.original.isEmpty()) {
        const std::optional<QString> copy = keepCopy(name, f.original);
        if (!copy)
            return false;
        m_notice(QStringLiteral("%1 was damaged; its bytes are kept in %2").arg(name, *copy));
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
bool QSettingsStore::readsBackAs(const QString &path, const QMap<QString, QVariant> &content,
                                 const QSet<QString> &exactKeys, bool *othersChanged)
{
    static int counter = 0;
    const QString alias = path + QStringLiteral(".check-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(alias).constData()) != 0)
        return true; // no hard links here: trust the write's own report
    bool complete = true;
    {
        QSettings check(alias, QSettings::IniFormat);
        // Every key is looked for, so a file cut short cannot pass; a value carried over from
        // elsewhere in the file that QSettings cannot write back as it read it never stops the save.
        complete = check.status() != QSettings::AccessError;
        for (auto it = content.cbegin(); complete && it != content.cend(); ++it) {
            const QVariant value = check.value(it.key());
            if (exactKeys.contains(it.key()))
                complete = value == it.value();
            else if (!value.isValid())
                complete = false;
            else if (value != it.value())
                *othersChanged = true;
        }
    }
    QFile::remove(alias);
    return complete;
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
