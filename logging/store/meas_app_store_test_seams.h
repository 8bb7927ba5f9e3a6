// Test seams of meas_app_store: what only tests call.
#pragma once

#include "logging/store/meas_app_store.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const MeasAppStorePeers& MeasAppStore_peers();
