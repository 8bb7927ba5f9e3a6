/*
 * Passes logging's status LED bits on to the functions in one global peer table, which starts
 * empty, so bits set or cleared before meas_led_setPeers are dropped.
 */
#include "logging/meas_led_internal.h"
#include "logging/meas_led_test_seams.h"

namespace {
MeasLedPeers g_peers{};
}

void meas_led_setPeers(const MeasLedPeers& peers) {
    g_peers = peers;
}

const MeasLedPeers& meas_led_peers() {
    return g_peers;
}

void meas_led_set(uint32_t bits) {
    if (g_peers.meas_led_set_status != nullptr) {
        g_peers.meas_led_set_status(bits);
    }
}

void meas_led_clr(uint32_t bits) {
    if (g_peers.meas_led_clr_status != nullptr) {
        g_peers.meas_led_clr_status(bits);
    }
}
