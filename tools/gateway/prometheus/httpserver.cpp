/*
 * Serves HTTP with libmicrohttpd daemons that run in epoll mode without a thread of their own. A
 * Qt socket notifier on each daemon's epoll descriptor, and a single-shot timer, call serve, which
 * runs the daemon once and rearms the timer. Each request gets a shared Call whose stage records
 * how far access, checkPassword and dispatch have taken it, because libmicrohttpd calls access
 * again and again. A request that waits, for a bcrypt check on the one-thread pool or for the
 * handler's reply, is suspended and watched for hang-ups on an epoll set of its own. Resuming
 * queues one extra run of every daemon, and stop answers the suspended requests with 503 before
 * stopping the daemons.
 */
#include "httpserver.h"

#include "listenaddress.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace Prometheus {

namespace {

// Compared with the sum of the upload sizes in access. The bytes themselves are dropped, so only
// their count matters.
constexpr size_t MaxBody = 4096;           // only POST /-/reload takes a body, and ignores it
// Given as MHD_OPTION_CONNECTION_TIMEOUT: libmicrohttpd closes a connection that has been idle
// this many seconds.
constexpr unsigned IdleTimeoutSeconds = 30;
// Upper size of m_goodCredentials. Once it is full, expired entries are pruned before a new one
// goes in, and if none has expired the new pair is not remembered.
constexpr qsizetype MaxRememberedChecks = 64;
// Lines per one-minute window that log passes to stderr. The rest are only counted and reported
// when the next window opens.
constexpr int MaxLogLinesPerMinute = 10;

// The body is copied once into a heap QByteArray that the response frees through its callback, so
// the caller's HttpResponse may go away at once. The result is MHD_YES or MHD_NO, and access
// returns it unchanged.
MHD_Result queue(MHD_Connection *connection, const HttpResponse &answer)
{
    // The response keeps its own reference to the body: no copy.
    auto *body = new QByteArray(answer.body);
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(body->size()), const_cast<char *>(body->constData()),
        [](void *body) { delete static_cast<QByteArray *>(body); }, body);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType);
    // Keeps browsers to the declared type for the plain-text and HTML answers alike.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
    // Queueing took a reference of its own to the response, so dropping ours here does not cut the
    // answer short.
    MHD_destroy_response(response);
    return result;
}

// Every plain answer ends in a newline: plain(404, "x") has the body "x\n".
HttpResponse plain(int status, const QByteArray &text)
{
    return HttpResponse{status, "text/plain; charset=utf-8", text + '\n'};
}

// Basic credentials byte for byte: libmicrohttpd 0.9.75 hands the password as a C string, cut at a NUL.
std::optional<std::pair<QByteArray, QByteArray>> basicCredentials(MHD_Connection *connection)
{
    const char *value = nullptr;
    size_t size = 0;
    // Looked up with an explicit key length and taken with the value's returned length, so the
    // whole header survives.
    if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION,
                                      std::strlen(MHD_HTTP_HEADER_AUTHORIZATION), &value, &size) != MHD_YES)
        return std::nullopt;
    const QByteArray header = QByteArray(value, qsizetype(size)).trimmed();
    const qsizetype blank = header.indexOf(' ');
    // The scheme is compared case-insensitively. A header with no blank, or with any scheme other
    // than Basic, counts as no credentials, which ends in a 401.
    if (blank < 0 || header.left(blank).toLower() != "basic")
        return std::nullopt;
    // Invalid Base64 leaves decoded false, which is then treated like a missing colon.
    const auto decoded = QByteArray::fromBase64Encoding(header.mid(blank + 1).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Only the first colon splits the pair: "user:pa:ss" gives the user "user" and the password
    // "pa:ss", so a user name can hold no colon.
    const qsizetype colon = decoded ? decoded.decoded.indexOf(':') : -1;
    if (colon < 0)
        return std::nullopt;
    return std::pair{decoded.decoded.left(colon), decoded.decoded.mid(colon + 1)};
}

