#pragma once

#include "platform/settingsstore.h"

#include <QHash>
#include <QString>
#include <memory>

class QSettings;

// SettingsStore over INI files: application A lives in A/A.ini under the
// user's configuration directory (or under configDir when one is given).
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

    QString fileName(const QString &application);

private:
    QSettings &settings(const QString &application);

    QString m_configDir;
    QHash<QString, std::shared_ptr<QSettings>> m_files;
    QHash<QString, bool> m_unreadable;
};
