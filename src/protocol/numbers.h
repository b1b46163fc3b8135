#pragma once

#include <QChar>
#include <QList>
#include <QString>
#include <cstdint>

// The number texts and conversions shared by the whole client.

// Decimal text with one leading blank for zero and positive values and a minus
// for negative ones; "." as separator and no zero before it (" .5", "-3", " 2500").
// Up to 15 significant digits; exponent form ("1E+20", "1E-05") beyond that range.
QString SignedNumberText(double value);

// The general number form of the value labels: up to 15 significant digits, the
// given decimal separator, no group separator, "0.5" with its zero, "-" for negatives.
QString GeneralNumberText(double value, QChar decimalPoint);

// The value of the longest numeric beginning of a text: blanks, an optional sign,
// digits, an optional "." with digits, an optional exponent. No digits gives 0.
// A value beyond the range of a double gives the largest double of that sign.
double LeadingNumber(const QString &text);

// The middle value, or the mean of the middle two for an even count; NaNs are
// left out, and none left gives NaN.
double Median(QList<double> values);

// Rounds to the nearest whole number, halves to the even neighbour (2.5 -> 2).
double RoundHalfEven(double value);

// LeadingNumber results stored in integers: rounded half to even, then held
// to the width (values beyond it take the nearest end).
std::int64_t RoundToRange(double value, std::int64_t lowest, std::int64_t highest);

// The program's version as the window titles show it: " 1. 0. 1".
QString VersionNumbersText();
