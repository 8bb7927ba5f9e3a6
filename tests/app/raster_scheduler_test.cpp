// Raster scheduler in virtual time: its edge cases, the watchdog, shutdown and performance
// records, each scenario in a child process of its own on a fresh unit root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/framework_internal.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"
#include "tests/app/raster_child.h"
#include "tests/platform/thread_wakeups.h"

namespace {

struct LogLine {
    uint32_t prio;
    std::string text;
};

std::vector<LogLine> g_log;

// Moves every record queued on "/syslogq" into g_log.
void drainLog() {
    auto q = static_cast<MSG_Q_ID>(syslog_getQueue());
    SyslogMsg m;
    for (;;) {
        ssize_t n = msgQReceive(q, &m, sizeof m, NO_WAIT);
        if (n < static_cast<ssize_t>(SYSLOG_HDR_LEN))
            break;
        m.text[SYSLOG_TEXT_LEN - 1] = '\0';
        g_log.push_back({m.priority, m.text});
    }
}

int countLog(uint32_t prio, const std::string& text) {
    drainLog();
    int n = 0;
    for (const LogLine& l : g_log)
        n += (l.prio == prio && l.text == text) ? 1 : 0;
    return n;
}

int countLogPrefix(uint32_t prio, const std::string& prefix) {
    drainLog();
    int n = 0;
    for (const LogLine& l : g_log)
        n += (l.prio == prio && l.text.rfind(prefix, 0) == 0) ? 1 : 0;
    return n;
}

// Feeds of the application watchdog since the last call.
int takeFeeds() {
    int n = 0;
    for (const KernelCall& c : kernelCallLog()) {
        n += (c.number == KSYS_APPMAN && c.args[2] == KAPPMAN_WDOG_FEED) ? 1 : 0;
    }
    kernelCallLogClear();
    return n;
}

void advance(uint64_t ticks) {
    for (uint64_t i = 0; i < ticks; ++i) {
        vtAdvance(1);
        drainLog();
    }
}

// Body counters of the rasters (by table index).
std::atomic<int> g_runs[RASTER_MAX_TASKS];
void countingBody(int index) {
    g_runs[index].fetch_add(1);
}

int hookCounting(RasterRow row) {
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        if (raster_getPeriod(static_cast<uint32_t>(i)) == 0 &&
            raster_getTaskName(static_cast<uint32_t>(i))[0] == '\0') {
            return raster_hookSystemRaster(row, countingBody) ? i : -1;
        }
    }
    return -1;
}

// The periodic application rasters r1ms .. r1000ms with counting bodies; their table indices.
std::vector<int> hookPeriodic() {
    std::vector<int> idx;
    for (int row = RASTER_ROW_R1MS; row <= RASTER_ROW_R1000MS; ++row) {
        idx.push_back(hookCounting(static_cast<RasterRow>(row)));
    }
    return idx;
}

// ---- the edge cases, one table -----------------------------------------------------------------

std::string caseStep1BeforeStep0() {
    CHECK(raster_initializeStep1() == 0);
    CHECK(countLog(LOG_ERR_P,
                   "raster_initializeStep1(): Called Raster STEP1 before STEP0, do not "
                   "initialize") == 1);
    CHECK(raster_triggerTask(RASTER_EVENT_LAP) == 0);
    return "";
}

std::string caseTrigger() {
    CHECK(raster_initializeStep0() == 1);
    int lap = hookCounting(RASTER_ROW_LAP);
    CHECK(lap == 0);
    drainLog();
    size_t before = g_log.size();
    CHECK(raster_triggerTask(RASTER_EVENT_LAP) == 0);  // releases not yet enabled: silent
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[lap].load() == 0);
    drainLog();
    CHECK(g_log.size() == before);
    CHECK(raster_initializeStep1() == 1);
    CHECK(raster_triggerTask(-5) == 0);
    CHECK(countLog(LOG_ERR_P, "triggerAsyncTask(): Base rate not found in list (-5)") == 1);
    CHECK(raster_triggerTask(RASTER_EVENT_LAP) == 1);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[lap].load() == 1);
    return "";
}

