// Test seams of led: what only tests call.
#pragma once

#include "inputs/led.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const LedPeers& led_peers();
