/*
 * Serves HTTP through libmicrohttpd daemons, each running on its own thread, while the answers are
 * made on the Qt thread of a context object. Each request gets a Call, held by a shared_ptr that
 * libmicrohttpd keeps in its per-request slot until the completed callback deletes it. access is
 * called several times for one request: first to create the Call, then once for each body chunk,
 * and then with the body done. On that last call it checks the request, suspends the connection
 * and queues the handler on the Qt thread. The handler's reply, or stop, sets the Call's response
 * and resumes the connection, and the next access call queues that response. m_mutex guards the
 * suspended set, the stopping flag, the remembered credentials and the response handed between
 * threads.
 */
#include "httpserver.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QUrl>
#include <arpa/inet.h>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>

namespace Exporter {

namespace {

constexpr size_t MaxBody = 4096;           // only POST /-/reload takes a body, and ignores it
// Request line and headers must fit; libmicrohttpd clears this much for every request.
constexpr size_t ConnectionMemory = 8192;
constexpr unsigned ConnectionLimit = 1000;
constexpr unsigned IdleTimeoutSeconds = 30;

// MUST_COPY lets the body's bytes be dropped once this returns, and destroying the response right
// after queuing leaves it to libmicrohttpd's own reference.
MHD_Result queue(MHD_Connection *connection, const HttpResponse &answer)
{
    MHD_Response *response = MHD_create_response_from_buffer(size_t(answer.body.size()),
                                                             const_cast<char *>(answer.body.constData()),
                                                             MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.constData());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

HttpResponse plain(int status, const QByteArray &text)
{
    return HttpResponse{status, "text/plain; charset=utf-8", text + '\n'};
}

// present tells an absent argument from an empty one; both return an empty string.
QString argument(MHD_Connection *connection, const char *name, bool *present = nullptr)
{
    const char *value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (present)
        *present = value != nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

// dispatched marks a request already checked and handed on, so later calls only look at ready.
// ready and response are written under m_mutex by the reply or by stop.
struct HttpServer::Call {
    MHD_Connection *connection = nullptr;
    size_t bodySize = 0;
    bool dispatched = false;
    bool ready = false;
    HttpResponse response;
};

// Static entry points for libmicrohttpd's C callbacks. completed frees the slot that access
// allocated, which drops the slot's reference to the Call; a queued reply lambda may still hold
// another.
struct Callbacks {
    static MHD_Result access(void *self, MHD_Connection *connection, const char *url, const char *method,
                             const char *, const char *, size_t *uploadDataSize, void **callSlot)
    {
        return MHD_Result(static_cast<HttpServer *>(self)->access(connection, url, method, uploadDataSize, callSlot));
    }
    static void completed(void *, MHD_Connection *, void **callSlot, MHD_RequestTerminationCode)
    {
        delete static_cast<std::shared_ptr<HttpServer::Call> *>(*callSlot);
        *callSlot = nullptr;
    }
};

HttpServer::HttpServer(QObject *context, Handler handler, WebConfig config)
    : m_context(context), m_handler(std::move(handler)), m_config(std::move(config))
{
}

HttpServer::~HttpServer()
{
    stop();
}

quint16 HttpServer::listen(const QString &address, QString *error)
{
    // The last colon splits host from port, so "[::1]:8387" keeps the colons inside the address.
    // ":8387" has an empty host and listens on every IPv6 address and, with dual stack, every IPv4
    // one.
    const qsizetype colon = address.lastIndexOf(':');
    QString host = address.left(colon);
    bool ok = false;
    const uint port = address.mid(colon + 1).toUInt(&ok);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    const QHostAddress ip = host.isEmpty() ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(host);
    // This ends here on a missing colon, a port that is not a number or is over 65535, or a host
    // that is not a numeric address; names are not resolved.
    if (colon < 0 || !ok || port > 65535 || ip.isNull()) {
        *error = QStringLiteral("--web.listen-address %1: expected HOST:PORT with a numeric host").arg(address);
        return 0;
    }
    // The socket address is built by hand in network byte order and passed through
    // MHD_OPTION_SOCK_ADDR, which carries the port as well.
    sockaddr_storage storage{};
    if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(quint16(port));
        in->sin_addr.s_addr = htonl(ip.toIPv4Address());
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = ip.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
    }
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (ip.protocol() == QAbstractSocket::IPv6Protocol)
        flags |= MHD_USE_IPv6 | (host.isEmpty() ? MHD_USE_DUAL_STACK : 0);
    const bool tls = !m_config.certPem.isEmpty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = QStringLiteral("this libmicrohttpd has no TLS");
            return 0;
        }
        flags |= MHD_USE_TLS;
    }
    // Without TLS the two certificate entries become MHD_OPTION_END, so the option list ends
    // before them.
    MHD_OptionItem options[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, IdleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, ConnectionMemory, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Callbacks::completed), this},
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char *>(m_config.certPem.constData())},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char *>(m_config.keyPem.constData())},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_Daemon *daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::access, this, MHD_OPTION_ARRAY,
                                          options, MHD_OPTION_END);
    if (!daemon) {
        *error = QStringLiteral("cannot serve HTTP on %1 (address in use, not ours, or a bad TLS key)").arg(address);
        return 0;
    }
    m_daemons.append(daemon);
    // With port 0 the port actually bound is read back from the daemon; without that info the
    // requested port is returned.
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return bound ? bound->port : quint16(port);
}

