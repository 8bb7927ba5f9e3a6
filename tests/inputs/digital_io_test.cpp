// Digital I/O: the channel tables with their inverted pins, the start-up order of the pins, and
// the refusals.
#include <gtest/gtest.h>

#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "platform/fpga/fpga_board.h"
#include "tests/frame/syslog_capture.h"

namespace {

using PinLog = std::vector<std::pair<unsigned, uint32_t>>;

// Each test starts on a reset board with the driver already started and an empty message capture.
// The pin write log still holds the start-up writes, so tests that check later writes clear it
// first.
class DigitalIo : public ::testing::Test {
  protected:
    // The pin record is reset before gpio_ini() because the start takes the levels of pins 59 and
    // 60 from its serialMode. The capture is emptied last, so message counts in a test leave out
    // the start.
    void SetUp() override {
        SyslogCapture::startService();
        gpio_resetForTest();
        pinConfig_resetForTest();
        boardReset();
        ASSERT_EQ(gpio_ini(), 1u);
        SyslogCapture::reset();
    }
    // Sets the level an input pin sees through the board knob named after it, such as "pin93". A
    // failed assertion leaves only this helper, not the calling test.
    static void setPin(unsigned pin, int level) {
        ASSERT_TRUE(boardKnobSet(("pin" + std::to_string(pin)).c_str(), level));
    }
};

TEST_F(DigitalIo, InputsReadTheirPinsInvertedWhereWired) {
    struct Case {
        uint32_t channel;
        int pin;  // -1: no pin, always 1
        bool inverted;
    };
    const Case cases[] = {{0, 93, true},  {1, -1, false}, {2, -1, false},  {3, 18, false},
                          {4, 89, false}, {5, 90, false}, {6, 91, false},  {7, 92, false},
                          {8, 80, false}, {9, 81, false}, {10, 82, false}, {11, 76, false},
                          {12, 78, true}, {13, 79, true}};
    for (const Case& c : cases) {
        for (int level : {0, 1}) {
            if (c.pin >= 0) {
                setPin(static_cast<unsigned>(c.pin), level);
            }
            // Channel 12 is inverted, so level 1 on pin 78 must read 0; channel 1 has no pin and
            // must read 1 at both levels.
            const int want = c.pin < 0 ? 1 : (c.inverted ? 1 - level : level);
            EXPECT_EQ(digital_ioIn(c.channel), want)
                << "channel " << c.channel << " level " << level;
        }
    }
    // The first number past the table reads 0 and is logged, unlike the channels without a pin,
    // which read 1.
    EXPECT_EQ(digital_ioIn(14), 0);
    EXPECT_TRUE(SyslogCapture::texts().back().find("digital_ioIn(): call to unknown channel") !=
                std::string::npos);
}

TEST_F(DigitalIo, OutputsDriveTheirPinsInvertedWhereWired) {
    struct Case {
        uint32_t channel;
        unsigned pin;
        bool inverted;
    };
    // Channels 3 and 19 both drive pin 9.
    const Case cases[] = {{2, 25, false},  {3, 9, false},   {4, 56, false},  {5, 61, false},
                          {6, 54, false},  {7, 66, false},  {8, 62, false},  {9, 63, false},
                          {10, 68, false}, {13, 71, false}, {14, 94, false}, {18, 98, false},
                          {19, 9, false},  {20, 64, false}, {21, 65, false}, {22, 67, true},
                          {23, 59, false}, {24, 60, false}, {25, 99, true}};
    for (const Case& c : cases) {
        // The 7 shows that a nonzero value reaches the pin as level 1, not as the number itself.
        for (uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{7}}) {
            boardPinWriteLogClear();
            digital_ioOut(c.channel, value);
            // The second comparison acts as an exclusive or: channel 22 with value 7 gives level
            // 0, and with value 0 gives level 1.
            const uint32_t level = (value != 0) != c.inverted ? 1u : 0u;
            EXPECT_EQ(boardPinWriteLog(), (PinLog{{c.pin, level}}))
                << "channel " << c.channel << " value " << int(value);
        }
    }
    // Channel 0 is ignored without a message, so three calls leave two texts. The count also
    // proves that the table's writes above logged nothing.
    boardPinWriteLogClear();
    digital_ioOut(0, 1);
    digital_ioOut(1, 1);
    digital_ioOut(26, 1);
    EXPECT_TRUE(boardPinWriteLog().empty());
    const auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "digital_ioOut(): call to unknown channel 1");
    EXPECT_EQ(texts[1], "digital_ioOut(): call to unknown channel 26");
}

