// The 1 ms base tick "/BASETICK0" and the watchdog supervision that runs on it.
//
// Live mode: the ticks follow one absolute CLOCK_MONOTONIC schedule. The task that waits on
// "/BASETICK0" (the raster notifier) sleeps to the next scheduled time itself and gives the tick
// from there, so that a tick costs one wake instead of two and the waiter runs at once. While no
// task waits on it (start-up before the notifier, a notifier that has ended), the supervisor
// thread gives the ticks; it otherwise only looks every 20 ms whether they are still given (and
// checks the watchdog while a waiter is late). Virtual mode: an rtos tick hook gives the tick at
// each virtual tick.
#include "platform/kernel/kernel_tick.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int64_t kTickNs = 1000000;
// When the schedule has fallen further behind than this (the host was suspended or overloaded),
// it restarts from now instead of giving a burst of ticks.
constexpr int64_t kMaxLagNs = 100 * kTickNs;
// The supervisor gives the ticks itself once the tick due this long ago has not been given.
constexpr int64_t kTakeOverNs = 20 * kTickNs;

std::mutex g_lock;  // start and stop
std::thread g_thread;
std::atomic<bool> g_running{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_merged{0};
std::atomic<int64_t> g_scheduledNs{0};

// The live schedule. g_tickLock serialises the givers (the waiting task, the supervisor, the
// virtual tick hook) and guards g_sem and g_nextNs; g_nextSeen mirrors g_nextNs for the sleepers.
std::mutex g_tickLock;
SEM_ID g_sem = nullptr;
int64_t g_nextNs = 0;
std::atomic<int64_t> g_nextSeen{0};
std::atomic<bool> g_supervisorGives{true};

std::mutex g_supLock;
std::condition_variable g_supCv;

int64_t hostNowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleepUntil(int64_t ns) {
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// One tick (g_tickLock held). A give that finds the semaphore still full merges the tick before
// it into this one: that tick was never taken on its own.
void giveTick(int64_t scheduledNs) {
    g_scheduledNs.store(scheduledNs, std::memory_order_relaxed);
    bool full = false;
    if (g_sem != nullptr && semGiveFull(g_sem, &full) == OK && full) {
        g_merged.fetch_add(1, std::memory_order_relaxed);
    }
    g_count.fetch_add(1);
    kernelWdogCheck(rtosMonoNs());
}

// Gives every tick of the live schedule that is due at `now`. true when one was given.
bool giveDueTicks(int64_t now, bool bySupervisor) {
    std::lock_guard<std::mutex> g(g_tickLock);
    if (!g_running.load() || rtosVirtualTime() || g_nextNs > now) {
        return false;
    }
    if (now - g_nextNs > kMaxLagNs) {
        g_nextNs = now;
    }
    while (g_nextNs <= now) {
        giveTick(g_nextNs);
        fpgaTsynBaseTick();
        rtosRunTickHooks(tickGet());
        g_nextNs += kTickNs;
    }
    g_nextSeen.store(g_nextNs, std::memory_order_release);
    g_supervisorGives.store(bySupervisor, std::memory_order_relaxed);
    return true;
}

// The wait of a task on "/BASETICK0" in live time: sleeps to the next scheduled tick (at most
// maxNs) and gives the ticks that are due.
bool paceBaseTick(uint64_t maxNs) {
    if (maxNs == 0 || !g_running.load() || rtosVirtualTime()) {
        return false;
    }
    int64_t now = hostNowNs();
    const int64_t until =
        std::min(g_nextSeen.load(std::memory_order_acquire),
                 now + static_cast<int64_t>(std::min<uint64_t>(maxNs, 1000000000)));
    if (until > now) {
        sleepUntil(until);
        now = hostNowNs();
    }
    giveDueTicks(now, false);
    return true;
}

// Virtual mode: vtAdvance runs this once per virtual tick.
void virtualTickHook(uint64_t) {
    if (g_running.load() && rtosVirtualTime()) {
        std::lock_guard<std::mutex> g(g_tickLock);
        giveTick(static_cast<int64_t>(rtosMonoNs()));
    }
}

// Whether a task waits on "/BASETICK0" (it then gives the ticks itself when it runs).
bool tickHasWaiter() {
    std::lock_guard<std::mutex> g(g_tickLock);
    int pended = 0;
    return g_sem != nullptr && semInfoGet(g_sem, nullptr, &pended) == OK && pended > 0;
}

void supervisorThread() {
    // The base tick paces every raster: it runs above every task of the unit where the host
    // permits real-time scheduling (env UNIT_RT_PRIO=1).
    pthread_setname_np(pthread_self(), "kernelTick");
    rtosHostThreadPrioritySet(pthread_self(), 0);
    std::unique_lock<std::mutex> lk(g_supLock);
    while (g_running.load()) {
        const bool gives = g_supervisorGives.load(std::memory_order_relaxed);
        const int64_t due = g_nextSeen.load(std::memory_order_acquire) + (gives ? 0 : kTakeOverNs);
        const int64_t now = hostNowNs();
        const int64_t wake = rtosVirtualTime() ? now + kTakeOverNs : due;
        if (wake > now) {
            // steady_clock is CLOCK_MONOTONIC, the clock of the schedule.
            g_supCv.wait_until(
                lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake)));
            continue;
        }
        lk.unlock();
        if (tickHasWaiter()) {
            // Late, but its waiter gives the ticks when it runs, merged as on the unit; the
            // watchdog is watched here meanwhile.
            g_supervisorGives.store(false, std::memory_order_relaxed);
            kernelWdogCheck(rtosMonoNs());
            lk.lock();
            g_supCv.wait_for(lk, std::chrono::nanoseconds(kTakeOverNs));
            continue;
        }
        giveDueTicks(hostNowNs(), true);
        lk.lock();
    }
}

}  // namespace

void kernelTickStart() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_running.load()) {
        return;
    }
    SEM_ID sem = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE);
    if (sem == nullptr) {
        std::fprintf(stderr, "base tick: cannot open /BASETICK0: %s\n", rtosErrText(errnoGet()));
    } else {
        semPacerSet(sem, paceBaseTick);
    }
    {
        std::lock_guard<std::mutex> t(g_tickLock);
        g_sem = sem;
        g_nextNs = hostNowNs() + kTickNs;
        g_nextSeen.store(g_nextNs);
        g_supervisorGives.store(true);
    }
    g_running.store(true);
    rtosTickHookAdd(virtualTickHook);
    g_thread = std::thread(supervisorThread);
}

void kernelTickStop() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_running.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> s(g_supLock);
        g_running.store(false);
    }
    g_supCv.notify_all();
    rtosTickHookRemove(virtualTickHook);
    if (g_thread.joinable()) {
        g_thread.join();
    }
    SEM_ID sem = nullptr;
    {
        std::lock_guard<std::mutex> t(g_tickLock);
        sem = g_sem;
        g_sem = nullptr;
    }
    if (sem != nullptr) {
        semPacerSet(sem, nullptr);
        semClose(sem);
    }
}

uint64_t kernelTickCount() {
    return g_count.load();
}

uint64_t kernelTickMergedCount() {
    return g_merged.load(std::memory_order_relaxed);
}

int64_t kernelTickScheduledNs() {
    return g_scheduledNs.load(std::memory_order_relaxed);
}
