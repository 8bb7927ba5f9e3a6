// Gear lookup, hysteresis, formula and condition blocks, fed through the real gateway from
// signal-page cells of the own PID and measured as the measurement server measures them.
#include <cmath>

#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

float f32At(void* v) {
    float f;
    std::memcpy(&f, v, 4);
    return f;
}
uint8_t u8At(void* v) {
    return *static_cast<uint8_t*>(v);
}

class AwmBlocks : public AwmTest {
  protected:
    void* value(uint32_t vc, uint32_t sub, uint16_t raster = 3) {
        void* v = nullptr;
        awm_meas_s* m = awm_man_AWM_setupMeasure(chan(vc, sub), raster, &v);
        if (m != nullptr)
            held.push_back(m);
        return m != nullptr ? v : nullptr;
    }
    void TearDown() override {
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        AwmTest::TearDown();
    }
    // Runs 10 ms cycles until the input cell of the own signal page has reached the blocks.
    void feed(float v, int cycles = 3) {
        setF32(IN_F32, v);
        tick(10 * cycles);
    }
    std::vector<awm_meas_s*> held;
};

// The chain of the demonstration: a hysteresis block on another unit's channel (here the own
// PID's signal page through the gateway, 10 ms) and a gear lookup on the same channel, measured
// by a consumer at 10 ms and 100 ms while the input ramps for 10 s.
TEST_F(AwmBlocks, HysteresisAndGearOverARamp) {
    ASSERT_EQ(start({hysteresis(own(IN_F32), CHAN_FLOAT, 100, 1, 90, 0, 3000, 50, 30),
                     gear(own(IN_F32), CHAN_FLOAT, {20, 40, 40}, {1, 2, 3}, 9, 3)}),
              1);
    Consumer out, flag, g;
    subscribe(client, out, measbus::adr(chan(0, 0)), 3, 4);
    subscribe(client, flag, measbus::adr(chan(0, 1)), 3, 1);
    subscribe(client, g, measbus::adr(chan(1, 1)), 6, 1);
    // Input: 0..200 over the first 4 s, held 1 s, down to 0 by 9 s, then 40 for 1 s.
    std::vector<std::pair<uint32_t, uint32_t>> switches;  // (ms, output)
    std::vector<uint32_t> gears;
    uint32_t last = 0;
    for (uint32_t ms = 0; ms < 10000; ++ms) {
        float in = ms < 4000   ? ms * 0.05f
                   : ms < 5000 ? 200.0f
                   : ms < 9000 ? (9000 - ms) * 0.05f
                               : 40.0f;
        if (ms >= 3500 && ms < 3600)
            in = 20.0f;  // a dip below the switch-off threshold for 100 ms
        setF32(IN_F32, in);
        tick();
        if (!out.values.empty()) {
            float o;
            std::memcpy(&o, &out.values.back(), 4);
            const uint32_t now = o > 0.5f ? 1 : 0;
            if (now != last)
                switches.emplace_back(awm_appl_ms(), now);
            last = now;
        }
    }
    // On: the input passes 100 at 2000 ms, but the start inhibit holds the switch until 3000 ms;
    // the switch-on delay of 50 ms runs first (its counter expires while inhibited).
    // Times are application time; the loop began about 50 ms after the start.
    const uint32_t t0 = awm_appl_ms() - 10000;
    ASSERT_EQ(switches.size(), 4u);
    EXPECT_GE(switches[0].first, 3000u);
    EXPECT_LT(switches[0].first, 3000u + 30);
    EXPECT_EQ(switches[0].second, 1u);
    // The dip: 30 ms switch-off delay after the sample arrives, and back on 50 ms after the input
    // has returned.
    EXPECT_NEAR(switches[1].first, t0 + 3500 + 40, 10);
    EXPECT_EQ(switches[1].second, 0u);
    EXPECT_NEAR(switches[2].first, t0 + 3600 + 60, 10);
    // Off: below 90 from 7200 ms on, plus the delay.
    EXPECT_NEAR(switches[3].first, t0 + 7200 + 40, 10);
    EXPECT_EQ(switches[3].second, 0u);
    // The flag follows the output (on value above the off value).
    EXPECT_EQ(flag.values.back(), 0u);
    // Gears at 100 ms: default 9 while no table value is met exactly, 2 (the first of the
    // equal entries for 40) during the last second.
    ASSERT_FALSE(g.values.empty());
    EXPECT_EQ(g.values.front(), 9u);
    EXPECT_EQ(g.values.back(), 2u);
    // awm_man_stop freezes every value although sampling goes on.
    const size_t before = out.values.size();
    awm_man_stop();
    setF32(IN_F32, 200);
    tick(500);
    EXPECT_GT(out.values.size(), before);
    float o;
    std::memcpy(&o, &out.values.back(), 4);
    EXPECT_EQ(o, 0.0f);
    EXPECT_EQ(g.values.back(), 2u);
}

