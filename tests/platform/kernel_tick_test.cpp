// The simulated kernel part while it runs: base tick, log drain, Ctrl-C and watchdog, in virtual
// time and on the host's clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_drain.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/rtos/rtos.h"
#include "tests/platform/kernel_unit_env.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Board: base tick, log drain, Ctrl-C
// ---------------------------------------------------------------------------------------------

std::string record(uint32_t prio, const std::string& task, const std::string& dev,
                   const std::string& text) {
    std::string r(64, '\0');
    std::memcpy(r.data(), &prio, 4);
    std::memcpy(r.data() + 8, task.data(), std::min<size_t>(task.size(), 40));
    std::memcpy(r.data() + 48, dev.data(), std::min<size_t>(dev.size(), 16));
    return r + text + '\0';
}

TEST(KernelDrain, RecordFormat) {
    std::string r = record(147, "r_shell", "KLV11_RVT", "hello");
    EXPECT_EQ(kernelDrainFormat(r.data(), r.size()), "147 r_shell KLV11_RVT: hello");
    r = record(150, std::string(40, 't'), std::string(16, 'd'), std::string(199, 'x'));
    EXPECT_EQ(
        kernelDrainFormat(r.data(), r.size()),
        "150 " + std::string(40, 't') + " " + std::string(16, 'd') + ": " + std::string(199, 'x'));
    EXPECT_EQ(kernelDrainFormat(r.data(), 64), "");
}

bool pollTake(SEM_ID sem, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (semTake(sem, NO_WAIT) == OK) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

TEST(KernelBoard, TickDrainAndInterruptSignal) {
    unsetenv("UNIT_LOG_DRAIN");
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);
    const uint64_t before = kernelTickCount();
    vtAdvance(5);
    EXPECT_EQ(kernelTickCount() - before, 5u);  // one per virtual tick
    EXPECT_EQ(semTake(tick, NO_WAIT), OK);

    // Ctrl-C gives the shutdown semaphore.
    SEM_ID post = semOpen("/SemPostDrive0", SEM_TYPE_BINARY, SEM_EMPTY, 0, OM_CREATE);
    ASSERT_NE(post, nullptr);
    kill(getpid(), SIGINT);
    EXPECT_TRUE(pollTake(post, 500));

    // Records queued before the halt all reach the log file. The host's budget may have made
    // the queue shallower than the records: a full queue is given to the drain for a moment.
    MSG_Q_ID q = msgQOpen("/syslogq", 1024, 264, MSG_Q_FIFO, OM_CREATE, nullptr);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 50; ++i) {
        std::string r = record(150, "tRtpMain", "KLV11_RVT", "line " + std::to_string(i));
        STATUS sent = ERROR;
        for (int tries = 0; tries < 6000 && sent != OK; ++tries) {
            sent = msgQSend(q, r.data(), r.size(), NO_WAIT, MSG_PRI_NORMAL);
            if (sent != OK) {
                usleep(5000);
            }
        }
        ASSERT_EQ(sent, OK) << i;
    }
    kernelHalt();
    const std::string log = readFile(root() + "/log/rvt_0.log");
    EXPECT_NE(log.find("150 tRtpMain KLV11_RVT: line 0\n"), std::string::npos);
    EXPECT_NE(log.find("150 tRtpMain KLV11_RVT: line 49\n"), std::string::npos);
    EXPECT_NE(log.find("signal 2: giving /SemPostDrive0"), std::string::npos);
    msgQClose(q);
    semClose(post);
    semClose(tick);
}

// ---------------------------------------------------------------------------------------------
// Watchdog (each case runs in a child process: an expired watchdog ends the process)
// ---------------------------------------------------------------------------------------------

void wdog(unsigned function) {
    uint32_t pattern = 0x55AA;
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&pattern)};
    ASSERT_EQ(
        rtpSyscall(KSYS_APPMAN, 0, KIF_APPMAN, function, 0, 1, reinterpret_cast<uintptr_t>(words)),
        0);
}

class KernelWatchdogDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KernelWatchdogDeathTest, FeedsThatStopResetTheUnit) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            vtAdvance(2000);  // no supervision before the first feed
            for (int i = 0; i < 10; ++i) {
                wdog(KAPPMAN_WDOG_FEED);
                vtAdvance(KERNEL_WDOG_TIMEOUT_MS - 10);
            }
            fprintf(stderr, "fed in time\n");
            vtAdvance(KERNEL_WDOG_TIMEOUT_MS + 10);
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS),
        "fed in time\n(.|\n)*watchdog expired: unit reset");
}

