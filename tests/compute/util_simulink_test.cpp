// Model block library: the delay blocks as call sequences (period-timed, counted, clock-timed on
// virtual time, vectors), the delay limit, the debounced comparison, the low-pass filter, the
// clamped integrator and the sensor diagnosis.
#include "compute/util_simulink.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "frame/time_base.h"

namespace {

// Output after each call of a scalar delay block fed with the inputs in turn.
template <typename Step>
std::string run(const std::vector<uint8_t>& inputs, Step step, uint32_t timer = 0,
                uint8_t out = 0) {
    std::string r;
    for (uint8_t in : inputs) {
        step(in, &timer, &out);
        r += static_cast<char>('0' + out);
    }
    return r;
}

std::vector<uint8_t> rep(uint8_t v, int n) {
    return std::vector<uint8_t>(static_cast<size_t>(n), v);
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(UtilSimulinkTest, DelayLimit) {
    EXPECT_EQ(util_simulink_limit(0.1f), 100u);
    EXPECT_EQ(util_simulink_limit(0.0f), 0u);
    EXPECT_EQ(util_simulink_limit(5000000.0f), UTIL_SIMULINK_EXPIRED);
    EXPECT_EQ(util_simulink_limit(0.0015f), 1u);  // truncated
    // Around 2^32 ms and a delay that is no number: never a cast out of range, never a limit of
    // 0 that would switch at once.
    const struct {
        float delay;
        uint32_t limit;
    } edges[] = {
        {4294967.0f, 4294967040u},  // the largest product below 2^32 in single precision
        {4294967.296f, UTIL_SIMULINK_EXPIRED},
        {4294967.5f, UTIL_SIMULINK_EXPIRED},
        {std::numeric_limits<float>::quiet_NaN(), UTIL_SIMULINK_EXPIRED},
        {std::numeric_limits<float>::infinity(), UTIL_SIMULINK_EXPIRED},
    };
    for (const auto& e : edges)
        EXPECT_EQ(util_simulink_limit(e.delay), e.limit) << e.delay;
    // The period-timed delay of 4294967.5 s has not run out after one call.
    uint32_t timer = 0;
    uint8_t out = 0;
    util_simulink_turnOn(1, 10, 4294967.5f, &timer, &out);
    EXPECT_EQ(out, 0);
}

TEST(UtilSimulinkTest, DelayTable) {
    auto on = [](uint32_t period, float delay) {
        return [=](uint8_t in, uint32_t* t, uint8_t* o) {
            util_simulink_turnOn(in, period, delay, t, o);
        };
    };
    auto off = [](uint32_t period, float delay) {
        return [=](uint8_t in, uint32_t* t, uint8_t* o) {
            util_simulink_turnOff(in, period, delay, t, o);
        };
    };
    auto onN = [](uint32_t n) {
        return [=](uint8_t in, uint32_t* t, uint8_t* o) { util_simulink_turnOnN(in, n, t, o); };
    };
    auto offN = [](uint32_t n) {
        return [=](uint8_t in, uint32_t* t, uint8_t* o) { util_simulink_turnOffN(in, n, t, o); };
    };
    const std::string s10(10, '0');
    // On-delay 0.1 s at 10 ms: 0 for ten calls, 1 from the eleventh; input 0 resets at once.
    EXPECT_EQ(run(rep(1, 12) + rep(0, 1) + rep(1, 2), on(10, 0.1f)), s10 + "11" + "0" + "00");
    EXPECT_EQ(run(rep(1, 2), on(10, -1.0f)), "11");
    EXPECT_EQ(run(rep(1, 2), on(10, 0.0f)), "11");
    EXPECT_EQ(run(rep(2, 12), on(10, 0.1f)), s10 + "11");  // any non-zero is on
    // Off-delay: only 1 is on; from the zero state it behaves as a fall.
    EXPECT_EQ(run(rep(1, 1) + rep(2, 11), off(10, 0.1f)), "1" + std::string(10, '1') + "0");
    {
        uint32_t t = 0;
        uint8_t o = 0;
        int ones = 0;
        for (int i = 0; i < 150; ++i) {
            util_simulink_turnOff(0, 10, 1.0f, &t, &o);
            ones += o;
        }
        EXPECT_EQ(ones, 100);
        EXPECT_EQ(t, UTIL_SIMULINK_EXPIRED);
    }
    EXPECT_EQ(run(rep(1, 5), onN(0)), "11111");
    EXPECT_EQ(run(rep(1, 5), onN(3)), "00011");
    EXPECT_EQ(run(rep(2, 1) + rep(0, 4), offN(2)), "11100");  // 2 counts as on
    // A huge delay saturates the timer, then switches on.
    uint32_t t = UTIL_SIMULINK_EXPIRED - 5;
    uint8_t o = 0;
    util_simulink_turnOn(1, 10, 5000000.0f, &t, &o);
    EXPECT_EQ(t, UTIL_SIMULINK_EXPIRED);
    EXPECT_EQ(o, 0);
    util_simulink_turnOn(1, 10, 5000000.0f, &t, &o);
    EXPECT_EQ(o, 1);
}

TEST(UtilSimulinkTest, VectorsChooseTheirParameters) {
    const uint8_t in[3] = {1, 1, 1};
    const float delays[3] = {0.0f, 0.02f, 0.05f};
    uint32_t timers[3] = {};
    uint8_t out[3] = {};
    std::string seen;
    for (int c = 0; c < 4; ++c) {
        util_simulink_turnOnVect(in, 10, delays, timers, out, 3, 3);
        seen += std::to_string(out[0]) + std::to_string(out[1]) + std::to_string(out[2]) + " ";
    }
    EXPECT_EQ(seen, "100 100 110 110 ");
    // Parameter width 2 against width 3: element 0's delay for all.
    uint32_t t2[3] = {};
    uint8_t o2[3] = {};
    util_simulink_turnOnVect(in, 10, delays, t2, o2, 2, 3);
    EXPECT_EQ(o2[0] + o2[1] + o2[2], 3);
    const uint32_t limits[1] = {1};
    uint32_t c3[3] = {};
    uint8_t o3[3] = {};
    const uint8_t offIn[3] = {0, 2, 0};
    util_simulink_turnOffNVect(offIn, limits, c3, o3, 1, 3);
    util_simulink_turnOffNVect(offIn, limits, c3, o3, 1, 3);
    EXPECT_EQ(std::to_string(o3[0]) + std::to_string(o3[1]) + std::to_string(o3[2]), "010");
}

// The clock-timed blocks measure from their start cell: preloaded start times stand for the
// time already passed.
TEST(UtilSimulinkTest, ClockTimed) {
    struct Case {
        bool on;
        uint8_t input;
        uint32_t ago;  // ms since the start time (0: start cell 0, the block starts now)
        uint8_t out0;
        uint8_t want;
    };
    const Case cases[] = {
        {true, 1, 0, 0, 0},   // starts timing
        {true, 1, 10, 0, 0},  // 10 of 50 ms
        {true, 1, 60, 0, 1},  // past the delay
        {true, 0, 60, 1, 0},  // input off resets
        {false, 0, 0, 1, 1},  // falls: on for the delay
        {false, 0, 10, 1, 1}, {false, 0, 60, 1, 0}, {false, 2, 60, 1, 0},  // only 1 is on
        {false, 1, 60, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + "/" + std::to_string(c.input) + "/" +
                     std::to_string(c.ago));
        uint32_t start = c.ago == 0 ? 0 : time_get_time_ms() - c.ago;
        if (start == 0 && c.ago != 0) {
            start = UTIL_SIMULINK_EXPIRED - 1;
        }
        uint8_t out = c.out0;
        if (c.on) {
            util_simulink_turnOnAsync(c.input, 0.05f, &start, &out);
        } else {
            util_simulink_turnOffAsync(c.input, 0.05f, &start, &out);
        }
        EXPECT_EQ(out, c.want);
    }
    uint32_t expired = UTIL_SIMULINK_EXPIRED;
    uint8_t out = 0;
    util_simulink_turnOnAsync(1, 100.0f, &expired, &out);
    EXPECT_EQ(out, 1);
}

TEST(UtilSimulinkTest, DebouncedComparison) {
    float timer = 0;
    int32_t state = 2, out = 0;
    util_simulink_cmp_debounce(0.1f, 0, 0.3f, 5, 3, &timer, &state, &out);
    EXPECT_EQ(out, 2);
    util_simulink_cmp_debounce(0.1f, 1, 0.3f, 5, 3, &timer, &state, &out);
    EXPECT_EQ(out, 3);  // other values follow at once
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        util_simulink_cmp_debounce(0.1f, 1, 0.3f, 5, 5, &timer, &state, &out);
        seen += std::to_string(out);
    }
    EXPECT_EQ(seen.back(), '5');
    EXPECT_EQ(seen.front(), '3');
    // Leaves the target only after differing for the debounce time.
    util_simulink_cmp_debounce(0.1f, 1, 0.3f, 5, 1, &timer, &state, &out);
    EXPECT_EQ(out, 5);
}

TEST(UtilSimulinkTest, LowpassAndIntegrator) {
    uint8_t first = 1;
    float y = 0;
    util_simulink_lowpass_t(&first, 0, 1, 0.1f, 0.1f, 0, 7.0f, 3.0f, &y);
    EXPECT_FLOAT_EQ(y, 7.0f);
    util_simulink_lowpass_t(&first, 0, 1, 0.1f, 0.1f, 0, 7.0f, 3.0f, &y);
    EXPECT_FLOAT_EQ(y, 3.0f);  // T equal to dt copies the input
    util_simulink_lowpass_t(&first, 0, 1, 1.0f, 0.1f, 0, 7.0f, 13.0f, &y);
    EXPECT_FLOAT_EQ(y, 4.0f);
    util_simulink_lowpass_t(&first, 1, 1, 1.0f, 0.1f, -2.0f, 7.0f, 13.0f, &y);
    EXPECT_FLOAT_EQ(y, -2.0f);

    uint8_t f[2] = {1, 1};
    const uint8_t r0 = 0, r1 = 1, en = 1;
    const float resetV = -5.0f, input[2] = {300.0f, 300.0f}, gain = 1.0f, lo = 0.0f, hi = 10.0f;
    float out[2] = {};
    double st[2] = {};
    util_simulink_integratorK(f, &r0, 1, &en, 1, &resetV, 1, input, 2, &gain, 1, 0.1f, &lo, 1, &hi,
                              1, 20.0f, out, st);
    EXPECT_FLOAT_EQ(out[0], 20.0f);  // the first call loads the initial value, unclamped
    util_simulink_integratorK(f, &r0, 1, &en, 1, &resetV, 1, input, 2, &gain, 1, 0.1f, &lo, 1, &hi,
                              1, 20.0f, out, st);
    EXPECT_FLOAT_EQ(out[1], 10.0f);
    util_simulink_integratorK(f, &r1, 1, &en, 1, &resetV, 1, input, 2, &gain, 1, 0.1f, &lo, 1, &hi,
                              1, 20.0f, out, st);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
}

TEST(UtilSimulinkTest, SensorDiagnosis) {
    float timer = 0;
    uint32_t prev = 0, err = 0;
    uint8_t oor = 0, valid = 0;
    util_simulink_sensordiagZE4(0, 1, 5.0f, 10.0f, 0.0f, 2, 3, 0.1f, 0.2f, &timer, &prev, &err,
                                &oor, &valid);
    EXPECT_EQ(valid, 1);
    util_simulink_sensordiagZE4(1, 1, 10.0f, 10.0f, 0.0f, 2, 3, 0.1f, 0.2f, &timer, &prev, &err,
                                &oor, &valid);
    EXPECT_EQ(oor, 0);  // at the limit is in range
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        util_simulink_sensordiagZE4(1, 1, 11.0f, 10.0f, 0.0f, 2, 3, 0.1f, 0.2f, &timer, &prev, &err,
                                    &oor, &valid);
        EXPECT_EQ(oor, 1);
        seen += std::to_string(err);
    }
    EXPECT_EQ(seen, "0022");  // the code waits for the debounce time
    util_simulink_sensordiagZE4(1, 1, -1.0f, 10.0f, 0.0f, 3, 3, 0.1f, 0.2f, &timer, &prev, &err,
                                &oor, &valid);
    EXPECT_EQ(err, 3u);
    EXPECT_EQ(valid, 0);
}

}  // namespace
