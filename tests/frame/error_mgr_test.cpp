// Error memory against the real NVRAM store of a private unit root, with a recording event
// logger in place of the logging subsystem.
#include "frame/error_mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/seram.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

// Drives the error memory through its calls and checks the records, signals, events and NVRAM
// items that result. The fixture empties the NVRAM image, opens the store, installs recordEvent
// and supplyGood as peers and only then starts the error memory. Tests report faults by path
// index, let time pass by running the 100 ms and 1000 ms functions themselves or from a task, and
// read back through records(). Events gather in one shared list until takeEvents() empties it.
// What has to outlast a restart must first be stored, by the 1000 ms function or by the shutdown.
void kernelServiceNvram();

namespace {

// Owns copies of everything passed to recordEvent, so an event can be examined long after the
// reporting call has returned.
struct Event {
    std::vector<uint8_t> record;
    std::string path;
    std::string type;
};

// Guards events, because the load test reports faults from several tasks at once and each accepted
// report ends up in recordEvent.
SEM_ID eventsLock = semMCreate(0);
std::vector<Event> events;
// Runs on across tests and is not reset by SetUp. An interval of 97 therefore starts at an
// arbitrary phase, while an interval of 1 hits each event.
std::atomic<int> eventCalls{0};
// Every n-th event reports an overload of the event source into the error memory, as the
// event logger does when its queue overflows (0: never).
std::atomic<int> reportOverloadEvery{0};
std::atomic<uint8_t> powerGood{1};

// Stores the event under the lock and gives the lock back before it may report an overload. That
// report enters the error memory again from inside the event call. It does not recurse further,
// because path 496 sends no event of its own.
void recordEvent(const uint8_t record[ERROR_MGR_EVENT_SIZE], const char* path, const char* type) {
    semTake(eventsLock, WAIT_FOREVER);
    events.push_back({std::vector<uint8_t>(record, record + ERROR_MGR_EVENT_SIZE), path, type});
    semGive(eventsLock);
    const int n = ++eventCalls;
    // Loaded once, so the test for zero and the modulo work on the same value even if a test
    // changes the interval meanwhile.
    const int every = reportOverloadEvery.load();
    if (every > 0 && n % every == 0) {
        error_mgr_set(ERROR_MGR_PATH_EVENTSOURCE, 46, 0);
    }
}

uint8_t supplyGood() {
    return powerGood.load();
}

// Swapping hands over the whole list and leaves an empty one in a single locked step, so no event
// is lost or returned twice. Tests also call it just to discard earlier events.
std::vector<Event> takeEvents() {
    semTake(eventsLock, WAIT_FOREVER);
    std::vector<Event> out;
    out.swap(events);
    semGive(eventsLock);
    return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened to unsigned before the shift, since a value from 0x80 up shifted by
    // 24 does not fit a signed int. Bytes 78 56 34 12 give 0x12345678.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string nvramPath() {
    return testUnitRoot() + "/nvram.bin";
}

// Both mirrors of one index of item 256 get a wrong CRC.
void corruptEntryItem(uint32_t base, uint32_t index) {
    // The copies of one index lie side by side, each one stride long with its CRC in the first two
    // bytes. For index 1 they start at base + 2 strides and base + 3 strides.
    const uint32_t stride = nvram_dbs_stride(ERROR_MGR_ENTRY_SIZE);
    int fd = ::open(nvramPath().c_str(), O_RDWR);
    // A failed ASSERT in a helper ends only the helper. The calling test is marked as failed but
    // goes on running.
    ASSERT_GE(fd, 0);
    for (uint32_t m = 0; m < 2; ++m) {
        uint8_t crc[2];
        const off_t at = base + (2 * index + m) * stride;
        ASSERT_EQ(::pread(fd, crc, 2, at), 2);
        // XOR with a non-zero constant changes the byte whatever it held, so the stored CRC is
        // certain to differ afterwards.
        crc[0] ^= 0x5A;
        ASSERT_EQ(::pwrite(fd, crc, 2, at), 2);
    }
    ::close(fd);
}

// Puts an entry straight into NVRAM item 256, past the error memory. The error memory takes notice
// of it only at the next error_mgr_init.
void writeEntryItem(uint32_t index, uint16_t pathCode, uint8_t count) {
    ErrorMgrEntry e;
    // Gives the fields that are not assigned below a defined value, so the encoded bytes do not
    // depend on what was on the stack.
    std::memset(&e, 0xFF, sizeof e);
    e.path = pathCode;
    e.type = 7;
    e.time = 1000;
    e.stamp = 5;
    e.typeIndex = 7;
    e.duration = 3;
    e.count = count;
    e.flags = 0xF9;  // active, fill bits
    uint8_t b[ERROR_MGR_ENTRY_SIZE];
    error_mgr_encodeEntry(e, b);
    // The write returns the number of bytes stored, so 20 means the whole entry went in.
    ASSERT_EQ(nvram_dbs_write(256, index, b, sizeof b), 20);
}

class ErrorMgr : public ::testing::Test {
  protected:
    // Closes the store before cutting its file, and sets the peers before error_mgr_init so that
    // even the start already runs with them. The last step throws away events left over from an
    // earlier test or sent by the start.
    void SetUp() override {
        testUnitRoot();
        nvram_dbs_deinit();
        // The file may not exist yet when the first test runs, so ENOENT passes. errno is looked
        // at only after truncate has failed.
        ASSERT_TRUE(::truncate(nvramPath().c_str(), 0) == 0 || errno == ENOENT);
        // Must come before the store is opened, or a kernel failure armed by an earlier test could
        // hit this start.
        kernelFailClear();
        ASSERT_EQ(nvram_dbs_init(), 1);
        ErrorMgrPeers p;
        p.eventlogging_send = recordEvent;
        p.power_getPwrGood = supplyGood;
        error_mgr_setPeers(p);
        powerGood = 1;
        reportOverloadEvery = 0;
        SyslogCapture::reset();
        ASSERT_EQ(error_mgr_init(), 1);
        takeEvents();
    }
    void TearDown() override {
        kernelFailClear();
        nvram_dbs_deinit();
    }
    // A restart of the process: the NVRAM image and the error memory are loaded again.
    void restart() {
        // The image is not truncated here, unlike in freshMemory(). Changes that were never stored
        // are lost, just as in a real restart.
        nvram_dbs_deinit();
        ASSERT_EQ(nvram_dbs_init(), 1);
        ASSERT_EQ(error_mgr_init(), 1);
    }
    // An empty error memory on an empty NVRAM.
    void freshMemory() {
        nvram_dbs_deinit();
        ASSERT_EQ(::truncate(nvramPath().c_str(), 0), 0);
        ASSERT_EQ(nvram_dbs_init(), 1);
        ASSERT_EQ(error_mgr_init(), 1);
    }
    // Returns the records as raw bytes, 12 for each entry, so entry 1 starts at offset 12. Within
    // a record, bytes 0-1 hold the path code and 2-3 the type code, both low byte first. Bytes 8-9
    // are the duration, 10 the activation count and 11 the active flag.
    static std::vector<uint8_t> records(uint32_t size = 1024) {
        // One byte more than the size given to error_mgr_get_data, as a guard that must keep its
        // 0xEE.
        std::vector<uint8_t> b(size + 1, 0xEE);
        const uint8_t n = error_mgr_get_data(b.data(), size);
        EXPECT_EQ(b[size], 0xEE);  // nothing written past the buffer
        // The call returns a number of records, not bytes: with two entries, n is 2 and the vector
        // shrinks to 24 bytes.
        b.resize(n * ERROR_MGR_RECORD_SIZE);
        return b;
    }
};

// The rows sit mostly at the edges of the code ranges, where a lost or doubled table line would
// shift what follows. Index and code agree up to 358 (0x0166) and part at 359, which has code
// 0x0200.
TEST_F(ErrorMgr, TablesHoldTheCodesAndNames) {
    struct Row {
        uint32_t index;
        uint32_t code;
        const char* name;
    } rows[] = {
        {0, 0x0000, "No error"},
        {1, 0x0001, "ANA01"},
        {64, 0x0040, "ANA64"},
        {65, 0x0041, "ANA_DIFF01"},
        {192, 0x00C0, "LVDT64"},
        {256, 0x0100, "REV64"},
        {257, 0x0101, "QS1_ANA_DIFF01"},
        {270, 0x010E, "QS1_REV01_GRADIENT"},
        {352, 0x0160, "QS6_DMY02"},
        {353, 0x0161, "HS_ANA_1"},
        {358, 0x0166, "HS_ANA_6"},
        {359, 0x0200, "PWM01"},
        {422, 0x023F, "PWM64"},
        {423, 0x0400, "CAN01"},
        {439, 0x0410, "PSI5_01"},
        {455, 0x0420, "USB_REC"},
        {458, 0x0450, "IO_PIN"},
        {459, 0x1000, "SENSPWR_5V_01"},
        {465, 0x1006, "SENSPWR_5V_10V_01"},
        {473, 0x100E, "SENSPWR_UBAT_01"},
        {480, 0x1015, "SENSPWR_QS_06"},
        {481, 0x2000, "RECORD"},
        {485, 0x2005, "FTP"},
        {489, 0x2009, "GPS_LAPTRIGGER"},
        {496, 0x20B0, "EVENTSOURCE"},
        {498, 0x2100, "SYSTEM"},
        {501, 0x2202, "KORV_CAMERA_Unkown"},
        {505, 0x2208, "KORV_RADAR_BusErr"},
        {509, 0x220C, "KORV_RADAR_OverTemp"},
        {510, 0xFFFF, "No error"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(error_mgr_path_event[r.index].code, r.code);
        EXPECT_STREQ(error_mgr_path_event[r.index].name, r.name);
    }
    EXPECT_EQ(error_mgr_type_event[34].code, 0x0132u);
    EXPECT_STREQ(error_mgr_type_event[46].name, "Event(s) discarded due to overload");
    EXPECT_EQ(error_mgr_type_event[47].code, 0xFFFFu);
    EXPECT_STREQ(error_mgr_get_path_text(456), "GPS");
    // The end marker at index 510 carries the name "No error" in the table, but asking for its
    // text yields an empty string.
    EXPECT_STREQ(error_mgr_get_path_text(510), "");
}

TEST_F(ErrorMgr, SetTwiceThenClearAndSetAgain) {
    error_mgr_set(481, 34, 1);
    // The entry is already active, so this report adds neither a count nor an event. Three events
    // are expected at the end, not four.
    error_mgr_set(481, 34, 1);
    auto r = records();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[0] | (r[1] << 8), 0x2000);
    EXPECT_EQ(r[2] | (r[3] << 8), 0x0132);
    EXPECT_EQ(r[10], 1);  // count
    EXPECT_EQ(r[11], 1);  // active
    EXPECT_EQ(error_mgr_clear(481), 0);
    r = records();
    EXPECT_EQ(r[11], 0);
    error_mgr_set(481, 34, 1);
    // Only the change from passive to active counts, so the clear in between is what brings the
    // count to 2.
    r = records();
    EXPECT_EQ(r[10], 2);
    EXPECT_EQ(r[11], 1);
    const auto ev = takeEvents();
    ASSERT_EQ(ev.size(), 3u);  // set, clear, set
    EXPECT_EQ(ev[0].path, "RECORD");
    EXPECT_EQ(ev[0].type, "Invalid external request");
    // Set event: path index 24-bit LE, 1, stamp, 0xFF x4, 3, 3.
    EXPECT_EQ(ev[0].record[0], 481 & 0xFF);
    // 481 is 0x1E1, so the three index bytes read E1 01 00. The event carries the table index,
    // while the record read back carries code 0x2000.
    EXPECT_EQ(ev[0].record[1], 481 >> 8);
    EXPECT_EQ(ev[0].record[2], 0);
    EXPECT_EQ(ev[0].record[3], 1);
    // All ones in this field mark an event for a set. A clear event holds a duration there, and
    // the load test tells the two apart by it.
    EXPECT_EQ(le32(ev[0].record, 8), 0xFFFFFFFFu);
    EXPECT_EQ(ev[0].record[12], 3);
    EXPECT_EQ(ev[0].record[13], 3);
    // Clear event: the cleared activation's stamp and the time it was active.
    EXPECT_EQ(le32(ev[1].record, 4), le32(ev[0].record, 4));
    EXPECT_NE(le32(ev[1].record, 8), 0xFFFFFFFFu);
}

// Entries are found by path alone. The second type replaces the first in place (type index 24 is
// code 0x0054), and count and events stay at one.
TEST_F(ErrorMgr, SamePathOtherTypeReusesTheEntry) {
    error_mgr_set(456, 23, 0);
    error_mgr_set(456, 24, 0);  // still active: takes the type, no new activation
    auto r = records();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[2] | (r[3] << 8), 0x0054);
    EXPECT_EQ(r[10], 1);
    EXPECT_EQ(takeEvents().size(), 1u);
}

