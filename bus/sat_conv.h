// Saturating conversions of a double into an integer type: NaN gives 0, values at or beyond a
// limit of the type give that limit, the rest are truncated toward zero or rounded to nearest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

enum class SatRound {
    Truncate,  // toward zero
    Nearest,   // halves away from zero
};

template <typename T>
T sat_conv(double v, SatRound round = SatRound::Truncate) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(round == SatRound::Nearest ? std::round(v) : v);
}

// A published value as a count of at most max: the fraction is dropped, NaN and negative values
// give 0, values above max give max.
inline uint32_t sat_u32(double x, uint32_t max) {
    return std::min(sat_conv<uint32_t>(x), max);
}
