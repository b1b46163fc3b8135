#pragma once

#include "platform/controllerlink.h"

#include <QHostAddress>

class QUdpSocket;

// ControllerLink over a QUdpSocket. The application always uses remote port 80
// and local port 100; tests pass free ports.
class UdpLink : public ControllerLink
{
    Q_OBJECT
public:
    static constexpr quint16 ControllerPort = 80;
    static constexpr quint16 ClientPort = 100;
    // Datagrams read per wake-up, so a flood cannot starve the event loop.
    static constexpr int ReadBatch = 64;

    explicit UdpLink(quint16 remotePort = ControllerPort, quint16 localPort = ClientPort,
                     QObject *parent = nullptr);
    ~UdpLink() override;

    void setRemoteHost(const QString &host) override;
    bool send(const QByteArray &datagram) override;
    void close() override;

    quint16 localPort() const { return m_localPort; }
    // Datagrams dropped because they came from another address or port than the one last sent to.
    quint64 strayCount() const { return m_strays; }
    // Why the last bind failed ("" when it did not), for the start-up hint.
    QString lastBindError() const { return m_lastBindError; }

private:
    bool ensureBound();
    void readPending();

    quint16 m_remotePort;
    quint16 m_localPort;
    QString m_remoteHost;
    QHostAddress m_remoteAddress; // null when m_remoteHost is no usable controller address
    quint32 m_sentTo = 0;         // the controller asked last: only its address and port give replies
    quint64 m_strays = 0;
    QUdpSocket *m_socket = nullptr;
    QString m_lastBindError;
    bool m_inOwnCall = false;
};
