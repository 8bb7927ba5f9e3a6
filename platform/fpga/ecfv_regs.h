// Register map of the FPGA identity core "kl11": its driver (frame/fpga_ipcore) and the simulated
// core (fpga_knobs) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_ECFV_BASE = 0x40000000u;
inline constexpr size_t ECFV_BLOCK_SIZE = 0x100;

inline constexpr uint32_t ECFV_ID = 0x6B6C3131;  // "kl11"

inline constexpr uintptr_t ECFV_REG_ID = 0x0, ECFV_REG_VERSION = 0x4, ECFV_REG_IDENT = 0x8;
