// The display task "r_Disp": its start, stop, shutdown request and join, and what it found when
// it chose the configuration.
#pragma once

#include <cstdint>

void displayStart();
void displayStop();
int displayJoin();
void displayMenuShutdownReq();
uint8_t displayIsOptimizedBootEnabled();
// Whether a display task exists (tests, the shell).
uint8_t display_taskStarted();
