// Test fixture of the inputs on virtual time: the simulated board at its power-on values, the
// digital I/O and the cores started, a pin assignment in use, the sampling task and the soft
// scheduler running, and the measurement bus of tests/bus.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inputs/adc.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "inputs/rotspeed.h"
#include "platform/fpga/fpga_board.h"
#include "tests/bus/meas_bus_fixture.h"

namespace inputs_test {

inline pin_cfg_t defaultRecord() {
    pin_cfg_t r{};
    PinConfig::initDefault(r);
    return r;
}

// Board, drivers and the two tasks, once per test program; the record is the one the ring maps
// are taken from.
inline void startInputs(const pin_cfg_t& record = defaultRecord()) {
    static const bool started = [&] {
        measbus::startBus();
        boardReset();
        pinConfig_setRecordForTest(record);
        EXPECT_EQ(gpio_ini(), 1u);
        power_rvt_1ms();  // the first call sets power good
        EXPECT_EQ(adc_init(), 1u);
        EXPECT_EQ(RotationalSpeed_Init(), 1u);
        adc_fifo_ini();
        start_softSched();
        return true;
    }();
    (void)started;
    measbus::settle();
}

// One base tick: the 1 ms raster releases one sampling pass.
inline void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
        vtAdvance(1);
        adc_fifo_1ms();
        ASSERT_TRUE(vtWaitIdle(20000));
    }
}

// One base tick whose 1 ms raster first asks for the 100 ms alignment with the time stamp just
// read, as the time service does, then releases the sampling pass. Returns that time stamp.
inline uint32_t tickWithSync() {
    vtAdvance(1);
    const uint32_t t = time_getTimestamp();
    softSchedSyncTo100ms(t);
    adc_fifo_1ms();
    EXPECT_TRUE(vtWaitIdle(20000));
    return t;
}

}  // namespace inputs_test