TEST_F(ErrorMgr, TwentyFirstPathDropsTheOldestEntry) {
    // One path more than the 20 entries the memory holds. Path 1 falls out and the others move
    // down by one place, so the records run from path 2 to path 21.
    for (uint32_t p = 1; p <= 21; ++p) {
        error_mgr_set(p, 7, 0);
    }
    EXPECT_EQ(error_mgr_numEntries(), 20u);
    const auto r = records();
    ASSERT_EQ(r.size(), 20u * 12);
    EXPECT_EQ(r[0] | (r[1] << 8), 2);                   // ANA02 moved to entry 0
    EXPECT_EQ(r[19 * 12] | (r[19 * 12 + 1] << 8), 21);  // the new fault is entry 19
}

// Each operation starts from an empty memory. The entry count is checked as well, so a report that
// was simply dropped cannot pass for one that was stored silently.
TEST_F(ErrorMgr, ReportsThatSendNoEvent) {
    struct Case {
        const char* what;
        void (*op)();
        size_t entries;
    } cases[] = {
        {"clear without entry", [] { error_mgr_clear(5); }, 0},
        {"set EVENTSOURCE", [] { error_mgr_set(496, 46, 0); }, 1},
        {"set and clear EVENTLOGGING",
         [] {
             error_mgr_set(497, 46, 0);
             error_mgr_clear(497);
         },
         1},
        {"direct codes from 510 on", [] { error_mgr_set(0x3000, 0x77, 0); }, 1},
        {"clear of a passive entry",
         [] {
             error_mgr_set(0x3001, 1, 0);
             error_mgr_clear(0x3001);
             // The first clear makes the entry passive and the second finds nothing left to clear.
             // The entry itself stays, hence one entry.
             error_mgr_clear(0x3001);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshMemory();
        // Discards whatever the previous case or the fresh start has sent, so the check below sees
        // the events of this operation alone.
        takeEvents();
        c.op();
        EXPECT_EQ(error_mgr_numEntries(), c.entries);
        EXPECT_TRUE(takeEvents().empty());
    }
}

TEST_F(ErrorMgr, ReportsThatCannotBeStoredAreRefused) {
    struct Case {
        uint32_t path, type;
    } cases[] = {
        {1, 48},            // type index past the type table
        {1, 0xFFFFFFFF},    // far past it
        {0xFFFF, 1},        // the empty-entry marker as a path code
        {0x10000, 1},       // a path code that does not fit
        {0x3000, 0x10000},  // a type code that does not fit
    };
    // No reset is needed between the cases, because a refused report leaves no entry behind. The
    // count has to be zero after each of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_mgr_set_mdl(c.path, c.type, 0), 1);
        EXPECT_EQ(error_mgr_numEntries(), 0u);
    }
    EXPECT_EQ(error_mgr_clear(0xFFFF), 1);
    EXPECT_TRUE(takeEvents().empty());
    // Without supply the report is dropped too.
    powerGood = 0;
    // The same path and type are accepted while the supply is good, so the refusal can only come
    // from supplyGood() returning 0. SetUp restores the value for the next test.
    EXPECT_EQ(error_mgr_set_mdl(1, 7, 0), 1);
    EXPECT_EQ(error_mgr_numEntries(), 0u);
}

// Only whole records are handed out. With three entries stored, 30 bytes take two records (24
// bytes) and leave 6 unused, 11 bytes take none, and 1024 bytes still give three.
TEST_F(ErrorMgr, GetDataStopsAtTheBufferSize) {
    for (uint32_t p = 1; p <= 3; ++p) {
        error_mgr_set(p, 7, 0);
    }
    struct Case {
        uint32_t size;
        size_t records;
    } cases[] = {{0, 0}, {11, 0}, {12, 1}, {30, 2}, {36, 3}, {1024, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(records(c.size).size(), c.records * 12);
    }
    EXPECT_EQ(error_mgr_get_data(nullptr, 100), 0);
}

// Path 2 is set, changes its type while active, is cleared and is set again, which makes two
// activations. It alone is active when the memory is cleared, so it alone remains, with its count
// back at 1 and its duration at 0.
TEST_F(ErrorMgr, ClearAllKeepsTheActiveEntriesOnly) {
    error_mgr_set(1, 7, 0);
    error_mgr_set(2, 7, 0);
    error_mgr_set(2, 6, 0);  // type change while active
    error_mgr_set(3, 7, 0);
    error_mgr_clear(1);
    error_mgr_clear(3);
    error_mgr_clear(2);
    error_mgr_set(2, 7, 0);  // count 2
    ASSERT_EQ(records()[12 + 10], 2);
    // One run lets the duration grow and gives the rotating signals a value. Without it, the
    // checks after error_mgr_clear_all would not show that these were reset.
    error_mgr_100ms();
    EXPECT_EQ(error_mgr_clear_all(), 0);
    const auto r = records();
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(r[0] | (r[1] << 8), 2);
    EXPECT_EQ(r[8] | (r[9] << 8), 0);  // duration
    EXPECT_EQ(r[10], 1);
    EXPECT_EQ(r[11], 1);
    EXPECT_EQ(cal_error_location_rotate(), 0xFFFF);
    EXPECT_EQ(cal_error_act_loc_rotate(), 0xFFFF);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "error_mgr_clear_all called"));
}

