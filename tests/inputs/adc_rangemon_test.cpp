// Range monitoring and the pull-up diagnosis of the analog inputs, with the real error memory
// and the board's wiring faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "inputs/adc.h"
#include "inputs/adc_rangemon.h"
#include "inputs/adc_rangemon_test_seams.h"
#include "inputs/adc_test_seams.h"
#include "inputs/awm_hooks.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/digital_io_test_seams.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "platform/fpga/fpga_board.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// One row of the error memory, gathered from three parallel arrays. The location is the input's
// number counted from 1, so channel 0 (ana01) reports at location 1. A listed entry need not be
// active.
struct Entry {
    uint16_t location;
    uint16_t type;
    bool active;
};

// The error memory's entries as the signal page shows them.
std::vector<Entry> errors() {
    // Reading is not passive: each call runs the error manager three more 100 ms steps before the
    // arrays are copied, so two queries in a row see different manager cycles.
    for (int i = 0; i < 3; ++i) {
        error_mgr_100ms();
    }
    std::vector<Entry> out;
    // The copy stops after 20 rows even if the entry count is larger.
    for (uint32_t i = 0; i < cal_error_num_entries() && i < 20; ++i) {
        out.push_back({cal_error_location()[i], cal_error_type()[i], cal_error_active()[i] != 0});
    }
    return out;
}

// Location, type and active flag must match in the same row; an inactive row with the right type
// does not count.
bool activeError(uint16_t path, uint16_t type) {
    for (const Entry& e : errors()) {
        if (e.location == path && e.type == type && e.active) {
            return true;
        }
    }
    return false;
}

// Ignores the type, so a false result means that neither threshold nor wiring errors are active at
// this location.
bool anyActive(uint16_t path) {
    for (const Entry& e : errors()) {
        if (e.location == path && e.active) {
            return true;
        }
    }
    return false;
}

// Counts calls of the awm_man_hwt_ini hook, which the tests expect once per diagnosis that ran. It
// is global because the hook is a lambda without captures.
int g_hwtIni = 0;

class AnalogSupervision : public ::testing::Test {
  protected:
    void SetUp() override {
        rtosUseVirtualTime(true);
        testUnitRoot();
        // The memory is closed before its file is cut to zero length and opened again after that,
        // so no errors of an earlier test are loaded.
        nvram_dbs_deinit();
        ::truncate((testUnitRoot() + "/nvram.bin").c_str(), 0);
        ASSERT_EQ(nvram_dbs_init(), 1);
        ASSERT_EQ(error_mgr_init(), 1);
        boardReset();
        gpio_resetForTest();
        pin_cfg_t r{};
        PinConfig::initDefault(r);
        pinConfig_setRecordForTest(r);
        ASSERT_EQ(gpio_ini(), 1u);
        power_rvt_1ms();
        ASSERT_EQ(adc_init(), 1u);
        adc_rangemon_resetForTest();
        // The ring and the scheduler are set up once per process; the static flag outlives the
        // fixture object, which is new for each test.
        static bool ringMade = false;
        if (!ringMade) {
            ringMade = true;
            adc_fifo_ini();
            ASSERT_EQ(adc_sched_begin(), 1);
        }
        AwmHooks hooks;
        hooks.awm_man_hwt_ini = [] { ++g_hwtIni; };
        awm_setHooks(hooks);
        g_hwtIni = 0;
        // Drops the messages of the set-up, since the tests count log texts exactly.
        SyslogCapture::reset();
    }
    void TearDown() override { nvram_dbs_deinit(); }
    // One sampling pass with the board's values, then the 100 ms monitor.
    static void sampleAndMonitor() {
        // The order matters: the pass fills a slot, the step takes it without waiting, and only
        // then does the monitor judge the new value.
        adc_sample_pass();
        adc_sched_step(NO_WAIT);
        adc_rangemon_100ms();
    }
};

