// Raster scheduler and application rasters in virtual time. The scheduler's tables are static and
// its tasks live as long as the process, so every scenario runs in a child process of its own on a
// fresh unit root. The application rasters run with a recording fake in every slot of their call
// table, so the order of each body's calls and the staggering of the logging and send rasters are
// checked over 10 000 base ticks.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/framework_internal.h"
#include "bus/gw_meas.h"
#include "bus/magic_number.h"
#include "compute/awm_man.h"
#include "compute/simulink_host.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "frame/appl_param.h"
#include "frame/raster.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_out.h"
#include "logging/events/eventchannels.h"
#include "logging/events/sblk.h"
#include "logging/store/meas_app_store.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/platform/thread_wakeups.h"

namespace {

struct LogLine {
    uint32_t prio;
    std::string text;
};

std::string g_root;
std::vector<LogLine> g_log;

// Exit status of a child that could not make the unit's log queue (host resources, not a fault
// of the scheduler): the test is skipped.
constexpr int kNoLogQueue = 77;

// A fresh simulated unit in virtual time, its log kept in this process.
void bootUnit() {
    // The unit's log queue is deep; the per-user message-queue budget may be below it.
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MSGQUEUE, &rl);
    setenv("UNIT_LOG_DRAIN", "external", 1);
    rtosUseVirtualTime(true);
    if (!unitRootPrepare(g_root.c_str()))
        _exit(3);
    RtpManUsr_setIndex(0);
    // A shallow log queue made first, which the logging service joins: the host's per-user budget
    // for message queues holds only a few queues of the unit's full depth, and tests run in
    // parallel.
    msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
             nullptr);
    syslog_queue_init();
    syslog_init();
    if (!syslog_getQueue()) {
        fprintf(stderr, "no log queue: the host's message-queue budget is used up\n");
        _exit(kNoLogQueue);
    }
    kernelBoot(0);
}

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

// Removes the unit root and the named objects of the unit, also after a child that ended
// without cleaning up (a reset of the unit).
void removeUnit() {
    std::error_code ec;
    const std::string prefix =
        "/" + unitRootPrefix(std::filesystem::canonical(g_root, ec).string()) + "_";
    sem_unlink((prefix + "BASETICK0").c_str());
    mq_unlink((prefix + "syslogq").c_str());
    unitRootCleanup(g_root);
    std::filesystem::remove_all(g_root, ec);
}

// Runs a scenario in a child process on a fresh unit root; the scenario returns "" on success or
// what went wrong. Returns the child's exit status (or 128 + signal) and its standard error.
int runChild(const std::function<std::string()>& scenario, std::string* err) {
    char tmpl[] = "/tmp/raster_test_XXXXXX";
    if (!mkdtemp(tmpl))
        return -1;
    g_root = tmpl;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 2);
        bootUnit();
        std::string r = scenario();
        if (!r.empty())
            fprintf(stderr, "%s\n", r.c_str());
        fflush(stderr);
        _exit(r.empty() ? 0 : 1);
    }
    close(pipefd[1]);
    err->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        err->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    removeUnit();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Runs a scenario in a child and expects its exit status; a unit without its log queue is a
// failure of the test's set-up, never a skip.
#define EXPECT_CHILD(scenario, status, ...)                    \
    do {                                                       \
        std::string err_;                                      \
        const int rc_ = runChild(scenario, &err_);             \
        ASSERT_NE(rc_, kNoLogQueue) << err_;                   \
        EXPECT_EQ(rc_, status) << __VA_ARGS__ << "\n" << err_; \
    } while (0)

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond))                                                             \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)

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

// ---- application rasters: recording fakes of every cyclic function ---------------------------

using Calls = std::vector<std::string>;

std::mutex g_lock;
std::map<std::string, Calls> g_calls;  // by task name

void rec(const char* fn, const std::string& args = "") {
    const char* task = taskName(taskIdSelf());
    std::lock_guard<std::mutex> g(g_lock);
    g_calls[task ? task : "?"].push_back(std::string(fn) + "(" + args + ")");
}

std::string u(uint32_t v) {
    return std::to_string(v);
}

uint32_t g_lapStamp = 0x1000;

