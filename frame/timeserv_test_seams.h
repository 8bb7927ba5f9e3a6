// The time service for tests: back to its power-on state.
#pragma once

#include "frame/timeserv.h"

void timeserv_resetForTest();
// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const TimeservPeers& timeserv_peers();
