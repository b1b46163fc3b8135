#pragma once

#include "hub.h"
#include "metrics.h"
#include "prober.h"
#include "targets.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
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

// The one owner of the wire: the targets, the UDP socket (through the exchange
// hub) and the readings of the controllers. Front-ends only ever call it.
class Core : public QObject
{
    Q_OBJECT
public:
    explicit Core(CoreOptions options, QObject *parent = nullptr);
    ~Core() override;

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

    Prober &prober() { return *m_prober; }
    // Null before start.
    const Exchange::Hub *hub() const { return m_hub.get(); }
    Exchange::Hub *hub() { return m_hub.get(); }

    using MetricsSource = std::function<void(std::vector<MetricFamily> &)>;
    void addMetrics(QObject *owner, MetricsSource source);
    // Every front-end's families for /metrics, asked at each scrape while their owner lives.
    std::vector<MetricFamily> metrics() const;

    // One line on standard error with -v.
    void log(const QString &line) const;

Q_SIGNALS:
    void targetsChanged();

private:
    struct Waiting {
        QPointer<QObject> context;
        Reloaded done;
    };
    void startReload();
    void reloaded(LoadedTargets loaded);

    CoreOptions m_options;
    bool m_reloading = false;
    std::vector<Waiting> m_running; // told when the reading under way ends
    std::vector<Waiting> m_next;    // arrived while it ran: told after the next one
    bool m_nextWanted = false;
    quint64 m_reloadsStarted = 0;
    TargetSet m_targets;
    bool m_lastReloadOk = false;
    QDateTime m_lastReloadSuccess;
    std::unique_ptr<Exchange::Hub> m_hub;
    std::unique_ptr<Prober> m_prober;
    std::vector<std::pair<QPointer<QObject>, MetricsSource>> m_metrics;
};

} // namespace Gateway
