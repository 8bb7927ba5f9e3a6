// What the CAN tests share: a unit root with NVRAM and the error memory, the kernel's CAN service
// for application 0, the CAN access layer over it, frames injected as the bus would deliver
// them, and a bit-by-bit model of the signal layout that the decoders and encoders are checked
// against.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_peers.h"
#include "platform/kernel/candump.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/frame/syslog_capture.h"
#include "tests/inputs/can_start.h"

namespace cantest {

inline uint32_t g_maxIntf = 2;
inline uint32_t maxIntf() {
    return g_maxIntf;
}

// Starts once per program; every call gives a fresh CAN layer and kernel service.
inline void startCan() {
    SyslogCapture::startService();
    testUnitRoot();
    startCanOnce();
    ASSERT_TRUE(resetCanLayer());
    g_maxIntf = 2;
    CanPeers p{};
    p.pinConfig_getCANmaxIntf = maxIntf;
    can_setPeers(p);
    resetLog();
}

// Milliseconds of the application clock.
inline uint32_t applMs() {
    timespec ts{};
    clock_appltime(&ts);
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

inline CanFrame frame(uint8_t intf, uint32_t rawId, const std::vector<uint8_t>& data,
                      bool fd = false) {
    CanFrame f;
    f.intf = intf;
    f.ext = (rawId >> 31) != 0;
    f.id = rawId & 0x1FFFFFFFu;
    f.fd = fd;
    f.len = static_cast<uint8_t>(data.size());
    f.dlc = canLenToDlc(f.len);
    if (!data.empty()) {
        std::memcpy(f.data, data.data(), data.size());
    }
    return f;
}

// Injects and drains, as one millisecond of the 1 ms raster does.
inline void deliver(const CanFrame& f) {
    kernelCanInject(f);
    canPoll_1ms();
}

// The type name of the error memory's entry for a path index ("" when none).
inline std::string errorType(uint32_t path) {
    uint32_t code = 1;
    error_mgr_get_path(error_mgr_path_event[path].code, &code);
    for (uint32_t t = 0; t < ERROR_MGR_TYPE_ROWS; ++t) {
        if (code != 1 && error_mgr_type_event[t].code == code) {
            return error_mgr_type_event[t].name;
        }
    }
    return "";
}

// The layout, one bit at a time: little-endian position p is bit p mod 8 of byte p / 8 and
// sBit the least significant bit; big-endian position p is bit 7 - p mod 8 of byte p / 8 and
// sBit the most significant bit.
inline uint64_t bitDecode(const uint8_t* data, uint32_t sBit, uint32_t len, bool bigEndian) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t p = sBit + i;
        if (bigEndian) {
            v = (v << 1) | ((data[p / 8] >> (7 - p % 8)) & 1u);
        } else {
            v |= static_cast<uint64_t>((data[p / 8] >> (p % 8)) & 1u) << i;
        }
    }
    return v;
}

inline void bitEncode(uint8_t* data, uint32_t sBit, uint32_t len, bool bigEndian, uint64_t v) {
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t p = sBit + i;
        const uint32_t bit = bigEndian ? static_cast<uint32_t>((v >> (len - 1 - i)) & 1u)
                                       : static_cast<uint32_t>((v >> i) & 1u);
        const uint8_t m = static_cast<uint8_t>(1u << (bigEndian ? 7 - p % 8 : p % 8));
        data[p / 8] = static_cast<uint8_t>(bit ? (data[p / 8] | m) : (data[p / 8] & ~m));
    }
}

}  // namespace cantest
