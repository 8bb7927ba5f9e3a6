// Shift-light and LED block: the ladder with hysteresis per gear, condition layers with their
// blink modes, the shift-light slot, overwrite and brightness, read back from the sub-channels
// and from the intensity registers of the real LED array driver.
#include <cmath>

#include "inputs/led.h"
#include "platform/fpga/fpga.h"
#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

constexpr uint16_t LED_LEN = 1968;

// A record of one LED group at a position with n LEDs.
struct LedRec {
    Rec r{0x0B, LED_LEN, CHAN_UINT8};
    LedRec(uint8_t position, uint8_t n) {
        r.u8(0x7A7, position).u8(0x7A9, n).u8(0x7A6, 0xFF);  // no shift-light layer
        for (uint32_t k = 0; k < 6; ++k)
            r.u8(0x7A0 + k, 100);
        // Colours k: red k*16, green 0x80, blue 0 (colour 14 white).
        for (uint32_t k = 1; k <= 13; ++k)
            r.u32(0x430 + 4 * (k - 1), (k * 16u) << 16 | 0x8000u);
        r.u32(0x430 + 4 * 13, 0xFFFFFF);
    }
    LedRec& condition(uint32_t c, uint32_t address, uint16_t type, uint8_t blink,
                      std::vector<uint8_t> map) {
        const uint32_t k = c - 1;
        r.u32(0x28 + 4 * k, address).f32(0x128 + 4 * k, 1.0f).f32(0x328 + 4 * k, 1.0f);
        r.u16(0x3A8 + 2 * k, type).u8(0x5A8 + k, blink);
        const uint8_t n = r.b[0x7A9];
        for (uint32_t i = 0; i < n && i < map.size(); ++i)
            r.u8(0x468 + n * k + i, map[i]);
        return *this;
    }
    LedRec& rpm(uint32_t address, uint16_t type) {
        r.input(0x3E8, address, type);
        return *this;
    }
    LedRec& gear(uint32_t address, uint16_t type, std::vector<uint8_t> values) {
        r.input(0x40C, address, type);
        for (size_t k = 0; k < values.size(); ++k)
            r.u8(0x798 + static_cast<uint32_t>(k), values[k]);
        return *this;
    }
    LedRec& thresholds(uint32_t g, std::vector<float> t) {
        for (size_t s = 0; s < t.size(); ++s)
            r.f32(0x5CC + 40 * g + 4 * static_cast<uint32_t>(s), t[s]);
        return *this;
    }
    LedRec& pattern(uint32_t led, uint32_t stage, uint8_t colour) {
        r.u8(0x734 + 10 * led + stage, colour);
        return *this;
    }
};

class AwmLed : public AwmTest {
  protected:
    void SetUp() override {
        AwmTest::SetUp();
        ASSERT_EQ(ledArray_init(), 1u);
        level = 0;
        AwmLedPeers p;
        p.display_brightness = [] { return level; };
        awm_0x0B_led_setPeers(p);
    }
    void TearDown() override {
        subs.release();
        awm_0x0B_led_setPeers(AwmLedPeers{});
        AwmTest::TearDown();
    }
    uint32_t sub(uint32_t vc, uint32_t s) {
        const uint32_t w = subs.word(chan(vc, s));
        return s == 2 || s == 24 ? (w & 0xFFFF) : (s == 3 ? w : (w & 0xFF));
    }
    // The 12-bit intensity of a colour component (0 red, 1 green, 2 blue) of LED i of a group.
    static uint32_t intensity(uint8_t position, uint8_t i, uint32_t colour) {
        const uintptr_t reg =
            ledArray_getLedPos(position, ledArray_lut(position, static_cast<uint8_t>(i)));
        return reg == 0 ? 0xDEAD : fpgaRead32(reg + 4 * colour) & 0xFFF;
    }
    // Feeds a value into a signal-page cell and lets it reach the block.
    void feed(uint32_t ofs, float v) {
        setF32(ofs, v);
        tick(30);
    }
    static inline uint8_t level = 0;
    SubValues subs;
};

