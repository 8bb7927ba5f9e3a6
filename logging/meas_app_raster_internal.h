// Per-raster tables of the logging blocks (raster_idx_e): FIFO slot counts, no-data time-outs,
// sub-samples per record and names.
#pragma once

#include <cstdint>

enum : uint16_t {
    MEAS_RASTER_1MS = 0,
    MEAS_RASTER_1S = 9,
    MEAS_RASTER_SYNC = 10,
    MEAS_RASTER_LAP = 11,
    MEAS_RASTER_SBLAP = 12,
    MEAS_RASTER_5US = 14,
    MEAS_RASTER_500US = 18,
    MEAS_RASTER_NONE = 19,
    MEAS_RASTER_COUNT = 20,
};

uint16_t meas_app_getslotnum(uint32_t raster);
uint16_t meas_app_getdatatimeout(uint32_t raster);
// 200, 100, 20, 10, 2 for the microsecond rasters 14 to 18, else 1.
uint16_t meas_app_samples_per_rec(uint32_t raster);
// "R1ms" ... "RNone"; "?" for codes without a name.
const char* meas_app_rastername(uint32_t raster);
