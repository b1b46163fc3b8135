#include "platform/udplink.h"

#include "platform/addresses.h"
#include "protocol/replyrule.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QScopedValueRollback>
#include <QUdpSocket>

UdpLink::UdpLink(quint16 remotePort, quint16 localPort, QObject *parent)
    : ControllerLink(parent), m_remotePort(remotePort), m_localPort(localPort)
{
}

UdpLink::~UdpLink()
{
    if (m_socket)
        m_socket->abort();
}

void UdpLink::setRemoteHost(const QString &host)
{
    // Set before every send, nearly always to the same text: parse it only when it changes.
    if (host == m_remoteHost)
        return;
    m_remoteHost = host;
    // Only dotted IPv4 text is a controller address; names are never looked up.
    m_remoteAddress = isUsableControllerAddress(host) ? QHostAddress(host) : QHostAddress();
}

bool UdpLink::ensureBound()
{
    if (m_socket && m_socket->state() == QAbstractSocket::BoundState)
        return true;
    if (!m_socket) {
        m_socket = new QUdpSocket(this);
        // Replies come to this host's port 100, which no proxy relays; asking the system for one costs milliseconds.
        m_socket->setProxy(QNetworkProxy::NoProxy);
        connect(m_socket, &QUdpSocket::readyRead, this, &UdpLink::readPending);
        connect(m_socket, &QUdpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // A failed send or bind is reported to its caller; only the endpoint's own errors go out here.
            if (!m_inOwnCall)
                Q_EMIT errorOccurred(int(error), m_socket->errorString());
        });
    }
    const QScopedValueRollback guard(m_inOwnCall, true);
    if (!m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), m_localPort)) {
        m_lastBindError = m_socket->errorString();
        m_socket->abort();
        return false;
    }
    m_lastBindError.clear();
    return true;
}

bool UdpLink::send(const QByteArray &datagram)
{
    if (m_remoteAddress.isNull())
        return false;
    if (!ensureBound())
        return false;
    const QScopedValueRollback guard(m_inOwnCall, true);
    if (m_socket->writeDatagram(datagram, m_remoteAddress, m_remotePort) != datagram.size())
        return false;
    m_sentTo = m_remoteAddress.toIPv4Address();
    return true;
}

void UdpLink::close()
{
    if (!m_socket)
        return;
    // Closing our own endpoint raises no close event, as with the original socket control.
    m_socket->abort();
}

void UdpLink::readPending()
{
    // A bounded batch per wake-up keeps the window responsive under a flood;
    // the socket reports the rest on the next pass of the event loop. A
    // notification can still come after close(): an unbound socket has nothing to read.
    for (int i = 0; i < ReadBatch && m_socket->state() == QAbstractSocket::BoundState
                    && m_socket->hasPendingDatagrams();
         ++i) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(65536);
        if (!datagram.isValid())
            break;
        bool isIpv4 = false;
        const quint32 sender = datagram.senderAddress().toIPv4Address(&isIpv4);
        if (!isIpv4 || !Protocol::isFromController(sender, quint16(datagram.senderPort()), m_sentTo, m_remotePort)) {
            ++m_strays;
            continue;
        }
        Q_EMIT datagramArrived(datagram.data());
    }
}