// The ladder of gear row 0 falling from 9000 by 200 to 7200 with a hysteresis of 100; LED 0
// shows colour s + 1 in stage s, so its colour number tells the stage (0: nothing shown).
TEST_F(AwmLed, LadderStagesWithHysteresis) {
    LedRec rec(1, 2);
    rec.rpm(own(IN_F32), CHAN_FLOAT).r.f32(0x5C8, 100.0f);
    rec.thresholds(0, {9000, 8800, 8600, 8400, 8200, 8000, 7800, 7600, 7400, 7200});
    rec.r.u8(0x7A6, 0);  // the shift-light layer right after condition 1
    for (uint32_t s = 0; s < 10; ++s)
        rec.pattern(0, s, static_cast<uint8_t>(s + 1)).pattern(1, s, 15);
    ASSERT_EQ(start({rec.r}), 1);
    struct Step {
        float n;
        uint32_t stage;  // 10: nothing shown
    };
    // Before the first sample the speed counts as 0: the ladder starts below its last step.
    EXPECT_EQ(sub(0, 4), 0u);
    const Step steps[] = {{9100, 0}, {7300, 8}, {7250, 9}, {9100, 0}, {8950, 0}, {8850, 1},
                          {8000, 5}, {8050, 5}, {8200, 5}, {8201, 4}, {7000, 10}};
    for (const Step& s : steps) {
        feed(IN_F32, s.n);
        EXPECT_EQ(sub(0, 4), s.stage == 10 ? 0u : s.stage + 1) << s.n;
        EXPECT_EQ(sub(0, 24), s.stage == 10 ? 0u : 1u) << s.n;
        // LED 1 is transparent in every stage: left off.
        EXPECT_EQ(sub(0, 5), 0u);
        EXPECT_EQ(sub(0, 1), 1u) << "the shift-light layer is the top layer at slot 0 + 1";
    }
}

// Per gear: gear values 0x31, 0x32; row 1 a full ladder, row 2 three steps only. A gear change
// restarts the search from stage 10; an unknown gear keeps the index.
TEST_F(AwmLed, GearRowsAndShortRow) {
    LedRec rec(1, 1);
    rec.rpm(own(IN_F32), CHAN_FLOAT).gear(own(IN_F32B), CHAN_FLOAT, {0x31, 0x32, 0x00});
    rec.r.f32(0x5C8, 50.0f).u8(0x7A6, 0);
    rec.thresholds(1, {6000, 5800, 5600, 5400, 5200, 5000, 4800, 4600, 4400, 4200});
    rec.thresholds(2, {7000, 6500, 6000});
    for (uint32_t s = 0; s < 10; ++s)
        rec.pattern(0, s, static_cast<uint8_t>(s + 1));
    // Condition 2, solid colour 14 on LED 0, always on: visible wherever the ladder is not.
    rec.condition(2, own(IN_U8), CHAN_UINT8, 0, {0x0E});
    setU8(IN_U8, 1);
    ASSERT_EQ(start({rec.r}), 1);
    struct Step {
        float gear, n;
        uint32_t colour;
    };
    const Step steps[] = {
        {49.0f, 5100, 6},   // gear 1: stage 5 (above 5000)
        {50.7f, 5100, 14},  // gear 2: below its third step, the condition shows
        {50.7f, 6600, 2},   // gear 2: stage 1
        {51.0f, 6600, 2},   // no gear value matches: gear 2 stays
        {51.0f, 5900, 14},  // gear 2: below 6000 - 50: stage 3 has no threshold
        {49.0f, 5900, 2},   // back to gear 1: stage 1 (above 5800)
        {0.0f, 6100, 1},    // value 0 ends the list without a match: gear 1, the shift point
    };
    for (const Step& s : steps) {
        setF32(IN_F32B, s.gear);
        feed(IN_F32, s.n);
        EXPECT_EQ(sub(0, 4), s.colour) << s.gear << " " << s.n;
    }
}

