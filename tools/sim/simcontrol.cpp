#include "simcontrol.h"

#include "simcontroller.h"

#include <QStringList>
#include <algorithm>

namespace {

QString error(const QString &reason)
{
    return QStringLiteral("error ") + reason;
}

} // namespace

QString runControlCommand(const QString &line, const std::vector<SimController *> &controllers)
{
    const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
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

    bool ok = false;
    const uint number = words.value(3).toUInt(&ok, 0);
    const bool byteGiven = verb == "set" && words.size() == 4 && ok && number <= 0xFF;
    if (what == "outputs" && (verb == "get" || byteGiven)) {
        if (byteGiven)
            controller.setOutputs(std::uint8_t(number));
        return QStringLiteral("outputs %1 %2").arg(address).arg(controller.outputs());
    }
    if (what == "din" && (verb == "get" || byteGiven)) {
        if (byteGiven)
            controller.setDigitalInputs(std::uint8_t(number));
        return QStringLiteral("din %1 %2").arg(address).arg(controller.digitalInputs());
    }
    if (what == "inputs" && verb == "get") {
        QStringList values;
        for (int value : controller.sample())
            values << QString::number(value);
        return QStringLiteral("inputs %1 %2").arg(address, values.join(' '));
    }
    if (what == "input" && verb == "set" && words.size() == 5) {
        const int channel = words[3].toInt(&ok);
        if (!ok || channel < 0 || channel > 7)
            return error("channel 0 to 7");
        QString why;
        const auto source = parseSignalSource(words[4], &why);
        if (!source)
            return error(why);
        controller.setInput(channel, *source);
        return QStringLiteral("input %1 %2 %3").arg(address, words[3], words[4]);
    }
    return error("cannot " + words.mid(0, 2).join(' ') + " with these arguments");
}
