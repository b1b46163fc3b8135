/*
 * Writes Prometheus's text exposition format: a HELP and a TYPE line per family, and one sample
 * line per value with its labels. Label values are escaped and UTF-8 encoded. Numbers are written
 * without locale, in their shortest round-trip form, or as plain integers when whole.
 */
#include "textformat.h"

#include <charconv>
#include <cmath>

namespace Exporter {

namespace {

// Backslash, line feed and double quote are escaped as the label-value rules ask; other ASCII goes
// out byte for byte.
void appendEscaped(QByteArray &out, QStringView value)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t c = value[i].unicode();
        if (c >= 0x80) {
            // A run of other letters goes through Qt's encoder (surrogate pairs included).
            qsizetype end = i + 1;
            while (end < value.size() && value[end].unicode() >= 0x80)
                ++end;
            out += value.sliced(i, end - i).toUtf8();
            // i moves to the run's last unit so that the loop's ++i resumes after it. A surrogate
            // pair is never split, since both of its halves are at or above 0x80.
            i = end - 1;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += char(c);
        }
    }
}

void appendValue(QByteArray &out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[32];
    // Whole values under 2^53 in magnitude are written as integers, e.g. 1e15 as 1000000000000000
    // rather than the 1e+15 that to_chars gives a double. The bound also keeps the cast to long
    // long exact.
    const bool whole = value == std::trunc(value) && std::fabs(value) < 9.007199254740992e15;
    const auto written = whole ? std::to_chars(text, text + sizeof text, static_cast<long long>(value))
                               : std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr - text);
}

} // namespace

QString escapeLabelValue(const QString &value)
{
    QByteArray out;
    appendEscaped(out, value);
    return QString::fromUtf8(out);
}

QString sampleValue(double value)
{
    QByteArray out;
    appendValue(out, value);
    // Latin-1 suffices because appendValue writes only ASCII.
    return QString::fromLatin1(out);
}

void MetricsText::family(const char *name, const char *type, const char *help)
{
    // HELP text escapes only backslash and line feed.
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    for (const char *c = help; *c; ++c) {
        if (*c == '\\')
            m_text += "\\\\";
        else if (*c == '\n')
            m_text += "\\n";
        else
            m_text += *c;
    }
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

// Labels are written in the order given, and the braces are left out when there are none, e.g.
// up{instance="a"} 1 or up 1. Label names go out unescaped.
void MetricsText::sample(const char *name, Labels labels, double value)
{
    m_text += name;
    if (labels.size() > 0) {
        char separator = '{';
        for (const Label &label : labels) {
            m_text += separator;
            m_text += label.name;
            m_text += "=\"";
            appendEscaped(m_text, label.value);
            m_text += '"';
            separator = ',';
        }
        m_text += '}';
    }
    m_text += ' ';
    appendValue(m_text, value);
    m_text += '\n';
}

} // namespace Exporter
