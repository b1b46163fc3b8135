#include "platform/plainini.h"

#include <QFile>
#include <QStringDecoder>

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

// Appends "IP%201" as "IP 1"; false for any character QSettings would read otherwise.
bool appendPlainKey(QByteArray &to, QByteArrayView raw)
{
    if (raw.isEmpty())
        return false;
    for (qsizetype i = 0; i < raw.size();) {
        qsizetype run = i;
        while (run < raw.size() && isKeyChar(raw[run]))
            ++run;
        to.append(raw.sliced(i, run - i));
        i = run;
        if (i == raw.size())
            break;
        if (raw[i] != '%' || i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0)
            return false;
        const int code = hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]);
        if (code < 0x20 || code >= 0x7F || code == '/' || code == '\\')
            return false;
        to += char(code);
        i += 3;
    }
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
    values.reserve(content.count('\n') + 1);
    QStringDecoder utf8(QStringDecoder::Utf8);
    QByteArray fullKey; // "section/key", all ASCII
    qsizetype sectionLength = -1;
    for (qsizetype start = 0; start < content.size();) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        QByteArrayView line = QByteArrayView(content).sliced(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line.front() == '[') {
            fullKey.clear();
            // [General] holds the keys without a section, spelled in ways not handled here.
            if (line.back() != ']' || !appendPlainKey(fullKey, line.sliced(1, line.size() - 2))
                || fullKey.compare("General", Qt::CaseInsensitive) == 0)
                return std::nullopt;
            fullKey += '/';
            sectionLength = fullKey.size();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (sectionLength < 0 || equals <= 0)
            return std::nullopt;
        fullKey.truncate(sectionLength);
        if (!appendPlainKey(fullKey, line.first(equals)))
            return std::nullopt;
        std::optional<QString> value = plainValue(line.sliced(equals + 1), utf8);
        if (!value)
            return std::nullopt;
        const qsizetype before = values.size();
        QString &slot = values[QString::fromLatin1(fullKey)];
        if (values.size() == before)
            return std::nullopt; // a repeated key
        slot = std::move(*value);
    }
    return values;
}
