/*
 * Builds what the command-line tool prints and parses mask text, with no sockets or files.
 * Readings are scaled by each channel's multiplier and shown as a padded table, CSV rows or
 * compact JSON lines. Output masks are read from hex, decimal or a comma list, and shown as hex
 * followed by the outputs that are on. Watch summaries, the hex trace lines of -v, and printable,
 * which escapes control characters in replies and arguments, complete the set.
 */
#include "cliformat.h"

#include "platform/addresses.h"
#include "protocol/numbers.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

namespace Cli {

namespace {

// Bit i set adds "i"; example: 0x0A has bits 1 and 3, giving "1,3". A mask of 0 gives "", a case
// maskText handles itself.
QString onList(std::uint8_t mask)
{
    QStringList on;
    for (int i = 0; i < 8; ++i) {
        if (mask & (1 << i))
            on << QString::number(i);
    }
    return on.join(',');
}

std::optional<unsigned> wholeNumber(const QString &digits, int base)
{
    // toUInt alone would take a sign and blanks; a mask is ASCII digits alone.
    const QString allowed = QStringLiteral("0123456789abcdefABCDEF").left(base == 16 ? 22 : 10);
    // At most 8 digits means at most FFFFFFFF or 99999999, both within unsigned, so toUInt cannot
    // overflow; parseMask then applies the 255 limit.
    if (digits.isEmpty() || digits.size() > 8
        || !std::all_of(digits.begin(), digits.end(), [&](QChar c) { return allowed.contains(c); }))
        return std::nullopt;
    return digits.toUInt(nullptr, base);
}

QString columnName(const ChannelConfig &channel)
{
    // Example: "temp [°C]", or the bare input name when the unit is empty.
    return channel.unit.isEmpty() ? channel.inputName : channel.inputName + " [" + channel.unit + ']';
}

} // namespace

Channels plainChannels()
{
    Channels channels;
    // The braces fill ChannelConfig's fields in declaration order. The multiplier is the text "1",
    // which scaled reads through LeadingNumber.
    for (int i = 0; i < 8; ++i)
        channels[i] = {QStringLiteral("in%1").arg(i), QString(), QStringLiteral("1"), QStringLiteral("out%1").arg(i)};
    return channels;
}

std::optional<std::uint8_t> parseMask(const QString &text)
{
    const QString t = text.trimmed();
    std::optional<unsigned> value;
    // Example: "1,3" gives 0b1010 = 10, and "3," gives 8 because empty items are skipped. ",,"
    // names no output and fails. "8,1" and "12" fail, since each item must be a single digit from
    // 0 to 7. "1,1" simply sets bit 1 twice.
    if (t.contains(',')) {
        unsigned mask = 0;
        int outputs = 0;
        for (const QString &item : t.split(',')) {
            const QString number = item.trimmed();
            if (number.isEmpty())
                continue;
            if (number.size() != 1 || number[0] < u'0' || number[0] > u'7')
                return std::nullopt;
            mask |= 1u << (number[0].unicode() - u'0');
            ++outputs;
        }
        if (outputs == 0)
            return std::nullopt;
        value = mask;
    } else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        // The prefix is matched case-insensitively, so "0X1f" gives 31. A bare "0x" leaves an
        // empty string, which wholeNumber refuses.
        value = wholeNumber(t.mid(2), 16);
    } else {
        value = wholeNumber(t, 10);
    }
    // Example: "256" and "0x100" parse but fail here.
    if (!value || *value > 255)
        return std::nullopt;
    return std::uint8_t(*value);
}

QString maskText(std::uint8_t mask)
{
    // Example: 10 gives "0x0A", and 0 gives "0x00 (all off)".
    const QString hex = "0x" + QString::number(mask, 16).toUpper().rightJustified(2, '0');
    return mask == 0 ? hex + " (all off)" : hex + " (" + onList(mask) + " on)";
}

double scaled(int reading, const ChannelConfig &channel)
{
    // The raw reading times the factor that LeadingNumber takes from the multiplier text; CSV,
    // table and JSON all show this value.
    return reading * LeadingNumber(channel.multiplier);
}

QString numberText(double value)
{
    return GeneralNumberText(value, '.');
}

QString isoTime(const QDateTime &time)
{
    // Converting to a fixed offset equal to the time's own offset makes the ISO string carry that
    // offset explicitly.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString csvField(const QString &text)
{
    // A field is quoted only if it holds a comma, a quote, CR or LF; inner quotes are doubled, so
    // a"b becomes "a""b".
    static const QString special = QStringLiteral(",\"\r\n");
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return special.contains(c); }))
        return text;
    return '"' + QString(text).replace('"', QLatin1String("\"\"")) + '"';
}

QString csvHeader(const Channels &channels)
{
    QStringList fields{QStringLiteral("time")};
    for (const ChannelConfig &channel : channels)
        fields << csvField(columnName(channel));
    return fields.join(',') + '\n';
}

QString csvLine(const QDateTime &time, const Readings &readings, const Channels &channels)
{
    QStringList fields{isoTime(time)};
    // The columns follow csvHeader: the time, then the eight scaled values, never the raw ones.
    for (int i = 0; i < 8; ++i)
        fields << numberText(scaled(readings[i], channels[i]));
    return fields.join(',') + '\n';
}