TEST_F(AwmBlocks, HysteresisThresholdsAreStrict) {
    ASSERT_EQ(start({hysteresis(own(IN_F32), CHAN_FLOAT, 100, 1, 90, 0)}), 1);
    void* v = value(0, 0);
    ASSERT_NE(v, nullptr);
    feed(100);
    EXPECT_EQ(f32At(v), 0.0f);
    feed(100.5f);
    EXPECT_EQ(f32At(v), 1.0f);
    feed(90);
    EXPECT_EQ(f32At(v), 1.0f);
    feed(89.9f);
    EXPECT_EQ(f32At(v), 0.0f);
}

TEST_F(AwmBlocks, HysteresisSwitchOnDelayRunsFiveCycles) {
    ASSERT_EQ(start({hysteresis(own(IN_F32), CHAN_FLOAT, 100, 1, 90, 0, 0, 50)}), 1);
    void* v = value(0, 0);
    feed(0);
    setF32(IN_F32, 150);
    // The block sees the new input one cycle after it was sampled; count from there.
    int cycles = 0;
    while (f32At(v) == 0.0f && cycles < 20) {
        tick(10);
        ++cycles;
    }
    // One cycle until the sample is delivered, the cycle that sets the counter to 50, and the
    // counter running 50, 40, 30, 20 until it expires at 10 in the fifth cycle after that.
    EXPECT_EQ(cycles, 7);
    // Falling back before the delay ran out returns to off without switching.
    feed(0, 2);
    feed(89, 10);
    setF32(IN_F32, 150);
    tick(30);
    setF32(IN_F32, 95);
    tick(100);
    EXPECT_EQ(f32At(v), 0.0f);
}

struct WordCase {
    uint16_t dtype;
    uint32_t word;
};

TEST_F(AwmBlocks, HysteresisOutputWordsByType) {
    const WordCase cases[] = {{CHAN_UINT8, 123}, {CHAN_FLOAT, fbits(12.34f)}, {CHAN_BOOL, 12}};
    for (const auto& c : cases) {
        Rec r = hysteresis(0, CHAN_FLOAT, 1, 12.34f, 0, 0, 0, 0, 0, 2, c.dtype);
        r.outcoef({0, 10, 0, 0, 0, 1});
        ASSERT_EQ(start({r}), 1);
        void* v = value(0, 0);
        uint32_t w;
        std::memcpy(&w, v, 4);
        EXPECT_EQ(w, c.word) << c.dtype;  // initial state 2: starts on
        EXPECT_EQ(u8At(value(0, 1)), 1);
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        held.clear();
    }
}

TEST_F(AwmBlocks, GearFirstMatchExactCompareAndCount) {
    ASSERT_EQ(start({gear(own(IN_F32), CHAN_FLOAT, {1, 2, 2}, {1, 2, 3}, 7, 3),
                     gear(own(IN_F32), CHAN_FLOAT,
                          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 20)}),
              1);
    void* g = value(0, 1);
    void* g16 = value(1, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(u8At(g), 7);  // the default before the input delivers
    feed(2.0f);
    EXPECT_EQ(u8At(g), 2);
    feed(2.5f);
    EXPECT_EQ(u8At(g), 7);
    feed(2.0000002f);
    EXPECT_EQ(u8At(g), 7);
    feed(16.0f);
    EXPECT_EQ(u8At(g16), 16);  // a count of 20 searches 16 entries
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 0), 3, &v), nullptr);
    EXPECT_TRUE(logged("awm_0x0E_gearlookup_setupmeas: invalid subchannel measurement request"));
}

