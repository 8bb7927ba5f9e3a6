// XCP slave (protocol layer 1, transport layer 1, Intel byte order): connection state machine,
// command dispatcher, memory access through the MTA, calibration pages, dynamic DAQ lists with
// event sampling, master-present supervision. Addresses are 24-bit calibration-area addresses
// behind the own PID; every access is checked against the calibration area and its page.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

// XCP result and error codes.
enum : uint8_t {
    XCP_PID_RES = 0xFF,
    XCP_PID_ERR = 0xFE,
    XCP_PID_EV = 0xFD,
    ERR_CMD_SYNCH = 0x00,
    ERR_CMD_BUSY = 0x10,
    ERR_CMD_UNKNOWN = 0x20,
    ERR_CMD_SYNTAX = 0x21,
    ERR_OUT_OF_RANGE = 0x22,
    ERR_WRITE_PROTECTED = 0x23,
    ERR_ACCESS_DENIED = 0x24,
    ERR_ACCESS_LOCKED = 0x25,
    ERR_PAGE_NOT_VALID = 0x26,
    ERR_MODE_NOT_VALID = 0x27,
    ERR_SEGMENT_NOT_VALID = 0x28,
    ERR_SEQUENCE = 0x29,
    ERR_MEMORY_OVERFLOW = 0x30,
    ERR_GENERIC = 0x31,
};

inline constexpr uint32_t XCP_MAX_CTO = 0xFF;
inline constexpr uint32_t XCP_PACKET_MAX = 256;
inline constexpr uint32_t XCP_TX_MSG_SIZE = 268;  // type, length, 4 header bytes, packet
inline constexpr uint32_t XCP_TX_QUEUE_DEPTH = 100;
inline constexpr uint32_t XCP_MAX_CONNECTIONS = 1;

// Message types of the transmit queue.
enum : uint32_t { XCP_TX_CTO = 0, XCP_TX_DTO = 1, XCP_TX_FLUSH = 2, XCP_TX_RESET = 3 };

// What the slave needs of modules that come later or sit above it. Null: not in the build
// (nothing is stopped; the store still runs but no shutdown follows).
struct XcpSlavePeers {
    void (*awm_man_stop)() = nullptr;
    void (*startPostrun)() = nullptr;
};
void xcp_setPeers(const XcpSlavePeers& peers);

struct XcpEthContext;

// Start-up (the last step): 0 success, 1 failure (the socket could not be bound, a task or
// queue could not be made).
uint8_t xcpInitialize();
uint8_t xcpProtocolLayerInit(uint32_t connection, uint32_t number);
// msg: 4-byte length word, 4-byte transport header, then the packet of that length.
int xcpCommandProcessor(uint32_t connection, const uint8_t* msg);
uint8_t xcpTxFrame(uint32_t connection, const uint8_t* msg);
const char* xcpCommandCodeToString(uint8_t code);
const char* xcpErrorCodeToString(uint8_t code);
uint8_t xcpMasterPresent();
void xcp_100ms();
void xcp_shutdown_now();
uint32_t xcpConnectionGetState(uint32_t number);
void xcp_activate_xcp_comms_reset(uint8_t on);
// The 1 ms, 10 ms and 100 ms rasters: events 2, 1 and 0.
void xcpSendDAQ(uint32_t event);
uint8_t xcpFreeDAQ(uint32_t connection);
uint8_t xcpStartStopSynch(uint32_t connection, uint8_t mode);

// Transport seams of a connection.
MSG_Q_ID xcpTxQueue(uint32_t connection);
XcpEthContext* xcpEthContextOf(uint32_t connection);
void xcpSetEthContext(uint32_t connection, XcpEthContext* ctx);
// The master-present timer fired: handled on the receive task, never in the timer's context.
void xcpMasterPresentTimeout(uint32_t connection);
// 1 while the connected master has had a command served in the last 4 s: the session is its own.
uint8_t xcpMasterPinned(uint32_t connection);
// A CONNECT from another address once the pin has run out: the old session ends (its DAQ lists
// are freed) so that the CONNECT starts a new one. 0 when no master may connect at all.
uint8_t xcpSessionTakeOver(uint32_t connection);

// Tests and the fuzz target: the slave without transport (commands processed by the caller,
// responses left in the transmit queue); xcpTestReset returns it to its start state.
uint8_t xcpTestInit(uint8_t pid);
void xcpTestReset();
