/*
 * Writes the Prometheus text exposition into one std::string: label values are escaped, sample
 * values are formatted, and HELP/TYPE lines are emitted. MetricsText::family goes before a
 * family's samples. Each sample is either one call, or sampleStart followed by value, so that
 * label text rendered once can be reused. escapeLabelValue and sampleValue run the same helpers
 * into a scratch string and return a QString.
 */
#include "textformat.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace Prometheus {

namespace {

void appendEscaped(std::string &out, QStringView value)
{
    const qsizetype size = value.size();
    // Advances by hand rather than per character, because a non-ASCII run is consumed in one step
    // and i jumps to its end.
    for (qsizetype i = 0; i < size;) {
        const char16_t c = value[i].unicode();
        if (c >= 0x80) {
            // A run of other letters goes through Qt's encoder (surrogate pairs included).
            qsizetype end = i + 1;
            // The whole run is collected before encoding, so a surrogate pair is never split
            // between two toUtf8 calls.
            while (end < size && value[end].unicode() >= 0x80)
                ++end;
            const QByteArray utf8 = value.sliced(i, end - i).toUtf8();
            out.append(utf8.constData(), size_t(utf8.size()));
            i = end;
        } else if (c == '\\' || c == '"' || c == '\n') {
            out += '\\';
            out += c == '\n' ? 'n' : char(c);
            ++i;
        } else {
            out += char(c);
            ++i;
        }
    }
}

void appendValue(std::string &out, double value)
{
    // Most values are converter steps and output states: small whole numbers, written digit by digit.
    if (value >= 0 && value < 10000 && value == double(int(value))) {
        // Four characters are enough: the test above admits at most 9999. For example, 305 is
        // written backwards as '5', '0', '3' and then appended from first.
        char text[4];
        char *const end = text + sizeof text;
        char *first = end;
        // The first == end condition makes the loop run once for zero, so 0 prints as "0" and not
        // as nothing.
        for (int n = int(value); first == end || n > 0; n /= 10)
            *--first = char('0' + n % 10);
        out.append(first, size_t(end - first));
        return;
    }
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[32];
    // Below 2^53 every whole double converts exactly to long long. Such values therefore print as
    // plain digits, for example 1e12 as "1000000000000".
    const bool whole = value == std::trunc(value) && std::fabs(value) < 9.007199254740992e15;
    const auto written = whole ? std::to_chars(text, text + sizeof text, static_cast<long long>(value))
                               : std::to_chars(text, text + sizeof text, value);
    out.append(text, size_t(written.ptr - text));
}

} // namespace

QString escapeLabelValue(const QString &value)
{
    std::string out;
    appendEscaped(out, value);
    return QString::fromStdString(out);
}

QString sampleValue(double value)
{
    std::string out;
    appendValue(out, value);
    return QString::fromStdString(out);
}

void MetricsText::family(const char *name, const char *type, const char *help)
{
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    // HELP text escapes only backslash and line feed.
    for (const char *c = help; *c; ++c) {
        // Copies the longest stretch without a backslash or line feed in one append. For example,
        // "a\b" appends "a", then "\\", then "b".
        const size_t plain = std::strcspn(c, "\\\n");
        m_text.append(c, plain);
        c += plain;
        if (!*c)
            break;
        m_text += *c == '\n' ? "\\n" : "\\\\";
    }
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

std::string MetricsText::renderLabels(Labels labels)
{
    std::string out;
    // No labels gives an empty string, so the sample is written as "name value" without braces.
    if (labels.size() == 0)
        return out;
    char separator = '{';
    for (const Label &label : labels) {
        out += separator;
        out += label.name;
        out += "=\"";
        appendEscaped(out, label.value);
        out += '"';
        separator = ',';
    }
    out += '}';
    return out;
}

void MetricsText::sample(const char *name, Labels labels, double value)
{
    sample(name, renderLabels(labels), value);
}

void MetricsText::sample(const char *name, std::string_view labels, double value)
{
    sampleStart(name, labels);
    this->value(value);
}

void MetricsText::sampleStart(const char *name, std::string_view labels)
{
    m_text += name;
    m_text += labels;
    m_text += ' ';
}

void MetricsText::value(double value)
{
    appendValue(m_text, value);
    m_text += '\n';
}

} // namespace Prometheus
