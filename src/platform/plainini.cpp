#include "platform/plainini.h"

#include <QFile>
#include <QLatin1StringView>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <array>
#include <cstring>

namespace {

// What each byte is to a key or a value: one table look-up per byte.
enum ByteClass : unsigned char { KeyChar = 1, ValueStop = 2 };
constexpr std::array<unsigned char, 256> ByteClasses = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            table[c] |= KeyChar;
        // Bytes after which QSettings reads a value as more than its plain text.
        if (c < 0x20 || c == '"' || c == '\\' || c == ',' || c == ';' || c == '=' || c == '#')
            table[c] |= ValueStop;
    }
    return table;
}();

bool isKeyChar(char c)
{
    return ByteClasses[static_cast<unsigned char>(c)] & KeyChar;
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

// Decodes "IP%201" to "IP 1" where it stands (an escape only shortens a key); nullopt for any
// character QSettings would read otherwise.
std::optional<QByteArrayView> decodeKeyInPlace(char *raw, qsizetype size)
{
    if (size == 0)
        return std::nullopt;
    qsizetype i = 0;
    while (i < size && isKeyChar(raw[i]))
        ++i;
    char *out = raw + i;
    for (; i < size; ++i) {
        const char c = raw[i];
        if (isKeyChar(c)) {
            *out++ = c;
            continue;
        }
        if (c != '%' || i + 2 >= size)
            return std::nullopt;
        const int high = hexDigit(raw[i + 1]);
        const int low = hexDigit(raw[i + 2]);
        const int code = high * 16 + low;
        if (high < 0 || low < 0 || code < 0x20 || code >= 0x7F || code == '/' || code == '\\')
            return std::nullopt;
        *out++ = char(code);
        i += 2;
    }
    return QByteArrayView(raw, out - raw);
}

// The value's bytes without their quotes and whether they are all ASCII; nullopt for
// anything QSettings reads as more than the plain text.
std::optional<std::pair<QByteArrayView, bool>> plainValue(QByteArrayView raw)
{
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        raw = raw.sliced(1, raw.size() - 2);
    else if (!raw.isEmpty() && (raw.front() == ' ' || raw.front() == '\t' || raw.back() == ' ' || raw.back() == '\t'
                                || raw.front() == '@'))
        return std::nullopt;
    unsigned char high = 0;
    for (const char c : raw) {
        if (ByteClasses[static_cast<unsigned char>(c)] & ValueStop)
            return std::nullopt;
        high |= static_cast<unsigned char>(c);
    }
    const bool ascii = high < 0x80;
    if (!ascii) {
        // The line end after the value shows a sequence cut off at its end.
        QStringDecoder utf8(QStringDecoder::Utf8);
        QVarLengthArray<QChar, 128> decoded(utf8.requiredSpace(raw.size() + 1));
        QChar *end = utf8.appendToBuffer(decoded.data(), raw);
        utf8.appendToBuffer(end, QByteArrayView("\n", 1));
        if (utf8.hasError())
            return std::nullopt;
    }
    return std::pair{raw, ascii};
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

// A section's ASCII name against the name asked for, without a call per character.
bool sameName(QByteArrayView ascii, QStringView name)
{
    if (ascii.size() != name.size())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i].unicode() != char16_t(uchar(ascii[i])))
            return false;
    }
    return true;
}

} // namespace

