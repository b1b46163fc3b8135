#include "changes.h"
#include "layout.h"
#include "options.h"
#include "targetsettings.h"
#include "protocol/numbers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Mqtt;

namespace {

std::array<int, 8> inputs(int first, int rest = 500)
{
    std::array<int, 8> values;
    values.fill(rest);
    values[0] = first;
    return values;
}

Snapshot reading(std::array<int, 8> raw, std::uint8_t outputs = 0, const QString &firmware = "1.0.5")
{
    return Snapshot{raw, outputs, firmware, QStringLiteral("AD")};
}

// The keys Home Assistant documents for MQTT discovery (abbreviation: full name) that a
// controller's or the gateway's document may use; anything else would be ignored by it.
const QHash<QString, QString> &documentedKeys()
{
    static const QHash<QString, QString> keys{
        {"dev", "device"}, {"o", "origin"}, {"cmps", "components"}, {"avty", "availability"},
        {"avty_mode", "availability_mode"}, {"qos", "qos"}, {"p", "platform"}, {"name", "name"},
        {"uniq_id", "unique_id"}, {"stat_t", "state_topic"}, {"cmd_t", "command_topic"},
        {"unit_of_meas", "unit_of_measurement"}, {"stat_cla", "state_class"},
        {"sug_dsp_prc", "suggested_display_precision"}, {"exp_aft", "expire_after"}, {"pl_on", "payload_on"},
        {"pl_off", "payload_off"}, {"opt", "optimistic"}, {"ret", "retain"}, {"dev_cla", "device_class"},
        {"ent_cat", "entity_category"}, {"t", "topic"}, {"pl_avail", "payload_available"},
        {"pl_not_avail", "payload_not_available"}, {"ids", "identifiers"}, {"mdl", "model"}, {"sw", "sw_version"},
        {"via_device", "via_device"}};
    return keys;
}

QStringList undocumentedKeys(const QJsonObject &object, const QString &path = {})
{
    QStringList unknown;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool componentId = path.endsWith(QLatin1String("cmps"));
        if (!componentId && !documentedKeys().contains(it.key()))
            unknown << path + '/' + it.key();
        if (it->isObject())
            unknown << undocumentedKeys(it->toObject(), path + '/' + it.key());
        for (const QJsonValue item : it->toArray())
            unknown << undocumentedKeys(item.toObject(), path + '/' + it.key());
    }
    return unknown;
}

DeviceInfo kazan(bool switches)
{
    DeviceInfo device{QStringLiteral("192.0.2.7"), QStringLiteral("Kazán"), {}, QStringLiteral("1.0.5"), switches};
    for (ChannelConfig &channel : device.channels)
        channel = ChannelConfig{QString(), QString(), QStringLiteral("1"), QString()};
    device.channels[3] = ChannelConfig{QStringLiteral("Nyomás"), QStringLiteral("bar"), QStringLiteral("0.01"),
                                       QStringLiteral("Szelep")};
    return device;
}

} // namespace

