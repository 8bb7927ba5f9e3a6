// CAN access layer.
#include "inputs/can_access.h"
#include "inputs/can_access_test_seams.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

// CAN frames are exchanged with the kernel through system calls and one receive queue. Registering
// a receiver stores a callback in a table and gives the kernel the entry's number; each queue
// message begins with such a number, which canPoll_1ms uses to find the callback. Sending needs no
// queue: it goes straight to a system call, with or without a registered handle. On top sits a
// mailbox layer whose slots are filled by one such callback and read later by the get functions.
// RtpManUsrCan_Init has to run before any registration, since it opens the queue and empties both
// tables.
constexpr unsigned SYS_CAN_REGISTER_RX = 2696;
constexpr unsigned SYS_CAN_SEND = 2697;
constexpr unsigned SYS_CAN_BITTIMING = 2699;
constexpr unsigned SYS_CAN_ACTIVATE = 2702;

// Up to 8 the code is the byte count itself; above that it follows the CAN FD steps, so 9 means 12
// bytes and 15 means 64.
constexpr uint8_t kDlcLen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

struct can_tx_handle_t {
    uint32_t intf;
    uint8_t format;
    uint32_t identifier;
    uint8_t fdf;
    uint8_t brs;
};

can_rx_request_t rxReqMem[CAN_RX_REQUESTS];
// Written only under the registration lock, read by the drain; the release store publishes an
// entry before its number is used.
std::atomic<uint32_t> rxReqUsed{0};
can_tx_handle_t txMem[CAN_TX_HANDLES];
std::atomic<uint32_t> txUsed{0};
MSG_Q_ID rxQueue = nullptr;

// Registrations come from several tasks at once (the configuration-file task, the main task,
// the display task): each reads and advances a used count, so they are serialised. The lock is
// made once and never deleted, so a take fails only when it could not be made at all; the
// registrations then go on unserialised, as they did before there was a lock to check.
SEM_ID registrationLock() {
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

// A slot keeps only the latest frame: a new one overwrites an unread one.
struct Ucp2Slot {
    uint32_t identifier;
    uint8_t length;
    uint8_t dlc;
    uint8_t format;
    uint8_t data[64];
    uint8_t newData;
};
Ucp2Slot ucp2Store[UCP2_SLOTS];
std::atomic<uint32_t> ucp2Used{0};
std::atomic<SEM_ID> ucp2Mutex{nullptr};

// A slot is copied under the UCP mutex. Before the start made it there is none and the copy
// goes on alone; a failed take (the mutex is never deleted) is logged and the copy goes on, as a
// lost frame would be worse than one torn copy.
void ucp2Checked(const SemTry& g) {
    if (!g && ucp2Mutex.load() != nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "Unable to take UCP Mutex");
    }
}

// Mailbox interfaces count from 1, the functions below from 0, hence the subtraction. The slot is
// taken first because its number is the user value that ucp2RxMsgProcessor gets back. The lock
// covers only that step, as canRegisterRxFunc takes it itself.
int ucp2Register(uint32_t intf, uint8_t format, uint32_t identifier) {
    if (intf != 1 && intf != 2) {
        return -1;
    }
    uint32_t slot = 0;
    {
        const SemLock g(registrationLock());
        slot = ucp2Used.load();
        if (slot >= UCP2_SLOTS) {
            syslogx(LOG_ERR_P, "ucp2RegisterRxMsg: no free slot for 0x%X on interface %u",
                    identifier, intf);
            return -1;
        }
        ucp2Used.store(slot + 1);
    }
    if (canRegisterRxFunc(intf - 1, format, identifier, ucp2RxMsgProcessor, slot) != 0) {
        syslogx(LOG_ERR_P, "ucp2RegisterRxMsg: could not register 0x%X on interface %u", identifier,
                intf);
    }
    return static_cast<int>(slot);
}

}  // namespace

