/*
 * Turns the simulator's command line into SimOptions. addSimOptions registers the global options
 * and one option for each entry of the PerController table, and readSimOptions reads them back.
 * Addresses come from --controller, from --controllers or from the two defaults, and each must be
 * a loopback address written as four decimal numbers. Each controller gets the default inputs and
 * a seed shifted by its position. Each per-controller setting is then applied through its table
 * entry, first the unprefixed values to all controllers and then the ADDR:-prefixed ones. The
 * first bad value stops reading with a one-line reason.
 */
#include "simoptions.h"

#include <QCommandLineParser>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

// Parses the fixed description of each of the eight inputs and shifts every input by 2500 ms for
// each position, so index 2 gives phaseMs 5000.
std::array<SignalSource, 8> defaultInputs(int index)
{
    static const char *const Defaults[8] = {
        "sine,period=10,amp=400,offset=500", "sine,period=12,amp=600,offset=500", "ramp,period=20",
        "walk,step=25",                      "loop,out=0,on=800,off=50",          "sine,period=30,amp=150,offset=300",
        "walk,step=5",                       "loop,out=7,on=1000,off=200",
    };
    std::array<SignalSource, 8> inputs;
    for (int i = 0; i < 8; ++i) {
        inputs[i] = *parseSignalSource(QLatin1String(Defaults[i]), nullptr);
        inputs[i].phaseMs = index * 2500.0; // so that two controllers do not look alike
    }
    return inputs;
}

namespace {

// One per-controller option: name and valueName become the option and its placeholder in --help.
// apply writes the parsed text into one setup and returns false on a bad value, optionally with a
// reason in its last argument.
struct Setting {
    const char *name;
    const char *valueName;
    const char *help;
    std::function<bool(SimControllerSetup &, const QString &, QString *)> apply;
};

// Accepts only a number within [lowest, highest], both ends included, so "abc" fails. *out is
// written even when the range check fails.
bool number(const QString &text, double lowest, double highest, double *out)
{
    bool ok = false;
    *out = text.toDouble(&ok);
    return ok && *out >= lowest && *out <= highest;
}

// Builds an apply function for one SimFaults field through a pointer to member, so the four fault
// options share one check from 0 to 1. It never gives a reason.
std::function<bool(SimControllerSetup &, const QString &, QString *)> probability(double SimFaults::*field)
{
    return [field](SimControllerSetup &s, const QString &text, QString *) {
        return number(text, 0, 1, &(s.config.faults.*field));
    };
}

// One character per byte: firmware "1.0.5" gives the bytes '1', '0', '5'.
bool characters(const QString &text, QByteArray *out)
{
    // Refuses any character beyond Latin-1 before converting, so toLatin1 loses no character.
    for (QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
    }
    *out = text.toLatin1();
    return true;
}

const Setting PerController[] = {
    {"firmware", "X.Y.Z", "Firmware, one character per part (default 1.0.5).",
     [](SimControllerSetup &s, const QString &text, QString *) {
         // Needs exactly three dot-separated parts of one character each. "1.0.5" passes and
         // stores "105", while "1.10.5" and "1.0" fail.
         const QStringList parts = text.split('.');
         return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](auto &p) { return p.size() == 1; })
             && characters(parts.join(QString()), &s.config.firmware);
     }},
    {"type", "CC", "Type code of two characters (default AD).",
     [](SimControllerSetup &s, const QString &text, QString *) {
         // Needs two characters, each within Latin-1: "AD" passes and "A" fails.
         return text.size() == 2 && characters(text, &s.config.typeCode);
     }},
    {"input", "CH=SIGNAL",
     "Signal of analog input CH (0-7): N | const,value=N | sine,period=S,amp=N,offset=N,phase=S | "
     "ramp,period=S,min=N,max=N,phase=S | walk,step=N,min=N,max=N,start=N | loop,out=K,on=N,off=N.",
     [](SimControllerSetup &s, const QString &text, QString *why) {
         bool ok = false;
         // The text before the first '=' is the channel. "3=walk,step=5" gives channel 3 and hands
         // "walk,step=5" to parseSignalSource, because section 1 onward keeps the later '=' signs.
         const int channel = text.section('=', 0, 0).toInt(&ok);
         if (!ok || channel < 0 || channel > 7)
             return false;
         const auto source = parseSignalSource(text.section('=', 1), why);
         if (!source)
             return false;
         s.config.inputs[channel] = *source;
         return true;
     }},
    {"restart-delay", "MS", "Silence after a restart or address change (default 2000).",
     [](SimControllerSetup &s, const QString &text, QString *) {
         double ms = 0;
         const bool ok = number(text, 0, 3600000, &ms);
         // The value is stored even when number() fails. The false return then ends reading with
         // an error anyway.
         s.config.restartDelayMs = qint64(ms);
         return ok;
     }},
    {"drop", "P", "Probability that a reply is lost.", probability(&SimFaults::drop)},
    {"truncate", "P", "Probability that a reply is cut to 7 bytes.", probability(&SimFaults::truncate)},
    {"oversize", "P", "Probability that a reply grows to 9 bytes.", probability(&SimFaults::oversize)},
    {"wrong-type", "P", "Probability that a version reply carries the type code XX.",
     probability(&SimFaults::wrongType)},
    {"delay", "MS", "Hold every reply this long.",
     [](SimControllerSetup &s, const QString &text, QString *) {
         double ms = 0;
         const bool ok = number(text, 0, 600000, &ms);
         // Stored on the setup rather than the controller config, because the socket layer holds
         // the reply.
         s.replyDelayMs = int(ms);
         return ok;
     }},
    {"silent-after", "S", "Answer nothing after S seconds (0: from the start).",
     [](SimControllerSetup &s, const QString &text, QString *) {
         double seconds = 0;
         const bool ok = number(text, 0, 1e9, &seconds);
         // Seconds become milliseconds, so 1.5 gives 1500.
         s.config.faults.silentAfterMs = qint64(seconds * 1000);
         return ok;
     }},
};