TEST_F(ErrorMgr, StateMachinePublishesTheSignals) {
    timespec cal{};
    cal.tv_sec = 1718454896;  // 2024-06-15 12:34:56
    // Set before the faults are reported, so that their time stamps show a known date.
    rtosCalendarSet(cal);
    EXPECT_EQ(cal_error_location_rotate(), 0xFFFF);
    error_mgr_100ms();
    EXPECT_EQ(cal_error_state(), 0);
    error_mgr_set(423, 27, 1);  // CAN01 bus off, lamp
    error_mgr_set(1, 7, 0);
    error_mgr_clear(1);
    error_mgr_100ms();
    // The state is 0 without entries, 2 while an entry is active and 1 when only passive entries
    // are left.
    EXPECT_EQ(cal_error_state(), 2);
    EXPECT_EQ(cal_error_num_entries(), 2);
    EXPECT_EQ(cal_error_num_act(), 1);
    EXPECT_EQ(cal_error_location()[0], 0x0400);
    EXPECT_EQ(cal_error_type()[0], 0x0112);
    EXPECT_EQ(cal_error_timestamp_yyyymmdd()[0], 20240615u);
    // Dropping the seconds leaves 1234 from 123456, so a clock that moves on a few seconds during
    // the test does not matter.
    EXPECT_EQ(cal_error_timestamp_hhmmss()[0] / 100, 1234u);
    EXPECT_EQ(cal_error_duration()[0], 1);
    // Path 1 was cleared before the first run that could have counted for it, so its duration
    // stays 0 while CAN01 shows 1.
    EXPECT_EQ(cal_error_duration()[1], 0);
    EXPECT_EQ(cal_error_active()[0], 1);
    EXPECT_EQ(cal_error_active()[1], 0);
    EXPECT_EQ(cal_error_mil()[0], 1);
    EXPECT_EQ(cal_error_count()[1], 1);
    EXPECT_EQ(cal_error_location()[2], 0);
    EXPECT_EQ(error_mgr_get_mil_state(), 1);
    // Starts at a value that is not expected, so a call that reports success without writing the
    // state would be noticed.
    uint32_t state = 9;
    EXPECT_EQ(error_mgr_get_state(&state), 0);
    EXPECT_EQ(state, 2u);
    error_mgr_clear(423);
    // The signals are refreshed by this run, not by the clear itself.
    error_mgr_100ms();
    EXPECT_EQ(cal_error_state(), 1);
    EXPECT_EQ(error_mgr_get_mil_state(), 0);  // the lamp went with the clear
}

