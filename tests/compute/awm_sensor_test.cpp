// Sensor blocks and the filter chains of their board inputs, on virtual time: the board's analog
// and frequency inputs are signal generators of the test behind the computed channels' board
// peers.
#include <cmath>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "compute/blocks/awm_fir_coeffs_internal.h"
#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

float f32At(const void* v) {
    float f;
    std::memcpy(&f, v, 4);
    return f;
}
uint16_t u16At(const void* v) {
    uint16_t h;
    std::memcpy(&h, v, 2);
    return h;
}
int16_t s16At(const void* v) {
    int16_t h;
    std::memcpy(&h, v, 2);
    return h;
}

// The board's inputs: a signal of the application time in ms, and a constant for direct reads.
float (*signal)(double ms) = nullptr;
float direct = 0.0f;
float boardFiltered(uint16_t) {
    return signal != nullptr ? signal(awm_appl_ms()) : direct;
}
float boardDirect(uint16_t) {
    return direct;
}

Rec curve(std::vector<float> xs, std::vector<float> ys, uint16_t dtype = CHAN_FLOAT,
          float lo = -1e30f, float hi = 1e30f, uint16_t count = 0) {
    Rec r(0x02, 220, dtype);
    r.u16(0x4C, count != 0 ? count : static_cast<uint16_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
        r.f32(0x50 + 4 * static_cast<uint32_t>(i), xs[i]);
        r.f32(0x50 + 4 * static_cast<uint32_t>(xs.size() + i), ys[i]);
    }
    r.f32(0xD0, lo).f32(0xD4, hi);
    return r;
}

Rec sensOffs(float o, float g, float lo = -1e30f, float hi = 1e30f, uint16_t dtype = CHAN_FLOAT) {
    Rec r(0x01, 96, dtype);
    r.f32(0x4C, o).f32(0x50, g).f32(0x54, lo).f32(0x58, hi);
    return r;
}

Rec frequ(std::vector<float> xs, std::vector<float> ys) {
    Rec r(0x12, 184);
    r.u16(0x28, static_cast<uint16_t>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) {
        r.f32(0x2C + 4 * static_cast<uint32_t>(i), xs[i]);
        r.f32(0x2C + 4 * static_cast<uint32_t>(xs.size() + i), ys[i]);
    }
    r.f32(0xAC, -1e30f).f32(0xB0, 1e30f);
    return r;
}

Rec mpx(std::vector<float> ys, uint16_t n) {
    Rec r(0x03, 116);
    r.u16(0x4C, n);
    for (size_t i = 0; i < ys.size(); ++i)
        r.f32(0x50 + 4 * static_cast<uint32_t>(i), ys[i]);
    r.f32(0x68, -1e30f).f32(0x6C, 1e30f);
    return r;
}

Rec velocity(float kd, float ko, float km, uint16_t dtype = CHAN_FLOAT, float factor = 1.0f) {
    Rec r(0x05, 92, dtype);
    r.outcoef({0, factor, 0, 0, 0, 1});
    r.f32(0x4C, kd).f32(0x50, ko).f32(0x54, km);
    return r;
}

Rec revolution(float kr, uint16_t dtype = CHAN_FLOAT, float factor = 1.0f) {
    Rec r(0x06, 84, dtype);
    r.outcoef({0, factor, 0, 0, 0, 1});
    r.f32(0x4C, kr);
    return r;
}

// Filter measurements queued on a raster, with their link counts.
std::vector<uint16_t> firLinks(uint16_t raster) {
    std::vector<uint16_t> links;
    for (awm_sched_node_t* n = awm_cyclic_head[raster]; n != nullptr; n = n->next) {
        if (n->op == entry_fir_filter.meas)
            links.push_back(awm_fir_filter_link_count(n->argument));
    }
    return links;
}
bool noFilters() {
    for (uint16_t r = 0; r < 10; ++r) {
        if (!firLinks(r).empty())
            return false;
    }
    return true;
}

class AwmSensor : public AwmTest {
  protected:
    void SetUp() override {
        AwmTest::SetUp();
        signal = nullptr;
        direct = 0.0f;
        AwmBoardPeers p{};
        p.adc_get_adcchannel_sync = boardFiltered;
        p.adc_get_adc_unfil_sync = boardDirect;
        p.adc_get_frqchannel_sync = boardFiltered;
        p.adc_get_diff_unfil_sync = boardDirect;
        awm_man_setBoardPeers(p);
        for (uint32_t vc = 0; vc < 8; ++vc)
            cal_CfgMat_Board_Channel()[vc] = static_cast<uint16_t>(0x0101 + vc);
        seramActiveOffset.store(SERAM_WORK_START);
    }
    void TearDown() override {
        endAll();
        seramActiveOffset.store(0);
        awm_man_setBoardPeers(AwmBoardPeers{});
        AwmTest::TearDown();
    }
    void endAll() {
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        held.clear();
    }
    awm_meas_s* measure(uint32_t vc, uint32_t sub, uint16_t raster, void** v) {
        awm_meas_s* m = awm_man_AWM_setupMeasure(chan(vc, sub), raster, v);
        if (m != nullptr)
            held.push_back(m);
        return m;
    }
    void* value(uint32_t vc, uint32_t sub, uint16_t raster = 3) {
        void* v = nullptr;
        return measure(vc, sub, raster, &v) != nullptr ? v : nullptr;
    }
    std::vector<awm_meas_s*> held;
};

