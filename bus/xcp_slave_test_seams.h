// Test seams of xcp_slave: what only tests call.
#pragma once

#include "bus/xcp_slave.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const XcpSlavePeers& xcp_peers();

// Tests and the fuzz target: the slave without transport (commands processed by the caller,
// responses left in the transmit queue); xcpTestReset returns it to its start state.
uint8_t xcpTestInit(uint8_t pid);
void xcpTestReset();
