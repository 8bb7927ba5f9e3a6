// Command interface: every command between the tasks of this process, other processes of the
// unit and peer devices. Commands for the own PID go through one local queue and are served one
// at a time by the command task "r_Comint"; commands for other PIDs leave through the network
// transport along the routing table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/bus_wire.h"

inline constexpr size_t COMINT_MSG_SIZE = 512;
inline constexpr uint16_t COMINT_MAX_PAYLOAD = COMINT_MSG_SIZE - COMINT_HDR_SIZE;  // 492
inline constexpr uint16_t COMINT_MAX_RECEIVED_PAYLOAD = 504;  // what a peer's channel accepts
inline constexpr int COMINT_QUEUE_DEPTH = 512;

// Codes of the command error ring.
inline constexpr uint32_t COMINT_ERR_SEND = 100;        // not put on its way
inline constexpr uint32_t COMINT_ERR_NO_ROUTE = 101;    // no route to the destination PID
inline constexpr uint32_t COMINT_ERR_UNKNOWN = 102;     // unknown command code
inline constexpr uint32_t COMINT_ERR_FORWARD = 103;     // the command task could not forward it
inline constexpr uint32_t COMINT_ERR_SHORT = 104;       // payload shorter than the command needs
inline constexpr uint32_t COMINT_ERR_OWN_SOURCE = 105;  // came from outside claiming the own PID

// One entry: the code and the header's first 18 bytes, unchanged in wire byte order (reserved
// word, payload length, source, destination, sender's and peer reference, command code).
struct comint_err_entry_t {
    uint32_t code;
    uint8_t hdr[18];
};
inline constexpr uint32_t COMINT_ERR_ENTRIES = 16;
extern comint_err_entry_t comint_err_mem[COMINT_ERR_ENTRIES];
extern uint32_t comint_error_ctr;

// The network transport plugs in here when it starts; until then routed sends fail and routed
// messages wait on the command task. Each send returns 1 when sent, 0 when not.
struct comint_transport_t {
    int (*put_eth)(const uint8_t* msg);
    int (*put_locSock)(const uint8_t* msg);
    bool (*status)();  // the network command transport is up
};
void comint_set_transport(const comint_transport_t* transport);

// Creates the local queue and spawns "r_Comint".
void comint_ini();
// msg: a complete command in wire byte order, copied. mode 1: always into the local queue;
// mode 0: routed now. 1 if put on its way, 0 if not (entered in the error ring).
int comint_put_cmd(const uint8_t* msg, int mode);
// 1 if the message was placed in the local queue (never waits), else 0.
int comint_queue_cmd(const uint8_t* msg);
// A command that arrived from outside the process (a peer's command channel), size bytes of
// header and payload: one for the own PID goes into the local queue, one for another PID is
// routed on at once. 1 if taken. Only this process's own tasks send as the own PID, so a command
// from outside that claims it is refused (error ring, code 105): handlers trust a source PID
// equal to their own.
int comint_receive_cmd(const uint8_t* msg, size_t size);
// Body of "r_Comint".
void Comint_Task();
// Hands a message for the own PID (size bytes received) to the handler of its command code.
void ci_serve_command(uint8_t* msg, size_t size);
void comint_error(uint32_t code, const uint8_t* msg);
void comint_error_ini();

// A handler gets the whole message (header and payload, wire byte order) in the command task's
// buffer, which it may change and read during the call only. Its payload is at least as long as
// the command table gives for its code, or min_payload when that is more (shorter messages go
// to the error ring instead).
using ci_handler_t = void (*)(uint8_t* msg);
// Registers the handler of a command code of the system; false for a code the system does not
// know. A module registers its handlers in its start-up function, one line each.
bool ci_register_handler(uint16_t code, ci_handler_t handler, uint16_t min_payload = 0);

// Builds a header into msg (reserved words 0).
void comint_hdr_set(uint8_t* msg, uint16_t cmd, uint16_t length, uint16_t src_pid, uint16_t dst_pid,
                    uint32_t sender_ref, uint32_t peer_ref);

// Named codes used across modules.
inline constexpr uint16_t CI_ROUTING_SET = 0x100;
inline constexpr uint16_t CI_ROUTING_SET_LIST = 0x101;
inline constexpr uint16_t CI_ROUTING_INIT = 0x102;
inline constexpr uint16_t CI_RETURN_TRUE = 0x103;
inline constexpr uint16_t CI_RETURN_FALSE = 0x104;
inline constexpr uint16_t CI_BOUNCE = 0x105;
inline constexpr uint16_t CI_BOUNCE_RETURN = 0x106;
inline constexpr uint16_t CI_RETURN_FUNC = 0x107;
