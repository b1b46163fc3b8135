/*
 * Keeps the gateway's shared state on one thread: a target set that every registered check has
 * accepted, one queue per controller address fed by the exchange hub, and per-front-end counters.
 * start() loads the targets in the calling thread and then binds the hub; after that, read,
 * changeOutputs and exchange route each request to the address's queue, and any answer the core
 * gives itself goes through a queued call. reload() batches callers, and those arriving during a
 * reading are told after the following one. metrics() turns the counters into families and then
 * appends those of each front-end still alive.
 */
#include "core.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <cstdio>
#include <utility>

namespace Gateway {

namespace {
// Indexed by Kind (ReadFull, ReadIdentity, Write, ExchangeOne), so the order must match that enum.
const char *const KindNames[] = {"read", "read_identity", "write", "exchange"};
// The order metrics() emits write samples in; each outcome's value also indexes the seven-slot
// writes array.
constexpr WriteOutcome Outcomes[] = {WriteOutcome::Confirmed,      WriteOutcome::Refused,   WriteOutcome::NoAnswer,
                                     WriteOutcome::MalformedReply, WriteOutcome::WrongType, WriteOutcome::NotConfirmed,
                                     WriteOutcome::OutOfStep};
} // namespace

// Label value for the writes metric and the write log line; a value outside the enum yields an
// empty string.
QString outcomeName(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::Confirmed: return QStringLiteral("confirmed");
    case WriteOutcome::Refused: return QStringLiteral("refused");
    case WriteOutcome::NoAnswer: return QStringLiteral("no_answer");
    case WriteOutcome::MalformedReply: return QStringLiteral("malformed_reply");
    case WriteOutcome::WrongType: return QStringLiteral("wrong_type");
    case WriteOutcome::NotConfirmed: return QStringLiteral("not_confirmed");
    case WriteOutcome::OutOfStep: return QStringLiteral("out_of_step");
    }
    return {};
}

Core::Core(CoreOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    // Summed for the queue-wait summary's _sum and _count samples.
    m_events.waited = [this](double seconds) {
        m_queueWaitSeconds += seconds;
        ++m_queueWaits;
    };
    // Emits only on the first reading of an address or on a change: known 5, read 5 does nothing;
    // read 7 stores 7 and emits.
    m_events.outputsRead = [this](const QString &address, std::uint8_t outputs) {
        const auto known = m_knownOutputs.constFind(address);
        if (known != m_knownOutputs.cend() && *known == outputs)
            return;
        m_knownOutputs.insert(address, outputs);
        Q_EMIT outputsChanged(address, outputs);
    };
}

Core::~Core()
{
    // This also lets a worker still freeing an old target set finish.
    QThreadPool::globalInstance()->waitForDone(); // a reading of the targets calls back into this object
    // The queues answer nobody once the core goes.
    qDeleteAll(m_queues);
    // Leaves no dangling pointers in the hash for the rest of destruction.
    m_queues.clear();
}

void Core::log(const QString &line) const
{
    if (m_options.verbose)
        notice(line);
}

void Core::notice(const QString &line) const
{
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(line));
}

// Checks run in the order they were added; the first non-empty objection wins and later checks are
// skipped.
QString Core::objection(const TargetSet &targets) const
{
    for (const TargetCheck &check : m_checks) {
        const QString objection = check(targets);
        if (!objection.isEmpty())
            return objection;
    }
    return {};
}

// Nothing is stored, but the result is the same one start() would accept or refuse.
LoadedTargets Core::check() const
{
    LoadedTargets loaded = loadTargets(m_options.sources);
    if (!loaded.set)
        return loaded;
    if (const QString refused = objection(*loaded.set); !refused.isEmpty())
        return LoadedTargets{std::nullopt, refused};
    return loaded;
}

bool Core::start(QString *error)
{
    LoadedTargets loaded = check();
    if (!loaded.set) {
        *error = loaded.error;
        return false;
    }
    reloaded(std::move(loaded));
    // Created only after the targets loaded, so a failed load leaves hub() null.
    m_hub = std::make_unique<Exchange::Hub>(m_options.localPort, m_options.maxInFlight);
    if (m_options.verbose)
        m_hub->setTrace([this](const Exchange::TraceEvent &event) {
            // Only datagrams the hub ignored are logged, as address:port, the bytes in spaced hex
            // and the hub's note.
            if (event.kind == Exchange::TraceEvent::Ignored)
                log(QStringLiteral("%1:%2 %3 (%4)").arg(event.address.toString()).arg(event.port)
                        .arg(QString::fromLatin1(event.bytes.toHex(' ')), event.note));
        });
    if (!m_hub->bind()) {
        *error = QStringLiteral("cannot bind UDP port %1 (%2)").arg(m_options.localPort).arg(m_hub->bindError());
        // An address-in-use hint takes precedence over the low-port hint; other errors get
        // neither.
        if (m_hub->bindErrorKind() == QAbstractSocket::AddressInUseError)
            *error += QStringLiteral(": another program holds it (the client, zomar-cli?)");
        else if (m_options.localPort < 1024)
            *error += QStringLiteral(". Ports below 1024 need CAP_NET_BIND_SERVICE");
        return false;
    }
    return true;
}