// ---- curve lookups -----------------------------------------------------------------------------

TEST(AwmCurve, LookupCases) {
    struct Case {
        std::vector<float> xs, ys;
        float x, want;
    };
    const std::vector<Case> cases = {
        {{0, 10}, {0, 100}, 5, 50},
        {{0, 10}, {0, 100}, -5, -50},  // first segment
        {{0, 10}, {0, 100}, 20, 200},  // last segment
        {{0, 10}, {0, 100}, 0, 0},
        {{0, 10}, {0, 100}, 10, 100},
        {{7}, {3}, -100, 3},  // one point
        {{7}, {3}, 100, 3},
        {{0, 5, 5, 10}, {0, 1, 2, 3}, 5, 2},  // the later of two points at 5
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30},
         12.5f,
         25},
    };
    for (const Case& c : cases) {
        float y = -1;
        awm_0x02_lookup(&y, c.ys.data(), c.x, c.xs.data(), static_cast<uint32_t>(c.xs.size() - 1));
        EXPECT_FLOAT_EQ(y, c.want) << "x " << c.x << " over " << c.xs.size() << " points";
    }
}

TEST(AwmCurve, MultipointCharacteristicCases) {
    const float def[6] = {0, 1000, 2000, 3000, 4000, 5000};
    const float ys[6] = {0, 10, 20, 30, 40, 50};
    const float y3[6] = {1, 4, 12, 0, 0, 0};
    struct Case {
        const float* xs;
        const float* ys;
        uint32_t last;
        float x, want;
    };
    const float flatEnd[6] = {0, 1000, 2000, 3000, 3000, 3000};
    const Case cases[] = {
        {def, ys, 5, 2500, 25},
        {def, ys, 5, -1000, -10},
        {def, ys, 5, 6000, 60},
        {def, y3, 2, 3000, 12 + (3000 - 2000) * (12 - 4) / 1000.0f},  // only points 1..3
        {flatEnd, ys, 5, 4000, 50},  // coinciding end setpoints: flat, not infinite
        {flatEnd, ys, 5, 3000, 50},
    };
    for (const Case& c : cases) {
        float y = -1;
        awm_0x03_lookup(&y, c.ys, c.x, c.xs, c.last);
        EXPECT_FLOAT_EQ(y, c.want) << "x " << c.x;
    }
}

// ---- output stage ------------------------------------------------------------------------------

