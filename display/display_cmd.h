// The shell command "display" (start, stop, colour, pages, page set, brightness) and the
// monitoring channels refreshed after every display cycle (frame rate, frame timing, video
// memory).
#pragma once

#include <cstdint>

int displayCommandFunc(int argc, char** argv);
void display_usage();
void display_monitoring_ini();
void display_monitoring_cyclicCall();
// The arithmetic of one refresh: now in ms since start, the frame times t0 (recording start),
// t1 (execution start), t2 (execution end) in µs, the finished-frame count and the video
// memory in bytes.
void display_monitoring_update(uint32_t nowMs, uint32_t t0, uint32_t t1, uint32_t t2,
                               uint32_t frames, uint32_t memBytes);
// Forgets the frame-rate window (a new display task).
void display_monitoring_reset();
