#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QUdpSocket;

namespace Cli {

// Request and reply over one UDP socket: send a command, wait for an 8-byte
// datagram, send again after a timeout. Datagrams of any other size are no
// reply. Like the client, it takes any 8-byte datagram as the answer, whoever
// sent it; what was left over from an earlier exchange is dropped before each send.
class Exchanger : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        QString host;
        quint16 port = 80;
        quint16 localPort = 100;
        int timeoutMs = 500;
        int retries = 2;
    };
    enum class Outcome { Answered, NoAnswer, SendFailed, Stopped };
    struct Reply {
        Outcome outcome = Outcome::NoAnswer;
        QByteArray bytes; // the answer
        QString error;    // why the send failed
    };
    using Trace = std::function<void(const QString &line)>;

    explicit Exchanger(Settings settings, Trace trace = {}, QObject *parent = nullptr);
    ~Exchanger() override;

    // Binds the local port; false with bindError() / bindErrorKind() when it cannot.
    bool bind();
    QString bindError() const { return m_bindError; }
    QAbstractSocket::SocketError bindErrorKind() const { return m_bindErrorKind; }

    Reply exchange(const QByteArray &command);
    // Sends a command that has no answer; the error text when it could not be sent.
    std::optional<QString> sendOnly(const QByteArray &command);
    // Waits until the deadline passes or stop() is called; false when stopped.
    bool waitUntil(const QDeadlineTimer &deadline);

    // Ends the present wait; every later exchange ends as Stopped.
    void stop();
    bool stopped() const { return m_stopped; }

    int lostExchanges() const { return m_lost; }
    const QList<double> &roundTripsMs() const { return m_roundTripsMs; }

Q_SIGNALS:
    void stopRequested();

private:
    std::optional<QString> send(const QByteArray &command);
    std::optional<QByteArray> awaitReply(const QDeadlineTimer &deadline);
    // Runs the event loop until the deadline, stop(), or with wakeOnDatagram the next datagram.
    void wait(const QDeadlineTimer &deadline, bool wakeOnDatagram);
    void dropLeftovers();
    void trace(const QString &direction, const QString &peer, const QByteArray &bytes, const QString &note = {});
    QString controllerPeer() const;

    Settings m_settings;
    Trace m_trace;
    QUdpSocket *m_socket = nullptr;
    QString m_bindError;
    QAbstractSocket::SocketError m_bindErrorKind = QAbstractSocket::UnknownSocketError;
    bool m_stopped = false;
    int m_lost = 0;
    QList<double> m_roundTripsMs;
};

} // namespace Cli
