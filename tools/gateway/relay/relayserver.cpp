/*
 * Serves local programs over a Unix SEQPACKET socket, relaying their requests to controllers
 * through Gateway::Core. listen binds and secures the socket. Its notifier drives accept, which
 * creates a Connection with its own notifier per program. Each frame goes through serve, which
 * decodes it, limits it, checks the address, then calls read or exchange. The completion lambda
 * encodes the result through answer. m_waiting counts requests in flight across all connections,
 * while each Connection counts its own. The counters are reported to the core as metric families
 * through metrics.
 */
#include "relayserver.h"

#include "maintenance/addressanswer.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Relay {

namespace {

// Frames taken from one connection per wake-up, so one busy program cannot starve the others.
constexpr int ReadBatch = 32;
// Used both as the listen queue length and as the most connections taken per accept wake-up.
constexpr int Backlog = 64;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closing a local socket with requests unread resets it, and the program loses the answer
// that says why: what it sent is read off first.
void closeTold(int fd)
{
    char frame[FrameSize + 1];
    // Reads at most 64 frames without blocking, so a program that keeps sending cannot hold the
    // close back.
    for (int i = 0; i < 64 && ::recv(fd, frame, sizeof frame, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// These names are the "result" label values of zomar_relay_requests_total. "unknown" covers only a
// value outside the enum.
const char *statusName(Status status)
{
    switch (status) {
    case Status::Answered: return "answered";
    case Status::NoAnswer: return "no_answer";
    case Status::Sent: return "sent";
    case Status::NotATarget: return "not_a_target";
    case Status::Busy: return "busy";
    case Status::BadRequest: return "bad_request";
    case Status::SendFailed: return "send_failed";
    case Status::Stopped: return "stopped";
    case Status::WrongVersion: return "wrong_version";
    case Status::Full: return "full";
    case Status::Malformed: return "malformed";
    case Status::WrongType: return "wrong_type";
    case Status::OutOfStep: return "out_of_step";
    }
    return "unknown";
}

// The program at the other end, for the log.
QString peerText(int fd)
{
    // SO_PEERCRED gives the pid and uid of the peer as they were when it connected. If the call
    // fails, a generic text is used.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return QStringLiteral("a program");
    return QStringLiteral("pid %1 (uid %2)").arg(credentials.pid).arg(credentials.uid);
}

void log(const QString &line)
{
    std::fprintf(stderr, "%s: relay: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
}

} // namespace

// One connected program. It owns fd until close. The context object ties queued requests to the
// connection's lifetime.
class Server::Connection : public QObject
{
public:
    Connection(int fd, QObject *parent) : QObject(parent), fd(fd), who(peerText(fd)) {}
    ~Connection() override { close(); }

    void close()
    {
        // The notifier is disabled before the descriptor is closed. A reused number must not wake
        // this connection's handler.
        if (notifier)
            notifier->setEnabled(false); // before the number can be handed out again
        if (fd >= 0)
            closeTold(fd);
        fd = -1;
        context.reset(); // requests still waiting are never sent
    }

    int fd = -1;
    QString who;
    QSocketNotifier *notifier = nullptr;
    int waiting = 0;    // requests taken and not answered yet
    int unanswered = 0; // of them, commands that go out even when the connection goes
    // The context of this connection's requests in the queue.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

// The metrics callback is registered with this as its owner object.
Server::Server(Gateway::Core &core, ServerOptions options, QObject *parent)
    : QObject(parent), m_core(core), m_options(std::move(options))
{
    m_core.addMetrics(this, [this](std::vector<Gateway::MetricFamily> &families) { metrics(families); });
}

Server::~Server()
{
    // Each connection's destructor closes its socket.
    for (Connection *connection : m_connections)
        delete connection;
    delete m_notifier;
    if (m_fd < 0)
        return;
    ::close(m_fd);
    const QByteArray path = QFile::encodeName(m_options.socketPath);
    struct stat status {};
    // The path is removed only if it is still the socket this server bound (same inode). A socket
    // put there since then is left alone.
    if (::lstat(path.constData(), &status) == 0 && quint64(status.st_ino) == m_inode)
        ::unlink(path.constData());
}

bool Server::listen(QString *error)
{
    const QByteArray path = QFile::encodeName(m_options.socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path of sizeof sun_path bytes or more is refused, so the zeroed address always keeps a
    // terminating NUL after the memcpy.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("--relay.socket: '%1' is %2").arg(m_options.socketPath,
            path.isEmpty() ? QStringLiteral("empty") : QStringLiteral("longer than a socket's path may be"));
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Resets m_fd to -1, so after a failed listen the destructor neither closes nor unlinks
    // anything.
    const auto failed = [&](const QString &why) {
        *error = QStringLiteral("relay socket %1: %2").arg(m_options.socketPath, why);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    };

    std::optional<gid_t> groupId;
    if (!m_options.group.isEmpty()) {
        const struct group *found = ::getgrnam(QFile::encodeName(m_options.group).constData());
        if (!found)
            return failed(QStringLiteral("there is no group '%1'").arg(m_options.group));
        groupId = found->gr_gid;
    }

    struct stat existing {};
    // An existing path is removed only if it is a socket and a connect to it is refused, which
    // means nothing listens there.
    if (::lstat(path.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return failed(QStringLiteral("the path exists and is no socket"));
        // A socket that refuses connections was left by a gateway that ended: it may go.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool inUse = probe >= 0
            && (::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
                || errno != ECONNREFUSED);
        if (probe >= 0)
            ::close(probe);
        if (inUse)
            return failed(QStringLiteral("another program listens there"));
        ::unlink(path.constData());
    }

    // The socket is non-blocking, so accept4 in accept returns EAGAIN once the queue is empty
    // instead of blocking.
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return failed(systemError(errno));
    // Made for the owner alone, then opened to the group: never wider, not even for a moment.
    const mode_t mask = ::umask(0177);
    // With umask 0177, bind creates the socket file with mode 0600. errno is saved at once, before
    // the next call.
    const int bound = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(mask);
    if (bound != 0)
        return failed(systemError(bindError));
    struct stat made {};
    ::lstat(path.constData(), &made);
    // The inode is remembered for the destructor's check that the path is still this socket.
    m_inode = quint64(made.st_ino);
    if (groupId && ::chown(path.constData(), uid_t(-1), *groupId) != 0)
        return failed(QStringLiteral("cannot give it to the group '%1': %2").arg(m_options.group, systemError(errno)));
    // The mode is set to owner and group read/write before listen, so no program can connect
    // before the permissions are final.
    if (::chmod(path.constData(), 0660) != 0 || ::listen(m_fd, Backlog) != 0)
        return failed(systemError(errno));
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Server::accept);
    return true;
}

void Server::accept()
{
    for (int i = 0; i < Backlog; ++i) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The pending connection stays readable, and the notifier would fire again at once. It is
        // therefore paused for 100 ms, and the error is logged only on the first failure of a run.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            // The connection stays in the backlog: try again shortly instead of spinning on it.
            if (!m_starved)
                log(QStringLiteral("cannot take a connection: %1").arg(systemError(errno)));
            m_starved = true;
            m_notifier->setEnabled(false);
            QTimer::singleShot(100, this, [this] { m_notifier->setEnabled(true); });
            return;
        }
        if (fd < 0)
            return; // nothing more now (or a connection that went before it was taken)
        // A successful accept ends the run, so the next shortage is logged again.
        m_starved = false;
        if (int(m_connections.size()) >= m_options.maxConnections) {
            // Told and closed at once, never left connected and unserved.
            ++m_counters.refused;
            log(QStringLiteral("refused %1: %2 programs are connected already").arg(peerText(fd))
                    .arg(m_connections.size()));
            // The Full answer carries id 0, since no request has been read yet.
            const QByteArray frame = encodeAnswer(Answer{0, Status::Full, 0, 0, {}});
            [[maybe_unused]] const auto sent =
                ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            closeTold(fd);
            continue;
        }
        ++m_counters.accepted;
        auto *connection = new Connection(fd, this);
        m_connections.push_back(connection);
        m_core.log(QStringLiteral("relay: %1 connected").arg(connection->who));
        // The notifier is a child of the connection, so it is deleted together with it.
        connection->notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, connection);
        connect(connection->notifier, &QSocketNotifier::activated, connection, [this, connection] {
            // Stops once serve has dropped the connection (fd -1). drop uses deleteLater, so
            // connection is still valid inside this loop.
            for (int n = 0; n < ReadBatch && connection->fd >= 0; ++n) {
                char frame[FrameSize + 1];
                // MSG_TRUNC: the message's own length, however much of it fits.
                const ssize_t size = ::recv(connection->fd, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC);
                if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return;
                // Zero means the program closed its end. Any other error also ends the connection.
                if (size <= 0)
                    return drop(connection, nullptr);
                serve(connection, QByteArray(frame, int(std::min<ssize_t>(size, FrameSize + 1))));
            }
        });
    }
}

void Server::drop(Connection *connection, const char *reason)
{
    m_core.log(QStringLiteral("relay: %1 %2").arg(connection->who,
                                                   reason ? QStringLiteral("dropped: ") + QLatin1String(reason)
                                                          : QStringLiteral("went")));
    // Only requests whose callbacks die with the connection's context are written off here.
    // Unanswered commands keep running and decrement m_waiting themselves. For example, with
    // waiting 3 and unanswered 1, m_waiting drops by 2.
    m_waiting -= connection->waiting - connection->unanswered;
    connection->close();
    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), connection));
    // deleteLater is used because drop can be reached from the connection's own notifier lambda.
    connection->deleteLater();
}

