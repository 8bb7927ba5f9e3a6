/*
 * Passes a segment crossing between tasks through one atomic cell, where a later store replaces an
 * unread one.
 */
#include "compute/lapfunc.h"

#include <atomic>

namespace {
std::atomic<uint16_t> gpsSegmentTrigger{0};
}

void lapfunc_StoreGpsSegmentTrigger(uint16_t index) {
    gpsSegmentTrigger.store(static_cast<uint16_t>(index + 1), std::memory_order_release);
}

uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger() {
    return gpsSegmentTrigger.exchange(0, std::memory_order_acq_rel);
}
