#include "textformat.h"

#include <QLocale>
#include <cmath>

namespace Exporter {

QString escapeLabelValue(const QString &value)
{
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == '\\')
            escaped += QLatin1String("\\\\");
        else if (c == '"')
            escaped += QLatin1String("\\\"");
        else if (c == '\n')
            escaped += QLatin1String("\\n");
        else
            escaped += c;
    }
    return escaped;
}

QString sampleValue(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("+Inf") : QStringLiteral("-Inf");
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

void MetricsText::family(const QString &name, const QString &type, const QString &help)
{
    // HELP text escapes only backslash and line feed.
    QString text = help;
    text.replace('\\', QLatin1String("\\\\")).replace('\n', QLatin1String("\\n"));
    m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(name, text, type);
}

void MetricsText::sample(const QString &name, const Labels &labels, double value)
{
    m_text += name;
    if (!labels.isEmpty()) {
        m_text += '{';
        for (qsizetype i = 0; i < labels.size(); ++i) {
            if (i)
                m_text += ',';
            m_text += labels[i].first + QLatin1String("=\"") + escapeLabelValue(labels[i].second) + '"';
        }
        m_text += '}';
    }
    m_text += ' ' + sampleValue(value) + '\n';
}

} // namespace Exporter
