// The 1 ms base tick: the named semaphore "/BASETICK0" is given every millisecond. In live mode
// the ticks follow an absolute CLOCK_MONOTONIC schedule: the task waiting on "/BASETICK0" sleeps
// to each scheduled time and gives the tick itself (with the rtos tick hooks), and a supervisor
// thread gives them while no task waits; in virtual mode an rtos tick hook gives it at each
// virtual tick. The watchdog supervisor runs on the same tick.
#pragma once

#include <cstdint>

void kernelTickStart();
void kernelTickStop();
uint64_t kernelTickCount();  // ticks given since start
// Ticks that were never taken on their own: the next give found "/BASETICK0" still full.
uint64_t kernelTickMergedCount();
// Scheduled time (host CLOCK_MONOTONIC ns; virtual ns in virtual mode) of the tick given last;
// inside an rtos tick hook, of the tick being given.
int64_t kernelTickScheduledNs();
