#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <utility>

namespace Gateway {

// A front-end's counters and gauges as the Prometheus side serves them on /metrics;
// names, types and help texts are static strings.
struct MetricSample {
    QList<std::pair<const char *, QString>> labels;
    double value = 0;
};
struct MetricFamily {
    const char *name;
    const char *type; // "counter" or "gauge"
    const char *help;
    QList<MetricSample> samples;
};
using MetricsSource = std::function<QList<MetricFamily>()>;

} // namespace Gateway
