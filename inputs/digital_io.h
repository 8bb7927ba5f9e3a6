// Digital I/O: the map from the unit's logical input and output channels to the pins of the
// processor-side GPIO block, with the inverted pins, and the start-up levels of every pin.
#pragma once

#include <cstdint>

#include "platform/fpga/xgpiops.h"

inline constexpr uint16_t GPIO_DEVICE_ID = 1;
inline constexpr uint32_t GPIO_BASE_ADDRESS = 0xE000A000u;

uint32_t gpio_ini();
XGpioPs_Config* gpioConfig_ini(uint16_t device_id, uint32_t base_address);
XGpioPs_Config* gpioConfigPtr_Get();
XGpioPs* gpioInstancePtr_Get();

uint8_t digital_ioIn(uint32_t channel);
void digital_ioOut(uint32_t channel, uint8_t value);
uint8_t digital_ioInExp(uint32_t channel);
void digital_ioOutExp(uint32_t channel, uint8_t value);
// select 0: a, b, c to output channels 2, 3 and 4; any other select changes nothing and is
// returned.
uint8_t digital_ledOut(uint8_t select, uint8_t a, uint8_t b, uint8_t c);
