#pragma once

#include <QString>

// Per-user store of text values addressed by application, section and key.
// Changes are staged until Commit(), which writes them all or none.
class SettingsStore
{
public:
    virtual ~SettingsStore() = default;
    virtual QString GetSetting(const QString &application, const QString &section, const QString &key,
                               const QString &defaultValue) = 0;
    virtual void SaveSetting(const QString &application, const QString &section, const QString &key,
                             const QString &value) = 0;
    virtual void DeleteSetting(const QString &application, const QString &section) = 0;
    // Writes the staged changes to disk in one step; false when nothing could be written.
    virtual bool Commit() = 0;
};