#define FAKE(field) framework_calls.field = [] { rec(#field); }
#define FAKE1(field) framework_calls.field = [](uint32_t a) { rec(#field, u(a)); }
#define FAKE2(field) \
    framework_calls.field = [](uint32_t a, uint32_t b) { rec(#field, u(a) + "," + u(b)); }

void fillFakes() {
    framework_calls = FrameworkCalls{};
    FAKE2(callSimulinkFunc);
    FAKE1(gw_raster);
    FAKE1(CanOut_send_message);
    FAKE1(xcpSendDAQ);
    // Every index has work: each release wakes its raster, as without the checks.
    framework_calls.simulink_slotHasFunc = [](uint32_t) -> uint8_t { return 1; };
    framework_calls.gw_rasterHasLists = [](uint32_t) -> uint8_t { return 1; };
    framework_calls.CanOut_rasterHasMessages = [](uint32_t) -> uint8_t { return 1; };
    FAKE(timeserv_MeasTime_1ms);
    FAKE(power_rvt_1ms);
    FAKE(adc_fifo_1ms);
    FAKE(uecu_meas_1ms);
    FAKE(rvt_data_1ms);
    FAKE(canPoll_1ms);
    FAKE(CanIn_supervisor_1ms);
    FAKE(sblk_task_trigger_fast);
    FAKE(timedistr_measdata_10ms);
    FAKE(absdiag_intf_10ms);
    FAKE(absq9_diag_10ms);
    FAKE(iecu_meas_10ms);
    FAKE(iusb_meas_10ms);
    FAKE(sensor_pwr_10ms);
    FAKE(vqscom_dbg_10ms);
    FAKE(rvt_data_10ms);
    FAKE(eamb_meas_10ms);
    FAKE(device_sens_10ms);
    FAKE(display_10ms);
    FAKE(eventChannels_10ms);
    FAKE(ccpmr_10ms);
    FAKE(xcpmr_10ms);
    FAKE(gw_meas_monitoring);
    FAKE(gw_request_timeout);
    FAKE(meas_man_10ms);
    FAKE(meas_app_check_measconditions);
    FAKE(CanOut_event_message);
    FAKE(applComm_10ms);
    FAKE(imu_meas_50ms);
    FAKE(led_display);
    FAKE(rvt_data_100ms);
    FAKE(rev_in_rvt_100ms);
    FAKE(pageSetName_100ms);
    FAKE(menuTrackdetVars_100ms);
    FAKE(vqscom_dbg);
    FAKE(meas_fifo_data_update_load_vars);
    FAKE(pwmdiag_100ms);
    FAKE(adc_rangemon_100ms);
    FAKE(ana_100ms);
    FAKE(xadc_meas_100ms);
    FAKE(adc_diagnostic_100ms);
    FAKE(xcp_100ms);
    FAKE(sblk_task_trigger_slow);
    FAKE(gw_meas_1s);
    FAKE(magicNumber_collect_1s);
    FAKE(SerNet_man_1s);
    FAKE(seram_1s);
    FAKE(mem_usage_1s);
    FAKE(tecu_meas_1s);
    FAKE(ltecu_meas_1s);
    FAKE(device_sens_1s);
    FAKE(cfg_meas_formatInfos_1s);
    framework_calls.laptrigger_getLapTimeStamp = [] {
        rec("laptrigger_getLapTimeStamp");
        return g_lapStamp++;
    };
    FAKE2(meas_man_copy);
    FAKE(meas_app_main);
    FAKE1(meas_app_saveblock);
    FAKE(LapOutFra_checkExtLaptrgInit);
    FAKE1(meas_app_timeout_close);
    FAKE(MeasAppStore_checkForFlush);
    FAKE(meas_app_calc_recording_rates);
    FAKE(meas_fifo_data_syslog);
    FAKE(meas_app_check_datatimeout);
    FAKE(meas_app_checkFragmentTrigOnUSBEvent);
    FAKE1(SerNet_man_sender_online);
    FAKE(SerNet_man_flush_online);
    FAKE1(SerNet_man_sender_offline);
    FAKE(SerNet_man_flush_offline);
}

// The position of the first empty slot of the table (it holds only function pointers), -1 when
// every slot is set.
int firstEmptySlot(const FrameworkCalls& table) {
    constexpr size_t n = sizeof(FrameworkCalls) / sizeof(void (*)());
    static_assert(n * sizeof(void (*)()) == sizeof(FrameworkCalls));
    uintptr_t words[n];
    std::memcpy(words, &table, sizeof words);
    for (size_t i = 0; i < n; ++i) {
        if (words[i] == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// ---- expected call lists -----------------------------------------------------------------------

Calls periodic(uint32_t ri) {
    return {"callSimulinkFunc(" + u(ri) + ",0)", "callSimulinkFunc(" + u(ri) + ",1)",
            "gw_raster(" + u(ri) + ")", "CanOut_send_message(" + u(ri) + ")"};
}

Calls expectedBody(const std::string& task) {
    if (task == "r_r1ms") {
        return {"timeserv_MeasTime_1ms()", "power_rvt_1ms()",       "adc_fifo_1ms()",
                "uecu_meas_1ms()",         "rvt_data_1ms()",        "canPoll_1ms()",
                "callSimulinkFunc(0,0)",   "callSimulinkFunc(0,1)", "gw_raster(0)",
                "gw_raster(10)",           "xcpSendDAQ(2)",         "CanOut_send_message(0)",
                "CanIn_supervisor_1ms()"};
    }
    if (task == "r_r2ms")
        return periodic(1);
    if (task == "r_r5ms") {
        return {"callSimulinkFunc(2,0)", "callSimulinkFunc(2,1)", "sblk_task_trigger_fast()",
                "gw_raster(2)", "CanOut_send_message(2)"};
    }
    if (task == "r_r10ms") {
        return {"callSimulinkFunc(3,0)",
                "callSimulinkFunc(3,1)",
                "timedistr_measdata_10ms()",
                "gw_raster(3)",
                "absdiag_intf_10ms()",
                "absq9_diag_10ms()",
                "iecu_meas_10ms()",
                "iusb_meas_10ms()",
                "sensor_pwr_10ms()",
                "vqscom_dbg_10ms()",
                "rvt_data_10ms()",
                "eamb_meas_10ms()",
                "device_sens_10ms()",
                "display_10ms()",
                "eventChannels_10ms()",
                "xcpSendDAQ(1)",
                "ccpmr_10ms()",
                "xcpmr_10ms()",
                "gw_meas_monitoring()",
                "gw_request_timeout()",
                "meas_man_10ms()",
                "meas_app_check_measconditions()",
                "CanOut_event_message()",
                "CanOut_send_message(3)",
                "applComm_10ms()"};
    }
    if (task == "r_r20ms")
        return periodic(4);
    if (task == "r_r50ms") {
        Calls c = periodic(5);
        c.push_back("imu_meas_50ms()");
        return c;
    }
    if (task == "r_r100ms") {
        return {"led_display()",
                "rvt_data_100ms()",
                "rev_in_rvt_100ms()",
                "pageSetName_100ms()",
                "menuTrackdetVars_100ms()",
                "callSimulinkFunc(6,0)",
                "callSimulinkFunc(6,1)",
                "vqscom_dbg()",
                "meas_fifo_data_update_load_vars()",
                "pwmdiag_100ms()",
                "adc_rangemon_100ms()",
                "ana_100ms()",
                "xadc_meas_100ms()",
                "gw_raster(6)",
                "gw_raster(11)",
                "gw_raster(12)",
                "CanOut_send_message(6)",
                "adc_diagnostic_100ms()",
                "xcp_100ms()",
                "xcpSendDAQ(0)"};
    }
    if (task == "r_r200ms")
        return periodic(7);
    if (task == "r_r500ms")
        return periodic(8);
    if (task == "r_r1000ms") {
        Calls c = periodic(9);
        for (const char* f :
             {"sblk_task_trigger_slow()", "gw_meas_1s()", "magicNumber_collect_1s()",
              "SerNet_man_1s()", "seram_1s()", "mem_usage_1s()", "tecu_meas_1s()",
              "ltecu_meas_1s()", "device_sens_1s()", "cfg_meas_formatInfos_1s()"}) {
            c.push_back(f);
        }
        return c;
    }
    return {};
}

Calls expectedMeasure(uint32_t n) {
    Calls c = {"meas_app_main()", "meas_app_saveblock(0)"};
    auto save = [&c](uint32_t i) { c.push_back("meas_app_saveblock(" + u(i) + ")"); };
    if (n % 2 == 1) {
        save(1);
        save(10);
    }
    if (n % 5 == 2)
        save(2);
    if (n % 10 == 3) {
        save(3);
        c.push_back("LapOutFra_checkExtLaptrgInit()");
    }
    if (n % 20 == 11)
        save(4);
    if (n % 50 == 16)
        save(5);
    if (n % 100 == 33) {
        save(6);
        save(11);
        save(12);
        c.push_back("meas_app_timeout_close(11)");
        c.push_back("meas_app_timeout_close(12)");
    }
    if (n % 200 == 111)
        save(7);
    if (n % 500 == 123)
        save(8);
    if (n % 1000 == 187) {
        save(9);
        for (const char* f : {"MeasAppStore_checkForFlush()", "meas_app_calc_recording_rates()",
                              "meas_fifo_data_syslog()", "meas_app_check_datatimeout()",
                              "meas_app_checkFragmentTrigOnUSBEvent()"}) {
            c.push_back(f);
        }
    }
    return c;
}

Calls expectedSend(const std::string& kind, uint32_t n) {
    Calls c;
    auto send = [&c, &kind](uint32_t i) {
        c.push_back("SerNet_man_sender_" + kind + "(" + u(i) + ")");
    };
    for (uint32_t i : {10u, 0u, 1u, 2u, 3u})
        send(i);
    if (n % 2 == 1)
        send(4);
    if (n % 5 == 1)
        send(5);
    if (n % 10 == 3) {
        send(6);
        send(11);
        send(12);
    }
    if (n % 20 == 11)
        send(7);
    if (n % 50 == 12)
        send(8);
    if (n % 100 == 18)
        send(9);
    c.push_back("SerNet_man_flush_" + kind + "()");
    return c;
}

// First difference of two call lists, or "".
std::string diff(const std::string& task, const Calls& got, const Calls& want) {
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) {
            return task + ": call " + std::to_string(i) + " is " + got[i] + ", expected " + want[i];
        }
    }
    if (got.size() != want.size()) {
        return task + ": " + std::to_string(got.size()) + " calls, expected " +
               std::to_string(want.size());
    }
    return "";
}

// Passes (0-based) of a staggered raster on which `call` was made; a pass begins with `first`.
std::vector<uint32_t> passesOf(const Calls& calls, const std::string& first,
                               const std::string& call) {
    std::vector<uint32_t> out;
    int64_t pass = -1;
    for (const std::string& c : calls) {
        if (c == first)
            ++pass;
        if (c == call)
            out.push_back(static_cast<uint32_t>(pass));
    }
    return out;
}

std::vector<uint32_t> series(uint32_t from, uint32_t step, uint32_t below) {
    std::vector<uint32_t> v;
    for (uint32_t x = from; x < below; x += step)
        v.push_back(x);
    return v;
}

const char* const kTasks[] = {
    "r_r1ms",   "r_r2ms",     "r_r5ms",   "r_r10ms",   "r_r20ms",           "r_r50ms",
    "r_r100ms", "r_r200ms",   "r_r500ms", "r_r1000ms", "r_rEthSend_online", "r_rEthSend_offline",
    "r_rMeas",  "r_sbLapPer", "r_Lap"};
const int kPeriods[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 10, 10, 1, -7, -4};

std::string scenarioTenThousandTicks() {
    fillFakes();
    CHECK(firstEmptySlot(framework_calls) == -1);
    CHECK(raster_initializeStep0() == 1);
    CHECK(framework_initialize() == 1);
    for (uint32_t i = 0; i < 15; ++i) {
        CHECK(std::string(raster_getTaskName(i)) == kTasks[i]);
        CHECK(raster_getPeriod(i) == kPeriods[i]);
    }
    CHECK(raster_initializeStep1() == 1);
    CHECK(std::string(raster_getTaskName(15)) == "r_WATCHDOG");
    vtAdvance(10000);
    CHECK(vtWaitIdle(10000));
    CHECK(raster_triggerTask(-4) == 1);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_triggerTask(-7) == 1);
    CHECK(vtWaitIdle(5000));
    CHECK(raster_triggerTask(-4) == 1);
    CHECK(vtWaitIdle(5000));

    std::lock_guard<std::mutex> g(g_lock);
    for (int k = 0; k < 10; ++k) {
        const std::string task = kTasks[k];
        const Calls one = expectedBody(task);
        Calls want;
        for (int pass = 0; pass < 10000 / kPeriods[k]; ++pass) {
            want.insert(want.end(), one.begin(), one.end());
        }
        std::string d = diff(task, g_calls[task], want);
        if (!d.empty())
            return d;
    }
    Calls want;
    for (uint32_t n = 0; n < 10000; ++n) {
        Calls c = expectedMeasure(n);
        want.insert(want.end(), c.begin(), c.end());
    }
    std::string d = diff("r_rMeas", g_calls["r_rMeas"], want);
    if (!d.empty())
        return d;
    for (const char* kind : {"online", "offline"}) {
        want.clear();
        for (uint32_t n = 0; n < 1000; ++n) {
            Calls c = expectedSend(kind, n);
            want.insert(want.end(), c.begin(), c.end());
        }
        const std::string task = std::string("r_rEthSend_") + kind;
        d = diff(task, g_calls[task], want);
        if (!d.empty())
            return d;
    }
    d = diff("r_Lap", g_calls["r_Lap"],
             {"laptrigger_getLapTimeStamp()", "callSimulinkFunc(16,0)", "callSimulinkFunc(16,1)",
              "meas_man_copy(11,4096)", "meas_man_copy(12,4096)", "laptrigger_getLapTimeStamp()",
              "callSimulinkFunc(16,0)", "callSimulinkFunc(16,1)", "meas_man_copy(11,4097)",
              "meas_man_copy(12,4097)"});
    if (!d.empty())
        return d;
    d = diff("r_sbLapPer", g_calls["r_sbLapPer"], {"meas_man_copy(12,0)"});
    if (!d.empty())
        return d;

    // The staggering, read off the recorded passes.
    const Calls& meas = g_calls["r_rMeas"];
    CHECK(passesOf(meas, "meas_app_main()", "meas_app_saveblock(9)") == series(187, 1000, 10000));
    CHECK(passesOf(meas, "meas_app_main()", "meas_app_saveblock(2)") == series(2, 5, 10000));
    for (const char* kind : {"online", "offline"}) {
        const Calls& s = g_calls[std::string("r_rEthSend_") + kind];
        const std::string first = std::string("SerNet_man_sender_") + kind + "(10)";
        CHECK(passesOf(s, first, std::string("SerNet_man_sender_") + kind + "(9)") ==
              series(18, 100, 1000));
        CHECK(passesOf(s, first, std::string("SerNet_man_sender_") + kind + "(4)") ==
              series(1, 2, 1000));
    }
    return "";
}

TEST(FrameworkRasters, TenThousandTicksInTableOrderAndStaggering) {
    EXPECT_CHILD(scenarioTenThousandTicks, 0, "");
}

void dummyBody(int) {}

std::string scenarioHookFailure() {
    CHECK(raster_initializeStep0() == 1);
    for (int i = 0; i < RASTER_MAX_TASKS - 5; ++i) {
        const std::string name = std::string("x").append(std::to_string(i));
        CHECK(raster_hookFunction(name.c_str(), 100, -100 - i, dummyBody, 16384, -1, -1) == 1);
    }
    CHECK(framework_initialize() == 0);  // r50ms finds the table full
    CHECK(std::string(raster_getTaskName(RASTER_MAX_TASKS - 1)) == "r_r20ms");
    return "";
}

TEST(FrameworkRasters, FailedHookEndsTheInitialisation) {
    EXPECT_CHILD(scenarioHookFailure, 0, "");
}

// The product table holds only real functions: nothing is called for a module that is absent.
TEST(FrameworkRasters, ProductTableHoldsOnlyExistingModules) {
    EXPECT_EQ(framework_calls.timedistr_measdata_10ms, &timedistr_measdata_10ms);
    EXPECT_EQ(framework_calls.seram_1s, &seram_1s);
    EXPECT_EQ(framework_calls.gw_raster, &gw_raster);
    EXPECT_EQ(framework_calls.simulink_slotHasFunc, &simulink_slotHasFunc);
    EXPECT_EQ(framework_calls.gw_rasterHasLists, &gw_rasterHasLists);
    EXPECT_EQ(framework_calls.CanOut_rasterHasMessages, &CanOut_rasterHasMessages);
    EXPECT_EQ(framework_calls.magicNumber_collect_1s, &magicNumber_collect_1s);
    EXPECT_EQ(framework_calls.canPoll_1ms, &canPoll_1ms);
    EXPECT_EQ(framework_calls.CanIn_supervisor_1ms, &CanIn_supervisor_1ms);
    EXPECT_EQ(framework_calls.CanOut_event_message, &CanOut_event_message);
    EXPECT_NE(framework_calls.CanOut_send_message, nullptr);
    EXPECT_EQ(framework_calls.display_10ms, &display_10ms);
    EXPECT_EQ(framework_calls.pageSetName_100ms, &pageSetName_100ms);
    EXPECT_EQ(framework_calls.eventChannels_10ms, &eventChannels_10ms);
    EXPECT_EQ(framework_calls.sblk_task_trigger_slow, &sblk_task_trigger_slow);
    EXPECT_EQ(framework_calls.MeasAppStore_checkForFlush, &MeasAppStore_checkForFlush);
}

// Every cyclic function the raster bodies call exists in this build: an empty slot is a call
// that silently never happens.
TEST(FrameworkRasters, ProductTableHasNoEmptySlot) {
    EXPECT_EQ(firstEmptySlot(framework_calls), -1)
        << "slot (counted in declaration order of FrameworkCalls) left empty";
}

}  // namespace
