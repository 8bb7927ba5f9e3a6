// The 1 ms base tick: the named semaphore "/BASETICK0" is given every millisecond. In live mode a
// thread on an absolute CLOCK_MONOTONIC schedule gives it and runs the rtos tick hooks; in
// virtual mode an rtos tick hook gives it at each virtual tick. The watchdog supervisor runs on
// the same tick.
#pragma once

#include <cstdint>

void kernelTickStart();
void kernelTickStop();
uint64_t kernelTickCount();  // ticks given since start
