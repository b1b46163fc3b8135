/*
 * Runs Modbus TCP connections on nonblocking sockets watched by QSocketNotifier in the Qt event
 * loop. accept gives each client a Connection with a reader, a writer enabled only while output
 * waits, and an idle timer. readable fills its input buffer, and next cuts whole MBAP frames from
 * it for the handler. Each answer, given now or later, goes through answer into the output buffer;
 * writable drains it and calls next to release frames held back. Connections are looked up by id
 * at every step, because the handler or a failed send can close one at any moment.
 */
#include "tcpserver.h"

#include "listenaddress.h"

#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Modbus {

namespace {
constexpr int HeaderSize = 7;
// A connection holds at most this much input not yet handed over: two whole frames.
constexpr int ReadLimit = 2 * MaxFrame;
// Requests of one connection under way at once (Modbus TCP pairs answers by transaction id), and the
// answers it may leave unread; beyond either, it is read no further until it catches up.
constexpr int MaxPending = 8;
// 8 × 260 = 2080 bytes of unwritten answers stop dispatch on that connection until they drain.
constexpr int OutLimit = MaxPending * MaxFrame;
// Caps accepts per listener activation; connections still waiting keep the listener readable and
// come in on its next activation.
constexpr int AcceptsPerPass = 64;

// Milliseconds from CLOCK_MONOTONIC, so idle times ignore wall-clock changes: 5 s and 250000000 ns
// give 5250.
qint64 monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

QHostAddress peerOf(const sockaddr_storage &address)
{
    QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    // A dual-stack listener reports IPv4 clients as IPv4-mapped IPv6 addresses; these become plain
    // IPv4, so subnet checks and logs see IPv4.
    return mapped && peer.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(v4) : peer;
}
} // namespace

// Owned by m_connections. Its notifiers and timer are children of the server, and close deletes
// them.
struct TcpServer::Connection {
    quint64 id = 0;
    int fd = -1;
    QHostAddress peer;
    quint16 localPort = 0;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    QTimer *idle = nullptr; // runs all the time; when it fires, the connection's quiet time decides
    qint64 quietSinceMs = 0; // the last moment it had no request under way
    QByteArray in;      // read, not yet handed over
    QByteArray out;     // answered, not yet written
    int pending = 0;    // frames with the handler
    bool dispatching = false; // next() is handing frames over
};

TcpServer::TcpServer(int maxConnections, int idleTimeoutMs, Handler handler, Log log, QObject *parent)
    : QObject(parent), m_maxConnections(maxConnections), m_idleTimeoutMs(idleTimeoutMs), m_handler(std::move(handler)),
      m_log(std::move(log))
{
}

TcpServer::~TcpServer()
{
    // Closes every descriptor; the connections' notifiers and timers go with the server as its
    // children.
    for (auto &[id, connection] : m_connections)
        ::close(connection->fd);
    for (const auto &[fd, notifier] : m_listeners) {
        delete notifier;
        ::close(fd);
    }
}

quint16 TcpServer::listen(const QString &address, QString *error)
{
    auto listen = parseListenAddress(QStringLiteral("--modbus.listen-address"), address, error);
    if (!listen)
        return 0;
    sockaddr_storage &storage = listen->socket;
    // Nonblocking, so the accept loop ends with an error once no connection waits, instead of
    // blocking.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    // The first failing step ends the chain with its errno. An IPv6 wildcard clears IPV6_V6ONLY so
    // it also takes IPv4 clients; any other IPv6 address serves IPv6 only.
    const bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
        && (storage.ss_family != AF_INET6
            || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, listen->anyHost ? &off : &on, sizeof on) == 0)
        && ::bind(fd, reinterpret_cast<const sockaddr *>(&storage), listen->size) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (!bound) {
        *error = QStringLiteral("cannot serve Modbus on %1 (%2)").arg(address, QString::fromLocal8Bit(std::strerror(errno)));
        if (errno == EACCES && listen->port < 1024)
            *error += QStringLiteral(": ports below 1024 need CAP_NET_BIND_SERVICE");
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    // Reads back the bound address, so a requested port 0 reports the port the system chose.
    socklen_t size = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size);
    const quint16 boundPort = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                                                 : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    auto *notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    // Captures the listener's port, so every connection accepted there records which port it came
    // in on.
    connect(notifier, &QSocketNotifier::activated, this, [this, fd, boundPort] { accept(fd, boundPort); });
    m_listeners.append({fd, notifier});
    return boundPort;
}