TEST_F(AwmSensor, OutputStageCases) {
    struct Case {
        Rec rec;
        uint32_t sub;
        float input;
        double want;
    };
    const Case cases[] = {
        {sensOffs(0.5f, 0.01f), 1, 1.5f, 100.0},
        {sensOffs(0.5f, 0.01f, 0, 50), 1, 1.5f, 50.0},
        {sensOffs(0, 1, 10, 5), 1, 7.0f, 10.0},                     // lower limit above upper
        {sensOffs(0, 1, -1e30f, 1e30f, CHAN_UINT16), 1, -2.3f, 0},  // saturates at 0
        {sensOffs(0, 1, -1e30f, 1e30f, CHAN_UINT16), 1, 2.5f, 3},
        {sensOffs(0, 1, -1e30f, 1e30f, CHAN_SINT16), 1, -2.5f, -3},
        {sensOffs(0, 1, -1e30f, 1e30f, CHAN_UINT16), 1, 1e12f, 0xFFFF},  // saturating u32, low bits
        {sensOffs(0, 1, -1e30f, 1e30f, CHAN_BOOL), 1, 5.0f, 0},          // nothing stored
        {sensOffs(0, 1), 3, 4095.4f, 4095},
        {sensOffs(0, 1), 3, -3.0f, 0},
        {frequ({0, 100}, {0, 1}), 3, 40000.0f, 32767},
        {frequ({0, 100}, {0, 1}), 1, 50.0f, 0.5},
        {curve({0, 10}, {0, 100}), 1, 5.0f, 50},
        {velocity(100, 0, 2000), 1, 50.0f, 1.0},
        {velocity(100, 0, 2000, CHAN_SINT8, 200), 1, 50.0f, 127},  // limited to the type
        {velocity(100, 0, 2000), 3, -5.2f, -5},                    // signed raw value
        {velocity(100, 0, 2000), 3, 40000.0f, 32767},
        {velocity(0, 0, 2000, CHAN_SINT16), 1, 50.0f, 32767},  // zero divisor: saturates
        {revolution(60), 1, 6000.0f, 100.0},
        {revolution(60, CHAN_FLOAT, 7.0f), 1, 6000.0f, 100.0},  // f32: no output conversion
        {revolution(60), 3, -5.2f, 0},
        {revolution(60), 3, 40000.0f, 32767},
        {revolution(0, CHAN_UINT16), 1, 1.0f, 65535},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(start({c.rec}), 1);
        direct = c.input;
        void* v = value(0, c.sub);
        ASSERT_NE(v, nullptr);
        tick(20);
        const uint16_t dt = awm_rec_dtype(c.rec.b.data());
        double got;
        if (c.sub >= 2)
            got = awm_rec_type(c.rec.b.data()) == 0x05 ? s16At(v) : u16At(v);
        else if (dt == CHAN_SINT8)
            got = *static_cast<int8_t*>(v);
        else if (dt == CHAN_UINT16)
            got = u16At(v);
        else if (dt == CHAN_SINT16)
            got = s16At(v);
        else if (dt == CHAN_BOOL)
            got = *static_cast<uint32_t*>(v);
        else
            got = f32At(v);
        EXPECT_DOUBLE_EQ(got, c.want)
            << "type " << awm_rec_type(c.rec.b.data()) << " sub " << c.sub << " input " << c.input;
        endAll();
        awm_man_deinit();
    }
}

TEST_F(AwmSensor, BadRecordsAreReportedAndMeasuredSafely) {
    // A non-linear output conversion, a curve longer than the record holds, an unknown
    // sub-channel and a multipoint record with more points than it stores.
    Rec nonLinear = sensOffs(0, 1, -1e30f, 1e30f, CHAN_UINT16);
    nonLinear.outcoef({1, 2, 0, 0, 0, 1});
    std::vector<float> xs, ys;
    for (int i = 0; i < 16; ++i) {
        xs.push_back(static_cast<float>(i));
        ys.push_back(static_cast<float>(10 * i));
    }
    Rec longCurve = curve(xs, ys, CHAN_FLOAT, -1e30f, 1e30f, 20);
    // Whatever lies behind the 16 stored points must not enter the curve.
    Rec wideMpx = mpx({0, 10, 20, 30, 40, 50}, 9);
    cal_CfgMat_AdjIndex()[3] = 3;
    ASSERT_EQ(start({nonLinear, longCurve, sensOffs(0, 1), wideMpx}), 1);
    direct = 20.0f;
    void* a = value(0, 1);
    void* b = value(1, 1);
    void* c = value(2, 5);
    void* d = value(3, 1);
    tick(20 * 10);
    EXPECT_EQ(u16At(a), 20);  // identity instead of the non-linear form
    EXPECT_TRUE(logged("awm_0x01_sens_offs_setupmeas: illegal conversion channel 0x00h"));
    EXPECT_TRUE(
        logged("awm_0x02_curve_setupmeas: excessive data table size 'curve.len': 20, "
               "MAX: 16"));
    EXPECT_FLOAT_EQ(f32At(b), 200.0f);  // the last stored segment extended
    EXPECT_EQ(*static_cast<uint32_t*>(c), 0u);
    size_t invalid = 0;
    for (const auto& t : loggedSoFar())
        invalid += t.find("awm_0x01_sens_offs_meas() SC_NUM 0x5 invalid") != std::string::npos;
    EXPECT_GE(invalid, 1u);
    EXPECT_LE(invalid, 13u);  // then the flood guard
    // Nine points asked for: the six stored ones with the default setpoints 0..5000.
    direct = 6000.0f;
    tick(20);
    EXPECT_FLOAT_EQ(f32At(d), 60.0f);
}

// ---- filter chains -----------------------------------------------------------------------------

TEST_F(AwmSensor, ConstantInputIsExactAtEveryRasterFromTheFirstRun) {
    ASSERT_EQ(start({curve({0, 10}, {0, 10})}), 1);
    direct = 3.3f;
    std::vector<void*> v;
    for (uint16_t r = 0; r < 10; ++r)
        v.push_back(value(0, 0, r));
    tick(1);
    EXPECT_FLOAT_EQ(f32At(v[0]), 3.3f);
    for (int ms = 0; ms < 3000; ++ms) {
        for (uint16_t r = 0; r < 10; ++r) {
            // A raster shows 0 until its first run; from then on the constant.
            const float got = f32At(v[r]);
            if (got != 0.0f) {
                ASSERT_NEAR(got, 3.3f, 3.3f * 1e-5f) << "raster " << r << " at " << ms;
            }
        }
        tick(1);
    }
    for (uint16_t r = 0; r < 10; ++r)
        EXPECT_NEAR(f32At(v[r]), 3.3f, 3.3f * 1e-5f) << "raster " << r;
}

