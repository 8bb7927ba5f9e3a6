// XCP slave (protocol layer 1, transport layer 1, Intel byte order): connection state machine,
// command dispatcher, memory access through the MTA, calibration pages, dynamic DAQ lists with
// event sampling, master-present supervision. Addresses are 24-bit calibration-area addresses
// behind the own PID; every access is checked against the calibration area and its page.
#pragma once

#include <cstdint>

#include "bus/xcp_codes.h"
#include "frame/peer_table.h"
#include "platform/rtos/rtos.h"

inline constexpr uint32_t XCP_MAX_CTO = 0xFF;
inline constexpr uint32_t XCP_PACKET_MAX = 256;
inline constexpr uint32_t XCP_TX_MSG_SIZE = 268;  // type, length, 4 header bytes, packet
inline constexpr uint32_t XCP_TX_QUEUE_DEPTH = 100;
inline constexpr uint32_t XCP_MAX_CONNECTIONS = 1;

// Message types of the transmit queue.
enum : uint32_t { XCP_TX_CTO = 0, XCP_TX_DTO = 1, XCP_TX_FLUSH = 2, XCP_TX_RESET = 3 };

// What the slave needs of modules that come later or sit above it. Null: not in the build
// (nothing is stopped; the store still runs but no shutdown follows).
#define XCP_SLAVE_PEERS_MEMBERS(X) \
    X(void, awm_man_stop, ())      \
    X(void, startPostrun, ())

struct XcpSlavePeers {
    XCP_SLAVE_PEERS_MEMBERS(PEER_MEMBER)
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