TEST_F(ErrorMgr, LampKeptAfterClearAndCountersStopAtTheirLimits) {
    // With the kept flag, the lamp outlives the clear: entry 0 is passive below and its lamp
    // signal is still 1. In the previous test the lamp is set without that flag and goes out with
    // the clear.
    EXPECT_EQ(error_mgr_set_mdl(3, 7, ERROR_MGR_FLAG_LAMP | ERROR_MGR_FLAG_LAMP_KEPT), 0);
    error_mgr_clear(3);
    error_mgr_100ms();
    EXPECT_EQ(error_mgr_get_mil_state(), 1);
    EXPECT_EQ(cal_error_mil()[0], 1);
    EXPECT_EQ(cal_error_active()[0], 0);
    // Together with the set after the loop this makes 301 activations, and the 8-bit count has to
    // stay at 255 instead of wrapping to 45.
    for (int i = 0; i < 300; ++i) {
        error_mgr_set(4, 7, 0);
        error_mgr_clear(4);
    }
    error_mgr_set(4, 7, 0);
    // 0x10005 runs are 65541, six more than the 16-bit duration can hold. A wrapping counter would
    // end at 5, not 0xFFFF.
    for (int i = 0; i < 0x10005; ++i) {
        error_mgr_100ms();
    }
    const auto r = records();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(r[12 + 10], 255);
    EXPECT_EQ(r[12 + 8] | (r[12 + 9] << 8), 0xFFFF);
    uint32_t type = 0;
    EXPECT_EQ(error_mgr_get_path(4, &type), 0);
    EXPECT_EQ(type, 7u);
    // A path without an entry is no failure: the call still returns 0 and delivers type 1. Only
    // the null pointer gives 3.
    EXPECT_EQ(error_mgr_get_path(0x7777, &type), 0);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(error_mgr_get_path(4, nullptr), 3);
    uint8_t version = 0;
    EXPECT_EQ(error_mgr_get_version(&version), 1);
    EXPECT_EQ(version, 1);
}

