#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The Prometheus text exposition format, version 0.0.4.
namespace Prometheus {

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

    explicit MetricsText(size_t reserve = 4096) { m_text.reserve(reserve); }
    // HELP and TYPE lines; each family once, before its samples.
    void family(const char *name, const char *type, const char *help);
    void sample(const char *name, Labels labels, double value);
    void sample(const char *name, double value) { sample(name, {}, value); }
    // With labels rendered once by renderLabels.
    void sample(const char *name, std::string_view labels, double value);
    static std::string renderLabels(Labels labels);

    // A sample in two steps: its name and labels, then its value; what lies between two values
    // can be rendered once as a Piece and appended as it is.
    void sampleStart(const char *name, std::string_view labels);
    void value(double value);
    void append(std::string_view text) { m_text += text; }
    size_t size() const { return m_text.size(); }
    std::string_view view() const { return m_text; }

    QByteArray bytes() const { return QByteArray(m_text.data(), qsizetype(m_text.size())); }

private:
    std::string m_text; // appends to a std::string cost a fraction of QByteArray's
};

// Lines rendered once up to their values, back to back in one buffer: piece k is everything
// from the end of value k - 1 up to value k (HELP and TYPE lines, name, labels).
class Pieces
{
public:
    // Ends the piece at what text holds now.
    void cut(const MetricsText &text) { m_ends.push_back(text.size()); }
    // Keeps what text holds, once every piece is cut.
    void keep(const MetricsText &text) { m_text = text.view(); }
    std::string_view operator[](size_t k) const
    {
        const size_t from = k == 0 ? 0 : m_ends[k - 1];
        return std::string_view(m_text).substr(from, m_ends[k] - from);
    }
    size_t size() const { return m_ends.size(); }

private:
    std::string m_text;
    std::vector<size_t> m_ends;
};

} // namespace Prometheus
