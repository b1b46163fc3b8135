#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <initializer_list>
#include <string>
#include <string_view>

// The Prometheus text exposition format, version 0.0.4.
namespace Exporter {

inline constexpr char TextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Backslash, double quote and line feed escaped; everything else (UTF-8 letters included) as it is.
QString escapeLabelValue(const QString &value);
// Shortest text that reads back as the same double (whole numbers without exponent); NaN, +Inf, -Inf.
QString sampleValue(double value);

// One exposition, written straight into one UTF-8 buffer.
class MetricsText
{
public:
    struct Label {
        const char *name;
        QStringView value;
    };
    using Labels = std::initializer_list<Label>;

    MetricsText() { m_text.reserve(8192); }
    // HELP and TYPE lines; each family once, before its samples.
    void family(const char *name, const char *type, const char *help);
    void sample(const char *name, Labels labels, double value);
    void sample(const char *name, double value) { sample(name, {}, value); }
    // With labels rendered once by renderLabels.
    void sample(const char *name, std::string_view labels, double value);
    static std::string renderLabels(Labels labels);
    QByteArray bytes() const { return QByteArray(m_text.data(), qsizetype(m_text.size())); }

private:
    std::string m_text;
};

} // namespace Exporter
