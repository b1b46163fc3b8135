#pragma once

#include "core.h"
#include "replies.h"
#include "tcpserver.h"
#include "units.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <array>
#include <map>

namespace Modbus {

struct Options {
    QStringList listenAddresses; // empty: the Modbus side is off
    int timeoutMs = 1000;
    int maxAgeMs = 0;
    bool writeAll = false;
    QList<std::pair<QHostAddress, int>> allowWriteFrom; // networks whose clients may write
    int maxConnections = 64;
    int idleTimeoutMs = 60000;
};

// The Modbus TCP side of the gateway: each unit id is one controller, and each
// request one operation of the core, answered when that operation ends.
class Service : public QObject
{
    Q_OBJECT
public:
    Service(Gateway::Core &core, Options options, QObject *parent = nullptr);

    // Serves every listen address, before the core loads its targets; false with error.
    bool listen(QString *error);
    // Each listening port once, in the order of the listen addresses.
    const QList<quint16> &ports() const { return m_ports; }
    // The port bound for each listen address.
    const QList<quint16> &boundPorts() const { return m_bound; }

private:
    void handle(const Frame &frame);
    void answerReading(const Frame &frame, const QString &address, const Gateway::Reading &reading);
    void answerWrite(const Frame &frame, const Gateway::WriteResult &result);
    void fail(const Frame &frame, std::uint8_t exception);
    void targetsChanged();
    void metrics(std::vector<Gateway::MetricFamily> &families) const;
    bool mayWrite(const QHostAddress &client) const;

    Gateway::Core &m_core;
    Options m_options;
    Replies m_replies;
    TcpServer m_server;
    QList<quint16> m_ports;
    QList<quint16> m_bound;
    UnitMap m_units;
    QHash<QString, std::array<double, 8>> m_multipliers; // by address, from the book
    std::map<int, quint64> m_requests;   // by function code
    std::map<int, quint64> m_exceptions; // by exception code
};

} // namespace Modbus
