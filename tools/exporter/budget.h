#pragma once

#include <QString>
#include <optional>

namespace Exporter {

// Prometheus's default scrape timeout, for a scrape that sends no header.
inline constexpr double DefaultScrapeTimeoutSeconds = 10;

// The time a probe may take: the scrape timeout less the smaller of 0.5 s and
// 10 % of it (the answer still has to travel), never more than limitMs (0: no
// limit). Nothing for a header that is no positive number of seconds.
std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs);

// The timeout of each attempt of the next exchange: what is left, shared
// evenly by every attempt the remaining exchanges may still need.
int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries);

} // namespace Exporter