// Condition layers: condition 1 wins over 3 and 4; blink modes slow and fast; a transparent
// high nibble shows the lower layer; truth values rounded.
TEST_F(AwmLed, ConditionLayersAndBlink) {
    LedRec rec(1, 3);
    rec.condition(1, own(IN_F32B), CHAN_FLOAT, 0, {0x0F, 0x0F, 0x07});
    rec.condition(3, own(IN_U8), CHAN_UINT8, 1, {0x21, 0xF1, 0xFF});
    rec.condition(4, own(IN_U16), CHAN_UINT16, 2, {0x55, 0x55, 0x35});
    rec.r.u8(0x5A8 + 1, 9);  // condition 2 has an unknown mode but no input
    setU8(IN_U8, 1);
    setU16(IN_U16, 1);
    setF32(IN_F32B, 0.49f);
    ASSERT_EQ(start({rec.r}), 1);
    tick(30);
    EXPECT_EQ(sub(0, 1), 3u);
    // 1.6 s of 10 ms cycles: LED 0 and LED 1 in the slow blink of condition 3, LED 2 in the
    // fast blink of condition 4.
    std::vector<uint32_t> led0, led1, led2;
    for (int k = 0; k < 160; ++k) {
        tick(10);
        led0.push_back(sub(0, 4));
        led1.push_back(sub(0, 5));
        led2.push_back(sub(0, 6));
    }
    // Run lengths in cycles.
    const auto runs = [](const std::vector<uint32_t>& v) {
        std::vector<std::pair<uint32_t, int>> r;
        for (uint32_t x : v) {
            if (r.empty() || r.back().first != x)
                r.emplace_back(x, 0);
            ++r.back().second;
        }
        return r;
    };
    const auto r0 = runs(led0);
    ASSERT_GE(r0.size(), 3u);
    for (size_t i = 1; i + 1 < r0.size(); ++i) {
        EXPECT_EQ(r0[i].second, 40);
        EXPECT_TRUE(r0[i].first == 1 || r0[i].first == 2);
    }
    const auto r1 = runs(led1);
    for (size_t i = 1; i + 1 < r1.size(); ++i) {
        EXPECT_EQ(r1[i].second, 40);
        EXPECT_TRUE(r1[i].first == 1 || r1[i].first == 5) << "the lower layer shows";
    }
    const auto r2 = runs(led2);
    ASSERT_GE(r2.size(), 5u);
    for (size_t i = 1; i + 1 < r2.size(); ++i) {
        EXPECT_EQ(r2[i].second, 20);
        EXPECT_TRUE(r2[i].first == 5 || r2[i].first == 3);
    }
    // Condition 1 (0.5 rounds to 1) paints LED 2 solid 7 and is the top layer; LEDs 0 and 1 are
    // transparent in its map.
    struct Truth {
        float v;
        uint32_t top;
    };
    for (const Truth& t : {Truth{0.5f, 1}, Truth{-3.0f, 3}, Truth{0.49f, 3}, Truth{2.0f, 1}}) {
        feed(IN_F32B, t.v);
        EXPECT_EQ(sub(0, 1), t.top) << t.v;
        if (t.top == 1) {
            EXPECT_EQ(sub(0, 6), 7u);
        }
    }
    // Colour presence and on mask: LED 2 colour 7 is red 0x70, green 0x80, blue 0.
    EXPECT_EQ(sub(0, 2), 7u);
    EXPECT_EQ((sub(0, 3) >> 6) & 7u, 6u);
    setU8(IN_U8, 0);
    setU16(IN_U16, 0);
    feed(IN_F32B, 0.0f);
    EXPECT_EQ(sub(0, 1), 0u);
    EXPECT_EQ(sub(0, 2), 0u);
    EXPECT_EQ(sub(0, 3), 0u);
    bool unknown = false;
    for (const auto& t : loggedSoFar())
        unknown |= t.find("awm_0x0B_led_setLED: unknown mode") != std::string::npos;
    EXPECT_FALSE(unknown) << "a condition without input is never applied";
}

// The brightness table per display level, limited to 1..100 %, at the LED registers
// (12 bits, 16 per unit of a component).
TEST_F(AwmLed, BrightnessAtEveryLevel) {
    LedRec rec(1, 1);
    rec.condition(1, own(IN_U8), CHAN_UINT8, 0, {0x0E});  // white
    const uint8_t table[6] = {0, 20, 40, 60, 150, 100};
    for (uint32_t k = 0; k < 6; ++k)
        rec.r.u8(0x7A0 + k, table[k]);
    setU8(IN_U8, 1);
    ASSERT_EQ(start({rec.r}), 1);
    struct Level {
        uint8_t level;
        float percent;
    };
    const Level levels[] = {{0, 1},  {1, 1},   {2, 20},  {3, 40},
                            {4, 60}, {5, 100}, {6, 100}, {9, 100}};
    for (const Level& l : levels) {
        level = l.level;
        tick(20);
        const uint32_t want = static_cast<uint32_t>(255.0f * l.percent * 0.01f * 16.0f + 0.5f);
        for (uint32_t c = 0; c < 3; ++c)
            EXPECT_EQ(intensity(1, 0, c), want) << int(l.level) << " " << c;
    }
    // The display's curves replace the plain percentage.
    AwmLedPeers p;
    p.display_brightness = [] { return uint8_t{3}; };
    p.display_brightness_led_red = [](float v, float pc) { return v * pc * 0.005f; };
    p.display_brightness_led_green = [](float, float) { return 0.0f; };
    p.display_brightness_led_blue = [](float, float pc) { return pc; };
    awm_0x0B_led_setPeers(p);
    tick(20);
    EXPECT_EQ(intensity(1, 0, 0), static_cast<uint32_t>(255 * 40 * 0.005f * 16 + 0.5f));
    EXPECT_EQ(intensity(1, 0, 1), 0u);
    EXPECT_EQ(intensity(1, 0, 2), 40u * 16);
}

