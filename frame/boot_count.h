// Boot counter: the number of starts of this application, kept in NVRAM item 258.
#pragma once

#include <cstdint>

// Reads the counter from NVRAM, increments it, writes it back and takes the base boot counter
// from the application parameters. Failures are logged; the incremented value is used anyway.
void boot_count_ini();
// The incremented counter of this start.
uint32_t boot_count_get();
// The base boot counter of the application parameters.
uint32_t base_boot_count_get();