// The client's address as bytes: whose share of the password checks a request takes.
QByteArray clientAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // With no address reported the result is empty, and all such clients share one count in
    // m_checksByAddress.
    if (!info || !info->client_addr)
        return {};
    // An IPv6 client gives its 16 address bytes. Any other family is read as IPv4 and gives 4
    // bytes.
    if (info->client_addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(info->client_addr);
        return QByteArray(reinterpret_cast<const char *>(&in6->sin6_addr), sizeof in6->sin6_addr);
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(info->client_addr);
    return QByteArray(reinterpret_cast<const char *>(&in->sin_addr), sizeof in->sin_addr);
}

// Two Content-Length headers that disagree leave the body's end to guesswork.
bool contentLengthsAgree(MHD_Connection *connection)
{
    // seen.first holds the last Content-Length value met, trimmed, and agree turns false at the
    // first value that differs. For example "5" then " 5 " agree, while "5" then "6" do not. No
    // Content-Length at all, or a single one, agrees.
    struct Seen {
        std::optional<QByteArray> first;
        bool agree = true;
    } seen;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, [](void *cls, MHD_ValueKind, const char *key, size_t keySize,
                                                                const char *value, size_t valueSize) {
        auto &seen = *static_cast<Seen *>(cls);
        if (QByteArrayView(key, qsizetype(keySize)).compare(MHD_HTTP_HEADER_CONTENT_LENGTH, Qt::CaseInsensitive) == 0) {
            const QByteArray length = QByteArray(value, qsizetype(valueSize)).trimmed();
            seen.agree = seen.agree && (!seen.first || *seen.first == length);
            seen.first = length;
        }
        // MHD_YES keeps the walk going over every header.
        return MHD_YES;
    }, &seen);
    return seen.agree;
}

// present tells "?target=" with an empty value apart from no target key at all.
QString argument(MHD_Connection *connection, const char *name, bool *present = nullptr)
{
    // With its length: a %00 inside stays in the value instead of ending it.
    const char *value = nullptr;
    size_t size = 0;
    const bool found = MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, name, std::strlen(name),
                                                     &value, &size) == MHD_YES;
    if (present)
        *present = found;
    // A key that was found with a null value gives an empty string rather than a null one.
    return found && value ? QString::fromUtf8(value, qsizetype(size)) : QString();
}

} // namespace

// Per-request state, held by shared pointer in libmicrohttpd's slot, in m_suspended, by a
// password-check task and by the handler's reply. When access is called again, the stage decides
// what it does: Checked goes on to dispatch, Answered queues the stored response, Gone refuses,
// and Checking, Handling and Waiting keep waiting.
struct HttpServer::Call {
    enum Stage { Fresh, Checking, Checked, Handling, Waiting, Answered, Gone };
    MHD_Connection *connection = nullptr;
    int socket = -1;
    size_t bodySize = 0;
    Stage stage = Fresh;
    bool passwordGood = false;
    // hangUps sets gone on the event loop's thread while the pool thread may be reading it; a
    // check that sees it skips bcrypt.
    std::atomic<bool> gone = false; // read by the password check
    QByteArray checkedFor;          // the address whose share of the checks this one takes
    HttpResponse response;
    // Dropping context deletes the QObject handed to the handler as HttpRequest::context.
    std::unique_ptr<QObject> context; // the HttpRequest's: gone with the client
};

// Static trampolines, because libmicrohttpd takes plain C function pointers. Each one casts its
// closure pointer back to the HttpServer or to the slot.
struct Callbacks {
    // The access handler of tlsFault's trial daemon, which has no listening socket. It turns away
    // anything.
    static MHD_Result refuse(void *, MHD_Connection *, const char *, const char *, const char *, const char *, size_t *,
                             void **)
    {
        return MHD_NO;
    }
    static MHD_Result access(void *self, MHD_Connection *connection, const char *url, const char *method,
                             const char *, const char *, size_t *uploadDataSize, void **callSlot)
    {
        return MHD_Result(static_cast<HttpServer *>(self)->access(connection, url, method, uploadDataSize, callSlot));
    }
    // Runs when a request ends, however it ended. The context goes first, then only the slot's
    // shared pointer, so the Call lives on while a password task, m_suspended or a pending reply
    // still holds it.
    static void completed(void *, MHD_Connection *, void **callSlot, MHD_RequestTerminationCode)
    {
        auto *slot = static_cast<std::shared_ptr<HttpServer::Call> *>(*callSlot);
        if (slot)
            (*slot)->context.reset();
        delete slot;
        *callSlot = nullptr;
    }
    static void log(void *self, const char *format, va_list arguments)
    {
        static_cast<HttpServer *>(self)->log(format, arguments);
    }
    // Keeps connections equal to the number of open connections: one up on start, one down on
    // close.
    static void connectionChanged(void *self, MHD_Connection *, void **, MHD_ConnectionNotificationCode code)
    {
        HttpCounters &counters = static_cast<HttpServer *>(self)->m_counters;
        code == MHD_CONNECTION_NOTIFY_STARTED ? ++counters.connections : --counters.connections;
    }
};

