// Test seams of tele_app: what only tests call.
#pragma once

#include "bus/tele_app.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const TelePeers& tele_peers();
// The frame last built; its length.
uint32_t tele_lastFrame(uint8_t* out, uint32_t size);
