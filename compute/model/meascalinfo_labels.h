// The variable label table (compute/model/meascalinfo_labels.def) as the three parallel arrays
// the registry takes in: names, records and the hash-table entries they are linked with.
#pragma once

#include <cstdint>

#include "bus/meascalinfo.h"

extern const char* const labelNames[];
extern meascalinfo_t allmeascalinfo[];
extern const uint32_t labelCount;

// Links every row into the registry's table without allocating; returns the number of rows.
uint32_t meascalinfo_labels_createTable(VqshashTable* table);
