// Time base: the processor's global timer (3 ns counts since boot), the measurement time of the
// FPGA time-sync core "TSYN" (100 us units), the monotonic application time, calendar dates and
// raster periods.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/fpga/tsyn_regs.h"

// A calendar date (UTC, Gregorian, no leap seconds).
struct DateTime_t {
    uint16_t YEAR;         // 1970 to 2099
    uint16_t MONTH;        // 1 to 12
    uint16_t DAY;          // 1 to 31
    uint16_t HOUR;         // 0 to 23
    uint16_t MINUTE;       // 0 to 59
    uint16_t SECOND;       // 0 to 59
    uint16_t MILLISECOND;  // 0 to 999
};

// ---- global timer ----------------------------------------------------------------------------
inline constexpr uint64_t TIMECPU_NS_PER_COUNT = 3;

uint64_t timecpu_getHWticks();
uint64_t time_get_time_ns_u64();
uint32_t time_get_time_us();     // wraps at 32 bits
uint32_t time_get_time_100us();  // wraps at 32 bits
uint32_t time_get_time_ms();     // wraps at 32 bits
void timecpu_getTimeElapsed(struct timespec* out);

// Delta timer: the global-timer count at the start of an interval.
using timeDT_t = uint64_t;
void timeDT_Init(timeDT_t* dt);
uint64_t timeDT_GetElapsed_Ticks(timeDT_t* dt, uint8_t restart);
uint32_t timeDT_GetElapsed_us(timeDT_t* dt, uint8_t restart);
uint32_t timeDT_GetElapsed_ms(timeDT_t* dt, uint8_t restart);

// ---- monotonic application time and dates ---------------------------------------------------
void time_util_ini();
void clock_appltime(struct timespec* out);
void clock_difftime(const struct timespec* a, const struct timespec* b, struct timespec* out);
uint8_t check_if_leap_year(uint16_t year);
uint8_t conv_time_to_date(const struct timespec* t, DateTime_t* d);
// Normalises *d in place, then converts it; 0 for an impossible date.
uint8_t conv_date_to_time(DateTime_t* d, struct timespec* t);
// Period in ms of a raster index; -1 for the lap raster and unknown indices.
int raster2rate(uint32_t rasterIdx);

// ---- time-sync core "TSYN" -------------------------------------------------------------------

// Sync states (status bits 0-1).
inline constexpr int TSYN_STATE_UNKNOWN = 0;
inline constexpr int TSYN_STATE_NO_SIGNAL = 1;
inline constexpr int TSYN_STATE_SYNC_SIGNAL = 2;
inline constexpr int TSYN_STATE_FULL_SYNC = 3;

uint8_t time_init();
uint32_t time_getTimestamp();
int time_getSyncState();  // logs each change of state or external flag

uint32_t time_getVersion();
uint32_t time_getID();
uint32_t time_getGapErrorCnt();
uint32_t time_getGlitchesCnt();
uint32_t time_getPinLevel();
uint32_t time_getMaster();
uint32_t time_getQualitySignal();
uint32_t time_getQualitySync();
uint32_t time_getSignalFlag();
uint32_t time_getShortCircuitFlag();
uint32_t time_getExtSyncFlag();
uint32_t time_getTimestamp_reg();
uint32_t time_getSyncState_reg();
uint32_t time_getSyncXState();
uint32_t time_getTimeSteady();
uint32_t time_getNextGapTimestamp();

void time_putNextGapTimestamp(uint32_t ts);
void time_MrSetControl(uint8_t on);
void time_modeTest(uint8_t on);
void time_setSwitch(uint8_t on);
void time_switchIOPin(uint8_t on);
void time_spinLockNs(uint32_t ns);
void time_initTimeModule();
void time_initMrIsr();

// Publishes the core's state into the variables below (10 ms raster).
void timedistr_measdata_10ms();
