// Lap, outing and fragment counters and the lap-trigger master and receiver, in one process:
// NVRAM across restarts, file names, the existence probe on the measurement drive, the signals
// of the master (through the real command task, with a recording network transport that
// reports every broadcast as sent so that it is served locally too), signals from other PIDs,
// the late start from the master's reply, and the shell commands through the kernel's shell
// front (the request and reply of the shell queue).
#include "compute/lapoutfra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "compute/laptrigger.h"
#include "compute/laptrigger_test_seams.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/raster.h"
#include "frame/vqs_shell.h"
#include "platform/kernel/kernel_shell.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// PID this process takes as its own: `SetUpTestSuite()` puts it in `app_pid`, `signal()` addresses
// messages to it, and `SetUp()` makes it the lap-trigger master, so a test about another master
// has to change the role itself.
constexpr uint16_t OWN = 3;

// Guards `g_sent`: the transport callback appends while the test body may be reading or clearing,
// so both sides take the lock.
std::mutex g_sentLock;
std::vector<std::vector<uint8_t>> g_sent;
int fakePutEth(const uint8_t* msg) {
    std::lock_guard<std::mutex> g(g_sentLock);
    // The length field counts the payload alone, so the header size is added to copy the whole
    // message. The bytes are copied because the tests inspect them after the call has returned.
    g_sent.emplace_back(msg, msg + COMINT_HDR_SIZE + bus_get16(msg + COMINT_OFS_LENGTH));
    return 1;
}
bool fakeStatus() {
    return true;
}
const comint_transport_t kTransport{fakePutEth, nullptr, fakeStatus};

// The peer lambdas have no captures and so count in globals. These counters are not reset between
// tests; a test takes the value before its action and compares against that.
int g_clearSeg = 0, g_resetHistory = 0, g_sblk = 0, g_lapstack = 0;
// Atomic because the raster bodies that increment these need not run on the test's own thread; the
// tests call `settle()` before reading them.
std::atomic<int> g_lapRasterRuns{0};
std::atomic<int> g_sbLapPerRuns{0};
uint16_t g_updLap = 0, g_updOut = 0;

// Builds a message as another unit would send it. `laptime` is in hundredths of a second, so 1234
// appears as "12,34" in the log. `cmd` defaults to the signal command; the late-start test passes
// 0x1202 for a reply.
std::vector<uint8_t> signal(uint16_t src, uint32_t kind, uint32_t ts, uint32_t laptime,
                            uint16_t lap, uint16_t outing, uint16_t cmd = 0x1200) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + 16);
    comint_hdr_t h{};
    h.length = 16;
    h.src_pid = src;
    h.dst_pid = OWN;
    h.cmd = cmd;
    comint_hdr_write(h, m.data());
    // The payload starts at byte 20, right behind the header: three 32-bit words, then lap and
    // outing as 16-bit values, which makes the 16 bytes announced in `h.length`.
    bus_put32(&m[20], kind);
    bus_put32(&m[24], ts);
    bus_put32(&m[28], laptime);
    bus_put16(&m[32], lap);
    bus_put16(&m[34], outing);
    return m;
}

// Waits until the command task has served everything queued so far.
void settle() {
    // A fixed wait of 50 delays of 2 ticks, not a handshake with the command task: what a test
    // checks afterwards must have been served within these 100 ticks.
    for (int i = 0; i < 50; ++i) {
        taskDelay(2);
    }
}

