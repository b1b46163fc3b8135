#pragma once

#include "hub.h"
#include "metrics.h"
#include "operations.h"
#include "queue.h"
#include "targets.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Gateway {

struct CoreOptions {
    Sources sources;
    quint16 port = 80;       // the controllers' command port
    quint16 localPort = 100; // ours, where replies arrive
    int retries = 2;
    int maxInFlight = 64;
    bool verbose = false;
};

struct ReadRequest {
    QString address;
    Depth depth = Depth::Full;
    int budgetMs = 1000;
    int maxAgeMs = 0;   // > 0: the latest good reading of at least this depth, up to this old, will do
    QString frontEnd;   // for the counters
};

struct WriteRequest {
    QString address;
    OutputChange change;
    Origin origin;
    int budgetMs = 1000;
};

struct ExchangeRequest {
    QString address;
    QByteArray command;
    bool expectsReply = true;
    int budgetMs = 1000;
    QString frontEnd;
};

// The one owner of the wire: the targets, the UDP socket (through the exchange
// hub) and one queue per controller. Front-ends only ever call these operations,
// once start() has succeeded; each done runs once, later (never inside the call),
// on this thread, within the budget, unless its context is gone by then.
class Core : public QObject
{
    Q_OBJECT
public:
    explicit Core(CoreOptions options, QObject *parent = nullptr);
    ~Core() override;

    // A front-end's objection to a target set (empty: none); every check runs at
    // start, reload and check(), and a set one of them refuses is never taken.
    using TargetCheck = std::function<QString(const TargetSet &)>;
    void addTargetCheck(TargetCheck check) { m_checks.push_back(std::move(check)); }
    // The sources read and checked, nothing taken: --check-config.
    LoadedTargets check() const;

    using Reloaded = std::function<void(bool ok, const QString &error)>;

    // Loads the targets and binds the UDP port; false with one line in error.
    bool start(QString *error);
    // Re-reads the sources off the event loop; done runs on this thread once a reading
    // that began after this call has ended (on a fault the old set stays and error names it).
    // Calls while one runs share the next reading.
    void reload(QObject *context, Reloaded done);
    // Readings of the sources started so far.
    quint64 reloadsStarted() const { return m_reloadsStarted; }

    const TargetSet &targets() const { return m_targets; }
    bool lastReloadOk() const { return m_lastReloadOk; }
    QDateTime lastReloadSuccess() const { return m_lastReloadSuccess; }

    // Readings of one controller that overlap share one: a request joins the reading
    // last in its queue when that gives its depth (Full answers Identity too).
    void read(const ReadRequest &request, QObject *context, ReadDone done);
    // new outputs = (old & keep) | set, allowed when the front-end's own checks passed and
    // the target has outputs.write=yes or the front-end's write-all option is on.
    // One log line per write.
    void changeOutputs(const WriteRequest &request, QObject *context, WriteDone done);
    // One command and that controller's reply, between the operations of its queue.
    void exchange(const ExchangeRequest &request, QObject *context, ExchangeDone done);

    // Why the latest failed reading of a controller failed; None when none has.
    Failure lastFailure(const QString &address) const;

    using MetricsSource = std::function<void(std::vector<MetricFamily> &)>;
    void addMetrics(QObject *owner, MetricsSource source);
    // The core's families, then every front-end's.
    std::vector<MetricFamily> metrics() const;

    // Null before start.
    const Exchange::Hub *hub() const { return m_hub.get(); }

    // One line on standard error with -v.
    void log(const QString &line) const;
    // One line on standard error, always.
    void notice(const QString &line) const;

Q_SIGNALS:
    void targetsChanged();
    // A controller's outputs as just read, whenever they differ from what was known (or nothing was).
    void outputsChanged(const QString &address, quint8 outputs);

private:
    struct Waiting {
        QPointer<QObject> context;
        Reloaded done;
    };
    void startReload();
    void reloaded(LoadedTargets loaded);
    // The front-ends' first objection to a set that loaded; empty when none objects.
    QString objection(const TargetSet &targets) const;
    ControllerQueue &queueOf(const QString &address);
    enum Kind { ReadFull, ReadIdentity, Write, ExchangeOne, Kinds };
    struct FrontEndCounters {
        std::array<quint64, Kinds> operations{};
        quint64 shared = 0;
        std::array<quint64, 7> writes{}; // by WriteOutcome
    };
    void answerLater(QObject *context, std::function<void()> answer);
    void written(const WriteRequest &request, const WriteResult &result);

    CoreOptions m_options;
    std::vector<TargetCheck> m_checks;
    bool m_reloading = false;
    std::vector<Waiting> m_running; // told when the reading under way ends
    std::vector<Waiting> m_next;    // arrived while it ran: told after the next one
    bool m_nextWanted = false;
    quint64 m_reloadsStarted = 0;
    TargetSet m_targets;
    bool m_lastReloadOk = false;
    QDateTime m_lastReloadSuccess;
    std::unique_ptr<Exchange::Hub> m_hub;
    QueueEvents m_events;
    QHash<QString, ControllerQueue *> m_queues; // children
    QHash<QString, quint8> m_knownOutputs;
    std::vector<std::pair<QPointer<QObject>, MetricsSource>> m_metrics;
    std::map<QString, FrontEndCounters> m_counters; // by front-end
    double m_queueWaitSeconds = 0;
    quint64 m_queueWaits = 0;
};

QString outcomeName(WriteOutcome outcome);

} // namespace Gateway
