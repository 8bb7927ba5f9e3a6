// Test seams of error_mgr: what only tests call.
#pragma once

#include "frame/error_mgr.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const ErrorMgrPeers& error_mgr_peers();