TEST_F(AnalogSupervision, RangeMonitorSetsAndClearsTheThresholdErrors) {
    adc_rangemon_ini(0, ADC_KIND_ANALOG, 0, 4500, 500);
    adc_rangemon_enable();
    struct Case {
        double volts;
        int type;  // 0: no active error
    };
    // Millivolts are truncated towards zero before the comparison; a limit itself is inside.
    const Case cases[] = {
        {2.5, 0}, {0.499, 10}, {4.6, 11},    {0.3, 10}, {4.6, 11},
        {4.5, 0}, {4.5009, 0}, {4.5015, 11}, {0.5, 0},  {1.0, 0},
    };
    // The cases share one monitor, so each starts from the error state the previous one left.
    // 4.5009 V becomes 4500 mV and is inside, while 4.5015 V becomes 4501 mV and gives type 11.
    // Going from 0.3 to 4.6 V changes the error type without passing through the valid range.
    for (const Case& c : cases) {
        ASSERT_TRUE(boardKnobSet("ana01", c.volts));
        sampleAndMonitor();
        if (c.type == 0) {
            EXPECT_FALSE(anyActive(1)) << c.volts;
        } else {
            EXPECT_TRUE(activeError(1, static_cast<uint16_t>(c.type))) << c.volts;
        }
    }
    // Off: nothing is judged.
    adc_rangemon_disable();
    // The last case left 1.0 V and no active error, so a type 11 here could only come from the
    // disabled monitor.
    ASSERT_TRUE(boardKnobSet("ana01", 4.9));
    sampleAndMonitor();
    EXPECT_FALSE(anyActive(1));
}

TEST_F(AnalogSupervision, RegistrationRefusesKindsAndIndexes) {
    adc_rangemon_ini(9, ADC_KIND_ANALOG, 1, 4500, 500);  // ignored without a message
    adc_rangemon_ini(0, 0x300, 1, 4500, 500);
    adc_rangemon_ini(1, ADC_KIND_QS, 1, 4500, 500);  // accepted, never monitored
    adc_diagnostic_ini(0, 0x800, 1, 0);
    const auto texts = SyslogCapture::texts();
    // Two texts for four calls: index 9 and the QS registration stay silent. The first text pads
    // the type with a space, the second with a zero.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "adc_rangemon_ini: unsupported type 0x 300");
    EXPECT_EQ(texts[1], "adc_diagnostic_ini: unsupported type 0x0800");
    adc_rangemon_enable();
    // 5000 mV is above the 4500 limit registered for index 1, so an error at location 2 would show
    // that the QS entry was monitored.
    ASSERT_TRUE(boardKnobSet("ana02", 5.0));
    sampleAndMonitor();
    EXPECT_FALSE(anyActive(2));
}

