// Register map of the time-sync core "TSYN": its driver (frame/time_base) and the simulated core
// (fpga_knobs) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_TSYN_BASE = 0x40002000u;
inline constexpr size_t TSYN_BLOCK_SIZE = 0x100;

inline constexpr uint32_t TSYN_ID = 0x5453594E;  // "TSYN"

// Time-sync core registers (offsets).
inline constexpr uintptr_t TSYN_REG_ID = 0x00;
inline constexpr uintptr_t TSYN_REG_VERSION = 0x04;
inline constexpr uintptr_t TSYN_REG_STATUS = 0x08;
inline constexpr uintptr_t TSYN_REG_ERRCNT = 0x0C;
inline constexpr uintptr_t TSYN_REG_TIMESTAMP = 0x10;  // 100 us units
inline constexpr uintptr_t TSYN_REG_TS_LATCH = 0x14;   // latched at each sync pulse
inline constexpr uintptr_t TSYN_REG_STEADY = 0x18;     // steady time, 100 us, no jumps
inline constexpr uintptr_t TSYN_REG_FINE = 0x1C;       // 20 ns per count, host real time
inline constexpr uintptr_t TSYN_REG_NEXTGAP_RD = 0x20;
inline constexpr uintptr_t TSYN_REG_CONTROL = 0x24;
inline constexpr uintptr_t TSYN_REG_NEXTGAP_WR = 0x2C;
inline constexpr uintptr_t TSYN_REG_IRQ_ENABLE = 0x34;
inline constexpr uintptr_t TSYN_REG_IRQ_SOURCE = 0x38;  // write 1 to clear
inline constexpr unsigned TSYN_SYNC_IRQ = 63;
