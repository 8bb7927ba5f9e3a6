// Test fixture of the measurement bus in one process on virtual time: the routing table, the
// command task, the FIFO table, the variable registry, the measurement server, the gateway and
// the path manager, started as the start-up sequence starts them. Replies addressed to the own
// PID can be recorded instead of handled.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "frame/time_base.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/bus/meas_bus_start.h"
#include "tests/frame/syslog_capture.h"

namespace measbus {

inline uint32_t adr(uint32_t offset) {
    return (static_cast<uint32_t>(OWN) << 24) | offset;
}

// A recorded command.
struct Rec {
    uint16_t cmd;
    comint_hdr_t hdr;
    std::vector<uint8_t> payload;
};

inline std::mutex rec_mutex;
inline std::vector<Rec> recorded;

inline void recordHandler(uint8_t* msg) {
    Rec r{};
    comint_hdr_read(msg, &r.hdr);
    r.cmd = r.hdr.cmd;
    r.payload.assign(msg + COMINT_HDR_SIZE, msg + COMINT_HDR_SIZE + r.hdr.length);
    std::lock_guard<std::mutex> g(rec_mutex);
    recorded.push_back(r);
}

inline std::vector<Rec> takeRecorded(uint16_t cmd) {
    std::lock_guard<std::mutex> g(rec_mutex);
    std::vector<Rec> out;
    for (auto it = recorded.begin(); it != recorded.end();) {
        if (it->cmd == cmd) {
            out.push_back(*it);
            it = recorded.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// A network transport that records every command it is given, and a frame sender that records
// every data frame (header and slot).
struct RecordingNet {
    std::mutex m;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> frames;
};
inline RecordingNet net;

inline int recordCommand(const uint8_t* msg) {
    std::lock_guard<std::mutex> g(net.m);
    net.sent.emplace_back(msg, msg + COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH));
    return 1;
}
inline bool netUp() {
    return true;
}
inline const comint_transport_t recording_transport{recordCommand, recordCommand, netUp};

// The commands of one code that left for other PIDs.
inline std::vector<Rec> sentTo(uint16_t cmd) {
    std::lock_guard<std::mutex> g(net.m);
    std::vector<Rec> out;
    for (const auto& m : net.sent) {
        Rec r{};
        comint_hdr_read(m.data(), &r.hdr);
        r.cmd = r.hdr.cmd;
        r.payload.assign(m.begin() + COMINT_HDR_SIZE, m.end());
        if (r.cmd == cmd) {
            out.push_back(r);
        }
    }
    return out;
}

inline void settle() {
    ASSERT_TRUE(vtWaitIdle(20000));
}

// Starts everything once per test program.
inline void startBus() {
    startBusOnce();
    settle();
}

inline void sendCmd(uint16_t cmd, uint16_t src, uint32_t sref, uint32_t pref,
                    const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + payload.size());
    comint_hdr_set(m.data(), cmd, static_cast<uint16_t>(payload.size()), src, OWN, sref, pref);
    std::copy(payload.begin(), payload.end(), m.begin() + COMINT_HDR_SIZE);
    ASSERT_EQ(comint_queue_cmd(m.data()), 1);
    settle();
}

inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, uint16_t(x >> 16));
    put16(v, uint16_t(x));
}

// Payload of 0x500.
inline std::vector<uint8_t> createPayload(uint16_t raster, uint16_t divisor, uint16_t sample,
                                          uint16_t slots, uint16_t flags,
                                          const std::vector<uint32_t>& words) {
    std::vector<uint8_t> p;
    put16(p, raster);
    put16(p, divisor);
    put16(p, sample);
    put16(p, static_cast<uint16_t>(words.size() * 4));
    put16(p, slots);
    put16(p, flags);
    for (uint32_t w : words) {
        put32(p, w);
    }
    return p;
}

// Payload of 0x510.
inline std::vector<uint8_t> create2Payload(uint16_t raster, uint16_t divisor, uint16_t slots,
                                           uint16_t flags, const std::vector<std::string>& names) {
    std::vector<uint8_t> text;
    for (const auto& n : names) {
        text.insert(text.end(), n.begin(), n.end());
        text.push_back(0);
    }
    std::vector<uint8_t> p;
    put16(p, raster);
    put16(p, divisor);
    put16(p, static_cast<uint16_t>(text.size()));
    put16(p, static_cast<uint16_t>(names.size()));
    put16(p, slots);
    put16(p, flags);
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

inline uint32_t inUse(const magicNumber_table_t* t) {
    return __atomic_load_n(&t->in_use, __ATOMIC_RELAXED);
}

}  // namespace measbus
