#pragma once

#include <QByteArray>
#include <QString>

// The value of one sample ("name{labels}") in a Prometheus text exposition; NaN when absent.
double sampleOf(const QString &text, const QString &series);
double sampleOf(const QByteArray &text, const QByteArray &series);
