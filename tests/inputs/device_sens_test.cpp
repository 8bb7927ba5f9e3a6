// Device sensors and supplies: the published values for the board's voltages as one table, the
// maxima kept in the station memory, the sensor supply and USB requests, the power-good flag.
#include <gtest/gtest.h>

#include <functional>

#include "frame/cal_layout.h"
#include "frame/nvramst.h"
#include "inputs/adc.h"
#include "inputs/device_sens.h"
#include "inputs/device_sens_test_seams.h"
#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel_board.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Sets the board's simulated voltages through knobs, calls the measuring functions of the device
// sensor code directly, and checks the published cal_ values, pin levels and USB requests. The
// order of knob, call and check matters, because a test calls the function that publishes a value
// before it reads it. Maxima and lifetime live in the station memory, which the fixture sets to
// known values; device_sens_resetForTest plays a restart that loads them again. The last test
// checks the interpolation function without the board.
void storeFloat(int32_t (*set)(const void*), float v) {
    ASSERT_EQ(set(&v), 0);
}

// The start value -1000 stays when the getter writes nothing, and no test expects it.
float loadFloat(int32_t (*get)(void*)) {
    float v = -1000.0f;
    get(&v);
    return v;
}

class DeviceSens : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        boardReset();
        gpio_resetForTest();
        pinConfig_resetForTest();
        ASSERT_EQ(gpio_ini(), 1u);
        ASSERT_EQ(adc_init(), 1u);
        device_sens_resetForTest();
        power_rvt_1ms();
        // Temperatures are stored in degrees C and published with 40 added, so 30 appears as 70.
        storeFloat(nvramst_set_maxTECU, 30.0f);
        storeFloat(nvramst_set_maxTDisp, 30.0f);
        uint32_t life = 0;
        ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
        SyslogCapture::reset();
    }
    // The display temperature once the start-up protection has ended and the stored maximum
    // is loaded.
    static void displayReady() {
        device_sens_10ms();
        device_sens_1s();
    }
};

TEST_F(DeviceSens, PublishedValuesForTheBoardsVoltages) {
    struct Case {
        const char* what;
        const char* knob;
        double volts;
        std::function<void()> run;
        std::function<double()> value;
        double want;
    };
    // The wanted numbers are in published units: 57 deg C plus 40 is 97, a failed device sensor
    // counts as 20 deg C and gives 60, and a 12 V supply gives 120 in tenths of a volt. ub and
    // sens_supply_i stop at 255, eamb at 65535.
    const Case cases[] = {
        {"eamb at 1.0 V", "core13", 1.0005, eamb_meas_10ms, [] { return cal_eamb(); }, 10},
        {"eamb below the table", "core13", 0.2, eamb_meas_10ms, [] { return cal_eamb(); }, 0},
        {"eamb above the table", "core13", 5.0, eamb_meas_10ms, [] { return cal_eamb(); }, 65535},
        {"ueamb", "core13", 1.0005, eamb_meas_10ms, [] { return cal_ueamb(); }, 1000},
        {"tecu_core at 3.309 V", "core11", 3.3082, tecu_meas_1s, [] { return cal_tecu_core(); },
         40},
        {"tecu_core at 1.0 V", "core11", 1.0, tecu_meas_1s, [] { return cal_tecu_core(); }, 97},
        {"tecu_core sensor fault", "core11", 4.95, tecu_meas_1s, [] { return cal_tecu_core(); },
         60},
        {"tecu_core shorted", "core11", 0.0, tecu_meas_1s, [] { return cal_tecu_core(); }, 60},
        {"iusb at -4 V", "core09", -4.0, iusb_meas_10ms, [] { return cal_iusb(); }, -125},
        {"iusb at 0.1 V", "core09", 0.1, iusb_meas_10ms, [] { return cal_iusb(); }, 4},
        {"ub at 5 V", "core05", 5.0, uecu_meas_1ms, [] { return cal_ub(); }, 255},
        {"ub at 12 V supply", "core05", 2.3044, uecu_meas_1ms, [] { return cal_ub(); }, 120},
        {"iecu_unit", "core06", 0.5, iecu_meas_10ms, [] { return cal_iecu_unit(); }, 100},
        {"tdisp at 2.5 V", "core10", 2.5, displayReady, [] { return cal_tdisp(); }, 55},
        {"tdisp at 5.0 V", "core10", 5.0, displayReady, [] { return cal_tdisp(); }, 0},
        {"tdisp shorted NTC", "core10", 0.0, displayReady, [] { return cal_tdisp(); }, 0},
        {"tdisp beyond 5 V", "core10", 7.0, displayReady, [] { return cal_tdisp(); }, 0},
        {"tsens_supply", "core12", 1.0, displayReady, [] { return cal_tsens_supply(); }, 999},
        {"sens_supply_u", "core07", 0.9602, sensor_pwr_10ms, [] { return cal_sens_supply_u(); },
         5002},
        {"sens_supply_i", "core08", 0.2, sensor_pwr_10ms, [] { return cal_sens_supply_i(); }, 7},
        {"sens_supply_i saturates", "core08", 9.0, sensor_pwr_10ms,
         [] { return cal_sens_supply_i(); }, 255},
    };
    for (const Case& c : cases) {
        // A fresh set-up per row: the end of the display protection and the loaded maxima would
        // otherwise carry over from the row before.
        SetUp();
        // Rows with 5 V or 7 V would themselves keep the protection on, so it is ended at 2.5 V
        // before the row's voltage is set.
        if (std::string(c.knob) == "core10") {
            // The protection ends at 4.8 V or less; then the stored maximum is loaded.
            ASSERT_TRUE(boardKnobSet("core10", 2.5));
            displayReady();
        }
        ASSERT_TRUE(boardKnobSet(c.knob, c.volts));
        c.run();
        EXPECT_NEAR(c.value(), c.want, 0.5) << c.what;
    }
}

