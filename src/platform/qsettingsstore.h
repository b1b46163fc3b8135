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
// A damaged file gives what is still readable. Whenever the new file would not
// hold a key and value of the old one that the caller neither read nor staged
// (a deleted section's keys it never asked for, values QSettings cannot write
// back, lines it does not keep), the old bytes are kept as
// A.ini.damaged-YYYYMMDD-HHMMSS first. Only a regular file is read or replaced:
// one that exists but cannot be read, or is none, is never replaced. A symbolic
// link is written through.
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

    QString fileName(const QString &application) const;
    // Why the file of application exists but cannot be read, or "" (also when there is none):
    // a reader that must not fall back on the defaults asks before it uses the values.
    QString readProblem(const QString &application) { return file(application).unreadable; }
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
        QSet<QString> asked;               // "section/key" given out through `reader`
        QSet<QString> deletedSections;
        QMap<QString, QString> staged; // "section/key" -> value
        bool dirty = false;
    };
    File &file(const QString &application);
    bool commit(const QString &application, File &file);
    bool fail(const QString &file, const QString &reason);
    std::optional<QString> keepCopy(const QString &name, const QByteArray &bytes);
    // Why the written file is not what was written (a key missing, a staged value changed), or "";
    // a carried-over value that came back otherwise is named in *lost.
    static QString readBack(const QString &path, const QMap<QString, QVariant> &content,
                            const QSet<QString> &exactKeys, QString *lost);
    // Whether QSettings writes what it read from the file byte for byte: if not, the file
    // holds lines it drops (comments, a key given twice, lines without a key).
    static bool rewritesAsItself(const QString &target, const File &file);
    static std::optional<QString> rawValue(const QString &fileName, const QString &section, const QString &key);

    QString m_configDir;
    QHash<QString, File> m_files;
    // The file asked for last: a book's load asks for the same one thousands of times.
    QString m_lastApplication;
    File *m_lastFile = nullptr;
    Failure m_failure;
    std::function<void(const QString &)> m_notice;
};