TEST_F(DigitalIo, StartGivesEveryPinItsLevelInOrderAndTheSerialPathLast) {
    gpio_resetForTest();
    boardReset();
    ASSERT_EQ(gpio_ini(), 1u);
    // These are raw pin levels: 67 at 1 is inverted channel 22 off, 99 at 0 is inverted channel 25
    // on. Pins 59 and 60 are both driven low first and get their final pair at the end.
    const PinLog want = {{66, 1}, {61, 0}, {25, 0}, {9, 0},  {56, 0}, {62, 0}, {63, 0},
                         {68, 1}, {69, 1}, {70, 1}, {71, 1}, {64, 1}, {65, 0}, {59, 0},
                         {60, 0}, {67, 1}, {94, 1}, {95, 1}, {96, 1}, {97, 1}, {98, 1},
                         {99, 0}, {60, 0}, {59, 1}};  // pin 60 = 0 then 59 = 1: CAN 2
    EXPECT_EQ(boardPinWriteLog(), want);
    // Pins read by the input channels must not have been turned into outputs by the start.
    for (unsigned pin : {76u, 78u, 79u, 80u, 81u, 82u, 89u, 90u, 91u, 92u, 93u}) {
        EXPECT_FALSE(boardPinIsOutput(pin)) << pin;
    }
    // The serial port on the shared pins: 59 = 0 then 60 = 1.
    pin_cfg_t r{};
    r.serialMode = PIN_CFG_SERIAL_GPS;
    // The record must be in place before the restart, which reads it.
    pinConfig_setRecordForTest(r);
    gpio_resetForTest();
    boardPinWriteLogClear();
    ASSERT_EQ(gpio_ini(), 1u);
    const PinLog log = boardPinWriteLog();
    // Guards the iterator arithmetic below, which needs two entries.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(PinLog(log.end() - 2, log.end()), (PinLog{{59, 0}, {60, 1}}));
}

TEST_F(DigitalIo, SecondConfigurationAndMissingInstanceAreRefused) {
    XGpioPs_Config* first = gpioConfigPtr_Get();
    ASSERT_NE(first, nullptr);
    // SetUp has already created the configuration, so this call must return null and leave the
    // first pointer in force.
    EXPECT_EQ(gpioConfig_ini(1, 0xE000A000u), nullptr);
    EXPECT_EQ(gpioConfigPtr_Get(), first);
    EXPECT_EQ(SyslogCapture::texts().back(), "gpioConfig_ini: gpioConfigPtr already exists");
    // Without a started driver nothing is touched and a read gives 0.
    gpio_resetForTest();
    boardPinWriteLogClear();
    digital_ioOut(5, 1);
    // With pin 18 high, a working read of channel 3 would give 1, so the 0 shows the refusal.
    setPin(18, 1);
    EXPECT_EQ(digital_ioIn(3), 0);
    EXPECT_TRUE(boardPinWriteLog().empty());
    EXPECT_EQ(SyslogCapture::texts().back(), "gpioInstancePtr_Get: invalid instance ptr");
}

TEST_F(DigitalIo, LedLinesOnlyForSelectZero) {
    boardPinWriteLogClear();
    EXPECT_EQ(digital_ledOut(1, 1, 1, 1), 1);
    EXPECT_TRUE(boardPinWriteLog().empty());
    // With select 0 the other three arguments go, in order, to pins 25, 9 and 56, the pins of
    // output channels 2, 3 and 4.
    EXPECT_EQ(digital_ledOut(0, 1, 0, 1), 0);
    EXPECT_EQ(boardPinWriteLog(), (PinLog{{25, 1}, {9, 0}, {56, 1}}));
}

}  // namespace
