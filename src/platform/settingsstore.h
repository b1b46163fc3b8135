#pragma once

#include <QString>

// Per-user store of text values addressed by application, section and key.
// Changes are staged until Commit(), which writes them all or none.
class SettingsStore
{
public:
    // Why the last Commit() failed, for the user: where the values should have gone and what stopped them.
    struct Failure {
        QString file;
        QString reason;
    };

    virtual ~SettingsStore() = default;
    // `key` may lend the caller's memory (QString::fromRawData): a store that keeps it makes a deep copy.
    virtual QString GetSetting(const QString &application, const QString &section, const QString &key,
                               const QString &defaultValue) = 0;
    virtual void SaveSetting(const QString &application, const QString &section, const QString &key,
                             const QString &value) = 0;
    virtual void DeleteSetting(const QString &application, const QString &section) = 0;
    // Writes the staged changes to disk in one step; false when nothing could be written.
    virtual bool Commit() = 0;
    // The reason of the last failed Commit(); empty fields when none failed or the store cannot tell.
    virtual Failure LastFailure() const { return {}; }
};
