/*
 * Parses the exporter's command line into Options with QCommandLineParser, and builds the usage
 * text from the same option table, so help lists exactly the options that are parsed. Absent
 * numeric options keep their defaults; the first out-of-range one stops parsing with a one-line
 * error.
 */
#include "options.h"

#include <QCommandLineParser>

namespace Exporter {

namespace {

// The option's name without dashes, and the inclusive range its value must fall in.
struct Number {
    const char *name;
    int lowest;
    int highest;
};

// An absent option succeeds and leaves value as it was. A present one that is not a whole number
// in range, e.g. --retries 101 against 0 to 100, writes error and leaves value untouched.
bool readNumber(const QCommandLineParser &parser, const Number &option, int &value, QString &error)
{
    if (!parser.isSet(QString::fromLatin1(option.name)))
        return true;
    bool ok = false;
    const int number = parser.value(QString::fromLatin1(option.name)).toInt(&ok);
    if (!ok || number < option.lowest || number > option.highest) {
        error = QStringLiteral("--%1 takes a whole number from %2 to %3").arg(option.name).arg(option.lowest).arg(option.highest);
        return false;
    }
    value = number;
    return true;
}

// Entries with a value name take a value; check-config, v, help and version are flags. -h and
// --help are one option, so isSet("help") sees either.
void addOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {"config-dir", "Read the client's book (Zomar.ini) from DIR.", "DIR"},
        {"targets", "Targets file: ADDRESS NAME [label=value ...] per line.", "FILE"},
        {"controller", "A target; repeatable.", "ADDR[=NAME]"},
        {"web.listen-address", "Where HTTP is served; repeatable (default 127.0.0.1:8387).", "HOST:PORT"},
        {"web.config.file", "TLS certificate and key, basic-auth users (bcrypt).", "FILE"},
        {"port", "The controllers' command port (default 80).", "N"},
        {"local-port", "Our UDP port for replies (default 100).", "N"},
        {"timeout", "Upper bound of a probe's time budget in milliseconds.", "MS"},
        {"retries", "Attempts after the first one per query (default 2).", "N"},
        {"max-inflight", "Queries in flight over all controllers (default 64).", "N"},
        {"check-config", "Validate the targets and the web configuration, then exit."},
        {"v", "Verbose log on standard error."},
        {{"h", "help"}, "Show this help."},
        {"version", "Show the version."},
    });
}

} // namespace

QString usageText()
{
    QCommandLineParser parser;
    addOptions(parser);
    // section('\n', 2) keeps Qt's help text from its third line on, dropping Qt's usage line and
    // the line after it so that this header stands in their place.
    return QStringLiteral("Usage: zomar-exporter [options]\n"
                          "Answers Prometheus's scrapes with fresh readings of the controllers.\n"
                          "Without --config-dir, --targets or --controller the client's book is read.\n\n")
        + parser.helpText().section('\n', 2);
}

ParsedOptions parseOptions(const QStringList &arguments)
{
    ParsedOptions parsed;
    QCommandLineParser parser;
    // In this mode -timeout 500 reads as --timeout 500, not as a cluster of one-letter flags.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addOptions(parser);
    if (!parser.parse(arguments)) {
        parsed.error = parser.errorText();
        return parsed;
    }
    parsed.help = parser.isSet("help");
    parsed.version = parser.isSet("version");
    if (!parser.positionalArguments().isEmpty()) {
        parsed.error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return parsed;
    }
    Options &options = parsed.options;
    options.sources.configDir = parser.value("config-dir");
    options.sources.targetsFile = parser.value("targets");
    options.sources.controllers = parser.values("controller");
    // The book is read when --config-dir is given, or when neither targets nor controllers are;
    // e.g. a lone --controller reads no book.
    options.sources.useBook = parser.isSet("config-dir")
        || (options.sources.targetsFile.isEmpty() && options.sources.controllers.isEmpty());
    options.listenAddresses = parser.values("web.listen-address");
    if (options.listenAddresses.isEmpty())
        options.listenAddresses << QString::fromLatin1(DefaultListenAddress);
    options.webConfigFile = parser.value("web.config.file");
    options.checkConfig = parser.isSet("check-config");
    options.verbose = parser.isSet("v");
    // The ports go through int locals because readNumber writes an int. They are stored as quint16
    // only after every check has passed, so on a failure both keep their defaults.
    int port = options.port, localPort = options.localPort;
    // The checks stop at the first failing option, whose error is the only one reported.
    // local-port may be 0; port may not.
    if (!readNumber(parser, {"port", 1, 65535}, port, parsed.error)
        || !readNumber(parser, {"local-port", 0, 65535}, localPort, parsed.error)
        || !readNumber(parser, {"timeout", 1, 3600 * 1000}, options.timeoutMs, parsed.error)
        || !readNumber(parser, {"retries", 0, 100}, options.retries, parsed.error)
        || !readNumber(parser, {"max-inflight", 1, 100000}, options.maxInFlight, parsed.error))
        return parsed;
    options.port = quint16(port);
    options.localPort = quint16(localPort);
    return parsed;
}

} // namespace Exporter
