#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

// Every value of an INI file in one pass, for files holding only what QSettings
// writes for plain texts: [Section] lines, keys of letters, digits and %XX
// escapes, values unquoted or in quotes without escapes. Anything else
// (comments, escapes, lists, @-values, blanks around a value, repeated keys,
// invalid UTF-8) gives nullopt: only QSettings reads that right.
// Keys and values stay bytes of the file until a value is asked for.
class PlainIni
{
public:
    static std::optional<PlainIni> read(const QByteArray &content);

    // The text of section/key, nullopt when the file has no such key; the key counts as asked for.
    std::optional<QString> value(QStringView section, QStringView key) const;
    // Every "section/key", its text and whether value() gave it out, in no particular order.
    void forEach(const std::function<void(const QString &path, const QString &value, bool asked)> &visit) const;

private:
    struct Value {
        QByteArrayView bytes; // inside m_bytes, quotes taken off
        bool ascii = true;
    };
    struct Entry {
        QByteArrayView key; // inside m_bytes, escapes decoded
        quint32 hash;
        Value value;
        mutable bool asked = false;
    };
    // Open addressing over the entries by their keys' FNV-1a hash: cheaper than QHash, whose
    // default string hash runs on the processor's AES unit and costs more than the key.
    struct Section {
        QByteArrayView name;
        std::vector<Entry> entries;
        std::vector<quint32> slots; // entry position + 1, 0 where free; a power of two long
        bool buildIndex(); // false for a repeated key
        const Entry *find(QByteArrayView key) const;
    };

    QString text(Value value) const;
    // FNV-1a: a short key hashed in a few instructions per byte.
    static quint32 fnv1a(QByteArrayView bytes) noexcept
    {
        quint32 hash = 2166136261u;
        for (const char c : bytes)
            hash = (hash ^ uchar(c)) * 16777619u;
        return hash;
    }

    QByteArray m_bytes; // the file, each key and section name decoded where it stood
    QList<Section> m_sections;
    struct KnownText {
        QByteArrayView bytes;
        QString text;
    };
    mutable std::array<KnownText, 512> m_recentTexts;
};

// The same as one hash, "section/key" -> text.
std::optional<QHash<QString, QString>> ReadPlainIni(const QString &path);
std::optional<QHash<QString, QString>> ReadPlainIni(const QByteArray &content);
