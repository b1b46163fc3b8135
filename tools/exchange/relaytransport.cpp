/*
 * Carries the hub's exchanges and the gateway's own readings over a RelayClient. Each request gets
 * an id from a counter and waits in m_pending until one of three things happens: an answer with
 * that id comes, the client is lost, or stopAll drops it. Exchange answers become Results, with
 * the relay status mapped to an Outcome and refusalText giving the line for a refusal; readings
 * get the relay's Answer unchanged. A callback runs only while its context object lives. A send
 * that fails at once is reported through the event loop, after submit or read has returned.
 */
#include "relaytransport.h"

#include <QMetaObject>

namespace Exchange {

QString refusalText(Relay::Status status, const QHostAddress &controller)
{
    switch (status) {
    case Relay::Status::NotATarget:
        return QStringLiteral("the gateway relays only to its targets, and %1 is none of them")
            .arg(controller.toString());
    case Relay::Status::Busy:
        return QStringLiteral("the gateway's relay holds as many requests of this program as it may");
    case Relay::Status::BadRequest:
        return QStringLiteral("the gateway's relay took the request for malformed");
    case Relay::Status::Full:
        return QStringLiteral("the gateway's relay serves as many programs as it may");
    case Relay::Status::Stopped:
        return QStringLiteral("the gateway is shutting down");
    default:
        break;
    }
    return QStringLiteral("the gateway's relay answered with status %1").arg(int(status));
}

RelayTransport::RelayTransport(const QString &path, QObject *parent) : QObject(parent), m_client(path)
{
    connect(&m_client, &RelayClient::answered, this, &RelayTransport::take);
    // Losing the relay ends every waiting request. The table is emptied before any callback runs,
    // so a callback that submits again lands in a fresh table. Readings get a SendFailed answer;
    // exchanges get a SendFailed result with the client's error.
    connect(&m_client, &RelayClient::lost, this, [this] {
        const QHash<quint32, Pending> pending = std::exchange(m_pending, {});
        for (const Pending &p : pending) {
            if (p.reading && p.context)
                p.reading(Relay::Answer{0, Relay::Status::SendFailed, 0, 0, {}, Relay::Version, Relay::Kind::Reading});
            else
                finish(p, Result{Outcome::SendFailed, {}, m_client.error(), 0, 0, 0});
        }
    });
}

bool RelayTransport::open()
{
    return m_client.open();
}

void RelayTransport::trace(TraceEvent::Kind kind, const Request &request, const QByteArray &bytes, const QString &note)
{
    if (m_trace)
        m_trace(TraceEvent{kind, request.address, 0, bytes, note, request.attemptTimeoutMs});
}

void RelayTransport::submit(Request request, QObject *context, Done done)
{
    // A null context falls back to the transport, so the callback then runs for as long as the
    // transport lives.
    Pending pending{std::move(request), context ? context : this, std::move(done), {}};
    const quint32 id = m_nextId++;
    const Relay::Request asked{id, pending.request.address.toIPv4Address(), pending.request.command,
                               pending.request.attemptTimeoutMs, pending.request.retries};
    trace(TraceEvent::Sent, pending.request, pending.request.command);
    // A failed send never enters m_pending, so no later answer can match it; its Sent trace has
    // already gone out all the same.
    if (!m_client.send(asked)) {
        finishLater(std::move(pending), Result{Outcome::SendFailed, {}, m_client.error(), 0, 0, 0});
        return;
    }
    m_pending.insert(id, std::move(pending));
}

void RelayTransport::read(const QHostAddress &address, int budgetMs, QObject *context, ReadingDone done)
{
    // A reading sends no command and traces nothing. Its Pending has reading set in place of done,
    // which is how take, the lost handler and stopAll tell the two apart.
    Pending pending{Request{address, 0, {}, budgetMs, 0}, context ? context : this, {}, std::move(done)};
    const quint32 id = m_nextId++;
    if (!m_client.send(Relay::Request{id, address.toIPv4Address(), {}, budgetMs, 0, Relay::Kind::Reading})) {
        QMetaObject::invokeMethod(this, [pending = std::move(pending)] {
            if (pending.context)
                pending.reading(Relay::Answer{0, Relay::Status::SendFailed, 0, 0, {}, Relay::Version, Relay::Kind::Reading});
        }, Qt::QueuedConnection);
        return;
    }
    m_pending.insert(id, std::move(pending));
}

void RelayTransport::take(const Relay::Answer &answer)
{
    const auto found = m_pending.find(answer.id);
    // Ids not waiting are dropped, such as answers to requests that stopAll or a loss already
    // ended.
    if (found == m_pending.end())
        return;
    // Copied and erased before any callback runs, so a callback that submits or stops never meets
    // this entry.
    const Pending pending = *found;
    m_pending.erase(found);
    if (pending.reading) {
        if (pending.context)
            pending.reading(answer);
        return;
    }
    const Request &request = pending.request;
    Result result;
    result.attempts = answer.attempts;
    // An answer of another relay version counts as WrongVersion whatever status it carries; only
    // its attempts count is kept.
    switch (answer.version == Relay::Version ? answer.status : Relay::Status::WrongVersion) {
    case Relay::Status::Answered:
        trace(TraceEvent::Received, request, answer.reply);
        // Replaces the whole result. The relay's round trip in microseconds becomes milliseconds,
        // e.g. 2500 becomes 2.5.
        result = Result{Outcome::Answered, answer.reply, {}, answer.attempts, 0, answer.roundTripUs / 1000.0};
        break;
    // Sent is reported as Answered with no reply bytes and no trace.
    case Relay::Status::Sent:
        result.outcome = Outcome::Answered;
        break;
    case Relay::Status::NoAnswer:
        trace(TraceEvent::NoAnswer, request, {});
        result.outcome = Outcome::NoAnswer;
        break;
    case Relay::Status::SendFailed:
        result.outcome = Outcome::SendFailed;
        result.error = QStringLiteral("the gateway could not send it");
        break;
    case Relay::Status::WrongVersion:
        result.outcome = Outcome::Refused;
        result.error = QStringLiteral("the gateway's relay speaks version %1, this program version %2")
                           .arg(answer.version).arg(Relay::Version);
        break;
    default:
        // Every other status is a refusal; only NotATarget keeps an outcome of its own.
        result.outcome = answer.status == Relay::Status::NotATarget ? Outcome::NotATarget : Outcome::Refused;
        result.error = refusalText(answer.status, request.address);
        break;
    }
    finish(pending, result);
}

void RelayTransport::finish(Pending pending, const Result &result)
{
    if (pending.context && pending.done)
        pending.done(result);
}

void RelayTransport::finishLater(Pending pending, const Result &result)
{
    QMetaObject::invokeMethod(this, [this, pending = std::move(pending), result]() mutable {
        finish(std::move(pending), result);
    }, Qt::QueuedConnection);
}

void RelayTransport::stopAll()
{
    // The gateway finishes what it was asked; its answers find nobody waiting.
    const QHash<quint32, Pending> pending = std::exchange(m_pending, {});
    for (const Pending &p : pending) {
        // Readings are dropped without a callback; exchanges end as Stopped through the event
        // loop.
        if (!p.reading)
            finishLater(p, Result{Outcome::Stopped, {}, {}, 0, 0, 0});
    }
}

} // namespace Exchange
