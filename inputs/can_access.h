// CAN access layer: the process's whole view of the two CAN interfaces. Bit timing and
// activation, receive requests (interface, identifier, callback) and transmit handles registered
// with the kernel's CAN service, sending, the 1 ms drain of the receive queue that calls the
// callback of the request each frame answers, receive counters and node states, identifier and
// byte-order helpers, and the slot-based polling API (UCP2, interfaces numbered 1 and 2).
#pragma once

#include <cstdint>

inline constexpr uint32_t CAN_RX_REQUESTS = 800;
inline constexpr uint32_t CAN_TX_HANDLES = 800;
inline constexpr uint32_t CAN_RX_QUEUE_DEPTH = 32;
inline constexpr uint32_t CAN_RX_MSG_SIZE = 72;
inline constexpr uint32_t UCP2_SLOTS = 4096;

using CanInRxCallback = void (*)(uintptr_t user, uint32_t identifier, uint8_t format, uint32_t dlc,
                                 const uint8_t* data);

struct can_rx_request_t {
    CanInRxCallback callback;
    uint32_t identifier;
    uint8_t format;
    uintptr_t user;  // a pointer-sized word on the host (contexts are addresses)
    uint8_t intf;
};

uint8_t RtpManUsrCan_Init();
uint8_t can_CtrlInit();
// record: ten pointer-sized words (bit rate, sample point bits, jump width, the addresses of the
// interface's can_samplepoint and can_sjw, five zeros).
uint8_t can_setBaudrate(uint32_t intf, const uintptr_t record[10]);
uint8_t canInitialize();
// 0 registered, 1 refused (logged).
int canRegisterRxFunc(uint32_t intf, uint8_t format, uint32_t identifier, CanInRxCallback callback,
                      uintptr_t user);
// Handle 0..799 or -1.
int canRegisterTxFunc(uint32_t intf, uint8_t format, uint32_t identifier, uint8_t fdf, uint8_t brs);
void canTxMsg(int handle, uint32_t dlc, const uint8_t* data);
int canSend(uint32_t intf, uint32_t identifier, uint8_t format, uint32_t dlc, const uint8_t* data,
            uint8_t fdf, uint8_t brs);
void canPoll_1ms();
uint32_t canDLC2length(uint32_t dlc);
void RtpManUsrCan_ReportNodeStatus(uint32_t intf, uint8_t state);
uint8_t canBusState(uint32_t intf);
uint32_t getCanId(uint32_t raw);
uint8_t getCanFormat(uint32_t raw);
uint32_t adr_conv(uint32_t value, uint8_t swap);
uint16_t word_conv(uint32_t value, uint8_t swap);

// Registered counts (diagnostics and tests).
uint32_t can_rxRequestCount();
uint32_t can_txHandleCount();
const can_rx_request_t* can_rxRequest(uint32_t index);

// UCP2 polling API.
struct ucp2_msg_t {
    uint8_t format;
    uint8_t dlc;
    uint32_t identifier;
    uint8_t reserved[2];
    uint8_t data[8];
};
struct ucp2_msg_fd_t {
    uint8_t fdf;
    uint8_t format;
    uint8_t length;
    uint8_t brs;
    uint8_t dlc;
    uint32_t identifier;
    uint8_t reserved[2];
    uint8_t data[64];
};
uint8_t ucp2ActivateMutex();
int ucp2RegisterRxMsg(uint32_t intf, uint8_t format, uint32_t identifier);
int ucp2RegisterRxMsgFD(uint32_t intf, uint8_t format, uint32_t identifier);
void ucp2RxMsgProcessor(uintptr_t slot, uint32_t identifier, uint8_t format, uint32_t dlc,
                        const uint8_t* data);
void ucp2GetMsg(int slot, ucp2_msg_t* message, uint8_t* flag);
void ucp2GetMsgFD(int slot, ucp2_msg_fd_t* message, uint8_t* flag);
void ucp2SendMsg(int handle, uint32_t intf, const ucp2_msg_t* message);
void ucp2SendMsgFD(int handle, uint32_t intf, const ucp2_msg_fd_t* message);
int ucp2RegisterTxMsg();
int ucp2RegisterTxMsgFD();
