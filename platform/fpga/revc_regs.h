// Register map of the speed-capture core "RevC": the driver (inputs/rotspeed) and the simulated
// board (fpga_board) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_REVC_BASE = 0x4000A000u;
inline constexpr size_t REVC_BLOCK_SIZE = 0x100;

inline constexpr uint32_t REVC_ID = 0x52657643u;  // "RevC"

inline constexpr uintptr_t REVC_REG_ID = 0x000, REVC_REG_VERSION = 0x004, REVC_REG_CONTROL = 0x008;
// Control register: bit 0 enables the core, bit c + 1 tells the state of channel c.
inline constexpr uint32_t REVC_CONTROL_ENABLE = 1u;

// Per channel c: the filter word at 0x014 + 4 c; the window, time-out and result words at
// 0x080, 0x084 and 0x088 + 16 c.
inline constexpr uintptr_t REVC_REG_FILTER0 = 0x014, REVC_FILTER_STRIDE = 4;
inline constexpr uintptr_t REVC_REG_WINDOW0 = 0x080, REVC_REG_TMAX0 = 0x084,
                           REVC_REG_RESULT0 = 0x088, REVC_CHANNEL_STRIDE = 16;
constexpr uintptr_t revcFilterReg(unsigned c) {
    return REVC_REG_FILTER0 + REVC_FILTER_STRIDE * c;
}
constexpr uintptr_t revcWindowReg(unsigned c) {
    return REVC_REG_WINDOW0 + REVC_CHANNEL_STRIDE * c;
}
constexpr uintptr_t revcTmaxReg(unsigned c) {
    return REVC_REG_TMAX0 + REVC_CHANNEL_STRIDE * c;
}
constexpr uintptr_t revcResultReg(unsigned c) {
    return REVC_REG_RESULT0 + REVC_CHANNEL_STRIDE * c;
}

// Times are counted in ticks of 50 MHz.
inline constexpr double REVC_TICKS_PER_SECOND = 50000000.0;
