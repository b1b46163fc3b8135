/*
 * sampleOf returns the number after the first line that starts with the series name and a blank.
 * The QString overload converts both arguments to UTF-8 first.
 */
#include "exposition.h"

#include <QList>
#include <QtNumeric>

double sampleOf(const QString &text, const QString &series)
{
    return sampleOf(text.toUtf8(), series.toUtf8());
}

double sampleOf(const QByteArray &text, const QByteArray &series)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return qQNaN();
}
