// The connection record of the XCP slave and its dynamic DAQ lists (shared by the slave's
// command dispatcher and the DAQ part; not for other modules).
#pragma once

#include <atomic>
#include <cstdint>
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

// XCP command codes: those the command dispatcher serves, then those of the DAQ part.
enum : uint8_t {
    CC_CONNECT = 0xFF,
    CC_DISCONNECT = 0xFE,
    CC_GET_STATUS = 0xFD,
    CC_SYNCH = 0xFC,
    CC_GET_COMM_MODE_INFO = 0xFB,
    CC_GET_ID = 0xFA,
    CC_SET_REQUEST = 0xF9,
    CC_SET_MTA = 0xF6,
    CC_UPLOAD = 0xF5,
    CC_SHORT_UPLOAD = 0xF4,
    CC_BUILD_CHECKSUM = 0xF3,
    CC_USER_CMD = 0xF1,
    CC_DOWNLOAD = 0xF0,
    CC_SHORT_DOWNLOAD = 0xED,
    CC_SET_CAL_PAGE = 0xEB,
    CC_GET_CAL_PAGE = 0xEA,
    CC_GET_PAG_PROCESSOR_INFO = 0xE9,
    CC_GET_SEGMENT_INFO = 0xE8,
    CC_GET_PAGE_INFO = 0xE7,
    CC_SET_SEGMENT_MODE = 0xE6,
    CC_GET_SEGMENT_MODE = 0xE5,
    CC_COPY_CAL_PAGE = 0xE4,
    CC_SET_DAQ_PTR = 0xE2,
    CC_WRITE_DAQ = 0xE1,
    CC_SET_DAQ_LIST_MODE = 0xE0,
    CC_START_STOP_DAQ_LIST = 0xDE,
    CC_START_STOP_SYNCH = 0xDD,
    CC_GET_DAQ_CLOCK = 0xDC,
    CC_GET_DAQ_PROCESSOR_INFO = 0xDA,
    CC_GET_DAQ_RESOLUTION_INFO = 0xD9,
    CC_GET_DAQ_LIST_INFO = 0xD8,
    CC_GET_DAQ_EVENT_INFO = 0xD7,
    CC_FREE_DAQ = 0xD6,
    CC_ALLOC_DAQ = 0xD5,
    CC_ALLOC_ODT = 0xD4,
    CC_ALLOC_ODT_ENTRY = 0xD3,
};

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

// Bytes a DAQ command needs at least; 0 for a code that is not served.
uint8_t xcpDaqMinLength(uint8_t code);
// A DAQ command: XCP_PID_RES with the response in r (length *rl) or an error code.
uint8_t xcpDaqCommand(XcpConnection& c, const uint8_t* p, uint32_t len, uint8_t* r, uint32_t* rl);
void xcpDaqInitConnection(XcpConnection& c);
// Queue helpers of the slave.
uint8_t xcpQueueDto(uint32_t connection, const uint8_t* packet, uint32_t length);
uint8_t xcpQueueType(uint32_t connection, uint32_t type);
uint8_t xcpValidateMTA_Address(uint8_t extension, uint32_t address);
// Once a second from the 100 ms raster: logs the DTOs each list lost since the last report.
void xcpDaqReportLosses(XcpConnection& c);