// The MQTT side's pure parts: broker addresses, commands, the change rules and Home Assistant's documents.
class tst_MqttParts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void brokerUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::newRow("mqtt default port") << "mqtt://broker.example" << "broker.example" << 1883 << false;
        QTest::newRow("mqtts default port") << "mqtts://broker.example" << "broker.example" << 8883 << true;
        QTest::newRow("own port") << "mqtt://127.0.0.1:18830" << "127.0.0.1" << 18830 << false;
        QTest::newRow("IPv6 with port") << "mqtts://[::1]:8884" << "::1" << 8884 << true;
        QTest::newRow("trailing slash") << "mqtt://broker.example/" << "broker.example" << 1883 << false;
        QTest::newRow("other scheme") << "tcp://broker.example" << "" << 0 << false;
        QTest::newRow("no scheme") << "broker.example:1883" << "" << 0 << false;
        QTest::newRow("password in the URL") << "mqtt://user:secret@broker.example" << "" << 0 << false;
        QTest::newRow("path") << "mqtt://broker.example/zomar" << "" << 0 << false;
        QTest::newRow("no host") << "mqtt://:1883" << "" << 0 << false;
        QTest::newRow("port 0") << "mqtt://broker.example:0" << "" << 0 << false;
        QTest::newRow("port too big") << "mqtt://broker.example:65536" << "" << 0 << false;
    }

    void brokerUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);
        QString error;
        const auto address = parseBrokerUrl(url, &error);
        QCOMPARE(address.has_value(), !host.isEmpty());
        QCOMPARE(error.isEmpty(), !host.isEmpty());
        if (!address)
            return;
        QTEST(address->host, "host");
        QTEST(int(address->port), "port");
        QTEST(address->tls, "tls");
    }

    void commands_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("set");
        const int none = int(CommandError::None), bad = int(CommandError::BadPayload), not_ = int(CommandError::NotACommand);
        QTest::newRow("output ON") << "zomar" << QByteArray("zomar/192.0.2.7/output/3/set") << QByteArray("ON") << none
                                   << "192.0.2.7" << 0xF7 << 0x08;
        QTest::newRow("output off, any case") << "zomar" << QByteArray("zomar/192.0.2.7/output/0/set") << QByteArray("off")
                                              << none << "192.0.2.7" << 0xFE << 0;
        QTest::newRow("output 7 ON, blanks") << "zomar" << QByteArray("zomar/192.0.2.7/output/7/set") << QByteArray(" ON\n")
                                             << none << "192.0.2.7" << 0x7F << 0x80;
        QTest::newRow("output TOGGLE") << "zomar" << QByteArray("zomar/192.0.2.7/output/3/set") << QByteArray("TOGGLE")
                                       << bad << "" << 0 << 0;
        QTest::newRow("output 1 as payload") << "zomar" << QByteArray("zomar/192.0.2.7/output/3/set") << QByteArray("1")
                                             << bad << "" << 0 << 0;
        QTest::newRow("output 8") << "zomar" << QByteArray("zomar/192.0.2.7/output/8/set") << QByteArray("ON") << not_
                                  << "" << 0 << 0;
        QTest::newRow("mask decimal") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray("129") << none
                                      << "192.0.2.7" << 0 << 129;
        QTest::newRow("mask hex") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray("0xff") << none
                                  << "192.0.2.7" << 0 << 255;
        QTest::newRow("mask 0") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray("0") << none
                                << "192.0.2.7" << 0 << 0;
        QTest::newRow("mask 256") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray("256") << bad << ""
                                  << 0 << 0;
        QTest::newRow("mask negative") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray("-1") << bad
                                       << "" << 0 << 0;
        QTest::newRow("mask empty") << "zomar" << QByteArray("zomar/192.0.2.7/outputs/set") << QByteArray() << bad << ""
                                    << 0 << 0;
        QTest::newRow("state topic") << "zomar" << QByteArray("zomar/192.0.2.7/output/3") << QByteArray("ON") << not_
                                     << "" << 0 << 0;
        QTest::newRow("other prefix") << "zomar" << QByteArray("other/192.0.2.7/output/3/set") << QByteArray("ON")
                                      << not_ << "" << 0 << 0;
        QTest::newRow("prefix of two levels") << "site/a" << QByteArray("site/a/192.0.2.7/output/2/set")
                                              << QByteArray("ON") << none << "192.0.2.7" << 0xFB << 0x04;
        QTest::newRow("deeper topic") << "zomar" << QByteArray("zomar/192.0.2.7/output/3/x/set") << QByteArray("ON")
                                      << not_ << "" << 0 << 0;
    }

    void commands()
    {
        QFETCH(QString, prefix);
        QFETCH(QByteArray, topic);
        QFETCH(QByteArray, payload);
        QFETCH(int, error);
        const ParsedCommand parsed = parseCommand(prefix, topic, payload);
        QCOMPARE(int(parsed.error), error);
        QCOMPARE(parsed.why.isEmpty(), error != int(CommandError::BadPayload));
        if (parsed.error != CommandError::None)
            return;
        QTEST(parsed.command.address, "address");
        QTEST(int(parsed.command.keep), "keep");
        QTEST(int(parsed.command.set), "set");
    }

    // Each row: what was published before (none: nothing yet), the new reading, and what is due.
    void changes_data()
    {
        QTest::addColumn<bool>("before");
        QTest::addColumn<int>("deadband");
        QTest::addColumn<qint64>("sinceFullMs");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("input0");
        QTest::addColumn<int>("outputs");
        QTest::addColumn<QString>("firmware");
        QTest::addColumn<bool>("good");
        QTest::addColumn<int>("dueInputs");
        QTest::addColumn<int>("dueOutputs");
        QTest::addColumn<bool>("dueFirmware");
        QTest::addColumn<bool>("full");
        // Published before: inputs 500 each, outputs 0x81, firmware 1.0.5, in full 1 s ago, refresh 300 s.
        QTest::newRow("first reading: all of it") << false << 0 << qint64(0) << false << 500 << 0x81 << "1.0.5" << true
                                                  << 0xFF << 0xFF << true << true;
        QTest::newRow("nothing changed") << true << 0 << qint64(1000) << false << 500 << 0x81 << "1.0.5" << true << 0
                                         << 0 << false << false;
        QTest::newRow("one step, no deadband") << true << 0 << qint64(1000) << false << 501 << 0x81 << "1.0.5" << true
                                               << 0x01 << 0 << false << false;
        QTest::newRow("one step down, no deadband") << true << 0 << qint64(1000) << false << 499 << 0x81 << "1.0.5"
                                                    << true << 0x01 << 0 << false << false;
        QTest::newRow("at the deadband") << true << 5 << qint64(1000) << false << 505 << 0x81 << "1.0.5" << true << 0
                                         << 0 << false << false;
        QTest::newRow("beyond the deadband") << true << 5 << qint64(1000) << false << 506 << 0x81 << "1.0.5" << true
                                             << 0x01 << 0 << false << false;
        QTest::newRow("beyond the deadband, down") << true << 5 << qint64(1000) << false << 494 << 0x81 << "1.0.5"
                                                   << true << 0x01 << 0 << false << false;
        QTest::newRow("one output switched") << true << 0 << qint64(1000) << false << 500 << 0x83 << "1.0.5" << true
                                             << 0 << 0x02 << false << false;
        QTest::newRow("firmware changed") << true << 0 << qint64(1000) << false << 500 << 0x81 << "1.0.6" << true << 0
                                          << 0 << true << false;
        QTest::newRow("refresh period over") << true << 5 << qint64(300000) << false << 500 << 0x81 << "1.0.5" << true
                                             << 0xFF << 0xFF << true << true;
        QTest::newRow("just before the refresh") << true << 0 << qint64(299999) << false << 500 << 0x81 << "1.0.5"
                                                 << true << 0 << 0 << false << false;
        QTest::newRow("forced (Home Assistant came back)") << true << 5 << qint64(1000) << true << 500 << 0x81
                                                           << "1.0.5" << true << 0xFF << 0xFF << true << true;
        QTest::newRow("failed reading: no inputs, no outputs") << true << 0 << qint64(1000) << false << 700 << 0x00
                                                               << "1.0.5" << false << 0 << 0 << false << false;
    }

    void changes()
    {
        QFETCH(bool, before);
        QFETCH(int, deadband);
        QFETCH(qint64, sinceFullMs);
        QFETCH(bool, force);
        QFETCH(int, input0);
        QFETCH(int, outputs);
        QFETCH(QString, firmware);
        QFETCH(bool, good);
        Published published;
        const qint64 now = 1000000;
        if (before)
            markPublished(published, reading(inputs(500), 0x81), dueChanges(published, reading(inputs(500), 0x81), {}, 0, 1),
                          now - sinceFullMs);
        Snapshot snapshot = reading(inputs(input0), std::uint8_t(outputs), firmware);
        if (!good) {
            snapshot.raw.reset();
            snapshot.outputs.reset();
        }
        std::array<int, 8> deadbands;
        deadbands.fill(deadband);
        const Due due = dueChanges(published, snapshot, deadbands, now, 300000, force);
        QTEST(int(due.inputs), "dueInputs");
        QTEST(int(due.outputs), "dueOutputs");
        QCOMPARE(due.outputMask, due.outputs != 0);
        QTEST(due.firmware, "dueFirmware");
        QTEST(due.full, "full");
    }

    // Small moves add up: the deadband is measured from the value last published, not the last reading.
    void deadbandFromLastPublished()
    {
        Published published;
        std::array<int, 8> deadbands;
        deadbands.fill(5);
        qint64 now = 0;
        const auto step = [&](int value) {
            const Snapshot snapshot = reading(inputs(value));
            const Due due = dueChanges(published, snapshot, deadbands, now += 1000, 300000);
            markPublished(published, snapshot, due, now);
            return int(due.inputs & 1);
        };
        QCOMPARE(step(500), 1);
        QCOMPARE(step(503), 0);
        QCOMPARE(step(505), 0);
        QCOMPARE(step(506), 1);
        QCOMPARE(step(502), 0);
        QCOMPARE(step(500), 1);
        QCOMPARE(step(500), 0);
        QCOMPARE(published.raw[0], std::optional<int>(500));
    }

    // A full round that a failed reading could not carry stays due.
    void fullRoundWaitsForAGoodReading()
    {
        Published published;
        Snapshot failed{std::nullopt, std::nullopt, QStringLiteral("1.0.5"), QStringLiteral("AD")};
        const Due first = dueChanges(published, failed, {}, 1000, 300000);
        QVERIFY(first.full);
        markPublished(published, failed, first, 1000);
        QVERIFY(dueChanges(published, reading(inputs(1)), {}, 2000, 300000).full);
    }

    void availability_data()
    {
        QTest::addColumn<QString>("readings"); // g: good, f: failed
        QTest::addColumn<QString>("published"); // per reading: 1 online, 0 offline, . nothing
        QTest::newRow("good at once") << "g" << "1";
        QTest::newRow("stays good") << "ggg" << "1..";
        QTest::newRow("two lost readings are no outage") << "gffg" << "1...";
        QTest::newRow("third failure in a row") << "gfffff" << "1..0..";
        QTest::newRow("back after an outage") << "gfffg" << "1..01";
        QTest::newRow("silent from the start") << "fff" << "..0";
        QTest::newRow("failures not in a row") << "gffgffg" << "1......";
    }

    void availability()
    {
        QFETCH(QString, readings);
        QString published;
        Availability availability(3);
        for (const QChar c : readings) {
            const auto change = availability.reading(c == 'g');
            published += change ? (*change ? '1' : '0') : '.';
        }
        QTEST(published, "published");
    }

    void numbers_data()
    {
        QTest::addColumn<QString>("multiplier");
        QTest::addColumn<int>("raw");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("precision");
        QTest::newRow("1") << "1" << 1023 << QByteArray("1023") << 0;
        QTest::newRow("0.01") << "0.01" << 512 << QByteArray("5.12") << 2;
        QTest::newRow("0.01, whole result") << "0.01" << 700 << QByteArray("7") << 2;
        QTest::newRow("0.1 (no exact double)") << "0.1" << 3 << QByteArray("0.3") << 1;
        QTest::newRow("2.5") << "2.5" << 3 << QByteArray("7.5") << 1;
        QTest::newRow("0.125") << "0.125" << 3 << QByteArray("0.375") << 3;
        QTest::newRow("trailing zeros") << "0.0100" << 512 << QByteArray("5.12") << 2;
        QTest::newRow("negative") << "-0.5" << 3 << QByteArray("-1.5") << 1;
        QTest::newRow("empty text") << "" << 512 << QByteArray("0") << 0;
        QTest::newRow("tiny") << "1e-9" << 1000 << QByteArray("1E-06") << 6;
    }

    void numbers()
    {
        QFETCH(QString, multiplier);
        QFETCH(int, raw);
        const double m = LeadingNumber(multiplier);
        QTEST(valueText(raw, m), "value");
        QTEST(displayPrecision(m), "precision");
    }

    void ids_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("controller");
        QTest::addColumn<QString>("gateway");
        QTest::newRow("default prefix") << "zomar" << "192.168.2.99" << "zomar_192_168_2_99" << "zomar_gateway";
        QTest::newRow("site prefix") << "zomar/site-a" << "10.0.0.1" << "zomar_site-a_10_0_0_1" << "zomar_site-a_gateway";
        QTest::newRow("accented prefix") << "üzem" << "10.0.0.1" << "_zem_10_0_0_1" << "_zem_gateway";
    }

    void ids()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, address);
        QTEST(controllerDiscoveryId(prefix, address), "controller");
        QTEST(gatewayDiscoveryId(prefix), "gateway");
    }

    void topics()
    {
        const Topics topics(QStringLiteral("site/a"), QStringLiteral("192.0.2.7"));
        QCOMPARE(topics.availability, QByteArray("site/a/192.0.2.7/availability"));
        QCOMPARE(topics.raw[3], QByteArray("site/a/192.0.2.7/input/3/raw"));
        QCOMPARE(topics.value[3], QByteArray("site/a/192.0.2.7/input/3/value"));
        QCOMPARE(topics.output[7], QByteArray("site/a/192.0.2.7/output/7"));
        QCOMPARE(topics.outputSet[7], QByteArray("site/a/192.0.2.7/output/7/set"));
        QCOMPARE(topics.outputs, QByteArray("site/a/192.0.2.7/outputs"));
        QCOMPARE(topics.outputsSet, QByteArray("site/a/192.0.2.7/outputs/set"));
        QCOMPARE(bridgeAvailabilityTopic("site/a"), QByteArray("site/a/bridge/availability"));
        QCOMPARE(discoveryTopic("homeassistant", "zomar_192_0_2_7"), QByteArray("homeassistant/device/zomar_192_0_2_7/config"));
        QVERIFY(isValidPrefix("zomar"));
        QVERIFY(isValidPrefix("site/a"));
        for (const char *bad : {"", "/zomar", "zomar/", "a//b", "zomar/+", "zomar/#"})
            QVERIFY2(!isValidPrefix(bad), bad);
    }

    // Every key is one Home Assistant documents, with the values this side promises.
    void controllerDocument_data()
    {
        QTest::addColumn<bool>("switches");
        QTest::newRow("writes allowed: sensors and switches") << true;
        QTest::newRow("read only: sensors alone") << false;
    }

    void controllerDocument()
    {
        QFETCH(bool, switches);
        const DiscoveryContext context{QStringLiteral("zomar"), QStringLiteral("1.0.1"), 315};
        const QJsonObject doc = QJsonDocument::fromJson(controllerDiscovery(context, kazan(switches))).object();
        QCOMPARE(undocumentedKeys(doc), QStringList());

        const QJsonObject dev = doc["dev"].toObject();
        QCOMPARE(dev["ids"].toArray(), QJsonArray{"zomar_192_0_2_7"});
        QCOMPARE(dev["name"].toString(), QStringLiteral("Kazán"));
        QCOMPARE(dev["mdl"].toString(), QStringLiteral("AD"));
        QCOMPARE(dev["sw"].toString(), QStringLiteral("1.0.5"));
        QCOMPARE(dev["via_device"].toString(), QStringLiteral("zomar_gateway"));
        QCOMPARE(doc["o"]["name"].toString(), QStringLiteral("zomar-gateway"));
        QCOMPARE(doc["avty_mode"].toString(), QStringLiteral("all"));
        QStringList availability;
        for (const QJsonValue entry : doc["avty"].toArray())
            availability << entry["t"].toString() + ' ' + entry["pl_avail"].toString() + ' '
                    + entry["pl_not_avail"].toString();
        QCOMPARE(availability, QStringList({"zomar/bridge/availability online offline",
                                            "zomar/192.0.2.7/availability online offline"}));

        const QJsonObject components = doc["cmps"].toObject();
        QCOMPARE(components.size(), switches ? 16 : 8);
        const QJsonObject pressure = components["input3"].toObject();
        QCOMPARE(pressure["p"].toString(), QStringLiteral("sensor"));
        QCOMPARE(pressure["name"].toString(), QStringLiteral("Nyomás"));
        QCOMPARE(pressure["unit_of_meas"].toString(), QStringLiteral("bar"));
        QCOMPARE(pressure["stat_cla"].toString(), QStringLiteral("measurement"));
        QCOMPARE(pressure["sug_dsp_prc"].toInt(), 2);
        QCOMPARE(pressure["exp_aft"].toInt(), 315);
        QCOMPARE(pressure["stat_t"].toString(), QStringLiteral("zomar/192.0.2.7/input/3/value"));
        QCOMPARE(pressure["uniq_id"].toString(), QStringLiteral("zomar_192_0_2_7_input3"));
        QVERIFY(!components["input0"].toObject().contains("unit_of_meas")); // no unit in the book: none claimed
        QCOMPARE(components["input0"]["name"].toString(), QStringLiteral("Bemenet 0"));
        QSet<QString> uniqueIds;
        for (const QJsonValue component : components)
            uniqueIds << component["uniq_id"].toString();
        QCOMPARE(uniqueIds.size(), components.size());
        if (!switches) {
            QVERIFY(!components.contains("output3"));
            return;
        }
        const QJsonObject valve = components["output3"].toObject();
        QCOMPARE(valve["p"].toString(), QStringLiteral("switch"));
        QCOMPARE(valve["name"].toString(), QStringLiteral("Szelep"));
        QCOMPARE(valve["cmd_t"].toString(), QStringLiteral("zomar/192.0.2.7/output/3/set"));
        QCOMPARE(valve["stat_t"].toString(), QStringLiteral("zomar/192.0.2.7/output/3"));
        QCOMPARE(valve["pl_on"].toString(), QStringLiteral("ON"));
        QCOMPARE(valve["pl_off"].toString(), QStringLiteral("OFF"));
        QCOMPARE(valve["opt"], QJsonValue(false));
        QCOMPARE(valve["ret"], QJsonValue(false));
    }

    void gatewayDocument()
    {
        const DiscoveryContext context{QStringLiteral("zomar/site-a"), QStringLiteral("1.0.1"), 315};
        const QJsonObject doc = QJsonDocument::fromJson(gatewayDiscovery(context, "zomar-gateway zomar/site-a")).object();
        QCOMPARE(undocumentedKeys(doc), QStringList());
        QCOMPARE(doc["dev"]["ids"].toArray(), QJsonArray{"zomar_site-a_gateway"});
        const QJsonObject connection = doc["cmps"]["connection"].toObject();
        QCOMPARE(connection["p"].toString(), QStringLiteral("binary_sensor"));
        QCOMPARE(connection["stat_t"].toString(), QStringLiteral("zomar/site-a/bridge/availability"));
        QCOMPARE(connection["pl_on"].toString(), QStringLiteral("online"));
        QCOMPARE(connection["pl_off"].toString(), QStringLiteral("offline"));
    }

    // The targets-line settings of the MQTT side.
    void targetSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("intervalMs");  // -1: not set
        QTest::addColumn<QString>("deadbands"); // "": not set
        QTest::addColumn<bool>("ok");
        QTest::newRow("interval, whole seconds") << "mqtt.interval" << "5" << 5000 << "" << true;
        QTest::newRow("interval, a fraction") << "mqtt.interval" << "0.25" << 250 << "" << true;
        QTest::newRow("interval too short") << "mqtt.interval" << "0.05" << -1 << "" << false;
        QTest::newRow("interval, a word") << "mqtt.interval" << "fast" << -1 << "" << false;
        QTest::newRow("interval, a sign") << "mqtt.interval" << "-5" << -1 << "" << false;
        QTest::newRow("one deadband for all") << "mqtt.deadband" << "4" << -1 << "4 4 4 4 4 4 4 4" << true;
        QTest::newRow("eight deadbands") << "mqtt.deadband" << "0,1,2,3,4,5,6,1023" << -1 << "0 1 2 3 4 5 6 1023"
                                         << true;
        QTest::newRow("three deadbands") << "mqtt.deadband" << "1,2,3" << -1 << "" << false;
        QTest::newRow("deadband too big") << "mqtt.deadband" << "1024" << -1 << "" << false;
        QTest::newRow("deadband, an empty one") << "mqtt.deadband" << "1,2,,4,5,6,7,8" << -1 << "" << false;
        QTest::newRow("unknown mqtt key") << "mqtt.intervall" << "5" << -1 << "" << false;
    }

    void targetSettings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, ok);
        Gateway::TargetSettings settings;
        QString error;
        QCOMPARE(Gateway::applySetting(settings, key, value, &error), ok);
        QCOMPARE(error.contains(key), !ok);
        QTEST(settings.mqttIntervalMs.value_or(-1), "intervalMs");
        QStringList deadbands;
        if (settings.mqttDeadbands)
            for (const int steps : *settings.mqttDeadbands)
                deadbands << QString::number(steps);
        QTEST(deadbands.join(' '), "deadbands");
    }

    // The MQTT options are the gateway's alone: the exporter refuses them as unknown.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("exporter");
        QTest::addColumn<QString>("error"); // a part of it; empty: accepted
        QTest::newRow("broker") << QStringList{"--mqtt.broker", "mqtt://127.0.0.1:1883"} << false << "";
        QTest::newRow("exporter refuses") << QStringList{"--mqtt.broker", "mqtt://127.0.0.1"} << true << "Unknown option";
        QTest::newRow("half seconds") << QStringList{"--mqtt.broker", "mqtt://h", "--mqtt.interval", "0.5"} << false << "";
        QTest::newRow("interval 0") << QStringList{"--mqtt.broker", "mqtt://h", "--mqtt.interval", "0"} << false
                                    << "--mqtt.interval takes seconds";
        QTest::newRow("deadband too big") << QStringList{"--mqtt.broker", "mqtt://h", "--mqtt.deadband", "1024"} << false
                                          << "--mqtt.deadband";
        QTest::newRow("bad URL") << QStringList{"--mqtt.broker", "http://h"} << false << "no mqtt://";
        QTest::newRow("password without broker") << QStringList{"--mqtt.password-file", "/x"} << false
                                                 << "need --mqtt.broker";
        QTest::newRow("wildcard prefix") << QStringList{"--mqtt.broker", "mqtt://h", "--mqtt.topic-prefix", "a/+"}
                                         << false << "--mqtt.topic-prefix";
        QTest::newRow("no discovery") << QStringList{"--mqtt.broker", "mqtt://h", "--mqtt.discovery-prefix", ""} << false
                                      << "";
        QTest::newRow("certificate without key") << QStringList{"--mqtt.broker", "mqtts://h", "--mqtt.cert-file", "c"}
                                                 << false << "go together";
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, exporter);
        QFETCH(QString, error);
        const Gateway::ParsedOptions parsed = Gateway::parseOptions(
            QStringList{"zomar-gateway"} + arguments, exporter ? Gateway::Role::Exporter : Gateway::Role::Gateway);
        QVERIFY2(error.isEmpty() ? parsed.error.isEmpty() : parsed.error.contains(error), qPrintable(parsed.error));
        QCOMPARE(Gateway::usageText(Gateway::Role::Exporter).contains("mqtt"), false);
        QVERIFY(Gateway::usageText(Gateway::Role::Gateway).contains("--mqtt.broker"));
    }
};

QTEST_GUILESS_MAIN(tst_MqttParts)
#include "tst_mqttparts.moc"
