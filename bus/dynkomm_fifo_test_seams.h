// What only tests call of the data FIFOs.
#pragma once

#include <cstdint>

#include "bus/dynkomm_fifo.h"

// Both indices of an empty FIFO start at `index` (to run across the 2^32 wrap).
void dynkomm_fifo_setIndicesForTest(dynkomm_fifo_t* fifo, uint32_t index);
