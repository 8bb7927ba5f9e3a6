#include "bus/vqscom/basecom2.h"

#include "frame/appl_param.h"

namespace {

// Recorded protocol version of a PID; only the own record is filled while no peer connects.
uint16_t recordedVersion(uint16_t pid) {
    return pid == app_pid ? BC2_OWN_VERSION : 0;
}

}  // namespace

bool BC2_connected(uint16_t pid) {
    return pid == app_pid;
}

uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability) {
    if (!BC2_connected(pid)) {
        return 2;
    }
    static constexpr uint16_t minimum[] = {0x0202, 0x0203, 0x0204};
    if (capability >= sizeof minimum / sizeof minimum[0]) {
        return 1;
    }
    return recordedVersion(pid) >= minimum[capability] ? 0 : 1;
}
