// Test seams of the device sensors: what only tests call.
#pragma once

// Start values of the module state, as at process start (tests).
void device_sens_resetForTest();
