#pragma once

#include "program.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// The real programs an MQTT test runs: Debian's mosquitto broker on a loopback
// port of its own (never the system's service) and mosquitto_sub watching it.
// Each is stopped when it goes.

class Broker
{
public:
    // mosquitto with "listener PORT 127.0.0.1" (a free port when 0), no persistence, and
    // the extra lines (allow_anonymous true when they say nothing of it); false when it does not listen.
    bool start(const QString &directory, const QByteArray &extra = {}, quint16 port = 0);
    void stop();
    quint16 port() const { return m_port; }

private:
    Program m_process;
    quint16 m_port = 0;
};

// mosquitto_sub on every topic under filter: one "RETAIN TOPIC PAYLOAD" line per message.
class Watcher
{
public:
    bool start(quint16 port, const QByteArray &filter = "#", const QStringList &extra = {});
    void stop() { m_process.terminate(); }
    // Waits for a message; line is "TOPIC PAYLOAD" (matched whole, the retain flag aside).
    bool waitFor(const QByteArray &line, int timeoutMs = 10000);
    bool saw(const QByteArray &line);
    // Messages so far on the topic.
    int count(const QByteArray &topic);
    QList<QByteArray> lines();
    void clear();

private:
    Program m_process;
    qsizetype m_consumed = 0;
};

// The retained messages under filter now, by topic (mosquitto_sub --retained-only).
QMap<QByteArray, QByteArray> retainedMessages(quint16 port, const QByteArray &filter, const QStringList &extra = {});
// mosquitto_pub; true when it exited with 0.
bool publish(quint16 port, const QByteArray &topic, const QByteArray &payload, bool retain = false,
             const QStringList &extra = {});
