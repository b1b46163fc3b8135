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

// The timeout of each attempt of the next exchange. Without a reply seen yet:
// what is left shared by one attempt per remaining exchange plus one spare for
// a loss, so a slow controller that answers still fits however many retries
// are allowed (a silent one ends at the budget's end all the same). Once this
// reading has seen replies, four times the slowest of them if that is less,
// so a lost reply costs little. Never under MinAttemptMs unless less is left; never 0.
inline constexpr int MinAttemptMs = 50;
int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs = -1);

} // namespace Exporter
