// Time base: global timer, monotonic application time, calendar dates, raster periods and the
// time-sync core "TSYN".
#include "frame/time_base.h"

#include "frame/cal_layout.h"

#include <atomic>

#include "frame/appl_param.h"
#include "frame/fpga_ipcore.h"
#include "frame/syslogx.h"
#include "platform/fpga/fpga.h"
#include "platform/rtos/rtos.h"

namespace {

// Kept as a signed 64-bit value so that products of days and seconds are formed in 64 bits; 2099
// is far beyond what 32-bit signed seconds can hold.
constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t SECS_PER_DAY = 86400;
constexpr uint16_t FIRST_YEAR = 1970;
constexpr uint16_t LAST_YEAR = 2099;
constexpr int64_t SECS_2100 = 4102444800;  // 2100-01-01 00:00:00

// Monotonic clock reading that clock_appltime subtracts from the present one. time_util_ini writes
// it and then raises applStartTaken, so a reader has to test the flag before using this value.
struct timespec applStart {};
std::atomic<bool> applStartTaken{false};

// Last state and external flag seen by time_getSyncState, shared by its callers. Whichever caller
// first meets a change logs it, and the others then find the new value already stored.
std::atomic<int> prevSyncState{0};
std::atomic<int> prevExtSync{0};

// Versions of the time-sync core accepted by this application (major.minor compared only).
constexpr uint32_t TSYN_ACCEPTED[] = {0x1010B, 0x10200, 0x10300, 0};

uint32_t tsynRead(uintptr_t offset) {
    return fpgaRead32(FPGA_TSYN_BASE + offset);
}

void tsynWrite(uintptr_t offset, uint32_t value) {
    fpgaWrite32(FPGA_TSYN_BASE + offset, value);
}

// Reads the register back before writing, so the control bits outside the mask keep their value.
// With bits 0xA, switching on turns 0x10 into 0x1A and switching off turns 0x1A back into 0x10.
void tsynControlBits(uint32_t bits, bool on) {
    uint32_t c = tsynRead(TSYN_REG_CONTROL);
    c = on ? (c | bits) : (c & ~bits);
    tsynWrite(TSYN_REG_CONTROL, c);
}

void tsynControlBit(unsigned bit, bool on) {
    tsynControlBits(1u << bit, on);
}

// Master mode and the sync line driver go together: a master drives the sync line, a follower
// must leave it free.
constexpr uint32_t TSYN_MASTER_AND_DRIVER = (1u << 1) | (1u << 3);

// The month must be 1 to 12, since it indexes the table directly. Callers bring it into that range
// first.
int daysInMonth(uint32_t year, uint32_t month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && check_if_leap_year(static_cast<uint16_t>(year))) {
        return 29;
    }
    return days[month - 1];
}

// Seconds from 1970-01-01 to 1 January of the given year, by adding up whole years. For 1972 it
// adds 365 + 365 days and returns 63072000; for 1970 the loop does not run and the result is 0.
int64_t yearStart(uint32_t year) {
    int64_t days = 0;
    for (uint32_t y = FIRST_YEAR; y < year; ++y) {
        days += check_if_leap_year(static_cast<uint16_t>(y)) ? 366 : 365;
    }
    return days * SECS_PER_DAY;
}

// Seconds from 1 January to the first day of the month. For March 2024 it adds 31 + 29 = 60 days,
// 5184000 s; January gives 0.
int64_t monthStartInYear(uint32_t year, uint32_t month) {
    int64_t days = 0;
    for (uint32_t m = 1; m < month; ++m) {
        days += daysInMonth(year, m);
    }
    return days * SECS_PER_DAY;
}

// Only the first impossible date in the life of the process is logged.
std::atomic<bool> dateErrorLogged{false};

// Prints the date as the caller passed it in, before any carry, so the log shows the input that
// was refused and not a half-normalised one.
void logDateRecord(const DateTime_t& d) {
    SYSLOGX_FLOOD(LOG_ERR_P,
                  "conv_date_to_time(): Year: %.4d, month: %.2d, day: %.2d, hour: %.2d, min.: "
                  "%.2d, sec.: %.2d, ms: %.3d",
                  d.YEAR, d.MONTH, d.DAY, d.HOUR, d.MINUTE, d.SECOND, d.MILLISECOND);
}

