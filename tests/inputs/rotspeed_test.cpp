// Speed inputs: frequency from the core's result registers, channel configuration with its
// range checks, and the input-circuit selection.
#include <gtest/gtest.h>

#include <mutex>

#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"
#include "inputs/rotspeed.h"
#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_board.h"
#include "tests/frame/syslog_capture.h"

namespace {

// Result registers written by the test, laid over the core's (the core model computes its own
// from the board's frequency knob).
uint32_t g_result = 0;
bool g_resultTouched = false;
uint32_t resultRead(uintptr_t) {
    g_resultTouched = true;
    return g_result;
}

class RotSpeed : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        boardReset();
        gpio_resetForTest();
        ASSERT_EQ(gpio_ini(), 1u);
        ASSERT_EQ(RotationalSpeed_Init(), 1u);
        SyslogCapture::reset();
    }
    // Over the result register of channel 2 only.
    static void overlayResults() {
        static std::once_flag once;
        std::call_once(once, [] { fpgaRegisterBlock(0x4000A0A8u, 4, resultRead, nullptr); });
    }
};

TEST_F(RotSpeed, SpeedIsTicksPerSecondOverTheWholeMeanPeriod) {
    overlayResults();
    struct Case {
        uint32_t n, t;
        float hz;
    };
    const Case cases[] = {
        {4, 1000000, 200.0f},
        {3, 1000000, static_cast<float>(50000000.0 / 333333)},  // 150.00015
        {0, 1000000, 0.0f},
        {0, 0, 0.0f},
        {2, 1, 0.0f},  // shorter than one tick per period: nothing measurable
        {255, 0xFFFFFF, static_cast<float>(50000000.0 / (0xFFFFFF / 255))},
    };
    for (const Case& c : cases) {
        g_result = (c.n << 24) | c.t;
        EXPECT_FLOAT_EQ(RotationalSpeed_GetSpeed(2), c.hz) << c.n << " " << c.t;
    }
    g_resultTouched = false;
    EXPECT_EQ(RotationalSpeed_GetSpeed(4), 0.0f);
    EXPECT_FALSE(g_resultTouched);
    EXPECT_EQ(SyslogCapture::texts().back(),
              "RotationalSpeed channel no 4 doesn't exist on this target!");
}

TEST_F(RotSpeed, BoardFrequencyThroughTheCoreModel) {
    ASSERT_TRUE(boardKnobSet("rev01", 200.0));
    ASSERT_TRUE(boardKnobSet("rev04", 37.5));
    EXPECT_FLOAT_EQ(RotationalSpeed_GetSpeed(0), 200.0f);
    EXPECT_NEAR(RotationalSpeed_GetSpeed(3), 37.5f, 0.01f);
    EXPECT_EQ(RotationalSpeed_GetSpeed(1), 0.0f);
}

TEST_F(RotSpeed, ChannelConfigurationKeepsRefusedFields) {
    RotationalSpeed_InitChan(1, 2, 0.5f, 0.01f, 16, 8, 1);
    EXPECT_EQ(RotationalSpeed_GetZmin(1), 2u);
    EXPECT_NEAR(RotationalSpeed_GetTmin(1), 0.01f, 1e-6f);
    EXPECT_EQ(RotationalSpeed_GetFilter_Th(1), 16u);
    EXPECT_EQ(RotationalSpeed_GetFilter_Hy(1), 8u);
    EXPECT_EQ(fpgaRead32(0x4000A014u + 4) >> 24 & 1u, 1u);  // active edge
    // 0.5 s is 25,000,000 ticks: the register holds the whole count, the getter its 24 bits.
    EXPECT_EQ(fpgaRead32(0x4000A084u + 16), 25000000u);
    EXPECT_TRUE(SyslogCapture::texts().empty());

    struct Case {
        float tmin;
        uint8_t th, hy;
        const char* message;
    };
    const Case cases[] = {
        {0.5f, 63, 63, nullptr},
        {0.51f, 16, 8, "RotationalSpeed Tmin: 0.510000 of channel 1 out of range 0...0.5!"},
        {-0.01f, 16, 8, "RotationalSpeed Tmin: -0.010000 of channel 1 out of range 0...0.5!"},
        {0.01f, 64, 8, "RotationalSpeed Filter_Th: 64 of channel 1 out of range 0...63!"},
        {0.01f, 16, 64, "RotationalSpeed Filter_Hy: 64 of channel 1 out of range 0...63!"},
    };
    for (const Case& c : cases) {
        RotationalSpeed_InitChan(1, 2, 0.5f, 0.01f, 16, 8, 0);  // known fields first
        SyslogCapture::reset();
        RotationalSpeed_InitChan(1, 5, 0.25f, c.tmin, c.th, c.hy, 0);
        const auto texts = SyslogCapture::texts();
        if (c.message == nullptr) {
            EXPECT_TRUE(texts.empty());
            // 0.5 s does not fit the 24-bit field: it keeps the count's low 24 bits.
            EXPECT_FLOAT_EQ(RotationalSpeed_GetTmin(1), (25000000u & 0xFFFFFFu) / 50e6f);
            EXPECT_EQ(RotationalSpeed_GetFilter_Th(1), c.th);
            EXPECT_EQ(RotationalSpeed_GetFilter_Hy(1), c.hy);
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.message);
        // The refused field keeps its value; the others of the call are written.
        EXPECT_NEAR(RotationalSpeed_GetTmin(1), 0.01f, 1e-6f);
        EXPECT_EQ(RotationalSpeed_GetFilter_Th(1), c.th <= 63 ? c.th : 16u);
        EXPECT_EQ(RotationalSpeed_GetFilter_Hy(1), c.hy <= 63 ? c.hy : 8u);
        EXPECT_EQ(RotationalSpeed_GetZmin(1), 5u);
        EXPECT_FLOAT_EQ(RotationalSpeed_GetTmax(1), 0.25f);
    }
    RotationalSpeed_InitChan(4, 2, 0.5f, 0.01f, 16, 8, 0);
    EXPECT_EQ(SyslogCapture::texts().back(),
              "RotationalSpeed channel no 4 doesn't exist on this target!");
}

TEST_F(RotSpeed, SensorTypeSelectsTheInputCircuit) {
    RotationalSpeed_SetChanType(2, 0);
    EXPECT_EQ(boardPinOutLevel(70), 1u);  // output 12
    RotationalSpeed_SetChanType(2, 1);
    EXPECT_EQ(boardPinOutLevel(70), 0u);
    RotationalSpeed_SetChanType(2, 0);
    RotationalSpeed_SetChanType(2, 2);
    EXPECT_EQ(boardPinOutLevel(70), 0u);
    RotationalSpeed_SetChanType(4, 0);
    EXPECT_EQ(SyslogCapture::texts().back(), "RotationalSpeed_SetChanType() undefined channel # 4");
}

TEST_F(RotSpeed, WrongCoreEnablesNothing) {
    boardReset();
    boardCoreIdent(BOARD_CORE_REVC, 0x52657643u, 0x10300000u);  // 1.3
    EXPECT_EQ(RotationalSpeed_Init(), 0u);
    ASSERT_TRUE(boardKnobSet("rev01", 200.0));
    EXPECT_EQ(RotationalSpeed_GetSpeed(0), 0.0f);  // a disabled core measures nothing
}

}  // namespace
