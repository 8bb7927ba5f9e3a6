/*
 * Answers four lookups keyed by a raster code, three from constant tables and one from a switch.
 * No state is kept, so calls can come in any order. A code of 20 or more gets a fallback value
 * instead of an index past the table end.
 */
#include "logging/meas_app_raster_internal.h"

namespace {

constexpr uint16_t kSlots[MEAS_RASTER_COUNT] = {512, 256, 128, 64, 32,  16,  8,   4,   4,   2,
                                                512, 2,   2,   2,  512, 512, 512, 512, 512, 2};
constexpr uint16_t kTimeout[MEAS_RASTER_COUNT] = {500, 250, 100, 50, 25,  10,  5,   3,   2,   2,
                                                  0,   0,   0,   2,  500, 500, 500, 500, 500, 2};
constexpr const char* kNames[MEAS_RASTER_COUNT] = {
    "R1ms",  "R2ms", "R5ms",    "R10ms", "R20ms", "R50ms", "R100ms", "R200ms", "R500ms", "R1s",
    "RSYNC", "RLAP", "RLAP_SB", "?",     "R5us",  "R10us", "R50us",  "R100us", "R500us", "RNone"};

}  // namespace

uint16_t meas_app_getslotnum(uint32_t raster) {
    return raster < MEAS_RASTER_COUNT ? kSlots[raster] : 2;
}

uint16_t meas_app_getdatatimeout(uint32_t raster) {
    return raster < MEAS_RASTER_COUNT ? kTimeout[raster] : 2;
}

// For codes 14 to 18 the count makes each record span 1 ms, such as 200 samples of 5 us or 2 of
// 500 us.
uint16_t meas_app_samples_per_rec(uint32_t raster) {
    switch (raster) {
        case 14:
            return 200;
        case 15:
            return 100;
        case 16:
            return 20;
        case 17:
            return 10;
        case 18:
            return 2;
        default:
            return 1;
    }
}

const char* meas_app_rastername(uint32_t raster) {
    return raster < MEAS_RASTER_COUNT ? kNames[raster] : "?";
}