// Tries the PEM pair in a daemon that listens on nothing, with the same certificate options that
// listen uses, so a bad pair shows before any socket is bound. No certificate means no TLS and so
// no fault.
QString tlsFault(const WebConfig &config)
{
    if (config.certPem.isEmpty())
        return {};
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        return QStringLiteral("this libmicrohttpd has no TLS");
    MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_TLS | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
                                          &Callbacks::refuse, nullptr,
                                          MHD_OPTION_HTTPS_MEM_CERT, config.certPem.constData(),
                                          MHD_OPTION_HTTPS_MEM_KEY, config.keyPem.constData(), MHD_OPTION_END);
    if (!daemon)
        return QStringLiteral("the certificate and key are no pair that TLS can use (unreadable, swapped, or of two different keys)");
    MHD_stop_daemon(daemon);
    return {};
}

HttpServer::HttpServer(Handler handler, WebConfig config)
    : m_handler(std::move(handler)), m_config(std::move(config))
{
    // A single thread runs the bcrypt checks one after another. A burst waits in the pool's queue,
    // bounded by MaxChecksWaiting.
    m_passwordChecks.setMaxThreadCount(1);
    // An unknown user is checked against the costliest hash there is, and never let in.
    for (const QByteArray &hash : std::as_const(m_config.users))
        if (bcryptCost(hash) > bcryptCost(m_dummyHash))
            m_dummyHash = hash;
    // The hang-up set is watched through a Qt notifier of its own: any suspended client that
    // closes makes it readable, and hangUps drains it.
    m_hangUpWatch = epoll_create1(EPOLL_CLOEXEC);
    auto *notifier = new QSocketNotifier(m_hangUpWatch, QSocketNotifier::Read, &m_loop);
    QObject::connect(notifier, &QSocketNotifier::activated, &m_loop, [this] { hangUps(); });
}

HttpServer::~HttpServer()
{
    // stop runs before the epoll descriptor closes, because stop still removes the suspended
    // sockets from that set.
    stop();
    ::close(m_hangUpWatch);
}

// Each call starts a daemon of its own, so several addresses give several daemons, each with its
// own notifier and timer in m_daemons.
quint16 HttpServer::listen(const QString &address, QString *error)
{
    auto listen = parseListenAddress(QStringLiteral("--web.listen-address"), address, error);
    if (!listen)
        return 0;
    // With no internal polling thread the daemon runs only in serve, on this thread. That is what
    // lets access, suspend and resume run on the Qt loop without locking.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (listen->socket.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6 | (listen->anyHost ? MHD_USE_DUAL_STACK : 0);
    const bool tls = !m_config.certPem.isEmpty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *error = QStringLiteral("this libmicrohttpd has no TLS");
            return 0;
        }
        flags |= MHD_USE_TLS;
    }
    // Without TLS the two certificate entries become MHD_OPTION_END, which ends the array there.
    // The key text is then never read.
    MHD_OptionItem options[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&Callbacks::log), this}, // first, or early lines go around it
        {MHD_OPTION_SOCK_ADDR, 0, &listen->socket},
        {MHD_OPTION_CONNECTION_LIMIT, MaxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, MaxConnectionsPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, IdleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 2 * MaxRequestHeaderBytes, nullptr},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr}, // HTTP/1.1 without Host: 400; a blank in the path: closed
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&Callbacks::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&Callbacks::connectionChanged), this},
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
    // One run at once arms the timer from the start.
    serve(daemon, timer);
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    // Port 0 lets the system choose, so the bound port is read back, falling back to the parsed
    // one if the daemon cannot report it.
    return bound ? bound->port : listen->port;
}

