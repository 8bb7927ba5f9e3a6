// Named variables: up to 32 f32 values that other modules create by name at run time and read
// or write by name. Each is kept in NVRAM item 21, has a cell in the signal page and is entered
// in the variable registry with that cell's measurement address.
#pragma once

#include <cstdint>

inline constexpr uint32_t VARIABLES_MAX = 32;
inline constexpr uint32_t VARIABLES_NAME_SIZE = 32;  // 31 characters and the terminator
inline constexpr uint32_t VARIABLES_RECORD_SIZE = 40;

// Start-up, after the NVRAM store and the registry: restores the slots.
void variables_ini();
// 1, or 0 after a message.
uint8_t variables_register(const char* name);
bool variables_getValue(const char* name, float* value);
bool variables_write(const char* name, float value);
// The value field of the variable's slot record, null when no variable has that name.
float* variables_getPointer(const char* name);
void variables_add2meascalinfo(const char* name, float* cell);
// The end of a run's registrations: a held slot registered or used by name in this run starts
// its age again at 0; any other grows one run older and is freed once older than 5 runs, so
// that names no longer in use give their slots back to new ones. The next call counts the use
// from here on.
void variables_registration_complete();
