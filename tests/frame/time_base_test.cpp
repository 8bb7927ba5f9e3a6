// Time base: dates, raster periods, timespec arithmetic, the global timer and the time-sync core.
#include "frame/time_base.h"
#include "frame/cal_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/syslog_capture.h"

namespace {

// The tests check date conversion against tables and the C library, then raster periods, time
// differences, the application clock and the time-sync core. What happens once per process, such
// as the first date error or the unset start time, is tested in a child process that reports
// through its exit code. The core tests set register contents through the fpgaKnob calls, read
// them back with the time_ functions, and reset the knobs before and after each test. Dates are
// compared as text made here, so a mismatch prints the whole date.
std::string dateText(const DateTime_t& d) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.YEAR, d.MONTH, d.DAY, d.HOUR,
             d.MINUTE, d.SECOND, d.MILLISECOND);
    return buf;
}

TEST(TimeBaseDates, LeapYears) {
    // Century years decide the rule: 1900 and 2100 divide by 100 but not by 400 and are common
    // years, while 2000 and 2400 are leap years.
    const struct {
        uint16_t year;
        uint8_t leap;
    } cases[] = {{1970, 0}, {1972, 1}, {1900, 0}, {2000, 1}, {2023, 0},
                 {2024, 1}, {2096, 1}, {2099, 0}, {2100, 0}, {2400, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(check_if_leap_year(c.year), c.leap) << c.year;
    }
}

TEST(TimeBaseDates, TimeToDateTable) {
    // The last second accepted is 4102444800, the first of 2100, and one more is refused.
    // Nanoseconds must lie in 0 to 999999999 and are cut to milliseconds, not rounded: 999999999
    // gives 999, so the date never runs into the next second.
    const struct {
        long long sec;
        long nsec;
        uint8_t ok;
        const char* date;
    } cases[] = {
        {0, 0, 1, "1970-01-01 00:00:00.000"},
        {951782400, 0, 1, "2000-02-29 00:00:00.000"},
        {951868800, 0, 1, "2000-03-01 00:00:00.000"},
        {1709251199, 999999999, 1, "2024-02-29 23:59:59.999"},
        {1735689599, 123456789, 1, "2024-12-31 23:59:59.123"},
        {4102444799, 0, 1, "2099-12-31 23:59:59.000"},
        {4102444800, 0, 1, "2100-01-01 00:00:00.000"},
        {4102444801, 0, 0, ""},
        {-1, 0, 0, ""},
        {0, 1000000000, 0, ""},
        {0, -1, 0, ""},
    };
    SyslogCapture::startService();
    for (const auto& c : cases) {
        struct timespec t {};
        t.tv_sec = static_cast<time_t>(c.sec);
        t.tv_nsec = c.nsec;
        DateTime_t d{};
        EXPECT_EQ(conv_time_to_date(&t, &d), c.ok) << c.sec;
        // For a refused time only the return value is checked, not what is left in the date.
        if (c.ok) {
            EXPECT_EQ(dateText(d), c.date) << c.sec;
        }
    }
    EXPECT_EQ(conv_time_to_date(nullptr, nullptr), 0);
}

// Every day of the range, both ways, against the C library's UTC conversion.
TEST(TimeBaseDates, EveryDayAgreesWithGmtime) {
    // A step is one day, one hour, one minute and one second, so the time of day moves along with
    // the date: 00:00:00, 01:01:01, 02:02:02 and so on. The loop ends before the first second of
    // 2100 because conv_date_to_time refuses that year, though the other direction still accepts
    // its first second.
    for (long long sec = 0; sec < 4102444800LL; sec += 86400 + 3661) {
        struct timespec t {};
        t.tv_sec = static_cast<time_t>(sec);
        DateTime_t d{};
        ASSERT_EQ(conv_time_to_date(&t, &d), 1);
        time_t tt = static_cast<time_t>(sec);
        struct tm tm {};
        gmtime_r(&tt, &tm);
        // gmtime_r counts years from 1900 and months from 0, hence the added 1900 and 1.
        ASSERT_EQ(d.YEAR, tm.tm_year + 1900) << sec;
        ASSERT_EQ(d.MONTH, tm.tm_mon + 1) << sec;
        ASSERT_EQ(d.DAY, tm.tm_mday) << sec;
        ASSERT_EQ(d.HOUR, tm.tm_hour) << sec;
        ASSERT_EQ(d.MINUTE, tm.tm_min) << sec;
        ASSERT_EQ(d.SECOND, tm.tm_sec) << sec;
        struct timespec back {};
        // The date just produced goes back through the inverse conversion and must give the same
        // second.
        ASSERT_EQ(conv_date_to_time(&d, &back), 1);
        ASSERT_EQ(back.tv_sec, t.tv_sec);
    }
}

TEST(TimeBaseDates, DateToTimeNormalisesAndRefuses) {
    // Values that are too large carry into the next field: 1000 ms at the end of 2023 runs through
    // to 2024-01-01, month 24 of 2023 is December 2024, and 65535 s are 18 h 12 min 15 s. Month 0
    // and day 0 are refused, as is a date outside 1970 to 2099, whether given that way or reached
    // only by the carry.
    const struct {
        DateTime_t in;
        uint8_t ok;
        long long sec;
        long nsec;
        const char* normalised;
    } cases[] = {
        {{2024, 1, 31, 24, 0, 0, 0}, 1, 1706745600, 0, "2024-02-01 00:00:00.000"},
        {{2023, 2, 29, 0, 0, 0, 0}, 1, 1677628800, 0, "2023-03-01 00:00:00.000"},
        {{2024, 2, 29, 0, 0, 0, 0}, 1, 1709164800, 0, "2024-02-29 00:00:00.000"},
        {{1970, 1, 1, 0, 0, 0, 0}, 1, 0, 0, "1970-01-01 00:00:00.000"},
        {{2099, 12, 31, 23, 59, 59, 999}, 1, 4102444799, 999000000, "2099-12-31 23:59:59.999"},
        {{2023, 12, 31, 23, 59, 59, 1000}, 1, 1704067200, 0, "2024-01-01 00:00:00.000"},
        {{2023, 13, 1, 0, 0, 0, 0}, 1, 1704067200, 0, "2024-01-01 00:00:00.000"},
        {{2023, 24, 1, 0, 0, 0, 0}, 1, 1733011200, 0, "2024-12-01 00:00:00.000"},
        {{2023, 1, 1, 0, 0, 65535, 0}, 1, 1672531200 + 65535, 0, "2023-01-01 18:12:15.000"},
        {{2023, 0, 1, 0, 0, 0, 0}, 0, 0, 0, nullptr},     // month 0
        {{2023, 5, 0, 0, 0, 0, 0}, 0, 0, 0, nullptr},     // day 0
        {{1969, 12, 31, 0, 0, 0, 0}, 0, 0, 0, nullptr},   // before the range
        {{2100, 1, 1, 0, 0, 0, 0}, 0, 0, 0, nullptr},     // after the range
        {{2099, 12, 32, 0, 0, 0, 0}, 0, 0, 0, nullptr},   // carried out of the range
        {{2099, 12, 31, 24, 0, 0, 0}, 0, 0, 0, nullptr},  // carried out of the range
    };
    // A refused date can write to the log, so the service is started before the table is run.
    SyslogCapture::startService();
    for (const auto& c : cases) {
        // conv_date_to_time writes the normalised date back into its argument, so it gets a copy
        // and the table row stays as it was.
        DateTime_t d = c.in;
        struct timespec t {};
        SCOPED_TRACE(dateText(c.in));
        ASSERT_EQ(conv_date_to_time(&d, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(static_cast<long long>(t.tv_sec), c.sec);
            EXPECT_EQ(t.tv_nsec, c.nsec);
            EXPECT_EQ(dateText(d), c.normalised);
        }
    }
}

// Only the first impossible date of the process is logged: its message and the record line.
int firstDateErrorChild() {
    SyslogCapture::startService();
    SyslogCapture::reset();
    // Month 0 is the first error and is logged with two records. Day 0 below is also refused but
    // must add nothing, so exactly these two texts are expected.
    DateTime_t d{2023, 0, 1, 0, 0, 0, 0};
    struct timespec t {};
    conv_date_to_time(&d, &t);
    DateTime_t e{2023, 5, 0, 0, 0, 0, 0};
    conv_date_to_time(&e, &t);
    const std::vector<std::string> expected = {
        "conv_date_to_time(): invalid parameter date_vqs->MONTH: 00",
        "conv_date_to_time(): Year: 2023, month: 00, day: 01, hour: 00, min.: 00, sec.: 00, ms: "
        "000"};
    return SyslogCapture::texts() == expected ? 0 : 1;
}

TEST(TimeBaseDates, OnlyTheFirstDateErrorIsLogged) {
    // The table test above also converts impossible dates. In a shared process it could already
    // have used up the one report.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
    EXPECT_EXIT(std::exit(firstDateErrorChild()), ::testing::ExitedWithCode(0), "");
}

TEST(TimeBaseRates, Raster2Rate) {
    // The index selects the period. 11, 13 and whatever lies past the table give -1, and index 10
    // gives 1 again, so the values do not simply rise with the index.
    const int expected[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 1, -1, 6000, -1};
    for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        EXPECT_EQ(raster2rate(i), expected[i]) << i;
    }
    // The largest unsigned value must be refused too, which a signed comparison of the index would
    // miss.
    EXPECT_EQ(raster2rate(0xFFFFFFFFu), -1);
}

TEST(TimeBaseClock, DiffTime) {
    PrintCapture out;
    // The result is a minus b, with a borrow where needed: 5 s 100 ns less 4 s 200 ns is 0 s
    // 999999900 ns. A negative difference gives zero and a printed line, even if only the
    // nanoseconds are smaller.
    const struct {
        struct timespec a, b, out;
        bool negative;
    } cases[] = {
        {{5, 100}, {4, 200}, {0, 999999900}, false},
        {{5, 300}, {4, 200}, {1, 100}, false},
        {{4, 0}, {4, 0}, {0, 0}, false},
        {{4, 0}, {5, 0}, {0, 0}, true},
        {{4, 100}, {4, 200}, {0, 0}, true},
    };
    for (const auto& c : cases) {
        out.clear();
        // Filled with 77 so that a field left unwritten shows, above all in the negative cases
        // where zero is expected.
        struct timespec r {
            77, 77
        };
        clock_difftime(&c.a, &c.b, &r);
        EXPECT_EQ(r.tv_sec, c.out.tv_sec);
        EXPECT_EQ(r.tv_nsec, c.out.tv_nsec);
        EXPECT_EQ(out.text(), c.negative ? "clock_difftime() calculated negative time \n" : "");
    }
}

// The application time runs from time_util_ini on the layer's clock (virtual here).
int applicationTimeChild() {
    // Each return value names the step that failed, from 1 to 4. Virtual time is switched on
    // before time_util_ini, so the start time is taken from the same clock that vtAdvance moves.
    SyslogCapture::startService();
    SyslogCapture::reset();
    rtosUseVirtualTime(true);
    struct timespec t {
        9, 9
    };
    clock_appltime(&t);
    const std::vector<std::string> notSetLog = {"clock_appltime: start time not set"};
    // Before the start time is set, the call must overwrite the 9s with zero and log one message.
    if (t.tv_sec != 0 || t.tv_nsec != 0 || SyslogCapture::texts() != notSetLog) {
        return 1;
    }
    time_util_ini();
    // Both reference points are taken before the clock is advanced, so each later difference
    // covers the same 1500 ms.
    const uint32_t ms0 = time_get_time_ms();
    timeDT_t dt;
    timeDT_Init(&dt);
    vtAdvance(1500);
    clock_appltime(&t);
    if (t.tv_sec != 1 || t.tv_nsec != 500000000) {
        return 2;
    }
    const uint32_t ms = time_get_time_ms() - ms0;
    const uint32_t us = timeDT_GetElapsed_us(&dt, 1);
    // One unit less than the full 1500 ms or 1500000 us is accepted, to allow for rounding in the
    // two readings.
    if (ms < 1499 || ms > 1500 || us < 1499999 || us > 1500000) {
        return 3;
    }
    // The call with 1 above restarted the measurement. As the virtual clock has not been advanced
    // since, almost nothing may have elapsed.
    return timeDT_GetElapsed_us(&dt, 0) < 10 ? 0 : 4;
}

TEST(TimeBaseClock, ApplicationTimeAndGlobalTimer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(applicationTimeChild()), ::testing::ExitedWithCode(0), "");
}

class TsynTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        fpgaKnobsReset();
        SyslogCapture::reset();
    }
    void TearDown() override { fpgaKnobsReset(); }
};

TEST_F(TsynTest, SyncStateChangesAreLoggedOncePerChange) {
    // The last reported state may come from an earlier test. Reading state 1 once and dropping
    // whatever that logs gives the table a known start.
    TsynSyncFields f;
    f.state = 1;
    fpgaKnobTsynSync(f);
    time_getSyncState();
    SyslogCapture::drain();

    // A record is due when either the state or the external flag differs from the step before: 3
    // without the flag to 3 with it is a change, while the same pair again is not. The return
    // value is the state alone, without the flag.
    struct Step {
        unsigned state;
        bool ext;
        const char* logged;  // nullptr: nothing
    } steps[] = {
        {1, false, nullptr},
        {3, false, "syncState FULL_SYNC"},
        {3, false, nullptr},
        {3, true, "syncState EXT_FULL_SYNC"},
        {3, true, nullptr},
        {2, true, "syncState EXT_SYNC_SIGNAL"},
        {0, false, "syncState UNKNOWN"},
        {1, false, "syncState NO_SIGNAL"},
    };
    for (const auto& s : steps) {
        f.state = s.state;
        f.extSync = s.ext;
        f.qualitySignal = 17;
        f.signal = true;
        f.qualitySync = 9;
        fpgaKnobTsynSync(f);
        EXPECT_EQ(time_getSyncState(), static_cast<int>(s.state));
        auto recs = SyslogCapture::drain();
        if (s.logged == nullptr) {
            EXPECT_TRUE(recs.empty()) << s.state << " " << s.ext;
            continue;
        }
        ASSERT_EQ(recs.size(), 1u) << s.logged;
        EXPECT_EQ(recs[0].priority, LOG_DEBUG_P);
        // rfind from position 0 tests for a prefix. The local time behind it varies and is not
        // compared.
        EXPECT_EQ(recs[0].text.rfind(std::string(s.logged) + " at LocTime ", 0), 0u)
            << recs[0].text;
        EXPECT_NE(recs[0].text.find(", q signal 17 signal 1 q sync 9"), std::string::npos)
            << recs[0].text;
    }
}

