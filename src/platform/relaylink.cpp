#include "platform/relaylink.h"

#include "platform/addresses.h"
#include "protocol/commands.h"

RelayLink::RelayLink(const QString &path, QObject *parent) : ControllerLink(parent), m_client(path)
{
    connect(&m_client, &RelayClient::answered, this, &RelayLink::take);
    connect(&m_client, &RelayClient::lost, this, [this] {
        // What was asked and not answered is lost, as datagrams are; the next send connects again.
        m_asked.clear();
        Q_EMIT notice(m_client.error());
    });
}

void RelayLink::setRemoteHost(const QString &host)
{
    if (host == m_remoteHost)
        return;
    m_remoteHost = host;
    m_remoteAddress = isUsableControllerAddress(host) ? QHostAddress(host) : QHostAddress();
}

bool RelayLink::send(const QByteArray &datagram)
{
    if (m_remoteAddress.isNull() || datagram.size() != Protocol::DatagramSize)
        return false;
    const bool wasOpen = m_client.isOpen();
    const quint32 id = m_nextId++;
    if (!m_client.send(Relay::Request{id, m_remoteAddress.toIPv4Address(), datagram, AttemptMs, 0})) {
        if (!wasOpen)
            m_lastConnectError = m_client.error();
        return false;
    }
    m_lastConnectError.clear();
    m_asked.insert(id, m_remoteAddress.toIPv4Address());
    m_sentTo = m_remoteAddress;
    return true;
}

void RelayLink::close()
{
    // As with the UDP endpoint: no close event, and nothing asked before arrives any more.
    m_client.close();
    m_asked.clear();
}

void RelayLink::take(const Relay::Answer &answer)
{
    if (answer.version != Relay::Version) {
        noticeOnce(QStringLiteral("the gateway's relay at %1 speaks version %2, this program version %3")
                       .arg(path()).arg(answer.version).arg(Relay::Version));
        return;
    }
    const auto asked = m_asked.constFind(answer.id);
    if (asked == m_asked.cend()) {
        if (answer.status == Relay::Status::Full)
            noticeOnce(QStringLiteral("the gateway's relay at %1 serves as many programs as it may").arg(path()));
        return;
    }
    const QHostAddress controller(*asked);
    m_asked.erase(asked);
    switch (answer.status) {
    case Relay::Status::Answered:
        // Another sender's datagrams never arrive: here, the answers to a controller asked before.
        if (controller != m_sentTo) {
            ++m_strays;
            return;
        }
        Q_EMIT datagramArrived(answer.reply);
        return;
    case Relay::Status::NotATarget:
        noticeOnce(QStringLiteral("the gateway relays only to its targets, and %1 is none of them")
                       .arg(controller.toString()));
        return;
    default:
        return; // lost, as a datagram that got no answer
    }
}

void RelayLink::noticeOnce(const QString &line)
{
    if (m_noticed.contains(line))
        return;
    m_noticed.insert(line);
    Q_EMIT notice(line);
}