// The suite is set up once, so the counters and their NVRAM copy carry over from one test to the
// next. `SetUp()` restores mode, role, trigger state and recordings but not the counters; a test
// that depends on them calls `restart()` and `LapOutFra_initLapOutCnt()` first and compares the
// absolute lap relative to an earlier value.
class LapCounters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        app_pid = OWN;
        // Closed first so that the following init opens the store under this test's unit root,
        // even if another suite in the same program had it open.
        nvram_dbs_deinit();
        ASSERT_EQ(nvram_dbs_init(), 1);
        comint_ini();
        comint_set_transport(&kTransport);
        laptrigger_registerCommands();
        LapOutFra_registerCommands();
        LapOutFraPeers p{};
        p.meas_app_clearsegmentation = [] { ++g_clearSeg; };
        p.sb_lapstack_reset_history = [] { ++g_resetHistory; };
        p.meas_app_laptrigger_update = [](uint16_t lap, uint16_t out) {
            g_updLap = lap;
            g_updOut = out;
        };
        LapOutFra_setPeers(p);
        LapTriggerPeers lp{};
        lp.sblk_task_laptrigger = [](uint16_t, uint16_t, uint32_t, uint32_t) { ++g_sblk; };
        lp.sb_lapstack_add_entry = [](uint16_t, uint32_t, float) { ++g_lapstack; };
        laptrigger_setPeers(lp);
        // The "Lap" raster with a counting body: a lap event releases it.
        ASSERT_EQ(raster_initializeStep0(), 1);
        // The bodies are hooked between the two raster start steps; keep this order when adding
        // another raster.
        ASSERT_EQ(raster_hookSystemRaster(RASTER_ROW_LAP, [](int) { g_lapRasterRuns++; }), 1);
        ASSERT_EQ(raster_hookSystemRaster(RASTER_ROW_SBLAPPER, [](int) { g_sbLapPerRuns++; }), 1);
        ASSERT_EQ(raster_initializeStep1(), 1);
    }
    void SetUp() override {
        // Mode 1 is the test bench, in which lap events leave the counters alone. One test
        // switches it on, so it is put back here for the next.
        cal_OUTINGCTR_MODE() = 0;
        setRole(OWN, 0);
        laptrigger_reset();
        // The result is dropped on purpose: the call empties the capture, so a text logged by an
        // earlier test cannot satisfy a later `logHas()`.
        SyslogCapture::texts();
        std::lock_guard<std::mutex> g(g_sentLock);
        g_sent.clear();
    }
    // An `ltm` of 0xFFFF means no lap-trigger master. With `fcm` left at its default this unit
    // adds the lap-stack entry itself; naming another unit, such as 9, suppresses it.
    static void setRole(uint16_t ltm, uint8_t external, uint16_t fcm = 0xFFFF) {
        // Static because the role carries a bare pointer into this string, which has to stay valid
        // after the function returns.
        static const std::string drive = "meas:";
        LapOutFra_setRole({1, external, ltm, fcm, drive.c_str()});
    }
    // Plays a power cycle: the counters are dropped and read back from NVRAM. Success is 0 here,
    // unlike the NVRAM and raster calls above, which return 1. Afterwards `valid` is 0 until the
    // counters are initialised.
    static void restart() {
        LapOutFra_deinit();
        ASSERT_EQ(LapOutFra_init(), 0);
    }
    static LapOutFraState state() {
        LapOutFraState s{};
        LapOutFra_getState(&s);
        return s;
    }
};

// Traced for the first case: index 0 gives "A", outing 1 "01", lap 2 "02"; the absolute lap 0x1234
// is split around the dot as "123" and "4", and fragment 3 ends the name as "03". Index 2 gives
// "B", while 1 and 3 are refused.
TEST_F(LapCounters, FileNames) {
    char b[64];
    struct {
        uint8_t idx, outing, lap, frag;
        uint16_t abs;
        int result;
        const char* name;
    } cases[] = {
        {0, 1, 2, 3, 0x1234, 12, "A0102123.403"},
        {2, 1, 2, 3, 0x1234, 12, "B0102123.403"},
        {0, 0x05, 0x02, 0xFF, 0x000F, 12, "A0502000.fff"},
        {1, 1, 2, 3, 0x1234, -1, ""},
    };
    for (const auto& c : cases) {
        // Seeded with "x" so that the refused case proves the buffer is emptied, not merely left
        // untouched.
        strcpy(b, "x");
        EXPECT_EQ(LapOutFra_genFilenameAbsLap(b, sizeof b, c.idx, c.outing, c.lap, c.frag, c.abs),
                  c.result);
        EXPECT_STREQ(b, c.name);
    }
    EXPECT_EQ(LapOutFra_genFilenameAbsLap(b, sizeof b, 3, 1, 2, 3, 1), -1);
    EXPECT_EQ(LapOutFra_genFilenameAbsLap(nullptr, 10, 0, 1, 2, 3, 1), -1);
    // Six bytes hold five characters and the terminator, so the name is cut to "A0102" and the
    // return value is the length written, not -1.
    EXPECT_EQ(LapOutFra_genFilenameAbsLap(b, 6, 0, 1, 2, 3, 0x1234), 5);
    EXPECT_STREQ(b, "A0102");
    const auto t = SyslogCapture::texts();
    // The first number tells whether a buffer was passed (1) or was null (0).
    EXPECT_TRUE(logHas(t, "LapOutFra_genFilename() illegal argument: buffer 1, size 64, idx 3"));
    EXPECT_TRUE(logHas(t, "LapOutFra_genFilename() illegal argument: buffer 0, size 10, idx 0"));
    EXPECT_TRUE(logHas(t, "insufficient space in filename output buffer - filename corrupt"));
}

