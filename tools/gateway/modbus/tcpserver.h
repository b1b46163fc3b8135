#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <unordered_map>

class QSocketNotifier;

namespace Modbus {

// The largest frame: MBAP header (7 bytes) and a PDU of 253.
inline constexpr int MaxFrame = 260;

struct Frame {
    quint64 connection = 0;
    QHostAddress peer;    // IPv4 for IPv4 clients, also on a dual-stack socket
    quint16 localPort = 0; // the listening port the client came in on
    QByteArray bytes;     // the MBAP header and the PDU
};

struct ServerCounters {
    quint64 accepted = 0;
    quint64 refused = 0;     // past the connection cap: closed at once
    quint64 closedIdle = 0;
    quint64 closedMalformed = 0; // an MBAP header no Modbus TCP client sends
    quint64 closedByPeer = 0;
};

// Modbus TCP framing inside the Qt event loop. Each connection has its own
// buffer: half a frame, or nothing, from one client holds up no other. Every
// whole frame goes to the handler, up to eight of one connection at a time,
// and each answer goes out as soon as it comes (the client pairs them by
// transaction id). Beyond that, or while its answers go unread, a connection
// is read no further, so a client that floods is held back by TCP, not by memory.
class TcpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const Frame &)>;
    using Log = std::function<void(const QString &)>;

    TcpServer(int maxConnections, int idleTimeoutMs, Handler handler, Log log, QObject *parent = nullptr);
    ~TcpServer() override;

    // Listens on HOST:PORT ("0.0.0.0:502", "[::1]:502", ":502" for every address);
    // the port bound (0 picks one), or 0 with error.
    quint16 listen(const QString &address, QString *error);
    // The answer to one of the connection's frames; empty closes the connection. Ignored once it has gone.
    void answer(quint64 connection, const QByteArray &reply);

    const ServerCounters &counters() const { return m_counters; }
    int open() const { return int(m_connections.size()); }

private:
    struct Connection;
    void accept(int listener, quint16 port);
    void readable(Connection &connection);
    void writable(Connection &connection);
    void next(quint64 id);
    void idleCheck(quint64 id);
    void close(quint64 id);

    int m_maxConnections = 64;
    int m_idleTimeoutMs = 60000;
    Handler m_handler;
    Log m_log;
    QList<std::pair<int, QSocketNotifier *>> m_listeners;
    std::unordered_map<quint64, std::unique_ptr<Connection>> m_connections;
    quint64 m_nextId = 1;
    ServerCounters m_counters;
};

} // namespace Modbus
