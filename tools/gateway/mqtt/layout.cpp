/*
 * Builds the MQTT side's wire format as plain functions, with no broker. Broker URLs and topic
 * prefixes are checked first. Topics then fixes every topic of a controller under the prefix, and
 * parseCommand maps a command topic and payload to a keep/set mask pair. The rest formats values
 * and builds the compact JSON discovery documents, which link each controller to the gateway
 * device and tie its entities to both the bridge's and the controller's availability topics.
 */
#include "layout.h"

#include "protocol/numbers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <cmath>

namespace Mqtt {

std::optional<BrokerAddress> parseBrokerUrl(const QString &text, QString *error)
{
    // Strict parsing, so malformed text fails isValid instead of being repaired.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        *error = QStringLiteral("'%1' is no mqtt://HOST[:PORT] or mqtts://HOST[:PORT]").arg(text);
        return std::nullopt;
    }
    if (url.host().isEmpty() || !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        || url.hasQuery() || url.hasFragment()) {
        *error = QStringLiteral("'%1': only a host and a port are taken (the user and password have options of their own)")
                     .arg(text);
        return std::nullopt;
    }
    BrokerAddress address;
    address.tls = scheme == QLatin1String("mqtts");
    address.host = url.host();
    // Without an explicit port, mqtts gets 8883 and mqtt 1883.
    const int port = url.port(address.tls ? 8883 : 1883);
    // An explicit :0 gives 0 here.
    if (port <= 0) {
        *error = QStringLiteral("'%1': port 0 is no broker's").arg(text);
        return std::nullopt;
    }
    address.port = quint16(port);
    return address;
}

bool isValidPrefix(const QString &prefix)
{
    if (prefix.isEmpty() || prefix.contains('+') || prefix.contains('#') || prefix.contains(QChar(0)))
        return false;
    // An empty level shows a leading, trailing or doubled '/': "a//b", "/a" and "a/" all fail.
    const QStringList levels = prefix.split('/');
    return std::none_of(levels.begin(), levels.end(), [](const QString &level) { return level.isEmpty(); });
}