// Returns 1 when the queue is open and 0 otherwise; without a queue canPoll_1ms returns at once.
uint8_t RtpManUsrCan_Init() {
    rxReqUsed.store(0);
    txUsed.store(0);
    char name[64];
    snprintf(name, sizeof name, "%s_%d", "/msgQ_RX_Can", static_cast<int>(RtpManUsr_getIndex()));
    // The name ends in this program's index, such as "/msgQ_RX_Can_3". Mode 0 asks for no
    // creation, so the queue must already exist.
    rxQueue = msgQOpen(name, CAN_RX_QUEUE_DEPTH, CAN_RX_MSG_SIZE, MSG_Q_FIFO, 0, nullptr);
    if (rxQueue == nullptr) {
        syslogx(LOG_ERR_P, "can_rtp_init: could not open queue %s", name);
        return 0;
    }
    for (uint32_t i = 0; i < CAN_TX_HANDLES; ++i) {
        // No 29-bit identifier can equal 0xFFFFFFFF, so unused entries cannot be mistaken for real
        // ones.
        txMem[i] = can_tx_handle_t{0, 0, 0xFFFFFFFFu, 0, 0};
    }
    for (uint32_t i = 0; i < CAN_RX_REQUESTS; ++i) {
        rxReqMem[i] = can_rx_request_t{nullptr, 0xFFFFFFFFu, 0, 0, 255};
    }
    return 1;
}

// The record carries the baud rate, the sample point as raw float bits and the jump width in its
// first three places, as can_CtrlInit fills them.
uint8_t can_setBaudrate(uint32_t intf, const uintptr_t record[10]) {
    if (rtpSyscall(SYS_CAN_BITTIMING, RtpManUsr_getIndex(), intf,
                   reinterpret_cast<uintptr_t>(record)) == -1) {
        float sp = 0.0f;
        // Turns the bits back into a float for the log: 0x3F400000 prints as 0.75.
        const uint32_t bits = static_cast<uint32_t>(record[1]);
        std::memcpy(&sp, &bits, sizeof sp);
        syslogx(LOG_ERR_P,
                "can_setBaudrate: could not initialize node %u with baudrate %d samplepoint: %f "
                "swj: %d",
                intf, static_cast<int>(record[0]), static_cast<double>(sp),
                static_cast<int>(record[2] & 0xFF));
        return 0;
    }
    return 1;
}

uint8_t canInitialize() {
    if (rtpSyscall(SYS_CAN_ACTIVATE, RtpManUsr_getIndex()) == -1) {
        syslogx(LOG_ERR_P, "can_activate: could not activate can");
        return 0;
    }
    return 1;
}

// A node whose timing is refused does not keep the other from being set up, but makes the result
// 0. Activation comes after both timings.
uint8_t can_CtrlInit() {
    uint8_t ok = 1;
    for (uint32_t i = 0; i < 2; ++i) {
        uintptr_t record[10] = {};
        uint32_t spBits = 0;
        // The record holds integers, and a plain conversion would cut a sample point of 0.75 to 0.
        // Copying the bits keeps the value.
        std::memcpy(&spBits, &cal_CAN_SAMPLEPOINT()[i], sizeof spBits);
        record[0] = cal_CAN_BAUDRATES()[i];
        record[1] = spBits;
        record[2] = cal_CAN_SJW()[i];
        record[3] = reinterpret_cast<uintptr_t>(&cal_can_samplepoint()[i]);
        record[4] = reinterpret_cast<uintptr_t>(&cal_can_sjw()[i]);
        if (can_setBaudrate(i, record) != 1) {
            ok = 0;
        }
    }
    canInitialize();
    return ok;
}

