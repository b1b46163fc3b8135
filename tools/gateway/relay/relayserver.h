#pragma once

#include "core.h"
#include "protocol/relayframes.h"

#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <vector>

class QSocketNotifier;

namespace Relay {

struct ServerOptions {
    QString socketPath;
    QString group;              // the socket's group; empty: the gateway's own
    bool anyController = false; // not only the targets: any address a controller can have
    int maxConnections = 16;
    int maxWaiting = 8;         // requests of one connection not answered yet
};

// The local relay: the window and zomar-cli on the gateway's machine send a
// controller's address and a command over a Unix-domain seqpacket socket
// (mode 0660) and get that controller's reply, through the same queue as every
// other front-end. A connection that goes takes its requests still waiting
// with it; commands without an answer (restart, address change) go out anyway.
class Server : public QObject
{
    Q_OBJECT
public:
    Server(Gateway::Core &core, ServerOptions options, QObject *parent = nullptr);
    // Removes the socket, unless another has taken its place.
    ~Server() override;

    // Creates the socket; false with one line in error. A socket nobody listens on
    // any more is replaced; one in use, or a file that is no socket, is left alone.
    bool listen(QString *error);

    int connections() const { return int(m_connections.size()); }
    int waiting() const { return m_waiting; }

private:
    class Connection;
    using Done = std::function<void(const Exchange::Result &)>;
    using ReadDone = std::function<void(const Gateway::Reading &)>;

    void accept();
    void serve(Connection *connection, const QByteArray &frame);
    // Counts the request; answers it unless its program has gone (connection null or closed).
    void answer(Connection *connection, const Answer &answer);
    void drop(Connection *connection, const char *reason);
    bool reachable(quint32 address, QString *controller) const;
    // The two ways to the controllers, both through the core: one command and the reply of that
    // controller only, or the core's own reading of it.
    void exchange(quint32 address, const QByteArray &command, int attemptMs, int retries, QObject *context, Done done);
    void read(const QString &address, int budgetMs, QObject *context, ReadDone done);
    void metrics(std::vector<Gateway::MetricFamily> &families) const;

    Gateway::Core &m_core;
    ServerOptions m_options;
    int m_fd = -1;
    quint64 m_inode = 0; // of the socket this server made, so that it removes no other
    QSocketNotifier *m_notifier = nullptr;
    bool m_starved = false; // out of file descriptors: said once until a connection is taken again
    std::vector<Connection *> m_connections;
    int m_waiting = 0;

    struct Counters {
        quint64 accepted = 0;
        quint64 refused = 0; // past the connection cap
        std::array<quint64, LastStatus + 1> requests{}; // by the status of their answer
        quint64 droppedMalformed = 0; // a frame of no version of this protocol
        quint64 droppedSlow = 0;      // answers it did not take
    } m_counters;
};

} // namespace Relay
