/*
 * Checks and applies the dotted settings a targets line may carry. The Keys table pairs each key
 * name with a description of the value it takes and a function that parses the value into
 * TargetSettings. applySetting finds the key by exact name and builds its error from that
 * description, or lists every known key when none matches. isSettingKey only decides which fields
 * take this path: any name containing a dot.
 */
#include "targetsettings.h"

#include <QRegularExpression>

namespace Gateway {

namespace {

std::optional<int> wholeNumber(const QString &text, int lowest, int highest)
{
    // At most six digits keeps toInt within int and refuses signs, blanks and fractions. Leading
    // zeros pass, so "0003" is 3.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int number = text.toInt();
    if (number < lowest || number > highest)
        return std::nullopt;
    return number;
}

struct Key {
    const char *name;
    const char *takes;
    bool (*apply)(TargetSettings &, const QString &);
};

// Every key a targets line may carry; a front-end adds its own here.
const Key Keys[] = {
    {"modbus.unit", "a unit id from 1 to 247",
     [](TargetSettings &s, const QString &v) { return bool(s.modbusUnit = wholeNumber(v, 1, 247)); }},
    {"modbus.port", "a TCP port from 1 to 65535",
     [](TargetSettings &s, const QString &v) {
         const auto port = wholeNumber(v, 1, 65535);
         if (port)
             s.modbusPort = quint16(*port);
         return port.has_value();
     }},
    {"outputs.write", "yes or no",
     [](TargetSettings &s, const QString &v) {
         s.outputsWrite = v == QLatin1String("yes");
         return v == QLatin1String("yes") || v == QLatin1String("no");
     }},
    {"mqtt.interval", "seconds from 0.1 to 86400",
     [](TargetSettings &s, const QString &v) {
         // Allows up to five whole digits and three decimals; anything else becomes 0 and fails
         // the range check. "0.25" gives 250 ms, "1.5" gives 1500, and 86400 gives 86400000, which
         // fits an int.
         static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,5}(\\.[0-9]{1,3})?$"));
         const double seconds = decimal.match(v).hasMatch() ? v.toDouble() : 0;
         if (seconds < 0.1 || seconds > 86400)
             return false;
         s.mqttIntervalMs = int(seconds * 1000 + 0.5);
         return true;
     }},
    {"mqtt.deadband", "converter steps from 0 to 1023, one for every input or eight separated by commas",
     [](TargetSettings &s, const QString &v) {
         const QStringList parts = v.split(',');
         if (parts.size() != 1 && parts.size() != 8)
             return false;
         std::array<int, 8> steps{};
         for (size_t i = 0; i < 8; ++i) {
             // A single part serves all eight inputs, so "4" gives eight 4s; any other count than
             // one or eight was refused above.
             const auto n = wholeNumber(parts.value(parts.size() == 1 ? 0 : qsizetype(i)), 0, 1023);
             if (!n)
                 return false;
             steps[i] = *n;
         }
         s.mqttDeadbands = steps;
         return true;
     }},
};

} // namespace

bool isSettingKey(const QString &name)
{
    return name.contains('.');
}

bool applySetting(TargetSettings &settings, const QString &key, const QString &value, QString *error)
{
    // error must point somewhere whenever the key is unknown or its value is refused.
    for (const Key &known : Keys) {
        if (key != QLatin1String(known.name))
            continue;
        if (known.apply(settings, value))
            return true;
        *error = QStringLiteral("%1=%2: %1 takes %3").arg(key, value, QLatin1String(known.takes));
        return false;
    }
    QStringList names;
    for (const Key &known : Keys)
        names << QLatin1String(known.name);
    *error = QStringLiteral("unknown setting '%1' (known: %2)").arg(key, names.join(QStringLiteral(", ")));
    return false;
}

} // namespace Gateway