void Server::answer(Connection *connection, const Answer &answer)
{
    // Every answer is counted by its status, even one that can no longer be delivered.
    ++m_counters.requests[quint8(answer.status)];
    if (!connection || connection->fd < 0)
        return; // a command without an answer whose program has gone
    const QByteArray frame = encodeAnswer(answer);
    // A program that does not take its answers costs only itself.
    if (::send(connection->fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT) != frame.size()) {
        const bool slow = errno == EAGAIN || errno == EWOULDBLOCK;
        if (slow)
            ++m_counters.droppedSlow;
        drop(connection, slow ? "it does not take its answers" : "the connection failed");
    }
}

bool Server::reachable(quint32 address, QString *controller) const
{
    const QHostAddress host(address);
    *controller = host.toString();
    if (!m_options.anyController)
        return m_core.targets().find(*controller) != nullptr;
    // The address is in host order, high byte first. For example, 0xC0A80105 gives 192.168.1.5.
    const std::array<std::uint8_t, 4> octets{std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                                             std::uint8_t(address >> 8), std::uint8_t(address)};
    if (!IsAssignableAddress(octets))
        return false;
    // A restart sent to a network's broadcast address would reach every controller on it.
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // An address that is a broadcast address of any local interface is refused.
    return std::none_of(interfaces.begin(), interfaces.end(), [&](const QNetworkInterface &interface) {
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const QNetworkAddressEntry &entry) { return entry.broadcast() == host; });
    });
}