TEST_F(AnalogSupervision, PullUpDiagnosisFindsTheWiringFaultsAndRestoresThePullUps) {
    // Inputs 1..4 with the pull-up normally on, input 5 with it normally off.
    for (uint16_t c = 0; c < 5; ++c) {
        adc_diagnostic_ini(c, ADC_KIND_ANALOG, c,
                           adc_pullupWord(c < 4, static_cast<uint8_t>(c), 0));
    }
    // Inputs 0 to 4 switch pins 94 to 98, so this puts pin 98 at 0, the level expected again after
    // the diagnosis.
    adc_pullup_set(0, 4, 0);
    ASSERT_TRUE(boardKnobSet("ana01.fault", BOARD_FAULT_OPEN));
    ASSERT_TRUE(boardKnobSet("ana02.fault", BOARD_FAULT_GND));
    ASSERT_TRUE(boardKnobSet("ana03.fault", BOARD_FAULT_BAT));
    ASSERT_TRUE(boardKnobSet("ana04", 2.5));
    ASSERT_TRUE(boardKnobSet("ana05", 2.5));
    cal_ana01() = 0;
    // The switch edge 0 -> 1 starts one diagnosis; staying at 1 starts no second.
    calact_ADC_DIAGNOSTIC() = 1;
    adc_diagnostic_100ms();
    adc_diagnostic_100ms();
    // A short advance, to catch the state while the diagnosis is still running; the 3000 ms after
    // it let the diagnosis finish.
    vtAdvance(5);
    EXPECT_EQ(cal_adc_diagnostic_state(), 1);
    vtAdvance(3000);
    ASSERT_TRUE(vtWaitIdle(20000));
    EXPECT_EQ(cal_adc_diagnostic_state(), 0);
    EXPECT_TRUE(activeError(1, ADC_ERR_OPEN_LINE));
    EXPECT_TRUE(activeError(2, ADC_ERR_SHORT_GND));
    EXPECT_TRUE(activeError(3, ADC_ERR_SHORT_BAT));
    EXPECT_FALSE(anyActive(4));
    EXPECT_FALSE(anyActive(5));
    for (unsigned pin = 94; pin <= 97; ++pin) {
        EXPECT_EQ(boardPinOutLevel(pin), 1u) << pin;
    }
    EXPECT_EQ(boardPinOutLevel(98), 0u);
    EXPECT_EQ(g_hwtIni, 1);
    const auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "adc_diagnostic: start diagnostic investigations"));
    EXPECT_TRUE(logHas(texts, "adc_diagnostic: end diagnostic investigations after"));
    EXPECT_EQ(logCount(texts, "adc_diagnostic: start diagnostic investigations"), 1);
    // Back to 0 and to 1: another diagnosis.
    calact_ADC_DIAGNOSTIC() = 0;
    // The 0 has to be seen by a 100 ms call, otherwise the following 1 is no new edge.
    adc_diagnostic_100ms();
    calact_ADC_DIAGNOSTIC() = 1;
    adc_diagnostic_100ms();
    vtAdvance(3000);
    ASSERT_TRUE(vtWaitIdle(20000));
    EXPECT_EQ(g_hwtIni, 2);
    calact_ADC_DIAGNOSTIC() = 0;
}

// The tasks are spawned directly, past the switch and its edge detection, so the task itself has
// to keep a second run out. One hook call for two tasks shows it.
TEST_F(AnalogSupervision, OnlyOneDiagnosisRunsAtATime) {
    adc_diagnostic_ini(0, ADC_KIND_ANALOG, 0, adc_pullupWord(true, 0, 0));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(taskSpawn("r_adcDiagTask", 140, VX_FP_TASK, 10000, adc_diagnostic_task), nullptr);
    }
    vtAdvance(3000);
    ASSERT_TRUE(vtWaitIdle(20000));
    EXPECT_EQ(g_hwtIni, 1);
}

TEST_F(AnalogSupervision, HoldFreezesTheRingWhileTheDiagnosisRuns) {
    adc_diagnostic_ini(0, ADC_KIND_ANALOG, 0, adc_pullupWord(true, 0, 0));
    ASSERT_TRUE(boardKnobSet("ana01", 1.0));
    adc_sample_pass();
    adc_sched_step(NO_WAIT);
    calact_ADC_DIAGNOSTIC() = 1;
    adc_diagnostic_100ms();
    // Far enough for the diagnosis to have taken hold, but well before its end.
    vtAdvance(20);
    ASSERT_TRUE(boardKnobSet("ana01", 3.0));
    adc_sample_pass();
    adc_sched_step(NO_WAIT);
    // The input is at 3.0 V and a full pass has run, yet the newest value is still the 1000 mV
    // sampled before the start.
    EXPECT_NEAR(adc_get_adc_unfil_newest(0), 1000.0f, 2.0f);
    vtAdvance(3000);
    ASSERT_TRUE(vtWaitIdle(20000));
    // The end of the hold does not by itself bring in the new voltage; another pass and step are
    // run before 3000 mV is expected.
    adc_sample_pass();
    adc_sched_step(NO_WAIT);
    EXPECT_NEAR(adc_get_adc_unfil_newest(0), 3000.0f, 2.0f);
    calact_ADC_DIAGNOSTIC() = 0;
}

}  // namespace
