#pragma once

#include "platform/settingsstore.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

class QSettings;

// SettingsStore over INI files: application A lives in A/A.ini under the
// user's configuration directory (or under configDir when one is given).
// Writes are staged in memory; Commit() writes a new file beside the old one,
// reads it back, and only then renames it over the old one.
class QSettingsStore final : public SettingsStore
{
public:
    explicit QSettingsStore(QString configDir = {});
    ~QSettingsStore() override;

    QString GetSetting(const QString &application, const QString &section, const QString &key,
                       const QString &defaultValue) override;
    void SaveSetting(const QString &application, const QString &section, const QString &key,
                     const QString &value) override;
    void DeleteSetting(const QString &application, const QString &section) override;
    bool Commit() override;

    QString fileName(const QString &application) const;

private:
    struct File {
        std::shared_ptr<QSettings> reader; // never written through
        bool unreadable = false;
        std::optional<QHash<QString, QString>> plain; // every value, read at once where the file allows
        QSet<QString> deletedSections;
        QMap<QString, QString> staged; // "section/key" -> value
        bool dirty = false;
    };
    File &file(const QString &application);
    bool commit(const QString &application, File &file);
    static bool readsBackAs(const QString &path, const QMap<QString, QVariant> &content);
    static std::optional<QString> rawValue(const QString &fileName, const QString &section, const QString &key);

    QString m_configDir;
    QHash<QString, File> m_files;
};
