/*
 * Talks to the relay over a non-blocking Unix SOCK_SEQPACKET socket, so each recv yields one whole
 * frame. open() connects once and hangs a QSocketNotifier on the descriptor. send() opens when
 * needed and writes one encoded request. readAnswers(), woken by the notifier, decodes the frames
 * and emits answered. A closed or garbled connection goes through drop(), which closes and emits
 * lost; the next send connects again.
 */
#include "platform/relayclient.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Answers taken per wake-up, so a chatty gateway cannot starve the event loop.
constexpr int ReadBatch = 64;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

RelayClient::RelayClient(QString path, QObject *parent) : QObject(parent), m_path(std::move(path)) {}

RelayClient::~RelayClient()
{
    close();
}

bool RelayClient::open()
{
    if (m_fd >= 0)
        return true;
    const QByteArray name = QFile::encodeName(m_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero, so a name as long as sun_path is refused;
    // address is zeroed, so the byte after the copied name is already that zero.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path) {
        m_error = QStringLiteral("cannot reach the gateway's relay at %1: the path is %2")
                      .arg(m_path, name.isEmpty() ? QStringLiteral("empty") : QStringLiteral("too long"));
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A local connect ends at once: it succeeds, or the listener is missing, refuses or is full.
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // errno is saved before ::close can overwrite it.
        const int error = errno;
        m_error = QStringLiteral("cannot reach the gateway's relay at %1: %2").arg(m_path, systemError(error));
        if (error == EACCES)
            m_error += QStringLiteral(" (is this user in the group zomar?)");
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_notifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &RelayClient::readAnswers);
    m_error.clear();
    return true;
}

void RelayClient::close()
{
    // The notifier goes before the descriptor, so nothing keeps watching a closed number that may
    // be reused.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool RelayClient::send(const Relay::Request &request)
{
    if (!open())
        return false;
    const QByteArray frame = Relay::encodeRequest(request);
    // A partial write counts as a failure. EAGAIN keeps the connection for a later send; any other
    // error closes it, so the next send reconnects.
    if (::send(m_fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT) == frame.size())
        return true;
    const int error = errno;
    m_error = QStringLiteral("cannot write to the gateway's relay at %1: %2").arg(m_path, systemError(error));
    if (error != EAGAIN && error != EWOULDBLOCK)
        close();
    return false;
}

void RelayClient::drop(const QString &why)
{
    close();
    m_error = why;
    Q_EMIT lost();
}

void RelayClient::readAnswers()
{
    // A slot on answered or lost may delete this client; the loop then stops, and it also stops
    // once drop has closed the descriptor.
    const QPointer<RelayClient> alive(this);
    for (int i = 0; i < ReadBatch && alive && m_fd >= 0; ++i) {
        // The buffer is one byte over MaxFrameSize. With MSG_TRUNC a longer message reports its
        // true size, e.g. MaxFrameSize + 10, which fails the size check below and drops the
        // connection.
        char frame[Relay::MaxFrameSize + 1];
        // MSG_TRUNC: the message's own length, however much of it fits.
        const ssize_t size = ::recv(m_fd, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (size <= 0)
            return drop(size == 0 ? QStringLiteral("the gateway's relay at %1 closed the connection").arg(m_path)
                                  : QStringLiteral("the connection to the gateway's relay at %1 failed: %2")
                                        .arg(m_path, systemError(errno)));
        const std::optional<Relay::Answer> answer =
            size <= Relay::MaxFrameSize ? Relay::decodeAnswer(QByteArrayView(frame, size)) : std::nullopt;
        if (!answer)
            return drop(QStringLiteral("the gateway's relay at %1 sent something that is no answer").arg(m_path));
        Q_EMIT answered(*answer);
    }
}
