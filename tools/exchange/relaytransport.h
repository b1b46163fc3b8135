#pragma once

#include "hub.h"
#include "platform/relayclient.h"

#include <QHash>
#include <QPointer>

namespace Exchange {

// Requests through the gateway's relay: the gateway sends them from its own
// port, through the queue it keeps for each controller, and retries them itself.
// A request's port is the gateway's business; its address, command, attempt
// timeout and retries go along.
class RelayTransport : public QObject, public Transport
{
    Q_OBJECT
public:
    explicit RelayTransport(const QString &path, QObject *parent = nullptr);

    // Connects; false with error().
    bool open();
    QString error() const { return m_client.error(); }
    const QString &path() const { return m_client.path(); }
    // The same events as the hub's trace; the port is 0, the gateway's to choose.
    void setTrace(Hub::Trace trace) { m_trace = std::move(trace); }

    void submit(Request request, QObject *context, Done done) override;
    void stopAll() override;

    // The gateway's own reading of a controller within budgetMs: its answer, or one whose
    // status says why there is none (SendFailed with error() when the relay went away).
    using ReadingDone = std::function<void(const Relay::Answer &)>;
    void read(const QHostAddress &address, int budgetMs, QObject *context, ReadingDone done);

private:
    struct Pending {
        Request request;
        QPointer<QObject> context;
        Done done;
        ReadingDone reading; // set for a reading, in place of done
    };
    void take(const Relay::Answer &answer);
    void finish(Pending pending, const Result &result);
    void finishLater(Pending pending, const Result &result);
    void trace(TraceEvent::Kind kind, const Request &request, const QByteArray &bytes, const QString &note = {});

    RelayClient m_client;
    QHash<quint32, Pending> m_pending;
    quint32 m_nextId = 1;
    Hub::Trace m_trace;
};

// What a refusal of the relay means, in one line.
QString refusalText(Relay::Status status, const QHostAddress &controller);

} // namespace Exchange
