// Test seams of xcp_slave: what only tests call.
#pragma once

#include "bus/xcp_slave.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const XcpSlavePeers& xcp_peers();
