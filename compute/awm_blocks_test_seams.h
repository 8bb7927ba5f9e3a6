// Test seams of awm_blocks: what only tests call.
#pragma once

#include "compute/awm_blocks.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const AwmLedPeers& awm_0x0B_led_peers();