TEST_F(DeviceSens, MaximaAreKeptOnlyForPlausibleReadings) {
    // Device: a hot reading is a new maximum, a faulty one never.
    ASSERT_TRUE(boardKnobSet("core11", 1.0));
    // At 1.0 V the sensor reads 57 deg C, above the stored 30, so the new maximum is stored as 57
    // and published as 97.
    tecu_meas_1s();
    EXPECT_EQ(cal_lttecu_max(), 97);
    EXPECT_FLOAT_EQ(loadFloat(nvramst_get_maxTECU), 57.0f);
    ASSERT_TRUE(boardKnobSet("core11", 0.05));  // shorted: 20 deg C, never a maximum
    tecu_meas_1s();
    EXPECT_EQ(cal_tecu_core(), 60);
    EXPECT_FLOAT_EQ(loadFloat(nvramst_get_maxTECU), 57.0f);
    // Display: a shorted NTC would compute hundreds of degrees; it stores nothing.
    ASSERT_TRUE(boardKnobSet("core10", 2.5));
    displayReady();
    EXPECT_EQ(cal_tdisp_max(), 70);  // the stored 30 deg C
    // Both ends of the range and beyond it: such a reading publishes 0 and leaves the stored 30
    // untouched.
    for (double v : {0.0, 0.05, 4.95, 5.0, 9.0}) {
        ASSERT_TRUE(boardKnobSet("core10", v));
        device_sens_1s();
        EXPECT_EQ(cal_tdisp(), 0) << v;
        EXPECT_FLOAT_EQ(loadFloat(nvramst_get_maxTDisp), 30.0f) << v;
    }
    ASSERT_TRUE(boardKnobSet("core10", 1.5));  // about 39 deg C: a real new maximum
    device_sens_1s();
    EXPECT_GT(loadFloat(nvramst_get_maxTDisp), 35.0f);
    EXPECT_EQ(cal_tdisp_max(), cal_tdisp());
    // A restart loads the stored maxima.
    device_sens_resetForTest();
    ASSERT_TRUE(boardKnobSet("core11", 2.339));
    tecu_meas_1s();
    EXPECT_EQ(cal_lttecu_max(), 97);
}

TEST_F(DeviceSens, LifetimeCountsSecondsAndSaturates) {
    // One published unit is 360 s. One more second makes 23592960 = 65536 * 360, one unit past the
    // 16-bit limit, so the value stays at 65535 while the stored second count goes on.
    uint32_t life = 23592959;
    ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
    ltecu_meas_1s();
    EXPECT_EQ(cal_ltecu(), 65535);
    life = 0;
    nvramst_get_lifeTime(&life);
    EXPECT_EQ(life, 23592960u);
    device_sens_resetForTest();
    // 359 + 1 = 360 s completes the first unit.
    life = 359;
    ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
    ltecu_meas_1s();
    EXPECT_EQ(cal_ltecu(), 1);
}

