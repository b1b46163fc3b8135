#include "budget.h"

#include <algorithm>
#include <cmath>

namespace Prometheus {

std::optional<int> probeBudgetMs(const QString &scrapeTimeoutHeader, int limitMs)
{
    double seconds = DefaultScrapeTimeoutSeconds;
    if (!scrapeTimeoutHeader.isEmpty()) {
        bool ok = false;
        seconds = scrapeTimeoutHeader.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0)
            return std::nullopt;
    }
    const double budget = seconds - std::min(0.5, seconds * 0.1);
    const double ms = std::min(budget * 1000, 24.0 * 3600 * 1000);
    const int result = std::max(1, int(std::floor(ms)));
    return limitMs > 0 ? std::min(result, limitMs) : result;
}

} // namespace Prometheus
