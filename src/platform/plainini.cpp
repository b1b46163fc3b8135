#include "platform/plainini.h"

#include <QFile>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <cstring>

namespace {

bool isKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The key being read, "section/key": one allocation per key once it is complete.
using KeyBuffer = QVarLengthArray<char16_t, 64>;

// Appends "IP%201" as "IP 1"; false for any character QSettings would read otherwise.
bool appendPlainKey(KeyBuffer &to, QByteArrayView raw)
{
    if (raw.isEmpty())
        return false;
    const qsizetype start = to.size();
    to.resize(start + raw.size()); // an escape only shortens the key
    char16_t *out = to.data() + start;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (isKeyChar(c)) {
            *out++ = char16_t(c);
            continue;
        }
        if (c != '%' || i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0)
            return false;
        const int code = hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]);
        if (code < 0x20 || code >= 0x7F || code == '/' || code == '\\')
            return false;
        *out++ = char16_t(code);
        i += 2;
    }
    to.resize(out - to.data());
    return true;
}

std::optional<QString> plainValue(QByteArrayView raw, QStringDecoder &utf8)
{
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        raw = raw.sliced(1, raw.size() - 2);
    else if (!raw.isEmpty() && (raw.front() == ' ' || raw.front() == '\t' || raw.back() == ' ' || raw.back() == '\t'
                                || raw.front() == '@'))
        return std::nullopt;
    bool ascii = true;
    for (const char c : raw) {
        if (c == '"' || c == '\\' || c == ',' || c == ';' || c == '=' || c == '#' || (c >= 0 && c < 0x20))
            return std::nullopt;
        ascii = ascii && c >= 0;
    }
    if (ascii)
        return QString::fromLatin1(raw);
    QString text = utf8(raw);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QHash<QString, QString>> ReadPlainIni(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ReadPlainIni(file.readAll());
}

std::optional<QHash<QString, QString>> ReadPlainIni(const QByteArray &content)
{
    QHash<QString, QString> values;
    // A book's lines run to about twenty bytes; counting them would cost a pass of its own.
    values.reserve(content.size() / 16 + 1);
    QStringDecoder utf8(QStringDecoder::Utf8);
    KeyBuffer fullKey;
    qsizetype sectionLength = -1;
    const char *next = content.constData();
    const char *const end = next + content.size();
    while (next < end) {
        const auto *newline = static_cast<const char *>(std::memchr(next, '\n', size_t(end - next)));
        const char *lineEnd = newline ? newline : end;
        QByteArrayView line(next, lineEnd - next);
        next = lineEnd + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line.front() == '[') {
            fullKey.clear();
            // [General] holds the keys without a section, spelled in ways not handled here.
            if (line.back() != ']' || !appendPlainKey(fullKey, line.sliced(1, line.size() - 2))
                || QStringView(fullKey.data(), fullKey.size()).compare(u"General", Qt::CaseInsensitive) == 0)
                return std::nullopt;
            fullKey.append(u'/');
            sectionLength = fullKey.size();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (sectionLength < 0 || equals <= 0)
            return std::nullopt;
        fullKey.resize(sectionLength);
        if (!appendPlainKey(fullKey, line.first(equals)))
            return std::nullopt;
        std::optional<QString> value = plainValue(line.sliced(equals + 1), utf8);
        if (!value)
            return std::nullopt;
        const qsizetype before = values.size();
        QString &slot = values[QString(reinterpret_cast<const QChar *>(fullKey.data()), fullKey.size())];
        if (values.size() == before)
            return std::nullopt; // a repeated key
        slot = std::move(*value);
    }
    return values;
}
