// The saturating conversions every published or stored integer goes through: NaN, the limits of
// each width, truncation and rounding, and the bounded count form.
#include "bus/sat_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// NaN compares false with every number, so a conversion built from range comparisons alone would
// let it through to the cast; the table therefore expects 0 for it in both rounding modes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Binds one target width and rounding mode into a common signature, so that rows of different
// widths share one table column. Widening the result to int64_t keeps UINT32_MAX at 4294967295
// instead of letting it turn into -1.
template <typename T>
std::function<int64_t(double)> as(SatRound r) {
    return [r](double v) { return static_cast<int64_t>(sat_conv<T>(v, r)); };
}

TEST(SatConv, LimitsNaNAndRoundingOfEveryWidth) {
    const auto T = SatRound::Truncate;
    const auto N = SatRound::Nearest;
    // The cases sit on both sides of each limit. With Nearest, 2147483646.5 becomes 2147483647 and
    // just fits, while 2147483648.0, the value INT32_MAX takes as a float, must be clipped to it.
    // With Truncate, 4294967294.9 stays one below the maximum, and 255.5 ends at 255 for a byte.
    const struct {
        const char* what;
        std::function<int64_t(double)> conv;
        double in;
        // Needs 64 bits because the column holds both INT32_MIN and UINT32_MAX.
        int64_t want;
    } cases[] = {
        {"u32 NaN", as<uint32_t>(T), kNaN, 0},
        {"i32 NaN", as<int32_t>(T), kNaN, 0},
        {"i32 NaN rounded", as<int32_t>(N), kNaN, 0},
        {"u8 NaN", as<uint8_t>(T), kNaN, 0},
        {"u32 +inf", as<uint32_t>(T), kInf, UINT32_MAX},
        {"i32 +inf", as<int32_t>(T), kInf, INT32_MAX},
        {"u32 -inf", as<uint32_t>(T), -kInf, 0},
        {"i32 -inf", as<int32_t>(T), -kInf, INT32_MIN},
        {"u32 -2^32", as<uint32_t>(T), -4294967296.0, 0},
        {"i32 -2^32", as<int32_t>(T), -4294967296.0, INT32_MIN},
        {"u32 negative fraction", as<uint32_t>(T), -0.5, 0},
        {"u32 just below max", as<uint32_t>(T), 4294967294.9, 4294967294},
        {"u32 max", as<uint32_t>(T), 4294967295.0, UINT32_MAX},
        {"i32 2^31 (a float limit)", as<int32_t>(N), 2147483648.0, INT32_MAX},
        {"i32 -2^31", as<int32_t>(N), -2147483648.0, INT32_MIN},
        {"i32 max rounded up from below", as<int32_t>(N), 2147483646.5, INT32_MAX},
        {"i32 truncated", as<int32_t>(T), 2.9, 2},
        {"i32 truncated toward zero", as<int32_t>(T), -2.9, -2},
        {"i32 rounded", as<int32_t>(N), 2.4, 2},
        {"i32 half rounded away from zero", as<int32_t>(N), 2.5, 3},
        {"i32 negative half away from zero", as<int32_t>(N), -2.5, -3},
        {"i8 below min", as<int8_t>(T), -128.5, -128},
        {"i8 below max", as<int8_t>(T), 127.9, 127},
        {"i8 above max", as<int8_t>(T), 300.0, 127},
        {"u8 above max", as<uint8_t>(T), 255.5, 255},
        {"u16 above max", as<uint16_t>(T), 65535.5, 65535},
        {"i16 below min", as<int16_t>(T), -40000.0, -32768},
        {"u16 rounded", as<uint16_t>(N), 99.5, 100},
        {"count NaN", [](double v) { return int64_t{sat_u32(v, 255)}; }, kNaN, 0},
        {"count negative", [](double v) { return int64_t{sat_u32(v, 255)}; }, -1.0, 0},
        {"count fraction dropped", [](double v) { return int64_t{sat_u32(v, 255)}; }, 12.7, 12},
        {"count above max", [](double v) { return int64_t{sat_u32(v, 65535)}; }, 70000.0, 65535},
        {"count +inf", [](double v) { return int64_t{sat_u32(v, 65535)}; }, kInf, 65535},
        {"count full range", [](double v) { return int64_t{sat_u32(v, UINT32_MAX)}; }, 5e9,
         UINT32_MAX},
    };
    for (const auto& c : cases) {
        // A failed row is reported by its name and the loop goes on, so one run shows all the
        // widths that are affected.
        EXPECT_EQ(c.conv(c.in), c.want) << c.what;
    }
}

}  // namespace
