// The kernel's CAN service (system calls 2696 register a receive request, 2697 send a frame,
// 2699 set the bit timing, 2702 activate) with the two controllers of the unit on the simulated
// bus.
//
// Each application number has its receive queue "/msgQ_RX_Can_<n>" (32 messages of 72 bytes:
// request number, length code, 64 data bytes, processor byte order), made by kernelCanStart. A
// frame on interface i with identifier id and format f (any nonzero format is a 29-bit
// identifier) is posted once for every registration of (i, f, id), with that registration's
// request number and the data bytes past the frame's length zeroed; when the queue is full the
// message is dropped and counted. Datagrams of the UDP bus lost before they were read are
// counted and logged ("kernel CAN: %llu frames lost on the bus (%llu in all)", at most once a
// second while it lasts). Sent frames are kept in a transmit log with their time and
// go to the bus; frames of the bus are delivered as above once the application's CAN is
// activated.
//
// Host setting UNIT_CAN_BUS: "udp:PORT", the simulated bus the unit joins (can_bus.h), or
// "socketcan:IF0,IF1", the host's SocketCAN interfaces the two controllers are bridged to
// (can_socketcan.h); without it the controllers are alone and only frames injected in the
// process arrive.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/candump.h"

inline constexpr unsigned KERNEL_CAN_INTF = 2;
inline constexpr unsigned KERNEL_CAN_REQUESTS = 800;
inline constexpr unsigned KERNEL_CAN_QUEUE_DEPTH = 32;
inline constexpr unsigned KERNEL_CAN_MSG_SIZE = 72;

enum KernelCanSyscall : unsigned {
    KSYS_CAN_REGISTER_RX = 2696,  // (app, intf, format, id, request number) -> 0 / -1
    KSYS_CAN_SEND = 2697,         // (intf, format, id, dlc, data, fdf, brs) -> 0 / -1
    KSYS_CAN_BITTIMING = 2699,    // (app, intf, &record{10 words}) -> 0 / -1
    KSYS_CAN_ACTIVATE = 2702,     // (app) -> 0 / -1
};

struct KernelCanTx {
    uint64_t ns;  // monotonic time of the send (virtual in virtual time)
    CanFrame frame;
};

struct KernelCanStats {
    uint64_t rxFrames;    // frames seen from the bus or injected
    uint64_t rxQueued;    // messages posted to receive queues
    uint64_t rxOverflow;  // messages dropped because a receive queue was full
    uint64_t rxRefused;   // bus lines that were no frames
    uint64_t busLost;     // datagrams of other nodes of the UDP bus that never arrived
    uint64_t txFrames;    // frames sent
    uint64_t txRefused;   // sends refused (bad arguments, not active)
};

// Makes the receive queue of the application and joins the bus of UNIT_CAN_BUS (once per
// process). Called by kernelBoot; tests call it themselves.
void kernelCanStart(unsigned app);
// Leaves the bus and closes the queues (they stay for the process's name log cleanup).
void kernelCanStop();
// A frame arriving from the bus on its interface.
void kernelCanInject(const CanFrame& f);
std::vector<KernelCanTx> kernelCanTxLog();
void kernelCanTxLogClear();
KernelCanStats kernelCanStats();
uint32_t kernelCanBitrate(unsigned intf);  // 0 before the bit timing is set
bool kernelCanActive(unsigned app);
unsigned kernelCanRegistrations(unsigned app);
// Forgets registrations, activation, bit timing, the transmit log and the counters (tests).
void kernelCanReset();
// Called for every frame sent by the process (from the sending task); nullptr removes it.
void kernelCanSetTxObserver(void (*observer)(const CanFrame& f, void* ctx), void* ctx);
