#include "protocol/numbers.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Digits and decimal exponent of |value| rounded to 15 significant digits,
// trailing zeros removed: 1234.5 -> {"12345", 3}.
struct Decimal {
    char digits[15] = {};
    int count = 0;
    int exponent = 0;
};

Decimal toDecimal(double magnitude)
{
    char buffer[32];
    // The shortest text that reads back as a normal double is, when it has at most 15 digits,
    // also the double rounded to 15 digits: it lies nearer than half a step of 15 digits.
    const char *end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
    const char *e = std::find(static_cast<const char *>(buffer), end, 'e');
    if (e - buffer > 16 || magnitude < std::numeric_limits<double>::min()) {
        // The form of printf's %.14e ("1.23450000000000e+03"), without its cost and its locale.
        end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 14).ptr;
        e = std::find(static_cast<const char *>(buffer), end, 'e');
    }
    Decimal decimal;
    decimal.digits[decimal.count++] = buffer[0];
    for (const char *c = buffer + 2; c < e; ++c)
        decimal.digits[decimal.count++] = *c;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, decimal.exponent);
    while (decimal.count > 1 && decimal.digits[decimal.count - 1] == '0')
        --decimal.count;
    return decimal;
}

// The unsigned text of |value|: fixed from 1E-05 (exclusive) up to 1E+15
// (exclusive), exponent form otherwise.
QString magnitudeText(double value, bool zeroBeforePoint, QChar point)
{
    if (value == 0 || std::isnan(value))
        return QStringLiteral("0");
    const double magnitude = std::isinf(value) ? std::numeric_limits<double>::max() : std::fabs(value);
    // Whole numbers below 1E+15 (every key number, most readings) need no decimal expansion.
    if (magnitude < 1e15 && magnitude == std::floor(magnitude))
        return QString::number(qint64(magnitude));
    const Decimal d = toDecimal(magnitude);
    QChar text[40]; // at most 30 characters: composed here and copied once
    int n = 0;
    const auto digits = [&](int from, int to) { // digits from..to-1, zeros past the last
        for (int i = from; i < to; ++i)
            text[n++] = QLatin1Char(i < d.count ? d.digits[i] : '0');
    };
    if (d.exponent >= 15 || d.exponent < -4) {
        digits(0, 1);
        if (d.count > 1) {
            text[n++] = point;
            digits(1, d.count);
        }
        text[n++] = QLatin1Char('E');
        text[n++] = QLatin1Char(d.exponent < 0 ? '-' : '+');
        const int absExponent = std::abs(d.exponent); // at least two digits
        if (absExponent >= 100)
            text[n++] = QLatin1Char(char('0' + absExponent / 100));
        text[n++] = QLatin1Char(char('0' + absExponent / 10 % 10));
        text[n++] = QLatin1Char(char('0' + absExponent % 10));
    } else if (d.exponent >= 0) {
        digits(0, d.exponent + 1);
        if (d.count > d.exponent + 1) {
            text[n++] = point;
            digits(d.exponent + 1, d.count);
        }
    } else {
        if (zeroBeforePoint)
            text[n++] = QLatin1Char('0');
        text[n++] = point;
        for (int i = 0; i < -d.exponent - 1; ++i)
            text[n++] = QLatin1Char('0');
        digits(0, d.count);
    }
    return QString(text, n);
}

} // namespace

QString SignedNumberText(double value)
{
    // Whole numbers, every number of a settings key among them, in one step.
    if (std::fabs(value) < 1e15 && value == std::floor(value)) {
        const qint64 whole = qint64(value);
        char text[24] = {whole < 0 ? '-' : ' '};
        const char *end = std::to_chars(text + 1, text + sizeof text, whole < 0 ? -whole : whole).ptr;
        return QString::fromLatin1(text, end - text);
    }
    const QString magnitude = magnitudeText(value, false, '.');
    const bool negative = value < 0 && magnitude != QLatin1String("0");
    return (negative ? QStringLiteral("-") : QStringLiteral(" ")) + magnitude;
}

QString GeneralNumberText(double value, QChar decimalPoint)
{
    const QString magnitude = magnitudeText(value, true, decimalPoint);
    return value < 0 && magnitude != QLatin1String("0") ? '-' + magnitude : magnitude;
}

double LeadingNumber(const QString &text)
{
    int i = 0;
    const int n = int(text.size());
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::string number;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        number += char(text[i++].unicode());
    bool anyDigit = false;
    while (i < n && text[i].unicode() >= '0' && text[i].unicode() <= '9') {
        number += char(text[i++].unicode());
        anyDigit = true;
    }
    if (i < n && text[i] == '.') {
        number += '.';
        ++i;
        while (i < n && text[i].unicode() >= '0' && text[i].unicode() <= '9') {
            number += char(text[i++].unicode());
            anyDigit = true;
        }
    }
    if (!anyDigit)
        return 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::string exponent = "e";
        int j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-'))
            exponent += char(text[j++].unicode());
        bool exponentDigits = false;
        while (j < n && text[j].unicode() >= '0' && text[j].unicode() <= '9') {
            exponent += char(text[j++].unicode());
            exponentDigits = true;
        }
        if (exponentDigits)
            number += exponent;
    }
    // strtod in the C locale, whatever the user's locale: an overflow gives an
    // infinity, held here to the largest double, and an underflow gives 0.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    const double value = strtod_l(number.c_str(), nullptr, cLocale);
    if (std::isinf(value))
        return std::copysign(std::numeric_limits<double>::max(), value);
    return value;
}

double RoundHalfEven(double value)
{
    return std::nearbyint(value); // the default rounding mode sends halves to even
}

std::int64_t RoundToRange(double value, std::int64_t lowest, std::int64_t highest)
{
    if (std::isnan(value))
        return std::clamp<std::int64_t>(0, lowest, highest);
    const double rounded = RoundHalfEven(value);
    if (rounded <= double(lowest))
        return lowest;
    if (rounded >= double(highest))
        return highest;
    return std::int64_t(rounded);
}

QString VersionNumbersText()
{
    return SignedNumberText(ZOMAR_VERSION_MAJOR) + '.' + SignedNumberText(ZOMAR_VERSION_MINOR) + '.'
        + SignedNumberText(ZOMAR_VERSION_PATCH);
}

double Median(QList<double> values)
{
    values.removeIf([](double v) { return std::isnan(v); });
    if (values.isEmpty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
