// Test seams of the digital I/O: what only tests call.
#pragma once

// Forgets the configuration record and the driver instance (tests of the start).
void gpio_resetForTest();