// Returns 0 on success and 1 on failure. The interface counts from 0.
int canRegisterRxFunc(uint32_t intf, uint8_t format, uint32_t identifier, CanInRxCallback callback,
                      uintptr_t user) {
    if (intf >= 2) {
        syslogx(LOG_ERR_P, "canRegisterRxFunc: interface number too big %d",
                static_cast<int>(intf));
        return 1;
    }
    const SemLock g(registrationLock());
    const uint32_t n = rxReqUsed.load(std::memory_order_relaxed);
    if (n >= CAN_RX_REQUESTS) {
        syslogx(LOG_ERR_P, "canRegisterRxFunc: too many requests");
        return 1;
    }
    // The entry is complete before the kernel learns its number. The used count rises only after
    // the kernel accepts it, so a refused registration leaves the place for the next one, and
    // until then canPoll_1ms skips messages with this number.
    rxReqMem[n] = can_rx_request_t{callback, identifier, format, user, static_cast<uint8_t>(intf)};
    if (rtpSyscall(SYS_CAN_REGISTER_RX, RtpManUsr_getIndex(), intf, format, identifier, n) == -1) {
        syslogx(LOG_ERR_P, "canRegisterRxFunc: could not register rxfunc for 0x%03X", identifier);
        return 1;
    }
    rxReqUsed.store(n + 1, std::memory_order_release);
    return 0;
}

// The kernel is not told here: the entry only keeps what canTxMsg passes along with each frame.
// The result is the handle, or -1.
int canRegisterTxFunc(uint32_t intf, uint8_t format, uint32_t identifier, uint8_t fdf,
                      uint8_t brs) {
    if (intf >= 2) {
        syslogx(LOG_ERR_P, "canRegisterTxFunc: interface number too big %d",
                static_cast<int>(intf));
        return -1;
    }
    const SemLock g(registrationLock());
    const uint32_t n = txUsed.load(std::memory_order_relaxed);
    if (n >= CAN_TX_HANDLES) {
        syslogx(LOG_ERR_P, "canRegisterTxFunc: too many handles");
        return -1;
    }
    txMem[n] = can_tx_handle_t{intf, format, identifier, fdf, brs};
    txUsed.store(n + 1, std::memory_order_release);
    return static_cast<int>(n);
}

void canTxMsg(int handle, uint32_t dlc, const uint8_t* data) {
    // The acquire load pairs with the release store of the registration, so a handle below the
    // count refers to a fully written entry.
    if (handle < 0 || static_cast<uint32_t>(handle) >= txUsed.load(std::memory_order_acquire)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "CanTxMsg: Sending unregistered message: %d", handle);
        return;
    }
    const can_tx_handle_t& h = txMem[handle];
    if (rtpSyscall(SYS_CAN_SEND, h.intf, h.format, h.identifier, dlc,
                   reinterpret_cast<uintptr_t>(data), h.fdf, h.brs) == -1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "CanTxMsg: Send Error %d", handle);
    }
}

// Sends without a handle and returns the system call's result, -1 on failure. The interface counts
// from 0 and is not checked here.
int canSend(uint32_t intf, uint32_t identifier, uint8_t format, uint32_t dlc, const uint8_t* data,
            uint8_t fdf, uint8_t brs) {
    const intptr_t r = rtpSyscall(SYS_CAN_SEND, intf, format, identifier, dlc,
                                  reinterpret_cast<uintptr_t>(data), fdf, brs);
    if (r == -1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "CanTxMsg: Send Error %d", static_cast<int>(intf));
    }
    return static_cast<int>(r);
}

