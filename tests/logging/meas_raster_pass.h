// One millisecond of the unit's measurement rasters as the task "rMeas" runs it: the server's
// copy and the gateway's delivery of each due raster, the 10 ms condition evaluation, then the
// logging's main cycle, the drains of the due rasters and, once a second, the flush check and the
// recording rates. Shared by the logging tests' fixture and the live logging benchmark.
#pragma once

#include <cstdint>

#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "frame/time_base.h"
#include "logging/meas_app.h"
#include "logging/store/meas_app_store.h"

namespace measapp {

inline constexpr uint32_t PERIOD_MS[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// The pass of millisecond ms; `extraEachSecond` adds the remaining once-a-second checks. Returns
// the time stamp the channels were copied with.
inline uint32_t measRasterPass(uint32_t ms, bool extraEachSecond) {
    const uint32_t ts = time_getTimestamp();
    for (uint32_t r = 0; r < 10; ++r) {
        if (ms % PERIOD_MS[r] == 0) {
            meas_man_copy(r, ts);
            gw_raster(r);
        }
    }
    gw_raster(10);
    if (ms % 10 == 0) {
        gw_meas_monitoring();
        gw_request_timeout();
        meas_man_10ms();
        meas_app_check_measconditions();
    }
    meas_app_main();
    for (uint32_t r = 0; r < 10; ++r) {
        if (ms % PERIOD_MS[r] == 0) {
            meas_app_saveblock(r);
        }
    }
    if (ms % 1000 == 187) {
        MeasAppStore_checkForFlush();
        meas_app_calc_recording_rates();
        if (extraEachSecond) {
            meas_app_check_datatimeout();
            meas_app_checkFragmentTrigOnUSBEvent();
        }
    }
    return ts;
}

}  // namespace measapp
