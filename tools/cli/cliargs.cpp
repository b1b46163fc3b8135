/*
 * Turns the command line into an Invocation, or into a one-line error. QCommandLineParser handles
 * the option syntax for every option at once. A fixed run of checks then follows: help and
 * version, the command word, repeated options, options that do not belong to the command, the
 * count of positional arguments, the host, the new address, relay against ports, numeric ranges,
 * the interval and the mask. The first failing check returns at once, with its message passed
 * through printable. The Invocation may then be partly filled, so callers must look at error
 * before they use it.
 */
#include "cliargs.h"

#include "cliformat.h"
#include "maintenance/addressanswer.h"
#include "platform/addresses.h"

#include <QCommandLineParser>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <functional>

namespace Cli {

namespace {

// One row per command: the word typed, its enum value, and the command-only options that this
// command accepts.
struct CommandName {
    const char *name;
    Command command;
    QStringList ownOptions; // besides the common ones
};

// Built once, on the first call, as a function-local static. parseArguments matches the typed word
// against name exactly, case included.
const QList<CommandName> &commandNames()
{
    static const QList<CommandName> names{
        {"identify", Command::Identify, {}},
        {"read", Command::Read, {}},
        {"watch", Command::Watch, {"interval", "count", "csv"}},
        {"outputs", Command::Outputs, {"set"}},
        {"restart", Command::Restart, {"yes"}},
        {"set-address", Command::SetAddress, {"yes"}},
    };
    return names;
}

// Only options listed here are checked against a command's ownOptions. An option added to a row
// but not to this list is accepted by every command.
const QStringList commandOnlyOptions{"interval", "count", "csv", "set", "yes"};

// The C locale without group separators: "1,000" is no number.
QLocale plainNumbers()
{
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator | QLocale::OmitGroupSeparator);
    return c;
}

// Shorthand that the system reads as an IPv4 address (127.1, 0x7f.0.0.1, 1.2.3) names
// another address than it seems to, and 0.x.x.x reaches no controller: the reason, or "".
// Names are left to the session, which tells an unusable host by its own status.
QString hostProblem(const QString &host)
{
    // A host that the address check refuses passes through unchanged. Session::resolveTarget then
    // rejects it with status 3 (UnusableHost), not 2.
    if (!isUsableControllerAddress(host))
        return {};
    if (!isFourDecimalAddress(host))
        return QStringLiteral("'%1' is shorthand: give four decimal numbers 0 to 255 joined by dots").arg(host);
    if (host.startsWith(QLatin1String("0.")))
        return QStringLiteral("'%1' cannot be a controller's address").arg(host);
    return {};
}

// A whole number in [lowest, highest] from an option value, or nothing.
std::optional<long long> wholeIn(const QString &text, long long lowest, long long highest)
{
    // Example: with the range 1 to 65535, "70000" parses but is above highest, so nothing is
    // returned. "1,000" and anything beyond long long fail the parse itself.
    bool ok = false;
    const long long value = plainNumbers().toLongLong(text, &ok);
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

} // namespace

// The exit statuses listed at the end follow the Status enum in cliargs.h, 0 to 9, so a change to
// either needs the same change in the other.
QString usageText()
{
    return QStringLiteral(
        "Usage: zomar-cli COMMAND (HOST | --controller NAME) [options]\n"
        "\n"
        "Commands:\n"
        "  identify HOST                 firmware and type (exit 0 for type AD)\n"
        "  read HOST                     one reading of the eight analog inputs, raw and scaled\n"
        "  watch HOST [--interval S] [--count N] [--csv FILE]\n"
        "                                a reading every S seconds (default 1) until N or Ctrl+C\n"
        "  outputs HOST [--set MASK]     show the outputs, or set them (0x0A, 10 or 1,3) and read them back\n"
        "  restart HOST [--yes]          restart the controller\n"
        "  set-address HOST NEW [--yes]  give the controller the address NEW; it restarts there\n"
        "\n"
        "Options:\n"
        "  --controller NAME   address, channel names, units and multipliers from the client's book\n"
        "  --config-dir DIR    the book is DIR/Zomar/Zomar.ini (default: the user's configuration directory)\n"
        "  --timeout MS        wait for each answer (default 500)\n"
        "  --retries N         send again after a timeout (default 2)\n"
        "  --port N            the controller's UDP port (default 80)\n"
        "  --local-port N      where answers arrive (default 100; 0: any free port)\n"
        "  --via PATH          through the gateway's relay at PATH (also ZOMAR_VIA), not over UDP;\n"
        "                      when port 100 is taken and /run/zomar/relay exists, that relay is used\n"
        "  --json              machine-readable output\n"
        "  -v, --verbose       every datagram in and out, in hex, on standard error\n"
        "  --yes               do not ask before restart or set-address\n"
        "\n"
        "Exit status: 0 done, 1 send failed, 2 bad arguments, 3 unusable host (or no target of the relay),\n"
        "4 local port or relay unavailable, 5 no answer, 6 unknown controller type, 7 not confirmed,\n"
        "8 file error, 9 outputs differ.\n");
}

// arguments[0] is the program name, which parse skips. The remaining positionals are the command
// word, then HOST unless --controller is given, then NEW for set-address.
ParsedArguments parseArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    // A single dash before a word is read as a long option, so "-yes" means --yes rather than -y
    // -e -s. "-v" and "-h" still work through their one-letter names.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // All options are accepted by the parser whatever the command; which apply is decided
    // afterwards through commandOnlyOptions. Descriptions stay empty because usageText supplies
    // the help.
    parser.addOptions({
        {{"h", "help"}, "help"},
        {"version", "version"},
        {"controller", "", "NAME"},
        {"config-dir", "", "DIR"},
        {"timeout", "", "MS"},
        {"retries", "", "N"},
        {"port", "", "N"},
        {"local-port", "", "N"},
        {"via", "", "PATH"},
        {"json", ""},
        {{"v", "verbose"}, ""},
        {"yes", ""},
        {"interval", "", "SECONDS"},
        {"count", "", "N"},
        {"csv", "", "FILE"},
        {"set", "", "MASK"},
    });

