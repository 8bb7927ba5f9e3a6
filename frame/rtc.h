// Client of the kernel's real-time-clock service.
#pragma once

#include <cstdint>

#include "frame/time_base.h"

// Compatibility check with the kernel's real-time-clock service; 1 on success, 0 (logged).
uint8_t rtc_init();
// Writes the real-time clock and sets the system time from the date; the kernel's one-byte
// result, 0 when the call fails.
uint8_t rtc_writeAndSetSystemTime(const DateTime_t* date);
void rtc_shutdown();