// Empties the queue on each call. The callbacks run in the caller's task, so a slow one holds up
// the messages behind it.
void canPoll_1ms() {
    if (rxQueue == nullptr) {
        return;
    }
    uint8_t msg[CAN_RX_MSG_SIZE];
    for (;;) {
        const ssize_t n = msgQReceive(rxQueue, msg, sizeof msg, NO_WAIT);
        // An empty queue gives -1, which ends the pass; so does a message too short for its 8-byte
        // header.
        if (n < 8) {
            return;
        }
        uint32_t req = 0;
        uint32_t dlc = 0;
        // Bytes 0 to 3 hold the request number, 4 to 7 the length code, and the payload starts at
        // 8. Copying avoids reading a 32-bit value from a byte buffer that may not be aligned for
        // it.
        std::memcpy(&req, msg, 4);
        std::memcpy(&dlc, msg + 4, 4);
        // Messages can still carry a number that is not in use, for instance after the count was
        // reset; they are dropped and the loop goes on.
        if (req >= CAN_RX_REQUESTS || req >= rxReqUsed.load(std::memory_order_acquire)) {
            continue;
        }
        const can_rx_request_t& r = rxReqMem[req];
        if (r.intf < 2) {
            uint32_t& cnt = cal_can_ReceiveCnt()[r.intf];
            // The atomic store lets other readers see a whole value, but reading and adding are
            // separate steps, so the count relies on a single polling task.
            __atomic_store_n(&cnt, cnt + 1, __ATOMIC_RELAXED);
        }
        if (r.callback != nullptr) {
            r.callback(r.user, r.identifier, r.format, dlc, msg + 8);
        }
    }
}

// Codes above 15 give 0, so a caller that copies by this length copies nothing.
uint32_t canDLC2length(uint32_t dlc) {
    return dlc < 16 ? kDlcLen[dlc] : 0;
}

void RtpManUsrCan_ReportNodeStatus(uint32_t intf, uint8_t state) {
    if (intf < 2) {
        __atomic_store_n(&cal_can_NodeState()[intf], state, __ATOMIC_RELAXED);
    }
}

// 255 means that there is no such interface.
uint8_t canBusState(uint32_t intf) {
    return intf < 2 ? __atomic_load_n(&cal_can_NodeState()[intf], __ATOMIC_RELAXED) : 255;
}

// Bit 31 marks an extended identifier of 29 bits; without it 11 bits are kept. 0x98FF1234 gives
// 0x18FF1234, and 0x923 gives 0x123.
uint32_t getCanId(uint32_t raw) {
    return (raw & 0x80000000u) != 0 ? raw & 0x1FFFFFFFu : raw & 0x7FFu;
}

// 1 for an extended identifier, 0 for a standard one, from the same bit 31 that getCanId tests.
uint8_t getCanFormat(uint32_t raw) {
    return static_cast<uint8_t>(raw >> 31);
}

// With swap set, 0x11223344 becomes 0x44332211.
uint32_t adr_conv(uint32_t value, uint8_t swap) {
    return swap != 0 ? __builtin_bswap32(value) : value;
}

// Only the low 16 bits count: 0x00011234 gives 0x1234, or 0x3412 when swapped.
uint16_t word_conv(uint32_t value, uint8_t swap) {
    const uint16_t w = static_cast<uint16_t>(value);
    return swap != 0 ? static_cast<uint16_t>((w >> 8) | (w << 8)) : w;
}

uint32_t can_rxRequestCount() {
    return rxReqUsed.load();
}

uint32_t can_txHandleCount() {
    return txUsed.load();
}

// The pointer leads into the table itself, not to a copy; an index not yet registered gives null.
const can_rx_request_t* can_rxRequest(uint32_t index) {
    return index < rxReqUsed.load() ? &rxReqMem[index] : nullptr;
}

// Meant to be called once at the start, since each call creates another mutex and replaces the one
// in use.
uint8_t ucp2ActivateMutex() {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (m == nullptr) {
        syslogx(145,
                "Activation of UCP Mutex failed, in multicore, CAN transfers are not protected");
        return 0;
    }
    ucp2Mutex.store(m);
    return 1;
}

// Classic and FD mailboxes register alike; they differ only in how they are read and sent.
int ucp2RegisterRxMsg(uint32_t intf, uint8_t format, uint32_t identifier) {
    return ucp2Register(intf, format, identifier);
}

int ucp2RegisterRxMsgFD(uint32_t intf, uint8_t format, uint32_t identifier) {
    return ucp2Register(intf, format, identifier);
}