TEST_F(ErrorMgr, RotationStepsEveryEleventhRun) {
    error_mgr_set(1, 7, 0);
    error_mgr_set(2, 7, 0);
    error_mgr_set(3, 7, 0);
    error_mgr_clear(2);
    std::vector<uint16_t> all;
    std::vector<uint16_t> act;
    // Records both signals after each of 45 runs, so that the value between two steps can be
    // checked as well as the steps.
    for (int run = 0; run < 45; ++run) {
        error_mgr_100ms();
        all.push_back(cal_error_location_rotate());
        act.push_back(cal_error_act_loc_rotate());
    }
    // Steps at runs 0, 11, 22, 33, 44.
    for (int run : {0, 10})
        EXPECT_EQ(all[run], 1) << run;
    for (int run : {11, 21})
        EXPECT_EQ(all[run], 2) << run;
    for (int run : {22, 32})
        EXPECT_EQ(all[run], 3) << run;
    EXPECT_EQ(all[33], 1);
    // Active entries only: 1, 3, 1, ...
    EXPECT_EQ(act[0], 1);
    EXPECT_EQ(act[10], 1);
    // Path 2 is passive, so the active rotation goes from 1 straight to 3 and is back at 1 by run
    // 22, while the full rotation is only at its third entry.
    EXPECT_EQ(act[11], 3);
    EXPECT_EQ(act[22], 1);
    error_mgr_clear(1);
    error_mgr_clear(3);
    // Runs 45 to 55 follow, and the next step is due at run 55, the last of them. With no active
    // entry left, the signals then fall to 0xFFFF.
    for (int run = 0; run < 11; ++run) {
        error_mgr_100ms();
    }
    EXPECT_EQ(cal_error_act_loc_rotate(), 0xFFFF);
    EXPECT_EQ(cal_error_act_type_rotate(), 0xFFFF);
}

