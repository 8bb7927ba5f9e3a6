// The 1 ms base tick "/BASETICK0" and the watchdog supervision that runs on it.
#include "platform/kernel/kernel_tick.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/kernel/kernel_appman.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr long kTickNs = 1000000;
// When the live thread falls further behind than this (the host was suspended or overloaded),
// it restarts its schedule instead of giving a burst of ticks.
constexpr long kMaxLagNs = 100 * kTickNs;

std::mutex g_lock;
std::thread g_thread;
std::atomic<bool> g_running{false};
std::atomic<uint64_t> g_count{0};
SEM_ID g_sem = nullptr;

void giveTick() {
    if (g_sem != nullptr) {
        semGive(g_sem);
    }
    g_count.fetch_add(1);
    kernelWdogCheck(rtosMonoNs());
}

// Virtual mode: vtAdvance runs this once per virtual tick.
void virtualTickHook(uint64_t) {
    if (g_running.load() && rtosVirtualTime()) {
        giveTick();
    }
}

void addNs(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
}

long diffNs(const timespec& a, const timespec& b) {
    return (a.tv_sec - b.tv_sec) * 1000000000L + (a.tv_nsec - b.tv_nsec);
}

void liveThread() {
    // The base tick paces every raster: it runs above every task of the unit where the host
    // permits real-time scheduling (env UNIT_RT_PRIO=1).
    pthread_setname_np(pthread_self(), "kernelTick");
    rtosHostThreadPrioritySet(pthread_self(), 0);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (g_running.load()) {
        addNs(next, kTickNs);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        if (!g_running.load()) {
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (diffNs(now, next) > kMaxLagNs) {
            next = now;
        }
        if (!rtosVirtualTime()) {
            giveTick();
            rtosRunTickHooks(tickGet());
        }
    }
}

}  // namespace

void kernelTickStart() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_running.load()) {
        return;
    }
    g_sem = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, OM_CREATE);
    if (g_sem == nullptr) {
        std::fprintf(stderr, "base tick: cannot open /BASETICK0: %s\n", rtosErrText(errnoGet()));
    }
    g_running.store(true);
    rtosTickHookAdd(virtualTickHook);
    g_thread = std::thread(liveThread);
}

void kernelTickStop() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_running.load()) {
        return;
    }
    g_running.store(false);
    rtosTickHookRemove(virtualTickHook);
    if (g_thread.joinable()) {
        g_thread.join();
    }
    if (g_sem != nullptr) {
        semClose(g_sem);
        g_sem = nullptr;
    }
}

uint64_t kernelTickCount() {
    return g_count.load();
}
