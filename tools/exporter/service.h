#pragma once

#include "httpserver.h"
#include "options.h"
#include "prober.h"
#include "targets.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <array>
#include <memory>

namespace Exporter {

// What /probe answers for one reading of one target.
QByteArray probeMetrics(const Target &target, Module module, const ProbeResult &result);

// The exporter's state on the Qt thread: targets, the exchange hub, the prober,
// its own counters; answers every HTTP request.
class Service : public QObject
{
    Q_OBJECT
public:
    explicit Service(Options options, QObject *parent = nullptr);
    ~Service() override;

    // Loads the targets and binds the UDP port; false with one line in error.
    bool start(QString *error);
    // Re-reads the sources; on a fault the old set stays and error names it.
    bool reload(QString *error);
    void handle(const HttpRequest &request, const HttpServer::Reply &reply);

private:
    void probe(const HttpRequest &request, const HttpServer::Reply &reply);
    void recordProbe(const QString &address, const ProbeResult &result);
    QByteArray ownMetrics() const;
    QByteArray targetsJson() const;
    QByteArray landingPage() const;
    void log(const QString &line) const;

    struct LastProbe {
        qint64 msecsSinceEpoch = 0; // 0: not probed yet
        bool up = false;
        Failure failure = Failure::None;
    };

    Options m_options;
    TargetSet m_targets;
    std::unique_ptr<Exchange::Hub> m_hub;
    std::unique_ptr<Prober> m_prober;
    QHash<QString, LastProbe> m_last;
    bool m_lastReloadOk = false;
    QDateTime m_lastReloadSuccess;
    static constexpr std::array<double, 11> Buckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
    std::array<quint64, Buckets.size()> m_bucketCounts{};
    quint64 m_probes = 0;
    double m_probeSeconds = 0;
};

} // namespace Exporter
