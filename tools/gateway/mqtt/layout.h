#pragma once

#include "book/controllerbook.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

// The MQTT side's topics and payloads, with no broker and no QObject: what a
// controller's readings and commands look like on the wire, and the Home
// Assistant discovery document of each controller.
namespace Mqtt {

inline constexpr char Online[] = "online";
inline constexpr char Offline[] = "offline";

struct BrokerAddress {
    QString host;
    quint16 port = 1883;
    bool tls = false;
};

// mqtt://HOST[:PORT] (default 1883) or mqtts://HOST[:PORT] (default 8883); nothing else.
std::optional<BrokerAddress> parseBrokerUrl(const QString &url, QString *error);

// A topic prefix: non-empty levels, no wildcard, no leading or trailing '/'.
bool isValidPrefix(const QString &prefix);

// Letters, digits, '_' and '-' only, as Home Assistant wants its ids: everything else becomes '_'.
QString discoveryId(const QString &text);

// One controller's topics under the topic prefix, made once when it is taken on.
struct Topics {
    Topics() = default;
    Topics(const QString &prefix, const QString &address);
    QByteArray base;         // PREFIX/ADDRESS
    QByteArray availability; // retained online / offline
    QByteArray type;
    QByteArray firmware;
    QByteArray outputs; // the mask, 0 to 255
    QByteArray outputsSet;
    std::array<QByteArray, 8> raw;   // PREFIX/ADDRESS/input/N/raw
    std::array<QByteArray, 8> value; // PREFIX/ADDRESS/input/N/value
    std::array<QByteArray, 8> output;
    std::array<QByteArray, 8> outputSet;
};

QByteArray bridgeAvailabilityTopic(const QString &prefix);

// What a command topic under the prefix asks for: new = (old & keep) | set.
struct Command {
    QString address;
    std::uint8_t keep = 0xFF;
    std::uint8_t set = 0;
};
enum class CommandError { None, NotACommand, BadPayload };
struct ParsedCommand {
    CommandError error = CommandError::NotACommand;
    Command command;
    QString why; // for the log
};
// PREFIX/ADDRESS/output/N/set with ON or OFF (any case), PREFIX/ADDRESS/outputs/set with 0 to 255 (decimal or 0x hex).
ParsedCommand parseCommand(const QString &prefix, const QByteArray &topic, const QByteArray &payload);

// The scaled value's text as the client shows it, with a point: up to 15 significant digits.
QByteArray valueText(int raw, double multiplier);
// Decimals worth showing for readings scaled by the multiplier (0.01: 2, 2.5: 1, 1: 0), at most 6.
int displayPrecision(double multiplier);

// The Home Assistant discovery documents of one controller and of the gateway itself.
struct DiscoveryContext {
    QString topicPrefix;
    QString version;
    int expireAfterSeconds = 0;
};
struct DeviceInfo {
    QString address;
    QString name;
    std::array<ChannelConfig, 8> channels{};
    QString firmware; // empty until a reading brought it
    bool switches = false; // outputs offered as switches (writes allowed)
};
QString gatewayDiscoveryId(const QString &topicPrefix);
QString controllerDiscoveryId(const QString &topicPrefix, const QString &address);
QByteArray discoveryTopic(const QString &discoveryPrefix, const QString &id);
QByteArray controllerDiscovery(const DiscoveryContext &context, const DeviceInfo &device);
QByteArray gatewayDiscovery(const DiscoveryContext &context, const QString &name);

} // namespace Mqtt
