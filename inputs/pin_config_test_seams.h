// Test seams of the pin configuration: what only tests call.
#pragma once

#include "inputs/pin_config.h"

// The record in use (tests).
pin_cfg_t pinConfig_record();
// Zero record and no peers, as before the start (tests).
void pinConfig_resetForTest();
// Uses a record as if the start had loaded it (tests of the modules that ask).
void pinConfig_setRecordForTest(const pin_cfg_t& record);
// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const PinConfigPeers& pinConfig_peers();
