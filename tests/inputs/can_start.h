// The CAN layer of a test program or fuzz target over the kernel's CAN service for application
// 0, without a test framework: started once, reset for every test or input.
#pragma once

#include <cstdlib>

#include "frame/appl_param.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_access_test_seams.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "tests/frame/syslog_capture.h"

namespace cantest {

// The services under CAN, once per program, in the unit root already prepared.
inline void startCanOnce() {
    static const bool started = [] {
        SyslogCapture::startService();
        nvram_dbs_init();
        error_mgr_init();
        RtpManUsr_setIndex(0);
        time_util_ini();
        kernelCanStart(0);
        // The kernel's receive queue is a host object: it goes with the program.
        std::atexit([] {
            kernelCanStop();
            msgQUnlink("/msgQ_RX_Can_0");
        });
        return true;
    }();
    (void)started;
}

// A fresh CAN layer and kernel service with an empty receive queue; false when the layer could
// not open its queue or activate CAN.
inline bool resetCanLayer() {
    can_resetForTest();
    kernelCanReset();
    kernelFailClear();
    uint8_t m[KERNEL_CAN_MSG_SIZE];
    MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 0, 0, MSG_Q_FIFO, 0, nullptr);
    while (q != nullptr && msgQReceive(q, m, sizeof m, NO_WAIT) > 0) {
    }
    if (q != nullptr) {
        msgQClose(q);
    }
    return RtpManUsrCan_Init() == 1 && canInitialize() == 1;
}

}  // namespace cantest
