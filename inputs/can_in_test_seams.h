// Test seams of the CAN input: what only tests call.
#pragma once

// Tests: the compiled form forgotten.
void CanIn_resetForTest();
