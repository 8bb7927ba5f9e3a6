// What only tests call of the magic-number tables.
#pragma once

#include <cstdint>

#include "bus/magic_number.h"

// Fixes the boot byte before the first table is created.
void magicNumber_setBootByteForTest(uint8_t boot);
// Releases a table made by a test.
void magicNumber_destroyMemForTest(magicNumber_table_t* table);
