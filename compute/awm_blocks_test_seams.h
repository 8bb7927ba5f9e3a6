// Test seams of awm_blocks: what only tests call.
#pragma once

#include "compute/awm_blocks.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const AwmLedPeers& awm_0x0B_led_peers();
// Forgets that the group adjustments saw the end of the start phase (a restart of the process).
void awm_grpadj_reset_boot();
