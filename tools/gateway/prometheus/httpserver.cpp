#include "httpserver.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <utility>
#include <microhttpd.h>
#include <netinet/in.h>

namespace Prometheus {

namespace {

constexpr size_t MaxBody = 4096;           // only POST /-/reload takes a body, and ignores it
// Request line and headers must fit; libmicrohttpd clears this much for every request.
constexpr size_t ConnectionMemory = 8192;
constexpr unsigned ConnectionLimit = 1000;
constexpr unsigned IdleTimeoutSeconds = 30;

MHD_Result queue(MHD_Connection *connection, const HttpResponse &answer)
{
    // The response keeps its own reference to the body: no copy.
    auto *body = new QByteArray(answer.body);
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(body->size()), const_cast<char *>(body->constData()),
        [](void *body) { delete static_cast<QByteArray *>(body); }, body);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

HttpResponse plain(int status, const QByteArray &text)
{
    return HttpResponse{status, "text/plain; charset=utf-8", text + '\n'};
}

QString argument(MHD_Connection *connection, const char *name, bool *present = nullptr)
{
    // With its length: a %00 inside stays in the value instead of ending it.
    const char *value = nullptr;
    size_t size = 0;
    const bool found = MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, name, std::strlen(name),
                                                     &value, &size) == MHD_YES;
    if (present)
        *present = found;
    return found && value ? QString::fromUtf8(value, qsizetype(size)) : QString();
}

} // namespace

struct HttpServer::Call {
    enum Stage { Fresh, Checking, Checked, Handling, Waiting, Answered };
    MHD_Connection *connection = nullptr;
    size_t bodySize = 0;
    Stage stage = Fresh;
    bool passwordGood = false;
    HttpResponse response;
};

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

HttpServer::HttpServer(Handler handler, WebConfig config)
    : m_handler(std::move(handler)), m_config(std::move(config))
{
    m_passwordChecks.setMaxThreadCount(1);
}

HttpServer::~HttpServer()
{
    stop();
}

quint16 HttpServer::listen(const QString &address, QString *error)
{
    const qsizetype colon = address.lastIndexOf(':');
    QString host = address.left(colon);
    bool ok = false;
    const uint port = address.mid(colon + 1).toUInt(&ok);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    const QHostAddress ip = host.isEmpty() ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(host);
    if (colon < 0 || !ok || port > 65535 || ip.isNull()) {
        *error = QStringLiteral("--web.listen-address %1: expected HOST:PORT with a numeric host").arg(address);
        return 0;
    }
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
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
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
    // One notifier on libmicrohttpd's epoll set and a timer for its timeouts.
    auto *notifier = new QSocketNotifier(MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD)->epoll_fd,
                                         QSocketNotifier::Read, &m_loop);
    auto *timer = new QTimer(&m_loop);
    timer->setSingleShot(true);
    QObject::connect(notifier, &QSocketNotifier::activated, &m_loop, [daemon, timer] { serve(daemon, timer); });
    QObject::connect(timer, &QTimer::timeout, &m_loop, [daemon, timer] { serve(daemon, timer); });
    m_daemons.append({daemon, timer});
    serve(daemon, timer);
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return bound ? bound->port : quint16(port);
}

void HttpServer::serve(MHD_Daemon *daemon, QTimer *timer)
{
    MHD_run(daemon);
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (MHD_get_timeout(daemon, &wait) == MHD_YES)
        timer->start(int(std::min<MHD_UNSIGNED_LONG_LONG>(wait, 24 * 3600 * 1000)));
    else
        timer->stop();
}

void HttpServer::resume(MHD_Connection *connection)
{
    MHD_resume_connection(connection);
    if (std::exchange(m_servePending, true))
        return;
    // libmicrohttpd's epoll set does not wake for a resumed connection; one run serves all resumed since.
    QMetaObject::invokeMethod(&m_loop, [this] {
        m_servePending = false;
        for (const auto &[daemon, timer] : std::as_const(m_daemons))
            serve(daemon, timer);
    }, Qt::QueuedConnection);
}

void HttpServer::stop()
{
    m_passwordChecks.waitForDone();
    m_stopping = true;
    for (const auto &call : m_suspended) {
        call->response = plain(503, "shutting down");
        call->stage = Call::Answered;
        MHD_resume_connection(call->connection);
    }
    m_suspended.clear();
    for (const auto &[daemon, timer] : std::as_const(m_daemons)) {
        MHD_run(daemon); // sends what was answered above
        MHD_stop_daemon(daemon);
    }
    m_daemons.clear();
    qDeleteAll(m_loop.children());
}

