// The logger status word that the status LED shows belongs to the inputs; logging sets and
// clears its bits through this table, which the composition root fills (null entries do
// nothing).
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

#define MEAS_LED_PEERS_MEMBERS(X)                 \
    X(void, meas_led_set_status, (uint32_t bits)) \
    X(void, meas_led_clr_status, (uint32_t bits))

struct MeasLedPeers {
    MEAS_LED_PEERS_MEMBERS(PEER_MEMBER)
};
void meas_led_setPeers(const MeasLedPeers& peers);
