#pragma once

#include "core.h"
#include "modbus/service.h"
#include "relayserver.h"

#include <QString>
#include <QStringList>

namespace Gateway {

inline constexpr char DefaultListenAddress[] = "127.0.0.1:8387";

// Which front-ends the program offers: zomar-exporter is the gateway with the Prometheus side alone.
enum class Role { Gateway, Exporter };

// The MQTT side; off without a broker.
struct MqttOptions {
    QString broker; // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    QString clientId;
    QString username;
    QString passwordFile;
    QString caFile;
    QString certFile;
    QString keyFile;
    QString topicPrefix = QStringLiteral("zomar");
    QString discoveryPrefix = QStringLiteral("homeassistant"); // empty: no discovery
    int intervalMs = 5000;  // a target's mqtt.interval wins
    int refreshSeconds = 300;
    int deadband = 0;       // converter steps; 0: any change
    int offlineAfter = 3;   // failed readings in a row
    bool writeAll = false;
};

struct Options {
    CoreOptions core;
    // The Prometheus side
    QStringList listenAddresses;
    QString webConfigFile;
    int timeoutMs = 0; // 0: the scrape timeout alone sets the budget
    bool checkConfig = false;
    Modbus::Options modbus; // zomar-gateway only
    MqttOptions mqtt;
    // The local relay; on when relay.socketPath is set.
    Relay::ServerOptions relay;
};

struct ParsedOptions {
    Options options;
    QString error; // one line; empty when the arguments are sound
    bool help = false;
    bool version = false;
};

// Program name first.
ParsedOptions parseOptions(const QStringList &arguments, Role role);
QString usageText(Role role);

} // namespace Gateway
