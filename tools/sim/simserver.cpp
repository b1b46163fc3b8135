#include "simserver.h"

#include "platform/ports.h"
#include "protocol/commands.h"
#include "simcontrol.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QTime>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>

namespace {

// A state change or an answer, on stdout at once so that a reading process sees it.
void printLine(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void printError(const QString &line)
{
    std::fprintf(stderr, "zomar-sim: %s\n", qPrintable(line));
}

QString endpoint(const QHostAddress &address, quint16 port)
{
    return address.toString() + ':' + QString::number(port);
}

char letterOf(Protocol::CommandKind kind)
{
    using Kind = Protocol::CommandKind;
    switch (kind) {
    case Kind::VersionQuery: return 'V';
    case Kind::OutputStateQuery: return 'B';
    case Kind::HighBitsQuery: return 'E';
    case Kind::LowByteQuery: return 'A';
    case Kind::AddressChange: return 'I';
    case Kind::ControllerRestart: return 'R';
    case Kind::Unknown: break;
    }
    return '?';
}

QString bindFailure(const QUdpSocket &socket, const QHostAddress &address, quint16 port)
{
    QString cause = socket.errorString();
    if (socket.error() == QAbstractSocket::SocketAccessError && port < 1024)
        cause = QStringLiteral("no permission. ") + PortPrivilegeHint(port)
            + QStringLiteral(", or use --port above 1023");
    else if (socket.error() == QAbstractSocket::AddressInUseError)
        cause = QStringLiteral("the port is in use (another simulator?)");
    return QStringLiteral("cannot bind %1: %2").arg(endpoint(address, port), cause);
}

} // namespace

SimServer::SimServer(const SimOptions &options, QObject *parent) : QObject(parent), m_options(options)
{
    for (const SimControllerSetup &setup : options.controllers)
        m_stations.push_back({SimController(setup.config), setup.replyDelayMs});
    m_clock.start();
}

bool SimServer::start()
{
    if (m_options.verbose)
        std::fprintf(stderr, "seed %u\n", m_options.seed);
    for (Station &station : m_stations) {
        if (!bind(station))
            return false;
    }
    if (m_options.controlPort < 0)
        return true;
    m_control = new QUdpSocket(this);
    if (!m_control->bind(QHostAddress::LocalHost, quint16(m_options.controlPort))) {
        printError(bindFailure(*m_control, QHostAddress(QHostAddress::LocalHost), quint16(m_options.controlPort)));
        return false;
    }
    connect(m_control, &QUdpSocket::readyRead, this, &SimServer::readControl);
    printLine("control " + endpoint(m_control->localAddress(), m_control->localPort()));
    return true;
}

bool SimServer::bind(Station &station)
{
    auto *socket = new QUdpSocket(this);
    const QHostAddress &address = station.controller.address();
    if (!socket->bind(address, quint16(m_options.port))) {
        printError(bindFailure(*socket, address, quint16(m_options.port)));
        delete socket;
        return false;
    }
    station.socket = socket;
    // Port 0 picks a free port once; every controller, and every new address, then shares it.
    if (m_options.port == 0)
        m_options.port = socket->localPort();
    connect(socket, &QUdpSocket::readyRead, this, [this, &station] { readDatagrams(station); });
    printLine("listening " + endpoint(address, socket->localPort()));
    return true;
}

void SimServer::readDatagrams(Station &station)
{
    QUdpSocket *socket = station.socket;
    while (socket == station.socket && socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        const QHostAddress peer = datagram.senderAddress();
        const char letter = letterOf(Protocol::decodeCommand(datagram.data()).kind);
        if (m_options.verbose)
            log(endpoint(peer, quint16(datagram.senderPort())), endpoint(socket->localAddress(), socket->localPort()),
                letter, datagram.data());

        SimController &controller = station.controller;
        const QHostAddress address = controller.address();
        const std::uint8_t outputs = controller.outputs();
        const qint64 silentUntil = controller.silentUntilMs();
        const auto reply = controller.handle(datagram.data(), m_clock.elapsed());
        if (controller.outputs() != outputs)
            printLine(QStringLiteral("outputs %1 %2").arg(controller.address().toString()).arg(controller.outputs()));
        if (controller.address() != address)
            moveStation(station, address);
        else if (controller.silentUntilMs() != silentUntil)
            printLine("restart " + address.toString());

        if (!reply || !peer.isLoopback())
            continue;
        const quint16 peerPort = quint16(datagram.senderPort());
        if (station.replyDelayMs > 0)
            QTimer::singleShot(station.replyDelayMs, socket,
                               [=, this] { sendReply(socket, *reply, peer, peerPort, letter); });
        else
            sendReply(socket, *reply, peer, peerPort, letter);
    }
}

void SimServer::sendReply(QUdpSocket *socket, const QByteArray &reply, const QHostAddress &peer, quint16 peerPort,
                          char letter)
{
    if (m_options.verbose)
        log(endpoint(socket->localAddress(), socket->localPort()), endpoint(peer, peerPort), letter, reply);
    socket->writeDatagram(reply, peer, peerPort);
}

void SimServer::moveStation(Station &station, const QHostAddress &from)
{
    const QHostAddress to = station.controller.address();
    printLine(QStringLiteral("address %1 %2").arg(from.toString(), to.toString()));
    station.socket->deleteLater(); // the old address falls silent, pending delayed replies with it
    station.socket = nullptr;
    if (!to.isLoopback()) {
        printLine("silent " + to.toString());
        return;
    }
    const qint64 wait = std::max<qint64>(0, station.controller.silentUntilMs() - m_clock.elapsed());
    QTimer::singleShot(wait, this, [this, &station] { bind(station); });
}

void SimServer::readControl()
{
    std::vector<SimController *> controllers;
    for (Station &station : m_stations)
        controllers.push_back(&station.controller);
    while (m_control->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_control->receiveDatagram();
        if (!datagram.senderAddress().isLoopback())
            continue;
        const QString answer = runControlCommand(QString::fromUtf8(datagram.data()), controllers);
        m_control->writeDatagram(answer.toUtf8() + '\n', datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void SimServer::log(const QString &from, const QString &to, char letter, const QByteArray &bytes) const
{
    std::fprintf(stderr, "%s %s > %s %c %s\n", qPrintable(QTime::currentTime().toString("HH:mm:ss.zzz")),
                 qPrintable(from), qPrintable(to), letter, bytes.toHex(' ').constData());
}
