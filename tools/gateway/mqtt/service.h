#pragma once

#include "changes.h"
#include "core.h"
#include "layout.h"
#include "options.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

namespace Mqtt {

class Client;

// The MQTT side of the gateway: reads every target at its interval through the
// core, publishes what changed, availability and Home Assistant discovery, and
// turns commands into output changes through the core.
class Service : public QObject
{
    Q_OBJECT
public:
    Service(Gateway::Core &core, Gateway::MqttOptions options, QObject *parent = nullptr);
    ~Service() override;

    // Reads the password file and starts connecting; false with one line in error.
    bool start(QString *error);
    // Every controller "offline", then the bridge's last will, sent on purpose.
    void stop();

    struct Counters {
        quint64 readings = 0;
        quint64 commands = 0;
        quint64 retainedCommands = 0; // ignored
        quint64 refusedCommands = 0;
        quint64 connects = 0;
    };
    const Counters &counters() const { return m_counters; }

private:
    struct Controller;
    using ReadDone = std::function<void(const Snapshot &snapshot, bool good)>;

    void readController(const QString &address, int budgetMs, ReadDone done);
    void targetsChanged();
    void connected();
    void received(const QByteArray &topic, const QByteArray &payload, bool retained);
    void command(const QByteArray &topic, const QByteArray &payload, bool retained);
    void readDue();
    void schedule(Controller &controller, qint64 dueMs);
    void arm(); // the tick, for the earliest slot
    void readingDone(const QString &address, const Snapshot &snapshot, bool good);
    void publishState(Controller &controller, const Snapshot &snapshot);
    void publishAvailability(const Controller &controller);
    void publishOutputs(Controller &controller, std::uint8_t outputs);
    void metrics(std::vector<Gateway::MetricFamily> &families) const;
    void publishDiscovery();
    void publishDiscovery(const Controller &controller);
    bool writable(const Gateway::Target &target) const;
    void log(const QString &line) const;

    Gateway::Core &m_core;
    Gateway::MqttOptions m_options;
    std::unique_ptr<Client> m_client;
    DiscoveryContext m_discovery;
    QByteArray m_bridgeTopic;
    QHash<QString, std::shared_ptr<Controller>> m_controllers;
    struct Slot {
        qint64 dueMs;
        quint64 serial;
        std::weak_ptr<Controller> controller;
        bool operator>(const Slot &other) const { return dueMs != other.dueMs ? dueMs > other.dueMs : serial > other.serial; }
    };
    std::priority_queue<Slot, std::vector<Slot>, std::greater<>> m_slots;
    quint64 m_serial = 0;
    QTimer m_tick;
    QTimer m_rediscovery;
    QElapsedTimer m_clock;
    Counters m_counters;
    bool m_stopping = false;
};

} // namespace Mqtt
