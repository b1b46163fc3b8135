/*
 * Runs request and reply over one UDP socket bound to the local port: exchange() drops leftover
 * datagrams, sends the command, then waits up to timeoutMs for a datagram of
 * Protocol::DatagramSize bytes, sending again up to retries more times. Waiting runs a nested
 * event loop that a timer, stop() or, while awaiting a reply, any arriving datagram ends. stop()
 * sets a flag that ends the present wait and turns every later exchange into Stopped. Unanswered
 * attempts and the round trips of answered ones accumulate for the caller's summary.
 */
#include "exchanger.h"

#include "cliformat.h"
#include "protocol/commands.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace Cli {

Exchanger::Exchanger(Settings settings, Trace trace, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_trace(std::move(trace)), m_socket(new QUdpSocket(this))
{
}

Exchanger::~Exchanger() = default;

bool Exchanger::bind()
{
    // On failure the error text and kind are kept for bindError() and bindErrorKind(), so the
    // caller can report them after bind() returns false.
    if (m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), m_settings.localPort))
        return true;
    m_bindError = m_socket->errorString();
    m_bindErrorKind = m_socket->error();
    return false;
}

QString Exchanger::controllerPeer() const
{
    return m_settings.host + ':' + QString::number(m_settings.port);
}

void Exchanger::trace(const QString &direction, const QString &peer, const QByteArray &bytes, const QString &note)
{
    if (m_trace)
        m_trace(traceLine(QDateTime::currentDateTime(), direction, peer, bytes, note));
}

std::optional<QString> Exchanger::send(const QByteArray &command)
{
    trace(QStringLiteral("out"), controllerPeer(), command);
    // A partial write and a failed one (-1) both count as failure and return the socket's error
    // text.
    if (m_socket->writeDatagram(command, QHostAddress(m_settings.host), m_settings.port) == command.size())
        return std::nullopt;
    return m_socket->errorString();
}

std::optional<QString> Exchanger::sendOnly(const QByteArray &command)
{
    // Without this, a late reply to an earlier exchange would stay queued and be taken as the
    // answer to a later one.
    dropLeftovers();
    return send(command);
}

void Exchanger::dropLeftovers()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        trace(QStringLiteral("in "), datagram.senderAddress().toString() + ':' + QString::number(datagram.senderPort()),
              datagram.data(), QStringLiteral("late, dropped"));
    }
}

std::optional<QByteArray> Exchanger::awaitReply(const QDeadlineTimer &deadline)
{
    for (;;) {
        while (m_socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket->receiveDatagram();
            const QByteArray data = datagram.data();
            // The sender is not checked: any datagram of this size from anyone ends the wait.
            const bool reply = data.size() == Protocol::DatagramSize;
            trace(QStringLiteral("in "),
                  datagram.senderAddress().toString() + ':' + QString::number(datagram.senderPort()), data,
                  reply ? QString() : QStringLiteral("ignored: %1 bytes").arg(data.size()));
            if (reply)
                return data;
        }
        // Checked only after the pending datagrams are read, so a reply already queued is still
        // taken when the deadline has just passed.
        if (m_stopped || deadline.hasExpired())
            return std::nullopt;
        wait(deadline, true);
    }
}

bool Exchanger::waitUntil(const QDeadlineTimer &deadline)
{
    while (!m_stopped && !deadline.hasExpired())
        wait(deadline, false);
    return !m_stopped;
}

void Exchanger::wait(const QDeadlineTimer &deadline, bool wakeOnDatagram)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Exchanger::stopRequested, &loop, &QEventLoop::quit);
    if (wakeOnDatagram)
        connect(m_socket, &QUdpSocket::readyRead, &loop, &QEventLoop::quit);
    timer.start(std::chrono::milliseconds(deadline.remainingTime()));
    loop.exec();
}

Exchanger::Reply Exchanger::exchange(const QByteArray &command)
{
    // With retries 2 the loop sends three times, each attempt waiting a fresh timeoutMs, so at
    // most about 1500 ms with the defaults.
    for (int attempt = 0; attempt <= m_settings.retries; ++attempt) {
        if (m_stopped)
            return {Outcome::Stopped, {}, {}};
        dropLeftovers();
        QElapsedTimer roundTrip;
        roundTrip.start();
        if (const auto error = send(command))
            return {Outcome::SendFailed, {}, *error};
        if (const auto reply = awaitReply(QDeadlineTimer(m_settings.timeoutMs, Qt::PreciseTimer))) {
            // Measured from just before the send of this attempt to the accepted datagram, in
            // milliseconds.
            m_roundTripsMs.append(double(roundTrip.nsecsElapsed()) / 1e6);
            return {Outcome::Answered, *reply, {}};
        }
        if (m_stopped)
            return {Outcome::Stopped, {}, {}};
        // Counts every unanswered attempt, also when a later retry of the same exchange is
        // answered.
        ++m_lost;
        if (m_trace)
            m_trace(QStringLiteral("%1 no answer within %2 ms\n")
                        .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")))
                        .arg(m_settings.timeoutMs));
    }
    return {Outcome::NoAnswer, {}, {}};
}

void Exchanger::stop()
{
    // Set before the signal so that a loop quit by it finds the flag and returns Stopped instead
    // of waiting again.
    m_stopped = true;
    Q_EMIT stopRequested();
}

} // namespace Cli