    ParsedArguments parsed;
    Invocation &run = parsed.invocation;
    // Returns a copy of parsed with the error set, so each check can end with `return fail(...)`.
    auto fail = [&parsed](const QString &error) {
        parsed.error = printable(error); // an argument holding a line feed stays inside the one line
        return parsed;
    };
    // Fails on an unknown option or on an option that is missing its value.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    parsed.help = parser.isSet("help");
    parsed.version = parser.isSet("version");
    // Help and version win before any other check, so "zomar-cli --help junk" still succeeds.
    if (parsed.help || parsed.version)
        return parsed;

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return fail(QStringLiteral("no command given (try --help)"));
    const QString commandName = positional.takeFirst();
    const auto found = std::find_if(commandNames().begin(), commandNames().end(),
                                    [&](const CommandName &c) { return commandName == QLatin1String(c.name); });
    if (found == commandNames().end())
        return fail(QStringLiteral("unknown command '%1' (try --help)").arg(commandName));
    run.command = found->command;
    // A value given twice would hide the first one, which nothing would check; a flag given twice is
    // refused alike, so that no option has a rule of its own.
    QSet<QString> given;
    // optionNames yields each name once per occurrence, in the form typed. "-v" is folded into
    // "verbose", so "-v --verbose" counts as a repeat.
    for (const QString &name : parser.optionNames()) {
        const QString option = name == QLatin1String("v") ? QStringLiteral("verbose") : name;
        if (given.contains(option))
            return fail(QStringLiteral("--%1 is given more than once").arg(option));
        given.insert(option);
    }
    for (const QString &option : commandOnlyOptions) {
        if (parser.isSet(option) && !found->ownOptions.contains(option))
            return fail(QStringLiteral("--%1 does not apply to %2").arg(option, commandName));
    }

