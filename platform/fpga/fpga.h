// Simulated FPGA and processor register blocks, reached by their process addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fpga/ecfv_regs.h"
#include "platform/fpga/tsyn_regs.h"

inline constexpr uintptr_t GTIMER_LOW_ADDR = 0xF8F00200u;   // global timer, low word
inline constexpr uintptr_t GTIMER_HIGH_ADDR = 0xF8F00204u;  // global timer, high word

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
