// The measurement bus of one process on virtual time, started once as the start-up sequence
// starts it: the logging service, the routing table, the command task, the variable registry,
// the measurement server, the gateway, the path manager and the FIFO table. Shared by the bus
// tests and the command-frame fuzz target.
#pragma once

#include <cstdint>

#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

namespace measbus {

inline constexpr uint16_t OWN = 44;  // the PID of the location suffix "_F"

// The bus's modules in start-up order, for the PID pid (virtual or live time as set before).
inline void startBusModules(uint16_t pid) {
    app_pid = pid;
    fpgaKnobsReset();
    routing_ini();
    comint_ini();
    meascalinfo_init();
    meas_man_ini();
    gw_meas_ini();
    SerNet_man_ini();
    dynkomm_ini();
}

inline void startBusOnce() {
    static const bool started = [] {
        SyslogCapture::startService();
        rtosUseVirtualTime(true);
        startBusModules(OWN);
        return true;
    }();
    (void)started;
}

}  // namespace measbus
