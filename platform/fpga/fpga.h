// Simulated FPGA and processor register blocks, reached by their process addresses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_ECFV_BASE = 0x40000000u;    // identity core "kl11"
inline constexpr uintptr_t FPGA_TSYN_BASE = 0x40002000u;    // time-sync core "TSYN"
inline constexpr uintptr_t GTIMER_LOW_ADDR = 0xF8F00200u;   // global timer, low word
inline constexpr uintptr_t GTIMER_HIGH_ADDR = 0xF8F00204u;  // global timer, high word

// Identity core registers (offsets).
inline constexpr uintptr_t ECFV_REG_ID = 0x0, ECFV_REG_VERSION = 0x4, ECFV_REG_IDENT = 0x8;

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

// Block accessors get the offset inside the block.
using FpgaBlockRead = uint32_t (*)(uintptr_t offset);
using FpgaBlockWrite = void (*)(uintptr_t offset, uint32_t value);

// Reads a 32-bit register; 0 for an address that no block covers.
uint32_t fpgaRead32(uintptr_t processAddress);
// Writes a 32-bit register; ignored for an address that no block covers.
void fpgaWrite32(uintptr_t processAddress, uint32_t value);
// Adds a register block [base, base + size). A later block over the same addresses takes
// precedence. At most 64 blocks.
void fpgaRegisterBlock(uintptr_t base, size_t size, FpgaBlockRead read, FpgaBlockWrite write);