const char* syncStateName(int state) {
    switch (state) {
        case TSYN_STATE_FULL_SYNC:
            return "FULL_SYNC";
        case TSYN_STATE_SYNC_SIGNAL:
            return "SYNC_SIGNAL";
        case TSYN_STATE_NO_SIGNAL:
            return "NO_SIGNAL";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

// ---- global timer ----------------------------------------------------------------------------

uint64_t timecpu_getHWticks() {
    // A consistent reading: high, low, high again until both high readings agree.
    for (;;) {
        uint32_t hi = fpgaRead32(GTIMER_HIGH_ADDR);
        uint32_t lo = fpgaRead32(GTIMER_LOW_ADDR);
        // The low word may roll over between the reads. With high 5 and low just past 0xFFFFFFFF,
        // the pair would read as 5 and 0 while the true high word is 6, a jump back of 2^32 counts
        // or about 12.9 s. The second high reading then differs and the loop reads again.
        if (fpgaRead32(GTIMER_HIGH_ADDR) == hi) {
            return (static_cast<uint64_t>(hi) << 32) | lo;
        }
    }
}

// Nanoseconds since the counter's zero, at 3 ns a count: 1000 counts give 3000 ns. The shorter
// units below divide this 64-bit value before cutting it to 32 bits, so they run through the full
// 32-bit range before wrapping.
uint64_t time_get_time_ns_u64() {
    return timecpu_getHWticks() * TIMECPU_NS_PER_COUNT;
}

// Wraps after about 71.6 minutes. Differences of two readings stay right across one wrap when they
// are taken in uint32_t.
uint32_t time_get_time_us() {
    return static_cast<uint32_t>(time_get_time_ns_u64() / 1000u);
}

// Wraps after about 5 days. It comes from the processor's timer and is not tied to
// time_getTimestamp, which reads the time-sync core.
uint32_t time_get_time_100us() {
    return static_cast<uint32_t>(time_get_time_ns_u64() / 100000u);
}

// Wraps after about 49.7 days.
uint32_t time_get_time_ms() {
    return static_cast<uint32_t>(time_get_time_ns_u64() / 1000000u);
}

// Splits the global timer into seconds and nanoseconds. A null pointer is ignored, and the
// nanoseconds stay below one second because they are the remainder of the division.
void timecpu_getTimeElapsed(struct timespec* out) {
    if (out == nullptr) {
        return;
    }
    uint64_t ns = time_get_time_ns_u64();
    out->tv_sec = static_cast<time_t>(ns / NS_PER_S);
    out->tv_nsec = static_cast<long>(ns % NS_PER_S);
}

void timeDT_Init(timeDT_t* dt) {
    *dt = timecpu_getHWticks();
}

// Counts since the stored start. The start moves to the present only when restart is exactly 1;
// any other value leaves it, so later calls keep measuring from the same point. The same reading
// serves as the end of one interval and the start of the next, so chained intervals lose no
// counts.
uint64_t timeDT_GetElapsed_Ticks(timeDT_t* dt, uint8_t restart) {
    uint64_t now = timecpu_getHWticks();
    uint64_t elapsed = now - *dt;
    if (restart == 1) {
        *dt = now;
    }
    return elapsed;
}

// Rounds down: 500 counts are 1500 ns and give 1 us. With restart set to 1 the fraction dropped
// here is not carried into the next interval.
uint32_t timeDT_GetElapsed_us(timeDT_t* dt, uint8_t restart) {
    return static_cast<uint32_t>(timeDT_GetElapsed_Ticks(dt, restart) * TIMECPU_NS_PER_COUNT /
                                 1000u);
}

uint32_t timeDT_GetElapsed_ms(timeDT_t* dt, uint8_t restart) {
    return static_cast<uint32_t>(timeDT_GetElapsed_Ticks(dt, restart) * TIMECPU_NS_PER_COUNT /
                                 1000000u);
}

// ---- monotonic application time ---------------------------------------------------------------

void time_util_ini() {
    // To be called once at start-up, before the first clock_appltime, which until then reports
    // zero and logs an error.
    if (rtosClockGettime(CLOCK_MONOTONIC, &applStart) != 0) {
        syslogx(LOG_ERR_P, "time_util_ini: could not get application start time");
    }
    // The release store pairs with the acquire load in clock_appltime: a thread that sees true
    // also sees the finished applStart.
    applStartTaken.store(true, std::memory_order_release);
}

void clock_appltime(struct timespec* out) {
    if (out == nullptr) {
        return;
    }
    // The result is cleared before anything can fail, so a caller that gets no time reads 0 and
    // not an old or undefined value.
    out->tv_sec = 0;
    out->tv_nsec = 0;
    if (!applStartTaken.load(std::memory_order_acquire)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "clock_appltime: start time not set");
        return;
    }
    struct timespec now {};
    if (rtosClockGettime(CLOCK_MONOTONIC, &now) != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "clock_appltime: could not get time");
        return;
    }
    clock_difftime(&now, &applStart, out);
}