std::string caseHook65() {
    CHECK(raster_initializeStep0() == 1);
    drainLog();
    size_t before = g_log.size();
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        std::string name = "ev" + std::to_string(i);
        CHECK(raster_hookFunction(name.c_str(), 100, -100 - i, countingBody, 16384, -1, -1) == 1);
    }
    CHECK(raster_hookFunction("ev64", 100, -200, countingBody, 16384, -1, -1) == 0);
    CHECK(std::string(raster_getTaskName(63)) == "r_ev63");
    CHECK(vtWaitIdle(5000));
    drainLog();
    CHECK(g_log.size() == before);  // a full table fails without a message
    return "";
}

std::string caseLimit0() {
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_hookFunction("bad", 100, 10, countingBody, 16384, -1, 0) == 0);
    CHECK(countLog(LOG_ERR_P, "raster_hookFunction: Error hooking bad") == 1);
    // The refused raster leaves its entry free: nothing would ever run behind it.
    CHECK(raster_getPeriod(0) == 0);
    CHECK(raster_hookFunction("good", 100, 10, countingBody, 16384, -1, 30) == 1);
    CHECK(std::string(raster_getTaskName(0)) == "r_good");
    CHECK(raster_initializeStep1() == 1);
    advance(100);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[0].load() == 10);
    return "";
}

// The waits of one test task; tick of the wake, in wake order.
struct Waiter {
    SEM_ID sem = nullptr;
    int ticks = 0;
    std::atomic<int> done{0};
    std::atomic<uint64_t> wokeAt{0};
};
std::atomic<int> g_wakeSeq{0};
std::atomic<int> g_wakeOrder[4];

void startWaiter(Waiter* w, int slot) {
    w->sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    taskSpawn(("tWait" + std::to_string(slot)).c_str(), 100, 0, 65536, [w, slot] {
        if (raster_taskDelay(w->sem, w->ticks) == 1) {
            w->wokeAt.store(tickGet());
            g_wakeOrder[g_wakeSeq.fetch_add(1)].store(slot);
            w->done.store(1);
        }
    });
}

// Waits entered at the same tick, in this order; each must end at its own tick (a wait of 0 at
// the next one), whatever else is waiting.
Waiter g_waiters[3];
std::string checkWaits(std::initializer_list<int> ticks) {
    int slot = 0;
    for (int t : ticks) {
        g_waiters[slot].ticks = t;
        startWaiter(&g_waiters[slot], slot);
        CHECK(vtWaitIdle(5000));
        ++slot;
    }
    const uint64_t base = tickGet();
    for (int t = 1; t <= 6; ++t) {
        advance(1);
        CHECK(vtWaitIdle(5000));
        for (int i = 0; i < slot; ++i) {
            const int ends = std::max(g_waiters[i].ticks, 1);
            CHECK(g_waiters[i].done.load() == (t >= ends ? 1 : 0));
        }
    }
    for (int i = 0; i < slot; ++i)
        CHECK(g_waiters[i].wokeAt.load() ==
              base + static_cast<uint64_t>(std::max(g_waiters[i].ticks, 1)));
    return "";
}

std::string caseTaskDelay() {
    CHECK(raster_taskDelay(nullptr, 3) == 0);
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_taskDelay(nullptr, 3) == 0);
    std::string r = checkWaits({5, 3});
    if (!r.empty())
        return r;
    CHECK(g_wakeOrder[0].load() == 1 && g_wakeOrder[1].load() == 0);
    return "";
}

std::string caseTaskDelayZero() {
    CHECK(raster_initializeStep0() == 1);
    return checkWaits({3, 0, 5});
}

// A wait whose semaphore is deleted under it did not run its delay out: it says so, and the
// tick that ends the delay later finds nothing to wake.
std::string caseTaskDelayDeleted() {
    CHECK(raster_initializeStep0() == 1);
    static Waiter w;
    static std::atomic<int> result{-1};
    w.sem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    taskSpawn("tWaitDel", 100, 0, 65536, [] { result.store(raster_taskDelay(w.sem, 5)); });
    CHECK(vtWaitIdle(5000));
    CHECK(result.load() == -1);
    CHECK(semDelete(w.sem) == OK);
    CHECK(vtWaitIdle(5000));
    CHECK(result.load() == 0);
    advance(6);
    CHECK(vtWaitIdle(5000));
    return "";
}

