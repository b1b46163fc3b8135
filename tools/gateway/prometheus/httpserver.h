#pragma once

#include "webconfig.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <set>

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
};

struct HttpResponse {
    int status = 200;
    const char *contentType = "text/plain; charset=utf-8"; // a literal: it outlives the response
    QByteArray body;
};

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
    // Answers every waiting request with 503 and stops serving.
    void stop();

    struct Call;

private:
    friend struct Callbacks;
    int access(MHD_Connection *connection, const char *url, const char *method, size_t *uploadDataSize,
               void **callSlot);
    int checkPassword(const std::shared_ptr<Call> &call, MHD_Connection *connection);
    int dispatch(const std::shared_ptr<Call> &call, MHD_Connection *connection, const char *url, QByteArray verb);
    static void serve(MHD_Daemon *daemon, QTimer *timer);
    void resume(MHD_Connection *connection);

    Handler m_handler;
    WebConfig m_config;
    QList<std::pair<MHD_Daemon *, QTimer *>> m_daemons;
    bool m_servePending = false; // a run for resumed connections is queued
    bool m_stopping = false;
    std::set<std::shared_ptr<Call>> m_suspended;
    QList<QByteArray> m_goodCredentials; // digests of user and password that matched once
    QThreadPool m_passwordChecks; // bcrypt is slow on purpose: never on the event loop
    QObject m_loop; // owns the notifiers and timers; work posted to it dies with it
};

} // namespace Prometheus
