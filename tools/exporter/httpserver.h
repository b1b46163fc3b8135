#pragma once

#include "webconfig.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

struct MHD_Daemon;
struct MHD_Connection;

namespace Exporter {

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
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
};

// HTTP by libmicrohttpd on its own threads. Each request is handed to the Qt
// thread of context; its connection waits, suspended, until reply is called.
class HttpServer
{
public:
    using Reply = std::function<void(const HttpResponse &)>;
    using Handler = std::function<void(const HttpRequest &, Reply)>;

    HttpServer(QObject *context, Handler handler, WebConfig config);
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
    bool authorized(MHD_Connection *connection);

    QObject *m_context;
    Handler m_handler;
    WebConfig m_config;
    QList<MHD_Daemon *> m_daemons;
    std::mutex m_mutex; // guards what follows
    bool m_stopping = false;
    std::set<std::shared_ptr<Call>> m_suspended;
    QList<QByteArray> m_goodCredentials; // digests of user and password that matched once
};

} // namespace Exporter
