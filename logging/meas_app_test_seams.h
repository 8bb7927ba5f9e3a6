// Test seams of meas_app: what only tests call.
#pragma once

#include "logging/meas_app.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const MeasAppSbPeers& meas_app_sbPeers();
