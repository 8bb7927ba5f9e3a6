// Test seams of the analog inputs: the two halves of the sampling machinery as plain functions,
// which the module's tasks call in their loops and tests and the benchmark call directly.
#pragma once

#include <cstdint>

// One sampling pass (the body of "r_rvtInput" after its trigger).
void adc_sample_pass();
// Creates the scheduler's slot semaphore and resets its raster counter; 0 when that fails.
uint8_t adc_sched_begin();
// Takes one slot (waiting at most timeoutTicks) and runs its rasters.
void adc_sched_step(int timeoutTicks);
// The source of the slots' time stamps in effect (set by adc_setMeasTimeSource).
uint32_t (*adc_measTimeSourceForTest())();