TEST_F(AwmSensor, ChainsAreSharedAndReleasedFromTheTop) {
    ASSERT_EQ(start({curve({0, 10}, {0, 10}), curve({0, 10}, {0, 10})}), 1);
    void* v0 = nullptr;
    void* v2 = nullptr;
    awm_meas_s* m0 = measure(0, 0, 3, &v0);
    awm_meas_s* m2 = measure(0, 2, 3, &v2);
    ASSERT_NE(m0, nullptr);
    ASSERT_NE(m2, nullptr);
    // One chain 1 -> 5 -> 10 ms, two links on each stage.
    EXPECT_EQ(firLinks(0), std::vector<uint16_t>{2});
    EXPECT_EQ(firLinks(2), std::vector<uint16_t>{2});
    EXPECT_EQ(firLinks(3), std::vector<uint16_t>{2});
    // Another channel's filter is a chain of its own.
    void* w = nullptr;
    awm_meas_s* other = measure(1, 0, 2, &w);
    EXPECT_EQ(firLinks(2), (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(firLinks(0), (std::vector<uint16_t>{2, 1}));
    // Latencies: 22 periods at 10 ms; the unfiltered sub-channel has none.
    EXPECT_EQ(awm_man_AWM_getLatency(m0), 22);
    void* u = nullptr;
    awm_meas_s* direct1 = measure(0, 1, 3, &u);
    EXPECT_EQ(awm_man_AWM_getLatency(direct1), 0);
    direct = 5.0f;
    tick(30);
    EXPECT_FLOAT_EQ(f32At(v0), 5.0f);
    EXPECT_EQ(u16At(v2), 5);
    // Ending one of the two keeps the chain with one link; ending the second releases it.
    held.erase(std::find(held.begin(), held.end(), m0));
    awm_man_AWM_shutdownMeasure(m0);
    EXPECT_EQ(firLinks(3), std::vector<uint16_t>{1});
    EXPECT_EQ(firLinks(0), (std::vector<uint16_t>{1, 1}));
    held.erase(std::find(held.begin(), held.end(), m2));
    awm_man_AWM_shutdownMeasure(m2);
    EXPECT_TRUE(firLinks(3).empty());
    EXPECT_EQ(firLinks(0), std::vector<uint16_t>{1});  // channel 1's chain only
    held.erase(std::find(held.begin(), held.end(), other));
    awm_man_AWM_shutdownMeasure(other);
    EXPECT_TRUE(noFilters());
    tick(30);  // nothing left runs
}

TEST_F(AwmSensor, LatenciesByRasterAndKind) {
    // Analog at 2 and 100 ms, a differential input at 1 ms, a digital input refused.
    cal_CfgMat_Board_Channel()[1] = 0x0501;
    cal_CfgMat_Board_Channel()[2] = 0x0301;
    cal_CfgMat_Board_Channel()[3] = 0x0A01;
    ASSERT_EQ(start({curve({0, 1}, {0, 1}), curve({0, 1}, {0, 1}), curve({0, 1}, {0, 1}),
                     curve({0, 1}, {0, 1})}),
              1);
    struct Case {
        uint32_t vc;
        uint16_t raster;
        uint16_t want;
    };
    const Case cases[] = {{0, 1, 25}, {0, 6, 20}, {0, 9, 2},  {1, 0, 0},
                          {1, 3, 21}, {3, 3, 22}, {3, 5, 16}, {0, 5, 16}};
    for (const Case& c : cases) {
        void* v = nullptr;
        awm_meas_s* m = measure(c.vc, 0, c.raster, &v);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(awm_man_AWM_getLatency(m), c.want) << "vc " << c.vc << " raster " << c.raster;
    }
    resetLog();
    const size_t before = firLinks(3).size();
    void* v = nullptr;
    ASSERT_NE(measure(2, 0, 3, &v), nullptr);
    EXPECT_TRUE(logged("awm_fir_filter_setupmeas(): wrong input channel for fir filter!"));
    direct = 1.0f;
    tick(20);
    EXPECT_EQ(f32At(v), 0.0f);  // no filtered value: nothing is read through a missing address
    EXPECT_EQ(firLinks(3).size(), before);  // the refused filter is not kept
}

// A step plus a 200 Hz sine on the analog input, measured at 1 ms unfiltered and at 10 and
// 100 ms filtered: the sine is gone, the step arrives after the reported latency less the
// board's own input delay of 21 ms (which lies before the samples our chain reads).
TEST_F(AwmSensor, StepAndSineThroughTheChain) {
    ASSERT_EQ(start({curve({0, 10}, {0, 10})}), 1);
    static double stepAt = 0;
    stepAt = awm_appl_ms() + 6000.0;
    signal = [](double ms) {
        return static_cast<float>((ms >= stepAt ? 1.0 : 0.0) +
                                  std::sin(2.0 * M_PI * 200.0 * ms / 1000.0 + 0.3));
    };
    void* raw = value(0, 1, 0);
    void* f10 = nullptr;
    void* f100 = nullptr;
    awm_meas_s* m10 = measure(0, 0, 3, &f10);
    awm_meas_s* m100 = measure(0, 0, 6, &f100);
    const uint32_t l10 = awm_man_AWM_getLatency(m10) * 10u;
    const uint32_t l100 = awm_man_AWM_getLatency(m100) * 100u;
    EXPECT_EQ(l10, 220u);
    EXPECT_EQ(l100, 2000u);
    float sineMax10 = 0, sineMax100 = 0;
    double cross10 = -1, cross100 = -1;
    for (int ms = 0; ms < 10000; ++ms) {
        tick(1);
        const double now = awm_appl_ms();
        const float a = f32At(f10), b = f32At(f100);
        // The chain starts steady at its first sample, a point of the sine: that start has left the
        // 100 ms stage's window after about 3.5 s.
        if (now > 4000 && now < stepAt) {
            sineMax10 = std::max(sineMax10, std::fabs(a));
            sineMax100 = std::max(sineMax100, std::fabs(b));
        }
        if (now > stepAt + 400 && now < stepAt + 2000) {
            EXPECT_NEAR(a, 1.0f, 0.02f) << now;
        }
        if (cross10 < 0 && a >= 0.5f)
            cross10 = now;
        if (cross100 < 0 && b >= 0.5f)
            cross100 = now;
    }
    (void)raw;
    // The sine lies in the stop band of the 5 ms stage already (0.2 of 1 kHz).
    EXPECT_LT(sineMax10, 0.0060f);
    EXPECT_LT(sineMax100, 0.0060f);
    EXPECT_NEAR(cross10 - stepAt, l10 - 21.0, 10.0);
    EXPECT_NEAR(cross100 - stepAt, l100 - 21.0, 100.0);
}

// ---- adjustments -------------------------------------------------------------------------------

class AwmSensorAdjust : public AwmSensor {
  protected:
    void adjust(uint16_t vc, uint16_t command, float target = 0.0f) {
        setAdjustCommand(vc, command, target);
        for (int i = 0; i < 100 && adjust_states[vc].state != 3; ++i)
            tick(10);
        ASSERT_EQ(adjust_states[vc].state, 3);
        setAdjustCommand(vc, 0);
        tick(20);
    }
    uint8_t restart(const std::vector<Rec>& recs) {
        endAll();
        awm_man_deinit();
        nvram_dbs_deinit();
        EXPECT_EQ(nvram_dbs_init(), 1);
        return start(recs);
    }
};

TEST_F(AwmSensorAdjust, MultipointCapturesSetpointsAndKeepsThemAcrossARestart) {
    cal_CfgMat_AdjIndex()[0] = 3;
    const Rec rec = mpx({0, 10, 20, 30, 40, 50}, 6);
    ASSERT_EQ(start({rec}), 1);
    void* v = value(0, 1);
    direct = 812.5f;
    tick(30);
    EXPECT_FLOAT_EQ(f32At(v), 8.125f);  // default setpoints 0..5000
    adjust(0, 0x13);
    EXPECT_TRUE(logged("awm_0x03_mpx_adjustment: SETPOINT3 adjustment value: 812.500000"));
    EXPECT_EQ(awm_man_get_adj_data(3)->setpoint[2], 812.5f);
    EXPECT_FLOAT_EQ(f32At(v), 20.0f);
    direct = 900.0f;
    adjust(0, 0x12);  // setpoint 2 = 900 lies above setpoint 3 now: not ascending, no crash
    direct = 400.0f;
    adjust(0, 0x12);
    tick(20);
    // Offset adjustment: target 0 where the characteristic shows 0.4.
    direct = 16.0f;
    adjust(0, 1, 0.0f);
    tick(20);
    EXPECT_NEAR(awm_man_get_adj_data(3)->offset, -0.4f, 1e-6f);
    EXPECT_NEAR(f32At(v), 0.0f, 1e-6f);
    // Command 0x17 only clears the offset.
    adjust(0, 0x17);
    EXPECT_EQ(awm_man_get_adj_data(3)->offset, 0.0f);
    EXPECT_EQ(awm_man_get_adj_data(3)->setpoint[1], 400.0f);
    ASSERT_EQ(restart({rec}), 1);
    v = value(0, 1);
    direct = 606.25f;  // halfway between 400 and 812.5
    tick(30);
    EXPECT_FLOAT_EQ(f32At(v), 15.0f);
    EXPECT_EQ(awm_man_get_adj_data(3)->setpoint[2], 812.5f);
}

TEST_F(AwmSensorAdjust, OffsetAdjustmentsOfCurvesAndLinearSensors) {
    cal_CfgMat_AdjIndex()[0] = 0;
    cal_CfgMat_AdjIndex()[1] = 1;
    ASSERT_EQ(start({curve({0, 2}, {0, 37}), sensOffs(0.5f, 0.01f)}), 1);
    void* c = value(0, 1);
    void* s = value(1, 1);
    direct = 1.0f;  // curve value 18.5
    adjust(0, 1, 20.0f);
    EXPECT_FLOAT_EQ(awm_man_get_adj_data(0)->offset, 1.5f);
    EXPECT_TRUE(logged("awm_0x02_curve_adjustment: offset adjustment value: 1.500000"));
    EXPECT_FLOAT_EQ(f32At(c), 20.0f);
    // A command other than 1 on a linear sensor changes nothing.
    adjust(1, 0x11, 3.0f);
    EXPECT_EQ(awm_man_get_adj_data(1)->offset, 0.0f);
    direct = 1.5f;  // 100 before the offset
    adjust(1, 1, 90.0f);
    EXPECT_NEAR(awm_man_get_adj_data(1)->offset, -10.0f, 1e-4f);
    EXPECT_NEAR(f32At(s), 90.0f, 1e-4f);
}

}  // namespace

namespace {

// The coefficient tables as compiled, checked by an independent frequency-response computation.
TEST(AwmFirCoefficients, MeetTheirBandLimitsAndUnityGain) {
    const std::string path = ::testing::TempDir() + "/fir_coeffs_" + std::to_string(getpid());
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const auto put = [f](const char* name, const float* h, size_t n) {
            std::fprintf(f, "%s", name);
            for (size_t i = 0; i < n; ++i)
                std::fprintf(f, " %.9g", static_cast<double>(h[i]));
            std::fprintf(f, "\n");
        };
        put("fir64d28_coeffs", fir64d28_coeffs, std::size(fir64d28_coeffs));
        put("fir64d24_coeffs", fir64d24_coeffs, std::size(fir64d24_coeffs));
        put("fir128d58_coeffs", fir128d58_coeffs, std::size(fir128d58_coeffs));
        std::fclose(f);
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/compute/fir_coeffs_check.py < " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(path.c_str());
}

}  // namespace

namespace {

// ---- speed and distance ------------------------------------------------------------------------

// Wheel speeds in m/s as another unit's channels (signal-page cells of the own PID).
constexpr uint32_t WHEEL[4] = {0x41910, 0x41914, 0x41918, 0x4191C};

uint32_t ownAdr(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

Rec systemSpeed(uint16_t drive, float threshold, float limit, uint16_t dtype = CHAN_FLOAT,
                uint16_t mode = 0) {
    Rec r(0x07, 236, dtype);
    for (uint32_t i = 0; i < 4; ++i)
        r.input(0x28 + 0x24 * i, ownAdr(WHEEL[i]), CHAN_FLOAT);
    r.f32(0xDC, limit).f32(0xE0, threshold).u16(0xE4, mode).u16(0xE6, drive);
    return r;
}

void wheels(std::vector<float> w) {
    for (uint32_t i = 0; i < 4; ++i)
        setF32(WHEEL[i], w[i]);
}

TEST_F(AwmSensor, SystemSpeedRules) {
    struct Case {
        uint16_t drive;
        std::vector<float> w;
        float want;
        int16_t want16;
    };
    const Case cases[] = {
        {1, {10.0f, 10.4f, 0, 0}, 10.2f, 367},             // below the axle threshold: the mean
        {1, {10.0f, 12.0f, 0, 0}, 12.0f, 432},             // above: the faster wheel
        {1, {20.0f, 150.0f, 0, 0}, 20.0f, 720},            // wheel 1 implausible
        {0, {30.0f, 30.0f, 150.0f, 160.0f}, 30.0f, 1080},  // second axle unusable
        {0, {1, 2, 7.0f, 7.0f}, 7.0f, 252},
        {2, {10, 11, 12, 13}, 12.0f, 432},
        {2, {10, 11, 12, 130}, 11.0f, 396},
        {2, {110, 120, 12, 130}, 12.0f, 432},  // only wheel 2 usable
        {2, {110, 120, 120, 130}, 0.0f, 0},    // no axle usable
        {1, {110, 120, 120, 130}, 0.0f, 0},
        {1, {NAN, 5.0f, 0, 0}, 5.0f, 180},  // a wheel without a value counts as implausible
    };
    for (const Case& c : cases) {
        wheels(c.w);
        ASSERT_EQ(start({systemSpeed(c.drive, 5.0f, 100.0f),
                         systemSpeed(c.drive, 5.0f, 100.0f, CHAN_SINT16)}),
                  1);
        void* v = value(0, 0);
        void* v16 = value(1, 0);
        void* d = value(0, 1);
        tick(50);
        EXPECT_FLOAT_EQ(f32At(v), c.want) << "drive " << c.drive << " wheels " << c.w[0] << " "
                                          << c.w[1] << " " << c.w[2] << " " << c.w[3];
        EXPECT_EQ(s16At(v16), c.want16);
        EXPECT_TRUE(std::isfinite(f32At(d)));
        endAll();
        awm_man_deinit();
    }
}

TEST_F(AwmSensor, SystemSpeedFreezesAndRefuses) {
    wheels({10, 10, 10, 10});
    ASSERT_EQ(start({systemSpeed(3, 5.0f, 100.0f), systemSpeed(1, 5.0f, 100.0f, CHAN_UINT16)}), 1);
    void* v = value(0, 0);
    void* d = value(0, 1);
    void* blink = value(1, 0);
    void* bad = value(0, 2);
    EXPECT_EQ(blink, static_cast<void*>(&error_toggle));
    EXPECT_EQ(bad, static_cast<void*>(&error_toggle));
    EXPECT_TRUE(logged("awm_0x07_systemspeed_setupmeas: invalid subchannel measurement request"));
    tick(500);
    EXPECT_EQ(f32At(v), 0.0f);
    EXPECT_EQ(f32At(d), 0.0f);
    size_t n = 0;
    for (const auto& t : loggedSoFar())
        n += t.find("Systemspeed AWM called with invalid drive selection (3)") != std::string::npos;
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 13u);
}

// Ten minutes at a constant 10 m/s, with the distance in single precision from start.
TEST_F(AwmSensor, DistanceOverTenMinutes) {
    wheels({10, 10, 10, 10});
    ASSERT_EQ(start({systemSpeed(2, 5.0f, 100.0f), systemSpeed(2, 5.0f, 100.0f, CHAN_SINT16)}), 1);
    void* d = value(0, 1);
    void* d16 = value(1, 1);
    const float d0 = f32At(d);
    tick(1000);
    EXPECT_NEAR(f32At(d) - d0, 10.0f, 1e-3f);  // 100 runs add 10 m
    tick(599000);
    // 60,000 additions of 10 m/s · 0.01 s, each rounded to single precision: the sum runs about
    // 3.5 m ahead of 6000 m, as single-precision steps of 0.1 at this size do.
    float want = d0;
    for (int i = 0; i < 60000; ++i)
        want = want + 10.0f * 0.01f;
    EXPECT_FLOAT_EQ(f32At(d), want);
    EXPECT_NEAR(f32At(d), 6000.0f + d0, 4.0f);
    EXPECT_EQ(s16At(d16), static_cast<int16_t>(std::lround(f32At(d))));
}

}  // namespace

namespace {

// ---- PWM output --------------------------------------------------------------------------------

Rec pwmout(uint32_t input, float frequency, uint16_t n = 2) {
    Rec r(0x09, 216, CHAN_UINT16);
    r.input(0x28, input, CHAN_FLOAT);
    r.u16(0x4C, n);
    r.f32(0x50, 0).f32(0x54, 10).f32(0x58, 0).f32(0x5C, 100);  // x 0, 10; y 0, 100
    r.f32(0xD0, frequency);
    return r;
}

TEST_F(AwmSensorAdjust, PwmOutputFrequencyOutputNumberAndCurveAdjustment) {
    cal_CfgMat_AdjIndex()[0] = 5;
    cal_CfgMat_Board_Channel()[1] = 0x0403;
    ASSERT_EQ(start({pwmout(ownAdr(IN_F32), 0.0f), pwmout(ownAdr(IN_F32), 250.0f), pwmout(0, 10.0f),
                     pwmout(ownAdr(IN_F32), 1.0f, 40)}),
              1);
    EXPECT_EQ(awm_0x09_pwmout_frequency(0), 100.0f);
    EXPECT_EQ(awm_0x09_pwmout_frequency(1), 250.0f);
    EXPECT_EQ(awm_0x09_pwmout_output(0), 0);
    EXPECT_EQ(awm_0x09_pwmout_output(1), 2);
    EXPECT_EQ(vc_data_tab[2].instance, nullptr);  // no input: no instance
    EXPECT_TRUE(
        logged("awm_0x09_pwmout_ini: excessive data table size 'curve.len': 40, "
               "MAX: 16"));
    void* v = value(0, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(u16At(v), 0);
    EXPECT_EQ(value(0, 3), static_cast<void*>(&error_toggle));
    EXPECT_EQ(value(2, 0), nullptr);  // refused: nothing to read
    // Target 50 at the averaged raw input 4 (curve value 40): offset 10.
    setAdjustCommand(0, 1, 50.0f);
    EXPECT_EQ(entry_0x09_pwmout.adjustment(&vc_data_tab[0], 0, 4.0f, 1), 1);
    EXPECT_EQ(awm_man_get_adj_data(5)->offset, 10.0f);
    EXPECT_EQ(entry_0x09_pwmout.adjustment(&vc_data_tab[0], 0, 8.0f, 2), 0);
    EXPECT_EQ(awm_man_get_adj_data(5)->offset, 10.0f);
    // A curve longer than the layout: evaluated over the 16 stored places, nothing beyond.
    EXPECT_EQ(entry_0x09_pwmout.adjustment(&vc_data_tab[3], 3, 4.0f, 1), 0);  // no record
    setAdjustCommand(0, 0);
}

}  // namespace

namespace {

// ---- time block --------------------------------------------------------------------------------

Rec timeBlock(float preset, uint8_t direction, uint32_t start, uint32_t stop = 0) {
    Rec r(0x16, 164, CHAN_UINT16);
    r.input(0x28, start, CHAN_UINT8);
    if (stop != 0)
        r.input(0x4C, stop, CHAN_UINT8);
    r.f32(0x94, preset).u8(0x98, direction).u8(0x99, 1).u8(0x9A, 0).u8(0x9B, 1);
    return r;
}

TEST_F(AwmSensorAdjust, TimeBlockCountsAndGoesOnAcrossAPowerCycle) {
    const Rec down = timeBlock(40.0f, 0, ownAdr(IN_U8));
    const Rec shortOne = timeBlock(0.5f, 0, ownAdr(IN_U8));
    setU8(IN_U8, 0);
    ASSERT_EQ(start({down, shortOne}), 1);
    void* v = value(0, 0);
    void* s = value(1, 0);
    void* pulse = value(1, 1);
    tick(2100);  // the block waits for 2 s of application time
    EXPECT_EQ(u16At(v), 0);
    setU8(IN_U8, 1);  // start edge: both load their presets and store them
    tick(40);
    const uint16_t afterEdge = u16At(v);
    EXPECT_GE(afterEdge, 3980);
    EXPECT_LT(afterEdge, 4000);
    // The short one runs out: five cycles of pulse, then stopped at 0.
    std::vector<uint8_t> pulses;
    for (int i = 0; i < 60; ++i) {
        tick(10);
        pulses.push_back(*static_cast<uint8_t*>(pulse));
    }
    EXPECT_EQ(u16At(s), 0);
    EXPECT_EQ(std::count(pulses.begin(), pulses.end(), 1), 5);
    // A power cycle: 15 s of calendar time pass while the unit is off.
    timespec now{};
    rtosClockGettime(CLOCK_REALTIME, &now);
    now.tv_sec += 15;
    endAll();
    awm_man_deinit();
    rtosCalendarSet(now);
    nvram_dbs_deinit();
    EXPECT_EQ(nvram_dbs_init(), 1);
    time_util_ini();
    ASSERT_EQ(start({down, shortOne}), 1);
    v = value(0, 0);
    tick(1900);
    EXPECT_EQ(u16At(v), 0);  // not yet restored
    tick(300);
    // 40 s less 0.6 s before the power cycle, 15 s off and about 2 s of start: about 22.4 s.
    const uint16_t restored = u16At(v);
    EXPECT_GE(restored, 2200);
    EXPECT_LE(restored, 2300);
    tick(100);
    EXPECT_EQ(u16At(v), restored - 10);  // and it keeps running
}

TEST_F(AwmSensor, AnEleventhTimeBlockIsRefused) {
    std::vector<Rec> recs(11, timeBlock(1.0f, 1, ownAdr(IN_U8)));
    ASSERT_EQ(start(recs), 1);
    EXPECT_NE(vc_data_tab[9].instance, nullptr);
    EXPECT_EQ(vc_data_tab[10].instance, nullptr);
    EXPECT_TRUE(logged("awm_0x16_time_ini: more than 10 time blocks, channel not started"));
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(10, 0), 3, &v), nullptr);
}

}  // namespace