TEST_F(KernelWatchdogDeathTest, StarveResetsTheUnit) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            wdog(KAPPMAN_WDOG_FEED);
            wdog(KAPPMAN_WDOG_STARVE);
            vtAdvance(2);
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS), "watchdog expired: unit reset");
}

TEST_F(KernelWatchdogDeathTest, ShutdownEndsSupervision) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            wdog(KAPPMAN_WDOG_FEED);
            wdog(KAPPMAN_WDOG_SHUTDOWN);
            vtAdvance(5 * KERNEL_WDOG_TIMEOUT_MS);
            wdog(KAPPMAN_WDOG_FEED);  // a late feed does not restart supervision
            vtAdvance(5 * KERNEL_WDOG_TIMEOUT_MS);
            fprintf(stderr, "survived\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "survived");
}

TEST_F(KernelWatchdogDeathTest, ThirdSignalEndsAHangingShutdown) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            SEM_ID post = semOpen("/SemPostDrive0", SEM_TYPE_BINARY, SEM_EMPTY, 0, OM_CREATE);
            for (int i = 0; i < 2; ++i) {
                kill(getpid(), SIGTERM);
                if (!pollTake(post, 500)) {  // one at a time: equal signals do not queue
                    _exit(1);
                }
            }
            fprintf(stderr, "two signals given\n");
            kill(getpid(), SIGINT);
            for (int i = 0; i < 500; ++i) {
                usleep(10000);
            }
            _exit(2);
        },
        ::testing::ExitedWithCode(128 + SIGINT),
        "two signals given\n(.|\n)*shutdown did not end, process ends now");
}

// ---------------------------------------------------------------------------------------------
// Live time: the base tick thread and the watchdog on the host's clock
// ---------------------------------------------------------------------------------------------

std::atomic<uint64_t> g_hookTicks{0};
void countHook(uint64_t) {
    g_hookTicks.fetch_add(1);
}

TEST(KernelLive, BaseTickThreadGivesTickAndRunsHooks) {
    rtosUseVirtualTime(false);
    rtosTickHookAdd(countHook);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);  // a give left over from an earlier process of this unit
    const uint64_t before = kernelTickCount();
    const uint64_t hooksBefore = g_hookTicks.load();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(semTake(tick, 5000), OK);
    }
    EXPECT_GE(kernelTickCount() - before, 19u);
    EXPECT_GE(g_hookTicks.load() - hooksBefore, 18u);
    kernelHalt();
    rtosTickHookRemove(countHook);
    const uint64_t stopped = kernelTickCount();
    taskDelay(20);
    EXPECT_EQ(kernelTickCount(), stopped);
    semClose(tick);
    rtosUseVirtualTime(true);
}

// The live ticks of one test: who gave each and when, against its scheduled time.
struct LiveTick {
    pthread_t giver;
    int64_t scheduled;
    int64_t given;
};
constexpr size_t kLiveTicksMax = 4000;
LiveTick g_liveTicks[kLiveTicksMax];
std::atomic<size_t> g_liveTickN{0};

int64_t monoNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void recordHook(uint64_t) {
    const size_t n = g_liveTickN.load();
    if (n < kLiveTicksMax) {
        g_liveTicks[n] = {pthread_self(), kernelTickScheduledNs(), monoNs()};
        g_liveTickN.store(n + 1);
    }
}