void TcpServer::accept(int listener, quint16 port)
{
    for (int n = 0; n < AcceptsPerPass; ++n) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // none left, or the peer gave up meanwhile
        const QHostAddress peer = peerOf(address);
        // At the cap the connection is accepted only to be closed at once, so it does not linger
        // in the backlog; it is counted and logged.
        if (int(m_connections.size()) >= m_maxConnections) {
            ::close(fd);
            ++m_counters.refused;
            m_log(QStringLiteral("Modbus connection from %1 refused: %2 connections are open (--modbus.max-connections)")
                      .arg(peer.toString()).arg(m_connections.size()));
            continue;
        }
        // TCP_NODELAY sends each small answer without waiting to coalesce it.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++m_counters.accepted;
        auto connection = std::make_unique<Connection>();
        Connection &c = *connection;
        c.id = m_nextId++;
        c.fd = fd;
        c.peer = peer;
        c.localPort = port;
        c.reader = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        c.writer = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        // Enabled only when a send would block, so it does not fire endlessly on a socket that is
        // almost always writable.
        c.writer->setEnabled(false);
        c.idle = new QTimer(this);
        c.idle->setSingleShot(true);
        c.idle->setInterval(m_idleTimeoutMs);
        const quint64 id = c.id;
        // The lambdas capture the id, not the Connection, so a signal arriving after close finds
        // nothing and does nothing.
        connect(c.reader, &QSocketNotifier::activated, this, [this, id] {
            if (const auto found = m_connections.find(id); found != m_connections.end())
                readable(*found->second);
        });
        connect(c.writer, &QSocketNotifier::activated, this, [this, id] {
            if (const auto found = m_connections.find(id); found != m_connections.end())
                writable(*found->second);
        });
        connect(c.idle, &QTimer::timeout, this, [this, id] { idleCheck(id); });
        c.quietSinceMs = monotonicMs();
        c.idle->start();
        m_connections.emplace(id, std::move(connection));
    }
}

void TcpServer::readable(Connection &connection)
{
    char buffer[ReadLimit];
    // Reads no more than the room left, so in never exceeds 520 bytes: with 500 buffered, at most
    // 20 are read. A full buffer disables the reader until next removes a frame.
    const qsizetype room = ReadLimit - connection.in.size();
    if (room <= 0) {
        connection.reader->setEnabled(false);
        return;
    }
    const ssize_t got = ::recv(connection.fd, buffer, size_t(room), MSG_DONTWAIT);
    // 0 bytes means the peer shut down. Any error other than a retryable one also closes; both
    // count as closed by peer.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ++m_counters.closedByPeer;
        close(connection.id);
        return;
    }
    if (got > 0)
        connection.in.append(buffer, got);
    connection.reader->setEnabled(connection.in.size() < ReadLimit);
    next(connection.id);
}

