// Test seams of lapoutfra: what only tests call.
#pragma once

#include "compute/lapoutfra.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const LapOutFraPeers& LapOutFra_peers();