// A task waiting on "/BASETICK0" gives the ticks itself on its own thread, never before their
// scheduled time, and the schedule goes on in steps of 1 ms.
TEST(KernelLive, WaitingTaskGivesTheTicksOnItsOwnThread) {
    rtosUseVirtualTime(false);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    g_liveTickN = 0;
    std::atomic<pthread_t> waiter{};
    std::atomic<int> taken{0};
    TASK_ID t = taskSpawn("tTickWaiter", 21, 0, 0, [&] {
        waiter = pthread_self();
        semTake(tick, NO_WAIT);  // a give left over from before
        for (int i = 0; i < 200; ++i) {
            if (semTake(tick, 5000) == OK) {
                taken++;
            }
        }
    });
    ASSERT_NE(t, nullptr);
    rtosTickHookAdd(recordHook);
    ASSERT_EQ(taskWait(t, 20000), OK);
    rtosTickHookRemove(recordHook);
    kernelHalt();
    EXPECT_EQ(taken.load(), 200);
    const size_t n = std::min(g_liveTickN.load(), kLiveTicksMax);
    ASSERT_GE(n, 150u);
    size_t own = 0;
    for (size_t i = 0; i < n; ++i) {
        own += pthread_equal(g_liveTicks[i].giver, waiter.load()) ? 1 : 0;
        EXPECT_GE(g_liveTicks[i].given, g_liveTicks[i].scheduled) << i;
        if (i > 0) {
            const int64_t step = g_liveTicks[i].scheduled - g_liveTicks[i - 1].scheduled;
            EXPECT_TRUE(step == 1000000 || (step > 0 && step % 1000000 == 0) || step > 100000000)
                << i << " step " << step;
        }
    }
    // The supervisor gives only what the waiter leaves for more than 20 ms (a stalled host).
    EXPECT_GE(own * 10, n * 9) << own << " of " << n;
    semClose(tick);
    rtosUseVirtualTime(true);
}

// Without a waiter the supervisor gives the ticks; each give after the first finds the binary
// semaphore still full, so those ticks merge and one take empties it.
TEST(KernelLive, WithoutAWaiterTheSupervisorGivesAndTheTicksMerge) {
    rtosUseVirtualTime(false);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);
    const uint64_t given = kernelTickCount();
    const uint64_t merged = kernelTickMergedCount();
    taskDelay(100);
    const uint64_t g = kernelTickCount() - given;
    const uint64_t m = kernelTickMergedCount() - merged;
    EXPECT_GE(g, 50u);
    EXPECT_GE(m + 2, g);
    EXPECT_EQ(semTake(tick, NO_WAIT), OK);
    kernelHalt();
    EXPECT_EQ(semTake(tick, NO_WAIT), ERROR);
    semClose(tick);
    rtosUseVirtualTime(true);
}

void liveFeed() {
    uint32_t pattern = 1;
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&pattern)};
    rtpSyscall(KSYS_APPMAN, 0, KIF_APPMAN, KAPPMAN_WDOG_FEED, 0, 1,
               reinterpret_cast<uintptr_t>(words));
}

TEST_F(KernelWatchdogDeathTest, LiveFeedsThatStopResetTheUnit) {
    EXPECT_EXIT(
        {
            rtosUseVirtualTime(false);
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            for (int i = 0; i < 5; ++i) {
                liveFeed();
                taskDelay(50);
            }
            fprintf(stderr, "feeding stopped\n");
            taskDelay(60000);  // the watchdog ends the process long before this
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS),
        "feeding stopped\n(.|\n)*watchdog expired: unit reset");
}

}  // namespace

// The scheduling policy and priority of this process's thread with that host name, or -1.
int threadSched(const std::string& comm, int* prio) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        if (name == comm) {
            const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            sched_param sp{};
            sched_getparam(tid, &sp);
            *prio = sp.sched_priority;
            return sched_getscheduler(tid);
        }
    }
    return -1;
}

// Whether this host lets the process use real-time scheduling at the given priority.
bool hostPermitsRealTime(int prio) {
    bool ok = false;
    std::thread probe([&] {
        sched_param sp{};
        sp.sched_priority = prio;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    });
    probe.join();
    return ok;
}

class KernelRtPrioDeathTest : public ::testing::Test {
  protected:
    // The setting is read once per process: the child is a fresh run of this program.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("UNIT_RT_PRIO", "1", 1);
    }
    void TearDown() override { unsetenv("UNIT_RT_PRIO"); }
};

TEST_F(KernelRtPrioDeathTest, BaseTickThreadRunsAtTheHighestPriorityWherePermitted) {
    EXPECT_EXIT(
        {
            setenv("UNIT_LOG_DRAIN", "external", 1);
            kernelBoot(0);
            int prio = -1;
            int policy = -1;
            for (int i = 0; i < 500 && policy != SCHED_FIFO; ++i) {
                usleep(2000);  // the thread sets its own priority when it starts
                policy = threadSched("kernelTick", &prio);
            }
            const bool permitted = hostPermitsRealTime(sched_get_priority_max(SCHED_FIFO));
            fprintf(stderr, "permitted %d policy %d prio %d\n", permitted, policy, prio);
            const bool ok =
                permitted ? (policy == SCHED_FIFO && prio == 99) : (policy == SCHED_OTHER);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "permitted");
}
