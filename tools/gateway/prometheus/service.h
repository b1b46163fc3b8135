#pragma once

#include "core.h"
#include "httpserver.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <array>

namespace Prometheus {

using Gateway::Depth;
using Gateway::Failure;
using Gateway::Reading;
using Gateway::Target;

// What /probe answers for one reading of one target made within budgetSeconds.
QByteArray probeMetrics(const Target &target, Depth depth, const Reading &result, double budgetSeconds);

// The Prometheus side of the gateway: answers every HTTP request from the core's
// targets and readings, and keeps the counters of its probes.
class Service : public QObject
{
    Q_OBJECT
public:
    // probeLimitMs: what --timeout lowers a probe's budget to (0: the scrape timeout and the ceiling alone).
    Service(Gateway::Core &core, int probeLimitMs, QObject *parent = nullptr);
    ~Service() override;

    void handle(const HttpRequest &request, const HttpServer::Reply &reply);
    // What the HTTP server holds for its clients, shown on /metrics; it must outlive this.
    void setHttpCounters(const HttpCounters *counters) { m_http = counters; }

private:
    void probe(const HttpRequest &request, const HttpServer::Reply &reply);
    void recordProbe(const QString &address, const Reading &result);
    QByteArray ownMetrics() const;
    QByteArray targetsJson() const;
    QByteArray landingPage() const;

    struct LastProbe {
        qint64 msecsSinceEpoch = 0; // 0: not probed yet
        bool up = false;
        Failure failure = Failure::None;
    };

    Gateway::Core &m_core;
    int m_probeLimitMs = 0;
    const HttpCounters *m_http = nullptr;
    quint64 m_budgetsCapped = 0;
    QHash<QString, LastProbe> m_last;
    static constexpr std::array<double, 11> Buckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
    std::array<quint64, Buckets.size()> m_bucketCounts{};
    quint64 m_probes = 0;
    double m_probeSeconds = 0;
};

} // namespace Prometheus