// Hands over every whole frame while the connection has room for more requests under way; the
// handler may answer, or close the connection, before it returns.
void TcpServer::next(quint64 id)
{
    for (;;) {
        const auto found = m_connections.find(id);
        // Looked up on every pass, since the handler may have closed the connection.
        if (found == m_connections.end())
            return;
        Connection &connection = *found->second;
        // Stops during a hand-over, at 8 requests under way, at 2080 bytes of waiting answers, or
        // before a whole header arrives; answer and writable call next again later.
        if (connection.dispatching || connection.pending >= MaxPending || connection.out.size() >= OutLimit
            || connection.in.size() < HeaderSize)
            return;
        const auto byte = [&](int i) { return int(quint8(connection.in[i])); };
        const int protocol = byte(2) << 8 | byte(3);
        const int length = byte(4) << 8 | byte(5); // unit id and PDU
        // The length counts unit id and PDU and must be 2 to 254; 6 makes a 12-byte frame. Any
        // other length, or a nonzero protocol id, closes the connection, since the stream cannot
        // be resynchronised.
        if (protocol != 0 || length < 2 || length > MaxFrame - 6) {
            ++m_counters.closedMalformed;
            m_log(QStringLiteral("Modbus connection from %1 closed: a malformed MBAP header (protocol %2, length %3)")
                      .arg(connection.peer.toString()).arg(protocol).arg(length));
            close(id);
            return;
        }
        // Part of a frame waits for more input.
        if (connection.in.size() < 6 + length)
            return;
        const Frame frame{id, connection.peer, connection.localPort, connection.in.left(6 + length)};
        connection.in.remove(0, 6 + length);
        // Removing a frame made room, so a reader disabled at the limit resumes.
        connection.reader->setEnabled(true);
        // pending rises before the handler runs, so an answer given inside it balances.
        // dispatching makes the next() reached from answer through writable return at once,
        // letting this loop go on instead of recursing.
        ++connection.pending;
        connection.dispatching = true;
        m_handler(frame);
        // The handler may have closed the connection; only a surviving one is reset.
        if (const auto still = m_connections.find(id); still != m_connections.end())
            still->second->dispatching = false;
    }
}

void TcpServer::answer(quint64 id, const QByteArray &reply)
{
    const auto found = m_connections.find(id);
    // An answer for a connection already closed is dropped.
    if (found == m_connections.end())
        return;
    Connection &connection = *found->second;
    --connection.pending;
    if (reply.isEmpty()) {
        close(id);
        return;
    }
    connection.out += reply;
    // Quiet time restarts only when no request remains under way.
    if (connection.pending == 0)
        connection.quietSinceMs = monotonicMs();
    // Sends at once; what the socket cannot take waits for the writer.
    writable(connection);
}

void TcpServer::writable(Connection &connection)
{
    while (!connection.out.isEmpty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t sent = ::send(connection.fd, connection.out.constData(), size_t(connection.out.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            connection.writer->setEnabled(true);
            return;
        }
        // After close the Connection is destroyed, so nothing touches it afterwards.
        if (sent < 0) {
            ++m_counters.closedByPeer;
            close(connection.id);
            return;
        }
        // A partial send keeps the unsent tail for the next round.
        connection.out.remove(0, sent);
    }
    connection.writer->setEnabled(false);
    // Fully drained: dispatch resumes for frames the output limit held back.
    next(connection.id);
}

// Closes a connection quiet for the idle time; a request under way keeps it open. Marking the
// quiet time costs a clock read per answer, where stopping and starting the timer cost far more.
void TcpServer::idleCheck(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    Connection &connection = *found->second;
    const qint64 quietMs = monotonicMs() - connection.quietSinceMs;
    // A request under way rearms the full interval; otherwise only the rest: a 60000 ms timeout
    // after 45000 quiet waits 15000 more. Input alone never resets quiet time, so a client sending
    // only part of a frame is closed after the timeout.
    if (connection.pending > 0 || quietMs < m_idleTimeoutMs) {
        connection.idle->start(connection.pending > 0 ? m_idleTimeoutMs : int(m_idleTimeoutMs - quietMs));
        return;
    }
    ++m_counters.closedIdle;
    close(id);
}

void TcpServer::close(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // Taken out of the map first, so every later lookup by id fails, including in callbacks
    // already queued.
    const std::unique_ptr<Connection> connection = std::move(found->second);
    m_connections.erase(found);
    // This may run inside one of their own signals: they go once it has returned.
    connection->reader->setEnabled(false);
    connection->writer->setEnabled(false);
    connection->idle->stop();
    connection->reader->deleteLater();
    connection->writer->deleteLater();
    connection->idle->deleteLater();
    ::close(connection->fd);
}

} // namespace Modbus
