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

// "IP%201" -> "IP 1"; nullopt for any character QSettings would read otherwise.
std::optional<QString> plainKey(QByteArrayView raw)
{
    QString key;
    key.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (isKeyChar(c)) {
            key += QLatin1Char(c);
        } else if (c == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
            const int code = hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]);
            if (code < 0x20 || code >= 0x7F || code == '/' || code == '\\')
                return std::nullopt;
            key += QLatin1Char(char(code));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (key.isEmpty())
        return std::nullopt;
    return key;
}

std::optional<QString> plainValue(QByteArrayView raw)
{
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        raw = raw.sliced(1, raw.size() - 2);
    else if (!raw.isEmpty() && (raw.front() == ' ' || raw.front() == '\t' || raw.back() == ' ' || raw.back() == '\t'
                                || raw.front() == '@'))
        return std::nullopt;
    for (const char c : raw) {
        if (c == '"' || c == '\\' || c == ',' || c == ';' || c == '=' || c == '#' || (c >= 0 && c < 0x20))
            return std::nullopt;
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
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
    const QByteArray content = file.readAll();
    QHash<QString, QString> values;
    values.reserve(content.count('\n') + 1);
    QString prefix;
    bool inSection = false;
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
            const std::optional<QString> name = line.back() == ']' ? plainKey(line.sliced(1, line.size() - 2))
                                                                   : std::nullopt;
            // [General] holds the keys without a section, spelled in ways not handled here.
            if (!name || name->compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                return std::nullopt;
            prefix = *name + u'/';
            inSection = true;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inSection || equals <= 0)
            return std::nullopt;
        const std::optional<QString> key = plainKey(line.first(equals));
        const std::optional<QString> value = key ? plainValue(line.sliced(equals + 1)) : std::nullopt;
        if (!value)
            return std::nullopt;
        const QString path = prefix + *key;
        if (values.contains(path))
            return std::nullopt;
        values.insert(path, *value);
    }
    return values;
}
