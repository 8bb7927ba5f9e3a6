// Raster scheduler: one task per raster, released from the 1 ms base tick "/BASETICK0" (periodic
// rasters) or by a call (event rasters), a watchdog raster that feeds the application watchdog only
// while no monitored raster is backlogged, and millisecond timed waits on the same base tick.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

inline constexpr int RASTER_MAX_TASKS = 64;
inline constexpr int RASTER_NAME_LEN = 64;
inline constexpr int RASTER_PERF_POINTS = 8;

// Event identifiers of the event rasters (stored as negative periods).
inline constexpr int RASTER_EVENT_LAP = -4;
inline constexpr int RASTER_EVENT_SB_LAP_PER = -7;

// Watchdog limit meaning "not monitored".
inline constexpr int RASTER_NO_WATCHDOG = -1;

// A raster body; called with the raster's table index.
using RasterEntry = void (*)(int index);
// Whether a periodic raster's body has anything to do at a release. A release for which it says
// no does not wake the raster's task: the raster sleeps until a release that has work (its tick
// counting, realignment and watchdog go on as for every raster).
using RasterWorkCheck = bool (*)();

// One raster of the system: name (the task is "r_" + name), priority, period in base ticks or
// negative event id, stack size in bytes and watchdog limit (-1: not monitored).
struct RasterSpec {
    const char* name;
    int priority;
    int period;
    int stackSize;
    int wdLimit;
};

// The rasters of the system in the order they are hooked (= the order of their table entries).
enum RasterRow : int {
    RASTER_ROW_ERRORMGR_STATEMACHINE = 0,
    RASTER_ROW_ERRORMGR_STORAGE,
    RASTER_ROW_R1MS,
    RASTER_ROW_R2MS,
    RASTER_ROW_R5MS,
    RASTER_ROW_R10MS,
    RASTER_ROW_R20MS,
    RASTER_ROW_R50MS,
    RASTER_ROW_R100MS,
    RASTER_ROW_R200MS,
    RASTER_ROW_R500MS,
    RASTER_ROW_R1000MS,
    RASTER_ROW_ETHSEND_ONLINE,
    RASTER_ROW_ETHSEND_OFFLINE,
    RASTER_ROW_RMEAS,
    RASTER_ROW_SBLAPPER,
    RASTER_ROW_LAP,
    RASTER_ROW_EVENTSERVICE,
    RASTER_ROW_WATCHDOG,
    RASTER_ROW_COUNT
};

inline constexpr RasterSpec raster_systemRasters[RASTER_ROW_COUNT] = {
    {"ErrorMgr_StateMachine", 72, 100, 4096, RASTER_NO_WATCHDOG},
    {"ErrorMgr_Storage", 89, 1000, 4096, RASTER_NO_WATCHDOG},
    {"r1ms", 29, 1, 524288, 30},
    {"r2ms", 65, 2, 524288, 30},
    {"r5ms", 66, 5, 524288, 30},
    {"r10ms", 67, 10, 524288, 30},
    {"r20ms", 70, 20, 524288, 30},
    {"r50ms", 71, 50, 524288, 30},
    {"r100ms", 72, 100, 524288, 30},
    {"r200ms", 87, 200, 524288, 30},
    {"r500ms", 88, 500, 524288, 30},
    {"r1000ms", 89, 1000, 524288, 30},
    {"rEthSend_online", 83, 10, 524288, 5000},
    {"rEthSend_offline", 84, 10, 524288, 5000},
    {"rMeas", 132, 1, 1048576, 6000},
    {"sbLapPer", 82, RASTER_EVENT_SB_LAP_PER, 524288, RASTER_NO_WATCHDOG},
    {"Lap", 85, RASTER_EVENT_LAP, 524288, RASTER_NO_WATCHDOG},
    {"EventService", 67, 10, 4096, RASTER_NO_WATCHDOG},
    {"WATCHDOG", 34, 10, 4096, 3},
};

// Hooks one row of the system table with its body (no core binding) and, for a periodic raster,
// the check of its work (none: every release wakes it).
uint8_t raster_hookSystemRaster(RasterRow row, RasterEntry entry,
                                RasterWorkCheck hasWork = nullptr);

// Start-up: free table, delay-list mutex, notifier task "r_notifyRasterTask". 1 on success.
uint8_t raster_initializeStep0();
// Adds a raster; core -1 = no binding, wdLimit -1 = not monitored. 1 on success.
uint8_t raster_hookFunction(const char* name, int priority, int periodOrEvent, RasterEntry entry,
                            int stackSize, int core, int wdLimit);
// Near the end of start-up: enables the releases and hooks the watchdog raster.
uint8_t raster_initializeStep1();
// Releases the event raster with this (negative) event id. 1 when released.
uint8_t raster_triggerTask(int eventId);
// Realigns the periodic rasters to this measurement time (100 us units) at the next base tick.
void rasterTaskSyncTo100ms(uint32_t stamp100us);
// Blocks the caller for that many base ticks; sem is the caller's own empty binary (or counting)
// semaphore, used for nothing else meanwhile. 1 after the wait, 0 on failure.
uint8_t raster_taskDelay(SEM_ID sem, int ticks);
// Stops the releases, puts the watchdog in shutdown mode and waits for the rasters to go idle.
void raster_shutdown();

// Performance records.
void raster_setSemMaxValue(uint32_t index, uint32_t count);
void raster_setRuntime(uint32_t index, uint32_t point);
void raster_clearTaskMax();
void raster_printStatus();

// Read access for diagnostics and tests.
uint32_t raster_getSemMax(uint32_t index);
// Task name "r_" + raster name of a table entry; "" for a free entry or an index out of range.
const char* raster_getTaskName(uint32_t index);
// Period (or negative event id) of a table entry; 0 for a free entry.
int raster_getPeriod(uint32_t index);
// Tick counter of a table entry (base ticks since its last release).
int raster_getTickCounter(uint32_t index);