QString discoveryId(const QString &text)
{
    QString id = text;
    // Each UTF-16 unit outside ASCII letters, digits, '_' and '-' becomes '_': "plc.1" gives
    // "plc_1", and an accented letter is replaced too.
    for (QChar &c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-')
            c = '_';
    return id;
}

Topics::Topics(const QString &prefix, const QString &address)
{
    // All topics start from this base; the prefix may itself hold several levels.
    base = (prefix + '/' + address).toUtf8();
    availability = base + "/availability";
    type = base + "/type";
    firmware = base + "/firmware";
    outputs = base + "/outputs";
    outputsSet = outputs + "/set";
    for (size_t n = 0; n < 8; ++n) {
        // Channels 0 to 7 each fit one digit, "0" to "7".
        const QByteArray digit(1, char('0' + n));
        raw[n] = base + "/input/" + digit + "/raw";
        value[n] = base + "/input/" + digit + "/value";
        output[n] = base + "/output/" + digit;
        outputSet[n] = output[n] + "/set";
    }
}

QByteArray bridgeAvailabilityTopic(const QString &prefix)
{
    return (prefix + QStringLiteral("/bridge/availability")).toUtf8();
}

ParsedCommand parseCommand(const QString &prefix, const QByteArray &topicBytes, const QByteArray &payloadBytes)
{
    ParsedCommand parsed;
    const QString topic = QString::fromUtf8(topicBytes);
    // Any other topic leaves the default NotACommand.
    if (!topic.startsWith(prefix + '/') || !topic.endsWith(QLatin1String("/set")))
        return parsed;
    // Levels after the prefix: "pfx/12/output/3/set" gives ["12", "output", "3", "set"], so the
    // address is the first level.
    const QStringList levels = topic.mid(prefix.size() + 1).split('/');
    parsed.command.address = levels.value(0);
    const QString payload = QString::fromUtf8(payloadBytes).trimmed();
    // Set before the payload checks, so their early returns carry BadPayload with why filled in.
    parsed.error = CommandError::BadPayload;
    if (levels.size() == 4 && levels[1] == QLatin1String("output") && levels[2].size() == 1 && levels[2][0] >= '0'
        && levels[2][0] <= '7') {
        // Channel 3: bit 0x08 and keep 0xF7, so ON sets 0x08 and OFF (set left 0) clears only that
        // bit.
        const std::uint8_t bit = std::uint8_t(1u << (levels[2][0].unicode() - '0'));
        parsed.command.keep = std::uint8_t(~bit);
        if (payload.compare(QLatin1String("ON"), Qt::CaseInsensitive) == 0)
            parsed.command.set = bit;
        else if (payload.compare(QLatin1String("OFF"), Qt::CaseInsensitive) != 0)
            return parsed.why = QStringLiteral("payload '%1' is neither ON nor OFF").arg(payload.left(32)), parsed;
    } else if (levels.size() == 3 && levels[1] == QLatin1String("outputs")) {
        bool ok = false;
        // "0x1F" reads as hex, 31; "31" as decimal; "300" parses but fails the range check below.
        const uint mask = payload.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? payload.mid(2).toUInt(&ok, 16)
                                                                                         : payload.toUInt(&ok, 10);
        if (!ok || mask > 255)
            return parsed.why = QStringLiteral("payload '%1' is no mask from 0 to 255").arg(payload.left(32)), parsed;
        // keep 0: the whole mask is replaced by the payload.
        parsed.command.keep = 0;
        parsed.command.set = std::uint8_t(mask);
    } else {
        // Ends in /set but matches neither form, e.g. a wrong level count or channel 8.
        parsed.error = CommandError::NotACommand;
        return parsed;
    }
    parsed.error = CommandError::None;
    return parsed;
}

QByteArray valueText(int raw, double multiplier)
{
    // The raw reading scaled by the multiplier, as Latin-1 text with a point.
    return GeneralNumberText(raw * multiplier, '.').toLatin1();
}

int displayPrecision(double multiplier)
{
    // Tries 0 to 5 decimals until the scaled multiplier is a whole number: 0.01 gives 0.01, 0.1,
    // then 1.0, so 2; 2.5 gives 2.5, then 25, so 1; 0 returns 0 at once.
    for (int decimals = 0; decimals < 6; ++decimals) {
        const double scaled = std::abs(multiplier) * std::pow(10.0, decimals);
        // The relative tolerance absorbs float error, such as 0.1 * 100 landing just off 10.
        if (scaled == 0 || (std::round(scaled) != 0 && std::abs(scaled - std::round(scaled)) <= 1e-9 * scaled))
            return decimals;
    }
    return 6;
}

QString gatewayDiscoveryId(const QString &topicPrefix)
{
    // The gateway's id carries a "_gateway" suffix, which sets it apart from a controller id built
    // by joining prefix and address.
    return discoveryId(topicPrefix) + QStringLiteral("_gateway");
}

QString controllerDiscoveryId(const QString &topicPrefix, const QString &address)
{
    // Prefix and address joined by '_', then sanitised together.
    return discoveryId(topicPrefix + '_' + address);
}

QByteArray discoveryTopic(const QString &discoveryPrefix, const QString &id)
{
    // DISCOVERY_PREFIX/device/ID/config, one retained document per device.
    return (discoveryPrefix + QStringLiteral("/device/") + id + QStringLiteral("/config")).toUtf8();
}

namespace {

QJsonObject origin(const DiscoveryContext &context)
{
    return QJsonObject{{"name", "zomar-gateway"}, {"sw", context.version}};
}

QJsonObject availability(const QString &topic)
{
    // One availability entry: its topic with the online and offline payloads.
    return QJsonObject{{"t", topic}, {"pl_avail", Online}, {"pl_not_avail", Offline}};
}

QString topicText(const QByteArray &topic)
{
    return QString::fromUtf8(topic);
}

} // namespace

QByteArray controllerDiscovery(const DiscoveryContext &context, const DeviceInfo &device)
{
    const QString id = controllerDiscoveryId(context.topicPrefix, device.address);
    const Topics topics(context.topicPrefix, device.address);
    // via_device links each controller to the gateway device of the same prefix.
    QJsonObject dev{{"ids", QJsonArray{id}},
                    {"name", device.name},
                    {"mdl", "AD"},
                    {"via_device", gatewayDiscoveryId(context.topicPrefix)}};
    // sw appears only once a reading has brought firmware.
    if (!device.firmware.isEmpty())
        dev.insert("sw", device.firmware);
    QJsonObject components;
    for (size_t n = 0; n < 8; ++n) {
        const ChannelConfig &channel = device.channels[n];
        // The channel's multiplier text goes through LeadingNumber, and the result sets the
        // suggested display precision.
        const double multiplier = LeadingNumber(channel.multiplier);
        // Unnamed inputs get a numbered default name.
        QJsonObject sensor{{"p", "sensor"},
                           {"name", channel.inputName.isEmpty() ? QStringLiteral("Bemenet %1").arg(n) : channel.inputName},
                           {"uniq_id", id + QStringLiteral("_input%1").arg(n)},
                           {"stat_t", topicText(topics.value[n])},
                           {"stat_cla", "measurement"},
                           {"sug_dsp_prc", displayPrecision(multiplier)},
                           {"exp_aft", context.expireAfterSeconds}};
        if (!channel.unit.isEmpty())
            sensor.insert("unit_of_meas", channel.unit);
        components.insert(QStringLiteral("input%1").arg(n), sensor);
        // Output switches are offered only when writes are allowed.
        if (!device.switches)
            continue;
        // opt false: the switch shows only what the state topic reports, not the command it sent.
        components.insert(QStringLiteral("output%1").arg(n),
                          QJsonObject{{"p", "switch"},
                                      {"name", channel.outputName.isEmpty() ? QStringLiteral("Kimenet %1").arg(n)
                                                                            : channel.outputName},
                                      {"uniq_id", id + QStringLiteral("_output%1").arg(n)},
                                      {"cmd_t", topicText(topics.outputSet[n])},
                                      {"stat_t", topicText(topics.output[n])},
                                      {"pl_on", "ON"},
                                      {"pl_off", "OFF"},
                                      {"opt", false},
                                      {"ret", false}});
    }
    // avty_mode all: entities count as available only while both the bridge and the controller
    // topic say online.
    const QJsonObject document{
        {"dev", dev},
        {"o", origin(context)},
        {"cmps", components},
        {"avty", QJsonArray{availability(topicText(bridgeAvailabilityTopic(context.topicPrefix))),
                            availability(topicText(topics.availability))}},
        {"avty_mode", "all"},
        {"qos", 1}};
    // Compact JSON, the payload the retained discovery message carries.
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

QByteArray gatewayDiscovery(const DiscoveryContext &context, const QString &name)
{
    const QString id = gatewayDiscoveryId(context.topicPrefix);
    const QJsonObject connection{{"p", "binary_sensor"},
                                 {"name", "Broker connection"},
                                 {"dev_cla", "connectivity"},
                                 {"ent_cat", "diagnostic"},
                                 {"uniq_id", id + QStringLiteral("_connection")},
                                 {"stat_t", topicText(bridgeAvailabilityTopic(context.topicPrefix))},
                                 {"pl_on", Online},
                                 {"pl_off", Offline}};
    const QJsonObject document{
        {"dev", QJsonObject{{"ids", QJsonArray{id}}, {"name", name}, {"mdl", "zomar-gateway"}, {"sw", context.version}}},
        {"o", origin(context)},
        {"cmps", QJsonObject{{"connection", connection}}},
        {"qos", 1}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace Mqtt