// Computes a minus b for normalised times. A negative difference is not returned: the result
// becomes 0 and a line is printed. With a null argument nothing is written to the result.
void clock_difftime(const struct timespec* a, const struct timespec* b, struct timespec* out) {
    if (a == nullptr || b == nullptr || out == nullptr) {
        return;
    }
    const int64_t as = static_cast<int32_t>(a->tv_sec);
    const int64_t bs = static_cast<int32_t>(b->tv_sec);
    if (as < bs || (as == bs && a->tv_nsec < b->tv_nsec)) {
        out->tv_sec = 0;
        out->tv_nsec = 0;
        rtp_printf("clock_difftime() calculated negative time \n");
        return;
    }
    int64_t sec = as - bs;
    long nsec = a->tv_nsec - b->tv_nsec;
    // Borrow one second when the nanoseconds go negative. 5.2 s minus 3.9 s first gives 2 s and
    // -700000000 ns, then 1 s and 300000000 ns.
    if (nsec < 0) {
        nsec += NS_PER_S;
        --sec;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_nsec = nsec;
}

// ---- dates -------------------------------------------------------------------------------------

uint8_t check_if_leap_year(uint16_t year) {
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

// Splits seconds since 1970 by taking off whole years, then whole months, then days and the time
// of day. Returns 0 and leaves the date untouched for null pointers, negative seconds or
// nanoseconds outside one second.
uint8_t conv_time_to_date(const struct timespec* t, DateTime_t* d) {
    if (t == nullptr || d == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "conv_time_to_date(): invalid parameter (NULL-)pointer");
        return 0;
    }
    if (t->tv_sec < 0 || t->tv_sec > SECS_2100 || t->tv_nsec < 0 || t->tv_nsec >= NS_PER_S) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "conv_time_to_date(): invalid parameter os_time->tv_sec: %.2lld or "
                      "os_time->tv_nsec: %ld",
                      static_cast<long long>(t->tv_sec), static_cast<long>(t->tv_nsec));
        return 0;
    }
    const int64_t secs = t->tv_sec;
    uint32_t year = FIRST_YEAR;
    int64_t start = 0;
    for (;;) {
        // Finds the year that holds the time, with its first second kept in the running start. The
        // comparison is strict, so 31536000, the first second of 1971, already counts to 1971 and
        // not to the end of 1970.
        int64_t next =
            start + (check_if_leap_year(static_cast<uint16_t>(year)) ? 366 : 365) * SECS_PER_DAY;
        if (year == LAST_YEAR + 1 || next > secs) {
            break;
        }
        start = next;
        ++year;
    }
    int64_t inYear = secs - start;
    uint32_t month = 1;
    // Take off whole months while the rest reaches into the next one. For 2678401 s, January's
    // 2678400 s come off, which leaves month 2 and 1 s, so the date is 1 February, 00:00:01. The
    // test against 12 comes first and keeps the month within the table.
    while (month < 12 && inYear >= daysInMonth(year, month) * SECS_PER_DAY) {
        inYear -= daysInMonth(year, month) * SECS_PER_DAY;
        ++month;
    }
    d->YEAR = static_cast<uint16_t>(year);
    d->MONTH = static_cast<uint16_t>(month);
    // The quotient counts full days since the start of the month, while calendar days begin at 1.
    d->DAY = static_cast<uint16_t>(inYear / SECS_PER_DAY + 1);
    int64_t rem = inYear % SECS_PER_DAY;
    d->HOUR = static_cast<uint16_t>(rem / 3600);
    d->MINUTE = static_cast<uint16_t>((rem % 3600) / 60);
    d->SECOND = static_cast<uint16_t>(rem % 60);
    // Rounds down to whole milliseconds: 1999999 ns becomes 1 ms. Converting back with
    // conv_date_to_time therefore loses the part below a millisecond.
    d->MILLISECOND = static_cast<uint16_t>(t->tv_nsec / 1000000);
    return 1;
}

