// Test seams of awm_man: what only tests call.
#pragma once

#include "compute/awm_man.h"

// Number of gateway lists the blocks hold.
uint32_t awm_man_gw_list_count();
