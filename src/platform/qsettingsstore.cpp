#include "platform/qsettingsstore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

QSettingsStore::QSettingsStore(QString configDir) : m_configDir(std::move(configDir)) {}

QSettingsStore::~QSettingsStore() = default;

QSettings &QSettingsStore::settings(const QString &application)
{
    auto &file = m_files[application];
    if (!file) {
        if (m_configDir.isEmpty())
            file = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, application, application);
        else
            file = std::make_shared<QSettings>(QDir(m_configDir).filePath(application + '/' + application + ".ini"),
                                               QSettings::IniFormat);
        // A damaged file reads as empty; it is replaced only by an explicit Commit.
        m_unreadable[application] = file->status() == QSettings::FormatError;
    }
    return *file;
}

QString QSettingsStore::fileName(const QString &application)
{
    return settings(application).fileName();
}

QString QSettingsStore::GetSetting(const QString &application, const QString &section, const QString &key,
                                   const QString &defaultValue)
{
    QSettings &s = settings(application);
    if (m_unreadable.value(application))
        return defaultValue;
    const QVariant value = s.value(section + '/' + key);
    if (!value.isValid())
        return defaultValue;
    // An unquoted comma typed by hand makes QSettings split the value; give back the text.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(',');
    return value.toString();
}

void QSettingsStore::SaveSetting(const QString &application, const QString &section, const QString &key,
                                 const QString &value)
{
    settings(application).setValue(section + '/' + key, value);
}

void QSettingsStore::DeleteSetting(const QString &application, const QString &section)
{
    settings(application).remove(section);
}

bool QSettingsStore::Commit()
{
    bool ok = true;
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        QSettings &s = *it.value();
        if (m_unreadable.value(it.key())) {
            // QSettings will not write over a file it could not parse: move the
            // damaged file aside, then write the new content in its place.
            const QString name = s.fileName();
            const QStringList keys = s.allKeys();
            QHash<QString, QVariant> staged;
            for (const QString &key : keys)
                staged.insert(key, s.value(key));
            QFile::remove(name + ".damaged");
            if (!QFile::rename(name, name + ".damaged")) {
                ok = false;
                continue;
            }
            auto fresh = std::make_shared<QSettings>(name, QSettings::IniFormat);
            for (auto k = staged.cbegin(); k != staged.cend(); ++k)
                fresh->setValue(k.key(), k.value());
            it.value() = fresh;
            m_unreadable[it.key()] = false;
        }
        it.value()->sync();
        ok = ok && it.value()->status() == QSettings::NoError;
    }
    return ok;
}
