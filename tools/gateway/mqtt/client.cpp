/*
 * Wraps libmosquitto in a QObject whose state is only touched on its own thread. start configures
 * one mosquitto handle and launches run on a std::thread, which connects, backs off and then runs
 * the library loop. The static callbacks fire on that thread and only post queued lambdas back, so
 * m_connected, m_unacknowledged and the signals change on the object's thread. stop must come
 * before destroying the handle: it wakes and disconnects the network thread, joins it and only
 * then frees the handle.
 */
#include "client.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <cstring>
#include <mutex>

namespace Mqtt {

namespace {

QString failure(const char *what, int rc)
{
    // Joins a short label with libmosquitto's text for the return code, for the one-line errors
    // start and run report.
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(mosquitto_strerror(rc)));
}

QByteArray orNothing(const QString &text)
{
    return text.toUtf8();
}

const char *nullIfEmpty(const QByteArray &bytes)
{
    // The pointer lives only as long as bytes, so callers keep the QByteArray alive across the
    // library call.
    return bytes.isEmpty() ? nullptr : bytes.constData();
}

} // namespace

Client::Client(ClientSettings settings, QObject *parent) : QObject(parent), m_settings(std::move(settings))
{
    static std::once_flag initialised;
    // The library's global init runs once per process, however many clients are made.
    std::call_once(initialised, [] { mosquitto_lib_init(); });
}

Client::~Client()
{
    stop(false);
}

bool Client::start(QString *error)
{
    const QByteArray id = orNothing(m_settings.clientId);
    // Clean session, with this object as the user data every callback receives as self.
    m_mosq = mosquitto_new(id.constData(), true, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot create an MQTT client");
        return false;
    }
    // Must be set before connecting: the v5 callbacks and subscription options below rely on MQTT
    // 5.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_mosq, &Client::onConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &Client::onDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, &Client::onMessage);
    mosquitto_publish_callback_set(m_mosq, &Client::onPublish);
    if (!m_settings.username.isEmpty()) {
        const QByteArray user = orNothing(m_settings.username), password = orNothing(m_settings.password);
        // A null password (not merely an empty one) sends the user name alone.
        mosquitto_username_pw_set(m_mosq, user.constData(), m_settings.password.isNull() ? nullptr : password.constData());
    }
    if (m_settings.tls) {
        for (const QString &file : {m_settings.caFile, m_settings.certFile, m_settings.keyFile}) {
            if (!file.isEmpty() && !QFileInfo(file).isReadable()) {
                *error = QStringLiteral("cannot read %1").arg(file);
                return false;
            }
        }
        const QByteArray ca = orNothing(m_settings.caFile), cert = orNothing(m_settings.certFile),
                         key = orNothing(m_settings.keyFile);
        // Without a CA file, the operating system's trusted certificates and the standard
        // directory are used instead.
        if (ca.isEmpty())
            mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc = mosquitto_tls_set(m_mosq, nullIfEmpty(ca), ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         nullIfEmpty(cert), nullIfEmpty(key), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = failure("TLS settings", rc);
            return false;
        }
    }
    // The will is retained at QoS 1; with no will topic the broker gets none.
    if (!m_settings.willTopic.isEmpty())
        mosquitto_will_set(m_mosq, m_settings.willTopic.constData(), int(m_settings.willPayload.size()),
                           m_settings.willPayload.constData(), 1, true);
    // Backoff for the reconnects inside mosquitto_loop_forever; run does its own backoff for the
    // first connection.
    mosquitto_reconnect_delay_set(m_mosq, unsigned(m_settings.reconnectMinSeconds),
                                  unsigned(m_settings.reconnectMaxSeconds), true);
    const int threaded = mosquitto_threaded_set(m_mosq, true);
    if (threaded != MOSQ_ERR_SUCCESS) {
        *error = failure("MQTT network thread", threaded);
        return false;
    }
    // A broker that is not there yet is no error: the network thread keeps trying.
    m_stopping = false;
    // From here on the network thread owns the handle's loop; m_running tells stop there is a
    // thread to join.
    m_thread = std::thread([this] { run(); });
    m_running = true;
    return true;
}

void Client::run()
{
    const QByteArray host = orNothing(m_settings.host);
    int delaySeconds = m_settings.reconnectMinSeconds;
    QString said;
    // Waits out the delay; false when a stop came meanwhile.
    const auto pause = [this, &delaySeconds] {
        std::unique_lock lock(m_stopMutex);
        const bool stopping =
            m_stopWake.wait_for(lock, std::chrono::seconds(delaySeconds), [this] { return m_stopping.load(); });
        // Doubles up to the maximum: with 1 and 30 seconds the waits go 1, 2, 4, 8, 16, 30, 30.
        delaySeconds = std::min(delaySeconds * 2, m_settings.reconnectMaxSeconds);
        return !stopping;
    };
    const auto say = [this, &said](const QString &why) {
        // said is cleared after each successful connect, so the same reason is reported again
        // after a session that worked.
        if (why == said) // once per reason, not once per try
            return;
        said = why;
        // Posted so disconnected is emitted on the object's thread, not on this one.
        QMetaObject::invokeMethod(this, [this, why] { Q_EMIT disconnected(why); }, Qt::QueuedConnection);
    };
    while (!m_stopping) {
        // Blocks this thread only; the Qt event loop never waits for the broker.
        const int rc = mosquitto_connect(m_mosq, host.constData(), m_settings.port, m_settings.keepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            say(QStringLiteral("cannot reach the broker: %1; trying again")
                    .arg(rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
                                              : QString::fromUtf8(mosquitto_strerror(rc))));
            if (!pause())
                return;
            continue;
        }
        // A stop that came while connecting found nothing to disconnect: this side ends the session.
        if (m_stopping)
            mosquitto_disconnect_v5(m_mosq, m_stopReason, nullptr);
        // A working connection resets both the repeated-reason filter and the backoff.
        said.clear();
        delaySeconds = m_settings.reconnectMinSeconds;
        // Reconnects by itself after a lost connection; returns on a stop or an error it calls fatal.
        const int ended = mosquitto_loop_forever(m_mosq, m_settings.keepAliveSeconds * 1000, 1);
        if (m_stopping)
            return;
        say(QStringLiteral("connection ended: %1; trying again").arg(QString::fromUtf8(mosquitto_strerror(ended))));
        if (!pause())
            return;
    }
}

