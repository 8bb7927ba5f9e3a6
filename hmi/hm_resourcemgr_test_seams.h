// Test seams of the resource manager: what only tests call.
#pragma once

#include <cstdint>

// Files read whole through get_file_in_memory since the process started.
uint32_t hm_resourcemgr_file_reads();