// One round of the daemon's work, then the single-shot timer is armed for libmicrohttpd's next
// timeout. The wait is capped at 86400000 ms (24 hours) so that it fits an int, and with no
// timeout pending the timer stops.
void HttpServer::serve(MHD_Daemon *daemon, QTimer *timer)
{
    MHD_run(daemon);
    MHD_UNSIGNED_LONG_LONG wait = 0;
    if (MHD_get_timeout(daemon, &wait) == MHD_YES)
        timer->start(int(std::min<MHD_UNSIGNED_LONG_LONG>(wait, 24 * 3600 * 1000)));
    else
        timer->stop();
}

// libmicrohttpd writes a line for every connection it refuses: a client must not fill the log.
void HttpServer::log(const char *format, va_list arguments)
{
    // A default QDeadlineTimer counts as expired, so the very first line opens the first window.
    if (m_logWindow.hasExpired()) {
        if (m_logSuppressed)
            std::fprintf(stderr, "libmicrohttpd: %d more lines in the last minute left out\n", m_logSuppressed);
        m_logWindow.setRemainingTime(60 * 1000);
        m_logLines = m_logSuppressed = 0;
    }
    // With 15 lines in one minute, 10 are printed and 5 are counted. The first line after the
    // minute is then preceded by a note that 5 were left out.
    if (m_logLines++ < MaxLogLinesPerMinute)
        std::vfprintf(stderr, format, arguments);
    else
        ++m_logSuppressed;
}

// The shared pointer in m_suspended keeps the Call alive, and its presence there is how a late
// reply or check result learns that the connection can still be resumed. The Call pointer rides
// with the socket's epoll event as its key.
void HttpServer::suspend(const std::shared_ptr<Call> &call)
{
    MHD_suspend_connection(call->connection);
    m_suspended.insert(call.get(), call);
    // libmicrohttpd watches a suspended connection no more: a client that closes it is seen here.
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.ptr = call.get();
    epoll_ctl(m_hangUpWatch, EPOLL_CTL_ADD, call->socket, &event);
}

// Undoes suspend in the reverse order. m_servePending folds every resume within one loop turn into
// a single queued run of all the daemons.
void HttpServer::resume(const std::shared_ptr<Call> &call)
{
    epoll_ctl(m_hangUpWatch, EPOLL_CTL_DEL, call->socket, nullptr);
    m_suspended.remove(call.get());
    MHD_resume_connection(call->connection);
    if (std::exchange(m_servePending, true))
        return;
    // libmicrohttpd's epoll set does not wake for a resumed connection; one run serves all resumed since.
    QMetaObject::invokeMethod(&m_loop, [this] {
        m_servePending = false;
        for (const auto &[daemon, timer] : std::as_const(m_daemons))
            serve(daemon, timer);
    }, Qt::QueuedConnection);
}

// A wait with timeout 0 takes at most 64 events per wake; any still ready keep the epoll
// descriptor readable and wake the notifier again. Only calls still in m_suspended count, so an
// event for a call already resumed is passed over.
void HttpServer::hangUps()
{
    epoll_event events[64];
    const int count = epoll_wait(m_hangUpWatch, events, 64, 0);
    for (int i = 0; i < count; ++i) {
        const auto found = m_suspended.constFind(static_cast<Call *>(events[i].data.ptr));
        if (found == m_suspended.cend())
            continue;
        const std::shared_ptr<Call> call = *found;
        // gone is set before the resume: a check still queued skips bcrypt, checked drops its
        // result, and access answers MHD_NO to the stage Gone.
        call->gone = true;
        call->stage = Call::Gone;
        call->context.reset(); // whatever works for it stops or drops its answer
        ++m_counters.abandoned;
        resume(call); // and libmicrohttpd closes it
    }
}