TEST_F(DeviceSens, SensorSupplySelectorsAndUsbRequests) {
    struct Case {
        uint8_t setting;
        uint32_t pin62, pin63;
    };
    // Setting 5 selects pin 62 and 12 selects pin 63; 12 follows 5, so the first pin has to drop
    // again, and the two other settings switch both off.
    const Case cases[] = {{5, 1, 0}, {12, 0, 1}, {7, 0, 0}, {0, 0, 0}};
    kernelBoardRecordsClear();
    for (const Case& c : cases) {
        calact_SENS_SUPPLY_ENABLE() = c.setting;
        sensor_pwr_10ms();
        EXPECT_EQ(boardPinOutLevel(62), c.pin62) << int(c.setting);
        EXPECT_EQ(boardPinOutLevel(63), c.pin63) << int(c.setting);
    }
    calact_SENS_SUPPLY_ENABLE() = 5;
    // The first call sends all three requests, later calls only changes.
    calact_USB_RESET() = 1;
    sensor_pwr_10ms();
    calact_USB_RESET() = 0;
    // The first three entries come from the first call in the loop; the loop's other calls add
    // none, and setting the reset to 1 adds {1, 1}. Setting it back to 0 sends nothing, because no
    // call follows before the check.
    EXPECT_EQ(kernelUsbRequests(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 0}, {2, 0}, {1, 1}}));
}

// Before the first 1 ms pass the power-good flag is 0 only because nothing was read: the error
// memory keeps the start-up's reports until the supply has been read once.
TEST_F(DeviceSens, SupplyCountsAsReadFromTheFirstPassOn) {
    device_sens_resetForTest();
    EXPECT_FALSE(power_supplyRead());
    EXPECT_EQ(power_getPwrGood(), 0u);
    power_rvt_1ms();
    EXPECT_TRUE(power_supplyRead());
    EXPECT_EQ(power_getPwrGood(), 1u);
}

TEST_F(DeviceSens, DisplayProtectionEndsOnceAtOrBelowFourPointEightVolts) {
    ASSERT_TRUE(boardKnobSet("core10", 4.9));
    device_sens_10ms();
    EXPECT_EQ(boardPinOutLevel(99), 0u);  // output 25 still on (an inverted pin)
    cal_utdisp() = 0;
    device_sens_1s();
    EXPECT_EQ(cal_utdisp(), 0);  // not measured while protected
    ASSERT_TRUE(boardKnobSet("core10", 4.8));
    device_sens_10ms();
    EXPECT_EQ(boardPinOutLevel(99), 1u);
    // The end of the protection is kept: back at 4.9 V the voltage is still measured, and 4899
    // shows that it is published in millivolts.
    ASSERT_TRUE(boardKnobSet("core10", 4.9));
    device_sens_10ms();
    device_sens_1s();
    EXPECT_NEAR(cal_utdisp(), 4899, 2);
}

TEST_F(DeviceSens, XadcValuesAndTheirExtremes) {
    // Both temperatures are set before the one measuring pass, so the 60 can reach the maximum
    // only through extremes kept on the converter's side.
    ASSERT_TRUE(boardKnobSet("xadc.temp", 60.0));
    ASSERT_TRUE(boardKnobSet("xadc.temp", 40.0));
    ASSERT_TRUE(boardKnobSet("xadc.vccint", 0.95));
    xadc_meas_100ms();
    EXPECT_NEAR(cal_tecu_sys(), 40.0f, 0.01f);
    EXPECT_NEAR(cal_tecu_sys_mx(), 60.0f, 0.01f);
    EXPECT_NEAR(cal_tecu_sys_mn(), 40.0f, 0.01f);
    EXPECT_NEAR(cal_vccint_sys(), 0.95f, 0.0001f);
    EXPECT_NEAR(cal_vccint_sys_mn(), 0.95f, 0.0001f);
    EXPECT_NEAR(cal_vccint_sys_mx(), 1.0f, 0.0001f);
    EXPECT_NEAR(cal_vccmem_sys(), 1.5f, 0.0001f);
}

TEST(TableLookup, InterpolatesInsideAndExtrapolatesOutside) {
    const float xs[3] = {1.0f, 2.0f, 4.0f};
    const float ys[3] = {10.0f, 20.0f, 0.0f};
    struct Case {
        float x, y;
    };
    // Between 1 and 2 the slope is 10, so 1.5 gives 15 and 0.0, outside the table, gives 10 - 10 =
    // 0. Between 2 and 4 it is -10, so 3.0 gives 10 and 5.0 gives -10. The last two cases hit
    // table points.
    for (const Case& c : {Case{1.5f, 15.0f}, Case{0.0f, 0.0f}, Case{3.0f, 10.0f},
                          Case{5.0f, -10.0f}, Case{2.0f, 20.0f}, Case{4.0f, 0.0f}}) {
        float out = 0;
        // The last argument is the index of the last point, 2 for three points.
        utils_lookup(&out, ys, c.x, xs, 2);
        EXPECT_FLOAT_EQ(out, c.y) << c.x;
    }
    float out = 0;
    // With 0 the table has one point and no slope, so its value 10 comes back even for 7.0.
    utils_lookup(&out, ys, 7.0f, xs, 0);
    EXPECT_EQ(out, 10.0f);
}

}  // namespace
