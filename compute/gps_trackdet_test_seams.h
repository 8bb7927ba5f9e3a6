// What only tests use of the track database.
#pragma once

#include <cstdint>

// Tracks that memory holds at most (INT32_MAX: what the heap gives).
extern int64_t gps_trackdet_memoryTracks;
