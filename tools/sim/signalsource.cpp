/*
 * Computes simulated analog readings and parses their text form. sample maps the time, shifted by
 * the phase, or the controller's output byte to a value according to the kind, then rounds it into
 * 0..1023. parseSignalSource turns either a bare number or "kind,key=value,..." into a
 * SignalSource. It looks up the kind and its keys in a static table whose member pointers say
 * which field each key sets.
 */
#include "signalsource.h"

#include "protocol/numbers.h"

#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <numbers>

int SignalSource::sample(qint64 nowMs, std::uint8_t outputs, QRandomGenerator &rng)
{
    const double t = double(nowMs) + phaseMs;
    double v = value;
    switch (kind) {
    case Kind::Constant:
        break;
    case Kind::Sine:
        v = value + amplitude * std::sin(2 * std::numbers::pi * t / periodMs);
        break;
    case Kind::Ramp:
        // The double fmod keeps the position in [0, periodMs) even for a negative t. For example,
        // t = -2500 with a period of 10000 gives -2500, plus 10000 is 7500, and fmod again leaves
        // 7500, which is 75% of the way from low to high.
        v = low + (high - low) * std::fmod(std::fmod(t, periodMs) + periodMs, periodMs) / periodMs;
        break;
    case Kind::Walk:
        // The first call starts the walk at value. Each later call moves it by a uniform amount in
        // [-step, step) and clamps it between low and high, whichever order they were given in.
        m_walkAt = m_walkAt ? *m_walkAt + (rng.generateDouble() * 2 - 1) * step : value;
        m_walkAt = std::clamp(*m_walkAt, std::min(low, high), std::max(low, high));
        v = *m_walkAt;
        break;
    case Kind::Loop:
        // The bit numbered output selects on or off; parsing ensures output is a whole number from
        // 0 to 7.
        v = (outputs >> int(output)) & 1 ? on : off;
        break;
    }
    return int(RoundToRange(v, 0, 1023));
}

namespace {

constexpr double Largest = 1e9;

struct Key {
    const char *name;
    double SignalSource::*field;
    // For example, "period=10" becomes periodMs 10000 through a scale of 1000.
    double scale; // seconds on the command line, ms inside
};

struct KindSyntax {
    const char *name;
    SignalSource::Kind kind;
    std::initializer_list<Key> keys;
};

const KindSyntax Kinds[] = {
    {"const", SignalSource::Kind::Constant, {{"value", &SignalSource::value, 1}}},
    {"sine", SignalSource::Kind::Sine,
     {{"period", &SignalSource::periodMs, 1000}, {"amp", &SignalSource::amplitude, 1},
      {"offset", &SignalSource::value, 1}, {"phase", &SignalSource::phaseMs, 1000}}},
    {"ramp", SignalSource::Kind::Ramp,
     {{"period", &SignalSource::periodMs, 1000}, {"min", &SignalSource::low, 1}, {"max", &SignalSource::high, 1},
      {"phase", &SignalSource::phaseMs, 1000}}},
    {"walk", SignalSource::Kind::Walk,
     {{"step", &SignalSource::step, 1}, {"min", &SignalSource::low, 1}, {"max", &SignalSource::high, 1},
      {"start", &SignalSource::value, 1}}},
    {"loop", SignalSource::Kind::Loop,
     {{"out", &SignalSource::output, 1}, {"on", &SignalSource::on, 1}, {"off", &SignalSource::off, 1}}},
};

} // namespace

std::optional<SignalSource> parseSignalSource(const QString &text, QString *error)
{
    SignalSource source;
    bool isNumber = false;
    // A plain number gives a Constant source with that value and every other field at its default.
    source.value = text.toDouble(&isNumber);
    if (isNumber && std::abs(source.value) <= Largest)
        return source;
    if (isNumber) {
        *error = QStringLiteral("'%1': numbers lie between -1e9 and 1e9").arg(text);
        return std::nullopt;
    }

    const QStringList parts = text.split(',');
    const auto syntax = std::find_if(std::begin(Kinds), std::end(Kinds),
                                     [&](const KindSyntax &k) { return parts.first() == QLatin1String(k.name); });
    if (syntax == std::end(Kinds)) {
        *error = QStringLiteral("unknown signal '%1' (const, sine, ramp, walk, loop)").arg(parts.first());
        return std::nullopt;
    }
    source = SignalSource{};
    source.kind = syntax->kind;
    for (const QString &part : parts.mid(1)) {
        const QString name = part.section('=', 0, 0);
        const auto key = std::find_if(syntax->keys.begin(), syntax->keys.end(),
                                      [&](const Key &k) { return name == QLatin1String(k.name); });
        bool ok = false;
        const double number = part.section('=', 1).toDouble(&ok);
        // Beyond this a wave loses its shape in double precision and reads as a constant.
        if (key == syntax->keys.end() || !ok || !(std::abs(number) <= Largest)) {
            *error = QStringLiteral("bad setting '%1' for %2 (numbers between -1e9 and 1e9)")
                         .arg(part, QLatin1String(syntax->name));
            return std::nullopt;
        }
        // Keys may come in any order and may repeat; the last one given wins.
        source.*(key->field) = number * key->scale;
    }
    // These checks apply to every kind, so they also cover the defaults of fields the chosen kind
    // ignores.
    if (source.periodMs <= 0 || source.step < 0 || source.output < 0 || source.output > 7
        || source.output != std::floor(source.output)) {
        *error = QStringLiteral("'%1': period must be positive, step not negative, out 0 to 7").arg(text);
        return std::nullopt;
    }
    return source;
}