// Thousands fit one process: replies then share one socket.
constexpr int MaxControllers = 16384;

// "N" controllers from 127.0.0.2 on, or every address of "FIRST-LAST"; empty when it is neither.
QStringList countedAddresses(const QString &text)
{
    bool ok = false;
    quint32 first = 0x7F000002;
    qint64 count = text.toInt(&ok);
    if (!ok) {
        const QStringList ends = text.split('-');
        const QHostAddress from(ends.value(0));
        const QHostAddress to(ends.value(1));
        if (ends.size() != 2 || from.protocol() != QAbstractSocket::IPv4Protocol
            || to.protocol() != QAbstractSocket::IPv4Protocol)
            return {};
        first = from.toIPv4Address();
        count = qint64(to.toIPv4Address()) - first + 1;
    }
    // Rejects counts below 1 or above MaxControllers and ranges that would run past the last
    // 32-bit address. The empty list tells the caller the text was invalid.
    if (count < 1 || count > MaxControllers || qint64(first) + count - 1 > 0xFFFFFFFFLL)
        return {};
    QStringList addresses;
    for (qint64 i = 0; i < count; ++i)
        addresses << QHostAddress(quint32(first + i)).toString();
    return addresses;
}

// An ADDR: prefix is four dot-separated digit groups and a colon, and everything after it is the
// value. A value without the prefix is taken whole.
const QRegularExpression AddressPrefix(QStringLiteral("^(\\d+\\.\\d+\\.\\d+\\.\\d+):(.*)$"));

// Applies "[ADDR:]VALUE" to its controller or to all; the reason when it cannot.
QString applySetting(std::vector<SimControllerSetup> &controllers, const Setting &setting, const QString &value)
{
    const auto match = AddressPrefix.match(value);
    // The prefix goes through QHostAddress and back to text, so it compares with each controller's
    // address in the same form. A prefix that is no valid address matches no controller.
    const QString target = match.hasMatch() ? QHostAddress(match.captured(1)).toString() : QString();
    const QString text = match.hasMatch() ? match.captured(2) : value;
    // An unprefixed value reaches every controller and a prefixed one only its own. A prefix
    // naming no controller ends in "no such controller".
    bool found = false;
    for (SimControllerSetup &setup : controllers) {
        if (match.hasMatch() && setup.config.address.toString() != target)
            continue;
        found = true;
        QString why;
        // Stops at the first controller that rejects the value, and the controllers before it keep
        // the value. Without a reason from apply, the message names the placeholder, as in
        // "expected P (see --help)".
        if (!setting.apply(setup, text, &why))
            return why.isEmpty() ? "expected " + QLatin1String(setting.valueName) + " (see --help)" : why;
    }
    return found ? QString() : QStringLiteral("no such controller");
}

} // namespace