void ucp2RxMsgProcessor(uintptr_t slot, uint32_t identifier, uint8_t format, uint32_t dlc,
                        const uint8_t* data) {
    if (slot >= UCP2_SLOTS) {
        return;
    }
    Ucp2Slot& s = ucp2Store[slot];
    s.identifier = identifier;
    s.length = static_cast<uint8_t>(canDLC2length(dlc));
    s.dlc = static_cast<uint8_t>(dlc);
    s.format = format;
    const SemTry g(ucp2Mutex.load(), WAIT_FOREVER);
    ucp2Checked(g);
    // The length comes from the code table and is at most 64, the size of the slot's buffer. The
    // flag is raised under the same lock as the copy, so a reader does not see it before the bytes
    // are there.
    std::memcpy(s.data, data, s.length);
    s.newData = 1;
}

// A slot out of range only zeroes the data and leaves the flag and other fields alone, so the
// caller should set them beforehand.
void ucp2GetMsg(int slot, ucp2_msg_t* message, uint8_t* flag) {
    if (slot < 0 || slot >= static_cast<int>(UCP2_SLOTS)) {
        std::memset(message->data, 0, sizeof message->data);
        return;
    }
    Ucp2Slot& s = ucp2Store[slot];
    {
        const SemTry g(ucp2Mutex.load(), WAIT_FOREVER);
        ucp2Checked(g);
        // Eight bytes are copied whatever the frame's length; with a code of 3 only the first
        // three belong to the frame.
        std::memcpy(message->data, s.data, 8);
        *flag = s.newData;
        // Cleared under the lock that covered the copy, so a frame is reported as new to one
        // reader only.
        s.newData = 0;
    }
    message->dlc = s.dlc;
    message->identifier = s.identifier;
    message->format = s.format;
}

void ucp2GetMsgFD(int slot, ucp2_msg_fd_t* message, uint8_t* flag) {
    if (slot < 0 || slot >= static_cast<int>(UCP2_SLOTS)) {
        std::memset(message->data, 0, sizeof message->data);
        return;
    }
    Ucp2Slot& s = ucp2Store[slot];
    {
        const SemTry g(ucp2Mutex.load(), WAIT_FOREVER);
        ucp2Checked(g);
        // Only the frame's own bytes are copied, so whatever lies behind them in the caller's
        // buffer stays.
        std::memcpy(message->data, s.data, s.length);
        *flag = s.newData;
        s.newData = 0;
    }
    message->length = s.length;
    message->dlc = s.dlc;
    message->identifier = s.identifier;
    message->format = s.format;
    message->fdf = 1;
}

// The mailbox API numbers the interfaces 1 and 2; any other number sends nothing.
void ucp2SendMsg(int, uint32_t intf, const ucp2_msg_t* message) {
    if (intf != 1 && intf != 2) {
        return;
    }
    // The two zeros make it a classic frame without bit rate switching; the FD variant takes both
    // from the message.
    canSend(intf - 1, message->identifier, message->format, message->dlc, message->data, 0, 0);
}

void ucp2SendMsgFD(int, uint32_t intf, const ucp2_msg_fd_t* message) {
    if (intf != 1 && intf != 2) {
        return;
    }
    canSend(intf - 1, message->identifier, message->format, message->dlc, message->data,
            message->fdf, message->brs);
}

// Nothing needs registering, because the mailbox send functions pass identifier and format with
// each message and ignore their first argument.
int ucp2RegisterTxMsg() {
    return 0;
}

int ucp2RegisterTxMsgFD() {
    return 0;
}

// With the counts at 0 the old entries can no longer be reached and are overwritten by later
// registrations. The two locks stay, and receiving needs RtpManUsrCan_Init again to open the
// queue.
void can_resetForTest() {
    const SemLock g(registrationLock());
    if (rxQueue != nullptr) {
        msgQClose(rxQueue);
        rxQueue = nullptr;
    }
    rxReqUsed.store(0);
    txUsed.store(0);
    ucp2Used.store(0);
}
