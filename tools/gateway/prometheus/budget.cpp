/*
 * Turns a scrape's timeout header into the time a probe may take, in milliseconds. It uses the
 * default timeout when the header is absent.
 */
#include "budget.h"

#include <algorithm>
#include <cmath>

namespace Prometheus {

std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs, bool *capped)
{
    double seconds = DefaultScrapeTimeoutSeconds;
    if (!scrapeTimeoutHeader.isEmpty()) {
        bool ok = false;
        seconds = scrapeTimeoutHeader.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0)
            return std::nullopt;
    }
    // A 2 s header keeps back 0.2 s, giving 1800 ms. A 10 s header keeps back 0.5 s, giving 9500
    // ms.
    const double asked = std::floor((seconds - std::min(0.5, seconds * 0.1)) * 1000);
    const int ceiling = limitMs > 0 ? std::min(limitMs, ProbeBudgetCeilingMs) : ProbeBudgetCeilingMs;
    if (capped)
        *capped = asked > ceiling;
    // The result is at least 1 ms, even for a tiny timeout.
    return std::clamp(int(std::min<double>(asked, ceiling)), 1, ceiling);
}

} // namespace Prometheus