// ---- formula blocks ----------------------------------------------------------------------------

using T = std::vector<std::pair<uint8_t, uint32_t>>;

Rec mathOn(const T& tokens, uint16_t raster, uint16_t dtype = CHAN_FLOAT) {
    Rec r = math(tokens, raster, dtype);
    r.input(0x28, own(IN_F32), CHAN_FLOAT);
    r.input(0x4C, own(IN_F32B), CHAN_FLOAT, {0, 2, 1, 0, 0, 1});  // 2x + 1
    return r;
}

TEST_F(AwmBlocks, FormulaCyclicWithInputsAndLimits) {
    Rec lim = mathOn({{0x10, 0}}, 3);
    lim.f32(0xB8, 10).f32(0xBC, 5);  // crossed limits: the lower one wins
    Rec conv = mathOn({{0x10, 0}}, 3, CHAN_SINT16);
    conv.outcoef({0, 10, 0, 0, 0, 1});
    ASSERT_EQ(start({mathOn({{0x10, 0}, {0x11, 0}, {0x40, 0}}, 3), lim, conv}), 1);
    void* y = value(0, 0);
    void* in2 = value(0, 3);
    setF32(IN_F32, 1.5f);
    setF32(IN_F32B, 2.0f);
    tick(30);
    EXPECT_EQ(f32At(y), 1.5f + 5.0f);
    EXPECT_EQ(f32At(in2), 5.0f);
    EXPECT_EQ(f32At(value(1, 0)), 10.0f);
    int16_t s;
    std::memcpy(&s, value(2, 0), 2);
    EXPECT_EQ(s, 15);
    EXPECT_EQ(u8At(value(0, 1)), 1);
    void* v = nullptr;
    awm_meas_s* m = awm_man_AWM_setupMeasure(chan(0, 6), 3, &v);
    EXPECT_EQ(v, &error_toggle);
    awm_man_AWM_shutdownMeasure(m);
}

TEST_F(AwmBlocks, FormulaOnDemandComputesAtEachMeasurementsRaster) {
    // Each measurement evaluates at its own raster: the time-step operator shows which.
    ASSERT_EQ(start({mathOn({{0xA4, 0}, {0x10, 0}, {0x40, 0}}, 0xFFFF)}), 1);
    EXPECT_EQ(vc_data_tab[0].instance, nullptr);
    void* at10 = value(0, 0, 3);
    void* at100 = value(0, 0, 6);
    void* in2 = value(0, 3, 6);
    ASSERT_NE(at10, nullptr);
    ASSERT_NE(at100, nullptr);
    EXPECT_NE(at10, at100);
    setF32(IN_F32, 1.0f);
    setF32(IN_F32B, 3.0f);
    tick(400);
    // Stateful operators have no memory on demand; dt itself is not stateful.
    EXPECT_FLOAT_EQ(f32At(at10), 1.0f + 0.01f);
    EXPECT_FLOAT_EQ(f32At(at100), 1.0f + 0.1f);
    EXPECT_EQ(f32At(in2), 7.0f);
    EXPECT_GE(awm_man_gw_list_count(), 6u);  // each context subscribes its inputs
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 6), 3, &v), nullptr);
}

