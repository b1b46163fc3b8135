/*
 * Turns command-line arguments into the gateway's or the exporter's options. addOptions declares
 * the option set for each role, and both usageText and parseOptions build their parser with it, so
 * the help lists what is accepted. parseOptions fills the sources, web, relay, Modbus and MQTT
 * settings in that order, range-checking numbers through readNumber and readSeconds, and stops at
 * the first fault with one line in ParsedOptions::error. An option left unset keeps the default
 * already held in the options structures. The exporter role stops after the core settings, since
 * its parser never declared the other front-ends' options.
 */
#include "options.h"

#include "layout.h"

#include <QCommandLineParser>

namespace Gateway {

namespace {

// A numeric option with its inclusive bounds; the name is also printed, after "--", in the error
// text.
struct Number {
    const char *name;
    int lowest;
    int highest;
};

// Returns true and leaves value untouched when the option is absent, so the caller's default
// stands. Only an integer within [lowest, highest] is taken: with {"port", 1, 65535}, both "0" and
// "80x" fail with one line in error.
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

// Whole seconds or a decimal fraction ("0.5"), as milliseconds from lowestMs to 24 hours.
bool readSeconds(const QCommandLineParser &parser, const char *name, int lowestMs, int &ms, QString &error)
{
    if (!parser.isSet(QString::fromLatin1(name)))
        return true;
    bool ok = false;
    const double seconds = parser.value(QString::fromLatin1(name)).toDouble(&ok);
    // The negated comparison also rejects NaN, for which every comparison is false. With lowestMs
    // 100, "0.05" gives 50 ms and is refused.
    if (!ok || !(seconds * 1000 >= lowestMs) || seconds > 86400) {
        error = QStringLiteral("--%1 takes seconds from %2 to 86400").arg(name).arg(lowestMs / 1000.0);
        return false;
    }
    // Rounds to the nearest millisecond: "1.2345" gives 1234.5 + 0.5 and is truncated to 1235.
    ms = int(seconds * 1000 + 0.5);
    return true;
}

// Reports at most one fault, through error, and returns nothing. The caller sees success only as
// error still being empty.
void readMqttOptions(const QCommandLineParser &parser, MqttOptions &mqtt, QString &error)
{
    mqtt.broker = parser.value("mqtt.broker");
    mqtt.clientId = parser.value("mqtt.client-id");
    mqtt.username = parser.value("mqtt.username");
    mqtt.passwordFile = parser.value("mqtt.password-file");
    mqtt.caFile = parser.value("mqtt.ca-file");
    mqtt.certFile = parser.value("mqtt.cert-file");
    mqtt.keyFile = parser.value("mqtt.key-file");
    if (parser.isSet("mqtt.topic-prefix"))
        mqtt.topicPrefix = parser.value("mqtt.topic-prefix");
    if (parser.isSet("mqtt.discovery-prefix"))
        mqtt.discoveryPrefix = parser.value("mqtt.discovery-prefix");
    mqtt.writeAll = parser.isSet("mqtt.write");
    // The refresh is stored in whole seconds but read as milliseconds, so a copy seeded from the
    // current default is used. readSeconds leaves that copy alone when the option is absent, which
    // keeps the default.
    int refreshMs = mqtt.refreshSeconds * 1000;
    if (!readSeconds(parser, "mqtt.interval", 100, mqtt.intervalMs, error)
        || !readSeconds(parser, "mqtt.refresh", 1000, refreshMs, error)
        || !readNumber(parser, {"mqtt.deadband", 0, 1023}, mqtt.deadband, error)
        || !readNumber(parser, {"mqtt.offline-after", 1, 1000}, mqtt.offlineAfter, error))
        return;
    // Truncates to whole seconds: "1.9" becomes 1900 ms and then 1 second.
    mqtt.refreshSeconds = refreshMs / 1000;
    // The checks run in order and only the first fault is reported. An empty discovery prefix
    // skips validation, which matches "empty: no discovery" in the help.
    if (!Mqtt::isValidPrefix(mqtt.topicPrefix))
        error = QStringLiteral("--mqtt.topic-prefix '%1': levels separated by /, none empty, no + or #").arg(mqtt.topicPrefix);
    else if (!mqtt.discoveryPrefix.isEmpty() && !Mqtt::isValidPrefix(mqtt.discoveryPrefix))
        error = QStringLiteral("--mqtt.discovery-prefix '%1': levels separated by /, none empty, no + or #")
                    .arg(mqtt.discoveryPrefix);
    else if (mqtt.broker.isEmpty() && (parser.isSet("mqtt.password-file") || parser.isSet("mqtt.username")
                                         || parser.isSet("mqtt.ca-file") || parser.isSet("mqtt.write")))
        error = QStringLiteral("the --mqtt options need --mqtt.broker");
    else if (!mqtt.broker.isEmpty() && !Mqtt::parseBrokerUrl(mqtt.broker, &error))
        return;
    else if (mqtt.certFile.isEmpty() != mqtt.keyFile.isEmpty())
        error = QStringLiteral("--mqtt.cert-file and --mqtt.key-file go together");
}

// The common options come first and the help flags next. The Modbus, MQTT and relay options are
// added only for the gateway role.
void addOptions(QCommandLineParser &parser, Role role)
{
    parser.addOptions({
        {"config-dir", "Read the client's book (Zomar.ini) from DIR.", "DIR"},
        {"targets", "Targets file: ADDRESS NAME [label=value ...] per line.", "FILE"},
        {"controller", "A target; repeatable.", "ADDR[=NAME]"},
        {"allow-empty", "A targets file that lists no target is no fault."},
        {"web.listen-address", "Where HTTP is served; repeatable (default 127.0.0.1:8387).", "HOST:PORT"},
        {"web.config.file", "TLS certificate and key, basic-auth users (bcrypt).", "FILE"},
        {"port", "The controllers' command port (default 80).", "N"},
        {"local-port", "Our UDP port for replies (default 100).", "N"},
        {"timeout", "Upper bound of a probe's time budget in milliseconds (at most 60000).", "MS"},
        {"retries", "Attempts after the first one per query (default 2).", "N"},
        {"max-inflight", "Queries in flight over all controllers (default 64).", "N"},
        {"check-config", "Validate the targets and the web configuration, then exit."},
    });
    parser.addOptions({
        {"v", "Verbose log on standard error."},
        {{"h", "help"}, "Show this help."},
        {"version", "Show the version."},
    });
    if (role == Role::Exporter)
        return; // today's exporter: the other front-ends' options are unknown to it
    parser.addOptions({
        {"modbus.listen-address", "Serve Modbus TCP there; repeatable (off without it; the standard port is 502).",
         "HOST:PORT"},
        {"modbus.timeout", "Time budget of a Modbus request in milliseconds (default 1000).", "MS"},
        {"modbus.max-age", "A reading up to this old answers a Modbus read (default 0: always a new one).", "MS"},
        {"modbus.write", "Allow Modbus writes to every controller (else only to those with outputs.write=yes)."},
        {"modbus.allow-write-from", "Clients that may write; repeatable (default none).", "CIDR"},
        {"modbus.max-connections", "Modbus TCP connections open at once (default 64).", "N"},
        {"modbus.idle-timeout", "Close a Modbus connection idle this long (default 60).", "SECONDS"},
    });
    parser.addOptions({
        {"mqtt.broker", "Publish to this MQTT broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT].", "URL"},
        {"mqtt.client-id", "MQTT client id (default zomar-gateway-HOSTNAME).", "ID"},
        {"mqtt.username", "MQTT user name.", "NAME"},
        {"mqtt.password-file", "The MQTT password: the first line of FILE.", "FILE"},
        {"mqtt.ca-file", "With mqtts: the authorities that sign the broker's certificate (default: the system's).", "FILE"},
        {"mqtt.cert-file", "With mqtts: our client certificate.", "FILE"},
        {"mqtt.key-file", "With mqtts: the key of our client certificate.", "FILE"},
        {"mqtt.topic-prefix", "First levels of every topic (default zomar).", "PREFIX"},
        {"mqtt.discovery-prefix", "Home Assistant's discovery prefix (default homeassistant; empty: no discovery).", "PREFIX"},
        {"mqtt.interval", "Read each controller every SECONDS (default 5; a target's mqtt.interval wins).", "SECONDS"},
        {"mqtt.refresh", "Publish every value again after SECONDS, changed or not (default 300).", "SECONDS"},
        {"mqtt.deadband", "Publish an input when it moved more than STEPS (default 0: any change; a target's mqtt.deadband wins).", "STEPS"},
        {"mqtt.offline-after", "A controller is offline after N failed readings in a row (default 3).", "N"},
        {"mqtt.write", "Accept output commands for every controller, not only those with outputs.write=yes."},
        {"relay.socket", "Serve the window and zomar-cli of this machine over a Unix-domain socket at PATH.", "PATH"},
        {"relay.group", "The relay socket's group (mode 0660); default: the gateway's own.", "NAME"},
        {"relay.any-controller", "Relay to any controller address, not only to the targets."},
        {"relay.max-connections", "Programs served by the relay at once (default 16).", "N"},
        {"relay.max-waiting", "Requests of one program waiting for their answer (default 8).", "N"},
    });
}

bool readNetworks(const QStringList &texts, QList<std::pair<QHostAddress, int>> &networks, QString &error)
{
    for (const QString &text : texts) {
        const auto network = QHostAddress::parseSubnet(text.contains('/') ? text
                                                       : text.contains(':') ? text + QStringLiteral("/128")
                                                                            : text + QStringLiteral("/32"));
        if (network.first.isNull()) {
            error = QStringLiteral("--modbus.allow-write-from %1: expected an address or a network as ADDRESS/BITS").arg(text);
            return false;
        }
        networks << network;
    }
    return true;
}

} // namespace

// The parser here only supplies Qt's generated option list. section('\n', 2) drops its first two
// lines, and the role's own usage and description lines take their place.
QString usageText(Role role)
{
    QCommandLineParser parser;
    addOptions(parser, role);
    const QString what = role == Role::Exporter
        ? QStringLiteral("Usage: zomar-exporter [options]\n"
                         "Answers Prometheus's scrapes with fresh readings of the controllers.\n")
        : QStringLiteral("Usage: zomar-gateway [options]\n"
                         "Owns UDP port 100 and serves the controllers to Prometheus and the other front-ends.\n");
    return what + QStringLiteral("Without --config-dir, --targets or --controller the client's book is read.\n\n")
        + parser.helpText().section('\n', 2);
}

ParsedOptions parseOptions(const QStringList &arguments, Role role)
{
    ParsedOptions parsed;
    QCommandLineParser parser;
    // Lets a single dash start a long name, so "-timeout 500" is read as "--timeout 500".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addOptions(parser, role);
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
    Sources &sources = options.core.sources;
    sources.configDir = parser.value("config-dir");
    sources.targetsFile = parser.value("targets");
    sources.controllers = parser.values("controller");
    sources.allowEmpty = parser.isSet("allow-empty");
    // The client's book is read when --config-dir is given, or when neither --targets nor
    // --controller names a target.
    sources.useBook = parser.isSet("config-dir") || (sources.targetsFile.isEmpty() && sources.controllers.isEmpty());
    options.listenAddresses = parser.values("web.listen-address");
    if (options.listenAddresses.isEmpty())
        options.listenAddresses << QString::fromLatin1(DefaultListenAddress);
    options.webConfigFile = parser.value("web.config.file");
    options.checkConfig = parser.isSet("check-config");
    options.core.verbose = parser.isSet("v");
    // The ports are read as int so that the range check sees values above 65535 before they are
    // narrowed to quint16.
    int port = options.core.port, localPort = options.core.localPort;
    if (!readNumber(parser, {"port", 1, 65535}, port, parsed.error)
        || !readNumber(parser, {"local-port", 0, 65535}, localPort, parsed.error)
        || !readNumber(parser, {"timeout", 1, 3600 * 1000}, options.timeoutMs, parsed.error)
        || !readNumber(parser, {"retries", 0, 100}, options.core.retries, parsed.error)
        || !readNumber(parser, {"max-inflight", 1, 100000}, options.core.maxInFlight, parsed.error))
        return parsed;
    // The relay options are declared only for the gateway, so they are read only under that role.
    if (role == Role::Gateway) {
        Relay::ServerOptions &relay = options.relay;
        relay.socketPath = parser.value("relay.socket");
        relay.group = parser.value("relay.group");
        relay.anyController = parser.isSet("relay.any-controller");
        if (!readNumber(parser, {"relay.max-connections", 1, 1000}, relay.maxConnections, parsed.error)
            || !readNumber(parser, {"relay.max-waiting", 1, 1000}, relay.maxWaiting, parsed.error))
            return parsed;
        // "--relay.socket ''" counts as set but empty, and it is refused rather than read as no
        // relay.
        if (parser.isSet("relay.socket") && relay.socketPath.isEmpty()) {
            parsed.error = QStringLiteral("--relay.socket needs a path");
            return parsed;
        }
        // A relay setting given without a socket is refused, and error names the first such option
        // in this list's order.
        for (const char *option :
             {"relay.group", "relay.any-controller", "relay.max-connections", "relay.max-waiting"}) {
            if (parser.isSet(option) && relay.socketPath.isEmpty()) {
                parsed.error = QStringLiteral("--%1 needs --relay.socket").arg(option);
                return parsed;
            }
        }
    }
    // After the checks above, port lies in 1..65535 and localPort in 0..65535, or each keeps its
    // quint16 default, so the casts keep the value.
    options.core.port = quint16(port);
    options.core.localPort = quint16(localPort);
    // The exporter's options end here. Its parser declared neither the Modbus nor the MQTT
    // options.
    if (role == Role::Exporter)
        return parsed;
    Modbus::Options &modbus = options.modbus;
    modbus.listenAddresses = parser.values("modbus.listen-address");
    modbus.writeAll = parser.isSet("modbus.write");
    // The idle timeout is given in seconds but stored in milliseconds. The default is converted to
    // seconds first so that an absent option keeps it: 60000 ms becomes 60 and then 60000 again.
    int idleSeconds = modbus.idleTimeoutMs / 1000;
    if (!readNumber(parser, {"modbus.timeout", 1, 3600 * 1000}, modbus.timeoutMs, parsed.error)
        || !readNumber(parser, {"modbus.max-age", 0, 24 * 3600 * 1000}, modbus.maxAgeMs, parsed.error)
        || !readNumber(parser, {"modbus.max-connections", 1, 100000}, modbus.maxConnections, parsed.error)
        || !readNumber(parser, {"modbus.idle-timeout", 1, 24 * 3600}, idleSeconds, parsed.error)
        || !readNetworks(parser.values("modbus.allow-write-from"), modbus.allowWriteFrom, parsed.error))
        return parsed;
    modbus.idleTimeoutMs = idleSeconds * 1000;
    // Runs last and writes its fault straight into parsed.error. parsed is returned either way,
    // and the caller tells success from failure by error alone.
    readMqttOptions(parser, options.mqtt, parsed.error);
    return parsed;
}

} // namespace Gateway