// `LapOutFra_initLapOutCnt()` with the stored lap and outing continues the old sequence and looks
// for a free fragment; with a different lap it starts over at fragment 1. Both paths are driven
// here.
TEST_F(LapCounters, NvramAcrossRestartsAndTheExistenceProbe) {
    restart();
    LapOutFra_initLapOutCnt(2, 1);
    const uint16_t abs0 = state().absLap;
    restart();
    LapOutFraState s = state();
    EXPECT_EQ(s.lap, 2);
    EXPECT_EQ(s.outing, 1);
    EXPECT_EQ(s.absLap, abs0 + 1);  // every start opens a new name sequence
    EXPECT_EQ(s.valid, 0);
    EXPECT_EQ(s.timestamp, 0u);
    // Fragments 1 to 3 of the stored outing, lap and absolute lap exist on "meas:": the probe
    // starts at 4 and keeps the absolute lap.
    const std::string dir = testUnitRoot() + "/meas/";
    char name[64];
    for (uint8_t f = 1; f <= 3; ++f) {
        LapOutFra_genFilenameAbsLap(name, sizeof name, 0, 1, 2, f, s.absLap);
        std::ofstream(dir + name) << "x";
    }
    LapOutFra_setFragmentTrig(0);  // the stored fragment is 1 again below
    restart();
    s = state();
    const uint16_t abs1 = s.absLap;
    for (uint8_t f = 1; f <= 3; ++f) {
        LapOutFra_genFilenameAbsLap(name, sizeof name, 0, 1, 2, f, abs1);
        std::ofstream(dir + name) << "x";
    }
    // Force the stored fragment to 1 without changing lap and outing.
    LapOutFra_setLapOutCnt(2, 1, 0);
    restart();
    s = state();
    // The files have to be written again after the last restart: every start raises the absolute
    // lap, which is part of the name, so the earlier files no longer match what the probe looks
    // for.
    for (uint8_t f = 1; f <= 3; ++f) {
        LapOutFra_genFilenameAbsLap(name, sizeof name, 0, 1, 2, f, s.absLap);
        std::ofstream(dir + name) << "x";
    }
    SyslogCapture::texts();
    LapOutFra_initLapOutCnt(2, 1);
    s = state();
    EXPECT_EQ(s.fragment, 4);
    EXPECT_EQ(s.valid, 1);
    LapOutFra_genFilenameAbsLap(name, sizeof name, 0, 1, 2, 4, s.absLap);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       std::string("LapOutFra_initLapOutCnt(): Starting with file: ") + name));
    EXPECT_EQ(cal_fractr(), 4);
    EXPECT_EQ(cal_abslap(), s.absLap);
    // NVRAM holds the little-endian image fragment, outing, lap and the absolute lap.
    uint8_t img[6], abs[2];
    // Record 0 holds three 16-bit values, so their low bytes lie at 0, 2 and 4; the absolute lap
    // has a record of its own, 261.
    ASSERT_EQ(nvram_dbs_read(0, 0, img, 6), 6);
    ASSERT_EQ(nvram_dbs_read(261, 0, abs, 2), 2);
    EXPECT_EQ(img[0], 4);
    EXPECT_EQ(img[2], 1);
    EXPECT_EQ(img[4], 2);
    EXPECT_EQ(abs[0] | (abs[1] << 8), s.absLap);
    // A changed lap resets the lap-stack history and starts at fragment 1.
    const int resets = g_resetHistory;
    LapOutFra_initLapOutCnt(3, 1);
    EXPECT_EQ(g_resetHistory, resets + 1);
    EXPECT_EQ(state().fragment, 1);
}

TEST_F(LapCounters, FragmentWrapAndLowBytesInTheChannels) {
    restart();
    LapOutFra_initLapOutCnt(0x0102, 0x0105);
    EXPECT_EQ(cal_lapctr(), 0x02);
    EXPECT_EQ(cal_outctr(), 0x05);
    // Counts from the current fragment, as the start value depends on the probe. From 1 it takes
    // 254 triggers to reach 255.
    for (int i = state().fragment; i < 255; ++i) {
        LapOutFra_setFragmentTrig(100);
    }
    ASSERT_EQ(state().fragment, 255);
    const uint16_t abs = state().absLap;
    // The wrap goes to 1, not 0, and raises the absolute lap with it; otherwise the next file
    // would get the name of the first fragment again.
    LapOutFra_setFragmentTrig(200);
    EXPECT_EQ(state().fragment, 1);
    EXPECT_EQ(state().absLap, abs + 1);
    EXPECT_EQ(cal_abslap(), abs + 1);
    EXPECT_EQ(state().timestamp, 200u);
    // Before the lock exists nothing changes and the early call is named.
    LapOutFra_deinit();
    LapOutFra_setLapOutCnt(1, 1, 1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "LapOutFra_setLapOutCnt() semTake error: semID invalid (comint "
                       "before init?)"));
    EXPECT_EQ(state().valid, 0);
    // Leaves the counters initialised for the tests that follow, some of which act before calling
    // `restart()` or do not call it.
    restart();
}

