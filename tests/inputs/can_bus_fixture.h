// CAN tests with the measurement bus of the process on virtual time: a driver that plays the
// 1 ms base tick as the application rasters run it (CAN drain, sampling, gateway delivery, CAN
// output per raster, events at 10 ms, CAN input supervision last).
#pragma once

#include "bus/gw_meas.h"
#include "bus/gw_meas_test_seams.h"
#include "bus/magic_number.h"
#include "bus/meas_man.h"
#include "bus/meas_man_test_seams.h"
#include "frame/time_base.h"
#include "inputs/can_out.h"
#include "platform/fpga/fpga_knobs.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/inputs/can_fixture.h"

namespace cantest {

inline constexpr uint32_t PERIOD_MS[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Frames to inject at a given millisecond of the driver (absolute virtual ms).
inline std::vector<std::pair<uint64_t, CanFrame>> g_schedule;

inline void startCanBus() {
    startCan();  // first: its receive queue before the bus's queues take the host's budget
    measbus::startBus();
    fpgaKnobTsynOffset(0);
    while (applMs() == 0) {  // past a start delay of 0 ms
        vtAdvanceNs(100000);
    }
    while (time_getTimestamp() % 10 != 0) {
        vtAdvanceNs(100000);
    }
    gw_resetForTest();
    meas_man_resetForTest();
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    g_schedule.clear();
    measbus::settle();
}

inline uint32_t nowMs() {
    return time_getTimestamp() / 10;
}

inline void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
        vtAdvance(1);
        const uint32_t ms = nowMs();
        for (auto it = g_schedule.begin(); it != g_schedule.end();) {
            if (it->first <= ms) {
                kernelCanInject(it->second);
                it = g_schedule.erase(it);
            } else {
                ++it;
            }
        }
        canPoll_1ms();
        meas_man_copy_due(time_getTimestamp());
        gw_raster(0);
        CanOut_send_message(0);
        for (uint32_t r = 1; r < 10; r++) {
            if (ms % PERIOD_MS[r] == 0) {
                gw_raster(r);
                if (r == 3) {
                    CanOut_event_message();
                }
                CanOut_send_message(r);
            }
        }
        gw_raster(10);
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        if (ms % 1000 == 0) {
            magicNumber_collect_1s();
        }
        CanIn_supervisor_1ms();
        measbus::settle();
    }
}

}  // namespace cantest
