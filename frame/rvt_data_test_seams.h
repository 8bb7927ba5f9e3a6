// Test seams of rvt_data: what only tests call.
#pragma once

#include "frame/rvt_data.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const RvtDataPeers& rvt_data_peers();
// Back to the state of a fresh process.
void rvt_data_reset();
// Ends the loop-back task within 100 ms.
void rs232_loopback_stop();
