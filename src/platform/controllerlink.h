#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The single datagram endpoint that talks to the current controller.
// A send goes to the host set just before it; replies arrive as datagramArrived,
// and only from the host and remote port last sent to: another sender's datagrams never arrive.
class ControllerLink : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setRemoteHost(const QString &host) = 0;
    // Sends one datagram to the remote host; false when it could not be sent.
    virtual bool send(const QByteArray &datagram) = 0;
    // Releases the endpoint; the next send binds the local port again.
    virtual void close() = 0;

Q_SIGNALS:
    void datagramArrived(const QByteArray &datagram);
    void errorOccurred(int number, const QString &description);
    void closed();
};