// Example: A calls and a reading starts; B and C call while it runs, join m_next, and are both
// told after the second reading, which begins once the first ends.
void Core::reload(QObject *context, Reloaded done)
{
    m_next.push_back(Waiting{context, std::move(done)});
    m_nextWanted = true;
    if (!m_reloading)
        startReload();
}

void Core::startReload()
{
    m_reloading = true;
    m_nextWanted = false;
    // Callers queued so far become the ones told when this reading ends; m_next starts empty
    // again.
    m_running.swap(m_next);
    ++m_reloadsStarted;
    // Parsing a long targets file or a book takes long: a worker does it, the event loop only checks and swaps the set.
    QThreadPool::globalInstance()->start([this, sources = m_options.sources] {
        LoadedTargets loaded = loadTargets(sources);
        if (loaded.set)
            loaded.set->find(QString()); // builds the address index here, not at the first probe
        // Queued with this as context, so the checks and the swap run on the core's thread.
        QMetaObject::invokeMethod(this, [this, loaded = std::move(loaded)]() mutable {
            // The front-ends' checks read their own state: on this thread.
            if (loaded.set) {
                if (const QString refused = objection(*loaded.set); !refused.isEmpty())
                    loaded = LoadedTargets{std::nullopt, refused};
            }
            reloaded(std::move(loaded));
        }, Qt::QueuedConnection);
    });
}

void Core::reloaded(LoadedTargets loaded)
{
    // start() also comes here directly, with m_running empty.
    m_lastReloadOk = loaded.set.has_value();
    if (loaded.set) {
        // The old set is freed by a worker too: thousands of targets take a while.
        QThreadPool::globalInstance()->start([old = std::exchange(m_targets, std::move(*loaded.set))] {});
        m_lastReloadSuccess = QDateTime::currentDateTimeUtc();
        log(QStringLiteral("%1 targets").arg(m_targets.targets.size()));
        Q_EMIT targetsChanged();
    } else {
        log(QStringLiteral("reload failed, the previous targets stay: ") + loaded.error);
    }
    m_reloading = false;
    // Swapped out first, so a done that calls reload() lands in m_next instead of the list being
    // walked.
    std::vector<Waiting> told;
    told.swap(m_running);
    // A caller whose context was destroyed is skipped, via the QPointer.
    for (const Waiting &waiting : told)
        if (waiting.context && waiting.done)
            waiting.done(m_lastReloadOk, loaded.error);
    if (m_nextWanted)
        startReload();
}

ControllerQueue &Core::queueOf(const QString &address)
{
    // Inserts a null entry on first use, then fills it; needs start() to have created the hub.
    // Queues are children of the core.
    ControllerQueue *&queue = m_queues[address];
    if (!queue)
        queue = new ControllerQueue(*m_hub, address, m_options.port, m_options.retries, m_events, this);
    return *queue;
}

void Core::answerLater(QObject *context, std::function<void()> answer)
{
    // With no context the core itself is the receiver; queued, so done never runs inside the
    // caller's call, and Qt drops it if the context is gone first.
    QMetaObject::invokeMethod(context ? context : this, std::move(answer), Qt::QueuedConnection);
}

void Core::read(const ReadRequest &request, QObject *context, ReadDone done)
{
    FrontEndCounters &counters = m_counters[request.frontEnd];
    ++counters.operations[request.depth == Depth::Full ? ReadFull : ReadIdentity];
    ControllerQueue &queue = queueOf(request.address);
    // Reuse needs all four: maxAgeMs > 0, a good reading, enough depth (Full covers both; Identity
    // only Identity), and its age. Example: maxAgeMs 500, a Full reading finished 300 ms ago,
    // Identity asked: answered from it with duration 0.
    if (request.maxAgeMs > 0 && queue.latestGood()
        && (queue.latestGoodDepth() == Depth::Full || request.depth == Depth::Identity)
        && QDateTime::currentMSecsSinceEpoch() - queue.latestGood()->finishedMs <= request.maxAgeMs) {
        ++counters.shared;
        Reading reading = *queue.latestGood();
        reading.durationSeconds = 0;
        answerLater(context, [reading, done = std::move(done)] { done(reading); });
        return;
    }
    // True when the request joined a reading already under way in the queue, which also counts as
    // shared.
    if (queue.read(request.depth, request.budgetMs, context, std::move(done)))
        ++counters.shared;
}

