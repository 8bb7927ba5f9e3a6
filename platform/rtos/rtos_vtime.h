// Virtual time: tests drive the clock of the layer instead of the host's monotonic clock.
#pragma once

#include <cstdint>

// Switches the layer to virtual (true) or live (false) time. Call before any task starts or
// while all tasks are idle. The clocks continue from where they were.
void rtosUseVirtualTime(bool on);
bool rtosVirtualTime();

// Advances virtual time tick by tick. It first waits until every spawned task is blocked (so the
// waits of tasks just started count from the current tick); then at each tick the tick hooks run,
// then exactly the delays and time-outs that fall due wake, then it waits until every spawned task
// is blocked again.
void vtAdvance(uint64_t ticks);
// Advances by ns; every tick boundary crossed is processed as in vtAdvance.
void vtAdvanceNs(uint64_t ns);
// True once every task spawned by this layer (other than the caller) is blocked in a call of
// this layer, not yet activated, or ended; false after realTimeoutMs of real time.
bool vtWaitIdle(int realTimeoutMs);