TEST_F(TsynTest, FieldReadersAndPublishedVariables) {
    // state 3, ext, pin, sync quality 0xA, signal, short circuit, signal quality 0x2B
    const uint32_t status =
        0x3u | 0x4u | 0x8u | (0xAu << 4) | (1u << 16) | (1u << 17) | (0x2Bu << 20);
    // The word is 0x02B300AF. The wider fields hold values of their own, so a reader with a wrong
    // shift or mask returns a different number.
    fpgaKnobTsynStatusWord(status);
    fpgaKnobTsynErrors(0x0ABCDEF, 0x7);
    fpgaKnobTsynNextGap(0x1234);
    fpgaKnobTsynLatched(0x5678);
    EXPECT_EQ(time_getID(), TSYN_ID);
    EXPECT_EQ(time_getSyncState_reg(), 3u);
    // The extended state is the two state bits together with the external flag above them: 3 + 4 =
    // 7.
    EXPECT_EQ(time_getSyncXState(), 7u);
    EXPECT_EQ(time_getExtSyncFlag(), 1u);
    EXPECT_EQ(time_getPinLevel(), 1u);
    EXPECT_EQ(time_getQualitySync(), 0xAu);
    EXPECT_EQ(time_getSignalFlag(), 1u);
    EXPECT_EQ(time_getShortCircuitFlag(), 1u);
    EXPECT_EQ(time_getQualitySignal(), 0x2Bu);
    EXPECT_EQ(time_getGlitchesCnt(), 0x0ABCDEFu);
    EXPECT_EQ(time_getGapErrorCnt(), 0x7u);
    EXPECT_EQ(time_getNextGapTimestamp(), 0x1234u);
    EXPECT_EQ(time_getTimestamp_reg(), 0x5678u);
    EXPECT_EQ(time_getMaster(), 0u);

    // This call copies the core's fields into the cal_ts_ variables, so it has to come before they
    // are read.
    timedistr_measdata_10ms();
    EXPECT_EQ(cal_ts_state(), 3);
    EXPECT_EQ(cal_ts_extsync(), 1);
    EXPECT_EQ(cal_ts_pinlevel(), 1);
    EXPECT_EQ(cal_ts_qsync(), 0xA);
    EXPECT_EQ(cal_ts_signal(), 1);
    EXPECT_EQ(cal_ts_short_circ(), 1);
    EXPECT_EQ(cal_ts_qsignal(), 0x2B);
    EXPECT_EQ(cal_ts_glcnt(), 0x0ABCDEFu);
    EXPECT_EQ(cal_ts_gaperrcnt(), 7);
    EXPECT_EQ(cal_ts_master(), 0);

    fpgaKnobTsynOffset(1000);
    const uint32_t ts = time_getTimestamp();
    // The counter keeps running, so only lower bounds are tested: at least the offset at first,
    // and at least 500 more after the jump.
    EXPECT_GE(ts, 1000u);
    fpgaKnobTsynJump(500);
    EXPECT_GE(time_getTimestamp(), ts + 500);
}