std::string caseSync() {
    CHECK(raster_initializeStep0() == 1);
    std::vector<int> idx = hookPeriodic();
    for (int i : idx)
        CHECK(i >= 0);
    CHECK(raster_initializeStep1() == 1);
    advance(7);
    CHECK(vtWaitIdle(5000));
    static Waiter w;
    w.ticks = 2;
    startWaiter(&w, 2);
    CHECK(vtWaitIdle(5000));
    int runs[10];
    for (int k = 0; k < 10; ++k)
        runs[k] = g_runs[idx[static_cast<size_t>(k)]].load();

    rasterTaskSyncTo100ms(12345);  // 1234 ms of measurement time
    advance(1);
    CHECK(vtWaitIdle(5000));
    const int periods[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    for (int k = 0; k < 10; ++k) {
        const int i = idx[static_cast<size_t>(k)];
        const int r = 1234 % periods[k];
        CHECK(raster_getTickCounter(static_cast<uint32_t>(i)) == r);
        CHECK(g_runs[i].load() == runs[k] + (r == 0 ? 1 : 0));  // r1ms, r2ms released at once
    }
    CHECK(raster_getTickCounter(static_cast<uint32_t>(idx[6])) == 34);
    CHECK(w.done.load() == 0);  // the sync tick does not advance the timed waits
    advance(1);
    CHECK(vtWaitIdle(5000));
    CHECK(w.done.load() == 0);
    advance(1);
    CHECK(vtWaitIdle(5000));
    CHECK(w.done.load() == 1);
    // r100ms: next release 66 ticks after the sync tick.
    const int r100 = g_runs[idx[6]].load();
    advance(63);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[idx[6]].load() == r100);
    advance(1);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[idx[6]].load() == r100 + 1);
    return "";
}

std::atomic<int> g_blockOnce{0};
void blockingBody(int index) {
    g_runs[index].fetch_add(1);
    if (g_blockOnce.exchange(0))
        taskDelay(4);
}

std::string caseSemMax() {
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_hookFunction("r1ms", 29, 1, blockingBody, 65536, -1, 30) == 1);
    CHECK(raster_initializeStep1() == 1);
    advance(3);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_getSemMax(0) == 0);
    g_blockOnce.store(1);
    advance(6);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_getSemMax(0) >= 3);
    raster_clearTaskMax();
    CHECK(raster_getSemMax(0) == 0);
    return "";
}

// A raster whose work check says no is not woken for that release; on every release that has
// work it runs, on the same ticks as a raster without a check, and its counting goes on
// throughout. The work here comes and goes in a pattern over the ticks.
std::atomic<bool> g_hasWork{false};
bool testHasWork() {
    return g_hasWork.load();
}

std::string caseWorkCheck() {
    CHECK(raster_initializeStep0() == 1);
    const int plain = hookCounting(RASTER_ROW_R2MS);
    CHECK(plain >= 0);
    const int checked = plain + 1;  // the next free entry
    CHECK(raster_hookSystemRaster(RASTER_ROW_R5MS, countingBody, testHasWork) == 1);
    CHECK(raster_initializeStep1() == 1);
    CHECK(vtWaitIdle(5000));
    const uint64_t woken = threadWakeups("r_r5ms");
    advance(100);  // no work: 20 releases that wake nobody
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[checked].load() == 0);
    CHECK(g_runs[plain].load() == 50);
    CHECK(threadWakeups("r_r5ms") - woken < 5);
    int want = 0;
    for (int t = 0; t < 300; ++t) {
        g_hasWork.store((t / 7) % 3 != 0);  // work on two of every three 7-tick stretches
        const int counter = raster_getTickCounter(static_cast<uint32_t>(checked));
        const bool releases = counter + 1 >= 5;  // this tick completes the period
        advance(1);
        CHECK(vtWaitIdle(5000));
        if (releases && g_hasWork.load())
            ++want;
        CHECK(raster_getTickCounter(static_cast<uint32_t>(checked)) == (counter + 1) % 5);
        CHECK(g_runs[checked].load() == want);
    }
    CHECK(want > 30);
    CHECK(g_runs[plain].load() == 200);
    return "";
}

struct Case {
    const char* name;
    std::string (*run)();
};

