// Test seams of cfg_system: what only tests call.
#pragma once

#include "logging/cfg_system.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const CfgSystemPeers& cfg_system_peers();
