#pragma once

#include "webconfig.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <cstdarg>
#include <functional>
#include <memory>

struct MHD_Daemon;
struct MHD_Connection;
class QTimer;

namespace Prometheus {

struct HttpRequest {
    QByteArray method;
    QString path;
    QString target;       // ?target=
    QString module;       // ?module=
    bool hasTarget = false;
    QString scrapeTimeout; // X-Prometheus-Scrape-Timeout-Seconds
    QObject *context = nullptr; // deleted once the client has gone: work for it may stop
};

struct HttpResponse {
    int status = 200;
    const char *contentType = "text/plain; charset=utf-8"; // a literal: it outlives the response
    QByteArray body;
};

// What the server holds for its clients, for /metrics.
struct HttpCounters {
    quint64 connections = 0;            // open now
    quint64 abandoned = 0;              // requests whose client closed before the answer
    quint64 checksWaiting = 0;          // password checks queued or running
    quint64 checksGood = 0;             // bcrypt said yes
    quint64 checksWrong = 0;            // bcrypt said no, or the credentials could never match
    quint64 checksRemembered = 0;       // a recent good check answered without bcrypt
    quint64 checksBusy = 0;             // turned away: the queue or the client's share of it was full
};

// Limits of what clients can hold.
inline constexpr unsigned MaxConnections = 1000;
inline constexpr unsigned MaxConnectionsPerAddress = MaxConnections / 2; // the rest stays for other clients
inline constexpr int MaxChecksWaiting = 16;
inline constexpr int MaxChecksWaitingPerAddress = 4;
inline constexpr int RememberGoodCheckSeconds = 300;
// Request line and headers this long are always taken: libmicrohttpd clears twice this per request, 431 past it.
inline constexpr size_t MaxRequestHeaderBytes = 8192;

// Why libmicrohttpd would refuse the TLS certificate and key of config, as it does at listen; empty when it takes them.
QString tlsFault(const WebConfig &config);

// HTTP by libmicrohttpd inside the Qt event loop of the thread that calls listen; a
// request not answered at once waits, suspended, until reply is called on that thread.
class HttpServer
{
public:
    using Reply = std::function<void(const HttpResponse &)>;
    using Handler = std::function<void(const HttpRequest &, Reply)>;

    HttpServer(Handler handler, WebConfig config);
    ~HttpServer();

    // Serves HOST:PORT ("127.0.0.1:8387", "[::1]:8387", ":8387" for every address);
    // the port bound (port 0 picks one), or 0 with error.
    quint16 listen(const QString &address, QString *error);
    // Answers every waiting request with 503 and stops serving; queued password checks are dropped.
    void stop();
    const HttpCounters &counters() const { return m_counters; }

    struct Call;

private:
    friend struct Callbacks;
    int access(MHD_Connection *connection, const char *url, const char *method, size_t *uploadDataSize,
               void **callSlot);
    int checkPassword(const std::shared_ptr<Call> &call, MHD_Connection *connection);
    void checked(const std::shared_ptr<Call> &call, bool good, const QByteArray &key);
    int dispatch(const std::shared_ptr<Call> &call, MHD_Connection *connection, const char *url, QByteArray verb);
    static void serve(MHD_Daemon *daemon, QTimer *timer);
    void suspend(const std::shared_ptr<Call> &call);
    void resume(const std::shared_ptr<Call> &call);
    void hangUps();
    void log(const char *format, va_list arguments);

    Handler m_handler;
    WebConfig m_config;
    QByteArray m_dummyHash; // checked for unknown users, so that they cost as much as known ones
    QList<std::pair<MHD_Daemon *, QTimer *>> m_daemons;
    bool m_servePending = false; // a run for resumed connections is queued
    bool m_stopping = false;
    QHash<Call *, std::shared_ptr<Call>> m_suspended;
    int m_hangUpWatch = -1; // epoll set of the suspended connections: the peer closing wakes it
    QHash<QByteArray, QDeadlineTimer> m_goodCredentials; // digests of user and password that matched lately
    QHash<QByteArray, int> m_checksByAddress;
    HttpCounters m_counters;
    QDeadlineTimer m_logWindow; // libmicrohttpd's lines: a few a minute, the rest counted
    int m_logLines = 0;
    int m_logSuppressed = 0;
    QObject m_loop; // owns the notifiers and timers; work posted to it dies with it
    QThreadPool m_passwordChecks; // bcrypt is slow on purpose: never on the event loop; goes first
};

} // namespace Prometheus