void Client::stop(bool sendWill)
{
    if (!m_mosq)
        return;
    if (m_running) {
        // Stored before m_stopping is set, so run's own disconnect after a late connect uses the
        // same reason.
        m_stopReason = sendWill ? MQTT_RC_DISCONNECT_WITH_WILL_MSG : MQTT_RC_NORMAL_DISCONNECTION;
        {
            std::lock_guard lock(m_stopMutex);
            // Set under the mutex so the wait in pause cannot miss the notification.
            m_stopping = true;
        }
        m_stopWake.notify_all();
        // Makes mosquitto_loop_forever return; run then sees m_stopping and exits.
        mosquitto_disconnect_v5(m_mosq, m_stopReason, nullptr);
        // Joined before mosquitto_destroy, since the thread still uses m_mosq until it returns.
        m_thread.join();
        m_running = false;
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_connected = false;
}

bool Client::publish(const QByteArray &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_connected)
        return false;
    int id = 0;
    // Counted before it can be acknowledged, so the network thread hands its acknowledgement over.
    if (qos > 0)
        ++m_awaited;
    const bool sent = mosquitto_publish_v5(m_mosq, &id, topic.constData(), int(payload.size()), payload.constData(),
                                           qos, retain, nullptr)
        == MOSQ_ERR_SUCCESS;
    // Counts only hand-offs the library accepted.
    m_published += sent;
    if (qos > 0) {
        // Either the id joins the awaited set, or the early increment is undone.
        if (sent)
            m_unacknowledged.insert(id);
        else
            --m_awaited;
    }
    return sent;
}

void Client::waitForAcknowledgements(int timeoutMs)
{
    // The timer and the connection are both tied to loop, so both end when this function returns.
    QEventLoop loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // Each acknowledgement rechecks the set; the loop ends once it is empty or the timeout fires.
    connect(this, &Client::acknowledged, &loop, [this, &loop] {
        if (m_unacknowledged.isEmpty())
            loop.quit();
    });
    if (m_connected && !m_unacknowledged.isEmpty())
        loop.exec();
}

bool Client::subscribe(const QByteArray &pattern, int qos, bool retainAsPublished)
{
    if (!m_connected)
        return false;
    // The subscription options carry retain-as-published, so live messages published with retain
    // still arrive marked retained.
    return mosquitto_subscribe_v5(m_mosq, nullptr, pattern.constData(), qos,
                                  retainAsPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr)
        == MOSQ_ERR_SUCCESS;
}

// The callbacks below run on libmosquitto's thread: they only hand over to this object's.
void Client::onConnect(mosquitto *, void *self, int reason, int, const mosquitto_property *)
{
    // self is the pointer given to mosquitto_new.
    auto *client = static_cast<Client *>(self);
    QMetaObject::invokeMethod(client, [client, reason] {
        // A non-zero reason is a refusal: no connected state, only a disconnected reason.
        if (reason != 0) {
            Q_EMIT client->disconnected(QStringLiteral("the broker refused the connection: %1")
                                            .arg(QString::fromUtf8(mosquitto_reason_string(reason))));
            return;
        }
        client->m_connected = true;
        client->m_awaited -= int(client->m_unacknowledged.size());
        client->m_unacknowledged.clear(); // a new session: what the last one had in flight is its business
        Q_EMIT client->connected();
    }, Qt::QueuedConnection);
}

void Client::onDisconnect(mosquitto *, void *self, int reason, const mosquitto_property *)
{
    auto *client = static_cast<Client *>(self);
    QMetaObject::invokeMethod(client, [client, reason] {
        const bool was = client->m_connected;
        client->m_connected = false;
        // Wakes a waitForAcknowledgements, whose handler rechecks the set.
        Q_EMIT client->acknowledged();
        if (was)
            Q_EMIT client->disconnected(reason == 0 ? QStringLiteral("disconnected")
                                                    : QStringLiteral("connection lost: %1")
                                                          .arg(QString::fromUtf8(mosquitto_strerror(reason))));
    }, Qt::QueuedConnection);
}

// Called for QoS 0 messages too, once they are out: those wake this thread only while a QoS 1 one is awaited.
void Client::onPublish(mosquitto *, void *self, int id)
{
    auto *client = static_cast<Client *>(self);
    // While nothing is awaited, QoS 0 completions post nothing at all.
    if (client->m_awaited.load() == 0)
        return;
    QMetaObject::invokeMethod(client, [client, id] {
        // Ids not in the set, such as QoS 0 ones, are dropped without a signal.
        if (client->m_unacknowledged.remove(id)) {
            --client->m_awaited;
            Q_EMIT client->acknowledged();
        }
    }, Qt::QueuedConnection);
}

void Client::onMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *)
{
    auto *client = static_cast<Client *>(self);
    // Copied here, since the message belongs to the library once this callback returns.
    QByteArray topic(message->topic);
    QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    const bool retained = message->retain;
    QMetaObject::invokeMethod(client, [client, topic = std::move(topic), payload = std::move(payload), retained] {
        Q_EMIT client->message(topic, payload, retained);
    }, Qt::QueuedConnection);
}

} // namespace Mqtt