TEST_F(TsynTest, CoreVersionsAccepted) {
    // The upper twelve bits decide: 0x101 to 0x103 are accepted whatever the lower digits are,
    // while 0x100, 0x104 and 0x203 are not. The last row has an accepted version but a foreign id.
    const struct {
        uint32_t id;
        uint32_t version;
        uint8_t ok;
    } cases[] = {
        {TSYN_ID, 0x1010B000, 1}, {TSYN_ID, 0x10100FFF, 1},    {TSYN_ID, 0x10200000, 1},
        {TSYN_ID, 0x103005A3, 1}, {TSYN_ID, 0x10400000, 0},    {TSYN_ID, 0x10000000, 0},
        {TSYN_ID, 0x20300000, 0}, {0x6B6C3131, 0x10300000, 0},
    };
    for (const auto& c : cases) {
        fpgaKnobTsynIdent(c.id, c.version);
        EXPECT_EQ(time_init(), c.ok) << std::hex << c.version;
    }
}

TEST_F(TsynTest, MasterModeAndControlBits) {
    time_initTimeModule();
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_CONTROL) & 0x6u, 0x6u);
    EXPECT_EQ(time_getMaster(), 1u);
    time_switchIOPin(1);
    time_setSwitch(1);
    // 0x06 from the module start, 0x08 from the switch and 0x10 from the pin add up to 0x1E.
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_CONTROL) & 0x1Eu, 0x1Eu);
    time_switchIOPin(0);
    time_MrSetControl(0);  // a follower leaves the sync line free
    // The mask 0x1A covers bits 0x02, 0x08 and 0x10, which must all be off. Bit 0x04 is left out
    // of this check.
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_CONTROL) & 0x1Au, 0x00u);

    // Each writer from a cleared control register: the bits it sets, and none left after off.
    const struct {
        const char* name;
        void (*write)(uint8_t);
        uint32_t bits;
    } writers[] = {
        {"time_MrSetControl", time_MrSetControl, 0x0Au},
        {"time_modeTest", time_modeTest, 0x0Au},
        {"time_setSwitch", time_setSwitch, 0x08u},
        {"time_switchIOPin", time_switchIOPin, 0x10u},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        // Bit 0x04 belongs to none of the four writers. It is set beforehand to show that each one
        // changes its own bits and keeps the rest, both switching on and off.
        fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_CONTROL, 0x4u);
        w.write(1);
        EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_CONTROL), 0x4u | w.bits);
        w.write(0);
        EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_CONTROL), 0x4u);
    }
    time_putNextGapTimestamp(0xCAFE);
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_NEXTGAP_WR), 0xCAFEu);
    time_spinLockNs(20000);  // returns: the fine counter moves
}

// The time master's sync-pulse interrupt reaches "/MQ_TsMr" through the kernel.
TEST_F(TsynTest, SyncPulseInterruptReachesTheQueue) {
    // The queue is created before the interrupt is set up, so the pulse finds it in place. One
    // message is 4 bytes, which is also what msgQReceive must return.
    MSG_Q_ID q = msgQOpen("/MQ_TsMr", 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(q, nullptr);
    time_initMrIsr();
    EXPECT_EQ(kernelInterruptQueue(TSYN_SYNC_IRQ), "/MQ_TsMr");
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_IRQ_ENABLE) & 0x2u, 0x2u);
    ASSERT_TRUE(fpgaKnobTsynSyncPulse());
    uint32_t msg = 0;
    EXPECT_EQ(msgQReceive(q, &msg, sizeof msg, 1000), 4);
    // The message carries the same bit, 0x2, that was enabled in the interrupt register.
    EXPECT_EQ(msg & 0x2u, 0x2u);
    // The interrupt is detached first, so that no pulse is sent to a queue that is being closed.
    kernelInterruptReset();
    msgQClose(q);
    msgQUnlink("/MQ_TsMr");
}

}  // namespace
