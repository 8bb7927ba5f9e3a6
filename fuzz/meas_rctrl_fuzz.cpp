// libFuzzer target: what another process may put on the remote-control queue of the logging
// application. The input is cut into messages of up to 5 bytes, each served as the listener
// serves one (a short message has its missing address bytes 0). The unit does not log here, so
// every command is answered at once and changes only messages, status bits and the error memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_unit.h"
#include "logging/cfg_system.h"
#include "logging/meas_app.h"
#include "logging/meas_app_rctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzUnit();
    cfg_system.logging_active = 0;
    for (size_t at = 0; at < size; at += MEAS_RCTRL_MSG_LEN) {
        uint8_t msg[MEAS_RCTRL_MSG_LEN] = {};
        const size_t n = size - at < MEAS_RCTRL_MSG_LEN ? size - at : MEAS_RCTRL_MSG_LEN;
        std::memcpy(msg, data + at, n);
        const int reply = remotectrl_serveCommand(msg);
        if (reply != -1 && reply != MEAS_REPLY_OK && reply != MEAS_REPLY_ERROR) {
            __builtin_trap();
        }
        fuzzDrainLog();
    }
    // An inactive logging takes no request from outside.
    if ((meas_app_get_flags() & 0x7F) != 0) {
        __builtin_trap();
    }
    return 0;
}
