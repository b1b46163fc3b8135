#pragma once

#include <QString>
#include <optional>

namespace Prometheus {

// Prometheus's default scrape timeout, for a scrape that sends no header.
inline constexpr double DefaultScrapeTimeoutSeconds = 10;

// No probe waits longer, whatever the scrape asks: a waiting probe holds a connection.
inline constexpr int ProbeBudgetCeilingMs = 60 * 1000;

// The time a probe may take: the scrape timeout less the smaller of 0.5 s and
// 10 % of it (the answer still has to travel), never more than the ceiling nor
// limitMs (0: no limit); capped tells whether the scrape asked for more. Nothing
// for a header that is no positive number of seconds.
std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs, bool *capped = nullptr);

} // namespace Prometheus
