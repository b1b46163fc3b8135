/*
 * Answers one text command of the simulator's control channel against the list of simulated
 * controllers. runControlCommand strips one line end, splits the line into words and handles list.
 * Otherwise it finds the controller whose present address string matches the third word and
 * dispatches on verb and name. It uses numberOf for bytes and channels and parseSignalSource for
 * signals. Every outcome is a single line, with failures prefixed by "error ".
 */
#include "simcontrol.h"

#include "simcontroller.h"

#include <QStringList>
#include <algorithm>
#include <cctype>
#include <optional>

namespace {

QString error(const QString &reason)
{
    return QStringLiteral("error ") + reason;
}

// N as docs/simulator.md gives it: decimal, or hex after 0x. No octal, no binary.
std::optional<uint> numberOf(const QString &text)
{
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = hex ? text.mid(2) : text;
    // Eight digits at most keeps the value within 32 bits in hex and below 100000000 in decimal,
    // so toUInt cannot overflow. A bare "0x" leaves no digits and is refused, and the ASCII check
    // rejects non-Latin digits that isDigit accepts.
    const bool allDigits = !digits.isEmpty() && digits.size() <= 8
        && std::all_of(digits.begin(), digits.end(), [hex](QChar c) {
               return hex ? std::isxdigit(c.toLatin1()) != 0 : c.isDigit() && c.unicode() < 128;
           });
    if (!allDigits)
        return std::nullopt;
    return digits.toUInt(nullptr, hex ? 16 : 10);
}

} // namespace

QString runControlCommand(const QString &datagram, const std::vector<SimController *> &controllers)
{
    QString line = datagram;
    // Only one "\n" or "\r\n" is removed; any line break left over means more than one line.
    if (line.endsWith('\n'))
        line.chop(line.endsWith(QLatin1String("\r\n")) ? 2 : 1);
    if (line.contains('\n') || line.contains('\r'))
        return error("one command per datagram");
    // simplified collapses runs of spaces and tabs, so extra whitespace between words is accepted.
    const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
    if (words.value(0) == "list" && words.size() > 1)
        return error("list takes no arguments");
    if (words.value(0) == "list") {
        QStringList addresses;
        for (const SimController *controller : controllers)
            addresses << controller->address().toString();
        return QStringLiteral("controllers ") + addresses.join(' ');
    }
    const QString verb = words.value(0);
    const QString what = words.value(1);
    const QString address = words.value(2);
    if ((verb != "get" && verb != "set") || words.size() < 3)
        return error("expected: list | get outputs|inputs|din ADDR | set outputs|din ADDR N "
                     "| set input ADDR CH SIGNAL");
    const auto found = std::find_if(controllers.begin(), controllers.end(),
                                    [&](const SimController *c) { return c->address().toString() == address; });
    if (found == controllers.end())
        return error("no controller at " + address);
    SimController &controller = **found;

    if (verb == "get" && words.size() > 3)
        return error("get takes a name and an address only");
    // An absent fourth word gives an empty string and so no number.
    const std::optional<uint> number = numberOf(words.value(3));
    // A byte needs exactly four words and a value from 0 to 255. "set outputs ADDR 256" falls
    // through to the closing "cannot set outputs" error.
    const bool byteGiven = verb == "set" && words.size() == 4 && number && *number <= 0xFF;
    if (what == "outputs" && (verb == "get" || byteGiven)) {
        if (byteGiven)
            controller.setOutputs(std::uint8_t(*number));
        return QStringLiteral("outputs %1 %2").arg(address).arg(controller.outputs());
    }
    if (what == "din" && (verb == "get" || byteGiven)) {
        if (byteGiven)
            controller.setDigitalInputs(std::uint8_t(*number));
        return QStringLiteral("din %1 %2").arg(address).arg(controller.digitalInputs());
    }
    if (what == "inputs" && verb == "get") {
        QStringList values;
        for (int value : controller.sample())
            values << QString::number(value);
        return QStringLiteral("inputs %1 %2").arg(address, values.join(' '));
    }
    if (what == "input" && verb == "set" && words.size() == 5) {
        const std::optional<uint> channel = numberOf(words[3]);
        if (!channel || *channel > 7)
            return error("channel 0 to 7");
        QString why;
        const auto source = parseSignalSource(words[4], &why);
        if (!source)
            return error(why);
        controller.setInput(int(*channel), *source);
        // The channel and signal are echoed as typed, so "0x3" stays "0x3".
        return QStringLiteral("input %1 %2 %3").arg(address, words[3], words[4]);
    }
    // For example: "cannot set din with these arguments".
    return error("cannot " + words.mid(0, 2).join(' ') + " with these arguments");
}
