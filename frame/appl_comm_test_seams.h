// Test seams of appl_comm: what only tests call.
#pragma once

#include "frame/appl_comm.h"

// The peers in use (tests check the start-up's wiring).
[[nodiscard]] const ApplCommPeers& applComm_peers();
