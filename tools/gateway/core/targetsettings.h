#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>

namespace Gateway {

// What a targets line sets for the gateway beside its labels, as dotted keys
// ("modbus.unit=3"): Prometheus label names hold no dot, so no label is ever
// read as a setting. Targets from the book or --controller have the defaults.
struct TargetSettings {
    std::optional<int> modbusUnit;     // modbus.unit: 1 to 247; default from the target's position
    std::optional<quint16> modbusPort; // modbus.port: the Modbus listening port that serves it; default the first
    bool outputsWrite = false;         // outputs.write=yes|no: front-ends may switch its outputs
    std::optional<int> mqttIntervalMs; // mqtt.interval=SECONDS: how often the MQTT side reads it
    // mqtt.deadband=STEPS, or eight STEPS separated by commas (inputs 0 to 7): how far an input moves before MQTT sends it
    std::optional<std::array<int, 8>> mqttDeadbands;
};

bool isSettingKey(const QString &name);
// Takes one KEY=VALUE of a targets line; false with error naming the key and what it takes.
bool applySetting(TargetSettings &settings, const QString &key, const QString &value, QString *error);

} // namespace Gateway
