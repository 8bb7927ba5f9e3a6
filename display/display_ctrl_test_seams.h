// Display control for tests: a pass that stands for several clock ticks (the task's pass after
// it slept through ticks on which nothing changed) and the ticks until the next time-out.
#pragma once

#include <cstdint>

void displayCtrl_passOver(uint32_t ticks);
// Ticks until the nearest time-out of an invalid channel; 0 when none is counting.
uint32_t displayCtrl_ticksToTimeout();