TEST_F(LapCounters, MasterEventReachesTheOwnUnitAndTheNetwork) {
    restart();
    LapOutFra_initLapOutCnt(4, 2);
    const LapOutFraState before = state();
    const int seg = g_clearSeg, sb = g_sblk, ls = g_lapstack, lapRuns = g_lapRasterRuns.load();
    // The event goes out as a broadcast; because the transport reports it as sent, the command
    // task also serves it on this unit. The counter changes checked below come from that local
    // path, so they hold only after `settle()`.
    laptrigger_event(5, 2, 83.456f);
    settle();
    EXPECT_EQ(g_lapRasterRuns.load(), lapRuns + 1);
    {
        // The lock is confined to this block, so the transport is not held up during the remaining
        // checks.
        std::lock_guard<std::mutex> g(g_sentLock);
        ASSERT_EQ(g_sent.size(), 1u);
        const std::vector<uint8_t>& m = g_sent[0];
        comint_hdr_t h{};
        comint_hdr_read(m.data(), &h);
        EXPECT_EQ(h.cmd, 0x1200);
        EXPECT_EQ(h.length, 16);
        EXPECT_EQ(h.src_pid, OWN);
        EXPECT_EQ(h.dst_pid, 0xFFFE);
        EXPECT_EQ(bus_get32(&m[20]), 0xFFFFFFFFu);
        // 83.456 s is 8345.6 hundredths and is rounded to 8346; cutting it off would give 8345.
        EXPECT_EQ(bus_get32(&m[28]), 8346u);
        EXPECT_EQ(bus_get16(&m[32]), 5);
        EXPECT_EQ(bus_get16(&m[34]), 2);
    }
    const auto t = SyslogCapture::texts();
    EXPECT_TRUE(
        logHas(t, "Received Laptrigger Event. Outing 2, Lap 5, Laptime 83,46, fuelcons  0.00"))
        << ::testing::PrintToString(t);
    const LapOutFraState after = state();
    EXPECT_EQ(after.lap, 5);
    EXPECT_EQ(after.outing, 2);
    EXPECT_EQ(after.fragment, 1);
    EXPECT_EQ(after.absLap, before.absLap + 1);
    EXPECT_EQ(cal_lapctr(), 5);
    EXPECT_EQ(g_clearSeg, seg + 1);
    EXPECT_EQ(g_sblk, sb + 1);
    // No other unit is named as fuel master, so the entry is added here; the next test shows the
    // opposite.
    EXPECT_EQ(g_lapstack, ls + 1);
    EXPECT_EQ(laptrigger_getLapTimeStamp(), laptimestamp_master);
    uint8_t img[6];
    ASSERT_EQ(nvram_dbs_read(0, 0, img, 6), 6);
    EXPECT_EQ(img[4], 5);
}