// Suspended calls get their 503 and stopping is set under one lock. A handler's later reply
// therefore finds its call gone, and a request arriving afterwards gets 503 at once. Only after
// that are the daemons stopped.
void HttpServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (const auto &call : m_suspended) {
            call->response = plain(503, "shutting down");
            call->ready = true;
            MHD_resume_connection(call->connection);
        }
        m_suspended.clear();
    }
    for (MHD_Daemon *daemon : m_daemons)
        MHD_stop_daemon(daemon);
    m_daemons.clear();
}


bool HttpServer::authorized(MHD_Connection *connection)
{
    // With no users configured, every request passes.
    if (m_config.users.isEmpty())
        return true;
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    bool ok = false;
    if (user && password) {
        const QString name = QString::fromUtf8(user);
        const QByteArray hash = m_config.users.value(name);
        QCryptographicHash digest(QCryptographicHash::Sha256);
        // The digest covers user, password and the stored hash, separated by NULs, so a remembered
        // match stops counting once that user's hash changes. An unknown user has an empty hash
        // and never matches.
        digest.addData(QByteArray(user) + '\0' + password + '\0' + hash);
        const QByteArray key = digest.result();
        {
            std::lock_guard lock(m_mutex);
            ok = m_goodCredentials.contains(key);
        }
        // bcrypt is slow on purpose: a pair that matched once is remembered by its digest.
        if (!ok && !hash.isEmpty() && passwordMatches(QByteArray(password), hash)) {
            ok = true;
            std::lock_guard lock(m_mutex);
            // At most 64 digests are remembered; pairs past that are checked by passwordMatches
            // each time.
            if (m_goodCredentials.size() < 64)
                m_goodCredentials.append(key);
        }
    }
    MHD_free(user);
    MHD_free(password);
    return ok;
}

int HttpServer::access(MHD_Connection *connection, const char *url, const char *method, size_t *uploadDataSize,
                       void **callSlot)
{
    auto *slot = static_cast<std::shared_ptr<Call> *>(*callSlot);
    // The slot is empty only on a request's first call; only the Call is made then, and
    // libmicrohttpd calls again.
    if (!slot) {
        slot = new std::shared_ptr<Call>(std::make_shared<Call>());
        (*slot)->connection = connection;
        *callSlot = slot;
        return MHD_YES;
    }
    const std::shared_ptr<Call> call = *slot;
    // Body chunks are only counted and marked consumed, never kept, so an oversized body is still
    // read to its end before the 413.
    if (*uploadDataSize > 0) {
        call->bodySize += *uploadDataSize;
        *uploadDataSize = 0;
        return MHD_YES;
    }
    if (call->dispatched) {
        std::lock_guard lock(m_mutex);
        return call->ready ? queue(connection, call->response) : MHD_YES;
    }
    call->dispatched = true;
    const QByteArray verb(method);
    // The checks run in this order: body size, then method, then credentials.
    if (call->bodySize > MaxBody)
        return queue(connection, plain(413, "request body too large"));
    if (verb != "GET" && verb != "HEAD" && verb != "POST")
        return queue(connection, plain(405, "method not allowed"));
    if (!authorized(connection)) {
        MHD_Response *response = MHD_create_response_from_buffer(13, const_cast<char *>("Unauthorized\n"),
                                                                 MHD_RESPMEM_PERSISTENT);
        const MHD_Result result = MHD_queue_basic_auth_fail_response(connection, "zomar-exporter", response);
        MHD_destroy_response(response);
        return result;
    }
    HttpRequest request;
    request.method = verb;
    request.path = QString::fromUtf8(url);
    request.target = argument(connection, "target", &request.hasTarget);
    request.module = argument(connection, "module");
    const char *timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
    request.scrapeTimeout = timeout ? QString::fromLatin1(timeout) : QString();

    // The lock is held from the stopping check through the insertion, so stop cannot slip in
    // between and leave this call suspended with nobody to answer it.
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return queue(connection, plain(503, "shutting down"));
    MHD_suspend_connection(connection);
    m_suspended.insert(call);
    // The Call is captured by shared_ptr, so it outlives completed's delete of the slot while the
    // handler works. The handler may call reply at any later time on the Qt thread.
    QMetaObject::invokeMethod(m_context, [this, call, request] {
        m_handler(request, [this, call](const HttpResponse &response) {
            std::lock_guard lock(m_mutex);
            if (!m_suspended.erase(call))
                return; // answered at shut-down already
            call->response = response;
            call->ready = true;
            MHD_resume_connection(call->connection);
        });
    }, Qt::QueuedConnection);
    return MHD_YES;
}

} // namespace Exporter