// The checks run in this order: frame decoding, the per-connection limit, the address, and then
// dispatch by kind.
void Server::serve(Connection *connection, const QByteArray &frame)
{
    const DecodedRequest decoded = decodeRequest(frame);
    switch (decoded.fault) {
    case Fault::None:
        break;
    case Fault::Framing:
        ++m_counters.droppedMalformed;
        return drop(connection, "it sent no frame of the relay");
    case Fault::WrongVersion:
        answer(connection, Answer{0, Status::WrongVersion, 0, 0, {}});
        // answer may already have dropped the connection after a failed send. This check keeps it
        // from being dropped twice.
        if (connection->fd >= 0)
            drop(connection, "it speaks another version");
        return;
    case Fault::Field:
        return answer(connection, Answer{decoded.request.id, Status::BadRequest, 0, 0, {}, Version, decoded.request.kind});
    }
    const Request &request = decoded.request;
    if (connection->waiting >= m_options.maxWaiting)
        return answer(connection, Answer{request.id, Status::Busy, 0, 0, {}, Version, request.kind});
    QString controller;
    if (!reachable(request.address, &controller)) {
        m_core.log(QStringLiteral("relay: %1 asked %2, which is no target").arg(connection->who, controller));
        return answer(connection, Answer{request.id, Status::NotATarget, 0, 0, {}, Version, request.kind});
    }
    // Both counts rise before dispatch. Each completion lambda lowers them again.
    ++connection->waiting;
    ++m_waiting;
    // The QPointer becomes null once the connection is deleted. The fd check also skips a
    // connection that is closed but not yet deleted, whose counts drop has already written off.
    const QPointer<Connection> asker(connection);
    if (request.kind == Kind::Reading) {
        read(controller, request.attemptMs, connection->context.get(),
             [this, asker, id = request.id](const Gateway::Reading &result) {
                 --m_waiting;
                 if (asker && asker->fd >= 0)
                     --asker->waiting;
                 Answer reply{id, Status::NoAnswer, 0, 0, {}, Version, Kind::Reading};
                 // Seconds are converted to milliseconds, and a negative duration is clamped to 0.
                 reply.durationMs = quint32(std::max(0.0, result.durationSeconds * 1000));
                 switch (result.failure) {
                 case Gateway::Failure::None:
                     reply.status = Status::Answered;
                     // Absent outputs or inputs are sent as zeros.
                     reply.outputs = result.outputs.value_or(0);
                     reply.inputs = result.raw.value_or(std::array<int, 8>{});
                     break;
                 case Gateway::Failure::Timeout: reply.status = Status::NoAnswer; break;
                 case Gateway::Failure::MalformedReply: reply.status = Status::Malformed; break;
                 case Gateway::Failure::WrongType: reply.status = Status::WrongType; break;
                 case Gateway::Failure::OutOfStep: reply.status = Status::OutOfStep; break;
                 }
                 answer(asker, reply);
             });
        return;
    }
    const bool unanswered = isUnanswered(request.command);
    if (unanswered) {
        // A restart or an address change takes the controller away for a while: always worth a line.
        ++connection->unanswered;
        log(QStringLiteral("%1 sends %2 to %3").arg(connection->who, QString::fromLatin1(request.command.toHex(' ')),
                                                    controller));
    }
    // What has no answer goes out even if its program has gone: the window closes right after an address change.
    exchange(request.address, request.command, request.attemptMs, request.retries,
             unanswered ? static_cast<QObject *>(this) : connection->context.get(),
             [this, asker, unanswered, id = request.id](const Exchange::Result &result) {
                 --m_waiting;
                 if (asker && asker->fd >= 0) {
                     --asker->waiting;
                     if (unanswered)
                         --asker->unanswered;
                 }
                 Answer reply{id, Status::NoAnswer, result.attempts, quint32(std::max(0.0, result.roundTripMs * 1000)),
                              {}};
                 switch (result.outcome) {
                 case Exchange::Outcome::Answered:
                     // A command that expects no reply reports Sent when it went out, not
                     // Answered.
                     reply.status = unanswered ? Status::Sent : Status::Answered;
                     reply.reply = result.reply;
                     break;
                 case Exchange::Outcome::NoAnswer:
                 // An Unsure outcome is reported to the program as NoAnswer.
                 case Exchange::Outcome::Unsure: reply.status = Status::NoAnswer; break;
                 case Exchange::Outcome::SendFailed: reply.status = Status::SendFailed; break;
                 case Exchange::Outcome::Stopped: reply.status = Status::Stopped; break;
                 case Exchange::Outcome::NotATarget: reply.status = Status::NotATarget; break;
                 // A request the core refused is reported as Busy.
                 case Exchange::Outcome::Refused: reply.status = Status::Busy; break;
                 }
                 answer(asker, reply);
             });
}

