// The lap function's exchange with the GPS trigger block: the segment line the car crossed last.
// The GPS block stores it on the soft-scheduler task; the lap logic reads and clears it on its
// 10 ms raster task.
#pragma once

#include <cstdint>

// The car crossed GPS segment line index.
void lapfunc_StoreGpsSegmentTrigger(uint16_t index);
// Index + 1 of the segment line crossed last, 0 for none; reading clears it.
uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger();
// Which points of the GPS block are segment lines: mode 1 its fixed points, 2 its learned
// points, other values none; count of them from index 0.
void awm_0x17_gpsSetSegmentTriggerMode(int32_t mode, int32_t count);
