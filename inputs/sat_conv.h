// Saturating float-to-integer conversions of published values: the fraction is dropped, NaN and
// negative values give 0, values above the maximum give the maximum.
#pragma once

#include <cmath>
#include <cstdint>

inline uint32_t sat_u32(double x, uint32_t max) {
    if (!(x > 0.0)) {
        return 0;  // negative, zero or NaN
    }
    return x >= static_cast<double>(max) ? max : static_cast<uint32_t>(x);
}
