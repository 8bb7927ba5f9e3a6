// Test seams of the CAN output: what only tests call.
#pragma once

#include <cstdint>

// The entries of each measurement list, in chain order (tests).
uint32_t CanOut_listEntries(uint32_t index);
// Tests: runtime records, lists and the gateway client forgotten.
void CanOut_resetForTest();
