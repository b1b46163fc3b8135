#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

// Single precision, held to its range instead of overflowing.
inline float toSingle(double value)
{
    if (std::isnan(value))
        return 0;
    return float(std::clamp(value, double(-FLT_MAX), double(FLT_MAX)));
}

// The bar's full scale for a multiplier: 1023 times it, or 1 where that is 0 or less.
inline float barMaximumFor(double multiplier)
{
    const float maximum = toSingle(multiplier * 1023);
    return maximum > 0 ? maximum : 1;
}
