#include "platform/qsettingsstore.h"

#include "platform/plainini.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <cstdio>
#include <unistd.h>

QSettingsStore::QSettingsStore(QString configDir) : m_configDir(std::move(configDir)) {}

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
    File &entry = m_files[application];
    if (!entry.reader) {
        entry.reader = std::make_shared<QSettings>(fileName(application), QSettings::IniFormat);
        // A damaged file reads as empty; only a commit replaces it.
        entry.unreadable = entry.reader->status() != QSettings::NoError;
        // Thousands of keys read one by one through QSettings cost far more than one pass over the file.
        if (!entry.unreadable)
            entry.plain = ReadPlainIni(entry.reader->fileName());
    }
    return entry;
}

QString QSettingsStore::GetSetting(const QString &application, const QString &section, const QString &key,
                                   const QString &defaultValue)
{
    File &f = file(application);
    const QString path = section + '/' + key;
    if (f.dirty) {
        if (f.staged.contains(path))
            return f.staged.value(path);
        if (f.deletedSections.contains(section))
            return defaultValue;
    }
    if (f.unreadable)
        return defaultValue;
    if (f.plain)
        return f.plain->value(path, defaultValue);
    const QVariant value = f.reader->value(path);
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

bool QSettingsStore::Commit()
{
    bool ok = true;
    for (auto it = m_files.begin(); it != m_files.end(); ++it)
        ok = commit(it.key(), it.value()) && ok;
    return ok;
}

bool QSettingsStore::commit(const QString &application, File &f)
{
    if (!f.dirty)
        return true;
    // The new content: what the old file holds outside the deleted sections, then the staged values.
    // Sections are listed first: listing the keys of a deleted one would cost as much as writing them.
    QMap<QString, QVariant> content;
    if (!f.unreadable) {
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
    for (auto it = f.staged.cbegin(); it != f.staged.cend(); ++it)
        content.insert(it.key(), it.value());

    const QString target = fileName(application);
    const QString temporary = target + ".new";
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(temporary);
    bool written = false;
    {
        QSettings out(temporary, QSettings::IniFormat);
        for (auto it = content.cbegin(); it != content.cend(); ++it)
            out.setValue(it.key(), it.value());
        out.sync();
        written = out.status() == QSettings::NoError;
    }
    if (written)
        written = readsBackAs(temporary, content);
    if (!written || std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    f = File{};
    return true;
}

// Reads a freshly written file back through a second name for the same file:
// QSettings caches what it wrote under the first name, and a full disk can cut
// the file short without the write reporting it.
bool QSettingsStore::readsBackAs(const QString &path, const QMap<QString, QVariant> &content)
{
    static int counter = 0;
    const QString alias = path + QStringLiteral(".check-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(alias).constData()) != 0)
        return true; // no hard links here: trust the write's own report
    bool same = false;
    {
        QSettings check(alias, QSettings::IniFormat);
        // Every key is compared, so a file cut short cannot pass.
        same = check.status() == QSettings::NoError;
        for (auto it = content.cbegin(); same && it != content.cend(); ++it)
            same = check.value(it.key()) == it.value();
    }
    QFile::remove(alias);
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
