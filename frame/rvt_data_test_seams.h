// Test seams of rvt_data: what only tests call.
#pragma once

#include "frame/rvt_data.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const RvtDataPeers& rvt_data_peers();
