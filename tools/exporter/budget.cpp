/*
 * Derives a probe's time budget from the scrape timeout header, then splits what remains of it
 * among the attempts of the next exchange.
 */
#include "budget.h"

#include <algorithm>
#include <cmath>

namespace Exporter {

std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs)
{
    double seconds = DefaultScrapeTimeoutSeconds;
    if (!scrapeTimeoutHeader.isEmpty()) {
        bool ok = false;
        seconds = scrapeTimeoutHeader.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0)
            return std::nullopt;
    }
    // With 10 s this is 10 − 0.5 = 9.5 s, or 9500 ms; with 2 s it is 2 − 0.2 = 1.8 s.
    const double budget = seconds - std::min(0.5, seconds * 0.1);
    const double ms = std::min(budget * 1000, 24.0 * 3600 * 1000);
    const int result = std::max(1, int(std::floor(ms)));
    return limitMs > 0 ? std::min(result, limitMs) : result;
}

int attemptTimeoutMs(qint64 remainingMs, int exchangesLeft, int retries, double slowestReplyMs)
{
    // E.g. 900 ms left, 3 exchanges and retries allowed give 4 shares of 225 ms each; a slowest
    // reply of 40 ms lowers this to 160.
    const qint64 shares = qint64(std::max(1, exchangesLeft)) + (retries > 0 ? 1 : 0);
    qint64 ms = remainingMs / shares;
    if (slowestReplyMs >= 0)
        ms = std::min(ms, qint64(std::ceil(slowestReplyMs * 4)));
    return int(std::clamp<qint64>(std::max<qint64>(MinAttemptMs, ms), 1, std::max<qint64>(1, remainingMs)));
}

} // namespace Exporter
