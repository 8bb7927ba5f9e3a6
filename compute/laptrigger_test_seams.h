// Test seams of laptrigger: what only tests call.
#pragma once

#include "compute/laptrigger.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const LapTriggerPeers& laptrigger_peers();
// Forgets the master and receiver state.
void laptrigger_reset();