TEST_F(LapCounters, SignalsOfOtherUnitsAndTheTestBench) {
    restart();
    LapOutFra_initLapOutCnt(1, 1);
    setRole(7, 1, 9);  // master is unit 7, fuel master unit 9
    const uint16_t abs = state().absLap;
    // The order of the cases matters: the two ignored signals must leave lap 1 in place before the
    // master's event moves it to 2.
    struct Case {
        const char* what;
        uint16_t src;
        uint32_t kind;
        uint16_t lap, outing;
        const char* text;
        uint16_t expectLap;
    } cases[] = {
        {"event from a non-master", 4, 0xFFFFFFFF, 9, 1,
         "Ignoring received Laptrigger Event from non-LTM (4). Outing: 1, Lap: 9, Laptime 12,34",
         1},
        {"update from a non-master", 4, 0xFFFFFFFD, 9, 1,
         "Ignoring received Laptrigger Update from non-LTM (4). Outing: 1, Lap: 9, Laptime 12,34",
         1},
        {"event from the master", 7, 0xFFFFFFFF, 2, 1,
         "Received Laptrigger Event. Outing 1, Lap 2, Laptime 12,34, fuelcons  0.00", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int ls = g_lapstack;
        std::vector<uint8_t> m = signal(c.src, c.kind, 500, 1234, c.lap, c.outing);
        // The handler is called directly on this thread, so its effects can be checked at once
        // without `settle()`.
        laptrigger_signal_cmd(m.data());
        EXPECT_TRUE(logHas(SyslogCapture::texts(), c.text));
        EXPECT_EQ(state().lap, c.expectLap);
        EXPECT_EQ(actlap_slave, c.lap);  // the receiver variables always follow
        EXPECT_EQ(g_lapstack, ls);       // another unit is the fuel master
    }
    // Three signals but one step: the ignored ones do not open a new name sequence.
    EXPECT_EQ(state().absLap, abs + 1);
    // An update from the master goes to the logging application.
    std::vector<uint8_t> u = signal(7, 0xFFFFFFFD, 0, 0, 8, 3);
    // The update is passed on without touching the counters: the lap is still 2 further down,
    // although 8 was sent.
    laptrigger_signal_cmd(u.data());
    EXPECT_EQ(g_updLap, 8);
    EXPECT_EQ(g_updOut, 3);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "Received Laptrigger Update. Outing 3, Lap 8, Laptime 0,00"));
    // Test bench: no counter moves, the receiver variables do.
    cal_OUTINGCTR_MODE() = 1;
    std::vector<uint8_t> e = signal(7, 0xFFFFFFFF, 900, 100, 20, 1);
    laptrigger_signal_cmd(e.data());
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "Testbenchmode! Ignoring received Laptrigger Event. Outing: 1, "
                       "Lap: 20, Laptime 1,00"));
    EXPECT_EQ(state().lap, 2);
    EXPECT_EQ(laptrigger_getLapTimeStamp(), 900u);
    // A signal shorter than its 16 payload bytes never reaches the handler.
    cal_OUTINGCTR_MODE() = 0;
    const uint32_t errors = comint_error_ctr;
    std::vector<uint8_t> shortMsg = signal(7, 0xFFFFFFFF, 1, 1, 30, 1);
    bus_put16(&shortMsg[2], 8);
    // 28 is the 20-byte header plus the 8 bytes now announced, so size and length field agree and
    // the message is refused for its short payload alone. It goes through the dispatcher because
    // the handler called directly would skip that check.
    ci_serve_command(shortMsg.data(), 28);
    EXPECT_EQ(comint_error_ctr, errors + 1);
    EXPECT_EQ(state().lap, 2);
}

// The periodic status releases "sbLapPer" whoever sends it: a unit without a lap-trigger master
// has only its own.
TEST_F(LapCounters, PeriodicStatusFromAnySourceReleasesTheStatusRaster) {
    restart();
    const struct {
        const char* what;
        uint16_t ltm, src;
    } cases[] = {
        {"no master, the own status", 0xFFFF, OWN},
        {"another master, a status of a third unit", 7, 4},
        {"the master's own", 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setRole(c.ltm, 1);
        const int runs = g_sbLapPerRuns.load();
        std::vector<uint8_t> m = signal(c.src, 0xFFFFFFFE, 0, 1234, 3, 1);
        laptrigger_signal_cmd(m.data());
        settle();
        EXPECT_EQ(g_sbLapPerRuns.load(), runs + 1);
    }
    // The log is not emptied inside the loop, so this covers all three cases.
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "Ignoring received Laptrigger Status"));
}

TEST_F(LapCounters, LateStartInitialisesFromTheMastersReply) {
    restart();
    // With the external flag set and the own PID as master, request and reply both travel through
    // this process's command task, hence the `settle()` after each check.
    setRole(OWN, 1);  // the own PID plays the master that another unit would be
    EXPECT_EQ(state().valid, 0);
    LapOutFra_checkExtLaptrgInit();  // no answer: master variables not valid yet
    settle();
    EXPECT_EQ(state().valid, 0);
    // Fills the master variables that `laptrigger_reset()` in `SetUp()` had cleared; from here on
    // the request gets a usable answer.
    laptrigger_init(6, 4, 0.0f);
    LapOutFra_checkExtLaptrgInit();
    settle();
    const LapOutFraState s = state();
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.lap, 6);
    EXPECT_EQ(s.outing, 4);
    // A reply from another PID, or one arriving after the counters are valid, changes nothing.
    std::vector<uint8_t> r = signal(5, OWN, 0, 0, 9, 9, 0x1202);
    laptrigger_get_info_reply_cmd(r.data());
    EXPECT_EQ(state().lap, 6);
    r = signal(OWN, OWN, 0, 0, 9, 9, 0x1202);
    laptrigger_get_info_reply_cmd(r.data());
    EXPECT_EQ(state().lap, 6);
}