TEST_F(AwmBlocks, ConditionalFormulaSelectsByTheCondition) {
    Rec r(0x11, 504);
    r.input(0x28, own(IN_F32), CHAN_FLOAT);
    r.f32(0xB8, -1e30f).f32(0xBC, 1e30f);
    r.formula(0xC0, {{0x10, 0}});                                // condition: the input itself
    r.formula(0x124, {{0x00, fbits(7)}});                        // true
    r.formula(0x188, {{0xA3, 0}, {0x00, fbits(1)}, {0x40, 0}});  // false: previous + 1
    r.f32(0x1EC, 100.0f);
    r.u16(0x1F0, 0xFFFF);  // runs at 1 ms
    ASSERT_EQ(start({r}), 1);
    ASSERT_NE(awm_cyclic_head[0], nullptr);
    void* y = value(0, 0);
    const struct {
        float c;
        bool holds;
    } conds[] = {{-3.0f, false}, {0.49f, false}, {0.5f, true}, {7.0f, true}};
    for (const auto& k : conds) {
        setF32(IN_F32, k.c);
        tick(30);
        if (k.holds)
            EXPECT_EQ(f32At(y), 7.0f) << k.c;
        else
            EXPECT_GT(f32At(y), 100.0f) << k.c;  // counts up from the initial value
    }
}

TEST_F(AwmBlocks, MalformedFormulaRefusesTheChannel) {
    ASSERT_EQ(start({math({{0x00, fbits(1)}, {0x40, 0}}), math({{0x00, fbits(1)}}, 0xFFFF)}), 1);
    EXPECT_EQ(vc_data_tab[0].instance, nullptr);
    EXPECT_TRUE(logged("awm_0x10_math_ini: VC 0 formula refused: stack underflow in token 1"));
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 0), 3, &v), nullptr);
    EXPECT_NE(value(1, 0), nullptr);
}

TEST_F(AwmBlocks, UnknownOpcodeIsSkippedAndNamed) {
    ASSERT_EQ(start({math({{0x00, fbits(1)}, {0x99, 0}, {0x00, fbits(2)}, {0x40, 0}})}), 1);
    EXPECT_NE(vc_data_tab[0].instance, nullptr);
    EXPECT_TRUE(logged("awm_0x10_math_ini: VC 0 formula: unknown opcode 0x99 in token 1 skipped"));
    void* y = value(0, 0);
    ASSERT_NE(y, nullptr);
    tick(30);
    EXPECT_EQ(f32At(y), 3.0f);
}

// ---- condition blocks --------------------------------------------------------------------------

Rec condeval(uint8_t mode, uint8_t op, std::vector<uint32_t> p, uint16_t inType = CHAN_UINT16,
             uint32_t input = 0) {
    Rec r(0x0C, 152, CHAN_UINT8);
    r.input(0x28, input != 0 ? input : own(IN_U16), inType);
    for (size_t i = 0; i < p.size(); ++i)
        r.u32(0x70 + 4 * static_cast<uint32_t>(i), p[i]);
    r.u8(0x90, static_cast<uint8_t>(p.size())).u8(0x91, op).u8(0x92, mode);
    return r;
}

// The output over n cycles of 10 ms after the input has been set to v.
std::vector<uint8_t> timeline(void* out, uint16_t v, int n) {
    setU16(IN_U16, v);
    std::vector<uint8_t> t;
    for (int i = 0; i < n; ++i) {
        tick(10);
        t.push_back(u8At(out));
    }
    return t;
}

int firstOne(const std::vector<uint8_t>& t) {
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != 0)
            return static_cast<int>(i);
    }
    return -1;
}

TEST_F(AwmBlocks, ConditionDelayHoldBlinkAndPulse) {
    ASSERT_EQ(
        start({condeval(1, 4, {50, 100}), condeval(1, 4, {5, 100}), condeval(1, 4, {0, 100, 200}),
               condeval(1, 4, {0, 100, 0, 500, 300, 1}), condeval(1, 4, {0, 100, 0, 200, 0, 2})}),
        1);
    void* d50 = value(0, 1);
    void* d5 = value(1, 1);
    void* hold = value(2, 1);
    void* blink = value(3, 1);
    void* pulse = value(4, 1);
    EXPECT_EQ(*static_cast<uint32_t*>(value(0, 2)), 0u);
    timeline(d50, 0, 3);
    // The input exceeds 100; the blocks see it one cycle later. D = 50 switches on the fifth
    // cycle after that, D = 5 on the first.
    setU16(IN_U16, 150);
    std::vector<uint8_t> a, b, bl, pu;
    for (int i = 0; i < 120; ++i) {
        tick(10);
        a.push_back(u8At(d50));
        b.push_back(u8At(d5));
        bl.push_back(u8At(blink));
        pu.push_back(u8At(pulse));
    }
    EXPECT_EQ(firstOne(a), firstOne(b) + 4);
    // Blink 500/300: 51 cycles on, 31 off, repeating.
    const int on = firstOne(bl);
    int ones = 0;
    while (on + ones < 120 && bl[on + ones] == 1)
        ++ones;
    int zeros = 0;
    while (on + ones + zeros < 120 && bl[on + ones + zeros] == 0)
        ++zeros;
    EXPECT_EQ(ones, 51);
    EXPECT_EQ(zeros, 31);
    int pulseLen = 0;
    for (uint8_t x : pu)
        pulseLen += x;
    EXPECT_EQ(pulseLen, 21);
    // Hold 200: after the input falls the output stays on for 20 more cycles.
    const auto h = timeline(hold, 0, 30);
    int stay = 0;
    while (stay < 30 && h[stay] == 1)
        ++stay;
    EXPECT_EQ(stay, 21);  // the cycle the fall arrives in, then 20 of holding
}

