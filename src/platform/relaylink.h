#pragma once

#include "platform/controllerlink.h"
#include "platform/relayclient.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>

// ControllerLink through the gateway's relay, for a machine where the gateway
// holds UDP port 100. Each send is one request to the controller of the host
// set before it, answered at most once; as over UDP, only the answers of the
// controller asked last arrive, and whatever gets no answer is simply lost.
class RelayLink : public ControllerLink
{
    Q_OBJECT
public:
    // How long the gateway waits for each reply; the window itself never times out a query.
    static constexpr int AttemptMs = 1000;

    explicit RelayLink(const QString &path, QObject *parent = nullptr);

    void setRemoteHost(const QString &host) override;
    bool send(const QByteArray &datagram) override;
    void close() override;

    QString path() const { return m_client.path(); }
    // Why the last connection attempt failed ("" when it did not), for the start-up hint.
    QString lastConnectError() const { return m_lastConnectError; }
    // Answers dropped because they came from another controller than the one asked last.
    quint64 strayCount() const { return m_strays; }

Q_SIGNALS:
    // What the window cannot show and a user should learn once (standard error): a
    // controller the gateway does not relay to, a lost connection, another relay version.
    void notice(const QString &line);

private:
    void take(const Relay::Answer &answer);
    void noticeOnce(const QString &line);

    RelayClient m_client;
    QString m_remoteHost;
    QHostAddress m_remoteAddress; // null when m_remoteHost is no usable controller address
    QHostAddress m_sentTo;        // the controller asked last: only its answers are replies
    QHash<quint32, quint32> m_asked; // request id to the controller's address, until answered
    quint32 m_nextId = 1;
    quint64 m_strays = 0;
    QString m_lastConnectError;
    QSet<QString> m_noticed;
};
