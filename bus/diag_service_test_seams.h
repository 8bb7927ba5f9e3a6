// Test seams of diag_service: what only tests call.
#pragma once

#include "bus/diag_service.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const DiagServicePeers& diagService_peers();