void Core::changeOutputs(const WriteRequest &request, QObject *context, WriteDone done)
{
    ++m_counters[request.origin.frontEnd].operations[Write];
    const Target *target = m_targets.find(request.address);
    QString refusal = request.origin.refusal;
    // Precedence: the front-end's own refusal, then an unknown address, then the write permission
    // unless write-all is on; m_targets is consulted at request time.
    if (refusal.isEmpty() && !target)
        refusal = QStringLiteral("not a target");
    else if (refusal.isEmpty() && !target->settings.outputsWrite && !request.origin.writeAll)
        refusal = QStringLiteral("writes are not allowed for this controller");
    if (!refusal.isEmpty()) {
        ++m_counters[request.origin.frontEnd].writes[size_t(WriteOutcome::Refused)];
        notice(QStringLiteral("%1 write from %2 to %3 refused: %4 (asked: keep %5, set %6)")
                   .arg(request.origin.frontEnd, request.origin.client, request.address, refusal)
                   .arg(request.change.keep).arg(request.change.set));
        // A refusal never reaches the queue, so before and after stay unknown.
        const WriteResult refused{WriteOutcome::Refused, std::nullopt, std::nullopt};
        answerLater(context, [refused, done = std::move(done)] { done(refused); });
        return;
    }
    queueOf(request.address).write(request.change, request.budgetMs, context,
                                   [this, request, done = std::move(done)](const WriteResult &result) {
                                       written(request, result);
                                       done(result);
                                   });
}

void Core::written(const WriteRequest &request, const WriteResult &result)
{
    ++m_counters[request.origin.frontEnd].writes[size_t(result.outcome)];
    const auto mask = [](const std::optional<std::uint8_t> &m) { return m ? QString::number(*m) : QStringLiteral("?"); };
    // Applies the change to the outputs read before the write: before 10, keep 12, set 1 gives (10
    // & 12) | 1 = 9, logged as 10 -> 9; an unknown before prints ? on both sides.
    const std::optional<std::uint8_t> wanted =
        result.before ? std::optional<std::uint8_t>(request.change.applied(*result.before)) : std::nullopt;
    notice(QStringLiteral("%1 write from %2 to %3: outputs %4 -> %5 (read back %6): %7")
               .arg(request.origin.frontEnd, request.origin.client, request.address, mask(result.before), mask(wanted),
                    mask(result.after), outcomeName(result.outcome)));
}

void Core::exchange(const ExchangeRequest &request, QObject *context, ExchangeDone done)
{
    ++m_counters[request.frontEnd].operations[ExchangeOne];
    queueOf(request.address).exchange(request.command, request.expectsReply, request.budgetMs, context, std::move(done));
}

Failure Core::lastFailure(const QString &address) const
{
    const ControllerQueue *queue = m_queues.value(address);
    // value() returns null for an address never queued and adds no entry, so it answers None.
    return queue ? queue->lastFailure() : Failure::None;
}

void Core::addMetrics(QObject *owner, MetricsSource source)
{
    // Entries are never removed; the QPointer lets metrics() skip a source whose owner is
    // destroyed.
    m_metrics.emplace_back(owner, std::move(source));
}

std::vector<MetricFamily> Core::metrics() const
{
    std::vector<MetricFamily> families;
    MetricFamily operations{"zomar_gateway_operations_total", "counter",
                            "Operations the front-ends asked of the controllers' queues.", {}};
    MetricFamily shared{"zomar_gateway_readings_shared_total", "counter",
                        "Read requests answered by a reading already under way or recent enough.", {}};
    MetricFamily writes{"zomar_gateway_writes_total", "counter",
                        "Output writes by outcome; refused: not allowed for that controller or client.", {}};
    // m_counters is ordered by name, so samples come sorted by front-end; each front-end gives
    // four operation samples, one shared and seven write samples, and appears only after its first
    // request.
    for (const auto &[frontEnd, counters] : m_counters) {
        for (int kind = 0; kind < Kinds; ++kind)
            operations.samples.push_back({{{"frontend", frontEnd}, {"operation", QLatin1String(KindNames[kind])}},
                                          double(counters.operations[size_t(kind)])});
        shared.samples.push_back({{{"frontend", frontEnd}}, double(counters.shared)});
        for (const WriteOutcome outcome : Outcomes)
            writes.samples.push_back({{{"frontend", frontEnd}, {"outcome", outcomeName(outcome)}},
                                      double(counters.writes[size_t(outcome)])});
    }
    families.push_back(std::move(operations));
    families.push_back(std::move(shared));
    // A summary with only the _sum and _count samples, no quantiles.
    families.push_back(MetricFamily{"zomar_gateway_queue_wait_seconds", "summary",
                                    "How long operations waited for their turn in the controller's queue.",
                                    {{{}, m_queueWaitSeconds, "_sum"}, {{}, double(m_queueWaits), "_count"}}});
    families.push_back(std::move(writes));
    // Front-end families always follow the core's four.
    for (const auto &[owner, source] : m_metrics)
        if (owner)
            source(families);
    return families;
}

} // namespace Gateway
