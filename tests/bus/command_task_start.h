// The command interface of one process on virtual time, with a network transport of the test's
// own: the logging service, the routing table and the command task "r_Comint".
#pragma once

#include <cstdint>

#include "bus/comint.h"
#include "bus/routing.h"
#include "frame/appl_param.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/syslog_capture.h"

// False when the routing table refuses the PID.
inline bool startCommandTask(uint16_t pid, const comint_transport_t* transport) {
    SyslogCapture::startService();
    rtosUseVirtualTime(true);
    app_pid = pid;
    if (!routing_ini()) {
        return false;
    }
    comint_ini();
    comint_set_transport(transport);
    return true;
}