TEST_F(ErrorMgr, EntriesSurviveARestartAsPassive) {
    error_mgr_set(481, 34, 1);
    error_mgr_set(1, 7, 0);
    error_mgr_clear(1);
    error_mgr_set(1, 7, 0);
    EXPECT_EQ(error_mgr_shutdown(), 0);
    // Equal counters mean that the latest change has reached the NVRAM. Without that, the restart
    // below would prove nothing about the stored data.
    EXPECT_EQ(error_mgr_storedCounter(), error_mgr_changeCounter());
    restart();
    const auto r = records();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(r[0] | (r[1] << 8), 0x2000);
    EXPECT_EQ(r[11], 0);
    EXPECT_EQ(r[12 + 10], 2);
    EXPECT_EQ(r[12 + 11], 0);
    // A restored fault reported again reuses its entry.
    error_mgr_set(1, 7, 0);
    // The activation count carries on from the stored value 2, which shows that the passive entry
    // was found again by its path.
    EXPECT_EQ(records()[12 + 10], 3);
}

TEST_F(ErrorMgr, RestoreSkipsCorruptAndDoubletEntries) {
    writeEntryItem(0, 0x0001, 1);
    writeEntryItem(1, 0x0002, 2);  // corrupt below
    writeEntryItem(2, 0x0003, 3);
    writeEntryItem(3, 0x0003, 4);  // doublet of the one kept before it
    writeEntryItem(4, 0x0004, 5);
    // The offset is asked for while the store is open. The file is then altered while the store is
    // closed, and the damage is met when it is loaded again.
    const uint32_t base = nvram_dbs_offset(256);
    nvram_dbs_deinit();
    corruptEntryItem(base, 1);
    ASSERT_EQ(nvram_dbs_init(), 1);
    SyslogCapture::reset();
    ASSERT_EQ(error_mgr_init(), 1);
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "error_mgr_init: error memory 1 was corrupt, skipping entry."));
    // The numbers in the log are the old NVRAM positions. Of the two entries for path 3, the one
    // at index 2 wins and the later one is dropped.
    EXPECT_TRUE(logHas(log, "error_mgr_init: error memory 3 was doublet, skipping entry."));
    const auto r = records();
    ASSERT_EQ(r.size(), 3u * 12);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[12], 3);
    EXPECT_EQ(r[24], 4);
    EXPECT_EQ(r[24 + 10], 5);
    EXPECT_EQ(r[24 + 11], 0);  // restored passive
    // The kept entries were moved down in NVRAM too, the rest erased.
    uint8_t b[20];
    // Entry 4 has moved to index 2, since two entries before it were skipped. Index 3 then reads
    // FF FF, the path code that marks an empty entry.
    ASSERT_EQ(nvram_dbs_read(256, 2, b, 20), 20);
    EXPECT_EQ(b[0], 4);
    ASSERT_EQ(nvram_dbs_read(256, 3, b, 20), 20);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xFF);
}

TEST_F(ErrorMgr, AnotherDatasetErasesTheStoredEntries) {
    error_mgr_set(481, 34, 1);
    error_mgr_shutdown();
    char other[64] = "OTHER_DATASET_0001";
    // Only the identification in item 257 is replaced. The stored entry itself is intact, so its
    // loss below is due to the mismatch alone.
    ASSERT_EQ(nvram_dbs_write(257, 0, other, 64), 64);
    // The restart is spelled out here so that the log capture can be reset between opening the
    // store and starting the error memory.
    nvram_dbs_deinit();
    ASSERT_EQ(nvram_dbs_init(), 1);
    SyslogCapture::reset();
    ASSERT_EQ(error_mgr_init(), 1);
    EXPECT_EQ(error_mgr_numEntries(), 0u);
    const std::string want =
        std::string("error_mgr_init: nv error memory id is different. pst: [") + seramGetEPKPtr() +
        "], nv: [OTHER_DATASET_0001]";
    EXPECT_TRUE(logHas(SyslogCapture::texts(), want));
    char id[64];
    ASSERT_EQ(nvram_dbs_read(257, 0, id, 64), 64);
    EXPECT_STREQ(id, seramGetEPKPtr());
    uint8_t b[20];
    ASSERT_EQ(nvram_dbs_read(256, 0, b, 20), 20);
    EXPECT_EQ(b[0], 0xFF);
}

TEST_F(ErrorMgr, FirstStartWritesTheIdentification) {
    // SetUp started on an empty NVRAM.
    char id[64];
    ASSERT_EQ(nvram_dbs_read(257, 0, id, 64), 64);
    EXPECT_STREQ(id, seramGetEPKPtr());
    nvram_dbs_deinit();
    ASSERT_TRUE(::truncate(nvramPath().c_str(), 0) == 0);
    ASSERT_EQ(nvram_dbs_init(), 1);
    SyslogCapture::reset();
    ASSERT_EQ(error_mgr_init(), 1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "error_mgr_init: nv error memory id is invalid, reset entries and set id."));
    // A failed write during the restore ends the start.
    nvram_dbs_deinit();
    ASSERT_TRUE(::truncate(nvramPath().c_str(), 0) == 0);
    ASSERT_EQ(nvram_dbs_init(), 1);
    kernelFailAlways(2692, true);
    EXPECT_EQ(error_mgr_init(), 0);
    kernelFailAlways(2692, false);
}

