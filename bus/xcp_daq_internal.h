// The connection record of the XCP slave and its dynamic DAQ lists (shared by the slave's
// command dispatcher and the DAQ part; not for other modules).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "bus/xcp_slave.h"
#include "frame/seram_meas.h"

// Packet fields are in Intel byte order.
inline void xcp_put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void xcp_put32(uint8_t* p, uint32_t v) {
    xcp_put16(p, v);
    xcp_put16(p + 2, v >> 16);
}
inline uint16_t xcp_get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t xcp_get32(const uint8_t* p) {
    return static_cast<uint32_t>(xcp_get16(p)) | (static_cast<uint32_t>(xcp_get16(p + 2)) << 16);
}

inline constexpr uint32_t XCP_MAX_DAQ = 4;
inline constexpr uint32_t XCP_MAX_EVENT = 4;
inline constexpr uint32_t XCP_MAX_ENTRY_SIZE = 252;

struct XcpOdtEntry {
    uint8_t number = 0;
    uint32_t address = 0;
    uint8_t extension = 0;
    uint8_t size = 0;
    uint8_t bitOffset = 0xFF;
    SeramMeasHandle handle{};
};

struct XcpOdt {
    uint8_t number = 0;
    uint16_t used = 0;  // bytes of the entries written so far
    std::vector<XcpOdtEntry> entries;
};

struct XcpDaqList {
    uint16_t number = 0;
    uint8_t priority = 0;
    uint8_t prescaler = 0;
    uint8_t prescalerCounter = 0;
    uint8_t mode = 0;
    uint32_t state = 0;  // 0 stopped, 1 running, 2 selected
    std::vector<XcpOdt> odts;
};

struct XcpConnection {
    uint32_t number = 0;
    XcpEthContext* eth = nullptr;
    MSG_Q_ID txq = nullptr;
    std::atomic<uint32_t> state{0};
    uint8_t resource = 0;
    uint8_t sessionStatus = 0;
    uint16_t sessionConfigId = 0;
    uint32_t mpTimeoutS = 4;
    TIMER_ID mpTimer = nullptr;
    std::atomic<uint8_t> masterPresent{0};
    std::atomic<uint64_t> presentTick{0};  // tick of the master's last served command
    SEM_ID daqMutex = nullptr;
    // DAQ
    uint16_t daqCount = 0;
    uint8_t daqAllocState = 0;
    XcpDaqList lists[XCP_MAX_DAQ];
    int eventList[XCP_MAX_EVENT] = {-1, -1, -1, -1};
    // DTOs lost to a full transmit queue per list since the last report (the total is in the
    // signal page's `xcp_daq_lost`).
    std::atomic<uint32_t> lostSinceReport[XCP_MAX_DAQ] = {};
    uint32_t reportTicks = 0;  // 100 ms ticks since the last report
    uint16_t ptrList = 0xFFFF;
    uint8_t ptrOdt = 0;
    uint8_t ptrEntry = 0;
    // Memory pointer: a calibration-area address or a diagnostic buffer's pseudo-address.
    uint32_t mta = 0;
    uint8_t mtaExt = 0;
};

extern XcpConnection xcpHandle[XCP_MAX_CONNECTIONS];
extern uint8_t xcp_pid;

// A served command of the connected state: p holds len bytes, at least the row's minLength.
// Returns XCP_PID_RES with the response in r (its length in *rl, 1 when only the PID) or an
// error code.
using XcpCommandHandler = uint8_t (*)(XcpConnection& c, const uint8_t* p, uint32_t len, uint8_t* r,
                                      uint32_t* rl);
struct XcpCommand {
    uint8_t code;
    uint8_t minLength;  // bytes the command needs at least, the code included
    XcpCommandHandler handler;
};
// The DAQ part's rows of the command table (the dispatcher holds the others).
std::span<const XcpCommand> xcpDaqCommands();
void xcpDaqInitConnection(XcpConnection& c);
// Queue helpers of the slave.
uint8_t xcpQueueDto(uint32_t connection, const uint8_t* packet, uint32_t length);
uint8_t xcpQueueType(uint32_t connection, uint32_t type);
uint8_t xcpValidateMTA_Address(uint8_t extension, uint32_t address);
// Once a second from the 100 ms raster: logs the DTOs each list lost since the last report.
void xcpDaqReportLosses(XcpConnection& c);