TEST_F(AwmBlocks, ConditionBitTestRangeAndSignExtension) {
    ASSERT_EQ(start({condeval(1, 6, {0, 5}), condeval(1, 6, {0, 8}),
                     condeval(3, 0, {0, 10, 20, 0, 0, 0, 0}),
                     condeval(1, 0, {0, 0x000000FF}, CHAN_SINT8, own(IN_U8)),
                     condeval(1, 0, {0, 0x00000150}, CHAN_SINT8, own(IN_U8))}),
              1);
    void* t5 = value(0, 1);
    void* t8 = value(1, 1);
    void* range = value(2, 1);
    void* minus1 = value(3, 1);
    void* v336 = value(4, 1);
    setU16(IN_U16, 7);
    setU8(IN_U8, 0xFF);
    tick(30);
    EXPECT_EQ(u8At(t5), 1);  // 7 & 5 == 5
    EXPECT_EQ(u8At(t8), 0);
    EXPECT_EQ(u8At(minus1), 1);  // parameter 0xFF as SINT8 is -1, the input 0xFF too
    EXPECT_EQ(u8At(v336), 0);
    for (uint16_t x : {10, 20}) {
        setU16(IN_U16, x);
        tick(30);
        EXPECT_EQ(u8At(range), 1) << x;
    }
    setU16(IN_U16, 21);
    tick(30);
    EXPECT_EQ(u8At(range), 0);
}

TEST_F(AwmBlocks, LadderWithTooFewParametersIsRefused) {
    ASSERT_EQ(start({condeval(2, 4, {0, 0}), condeval(2, 4, {0, 10, 10, 100, 200})}), 1);
    EXPECT_EQ(vc_data_tab[0].instance, nullptr);
    EXPECT_TRUE(logged("awm_0x0C_condeval_ini: VC 0 threshold ladder with 2 parameters refused"));
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 1), 3, &v), nullptr);
    // A sound ladder steps up once the step-up delay has passed above the next threshold.
    void* out = value(1, 1);
    const auto t = timeline(out, 250, 10);
    EXPECT_EQ(t.back(), 1);
}

TEST_F(AwmBlocks, CombinationGroupsWithInversion) {
    Rec r(0x0D, 532, CHAN_UINT8);
    r.u32(0x28, own(IN_F32)).u32(0x2C, own(IN_F32B));
    for (int i = 0; i < 16; ++i) {
        r.f32(0x0A8 + 4 * i, 1).f32(0x1A8 + 4 * i, 1);
        r.u16(0x1E8 + 2 * i, CHAN_FLOAT);
    }
    r.u16(0x208, 0x0002);  // input 1 of group 0 inverted
    ASSERT_EQ(start({r}), 1);
    void* out = value(0, 1);
    setF32(IN_F32, 1.0f);
    setF32(IN_F32B, 0.0f);
    tick(30);
    EXPECT_EQ(u8At(out), 1);
    setF32(IN_F32B, 1.0f);
    tick(30);
    EXPECT_EQ(u8At(out), 0);
}

}  // namespace
