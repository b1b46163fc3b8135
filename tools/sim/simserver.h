#pragma once

#include "simoptions.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <deque>

class QNetworkDatagram;
class QUdpSocket;

// The socket side of the simulator: one UDP socket per controller (or, for more
// than a few hundred, one socket on the any address that answers from the address
// each datagram was sent to), the control channel, the reply delay, the -v log on
// stderr and the state changes on stdout.
class SimServer : public QObject
{
    Q_OBJECT
public:
    explicit SimServer(const SimOptions &options, QObject *parent = nullptr);

    // Binds every controller and the control channel; false after one line on stderr.
    bool start();

private:
    struct Station {
        SimController controller;
        int replyDelayMs = 0;
        QUdpSocket *socket = nullptr; // the shared socket, or its own while it answers
        quint32 epoch = 0;            // counts address changes; delayed replies of an older one are dropped
    };

    bool bind(Station &station);
    bool bindShared();
    void readDatagrams(Station &station);
    void readShared();
    void handle(Station &station, const QNetworkDatagram &datagram);
    void sendReply(QUdpSocket *socket, const QHostAddress &from, const QByteArray &reply, const QHostAddress &peer,
                   quint16 peerPort, char letter);
    void moveStation(Station &station, const QHostAddress &from);
    void readControl();
    // stray: the running count of datagrams that are no command, 0 for a command.
    void log(const QString &from, const QString &to, char letter, const QByteArray &bytes, quint64 stray = 0) const;

    SimOptions m_options;
    std::deque<Station> m_stations; // the sockets' handlers hold references into it
    QUdpSocket *m_shared = nullptr;
    QHash<quint32, Station *> m_byAddress; // the shared socket's stations that answer
    QUdpSocket *m_control = nullptr;
    QElapsedTimer m_clock;
    quint64 m_strays = 0;
};