// Accepts fields beyond their normal range and carries them upward, then adds up the seconds. Both
// outputs are written only once the whole date has been accepted, so after a return of 0 the
// caller's date and time are as they were.
uint8_t conv_date_to_time(DateTime_t* d, struct timespec* t) {
    if (d == nullptr || t == nullptr) {
        if (!dateErrorLogged.exchange(true)) {
            SYSLOGX_FLOOD(LOG_ERR_P, "conv_date_to_time(): invalid parameter (NULL-)pointer");
        }
        return 0;
    }
    // Copy for the log, taken before the carries change the working values.
    const DateTime_t given = *d;
    // 32-bit working copies: carries of large u16 fields never wrap.
    uint32_t ms = d->MILLISECOND, sec = d->SECOND, min = d->MINUTE, hour = d->HOUR;
    uint32_t day = d->DAY, month = d->MONTH, year = d->YEAR;

    // Carry from the smallest unit upward; each step needs the carry of the one before. 23:59:59
    // with 1000 ms becomes second 60, then minute 60, then hour 24, and ends as 00:00:00 on the
    // next day.
    sec += ms / 1000;
    ms %= 1000;
    min += sec / 60;
    sec %= 60;
    hour += min / 60;
    min %= 60;
    day += hour / 24;
    hour %= 24;

    // Logs the date as given and yields the 0 that the caller returns. It is reached only from the
    // branches that have just won dateErrorLogged.
    auto fail = [&given]() -> uint8_t {
        logDateRecord(given);
        return 0;
    };
    // Tested after the hour carry, so day 0 with hour 24 has already become day 1 and passes.
    if (day == 0) {
        if (!dateErrorLogged.exchange(true)) {
            SYSLOGX_FLOOD(LOG_ERR_P, "conv_date_to_time(): invalid parameter date_vqs->DAY: %.2d",
                          static_cast<int>(day));
            return fail();
        }
        return 0;
    }
    // Month 0 has no days: refused like day 0 (it would index before the month table).
    if (month == 0) {
        if (!dateErrorLogged.exchange(true)) {
            SYSLOGX_FLOOD(LOG_ERR_P, "conv_date_to_time(): invalid parameter date_vqs->MONTH: %.2d",
                          static_cast<int>(month));
            return fail();
        }
        return 0;
    }
    // Months are counted from 0 for the division, so 12 stays December. Month 14 of 2023 gives 13
    // / 12 = 1 year more and 13 % 12 + 1 = 2, which is February 2024. The lower year limit is
    // tested after this, so month 13 of 1969 is accepted as January 1970.
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    if (year < FIRST_YEAR) {
        if (!dateErrorLogged.exchange(true)) {
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "conv_date_to_time(): invalid parameter date_vqs->YEAR: %d, first "
                          "possible year is: %d.",
                          static_cast<int>(year), FIRST_YEAR);
            return fail();
        }
        return 0;
    }
    // Hand surplus days to the following months: 40 January becomes 9 February, and 30 February
    // 2024 becomes 1 March. The year limit ends the loop for huge day counts, and the test below
    // then refuses the date.
    while (year <= LAST_YEAR && day > static_cast<uint32_t>(daysInMonth(year, month))) {
        day -= static_cast<uint32_t>(daysInMonth(year, month));
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    if (year > LAST_YEAR) {
        if (!dateErrorLogged.exchange(true)) {
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "conv_date_to_time(): invalid parameter date_vqs->YEAR: %d, max. year "
                          "is %d",
                          static_cast<int>(year), LAST_YEAR);
            return fail();
        }
        return 0;
    }
    d->YEAR = static_cast<uint16_t>(year);
    d->MONTH = static_cast<uint16_t>(month);
    d->DAY = static_cast<uint16_t>(day);
    d->HOUR = static_cast<uint16_t>(hour);
    d->MINUTE = static_cast<uint16_t>(min);
    d->SECOND = static_cast<uint16_t>(sec);
    d->MILLISECOND = static_cast<uint16_t>(ms);
    // Sum of whole years, whole months, full days before this one and the time of day. 1970-02-01
    // 00:00:01 gives 31 days or 2678400 s, plus 1.
    t->tv_sec = static_cast<time_t>(yearStart(year) + monthStartInYear(year, month) +
                                    (day - 1) * SECS_PER_DAY + hour * 3600 + min * 60 + sec);
    t->tv_nsec = static_cast<long>(ms) * 1000000;
    return 1;
}