void HttpServer::stop()
{
    // From here access, checkPassword and dispatch answer 503 to anything new.
    m_stopping = true;
    m_passwordChecks.clear(); // a check already running ends on its own, unheard
    // Each suspended call gets its 503 and the stage Answered before it is resumed, so the daemon
    // run below finds it in access and queues it.
    for (const auto &call : std::as_const(m_suspended)) {
        epoll_ctl(m_hangUpWatch, EPOLL_CTL_DEL, call->socket, nullptr);
        call->response = plain(503, "shutting down");
        call->stage = Call::Answered;
        MHD_resume_connection(call->connection);
    }
    m_suspended.clear();
    // While stopping nothing is suspended any more, so libmicrohttpd can stop with every connection.
    for (const auto &[daemon, timer] : std::as_const(m_daemons)) {
        MHD_run(daemon); // sends what was answered above
        MHD_stop_daemon(daemon);
    }
    m_daemons.clear();
    // Deletes the daemons' notifiers and timers and the hang-up notifier, so nothing runs a
    // stopped daemon.
    qDeleteAll(m_loop.children());
}

// Returns -1 when access should go on to dispatch at once, with the stage Checked and passwordGood
// set. Otherwise it returns a result for libmicrohttpd: a queued 429 or 503, or MHD_YES once the
// call is suspended for a background check.
int HttpServer::checkPassword(const std::shared_ptr<Call> &call, MHD_Connection *connection)
{
    const auto credentials = basicCredentials(connection);
    // Set before any early return, so that each return of -1 without a match ends in dispatch's
    // 401.
    call->stage = Call::Checked;
    call->passwordGood = false;
    if (!credentials)
        return -1;
    const auto &[user, password] = *credentials;
    // Such credentials are counted wrong without bcrypt. Rejecting a NUL in the user also keeps
    // the NUL-separated digest below unambiguous.
    if (!canMatch(password) || user.contains('\0')) {
        ++m_counters.checksWrong;
        return -1;
    }
    const auto found = m_config.users.constFind(QString::fromUtf8(user));
    const bool known = found != m_config.users.cend();
    // An unknown user waits on m_dummyHash just as long as a known one. known stays false, so that
    // check's result is wrong whatever bcrypt says.
    const QByteArray hash = known ? *found : m_dummyHash;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // The stored hash is part of the key, so once a user's hash changes, the old remembered
    // entries no longer match.
    digest.addData(user + '\0' + password + '\0' + hash);
    const QByteArray key = digest.result();
    // A match remembered and not yet expired skips bcrypt altogether.
    if (const auto good = m_goodCredentials.constFind(key); good != m_goodCredentials.cend() && !good->hasExpired()) {
        ++m_counters.checksRemembered;
        call->passwordGood = true;
        return -1;
    }
    if (m_stopping)
        return queue(connection, plain(503, "shutting down"));
    const QByteArray address = clientAddress(connection);
    const int mine = m_checksByAddress.value(address);
    // At most 4 waiting checks per client address and 16 in all: a fifth from one address gets
    // 429, and a seventeenth overall gets 503.
    if (mine >= MaxChecksWaitingPerAddress || m_counters.checksWaiting >= quint64(MaxChecksWaiting)) {
        ++m_counters.checksBusy;
        return mine >= MaxChecksWaitingPerAddress ? queue(connection, plain(429, "too many password checks of yours waiting"))
                                                  : queue(connection, plain(503, "too many password checks waiting"));
    }
    // From here the call holds one share of both counts, until checked gives it back.
    m_checksByAddress.insert(address, mine + 1);
    ++m_counters.checksWaiting;
    call->checkedFor = address;
    call->stage = Call::Checking;
    suspend(call);
    // The task holds the Call by shared pointer, so the Call outlives a request that ends
    // meanwhile. The result is posted back to m_loop, and checked runs on the event loop's thread.
    m_passwordChecks.start([this, call, password, hash, known, key] {
        const bool good = !call->gone && passwordMatches(password, hash) && known;
        QMetaObject::invokeMethod(&m_loop, [this, call, good, key] { checked(call, good, key); }, Qt::QueuedConnection);
    });
    return MHD_YES;
}

