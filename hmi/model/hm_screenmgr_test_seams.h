// Test seams of the screen manager: what only tests call.
#pragma once

#include <cstdint>

#include "hmi/model/hm_screenmgr.h"

// Render passes run and frames shown since the manager started.
uint32_t hm_screenmgr_passes(hm_screenmgr_t* sm);
uint32_t hm_screenmgr_frames(hm_screenmgr_t* sm);
