// CAN input: configured signals of received frames decoded into the signal-page cells
// memory_canin, with multiplexed rows and time-outs with substitute values. The configuration
// (128 mailboxes, 1000 signals) is compiled once into per-mailbox chains of byte-extraction
// commands and a balanced tree of rows per mailbox.
#pragma once

#include <cstdint>

inline constexpr uint32_t CANIN_MAILBOXES = 128;
inline constexpr uint32_t CANIN_SIGNALS = 1000;

struct CanInMailBoxConf_t {
    uint32_t intf;        // 0 or 1; 255 not configured
    uint32_t identifier;  // bit 31: 29-bit identifier
    uint8_t fdf;
};

struct CanInSignalConf_t {
    uint32_t mailbox;  // 0..127; 0xFFFF free
    uint32_t sBit;
    uint32_t len;
    uint32_t kind;       // 0 signed, 1 unsigned, 2 float
    uint32_t bigEndian;  // nonzero: Motorola
    uint32_t RCType;     // 0 plain, 1 row counter, 2 multiplexed
    uint32_t RCValue;
    uint32_t timeout;  // ms; 0xFFFF not supervised
    uint32_t timeoutValue;
};

extern CanInMailBoxConf_t CanInMailBoxConf[CANIN_MAILBOXES];
extern CanInSignalConf_t CanInSignalConf[CANIN_SIGNALS];

void CanIn_initConfig();
void CanIn_CfgMat_configure();
// 0 started, 1 refused (logged).
uint8_t CanIn_init();
void CanInRx_msg(uintptr_t context, uint32_t identifier, uint8_t format, uint32_t dlc,
                 const uint8_t* data);
void CanIn_supervisor_1ms();

// The measurement address offset of cell i.
uint32_t CanIn_cellAddress(uint32_t i);
uint32_t CanIn_cell(uint32_t i);
bool CanIn_initialized();
