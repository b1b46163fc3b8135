#pragma once

#include "platform/plainini.h"
#include "platform/settingsstore.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QSettings;

// SettingsStore over INI files: application A lives in A/A.ini under the
// user's configuration directory (or under configDir when one is given).
// Writes are staged in memory; Commit() writes a new file beside the old one,
// reads it back, flushes it to disk and only then renames it over the old one.
// A damaged file gives what is still readable, and its bytes are kept as
// A.ini.damaged-YYYYMMDD-HHMMSS before a commit replaces it; a file that exists
// but cannot be read is never replaced. A symbolic link is written through.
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
    Failure LastFailure() const override { return m_failure; }
    void KeepCopyBeforeReplacing(const QString &application) override;

    QString fileName(const QString &application) const;
    // Receives the one-line notices for the user (a kept copy, an unreadable file); default: standard error.
    void setNoticeSink(std::function<void(const QString &)> sink) { m_notice = std::move(sink); }

private:
    struct File {
        bool loaded = false;
        std::shared_ptr<QSettings> reader; // never written through; none when `plain` holds the file
        QByteArray original;               // the bytes read at start
        QString unreadable;                // why the file that exists cannot be read; empty when it can
        bool damaged = false;              // its bytes are kept before the first commit replaces it
        std::optional<PlainIni> plain;     // every value, read at once where the file allows
        QSet<QString> deletedSections;
        QMap<QString, QString> staged; // "section/key" -> value
        bool dirty = false;
    };
    File &file(const QString &application);
    bool commit(const QString &application, File &file);
    bool fail(const QString &file, const QString &reason);
    std::optional<QString> keepCopy(const QString &name, const QByteArray &bytes);
    // Whether the staged keys read back unchanged and every other key is there; *othersChanged
    // tells whether a carried-over value came back different.
    static bool readsBackAs(const QString &path, const QMap<QString, QVariant> &content,
                            const QSet<QString> &exactKeys, bool *othersChanged);
    static std::optional<QString> rawValue(const QString &fileName, const QString &section, const QString &key);

    QString m_configDir;
    QHash<QString, File> m_files;
    // The file asked for last: a book's load asks for the same one thousands of times.
    QString m_lastApplication;
    File *m_lastFile = nullptr;
    Failure m_failure;
    std::function<void(const QString &)> m_notice;
};
