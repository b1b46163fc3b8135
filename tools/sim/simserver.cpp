/*
 * Serves the simulated controllers over UDP. start gives each station its own bound socket or,
 * above OwnSocketsUpTo stations, routes all of them through one socket on the any address, then
 * opens the control socket if one was asked for. Every datagram goes to handle, which logs it,
 * passes it to the station's SimController and prints output, address and restart changes on
 * stdout. handle then sends the reply at once or after the station's delay. On an address change
 * the station drops its old binding, its epoch voids pending delayed replies, and it binds again
 * once the controller's silence ends.
 */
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
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Gives the letter used in the log and in the stray test. Unknown gives '?'.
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
    // Access errors below port 1024 get the privilege hint and a port in use gets its own message.
    // Other errors keep Qt's text.
    if (socket.error() == QAbstractSocket::SocketAccessError && port < 1024)
        cause = QStringLiteral("no permission. ") + PortPrivilegeHint(port)
            + QStringLiteral(", or use --port above 1023");
    else if (socket.error() == QAbstractSocket::AddressInUseError)
        cause = QStringLiteral("the port is in use (another simulator?)");
    return QStringLiteral("cannot bind %1: %2").arg(endpoint(address, port), cause);
}

// One datagram from the given local address; QUdpSocket cannot pick the source of a socket bound to the any address.
void sendFrom(int fd, const QHostAddress &from, const QByteArray &data, const QHostAddress &to, quint16 port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(to.toIPv4Address());
    iovec part{const_cast<char *>(data.constData()), std::size_t(data.size())};
    // Room for exactly one IP_PKTINFO header. Its ipi_spec_dst sets the source address, so the
    // reply comes from the controller's address although the socket is bound to 0.0.0.0.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from.toIPv4Address());
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Up to this many controllers keep a socket each, as they always have.
constexpr std::size_t OwnSocketsUpTo = 253;

} // namespace

// Stations are appended to a deque, whose push_back keeps earlier references valid. Controller
// time counts from construction.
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
    // The first failing bind ends start with its line already printed on stderr.
    if (m_stations.size() > OwnSocketsUpTo) {
        if (!bindShared())
            return false;
    } else {
        for (Station &station : m_stations) {
            if (!bind(station))
                return false;
        }
    }
    // controlPort -1 means no control channel.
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

bool SimServer::bindShared()
{
    m_shared = new QUdpSocket(this);
    if (!m_shared->bind(QHostAddress::AnyIPv4, quint16(m_options.port))) {
        printError(bindFailure(*m_shared, QHostAddress(QHostAddress::AnyIPv4), quint16(m_options.port)));
        return false;
    }
    // Asks for a 4 MiB receive buffer (4 << 20 bytes), since every controller's queries queue on
    // this one socket.
    m_shared->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    // Port 0 is replaced by the port actually chosen, so logs and later binds use it.
    m_options.port = m_shared->localPort();
    connect(m_shared, &QUdpSocket::readyRead, this, &SimServer::readShared);
    for (Station &station : m_stations) {
        if (!bind(station))
            return false;
    }
    return true;
}

bool SimServer::bind(Station &station)
{
    const QHostAddress &address = station.controller.address();
    if (m_shared) {
        // In shared mode binding is only a map entry. A second station on the same address is
        // refused rather than replacing the first.
        if (m_byAddress.contains(address.toIPv4Address())) {
            printError(QStringLiteral("cannot bind %1: another controller answers there")
                           .arg(endpoint(address, quint16(m_options.port))));
            return false;
        }
        m_byAddress.insert(address.toIPv4Address(), &station);
        station.socket = m_shared;
        printLine("listening " + endpoint(address, quint16(m_options.port)));
        return true;
    }
    auto *socket = new QUdpSocket(this);
    if (!socket->bind(address, quint16(m_options.port))) {
        printError(bindFailure(*socket, address, quint16(m_options.port)));
        delete socket;
        return false;
    }
    station.socket = socket;
    // Port 0 picks a free port once; every controller, and every new address, then shares it.
    if (m_options.port == 0)
        m_options.port = socket->localPort();
    // The lambda keeps a reference to the station, which stays valid because the deque is only
    // appended to.
    connect(socket, &QUdpSocket::readyRead, this, [this, &station] { readDatagrams(station); });
    printLine("listening " + endpoint(address, socket->localPort()));
    return true;
}

void SimServer::readDatagrams(Station &station)
{
    QUdpSocket *socket = station.socket;
    // Stops when the station's socket changes. A datagram handled here can move the station and
    // schedule this socket for deletion, so the rest of its queue is left unread.
    while (socket == station.socket && socket->hasPendingDatagrams())
        handle(station, socket->receiveDatagram());
}