// Only --port has a default, so parser.value("port") is "80" when it is not given.
void addSimOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {"controller", "Emulate a controller on ADDR in 127.0.0.0/8 (repeatable; default 127.0.0.2 and 127.0.0.3).",
         "ADDR"},
        {"controllers", "Emulate N controllers on 127.0.0.2, 127.0.0.3, ..., or one on every address from FIRST to "
                        "LAST (127.1.0.1-127.1.15.232).",
         "N|FIRST-LAST"},
        {"port", "UDP port of the controllers (default 80; 0: any free port).", "N", "80"},
        {"seed", "Seed of the random walks and faults (default: random).", "N"},
        {"control-port", "Accept control commands on 127.0.0.1 port N (0: any free port).", "N"},
        {"exit-after", "Stop after S seconds.", "S"},
        {{"v", "verbose"}, "Log every datagram in and out on stderr."},
    });
    for (const Setting &setting : PerController)
        parser.addOption({setting.name, QString::fromLatin1(setting.help) + " Prefix ADDR: for one controller.",
                          QString::fromLatin1(setting.valueName)});
}

std::optional<SimOptions> readSimOptions(const QCommandLineParser &parser, QString *error)
{
    SimOptions options;
    // Stores the reason and yields nullopt, which converts to the empty optional<SimOptions>.
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    // Like number(), but reads a named option as int. An absent option gives empty text, which
    // toInt rejects.
    auto integer = [&](const char *name, int lowest, int highest, int *out) {
        bool ok = false;
        *out = parser.value(name).toInt(&ok);
        return ok && *out >= lowest && *out <= highest;
    };

    QStringList addresses = parser.values("controller");
    if (parser.isSet("controllers")) {
        const QStringList counted = countedAddresses(parser.value("controllers"));
        // --controllers excludes --controller. An empty result means the text was neither a count
        // in range nor a valid range.
        if (!addresses.isEmpty() || counted.isEmpty())
            return fail(QStringLiteral("--controllers takes 1 to %1 or FIRST-LAST (at most %1 addresses) and no "
                                       "--controller beside it")
                            .arg(MaxControllers));
        addresses = counted;
    }
    if (addresses.isEmpty())
        addresses = {"127.0.0.2", "127.0.0.3"};
    if (!integer("port", 0, 65535, &options.port))
        return fail("--port takes 0 to 65535");
    if (parser.isSet("control-port") && !integer("control-port", 0, 65535, &options.controlPort))
        return fail("--control-port takes 0 to 65535");
    double seconds = 0;
    if (parser.isSet("exit-after")) {
        if (!number(parser.value("exit-after"), 0, 2e6, &seconds))
            return fail("--exit-after takes 0 to 2000000 seconds");
        options.exitAfterMs = qint64(seconds * 1000);
    }
    bool ok = true;
    // Without --seed a random seed is drawn, so runs differ unless a seed is given. toUInt rejects
    // negative numbers and values above 32 bits.
    options.seed = parser.isSet("seed") ? parser.value("seed").toUInt(&ok) : QRandomGenerator::global()->generate();
    if (!ok)
        return fail("--seed takes a number from 0 to 4294967295");
    options.verbose = parser.isSet("verbose");

    for (const QString &text : addresses) {
        const QHostAddress address(text);
        if (address.protocol() != QAbstractSocket::IPv4Protocol || !address.isLoopback())
            return fail(QStringLiteral("%1: the simulator plays controllers on 127.0.0.0/8 only").arg(text));
        // Shorthand such as 127.1 would name another address than it seems to.
        if (address.toString() != text)
            return fail(QStringLiteral("%1: give the address as four decimal numbers, such as 127.0.0.2").arg(text));
        if (address.toIPv4Address() == 0x7F000000 || address.toIPv4Address() == 0x7FFFFFFF)
            return fail(QStringLiteral("%1: the network and broadcast addresses of 127.0.0.0/8 are no controller's")
                            .arg(text));
        SimControllerSetup setup;
        setup.config.address = address;
        // The position picks the phase and the seed. With seed 7, the third controller gets phase
        // 5000 ms and seed 9.
        setup.config.inputs = defaultInputs(int(options.controllers.size()));
        setup.config.seed = options.seed + quint32(options.controllers.size());
        options.controllers.push_back(setup);
    }

    // Values for all controllers first, so that one with an ADDR: prefix wins.
    for (bool prefixed : {false, true}) {
        for (const Setting &setting : PerController) {
            for (const QString &value : parser.values(setting.name)) {
                const QString why = AddressPrefix.match(value).hasMatch() == prefixed
                    ? applySetting(options.controllers, setting, value)
                    : QString();
                if (!why.isEmpty())
                    return fail(QStringLiteral("--%1 %2: %3").arg(QLatin1String(setting.name), value, why));
            }
        }
    }
    return options;
}