const Case kCases[] = {
    {"step 1 before step 0", caseStep1BeforeStep0},
    {"trigger before step 1, unknown id, lap", caseTrigger},
    {"65th hook", caseHook65},
    {"watchdog limit 0", caseLimit0},
    {"timed waits of 5 and 3 ticks", caseTaskDelay},
    {"a wait of 0 ticks beside waits of 3 and 5", caseTaskDelayZero},
    {"a wait whose semaphore is deleted", caseTaskDelayDeleted},
    {"sync at 12345", caseSync},
    {"semMax after releases during a run", caseSemMax},
    {"releases without work wake nobody", caseWorkCheck},
};

TEST(RasterScheduler, Cases) {
    for (const Case& c : kCases) {
        EXPECT_CHILD(c.run, 0, c.name);
    }
}

// ---- watchdog ---------------------------------------------------------------------------------

std::atomic<int> g_blockTicks{0};
void r1msBlocking(int index) {
    g_runs[index].fetch_add(1);
    const int t = g_blockTicks.exchange(0);
    if (t > 0)
        taskDelay(t);
}

// A cyclic function of the 1 ms raster (the CAN poll) that blocks once.
void blockingCanPoll() {
    const int t = g_blockTicks.exchange(0);
    if (t > 0)
        taskDelay(t);
}

// The 1 ms raster with its real body and the watchdog raster; the CAN poll blocks once for
// `ticks` at the 5th pass.
std::string runBlocked1ms(int ticks) {
    framework_calls = FrameworkCalls{};
    framework_calls.canPoll_1ms = blockingCanPoll;
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_hookSystemRaster(RASTER_ROW_R1MS, r1ms));
    CHECK(raster_initializeStep1() == 1);
    advance(4);
    CHECK(vtWaitIdle(5000));
    g_blockTicks.store(ticks);
    advance(1);  // tick 5: the body blocks
    return "";
}

const char* kOverload =
    "raster_watchdogTask(): Raster 'r_r1ms' (cycle1) Watchdog semaphore exceeded (limit 30)";
const char* kSummary = "raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx 0";

std::string scenarioBacklog() {
    std::string r = runBlocked1ms(40);
    if (!r.empty())
        return r;
    takeFeeds();
    advance(25);  // up to tick 30: backlog 25, below the limit
    CHECK(takeFeeds() > 0);
    CHECK(countLog(LOG_DEBUG_P, kOverload) == 0);
    advance(10);  // tick 40: watchdog pass with 35 pending
    CHECK(takeFeeds() == 0);
    CHECK(countLog(LOG_DEBUG_P, kOverload) == 1);
    CHECK(countLogPrefix(LOG_ERR_P, kSummary) == 0);
    advance(10);  // tick 45 the body returns and works off the backlog; tick 50 the summary
    CHECK(vtWaitIdle(5000));
    CHECK(takeFeeds() > 0);
    CHECK(countLog(LOG_DEBUG_P, kOverload) == 1);
    CHECK(countLogPrefix(LOG_ERR_P, kSummary) == 1);
    CHECK(countLog(LOG_ERR_P,
                   "raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx 0 "
                   "(r_r1ms          : Rate:1) (Count: 35,max 30)") == 1);
    CHECK(kernelWdogState() == KernelWdogState::Supervising);
    advance(200);
    CHECK(countLogPrefix(LOG_ERR_P, kSummary) == 1);
    CHECK(raster_getSemMax(0) >= 35);
    return "";
}

TEST(RasterScheduler, BacklogStopsFeedingAndIsReportedOnce) {
    EXPECT_CHILD(scenarioBacklog, 0, "");
}

std::string scenarioReset() {
    std::string r = runBlocked1ms(800);
    if (!r.empty())
        return r;
    advance(800);
    return "the unit did not reset";
}

TEST(RasterScheduler, BlockLongerThanTheWatchdogTimeOutResetsTheUnit) {
    std::string err;
    const int rc = runChild(scenarioReset, &err);
    ASSERT_NE(rc, kNoLogQueue) << err;
    EXPECT_EQ(rc, KERNEL_WDOG_EXIT_STATUS) << err;
    EXPECT_NE(err.find("watchdog expired: unit reset"), std::string::npos) << err;
}

// ---- shutdown ---------------------------------------------------------------------------------

