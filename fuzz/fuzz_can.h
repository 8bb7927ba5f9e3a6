// What the fuzz targets of CAN peers share: their unit (fuzz_unit.h) with the services under CAN,
// and a fresh CAN layer over them with two interfaces.
#pragma once

#include <cstdlib>

#include "fuzz/fuzz_unit.h"
#include "inputs/can_peers.h"
#include "tests/inputs/can_start.h"

inline void fuzzCanStart() {
    fuzzUnit();
    cantest::startCanOnce();
}

inline void fuzzCanLayer() {
    if (!cantest::resetCanLayer()) {
        abort();
    }
    CanPeers p{};
    p.pinConfig_getCANmaxIntf = [] { return uint32_t{2}; };
    can_setPeers(p);
}
