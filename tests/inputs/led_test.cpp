// LEDs: positions and intensities of the LED array, the status word set and cleared from
// several threads, and the blink codes it gives.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "frame/cal_layout.h"
#include "inputs/led.h"
#include "platform/fpga/fpga_board.h"
#include "tests/frame/syslog_capture.h"

namespace {

std::vector<uint32_t> g_codes;
void recordBlink(uint32_t led, uint32_t code) {
    EXPECT_EQ(led, 0u);
    g_codes.push_back(code);
}

class Leds : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        boardReset();
        ASSERT_EQ(ledArray_init(), 1u);
        LedPeers peers;
        peers.applComm_setBlink = recordBlink;
        led_setPeers(peers);
        led_init();
        led_display_direct(0, 0, 0, 0);
        led_display();
        g_codes.clear();
        SyslogCapture::reset();
    }
    // The status word becomes exactly this; the code led_display passes (0: none).
    static uint32_t codeFor(uint32_t word) {
        meas_led_clr_status(0xFFFFFFFFu);
        meas_led_set_status(word);
        g_codes.clear();
        led_display();
        return g_codes.empty() ? 0 : g_codes.back();
    }
};

TEST_F(Leds, PositionsAndIntensities) {
    struct Case {
        uint32_t instance;
        uint8_t position;  // 0-based
        float value;
        unsigned row, led;
        uint32_t intensity;
    };
    const Case cases[] = {
        {1, 0, 255.0f, 1, 3, 4080},   // table: position 0 -> 8
        {1, 7, 1.0f, 0, 0, 16},       // table: 7 -> 0
        {1, 10, 100.0f, 2, 0, 1600},  // beyond the table: as it comes
        {2, 0, 200.0f, 2, 0, 3200},   // the same LED as instance 1 position 10
        {3, 6, 10.0f, 4, 1, 160},    {1, 8, 255.99f, 1, 3, 4080},  // clamped to 255
        {1, 9, 256.0f, 1, 4, 4080},  {1, 4, -3.0f, 0, 3, 0},
        {1, 3, NAN, 1, 0, 0},  // NaN names no intensity
        {1, 2, 0.03f, 1, 1, 0},      {1, 2, 0.04f, 1, 1, 1},
    };
    for (const Case& c : cases) {
        ledArray_set_single(c.instance, c.position, c.value, 0.0f, c.value);
        EXPECT_EQ(boardLedIntensity(c.row, c.led, 0), c.intensity)
            << c.instance << "/" << int(c.position);
        EXPECT_EQ(boardLedIntensity(c.row, c.led, 1), 0u);
        EXPECT_EQ(boardLedIntensity(c.row, c.led, 2), c.intensity);
    }
    ledArray_set_single(2, 11, 255.0f, 255.0f, 255.0f);
    ledArray_set_single(4, 0, 255.0f, 255.0f, 255.0f);
    const auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "ledArray_getLedPos: could not find led position, pos 2, num 11");
    EXPECT_EQ(texts[1], "ledArray_getLedPos: could not find led instance position, pos 4, num 0");
}

TEST_F(Leds, WrongCoreIsRefused) {
    boardCoreIdent(BOARD_CORE_SLED, 0x534C4544u, 0x30000000u);
    SyslogCapture::reset();
    EXPECT_EQ(ledArray_init(), 0u);
    EXPECT_EQ(SyslogCapture::texts().back(), "ledArray_init: Wrong ledArray module");
}

TEST_F(Leds, BlinkCodesOfTheStatusWord) {
    struct Case {
        uint32_t word;
        uint32_t code;
    };
    const Case cases[] = {
        {0x8000 | 0x400000, 5},
        {0x8000 | 0x400000 | 0x10000, 4},
        {0x8000 | 0x400000 | 0x10000 | 0x20000 | 0x40000, 7},
        {0x8000 | 0x400000 | 0x20000 | 0x40000, 8},
        {0x8000, 6},
        {0x1000000, 2},
        {0x1000000 | 0x2000000, 1},
        {0x1000000 | 0x2000000 | 0x4000000, 3},
        {0x1000000 | 0x8000, 2},
        {0x00B80000, 0},  // start value: no code
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeFor(c.word), c.code) << std::hex << c.word;
    }
    codeFor(0x8000 | 0x400000);
    EXPECT_EQ(cal_statectrl_ok(), 0x40);
    EXPECT_EQ(cal_statectrl_err(), 0xBF);
    // Setting a bit that is set already sends nothing.
    g_codes.clear();
    meas_led_set_status(0x8000);
    led_display();
    EXPECT_TRUE(g_codes.empty());
}

TEST_F(Leds, BitsSetAndClearedFromTwoThreadsAreNeverLost) {
    meas_led_clr_status(0xFFFFFFFFu);
    // Each thread toggles bits of its own; every toggle pair ends with the bit set.
    auto worker = [](uint32_t mask) {
        for (int i = 0; i < 200000; ++i) {
            meas_led_clr_status(mask);
            meas_led_set_status(mask);
        }
    };
    std::thread a(worker, 0x8000u | 0x400000u);
    std::thread b(worker, 0x10000u | 0x20000u | 0x40000u);
    a.join();
    b.join();
    EXPECT_EQ(stateCtrl_getState(), 0x8000u | 0x400000u | 0x10000u | 0x20000u | 0x40000u);
    g_codes.clear();
    led_display();
    EXPECT_EQ(g_codes, std::vector<uint32_t>{7});
}

TEST_F(Leds, DirectControl) {
    struct Case {
        uint8_t a, b, c;
        uint32_t code;
    };
    for (const Case& c : {Case{1, 1, 0, 6}, Case{1, 0, 1, 3}, Case{0, 1, 1, 9}, Case{0, 0, 1, 12},
                          Case{0, 0, 0, 0}}) {
        g_codes.clear();
        led_display_direct(1, c.a, c.b, c.c);
        EXPECT_EQ(g_codes, std::vector<uint32_t>{c.code});
    }
    // While direct, the status word shows nothing; leaving sends code 0.
    g_codes.clear();
    meas_led_set_status(0x8000);
    led_display();
    EXPECT_TRUE(g_codes.empty());
    led_display_direct(0, 0, 0, 0);
    EXPECT_EQ(g_codes, std::vector<uint32_t>{0});
    uint32_t w = 0x30;
    EXPECT_EQ(stateCtrl_getStateBit(&w, 0x10), 1);
    EXPECT_EQ(stateCtrl_getStateBit(&w, 0x40), 0);
}

}  // namespace