std::atomic<int> g_shutdownDone{0};
std::atomic<uint64_t> g_shutdownAt{0};

std::string scenarioShutdown(int blockTicks, bool expectGiveUp) {
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_hookSystemRaster(RASTER_ROW_R10MS, r1msBlocking));
    int lap = hookCounting(RASTER_ROW_LAP);
    CHECK(raster_initializeStep1() == 1);
    advance(9);
    CHECK(vtWaitIdle(5000));
    g_blockTicks.store(blockTicks);
    advance(1);  // tick 10: r10ms blocks
    CHECK(vtWaitIdle(5000));
    const int runs = g_runs[0].load();
    const uint64_t start = tickGet();
    taskSpawn("tShutdown", 50, 0, 65536, [] {
        raster_shutdown();
        g_shutdownAt.store(tickGet());
        g_shutdownDone.store(1);
    });
    CHECK(vtWaitIdle(5000));
    CHECK(kernelWdogState() == KernelWdogState::Shutdown);
    for (int t = 0; t < 200 && !g_shutdownDone.load(); ++t) {
        advance(1);
        CHECK(vtWaitIdle(5000));
    }
    CHECK(g_shutdownDone.load() == 1);
    const char* giveUp = "raster_shutdown: 1 task(s) are not finished yet... giving up";
    if (expectGiveUp) {
        CHECK(countLog(LOG_ERR_P, giveUp) == 1);
        CHECK(g_shutdownAt.load() - start == 59);
    } else {
        CHECK(countLog(LOG_ERR_P, giveUp) == 0);
        // The body ends blockTicks after the shutdown began; the pass of that tick or the next
        // one finds every raster idle.
        CHECK(g_shutdownAt.load() - start >= static_cast<uint64_t>(blockTicks));
        CHECK(g_shutdownAt.load() - start <= static_cast<uint64_t>(blockTicks + 1));
    }
    advance(100);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[0].load() == runs);  // no release after the stop
    CHECK(raster_triggerTask(RASTER_EVENT_LAP) == 0);
    CHECK(vtWaitIdle(5000));
    CHECK(g_runs[lap].load() == 0);
    return "";
}

TEST(RasterScheduler, ShutdownStopsReleasesAndWaitsForIdle) {
    EXPECT_CHILD([] { return scenarioShutdown(20, false); }, 0, "body ends in time");
    EXPECT_CHILD([] { return scenarioShutdown(150, true); }, 0, "body outlasts the waits");
}

// ---- performance records ----------------------------------------------------------------------

std::string g_printed;
void captureSink(void*, const char* text, size_t n) {
    g_printed.append(text, n);
}

std::string scenarioPrintStatus() {
    CHECK(raster_initializeStep0() == 1);
    CHECK(raster_hookSystemRaster(RASTER_ROW_R1MS, countingBody));
    raster_setSemMaxValue(0, 7);
    raster_setSemMaxValue(0, 3);   // only raises
    raster_setSemMaxValue(64, 9);  // ignored
    raster_setRuntime(0, 0);
    vtAdvance(2);
    raster_setRuntime(0, 1);
    raster_setRuntime(0, 8);  // ignored
    printSinkSet(captureSink, nullptr);
    raster_printStatus();
    printSinkSet(nullptr, nullptr);
    // The runtime of point 1 is 2 ms of the microsecond clock (give or take its rounding).
    const std::string cur = "\n       Runtime Current: ";
    const size_t at = g_printed.find(cur);
    CHECK(at != std::string::npos);
    const std::string rt = g_printed.substr(at + cur.size(), 8);
    const long us = std::strtol(rt.c_str(), nullptr, 10);
    CHECK(us >= 1998 && us <= 2002);
    const std::string rest = " 00000000 00000000 00000000 00000000 00000000 00000000";
    const std::string expect =
        "\nRaster Task Information:\n"
        "\nIDX:00 Task:\"r_r1ms\"  semMax:07:" +
        cur + rt + rest + "\n       Runtime Max    : " + rt + rest + "\n";
    if (g_printed != expect)
        return "printed:\n" + g_printed;
    return "";
}

TEST(RasterScheduler, PrintStatus) {
    EXPECT_CHILD(scenarioPrintStatus, 0, "");
}

}  // namespace
