// The logger status word that the status LED shows belongs to the inputs; logging sets and
// clears its bits through this table, which the composition root fills (null entries do
// nothing).
#pragma once

#include <cstdint>

struct MeasLedPeers {
    void (*meas_led_set_status)(uint32_t bits);
    void (*meas_led_clr_status)(uint32_t bits);
};
void meas_led_setPeers(const MeasLedPeers& peers);