// Indices 0 to 9 come from the table, 10 maps to 1 ms and 12 to 6000 ms. Index 11 and everything
// above 12 give -1, so a caller has to test for that before dividing by the period.
int raster2rate(uint32_t rasterIdx) {
    static constexpr int rates[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    if (rasterIdx < 10) {
        return rates[rasterIdx];
    }
    if (rasterIdx == 10) {
        return 1;
    }
    if (rasterIdx == 12) {
        return 6000;
    }
    return -1;
}

// ---- time-sync core
// ------------------------------------------------------------------------------

uint8_t time_init() {
    // Both the core's identity and its version have to match; callers should not use the core
    // after a return of 0.
    if (fpga_IPCoreCompatibilityCheckMult(time_getID(), TSYN_ID, time_getVersion(),
                                          TSYN_ACCEPTED) == 1) {
        return 1;
    }
    SYSLOGX_FLOOD(LOG_ERR_P, "time_init: Wrong TIME module");
    return 0;
}

uint32_t time_getTimestamp() {
    return tsynRead(TSYN_REG_TIMESTAMP);
}

int time_getSyncState() {
    // State, external flag and the quality values in the log come from this one reading, so they
    // belong to the same moment.
    const uint32_t status = tsynRead(TSYN_REG_STATUS);
    const int state = static_cast<int>(status & 0x3u);
    const int ext = static_cast<int>((status >> 2) & 1u);
    // Both exchanges run before the test. Placed inside the || expression, the second would be
    // skipped whenever the state had changed, and the old external flag would cause a second log
    // entry on the next call.
    const bool stateChanged = prevSyncState.exchange(state) != state;
    const bool extChanged = prevExtSync.exchange(ext) != ext;
    if (stateChanged || extChanged) {
        syslogx(LOG_DEBUG_P, "syncState %s%s at LocTime %d, q signal %d signal %d q sync %d",
                ext ? "EXT_" : "", syncStateName(state), static_cast<int>(time_getTimestamp()),
                static_cast<int>((status >> 20) & 0x3Fu), static_cast<int>((status >> 16) & 1u),
                static_cast<int>((status >> 4) & 0xFu));
    }
    return state;
}

uint32_t time_getVersion() {
    return tsynRead(TSYN_REG_VERSION);
}
uint32_t time_getID() {
    return tsynRead(TSYN_REG_ID);
}
// The error register holds two counters: the top 4 bits are the gap errors, 0 to 15, and the lower
// 28 bits are the glitches.
uint32_t time_getGapErrorCnt() {
    return tsynRead(TSYN_REG_ERRCNT) >> 28;
}
uint32_t time_getGlitchesCnt() {
    return tsynRead(TSYN_REG_ERRCNT) & 0x0FFFFFFFu;
}
uint32_t time_getPinLevel() {
    return (tsynRead(TSYN_REG_STATUS) >> 3) & 1u;
}
uint32_t time_getMaster() {
    return (tsynRead(TSYN_REG_CONTROL) >> 1) & 1u;
}
uint32_t time_getQualitySignal() {
    return (tsynRead(TSYN_REG_STATUS) >> 20) & 0x3Fu;
}
uint32_t time_getQualitySync() {
    return (tsynRead(TSYN_REG_STATUS) >> 4) & 0xFu;
}
uint32_t time_getSignalFlag() {
    return (tsynRead(TSYN_REG_STATUS) >> 16) & 1u;
}
uint32_t time_getShortCircuitFlag() {
    return (tsynRead(TSYN_REG_STATUS) >> 17) & 1u;
}
uint32_t time_getExtSyncFlag() {
    return (tsynRead(TSYN_REG_STATUS) >> 2) & 1u;
}
uint32_t time_getTimestamp_reg() {
    return tsynRead(TSYN_REG_TS_LATCH);
}
// Same two bits as time_getSyncState, but without touching the remembered state or logging, which
// suits the 1 ms caller.
uint32_t time_getSyncState_reg() {
    return tsynRead(TSYN_REG_STATUS) & 0x3u;
}
// State in bits 0 and 1, external flag as 4, all from one reading. Full sync (3) with the external
// flag gives 7, the largest value possible.
uint32_t time_getSyncXState() {
    const uint32_t status = tsynRead(TSYN_REG_STATUS);
    return (status & 0x3u) + (((status >> 2) & 1u) ? 4u : 0u);
}
uint32_t time_getTimeSteady() {
    return tsynRead(TSYN_REG_STEADY);
}
uint32_t time_getNextGapTimestamp() {
    return tsynRead(TSYN_REG_NEXTGAP_RD);
}

void time_putNextGapTimestamp(uint32_t ts) {
    tsynWrite(TSYN_REG_NEXTGAP_WR, ts);
}
void time_MrSetControl(uint8_t on) {
    tsynControlBits(TSYN_MASTER_AND_DRIVER, on != 0);
}
void time_modeTest(uint8_t on) {
    tsynControlBits(TSYN_MASTER_AND_DRIVER, on != 0);
}
// Switches the sync line driver alone and leaves master mode as it is, unlike time_MrSetControl,
// which moves both bits together.
void time_setSwitch(uint8_t on) {
    tsynControlBit(3, on != 0);
}
void time_switchIOPin(uint8_t on) {
    tsynControlBit(4, on != 0);
}

// Busy wait on the core's fine counter, 20 ns a count: 10000 ns are 500 counts, and less than 20
// ns returns at once. The unsigned difference stays right when the counter wraps during the wait.
void time_spinLockNs(uint32_t ns) {
    const uint32_t counts = ns / 20u;
    const uint32_t start = tsynRead(TSYN_REG_FINE);
    while (tsynRead(TSYN_REG_FINE) - start < counts) {
    }
}

void time_initTimeModule() {
    // A core already in master mode is left running, so a repeated call does not interrupt its
    // time.
    if ((tsynRead(TSYN_REG_CONTROL) & (1u << 1)) != 0) {
        return;
    }
    // Restart the core, then put it into master mode.
    tsynControlBit(2, false);
    time_spinLockNs(10000);
    tsynControlBit(2, true);
    tsynControlBit(1, true);
}

void time_initMrIsr() {
    // The queue name is the one timeserv_init opens for the master task. The connection is made
    // before the interrupt is enabled, and the enable register is read back first so that its
    // other bits survive.
    RtpManUsrIntr_Connect(TSYN_SYNC_IRQ, "/MQ_TsMr", 0, FPGA_TSYN_BASE + TSYN_REG_IRQ_SOURCE, 0, 2);
    tsynWrite(TSYN_REG_IRQ_ENABLE, tsynRead(TSYN_REG_IRQ_ENABLE) | (1u << 1));
}

void timedistr_measdata_10ms() {
    // The values come from separate register readings and may be a moment apart. The state is
    // taken through time_getSyncState, so this raster also notices and logs changes of state.
    cal_ts_value() = time_getTimestamp();
    cal_ts_steady() = time_getTimeSteady();
    cal_ts_gaperrcnt() = static_cast<uint8_t>(time_getGapErrorCnt());
    cal_ts_glcnt() = time_getGlitchesCnt();
    cal_ts_state() = static_cast<uint8_t>(time_getSyncState());
    cal_ts_qsignal() = static_cast<uint8_t>(time_getQualitySignal());
    cal_ts_qsync() = static_cast<uint8_t>(time_getQualitySync());
    cal_ts_extsync() = static_cast<uint8_t>(time_getExtSyncFlag());
    cal_ts_signal() = static_cast<uint8_t>(time_getSignalFlag());
    cal_ts_short_circ() = static_cast<uint8_t>(time_getShortCircuitFlag());
    cal_ts_pinlevel() = static_cast<uint8_t>(time_getPinLevel());
    cal_ts_master() = static_cast<uint8_t>(time_getMaster());
}
