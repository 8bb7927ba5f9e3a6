// Test seams of meas_led: what only tests call.
#pragma once

#include "logging/meas_led_internal.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const MeasLedPeers& meas_led_peers();