    run.controllerName = parser.value("controller");
    // isSet is tested rather than emptiness, so that "--controller ''" is caught on the next line
    // instead of falling back to HOST.
    const bool fromBook = parser.isSet("controller");
    if (fromBook && run.controllerName.isEmpty())
        return fail(QStringLiteral("--controller needs a name"));
    const int wanted = (fromBook ? 0 : 1) + (run.command == Command::SetAddress ? 1 : 0);
    if (positional.size() != wanted) {
        // Example: "expected: zomar-cli set-address HOST NEW".
        const QString shape = QStringLiteral("%1 %2%3").arg(commandName, fromBook ? "--controller NAME" : "HOST",
                                                            run.command == Command::SetAddress ? " NEW" : "");
        return fail(QStringLiteral("expected: zomar-cli %1").arg(shape));
    }
    if (!fromBook) {
        run.host = positional.takeFirst();
        if (const QString problem = hostProblem(run.host); !problem.isEmpty())
            return fail(problem);
    }
    if (run.command == Command::SetAddress) {
        run.newAddress = positional.takeFirst();
        // Session::setAddress dereferences the result of this same split without checking, because
        // it relies on this check.
        const auto octets = SplitAddressAnswer(run.newAddress);
        if (!octets)
            return fail(QStringLiteral("'%1' is no IPv4 address (four numbers 0 to 255 joined by dots)")
                            .arg(run.newAddress));
        // The controller would be lost at such an address.
        if (!IsAssignableAddress(*octets))
            return fail(QStringLiteral("'%1' cannot be a controller's address").arg(run.newAddress));
    }
    // This is kept even when --via is absent, so the session can refuse a relay named by ZOMAR_VIA
    // when ports were given.
    run.portsGiven = parser.isSet("port") || parser.isSet("local-port");
    if (parser.isSet("via")) {
        run.via = parser.value("via");
        if (run.via->isEmpty())
            return fail(QStringLiteral("--via needs the path of the gateway's relay"));
        // This only covers --via on the command line; the environment variable is checked in
        // Session::openLink.
        for (const char *option : {"port", "local-port"}) {
            if (parser.isSet(option))
                return fail(QStringLiteral("--%1 does not apply with --via: the gateway sends from its own port to "
                                           "its controllers' port").arg(option));
        }
    }
    run.configDir = parser.value("config-dir");
    run.json = parser.isSet("json");
    run.verbose = parser.isSet("verbose");
    run.yes = parser.isSet("yes");
    run.csvPath = parser.value("csv");
    // value() is empty both when --csv is unset and when it is given empty; isSet tells the two
    // apart.
    if (parser.isSet("csv") && run.csvPath.isEmpty())
        return fail(QStringLiteral("--csv needs a file name"));

    // Each row holds an option, an inclusive range and a store into run. The ranges ensure the
    // casts fit: 600000 fits int, and 65535 fits quint16. --local-port allows 0, which means any
    // free port, while --port starts at 1.
    struct Whole {
        const char *option;
        long long lowest;
        long long highest;
        std::function<void(long long)> store;
    };
    const QList<Whole> wholes{
        {"timeout", 1, 600000, [&](long long v) { run.timeoutMs = int(v); }},
        {"retries", 0, 1000, [&](long long v) { run.retries = int(v); }},
        {"port", 1, 65535, [&](long long v) { run.port = quint16(v); }},
        {"local-port", 0, 65535, [&](long long v) { run.localPort = quint16(v); }},
        {"count", 1, 1000000000, [&](long long v) { run.count = int(v); }},
    };
    for (const Whole &w : wholes) {
        // An option that is not given keeps the Invocation default: timeout 500, retries 2, port
        // 80, local port 100, count 0.
        if (!parser.isSet(w.option))
            continue;
        const auto value = wholeIn(parser.value(w.option), w.lowest, w.highest);
        if (!value)
            return fail(QStringLiteral("--%1 takes a whole number from %2 to %3, not '%4'")
                            .arg(w.option).arg(w.lowest).arg(w.highest).arg(parser.value(w.option)));
        w.store(*value);
    }
    if (parser.isSet("interval")) {
        bool ok = false;
        run.intervalSeconds = plainNumbers().toDouble(parser.value("interval"), &ok);
        if (!ok || !std::isfinite(run.intervalSeconds) || run.intervalSeconds < 0 || run.intervalSeconds > 86400)
            return fail(QStringLiteral("--interval takes seconds from 0 to 86400, not '%1'").arg(parser.value("interval")));
    }
    if (parser.isSet("set")) {
        // Example: "1,3" gives 0x0A, and "0x0A" and "10" give the same mask.
        run.setMask = parseMask(parser.value("set"));
        if (!run.setMask)
            return fail(QStringLiteral("--set takes 0x0A, 10 or a list of outputs 0 to 7 such as 1,3 (one output: 3,), "
                                       "not '%1'").arg(parser.value("set")));
    }
    return parsed;
}

} // namespace Cli