// Overwrite: before any LED block, written at once and unscaled; with a block, at its next
// cycle for its own position only, counted as colour 14.
TEST_F(AwmLed, Overwrite) {
    awm_0x0B_led_overwrite(0x2, 0x5, 0x10203000u);
    EXPECT_EQ(intensity(2, 0, 0), 0x10u * 16);
    EXPECT_EQ(intensity(2, 0, 1), 0x20u * 16);
    EXPECT_EQ(intensity(2, 0, 2), 0x30u * 16);
    EXPECT_EQ(intensity(2, 1, 0), 0u);
    EXPECT_EQ(intensity(2, 2, 2), 0x30u * 16);

    LedRec top(1, 4), right(3, 4);
    for (LedRec* r : {&top, &right})
        r->condition(1, own(IN_U8), CHAN_UINT8, 0, {0x01, 0x01, 0x01, 0x01});
    setU8(IN_U8, 1);
    ASSERT_EQ(start({top.r, right.r}), 1);
    tick(20);
    EXPECT_EQ(sub(0, 5), 1u);
    awm_0x0B_led_overwrite(0x1, 0x6, 0x00FF0000u);  // top, LEDs 1 and 2, green
    tick(10);
    EXPECT_EQ(sub(0, 4), 1u);
    EXPECT_EQ(sub(0, 5), 14u);
    EXPECT_EQ(sub(0, 6), 14u);
    EXPECT_EQ(sub(1, 5), 1u) << "another position is not forced";
    EXPECT_EQ(intensity(1, 1, 1), 255u * 16);
    EXPECT_EQ(intensity(1, 1, 0), 0u);
    // Forced off: colour number 0, not lit.
    awm_0x0B_led_overwrite(0x1, 0x1, 0);
    tick(10);
    EXPECT_EQ(sub(0, 4), 0u);
    EXPECT_EQ(sub(0, 2), 0xEu);
    EXPECT_EQ(intensity(1, 0, 0), 0u);
    awm_0x0B_led_overwrite(0x1, 0, 0);
}

// LED counts: 0 writes nothing, above 10 is limited to 10 (reported); sub-channels out of the
// table are refused with the error toggle.
TEST_F(AwmLed, CountsAndSubChannels) {
    LedRec none(1, 0), many(2, 12);
    none.condition(1, own(IN_U8), CHAN_UINT8, 0, {});
    std::vector<uint8_t> map(10, 0x03);
    many.condition(32, own(IN_U8), CHAN_UINT8, 0, map);
    // A count of 12 would take 12 bytes per condition: condition 32 of a limited record takes
    // its map from 310..319, the last bytes of the area.
    for (uint32_t i = 0; i < 10; ++i)
        many.r.u8(0x468 + 310 + i, 0x04);
    setU8(IN_U8, 1);
    ASSERT_EQ(start({none.r, many.r}), 1);
    tick(20);
    EXPECT_EQ(sub(0, 2), 0u);
    EXPECT_EQ(sub(0, 3), 0u);
    EXPECT_EQ(sub(0, 24), 0u);
    EXPECT_EQ(sub(0, 1), 1u);
    EXPECT_EQ(sub(1, 2), 0x3FFu);
    EXPECT_EQ(sub(1, 13), 4u);
    bool limited = false, found = false;
    for (const auto& t : loggedSoFar()) {
        limited |= t == "awm_0x0B_led_ini: VC 1 LED count 12 limited to 10";
        found |= t == " LED module conf found pos 'POS_LEFT'(2), shiftled 'FALSE', led# 12 ";
    }
    EXPECT_TRUE(limited);
    EXPECT_TRUE(found);
    for (uint32_t s : {0u, 14u, 23u, 25u}) {
        resetLog();
        EXPECT_EQ(subs.at(chan(0, s)), static_cast<void*>(&error_toggle)) << s;
        ASSERT_FALSE(loggedSoFar().empty());
        EXPECT_EQ(loggedSoFar().back(),
                  "awm_0x0B_led_setupmeas: invalid subchannel measurement request");
    }
}

}  // namespace
