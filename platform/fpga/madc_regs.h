// Register map of the analog sampling core "Madc": the driver (inputs/adc) and the simulated
// board (fpga_board) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_MADC_BASE = 0x40006000u;
inline constexpr size_t MADC_BLOCK_SIZE = 0x300;

inline constexpr uint32_t MADC_ID = 0x4D616463u;  // "Madc"

inline constexpr uintptr_t MADC_REG_ID = 0x000, MADC_REG_VERSION = 0x004, MADC_REG_CONTROL = 0x008;
// Signed 16-bit counts of core channel c in the low half: filtered at MADC_REG_FIL + 4 c,
// unfiltered at MADC_REG_UNFIL + 4 c.
inline constexpr uintptr_t MADC_REG_FIL = 0x100, MADC_REG_UNFIL = 0x200;
inline constexpr unsigned MADC_CHANNELS = 16;
inline constexpr uint32_t MADC_CONTROL_ENABLE = 1u;  // bit 0 of the control register

// 4096 counts are 5 V.
inline constexpr double MADC_FULL_SCALE_VOLTS = 5.0;
inline constexpr double MADC_FULL_SCALE_COUNTS = 4096.0;
inline constexpr double MADC_COUNTS_PER_VOLT = MADC_FULL_SCALE_COUNTS / MADC_FULL_SCALE_VOLTS;
