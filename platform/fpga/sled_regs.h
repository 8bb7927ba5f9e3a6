// Register map of the LED controller "SLED": the driver (inputs/led) and the simulated board
// (fpga_board) both read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uintptr_t FPGA_SLED_BASE = 0x4000B000u;
inline constexpr size_t SLED_BLOCK_SIZE = 0x400;

inline constexpr uint32_t SLED_ID = 0x534C4544u;  // "SLED"

inline constexpr uintptr_t SLED_REG_ID = 0x000, SLED_REG_VERSION = 0x004, SLED_REG_CONTROL = 0x008;
inline constexpr unsigned SLED_ROWS = 6, SLED_LEDS = 5, SLED_COLOURS = 3;
inline constexpr uint32_t SLED_INTENSITY_MASK = 0xFFFu;  // bits 11-0 of an intensity word

// The intensity and the setting word of one colour of a LED.
constexpr uintptr_t sledIntensityReg(unsigned row, unsigned led, unsigned colour) {
    return 0x104 + 0x40 * row + 12 * led + 4 * colour;
}
constexpr uintptr_t sledSettingReg(unsigned row, unsigned led, unsigned colour) {
    return 0x304 + 0x40 * row + 12 * led + 4 * colour;
}
