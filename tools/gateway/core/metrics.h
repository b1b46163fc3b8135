#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace Gateway {

// Counters any part of the gateway publishes; the Prometheus side renders them on /metrics.
struct MetricSample {
    std::vector<std::pair<const char *, QString>> labels;
    double value = 0;
    const char *suffix = ""; // after the family's name: "_sum", "_count"
};

struct MetricFamily {
    const char *name;
    const char *type; // counter, gauge, summary
    const char *help;
    std::vector<MetricSample> samples;
};

} // namespace Gateway
