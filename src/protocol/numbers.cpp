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
    std::string digits;
    int exponent = 0;
};

Decimal toDecimal(double magnitude)
{
    char buffer[64];
    // The form of printf's %.14e, without its cost and its locale.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific, 14).ptr;
    const std::string text(buffer, end);
    const auto e = text.find('e');
    Decimal decimal;
    decimal.digits = text.substr(0, 1) + text.substr(2, e - 2);
    decimal.exponent = std::stoi(text.substr(e + 1));
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0')
        decimal.digits.pop_back();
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
    const QString digits = QString::fromStdString(d.digits);
    if (d.exponent >= 15 || d.exponent < -4) {
        QString text = digits.left(1);
        if (digits.size() > 1)
            text += point + digits.mid(1);
        const int absExponent = std::abs(d.exponent);
        return text + 'E' + (d.exponent < 0 ? '-' : '+') + QString::number(absExponent).rightJustified(2, '0');
    }
    if (d.exponent >= 0) {
        const QString whole = digits.left(d.exponent + 1).leftJustified(d.exponent + 1, '0');
        const QString fraction = digits.mid(d.exponent + 1);
        return fraction.isEmpty() ? whole : whole + point + fraction;
    }
    return QString(zeroBeforePoint ? QStringLiteral("0") : QString()) + point
        + QString(-d.exponent - 1, '0') + digits;
}

} // namespace

QString SignedNumberText(double value)
{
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
