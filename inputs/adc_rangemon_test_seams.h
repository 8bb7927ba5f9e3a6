// Test seams of the analog input supervision: what only tests call.
#pragma once

// Empty tables, monitoring off, no diagnosis (tests).
void adc_rangemon_resetForTest();