TEST_F(ErrorMgr, StoreRunsFromTheFourthSecondAndRetriesAFailedWrite) {
    error_mgr_set(1, 7, 0);
    // Cleared after the set, so the log holds only what the 1000 ms function does. Its first three
    // runs must not reach the kernel at all.
    kernelCallLogClear();
    for (int i = 0; i < 3; ++i) {
        error_mgr_1000ms();
    }
    EXPECT_TRUE(kernelCallLog().empty());
    SyslogCapture::reset();
    // Fails a single call. The stored counter then stays behind the change counter, which makes
    // the next run try again.
    kernelFailNext(2701);
    error_mgr_1000ms();
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "error_mgr_WriteIntoMedia(): nvwrite all error 0"));
    EXPECT_NE(error_mgr_storedCounter(), error_mgr_changeCounter());
    kernelCallLogClear();
    error_mgr_1000ms();  // the retry
    int writes = 0;
    for (const KernelCall& c : kernelCallLog()) {
        writes += c.number == 2701 ? 1 : 0;
    }
    // The store covers all 20 places, although just one entry is in use.
    EXPECT_EQ(writes, 20);
    EXPECT_EQ(error_mgr_storedCounter(), error_mgr_changeCounter());
    kernelCallLogClear();
    error_mgr_1000ms();  // nothing changed: nothing written
    EXPECT_TRUE(kernelCallLog().empty());
}

// A change made while the copy is being written is stored by the next run.
intptr_t setDuringWrite(const uintptr_t[8]) {
    // Counts across calls, so the new fault arrives in the middle of a store, at the fifth write,
    // and only once.
    static int calls = 0;
    if (++calls == 5) {
        error_mgr_set(2, 7, 0);
    }
    return 0;
}

TEST_F(ErrorMgr, AChangeDuringTheStoreIsStoredNextTime) {
    error_mgr_set(1, 7, 0);
    for (int i = 0; i < 3; ++i) {
        error_mgr_1000ms();
    }
    kernelRegisterService(2701, setDuringWrite);
    const uint32_t before = error_mgr_changeCounter();
    error_mgr_1000ms();
    // Called before the second run, because setDuringWrite only returns 0 and stores nothing,
    // while the last check reads the item back.
    kernelServiceNvram();
    // The store is credited with the change count from before it began. Had it taken the newer
    // count, the fault set during the write would pass as stored and never be written.
    EXPECT_EQ(error_mgr_storedCounter(), before);
    EXPECT_EQ(error_mgr_changeCounter(), before + 1);
    error_mgr_1000ms();
    EXPECT_EQ(error_mgr_storedCounter(), error_mgr_changeCounter());
    uint8_t b[20];
    ASSERT_EQ(nvram_dbs_read(256, 1, b, 20), 20);
    EXPECT_EQ(b[0], 2);
}

