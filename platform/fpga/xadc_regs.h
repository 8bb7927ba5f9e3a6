// Register map of the XADC (the SoC's analog monitor): the driver (inputs/device_sens) and the
// simulated board (fpga_board) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_XADC_BASE = 0x40004000u;
inline constexpr size_t XADC_BLOCK_SIZE = 0x400;

// Values now, their maxima and minima (the memory supply has no maximum and minimum).
inline constexpr uintptr_t XADC_REG_TEMP = 0x200, XADC_REG_VCCINT = 0x204, XADC_REG_VCCAUX = 0x208,
                           XADC_REG_VCCPINT = 0x234, XADC_REG_VCCPAUX = 0x238,
                           XADC_REG_VCCMEM = 0x23C;
inline constexpr uintptr_t XADC_REG_TEMP_MAX = 0x280, XADC_REG_VCCINT_MAX = 0x284,
                           XADC_REG_VCCAUX_MAX = 0x288, XADC_REG_VCCPINT_MAX = 0x2A0,
                           XADC_REG_VCCPAUX_MAX = 0x2A4;
inline constexpr uintptr_t XADC_REG_TEMP_MIN = 0x290, XADC_REG_VCCINT_MIN = 0x294,
                           XADC_REG_VCCAUX_MIN = 0x298, XADC_REG_VCCPINT_MIN = 0x2B0,
                           XADC_REG_VCCPAUX_MIN = 0x2B4;

// Transfer functions: degrees C = count x XADC_TEMP_PER_COUNT - XADC_TEMP_OFFSET, volts = count
// x XADC_VOLT_PER_COUNT.
inline constexpr double XADC_TEMP_PER_COUNT = 0.0076900483;
inline constexpr double XADC_TEMP_OFFSET = 273.15;
inline constexpr double XADC_VOLT_PER_COUNT = 0.000045776367;
