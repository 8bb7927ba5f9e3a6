// Application manager services 2752/2753: application parameters, the application watchdog and
// the symbol lookup.
//
// Watchdog: supervision begins with the first feed; from then on each feed must follow the
// previous one within KERNEL_WDOG_TIMEOUT_MS of the layer's monotonic time (virtual time in
// virtual mode). When feeds stop, or on a starve, the unit resets: "watchdog expired: unit reset"
// goes to standard error and the unit log and the process ends with _exit(KERNEL_WDOG_EXIT_STATUS).
// After the shutdown call no feeds are expected any more. The supervisor runs on the base tick.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned KERNEL_WDOG_TIMEOUT_MS = 500;
inline constexpr int KERNEL_WDOG_EXIT_STATUS = 75;
inline constexpr size_t APPPARAM_SIZE = 280;

// Symbol table of the program, read by function 4.
void kernelRegisterSymbol(const char* name, uintptr_t value);

// Loads <unit root>/appparam_<app>.cfg (written from the default configuration when missing)
// into the 280-byte record. False with a line on standard error when missing or malformed.
bool kernelAppParamLoad(unsigned app, uint8_t out[APPPARAM_SIZE]);

// Watchdog state (tests and the base tick).
enum class KernelWdogState { Idle, Supervising, Shutdown };
KernelWdogState kernelWdogState();
void kernelWdogCheck(uint64_t nowNs);  // resets the unit when the time-out has passed
void kernelWdogReset();                // back to Idle (tests)
