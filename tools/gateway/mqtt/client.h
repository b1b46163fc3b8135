#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace Mqtt {

struct ClientSettings {
    QString host;
    quint16 port = 1883;
    bool tls = false;
    QString clientId;
    QString username;
    QString password;
    QString caFile;   // with tls; empty: the system's trusted authorities
    QString certFile; // client certificate, with keyFile
    QString keyFile;
    QByteArray willTopic; // retained, QoS 1
    QByteArray willPayload;
    int keepAliveSeconds = 30;
    int reconnectMinSeconds = 1; // then 4, 9, 16, ... up to reconnectMaxSeconds
    int reconnectMaxSeconds = 30;
};

// libmosquitto behind signals on the Qt thread. A network thread of its own connects
// (without ever holding up this event loop), tries again with a growing delay while the
// broker cannot be reached, then runs libmosquitto's loop, which reconnects the same way
// and keeps the connection alive; every callback is handed over to this thread.
// MQTT 5, so a subscription can tell a retained message from a live one.
class Client : public QObject
{
    Q_OBJECT
public:
    explicit Client(ClientSettings settings, QObject *parent = nullptr);
    ~Client() override;

    // Checks the settings and starts connecting; false with one line in error.
    bool start(QString *error);
    // Ends the session: with sendWill the broker publishes the last will as if the connection had died.
    void stop(bool sendWill);

    bool isConnected() const { return m_connected; }
    // Dropped while not connected: a (re)connect republishes what matters.
    bool publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain);
    // retainAsPublished: a message published with retain arrives marked retained even when it is live.
    bool subscribe(const QByteArray &pattern, int qos, bool retainAsPublished);
    quint64 published() const { return m_published; }
    // Runs the event loop until the broker has acknowledged every QoS 1 message, or for timeoutMs.
    void waitForAcknowledgements(int timeoutMs);

Q_SIGNALS:
    void connected();
    void disconnected(const QString &why);
    void message(const QByteArray &topic, const QByteArray &payload, bool retained);
    void acknowledged();

private:
    static void onConnect(mosquitto *, void *self, int reason, int flags, const mqtt5__property *);
    static void onDisconnect(mosquitto *, void *self, int reason, const mqtt5__property *);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message, const mqtt5__property *);
    // The network thread: libmosquitto's own (mosquitto_loop_start) waits forever when the
    // first connection fails, so the first connection is made here, blocking, as its loop's are.
    void run();

    std::thread m_thread;
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_stopReason = 0;

    ClientSettings m_settings;
    mosquitto *m_mosq = nullptr;
    bool m_running = false;
    bool m_connected = false;
    quint64 m_published = 0;
    QSet<int> m_unacknowledged; // message ids of QoS 1 messages not acknowledged yet
    // QoS 1 messages handed over and not yet acknowledged: while none are, the network thread posts nothing per message.
    std::atomic<int> m_awaited{0};
};

} // namespace Mqtt
