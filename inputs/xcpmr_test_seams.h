// Test seams of the XCP master: what only tests call.
#pragma once

#include <cstdint>

// Tests: tasks ended, queues deleted, everything forgotten.
void xcpmr_resetForTest();
// The local port of an instance's UDP socket (0: none, or not yet sent from).
uint16_t xcpmr_udpLocalPort(uint32_t instance);
