/*
 * Bridges the gateway core and the MQTT broker. start builds the Client from the options, and
 * targetsChanged keeps one Controller per core target, each with its own topics, interval and
 * Published record. A single-shot timer pops due slots from a priority queue, asks the core for a
 * reading, and readingDone feeds the snapshot through Availability and dueChanges to publishState.
 * Incoming set topics become core write requests, whose read-backs publish the outputs. Connect
 * and discovery status messages force full rounds and republish discovery documents.
 */
#include "service.h"

#include "client.h"
#include "protocol/numbers.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QRandomGenerator>
#include <algorithm>

namespace Mqtt {

namespace {

// Caps a reading's budget, and the base of a write's budget.
constexpr int MaxBudgetMs = 10000;
// Beyond this many writes in flight for one controller, further commands are refused.
constexpr int MaxCommandsWaiting = 8; // per controller
// Readings due within one tick start together: a thousand controllers a second wake the loop 100 times, not 1000.
constexpr qint64 TickMs = 10;

QByteArray onOff(std::uint8_t mask, size_t n)
{
    // Bit n of mask as ON or OFF.
    return (mask >> n) & 1 ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

bool sameChannels(const std::array<ChannelConfig, 8> &a, const std::array<ChannelConfig, 8> &b)
{
    // Compares only the fields the discovery document uses, so another change does not republish
    // discovery.
    return std::equal(a.begin(), a.end(), b.begin(), [](const ChannelConfig &x, const ChannelConfig &y) {
        return x.inputName == y.inputName && x.unit == y.unit && x.multiplier == y.multiplier
            && x.outputName == y.outputName;
    });
}

} // namespace

// Per-controller state, held by shared_ptr so scheduled slots can refer to it weakly and find it
// gone after removal.
struct Service::Controller {
    explicit Controller(int offlineAfter) : availability(offlineAfter) {}
    QString address;
    QString name;
    std::array<ChannelConfig, 8> channels{};
    // Parsed once per target change, not once per value.
    std::array<double, 8> multipliers{};
    std::array<int, 8> deadbands{};
    int intervalMs = 5000;
    bool writable = false;
    Topics topics;
    QByteArray discoveryTopic;
    Published published;
    Availability availability;
    QString firmware;
    // Only the slot whose dueMs matches is live; older ones are skipped when popped.
    qint64 dueMs = 0;
    // True while a reading for this controller is at the core.
    bool reading = false;
    // Makes the next publishState send every value regardless of deadband or refresh.
    bool forceFull = false;
    int commandsWaiting = 0;
};

Service::Service(Gateway::Core &core, Gateway::MqttOptions options, QObject *parent)
    : QObject(parent), m_core(core), m_options(std::move(options))
{
    m_discovery.topicPrefix = m_options.topicPrefix;
    m_discovery.version = QCoreApplication::applicationVersion();
    m_bridgeTopic = bridgeAvailabilityTopic(m_options.topicPrefix);
    // Single-shot: readDue and arm re-arm it with the next slot's delay.
    m_tick.setSingleShot(true);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &Service::readDue);
    m_rediscovery.setSingleShot(true);
    connect(&m_rediscovery, &QTimer::timeout, this, qOverload<>(&Service::publishDiscovery));
    connect(&m_core, &Gateway::Core::targetsChanged, this, &Service::targetsChanged);
    // Outputs switched by anyone (Modbus, another MQTT client, the window through the relay) as soon as a read shows it.
    connect(&m_core, &Gateway::Core::outputsChanged, this, [this](const QString &address, quint8 outputs) {
        // A reading of ours under way publishes them with the rest of its snapshot.
        if (const std::shared_ptr<Controller> controller = m_controllers.value(address); controller && !controller->reading)
            publishOutputs(*controller, outputs);
    });
    // Adds this side's metric families whenever the core collects metrics.
    m_core.addMetrics(this, [this](std::vector<Gateway::MetricFamily> &families) { metrics(families); });
    // Monotonic milliseconds used for every dueMs and refresh time.
    m_clock.start();
}

Service::~Service() = default;

bool Service::start(QString *error)
{
    const auto broker = parseBrokerUrl(m_options.broker, error);
    if (!broker)
        return false;
    ClientSettings settings;
    settings.host = broker->host;
    settings.port = broker->port;
    settings.tls = broker->tls;
    // Without an explicit id, one per host name.
    settings.clientId = m_options.clientId.isEmpty() ? QStringLiteral("zomar-gateway-") + QHostInfo::localHostName()
                                                     : m_options.clientId;
    settings.username = m_options.username;
    if (!m_options.passwordFile.isEmpty()) {
        QFile file(m_options.passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: %2").arg(m_options.passwordFile, file.errorString());
            return false;
        }
        // The first line, without its line end: the rest of the file is the admin's.
        settings.password = QString::fromUtf8(file.readLine()).remove('\n').remove('\r');
    }
    settings.caFile = m_options.caFile;
    settings.certFile = m_options.certFile;
    settings.keyFile = m_options.keyFile;
    settings.willTopic = m_bridgeTopic;
    // The broker publishes offline on the bridge topic if the session dies without a clean stop.
    settings.willPayload = Offline;
    m_client = std::make_unique<Client>(settings);
    connect(m_client.get(), &Client::connected, this, &Service::connected);
    connect(m_client.get(), &Client::disconnected, this, [this](const QString &why) { log(why); });
    connect(m_client.get(), &Client::message, this, &Service::received);
    if (!m_client->start(error))
        return false;
    // Builds the controllers only now, since targetsChanged returns early without a client.
    targetsChanged();
    return true;
}

void Service::stop()
{
    if (!m_client)
        return;
    // Nothing more is read or published: a reading that ends while the last messages go out must not undo them.
    m_stopping = true;
    // Stopped before the final messages, so no new reading or rediscovery follows them.
    m_tick.stop();
    m_rediscovery.stop();
    // Each controller's retained availability turns offline; the stop with will then turns the
    // bridge offline too.
    if (m_client->isConnected())
        for (const auto &controller : std::as_const(m_controllers))
            m_client->publish(controller->topics.availability, Offline, 1, true);
    m_client->waitForAcknowledgements(2000); // a DISCONNECT right behind them would cut off those still in flight
    m_client->stop(true);
}

void Service::metrics(std::vector<Gateway::MetricFamily> &families) const
{
    families.push_back({"zomar_mqtt_connected", "gauge", "Whether the gateway is connected to its MQTT broker.",
                        {{{}, m_client && m_client->isConnected() ? 1.0 : 0.0}}});
    families.push_back({"zomar_mqtt_connects_total", "counter", "Connections made to the MQTT broker, the first one included.",
                        {{{}, double(m_counters.connects)}}});
    families.push_back({"zomar_mqtt_messages_published_total", "counter", "MQTT messages handed to the broker.",
                        {{{}, m_client ? double(m_client->published()) : 0.0}}});
    families.push_back({"zomar_mqtt_readings_total", "counter", "Readings the MQTT side asked for.",
                        {{{}, double(m_counters.readings)}}});
    // to_core is derived: 10 commands, 2 retained and 1 refused give 7.
    families.push_back({"zomar_mqtt_commands_total", "counter",
                        "Output commands received: carried to the core, ignored as retained, refused before (a bad "
                        "payload, no such target, too many waiting).",
                        {{{{"result", QStringLiteral("to_core")}},
                          double(m_counters.commands - m_counters.retainedCommands - m_counters.refusedCommands)},
                         {{{"result", QStringLiteral("retained")}}, double(m_counters.retainedCommands)},
                         {{{"result", QStringLiteral("refused")}}, double(m_counters.refusedCommands)}}});
}

void Service::log(const QString &line) const
{
    m_core.notice(QStringLiteral("mqtt: ") + line);
}

bool Service::writable(const Gateway::Target &target) const
{
    // Either the target allows writes or the option allows them for all.
    return target.settings.outputsWrite || m_options.writeAll;
}

// The one place readings come from: the controller's queue in the core.
void Service::readController(const QString &address, int budgetMs, ReadDone done)
{
    // A full-depth reading through the core's queue for this controller, with the budget given.
    m_core.read(Gateway::ReadRequest{address, Gateway::Depth::Full, budgetMs, 0, QStringLiteral("mqtt")}, this,
                [done = std::move(done)](const Gateway::Reading &reading) {
        Snapshot snapshot;
        // Firmware and type travel together; a failed reading may still bring them.
        if (reading.firmware) {
            snapshot.firmware = reading.firmware;
            snapshot.type = reading.type;
        }
        // Raw inputs and outputs are taken only from a reading that is up, so an absent part means
        // nothing to publish.
        if (reading.up()) {
            snapshot.raw = reading.raw;
            snapshot.outputs = reading.outputs;
        }
        done(snapshot, reading.up());
    });
}

void Service::targetsChanged()
{
    if (!m_client)
        return;
    const QList<Gateway::Target> &targets = m_core.targets().targets;
    QHash<QString, std::shared_ptr<Controller>> kept;
    std::vector<Controller *> added;
    for (const Gateway::Target &target : targets) {
        // take removes the entry, so what stays in m_controllers afterwards is only targets that
        // are gone.
        std::shared_ptr<Controller> controller = m_controllers.take(target.address);
        const bool isNew = !controller;
        if (isNew) {
            controller = std::make_shared<Controller>(m_options.offlineAfter);
            controller->address = target.address;
            controller->topics = Topics(m_options.topicPrefix, target.address);
            controller->discoveryTopic = discoveryTopic(
                m_options.discoveryPrefix, controllerDiscoveryId(m_options.topicPrefix, target.address));
            added.push_back(controller.get());
        }
        const int intervalMs = target.settings.mqttIntervalMs.value_or(m_options.intervalMs);
        // Any change the discovery document shows, or the interval that sets its expiry.
        const bool changed = isNew || controller->name != target.name || !sameChannels(controller->channels, target.channels)
            || controller->writable != writable(target) || controller->intervalMs != intervalMs;
        controller->name = target.name;
        controller->channels = target.channels;
        controller->writable = writable(target);
        controller->intervalMs = intervalMs;
        if (target.settings.mqttDeadbands)
            controller->deadbands = *target.settings.mqttDeadbands;
        else
            controller->deadbands.fill(m_options.deadband);
        for (size_t n = 0; n < 8; ++n)
            controller->multipliers[n] = LeadingNumber(target.channels[n].multiplier);
        // New controllers get discovery below, once scheduled and only while connected.
        if (changed && !isNew)
            publishDiscovery(*controller);
        kept.insert(target.address, std::move(controller));
    }
    // What is left was removed from the book: its device goes, and so does its retained availability.
    for (const auto &gone : std::as_const(m_controllers)) {
        if (!m_options.discoveryPrefix.isEmpty())
            m_client->publish(gone->discoveryTopic, {}, 1, true);
        m_client->publish(gone->topics.availability, {}, 1, true);
        log(QStringLiteral("%1 (%2) is no target any more: its device is removed").arg(gone->address, gone->name));
    }
    // Must precede schedule, which looks controllers up in m_controllers to get the weak
    // reference.
    m_controllers = std::move(kept);
    // New controllers start spread over their interval, so a thousand are not read at once.
    const qint64 now = m_clock.elapsed();
    for (size_t k = 0; k < added.size(); ++k) {
        Controller &controller = *added[k];
        // Spread evenly: four added with a 5000 ms interval are due at now + 0, 1250, 2500 and
        // 3750.
        schedule(controller, now + qint64(controller.intervalMs) * qint64(k) / qint64(added.size()));
        if (m_client->isConnected()) {
            publishAvailability(controller);
            publishDiscovery(controller);
        }
    }
    arm();
}

void Service::connected()
{
    ++m_counters.connects;
    log(QStringLiteral("connected to %1").arg(m_options.broker));
    // Retained online replaces the will's offline left by an earlier session.
    m_client->publish(m_bridgeTopic, Online, 1, true);
    const QByteArray prefix = m_options.topicPrefix.toUtf8();
    // Retained commands are delivered marked as such, live or not, and then ignored.
    m_client->subscribe(prefix + "/+/output/+/set", 1, true);
    m_client->subscribe(prefix + "/+/outputs/set", 1, true);
    if (!m_options.discoveryPrefix.isEmpty())
        m_client->subscribe(m_options.discoveryPrefix.toUtf8() + "/status", 1, true);
    for (const auto &controller : std::as_const(m_controllers)) {
        publishAvailability(*controller);
        // The first reading after a (re)connect sends every value in full.
        controller->forceFull = true;
    }
    publishDiscovery();
}

void Service::received(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    if (!m_options.discoveryPrefix.isEmpty() && topic == m_options.discoveryPrefix.toUtf8() + "/status") {
        // Home Assistant (re)started: it forgot what it was told. A retained "online" says nothing new.
        if (payload == Online && !retained) {
            // Random delay of 500 to 3000 ms; restarting the single-shot timer merges repeated
            // statuses into one rediscovery.
            m_rediscovery.start(int(QRandomGenerator::global()->bounded(500, 3000)));
            for (const auto &controller : std::as_const(m_controllers))
                controller->forceFull = true;
        }
        return;
    }
    command(topic, payload, retained);
}

void Service::command(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    const ParsedCommand parsed = parseCommand(m_options.topicPrefix, topic, payload);
    // Topics outside the command forms are not counted.
    if (parsed.error == CommandError::NotACommand)
        return;
    ++m_counters.commands;
    const QString what = QStringLiteral("%1 '%2'").arg(QString::fromUtf8(topic), QString::fromUtf8(payload.left(32)));
    if (retained) {
        ++m_counters.retainedCommands;
        return log(what + QStringLiteral(": ignored, a retained command is never carried out"));
    }
    const std::shared_ptr<Controller> controller = m_controllers.value(parsed.command.address);
    QString refusal;
    // Refusals are checked in order: payload, target, then commands waiting.
    if (parsed.error == CommandError::BadPayload)
        refusal = parsed.why;
    else if (!controller)
        refusal = QStringLiteral("%1 is no target").arg(parsed.command.address);
    else if (controller->commandsWaiting >= MaxCommandsWaiting)
        refusal = QStringLiteral("%1 commands for this controller are waiting already").arg(MaxCommandsWaiting);
    if (!refusal.isEmpty()) {
        ++m_counters.refusedCommands;
        return log(what + QStringLiteral(": refused, ") + refusal);
    }
    // The core decides whether writes are allowed, logs the write and counts it.
    ++controller->commandsWaiting;
    // Budget: interval 5000 gives min(10000, 10000) + 2000 = 12000 ms; interval 1000 gives 4000.
    const Gateway::WriteRequest request{controller->address, {parsed.command.keep, parsed.command.set},
                                        {QStringLiteral("mqtt"), QString::fromUtf8(topic), m_options.writeAll, {}},
                                        std::min(2 * controller->intervalMs, MaxBudgetMs) + 2000};
    m_core.changeOutputs(request, this, [this, address = controller->address](const Gateway::WriteResult &result) {
        // Looked up again by address, since the controller may have been removed meanwhile.
        const std::shared_ptr<Controller> controller = m_controllers.value(address);
        if (!controller)
            return;
        --controller->commandsWaiting;
        // Only what the read-back showed: a switch never shows a state the controller does not have.
        if (result.after)
            publishOutputs(*controller, *result.after);
    });
}

void Service::publishOutputs(Controller &controller, std::uint8_t outputs)
{
    if (m_stopping)
        return;
    // Only what differs from the outputs last published; the full rounds stay with the readings.
    Published &published = controller.published;
    const std::uint8_t changed = published.outputs ? std::uint8_t(outputs ^ *published.outputs) : 0xFF;
    // While disconnected nothing changes in published, so the next reading still sees the
    // difference.
    if (!changed || !m_client->isConnected())
        return;
    for (size_t n = 0; n < 8; ++n)
        if (changed & (1u << n))
            m_client->publish(controller.topics.output[n], onOff(outputs, n), 0, false);
    // The whole mask goes out whenever any bit changed, as QoS 0 and not retained.
    m_client->publish(controller.topics.outputs, QByteArray::number(outputs), 0, false);
    published.outputs = outputs;
}

void Service::schedule(Controller &controller, qint64 dueMs)
{
    // Setting dueMs makes every earlier slot for this controller stale.
    controller.dueMs = dueMs;
    // The controller must already be in m_controllers, or the slot holds no controller and is
    // dropped when popped; the serial goes with each slot into the queue.
    m_slots.push(Slot{dueMs, m_serial++, m_controllers.value(controller.address)});
}

void Service::arm()
{
    if (!m_slots.empty() && !m_tick.isActive() && !m_stopping)
        m_tick.start(int(std::clamp<qint64>(m_slots.top().dueMs - m_clock.elapsed(), 0, 1000)));
}

void Service::readDue()
{
    const qint64 now = m_clock.elapsed();
    while (!m_slots.empty() && m_slots.top().dueMs <= now) {
        const Slot slot = m_slots.top();
        m_slots.pop();
        const std::shared_ptr<Controller> controller = slot.controller.lock();
        // A removed controller or a rescheduled one leaves a stale slot.
        if (!controller || controller->dueMs != slot.dueMs)
            continue; // removed, or rescheduled since
        // A reading still running takes this turn; never more than one per controller.
        qint64 next = controller->dueMs + controller->intervalMs;
        // A late loop skips missed turns: due 1000, interval 5000, now 7000 gives next 12000
        // rather than 6000.
        if (next <= now)
            next = now + controller->intervalMs;
        schedule(*controller, next);
        // Already rescheduled above, so a slow reading skips this turn without losing the next
        // one.
        if (controller->reading)
            continue;
        controller->reading = true;
        ++m_counters.readings;
        // Budget is the interval, capped at MaxBudgetMs.
        readController(controller->address, std::min(controller->intervalMs, MaxBudgetMs),
                       [this, address = controller->address](const Snapshot &snapshot, bool good) {
            readingDone(address, snapshot, good);
        });
    }
    if (!m_slots.empty() && !m_stopping)
        m_tick.start(int(std::clamp<qint64>(m_slots.top().dueMs - m_clock.elapsed(), TickMs, 1000)));
}

void Service::readingDone(const QString &address, const Snapshot &snapshot, bool good)
{
    const std::shared_ptr<Controller> controller = m_controllers.value(address);
    // Also dropped while stopping, so a late reading cannot overwrite the final offline messages.
    if (!controller || m_stopping)
        return;
    controller->reading = false;
    // New firmware changes the device's sw field, so its discovery is sent again.
    if (snapshot.firmware && *snapshot.firmware != controller->firmware) {
        controller->firmware = *snapshot.firmware;
        publishDiscovery(*controller);
    }
    if (const auto changed = controller->availability.reading(good)) {
        publishAvailability(*controller);
        // Going offline clears forceFull; coming online sets it.
        controller->forceFull = *changed; // back after an outage: every value again, the expired ones too
    }
    // Called for failed readings too: a snapshot without raw or outputs publishes only what it
    // holds.
    publishState(*controller, snapshot);
}

void Service::publishState(Controller &controller, const Snapshot &snapshot)
{
    // Nothing is recorded while disconnected; the connect handler then forces a full round.
    if (!m_client->isConnected())
        return;
    const qint64 now = m_clock.elapsed();
    const Due due = dueChanges(controller.published, snapshot, controller.deadbands, now,
                               qint64(m_options.refreshSeconds) * 1000, controller.forceFull);
    const Topics &topics = controller.topics;
    for (size_t n = 0; n < 8; ++n) {
        if (!(due.inputs & (1u << n)))
            continue;
        // Safe to dereference: dueChanges sets input bits only when the snapshot holds raw values.
        const int raw = (*snapshot.raw)[n];
        m_client->publish(topics.raw[n], QByteArray::number(raw), 0, false);
        m_client->publish(topics.value[n], valueText(raw, controller.multipliers[n]), 0, false);
    }
    for (size_t n = 0; n < 8; ++n)
        if (due.outputs & (1u << n))
            m_client->publish(topics.output[n], onOff(*snapshot.outputs, n), 0, false);
    if (due.outputMask)
        m_client->publish(topics.outputs, QByteArray::number(*snapshot.outputs), 0, false);
    if (due.type)
        m_client->publish(topics.type, snapshot.type.toUtf8(), 0, false);
    if (due.firmware)
        m_client->publish(topics.firmware, snapshot.firmware->toUtf8(), 0, false);
    // The same Due that was published is recorded, and fullAtMs only for a complete round.
    markPublished(controller.published, snapshot, due, now);
    // A full round without inputs keeps forceFull for the next reading.
    if (due.full && snapshot.raw)
        controller.forceFull = false;
}

void Service::publishAvailability(const Controller &controller)
{
    // Not known yet counts as offline: a retained "online" of an earlier run must not outlive it.
    m_client->publish(controller.topics.availability, controller.availability.state().value_or(false) ? Online : Offline,
                      1, true);
}

void Service::publishDiscovery()
{
    if (m_options.discoveryPrefix.isEmpty() || !m_client->isConnected())
        return;
    const QString gatewayName = QStringLiteral("zomar-gateway %1").arg(m_options.topicPrefix);
    // The gateway's own document first, then every controller's.
    m_client->publish(discoveryTopic(m_options.discoveryPrefix, gatewayDiscoveryId(m_options.topicPrefix)),
                      gatewayDiscovery(m_discovery, gatewayName), 1, true);
    for (const auto &controller : std::as_const(m_controllers))
        publishDiscovery(*controller);
}

void Service::publishDiscovery(const Controller &controller)
{
    if (m_options.discoveryPrefix.isEmpty())
        return;
    const DeviceInfo device{controller.address, controller.name, controller.channels, controller.firmware,
                            controller.writable};
    // Unchanged values come again only with the refresh: a sensor expires when even that is missing.
    DiscoveryContext context = m_discovery;
    // Refresh plus three intervals rounded up to whole seconds: refresh 300 s, interval 5000 ms
    // gives 300 + (15000 + 999) / 1000 = 315.
    context.expireAfterSeconds = m_options.refreshSeconds + (3 * controller.intervalMs + 999) / 1000;
    m_client->publish(controller.discoveryTopic, controllerDiscovery(context, device), 1, true);
}

} // namespace Mqtt
