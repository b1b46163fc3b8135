/*
 * Builds the privilege hint for ports below 1024 and finds a free UDP port by letting the system
 * pick one.
 */
#include "platform/ports.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QUdpSocket>

QString PortPrivilegeHint(quint16 lowestPort)
{
    return QStringLiteral("Ports below 1024 need a privilege: run 'sudo setcap cap_net_bind_service=+ep %1' "
                          "or 'sudo sysctl net.ipv4.ip_unprivileged_port_start=%2'")
        .arg(QCoreApplication::applicationFilePath())
        .arg(lowestPort);
}

quint16 freeUdpPort()
{
    QUdpSocket probe;
    // Port 0 lets the system choose a free port; the probe closes on return, so another socket may
    // take that port before the caller binds it.
    if (!probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0))
        return 0;
    return probe.localPort();
}