TEST_F(ErrorMgr, DumpListsTheEntries) {
    {
        // Sits in a block of its own so that this capture has ended before the second one starts.
        PrintCapture out;
        EXPECT_EQ(error_mgr_shellDump(1, nullptr), 0);
        EXPECT_NE(out.text().find("   no errors read"), std::string::npos);
    }
    timespec cal{};
    cal.tv_sec = 1718454896;
    rtosCalendarSet(cal);
    error_mgr_set(481, 34, 1);
    // Fifteen runs of 100 ms are the 1.5 s expected in the Duration column.
    for (int i = 0; i < 15; ++i) {
        error_mgr_100ms();
    }
    PrintCapture out;
    EXPECT_EQ(error_mgr_shellDump(1, nullptr), 0);
    const std::string& t = out.text();
    EXPECT_NE(t.find("Source PID:0x"), std::string::npos);
    EXPECT_NE(t.find("   Path    Type      Duration(s)  Active  Timestamp              Count \n\r"),
              std::string::npos);
    // The last digit of the seconds is left out, so the text still matches if the clock moves on
    // from 56 to as far as 59.
    EXPECT_NE(t.find("   0x2000  0x0132        1.5      TRUE    2024.06.15 12:34:5"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    1 error(s) read"), std::string::npos);
}

TEST_F(ErrorMgr, TheEventLoggerMayReportIntoTheErrorMemory) {
    // Makes the one event of the next line report an overload from inside error_mgr_set. Both
    // entries must be there when the outer call returns, the overload as entry 1 at offset 12.
    reportOverloadEvery = 1;
    error_mgr_set(1, 7, 0);
    EXPECT_EQ(error_mgr_numEntries(), 2u);
    EXPECT_EQ(records()[12], 0xB0);  // EVENTSOURCE 0x20B0
}

// Eight tasks set and clear their own paths at random while the state machine and the store
// run; afterwards every path is there with the count of its activations. DL_ERRMGR_LOAD_MS sets
// the duration (10 s by hand under ThreadSanitizer; short by default).
TEST_F(ErrorMgr, LoadFromEightTasksStaysConsistent) {
    const char* env = std::getenv("DL_ERRMGR_LOAD_MS");
    const int ms = env != nullptr ? std::atoi(env) : 1000;
    // Eight tasks with two paths each use 16 entries, and the overload path makes 17. That must
    // stay within 20, or old entries would be dropped and the search below would miss paths.
    constexpr int kTasks = 8;
    constexpr int kPathsPerTask = 2;
    reportOverloadEvery = 97;
    std::atomic<bool> stop{false};
    struct Expect {
        int activations = 0;
        int clears = 0;
        bool active = false;
    };
    // Needs no lock: each task writes only its own row, and the rows are read after all tasks have
    // ended.
    Expect expect[kTasks][kPathsPerTask];
    TASK_ID tasks[kTasks + 1];
    for (int t = 0; t < kTasks; ++t) {
        tasks[t] = taskSpawn("tErrLoad", 100, 0, 65536, [t, &stop, &expect] {
            // A fixed seed for each task repeats the same sequence of operations in every run.
            // Only the interleaving of the tasks varies.
            uint32_t seed = 12345u + static_cast<uint32_t>(t) * 7919u;
            while (!stop.load()) {
                seed = seed * 1103515245u + 12345u;
                const int k = static_cast<int>((seed >> 16) % kPathsPerTask);
                // Gives each task its own paths: task 3 with k = 1 uses 1 + 3 * 2 + 1 = 8.
                const uint32_t path = 1 + static_cast<uint32_t>(t * kPathsPerTask + k);
                Expect& e = expect[t][k];
                if ((seed >> 8) & 1) {
                    error_mgr_set(path, 7, (seed >> 9) & 1);
                    // Follows the rule of the error memory: a set counts only when the path was
                    // passive, and a clear below only when it was active.
                    if (!e.active) {
                        ++e.activations;
                    }
                    e.active = true;
                } else {
                    error_mgr_clear(path);
                    if (e.active) {
                        ++e.clears;
                    }
                    e.active = false;
                }
            }
        });
        ASSERT_NE(tasks[t], nullptr);
    }
    // Runs the two periodic functions much faster than their names say, to make them meet the
    // reports as often as possible.
    tasks[kTasks] = taskSpawn("tErrCyclic", 100, 0, 65536, [&stop] {
        int n = 0;
        while (!stop.load()) {
            error_mgr_100ms();
            if (++n % 10 == 0) {
                error_mgr_1000ms();
            }
            taskDelay(1);
        }
    });
    taskDelay(ms * sysClkRateGet() / 1000);
    stop = true;
    // The tasks hold references to stop and expect on this stack, so all of them must have ended
    // before the function goes on.
    for (TASK_ID t : tasks) {
        ASSERT_EQ(taskWait(t, 10000), OK);
    }
    // Stores the last changes, since the cyclic task that ran the store has ended. The equal
    // counters and the comparison after the restart depend on it.
    error_mgr_shutdown();
    const auto r = records();
    int sets = 0;
    int clears = 0;
    for (int t = 0; t < kTasks; ++t) {
        for (int k = 0; k < kPathsPerTask; ++k) {
            const uint16_t code = static_cast<uint16_t>(1 + t * kPathsPerTask + k);
            const Expect& e = expect[t][k];
            sets += e.activations;
            clears += e.clears;
            // A path that was never set has no entry to look for, even if it was cleared.
            if (e.activations == 0) {
                continue;
            }
            bool found = false;
            for (size_t i = 0; i < r.size(); i += 12) {
                if ((r[i] | (r[i + 1] << 8)) == code) {
                    EXPECT_FALSE(found) << "path " << code << " twice";
                    found = true;
                    EXPECT_EQ(r[i + 10], std::min(e.activations, 255)) << code;
                    EXPECT_EQ(r[i + 11], e.active ? 1 : 0) << code;
                }
            }
            EXPECT_TRUE(found) << "path " << code << " lost";
        }
    }
    int setEvents = 0;
    int clearEvents = 0;
    for (const Event& ev : takeEvents()) {
        (le32(ev.record, 8) == 0xFFFFFFFFu ? setEvents : clearEvents)++;
    }
    // Overload reports do not disturb these sums, because path 496 sends no events.
    EXPECT_EQ(setEvents, sets);
    EXPECT_EQ(clearEvents, clears);
    EXPECT_EQ(error_mgr_storedCounter(), error_mgr_changeCounter());
    // What is stored equals what is in memory.
    restart();
    const auto again = records();
    ASSERT_EQ(again.size(), r.size());
    for (size_t i = 0; i < r.size(); i += 12) {
        // Compares the path code's low byte and the count. The active flag is left out, since
        // entries come back from the restart as passive.
        EXPECT_EQ(again[i], r[i]);
        EXPECT_EQ(again[i + 10], r[i + 10]);
    }
}

}  // namespace
