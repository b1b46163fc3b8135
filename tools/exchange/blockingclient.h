#pragma once

#include "hub.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>

namespace Exchange {

// One controller, one exchange at a time, waiting in a local event loop: the
// synchronous face of a Hub, or of the gateway's relay, for command-line programs.
class BlockingClient : public QObject
{
    Q_OBJECT
public:
    BlockingClient(Transport &transport, const QHostAddress &address, quint16 port, int timeoutMs, int retries,
                   QObject *parent = nullptr);

    // carriesOutputs: see Request.
    Result exchange(const QByteArray &command, bool carriesOutputs = false);
    // Sends a command that has no answer.
    Result sendOnly(const QByteArray &command);
    // Waits until the deadline passes or stop() is called; false when stopped.
    bool waitUntil(const QDeadlineTimer &deadline);

    // Ends the present wait; every later exchange ends as Stopped.
    void stop();
    bool stopped() const { return m_stopped; }

    // Attempts that got no answer, whether the exchange then succeeded or not.
    int lostExchanges() const { return m_lost; }
    const QList<double> &roundTripsMs() const { return m_roundTripsMs; }

Q_SIGNALS:
    void stopRequested();

private:
    Result run(const QByteArray &command, bool expectsReply, bool carriesOutputs);

    Transport &m_transport;
    QHostAddress m_address;
    quint16 m_port = 80;
    int m_timeoutMs = 500;
    int m_retries = 2;
    bool m_stopped = false;
    int m_lost = 0;
    QList<double> m_roundTripsMs;
};

} // namespace Exchange
