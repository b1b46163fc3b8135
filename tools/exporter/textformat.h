#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

// The Prometheus text exposition format, version 0.0.4.
namespace Exporter {

inline constexpr char TextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Backslash, double quote and line feed escaped; everything else (UTF-8 letters included) as it is.
QString escapeLabelValue(const QString &value);
// Shortest text that reads back as the same double; NaN, +Inf, -Inf.
QString sampleValue(double value);

class MetricsText
{
public:
    using Labels = QList<std::pair<QString, QString>>;
    // HELP and TYPE lines; each family once, before its samples.
    void family(const QString &name, const QString &type, const QString &help);
    void sample(const QString &name, const Labels &labels, double value);
    void sample(const QString &name, double value) { sample(name, {}, value); }
    QByteArray bytes() const { return m_text.toUtf8(); }

private:
    QString m_text;
};

} // namespace Exporter
