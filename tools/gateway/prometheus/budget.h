#pragma once

#include <QString>
#include <optional>

namespace Prometheus {

// Prometheus's default scrape timeout, for a scrape that sends no header.
inline constexpr double DefaultScrapeTimeoutSeconds = 10;

// The time a probe may take: the scrape timeout less the smaller of 0.5 s and
// 10 % of it (the answer still has to travel), never more than limitMs (0: no
// limit). Nothing for a header that is no positive number of seconds.
std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs);

} // namespace Prometheus
