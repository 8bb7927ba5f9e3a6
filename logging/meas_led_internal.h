// Logging's own side of the status LED: the bits it sets and clears through the peers of
// logging/meas_led.h.
#pragma once

#include <cstdint>

#include "logging/meas_led.h"

void meas_led_set(uint32_t bits);
void meas_led_clr(uint32_t bits);

inline constexpr uint32_t MEAS_LED_DRIVES_READY = 0x8000;
inline constexpr uint32_t MEAS_LED_NO_DATA_ERROR = 0x20000;