void Server::exchange(quint32 address, const QByteArray &command, int attemptMs, int retries, QObject *context,
                      Done done)
{
    // The third field asks for a reply unless the command is one of the unanswered ones. The total
    // budget covers every attempt: for example, 500 ms with 2 retries gives 1500 ms.
    m_core.exchange(Gateway::ExchangeRequest{QHostAddress(address).toString(), command, !isUnanswered(command),
                                             attemptMs * (retries + 1), QStringLiteral("relay")},
                    context, std::move(done));
}

void Server::read(const QString &address, int budgetMs, QObject *context, ReadDone done)
{
    m_core.read(Gateway::ReadRequest{address, Gateway::Depth::Full, budgetMs, 0, QStringLiteral("relay")}, context,
                std::move(done));
}

void Server::metrics(std::vector<Gateway::MetricFamily> &families) const
{
    families.insert(families.end(), {
        {"zomar_relay_connections", "gauge", "Programs connected to the local relay now.",
         {{{}, double(m_connections.size())}}},
        {"zomar_relay_connections_total", "counter", "Connections the local relay took.",
         {{{}, double(m_counters.accepted)}}},
        {"zomar_relay_connections_refused_total", "counter",
         "Connections closed at once because as many programs as allowed were connected.",
         {{{}, double(m_counters.refused)}}},
        {"zomar_relay_connections_dropped_total", "counter", "Connections the relay closed on its side.",
         {{{{"reason", QStringLiteral("malformed")}}, double(m_counters.droppedMalformed)},
          {{{"reason", QStringLiteral("slow")}}, double(m_counters.droppedSlow)}}},
        {"zomar_relay_requests_waiting", "gauge", "Requests taken from programs and not answered yet.",
         {{{}, double(m_waiting)}}},
    });
    Gateway::MetricFamily requests{"zomar_relay_requests_total", "counter",
                                   "Requests of programs to the local relay, by how they ended.", {}};
    // m_counters.requests is indexed by the numeric status, from 0 through LastStatus inclusive.
    for (quint8 status = 0; status <= LastStatus; ++status) {
        if (Status(status) != Status::Full) // no request: a connection refused
            requests.samples.push_back(
                {{{"result", QString::fromLatin1(statusName(Status(status)))}}, double(m_counters.requests[status])});
    }
    families.push_back(std::move(requests));
}

} // namespace Relay