TEST_F(LapCounters, PeriodicStatusAtMostEvery5_9Seconds) {
    SyslogCapture::texts();
    {
        std::lock_guard<std::mutex> g(g_sentLock);
        g_sent.clear();
    }
    // Virtual time puts the three calls at 0, 3000 and 6000. The first sends, the second falls
    // inside the 5.9 s interval, the third is past it: two messages.
    rtosUseVirtualTime(true);
    laptrigger_meas(nullptr);
    vtAdvance(3000);
    laptrigger_meas(nullptr);
    vtAdvance(3000);
    laptrigger_meas(nullptr);
    rtosUseVirtualTime(false);
    settle();
    std::lock_guard<std::mutex> g(g_sentLock);
    int periodic = 0;
    for (const auto& m : g_sent) {
        // Other kinds may be among the recorded messages, so just the periodic status kind is
        // counted.
        periodic += bus_get32(&m[20]) == 0xFFFFFFFE;
    }
    EXPECT_EQ(periodic, 2);
}

TEST_F(LapCounters, LapCommandsAndShellCommands) {
    laptrigger_resetlap();
    settle();
    EXPECT_EQ(lapfunc_ctrl_req_cnt[0], 1);  // no lap function: nothing else, but counted
    uint8_t pending = 0;
    // Reading a request also clears it: the first call yields 1, the second 0.
    lapfunc_ctrl_Get(0, &pending);
    EXPECT_EQ(pending, 1);
    lapfunc_ctrl_Get(0, &pending);
    EXPECT_EQ(pending, 0);
    lapfunc_ctrl_Send(4);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "lapfunc_ctrl_Send(): unknown channel (4)"));

    restart();
    VqsShellPeers peers{};
    peers.LapOutFra_cmds_init = LapOutFra_cmds_init;
    vqs_shell_setPeers(peers);
    ASSERT_EQ(vqs_shell_initialize(), 1);
    const unsigned app = RtpManUsr_getIndex();
    std::string out;
    int32_t result = -1;
    // The shell may not be ready right after its initialisation, so the command is repeated, up to
    // 200 times, until one is answered with 0.
    for (int i = 0; i < 200 && kernelShellExecute(app, "lof_get", &result, &out, 100) != 0; ++i) {
        taskDelay(10);
    }
    ASSERT_EQ(kernelShellExecute(app, "lof_set 7 2", &result, &out), 0);
    const uint16_t abs = state().absLap;
    EXPECT_NE(out.find("Valid: \t\t\t1\nLap counter: \t\t7\nOuting counter: \t2\nFragment counter: "
                       "\t1\nTimestamp: \t\t0\nAbsolute lap counter: \t" +
                       std::to_string(abs)),
              std::string::npos)
        << out;
    // A missing argument yields the usage text while the execution itself still succeeds; the
    // `lof_get` below shows that lap 7 was kept.
    ASSERT_EQ(kernelShellExecute(app, "lof_set 7", &result, &out), 0);
    EXPECT_NE(out.find("usage: lof_set lapcnt outcnt\n"), std::string::npos) << out;
    ASSERT_EQ(kernelShellExecute(app, "lof_get", &result, &out), 0);
    EXPECT_EQ(result, 0);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%X", abs);
    EXPECT_NE(out.find("Lap counter: \t\t7\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Absolute lap counter: \t") + std::to_string(abs) + " (" + hex +
                       ")\n"),
              std::string::npos)
        << out;
    // The triggers build on the values set above: lap 7 becomes 8, outing 2 becomes 3, and the
    // fragment, still 1 after both, becomes 2.
    ASSERT_EQ(kernelShellExecute(app, "lof_laptrig", &result, &out), 0);
    EXPECT_EQ(state().lap, 8);
    ASSERT_EQ(kernelShellExecute(app, "lof_outtrig", &result, &out), 0);
    EXPECT_EQ(state().outing, 3);
    ASSERT_EQ(kernelShellExecute(app, "lof_fratrig", &result, &out), 0);
    EXPECT_EQ(state().fragment, 2);
    vqs_shellStop();
    kernelShellFrontStop();
}

}  // namespace