void SimServer::readShared()
{
    while (m_shared->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_shared->receiveDatagram();
        // Routes each datagram by its destination address. A datagram to an address that no
        // station answers on is dropped without a log line.
        if (Station *station = m_byAddress.value(datagram.destinationAddress().toIPv4Address()))
            handle(*station, datagram);
    }
}

void SimServer::handle(Station &station, const QNetworkDatagram &datagram)
{
    const QHostAddress peer = datagram.senderAddress();
    const char letter = letterOf(Protocol::decodeCommand(datagram.data()).kind);
    // No command, or a sender off loopback: nothing is answered, the log counts it.
    const bool stray = letter == '?' || !peer.isLoopback();
    m_strays += stray ? 1 : 0;
    if (m_options.verbose)
        log(endpoint(peer, quint16(datagram.senderPort())),
            endpoint(station.controller.address(), quint16(m_options.port)), letter, datagram.data(),
            stray ? m_strays : 0);

    // Address, outputs and silence are read before handle, so that any change they undergo can be
    // printed afterwards.
    QUdpSocket *socket = station.socket;
    SimController &controller = station.controller;
    const QHostAddress address = controller.address();
    const std::uint8_t outputs = controller.outputs();
    const qint64 silentUntil = controller.silentUntilMs();
    const auto reply = controller.handle(datagram.data(), m_clock.elapsed());
    if (controller.outputs() != outputs)
        printLine(QStringLiteral("outputs %1 %2").arg(controller.address().toString()).arg(controller.outputs()));
    // An address change is reported in place of a restart line.
    if (controller.address() != address)
        moveStation(station, address);
    else if (controller.silentUntilMs() != silentUntil)
        printLine("restart " + address.toString());

    // Only loopback senders get replies, but the controller has already seen the datagram and may
    // have changed state.
    if (!reply || !peer.isLoopback())
        return;
    const quint16 peerPort = quint16(datagram.senderPort());
    if (station.replyDelayMs > 0)
        QTimer::singleShot(station.replyDelayMs, socket, [=, this, &station, epoch = station.epoch] {
            if (station.epoch == epoch)
                sendReply(socket, address, *reply, peer, peerPort, letter);
        });
    else
        sendReply(socket, address, *reply, peer, peerPort, letter);
}

void SimServer::sendReply(QUdpSocket *socket, const QHostAddress &from, const QByteArray &reply,
                          const QHostAddress &peer, quint16 peerPort, char letter)
{
    if (m_options.verbose)
        log(endpoint(from, quint16(m_options.port)), endpoint(peer, peerPort), letter, reply);
    // The shared socket needs sendFrom to pick the source address, while an own socket has that
    // address from its bind.
    if (socket == m_shared)
        sendFrom(int(socket->socketDescriptor()), from, reply, peer, peerPort);
    else
        socket->writeDatagram(reply, peer, peerPort);
}

void SimServer::moveStation(Station &station, const QHostAddress &from)
{
    const QHostAddress to = station.controller.address();
    printLine(QStringLiteral("address %1 %2").arg(from.toString(), to.toString()));
    ++station.epoch; // the old address falls silent, pending delayed replies with it
    if (m_shared)
        m_byAddress.remove(from.toIPv4Address());
    else
        station.socket->deleteLater();
    station.socket = nullptr;
    // A non-loopback address is never bound, so the station stays without a socket and answers
    // nothing.
    if (!to.isLoopback()) {
        printLine("silent " + to.toString());
        return;
    }
    // Rebinds when the silence ends, and at once if it is already over. silentUntil 5000 at
    // elapsed 3000 waits 2000 ms.
    const qint64 wait = std::max<qint64>(0, station.controller.silentUntilMs() - m_clock.elapsed());
    QTimer::singleShot(wait, this, [this, &station] { bind(station); });
}

void SimServer::readControl()
{
    // Pointers to all controllers are gathered once per batch, and each datagram is one command
    // text.
    std::vector<SimController *> controllers;
    for (Station &station : m_stations)
        controllers.push_back(&station.controller);
    while (m_control->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_control->receiveDatagram();
        // Datagrams from off loopback get no answer.
        if (!datagram.senderAddress().isLoopback())
            continue;
        const QString answer = runControlCommand(QString::fromUtf8(datagram.data()), controllers);
        m_control->writeDatagram(answer.toUtf8() + '\n', datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void SimServer::log(const QString &from, const QString &to, char letter, const QByteArray &bytes, quint64 stray) const
{
    // One line per datagram: time of day, sender > receiver, command letter, bytes in hex, and the
    // stray count when it is nonzero.
    std::fprintf(stderr, "%s %s > %s %c %s%s\n", qPrintable(QTime::currentTime().toString("HH:mm:ss.zzz")),
                 qPrintable(from), qPrintable(to), letter, bytes.toHex(' ').constData(),
                 stray ? qPrintable(QStringLiteral(" (stray %1)").arg(stray)) : "");
}