std::optional<PlainIni> PlainIni::read(const QByteArray &content)
{
    PlainIni ini;
    // Keys are decoded in a copy of their own, so the views below stay valid whoever shares `content`.
    ini.m_bytes = QByteArray(content.constData(), content.size());
    char *next = ini.m_bytes.data();
    char *const end = next + ini.m_bytes.size();
    Section *section = nullptr;
    while (next < end) {
        auto *newline = static_cast<char *>(std::memchr(next, '\n', size_t(end - next)));
        char *const line = next;
        qsizetype length = (newline ? newline : end) - line;
        next = line + length + 1;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        if (length == 0)
            continue;
        if (line[0] == '[') {
            if (line[length - 1] != ']')
                return std::nullopt;
            const std::optional<QByteArrayView> name = decodeKeyInPlace(line + 1, length - 2);
            // [General] holds the keys without a section, spelled in ways not handled here.
            if (!name || QLatin1StringView(*name).compare(QLatin1StringView("General"), Qt::CaseInsensitive) == 0)
                return std::nullopt;
            section = nullptr;
            for (Section &known : ini.m_sections) {
                if (known.name == *name)
                    section = &known;
            }
            if (!section) {
                ini.m_sections.append(Section{*name, {}, {}});
                section = &ini.m_sections.last();
                // A book is one section of lines of about twenty bytes; counting them would cost a pass of its own.
                if (ini.m_sections.size() == 1)
                    section->entries.reserve(size_t((end - next) / 20 + 1));
            }
            continue;
        }
        const auto *equals = static_cast<const char *>(std::memchr(line, '=', size_t(length)));
        if (!section || !equals || equals == line)
            return std::nullopt;
        const std::optional<QByteArrayView> key = decodeKeyInPlace(line, equals - line);
        if (!key)
            return std::nullopt;
        const auto value = plainValue(QByteArrayView(equals + 1, line + length));
        if (!value)
            return std::nullopt;
        section->entries.push_back(Entry{*key, fnv1a(*key), Value{value->first, value->second}, false});
    }
    for (Section &each : ini.m_sections) {
        if (!each.buildIndex())
            return std::nullopt;
    }
    return ini;
}

bool PlainIni::Section::buildIndex()
{
    size_t size = 8;
    while (size < entries.size() * 2)
        size *= 2;
    slots.assign(size, 0);
    const size_t mask = size - 1;
    for (size_t n = 0; n < entries.size(); ++n) {
        const Entry &entry = entries[n];
        size_t at = entry.hash & mask;
        for (; slots[at] != 0; at = (at + 1) & mask) {
            const Entry &other = entries[slots[at] - 1];
            if (other.hash == entry.hash && sameBytes(other.key, entry.key))
                return false;
        }
        slots[at] = quint32(n + 1);
    }
    return true;
}

const PlainIni::Entry *PlainIni::Section::find(QByteArrayView key) const
{
    const quint32 hash = fnv1a(key);
    const size_t mask = slots.size() - 1;
    for (size_t at = hash & mask; slots[at] != 0; at = (at + 1) & mask) {
        const Entry &entry = entries[slots[at] - 1];
        if (entry.hash == hash && sameBytes(entry.key, key))
            return &entry;
    }
    return nullptr;
}

QString PlainIni::text(Value value) const
{
    // A few recent texts by their hash: a book repeats a handful of texts thousands of times.
    const QByteArrayView bytes = value.bytes;
    KnownText &known = m_recentTexts[fnv1a(bytes) % m_recentTexts.size()];
    if (known.bytes.data() && known.bytes.size() == bytes.size()
        && std::memcmp(known.bytes.data(), bytes.data(), size_t(bytes.size())) == 0)
        return known.text;
    known.bytes = value.bytes;
    known.text = value.ascii ? QString::fromLatin1(value.bytes) : QString::fromUtf8(value.bytes);
    return known.text;
}

std::optional<QString> PlainIni::value(QStringView sectionName, QStringView key) const
{
    // Keys of the file are ASCII: any other key is not there.
    QVarLengthArray<char, 48> bytes(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = key[i].unicode();
        if (c >= 0x80)
            return std::nullopt;
        bytes[i] = char(c);
    }
    for (const Section &section : m_sections) {
        if (!sameName(section.name, sectionName))
            continue;
        const Entry *found = section.find(QByteArrayView(bytes.constData(), bytes.size()));
        if (!found)
            return std::nullopt;
        found->asked = true;
        return text(found->value);
    }
    return std::nullopt;
}

void PlainIni::forEach(const std::function<void(const QString &, const QString &, bool)> &visit) const
{
    for (const Section &section : m_sections) {
        const QString prefix = QString::fromLatin1(section.name) + u'/';
        for (const Entry &entry : section.entries)
            visit(prefix + QLatin1StringView(entry.key), text(entry.value), entry.asked);
    }
}

std::optional<QHash<QString, QString>> ReadPlainIni(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ReadPlainIni(file.readAll());
}

std::optional<QHash<QString, QString>> ReadPlainIni(const QByteArray &content)
{
    const std::optional<PlainIni> ini = PlainIni::read(content);
    if (!ini)
        return std::nullopt;
    QHash<QString, QString> values;
    ini->forEach([&values](const QString &path, const QString &value, bool) { values.insert(path, value); });
    return values;
}