void HttpServer::checked(const std::shared_ptr<Call> &call, bool good, const QByteArray &key)
{
    // The shares go back first, whatever the outcome, so a client that has gone still frees its
    // place.
    --m_counters.checksWaiting;
    if (const int mine = m_checksByAddress.value(call->checkedFor) - 1; mine > 0)
        m_checksByAddress.insert(call->checkedFor, mine);
    else
        m_checksByAddress.remove(call->checkedFor);
    if (call->gone)
        return;
    good ? ++m_counters.checksGood : ++m_counters.checksWrong;
    // A pair that matched lately is remembered by its digest, so only a first or a wrong password waits for bcrypt.
    if (good && m_goodCredentials.size() >= MaxRememberedChecks)
        m_goodCredentials.removeIf([](const auto &entry) { return entry.value().hasExpired(); });
    if (good && m_goodCredentials.size() < MaxRememberedChecks)
        m_goodCredentials.insert(key, QDeadlineTimer(RememberGoodCheckSeconds * 1000));
    if (!m_suspended.contains(call.get()))
        return; // answered at shut-down already
    call->stage = Call::Checked;
    call->passwordGood = good;
    resume(call);
}

// libmicrohttpd calls this several times per request: first with an empty slot once the headers
// are in, then for each chunk of body, then with zero upload size, and again after each resume.
// The Call in the slot carries what the earlier calls decided.
int HttpServer::access(MHD_Connection *connection, const char *url, const char *method, size_t *uploadDataSize,
                       void **callSlot)
{
    auto *slot = static_cast<std::shared_ptr<Call> *>(*callSlot);
    // The first call answers only a Content-Length conflict or a stopping server. Otherwise
    // MHD_YES asks for the body.
    if (!slot) {
        slot = new std::shared_ptr<Call>(std::make_shared<Call>());
        (*slot)->connection = connection;
        (*slot)->socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
        *callSlot = slot;
        if (!contentLengthsAgree(connection))
            return queue(connection, plain(400, "Content-Length given twice, with different values"));
        if (m_stopping)
            return queue(connection, plain(503, "shutting down"));
        return MHD_YES;
    }
    const std::shared_ptr<Call> call = *slot;
    // Body bytes are counted and marked as consumed, but not kept.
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
    case Call::Gone:
        return MHD_NO;
    default:
        return MHD_YES;
    }
    const QByteArray verb(method);
    // The size is tested only once the whole body is in: a 5000-byte body is read in full and then
    // answered with 413.
    if (call->bodySize > MaxBody)
        return queue(connection, plain(413, "request body too large"));
    if (verb != "GET" && verb != "HEAD" && verb != "POST")
        return queue(connection, plain(405, "method not allowed"));
    // With no users configured, every request passes without a check.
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
    // Answers 401 with a Basic challenge for the realm "zomar-exporter". The 13 bytes are the
    // static text, sent without a copy.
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
    // Read with their lengths through argument; hasTarget tells an empty target from an absent
    // one.
    request.target = argument(connection, "target", &request.hasTarget);
    request.module = argument(connection, "module");
    const char *timeout = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
    // A missing header stays empty, and probeBudgetMs then falls back to its default scrape
    // timeout.
    request.scrapeTimeout = timeout ? QString::fromLatin1(timeout) : QString();

    // A fresh QObject per request: deleting it on hang-up or completion tells the handler's work
    // that nobody waits any more.
    call->context = std::make_unique<QObject>();
    request.context = call->context.get();

    // Handling lets the reply tell whether it runs inside m_handler, with the stage still
    // Handling, or later, once the stage is Waiting.
    call->stage = Call::Handling;
    m_handler(request, [this, call](const HttpResponse &response) {
        if (call->stage == Call::Handling) { // answered at once: no suspension needed
            call->response = response;
            call->stage = Call::Answered;
            return;
        }
        if (!m_suspended.contains(call.get()))
            return; // answered at shut-down already, or its client has gone
        call->response = response;
        call->stage = Call::Answered;
        resume(call);
    });
    // Answered during the handler call: queued now, with no suspension.
    if (call->stage == Call::Answered)
        return queue(connection, call->response);
    // Otherwise the connection waits, suspended, until the reply resumes it or its client hangs
    // up.
    call->stage = Call::Waiting;
    suspend(call);
    return MHD_YES;
}

} // namespace Prometheus