QString printable(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        // Tab and line feed are controls too: "a\nb" becomes "a\x0ab", so the result always stays
        // on one line.
        if (c.category() == QChar::Other_Control)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar('0'));
        else
            shown += c;
    }
    return shown;
}

QString identifyText(const QString &firmware, const QString &type)
{
    return "firmware " + printable(firmware) + "\ntype " + printable(type) + '\n';
}

// Rows may differ in length; each column takes the width of its widest cell. Each cell but the
// last is padded to that width plus two. Example: widths 2 and 4 turn {"0","in0","x"} into "0
// in0   x".
QString table(const QList<QStringList> &rows)
{
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths.append(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c)
            line += (c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c]);
        text += line.trimmed() + '\n';
    }
    return text;
}

QString readingsText(std::uint8_t outputs, const Readings &readings, const Channels &channels)
{
    QList<QStringList> rows{{"ch", "name", "raw", "value", "unit"}};
    for (int i = 0; i < 8; ++i)
        rows.append({QString::number(i), channels[i].inputName, QString::number(readings[i]),
                     numberText(scaled(readings[i], channels[i])), channels[i].unit});
    return "outputs " + maskText(outputs) + '\n' + table(rows);
}

QString outputsText(std::uint8_t outputs, const Channels &channels)
{
    QList<QStringList> rows;
    for (int i = 0; i < 8; ++i)
        rows.append({QString::number(i), channels[i].outputName, outputs & (1 << i) ? "on" : "off"});
    return "outputs " + maskText(outputs) + '\n' + table(rows);
}

QJsonObject readingsJson(const QString &host, const QDateTime &time, std::uint8_t outputs,
                         const Readings &readings, const Channels &channels)
{
    QJsonArray list;
    for (int i = 0; i < 8; ++i)
        list.append(QJsonObject{{"channel", i}, {"name", channels[i].inputName}, {"unit", channels[i].unit},
                                {"raw", readings[i]}, {"value", scaled(readings[i], channels[i])}});
    // outputs is the mask as a plain number from 0 to 255, not the hex text of maskText.
    return {{"host", host}, {"time", isoTime(time)}, {"outputs", outputs}, {"channels", list}};
}

QJsonObject outputsJson(const QString &host, std::uint8_t outputs, const Channels &channels)
{
    QJsonArray list;
    for (int i = 0; i < 8; ++i)
        list.append(QJsonObject{{"output", i}, {"name", channels[i].outputName}, {"on", bool(outputs & (1 << i))}});
    return {{"host", host}, {"outputs", outputs}, {"states", list}};
}

QString jsonLine(const QJsonObject &object)
{
    // Compact output holds no line breaks, so each object fills exactly one line.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + '\n';
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, example: 200 values at p 99 give ceil(198) = 198, so index 197. p 0 gives rank
    // 0, which is clamped to the smallest value. The list is taken by value, so sorting leaves the
    // caller's copy alone.
    const auto rank = qsizetype(std::ceil(p / 100 * double(values.size())));
    return values[std::clamp<qsizetype>(rank - 1, 0, values.size() - 1)];
}

QString summaryText(const Summary &summary)
{
    QString text = QStringLiteral("pairs %1, unanswered polls %2, lost exchanges %3")
                       .arg(summary.pairs).arg(summary.unanswered).arg(summary.lost);
    // The text mentions rereads only when there are some; summaryJson always carries askedAgain.
    if (summary.rereads > 0)
        text += QStringLiteral(", queries asked again %1").arg(summary.rereads);
    if (summary.roundTripsMs.isEmpty())
        return text + ", no round trips\n";
    return text + QStringLiteral(", round trip median %1 ms, 99th percentile %2 ms\n")
                      .arg(Median(summary.roundTripsMs), 0, 'f', 3)
                      .arg(percentile(summary.roundTripsMs, 99), 0, 'f', 3);
}

QJsonObject summaryJson(const Summary &summary)
{
    QJsonObject object{{"pairs", summary.pairs}, {"unansweredPolls", summary.unanswered}, {"lostExchanges", summary.lost},
                       {"askedAgain", summary.rereads}};
    if (!summary.roundTripsMs.isEmpty()) {
        object.insert("roundTripMedianMs", Median(summary.roundTripsMs));
        object.insert("roundTripP99Ms", percentile(summary.roundTripsMs, 99));
    }
    return object;
}

QString traceLine(const QDateTime &time, const QString &direction, const QString &peer, const QByteArray &bytes,
                  const QString &note)
{
    QString ascii;
    // char is signed here, so bytes from 0x80 up are negative, fail the first test and show as
    // '.'.
    for (const char byte : bytes)
        ascii += (byte >= 0x20 && byte < 0x7F) ? QChar(byte) : QChar('.');
    QString line = time.toString(QStringLiteral("HH:mm:ss.zzz")) + ' ' + direction + ' ' + peer + "  "
        + QString::fromLatin1(bytes.toHex(' ')) + "  " + ascii;
    if (!note.isEmpty())
        line += "  (" + note + ')';
    return line + '\n';
}

bool isLoopbackAddress(const QString &host)
{
    // A host that is not a usable address gives false without ever being parsed by QHostAddress.
    return isUsableControllerAddress(host) && QHostAddress(host).isLoopback();
}

} // namespace Cli