int HttpServer::checkPassword(const std::shared_ptr<Call> &call, MHD_Connection *connection)
{
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    QByteArray hash;
    QByteArray key;
    bool known = false;
    if (user && password) {
        hash = m_config.users.value(QString::fromUtf8(user));
        QCryptographicHash digest(QCryptographicHash::Sha256);
        digest.addData(QByteArray(user) + '\0' + password + '\0' + hash);
        key = digest.result();
        known = m_goodCredentials.contains(key);
    }
    const QByteArray given = password ? QByteArray(password) : QByteArray();
    MHD_free(user);
    MHD_free(password);
    if (known || hash.isEmpty()) {
        call->stage = Call::Checked;
        call->passwordGood = known;
        return -1;
    }
    // A pair that matched once is remembered by its digest, so only a first or a wrong password waits for bcrypt.
    MHD_suspend_connection(connection);
    call->stage = Call::Checking;
    m_suspended.insert(call);
    m_passwordChecks.start([this, call, given, hash, key] {
        const bool good = passwordMatches(given, hash);
        QMetaObject::invokeMethod(&m_loop, [this, call, good, key] {
            if (!m_suspended.erase(call))
                return; // answered at shut-down already
            if (good && m_goodCredentials.size() < 64 && !m_goodCredentials.contains(key))
                m_goodCredentials.append(key);
            call->stage = Call::Checked;
            call->passwordGood = good;
            resume(call->connection);
        }, Qt::QueuedConnection);
    });
    return MHD_YES;
}

int HttpServer::access(MHD_Connection *connection, const char *url, const char *method, size_t *uploadDataSize,
                       void **callSlot)
{
    auto *slot = static_cast<std::shared_ptr<Call> *>(*callSlot);
    if (!slot) {
        slot = new std::shared_ptr<Call>(std::make_shared<Call>());
        (*slot)->connection = connection;
        *callSlot = slot;
        return MHD_YES;
    }
    const std::shared_ptr<Call> call = *slot;
    if (*uploadDataSize > 0) {
        call->bodySize += *uploadDataSize;
        *uploadDataSize = 0;
        return MHD_YES;
    }
    switch (call->stage) {
    case Call::Fresh:
        break;
    case Call::Checked:
        return dispatch(call, connection, url, QByteArray(method));
    case Call::Answered:
        return queue(connection, call->response);
    default:
        return MHD_YES;
    }
    const QByteArray verb(method);
    if (call->bodySize > MaxBody)
        return queue(connection, plain(413, "request body too large"));
    if (verb != "GET" && verb != "HEAD" && verb != "POST")
        return queue(connection, plain(405, "method not allowed"));
    if (m_config.users.isEmpty()) {
        call->stage = Call::Checked;
        call->passwordGood = true;
    } else if (const int waiting = checkPassword(call, connection); waiting >= 0) {
        return waiting;
    }
    return dispatch(call, connection, url, verb);
}

int HttpServer::dispatch(const std::shared_ptr<Call> &call, MHD_Connection *connection, const char *url,
                         QByteArray verb)
{
    if (!call->passwordGood) {
        MHD_Response *response = MHD_create_response_from_buffer(13, const_cast<char *>("Unauthorized\n"),
                                                                 MHD_RESPMEM_PERSISTENT);
        const MHD_Result result = MHD_queue_basic_auth_fail_response(connection, "zomar-exporter", response);
        MHD_destroy_response(response);
        return result;
    }
    if (m_stopping)
        return queue(connection, plain(503, "shutting down"));
    HttpRequest request;
    request.method = std::move(verb);
    request.path = QString::fromUtf8(url);
    request.target = argument(connection, "target", &request.hasTarget);
    request.module = argument(connection, "module");
    const char *timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
    request.scrapeTimeout = timeout ? QString::fromLatin1(timeout) : QString();

    call->stage = Call::Handling;
    m_handler(request, [this, call](const HttpResponse &response) {
        if (call->stage == Call::Handling) { // answered at once: no suspension needed
            call->response = response;
            call->stage = Call::Answered;
            return;
        }
        if (!m_suspended.erase(call))
            return; // answered at shut-down already
        call->response = response;
        call->stage = Call::Answered;
        resume(call->connection);
    });
    if (call->stage == Call::Answered)
        return queue(connection, call->response);
    call->stage = Call::Waiting;
    MHD_suspend_connection(connection);
    m_suspended.insert(call);
    return MHD_YES;
}

} // namespace Prometheus
