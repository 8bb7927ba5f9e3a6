/*
 * Releases periodic and event-driven tasks from one base tick and watches that they keep up. Step
 * 0 clears the table and spawns the notifier, hooks add rasters, and step 1 enables releases and
 * hooks the watchdog raster. On a tick the notifier counts the periods and gives the semaphore of
 * a raster that is due, whose task then runs its body once per give. Releases not yet taken pile
 * up in the semaphore count, which the watchdog raster compares with a limit before it feeds the
 * watchdog. The notifier also ends the timed waits of raster_taskDelay, kept in a list under
 * delayMutex.
 */
#include "frame/raster.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

namespace {

// One raster. The table is written during start-up (hooks) and read afterwards without a lock;
// the semaphore and the period are atomics because the notifier already walks the table while the
// last hook (the watchdog raster) is written. tickCounter is written by the notifier only,
// maxSeen and reported by the watchdog raster only.
struct RasterTask {
    std::atomic<SEM_ID> sem{nullptr};
    std::atomic<int32_t> tickCounter{0};
    // Above 0 this is the period in base ticks. Another nonzero value is an event id that the
    // notifier skips and raster_triggerTask looks up.
    std::atomic<int32_t> period{0};
    std::atomic<RasterWorkCheck> hasWork{nullptr};  // written before the period
    int32_t wdLimit = RASTER_NO_WATCHDOG;
    TASK_ID task = TASK_ID_NULL;
    // Highest backlog above half the limit since the last report; 0 means there is nothing to
    // report.
    int32_t maxSeen = 0;
    uint8_t reported = 0;
};

// runtime[k] is the time in microseconds from point k to point k + 1, so there is one runtime
// fewer than there are stamps.
struct PerfRecord {
    char name[RASTER_NAME_LEN];
    std::atomic<uint32_t> semMax;
    std::atomic<uint32_t> stamp[RASTER_PERF_POINTS];
    std::atomic<uint32_t> runtime[RASTER_PERF_POINTS - 1];
    std::atomic<uint32_t> runtimeMax[RASTER_PERF_POINTS - 1];
};

// delta counts the ticks after the wait in front, not from now: waits of 3, 5 and 5 ticks are
// stored as 3, 2, 0. A tick thus has to change one node only, but whoever inserts a node must
// correct the one behind it.
struct DelayNode {
    SEM_ID sem;
    int delta;
    DelayNode* next;
};

RasterTask rasterTaskList[RASTER_MAX_TASKS];
char completeTaskNames[RASTER_MAX_TASKS][RASTER_NAME_LEN];
PerfRecord perfInfo[RASTER_MAX_TASKS];

std::atomic<uint8_t> step0Done{0};
std::atomic<uint8_t> releaseEnabled{0};
uint8_t reportPending = 0;  // watchdog raster only
// The sync request passes from the 1 ms raster to the notifier: the stamp is stored before the
// flag (release) and read after it (acquire), so a realignment never uses an older stamp.
std::atomic<uint32_t> syncRequest{0};
std::atomic<uint32_t> syncStamp{0};
uint32_t watchdogPattern = 0;

// Guards delayHead and the links and deltas of the list. It is null until step 0, which
// raster_taskDelay uses as its sign that no wait can end yet.
SEM_ID delayMutex = nullptr;
DelayNode* delayHead = nullptr;

// Both fields have to be empty. A hook stores the semaphore first and the period later, and in
// between the entry must already count as taken, because the table walks of the notifier, the
// trigger and the shutdown stop at the first free entry.
bool entryFree(const RasterTask& e) {
    return e.sem.load(std::memory_order_acquire) == nullptr &&
           e.period.load(std::memory_order_acquire) == 0;
}

// The period is cleared before the semaphore, since the notifier passes over an entry with period
// 0 and does not touch its semaphore. The performance numbers keep their values; only the name is
// emptied, which hides the entry from raster_printStatus.
void clearEntry(int i) {
    RasterTask& e = rasterTaskList[i];
    e.period.store(0, std::memory_order_release);
    e.sem.store(nullptr, std::memory_order_release);
    e.hasWork.store(nullptr, std::memory_order_relaxed);
    e.tickCounter.store(0, std::memory_order_relaxed);
    e.wdLimit = RASTER_NO_WATCHDOG;
    e.task = TASK_ID_NULL;
    e.maxSeen = 0;
    e.reported = 0;
    completeTaskNames[i][0] = '\0';
    perfInfo[i].name[0] = '\0';
}

// A hook that fails after taking an entry gives the entry back, so that no raster without a task
// is released, counted by the watchdog or waited for at shutdown.
void undoHook(int i) {
    // The handle has to be saved first, because clearEntry wipes it. Deleting comes last, when the
    // table no longer names the semaphore.
    SEM_ID sem = rasterTaskList[i].sem.load(std::memory_order_relaxed);
    clearEntry(i);
    if (sem)
        semDelete(sem);
}

void baseHookFunction(int index, RasterEntry entry) {
    SEM_ID sem = rasterTaskList[index].sem.load(std::memory_order_acquire);
    for (;;) {
        if (semTake(sem, WAIT_FOREVER) != OK) {
            // Only a deleted semaphore fails a wait without limit: the raster is gone.
            return;
        }
        entry(index);
        // What is left in the semaphore now are releases that arrived while the body ran. They are
        // not dropped: the loop works them off one by one without sleeping, and the highest such
        // backlog is kept for the status print.
        int count = 0;
        int pended = 0;
        if (semInfoGet(sem, &count, &pended) == OK && count > 0) {
            raster_setSemMaxValue(static_cast<uint32_t>(index), static_cast<uint32_t>(count));
        }
    }
}

void raster_delayTimerTick() {
    DelayNode* due = nullptr;
    DelayNode** dueTail = &due;
    if (semTake(delayMutex, WAIT_FOREVER) != OK)
        return;
    // The tick belongs to the first wait still running: waits of 0 entered since the last tick sit
    // in front of it with delta 0, and decrementing only the head would hold every wait behind
    // them back by one tick.
    for (DelayNode* n = delayHead; n; n = n->next) {
        if (n->delta > 0) {
            n->delta--;
            break;
        }
    }
    // The one decrement can end several waits at once: with deltas 1, 0, 4 the first two are due
    // and the third stays with 4 ticks to go.
    while (delayHead && delayHead->delta < 1) {
        DelayNode* n = delayHead;
        delayHead = n->next;
        n->next = nullptr;
        *dueTail = n;
        dueTail = &n->next;
    }
    semGive(delayMutex);
    // Giving happens after the mutex is released, so a woken task that starts its next delay at
    // once does not run into a lock held here. The due list is private to this call and needs no
    // guard.
    while (due) {
        DelayNode* n = due;
        due = n->next;
        semGive(n->sem);
        delete n;
    }
}

// Runs in the notifier task, so hasWork must return quickly and must not block: the other rasters
// and the timed waits stand still meanwhile.
void giveRaster(RasterTask& e, bool realign) {
    // A release with nothing to do for the body is not given: the task sleeps on to a release
    // that has work, and no backlog builds up for the watchdog.
    const RasterWorkCheck hasWork = e.hasWork.load(std::memory_order_relaxed);
    if (hasWork != nullptr && !hasWork())
        return;
    if (semGive(e.sem.load(std::memory_order_relaxed)) == OK)
        return;
    if (realign) {
        SYSLOGX_FLOOD(LOG_ERR_P, "notifyRasterTask(): error %s ", rtosErrText(errnoGet()));
    } else {
        SYSLOGX_FLOOD(LOG_ERR_P, "notifyRasterTask(): error %s ", rtosErrText(errnoGet()));
    }
}

// Calls f(entry, period) for every periodic raster of the table (up to the first free entry).
template <typename F>
void forEachPeriodic(F f) {
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        RasterTask& e = rasterTaskList[i];
        if (entryFree(e))
            break;
        // The acquire pairs with the release store at the end of the hook: whoever sees the period
        // also sees the semaphore and the work check stored before it.
        const int32_t period = e.period.load(std::memory_order_acquire);
        if (period > 0)
            f(e, period);
    }
}

// Sets the counters as if counting had begun at stamp 0. The stamp is in 100 us units: 123450
// gives m = 12345, and a period of 100 gets the counter 45, so its next release comes 55 ticks
// later. A raster whose period divides m is released at once.
void realignRasters(uint32_t stamp100us) {
    const uint32_t m = stamp100us / 10;
    forEachPeriodic([m](RasterTask& e, int32_t period) {
        const uint32_t r = m % static_cast<uint32_t>(period);
        e.tickCounter.store(static_cast<int32_t>(r), std::memory_order_relaxed);
        if (r == 0)
            giveRaster(e, true);
    });
}

// With period 10 the counter runs from 0 to 9; the tenth tick brings it to 10, which releases the
// raster and puts it back to 0.
void countRasters() {
    forEachPeriodic([](RasterTask& e, int32_t period) {
        const int32_t count = e.tickCounter.load(std::memory_order_relaxed) + 1;
        e.tickCounter.store(count >= period ? 0 : count, std::memory_order_relaxed);
        if (count >= period)
            giveRaster(e, false);
    });
}

void notifyRasterTask() {
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, 0, 0, 0);
    if (!tick) {
        SYSLOGX_FLOOD(LOG_ERR_P, "notifyRasterTask(): Error in base tick raster");
        return;
    }
    // There is no earlier tick to compare the first one with, so it must not raise the overtake
    // message.
    bool first = true;
    uint32_t last = 0;
    for (;;) {
        if (semTake(tick, WAIT_FOREVER) != OK) {
            // The base tick is gone (kernel halted): nothing can release the rasters any more.
            SYSLOGX_FLOOD(LOG_ERR_P, "notifyRasterTask(): Error in base tick raster");
            semClose(tick);
            return;
        }
        const uint32_t now = time_get_time_us();
        // Unsigned subtraction keeps the distance right when the microsecond time wraps around.
        const uint32_t diff = now - last;
        if (!first && diff > 2000) {
            SYSLOGX_INTERVAL(LOG_ERR_P,
                             "notifyRasterTask(): task overtook itself, last call %i us ago!",
                             static_cast<int>(diff));
        }
        first = false;
        last = now;
        if (releaseEnabled.load(std::memory_order_acquire)) {
            // Fetches and clears the request in one step, so a request that arrives just
            // afterwards is kept for the next tick. Several requests before one tick become a
            // single realignment.
            if (syncRequest.exchange(0, std::memory_order_acq_rel)) {
                realignRasters(syncStamp.load(std::memory_order_relaxed));
                // A sync tick neither counts the rasters nor advances the timed waits.
                continue;
            }
            countRasters();
        }
        // Reached before step 1 as well, so raster_taskDelay already works while no raster is
        // released yet.
        raster_delayTimerTick();
    }
}

// The first pass over the table measures backlogs and decides on the feed, the second reports
// peaks that have passed. Peaks are reported only once some raster has recovered and no raster is
// over its limit, which keeps a lasting overload from filling the log.
void raster_watchdogTask(int /*index*/) {
    if (!releaseEnabled.load(std::memory_order_acquire))
        return;
    bool overloaded = false;
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        RasterTask& e = rasterTaskList[i];
        SEM_ID sem = e.sem.load(std::memory_order_acquire);
        if (!sem)
            continue;
        int count = 0;
        int pended = 0;
        if (semInfoGet(sem, &count, &pended) != OK) {
            syslogx(LOG_ERR_P, "raster_watchdogTask(): Error reading tasks semaphore %d", i);
            continue;
        }
        if (e.wdLimit == RASTER_NO_WATCHDOG)
            continue;
        // Half the limit, rounded up, is where recording begins: a limit of 5 gives 3, so a count
        // of 4 is noted, and only 6 holds back the feed.
        const int half = (e.wdLimit + 1) / 2;
        if (count > half) {
            if (count > e.wdLimit) {
                overloaded = true;
                // maxSeen still has the value of earlier passes here, so the message appears when
                // the limit is first crossed and not again while the raster stays above it.
                if (e.maxSeen <= e.wdLimit) {
                    syslogx(
                        LOG_DEBUG_P,
                        "raster_watchdogTask(): Raster '%s' (cycle%d) Watchdog semaphore exceeded "
                        "(limit %d)",
                        completeTaskNames[i],
                        static_cast<int>(e.period.load(std::memory_order_relaxed)), e.wdLimit);
                }
            }
            if (count > e.maxSeen)
                e.maxSeen = count;
        } else if (e.maxSeen > 0) {
            // This raster has come down again after a peak. The request outlives this pass: if
            // another raster is overloaded now, the report waits for a later one.
            reportPending = 1;
            e.reported = 0;
        }
    }
    if (overloaded)
        return;  // no feed: a raster stays behind, the kernel's watchdog will reset
    wdogapp_Feed(&watchdogPattern);
    if (!reportPending)
        return;
    reportPending = 0;
    // Covers other rasters with a recorded peak too, even those still above half their limit.
    // Clearing maxSeen starts a new measurement for them.
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        RasterTask& e = rasterTaskList[i];
        if (!e.sem.load(std::memory_order_acquire) || e.maxSeen <= 0 || e.reported)
            continue;
        // With limit 10, a peak of 7 is logged as debug and a peak of 10 as an error, although 10
        // has not yet stopped the feed.
        syslogx(
            e.maxSeen >= e.wdLimit ? LOG_ERR_P : LOG_DEBUG_P,
            "raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx %d (%-16s: Rate:%d) "
            "(Count: %d,max %d)",
            i, completeTaskNames[i], static_cast<int>(e.period.load(std::memory_order_relaxed)),
            e.maxSeen, e.wdLimit);
        e.maxSeen = 0;
        e.reported = 1;
    }
}

}  // namespace

// Must come before hooks and step 1, because it empties the whole table. The mutex is created
// before the notifier is spawned, as the notifier takes it in its tick handling, and step0Done is
// set only when both exist.
uint8_t raster_initializeStep0() {
    for (int i = 0; i < RASTER_MAX_TASKS; ++i)
        clearEntry(i);
    delayMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!delayMutex)
        return 0;
    if (!taskSpawn("r_notifyRasterTask", 21, VX_FP_TASK, 16384, notifyRasterTask)) {
        syslogx(LOG_ERR_P, "raster_initializeStep0() Fail to create task: %s", "notifyRasterTask");
        return 0;
    }
    step0Done.store(1, std::memory_order_release);
    return 1;
}

namespace {

// Takes the first free entry, fills it, and creates the task last. The search does not reserve the
// entry, so hooks must not run at the same time. A failure on the way returns 0 and leaves the
// entry free for the next hook.
uint8_t hookRaster(const char* name, int priority, int periodOrEvent, RasterEntry entry,
                   int stackSize, int core, int wdLimit, RasterWorkCheck hasWork) {
    int i = 0;
    while (i < RASTER_MAX_TASKS && !entryFree(rasterTaskList[i]))
        ++i;
    if (i == RASTER_MAX_TASKS)
        return 0;
    RasterTask& e = rasterTaskList[i];

    snprintf(completeTaskNames[i], RASTER_NAME_LEN, "%s%s", "r_", name);
    snprintf(perfInfo[i].name, RASTER_NAME_LEN, "%s", completeTaskNames[i]);

    // Counting and initially empty: the task sleeps until its first release, and releases during a
    // long run are kept. A binary semaphore would hide the backlog that the watchdog measures.
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    if (!sem) {
        SYSLOGX_FLOOD(LOG_ERR_P, "raster_hookFunction(): no Semaphore");
        clearEntry(i);
        return 0;
    }
    e.tickCounter.store(0, std::memory_order_relaxed);
    e.sem.store(sem, std::memory_order_release);
    if (wdLimit != RASTER_NO_WATCHDOG) {
        if (wdLimit < 1) {
            syslogx(LOG_ERR_P, "raster_hookFunction: Error hooking %s", name);
            undoHook(i);
            return 0;
        }
        e.wdLimit = wdLimit;
        e.maxSeen = 0;
    }
    e.hasWork.store(hasWork, std::memory_order_relaxed);
    // From this store on the notifier can release the raster if releases are enabled. Gives that
    // come before the task runs stay in the semaphore count.
    e.period.store(periodOrEvent, std::memory_order_release);

    TASK_ID task =
        taskCreate(completeTaskNames[i], priority, VX_FP_TASK, static_cast<size_t>(stackSize),
                   [i, entry] { baseHookFunction(i, entry); });
    if (!task) {
        SYSLOGX_FLOOD(LOG_ERR_P, "raster_hookFunction(): no Task");
        undoHook(i);
        return 0;
    }
    // A negative core leaves the affinity alone. The mask has 32 bits, so a core of 32 or more is
    // refused before the shift. Binding is done before activation, so that the body does not start
    // on another core.
    if (core >= 0) {
        if (core >= 32 || taskCpuAffinitySet(task, 1u << core) != OK) {
            taskDelete(task);
            SYSLOGX_FLOOD(LOG_ERR_P, "raster_hookFunction(): failed task binding");
            undoHook(i);
            return 0;
        }
    }
    e.task = task;
    if (taskActivate(task) != OK) {
        taskDelete(task);
        SYSLOGX_FLOOD(LOG_ERR_P, "raster_hookFunction(): no Task");
        undoHook(i);
        return 0;
    }
    return 1;
}

}  // namespace

uint8_t raster_hookFunction(const char* name, int priority, int periodOrEvent, RasterEntry entry,
                            int stackSize, int core, int wdLimit) {
    return hookRaster(name, priority, periodOrEvent, entry, stackSize, core, wdLimit, nullptr);
}

// The work check is dropped for event rasters, since only the notifier's giveRaster asks it; a
// trigger gives the semaphore without asking.
uint8_t raster_hookSystemRaster(RasterRow row, RasterEntry entry, RasterWorkCheck hasWork) {
    const RasterSpec& s = raster_systemRasters[row];
    return hookRaster(s.name, s.priority, s.period, entry, s.stackSize, -1, s.wdLimit,
                      s.period > 0 ? hasWork : nullptr);
}

uint8_t raster_initializeStep1() {
    if (!step0Done.load(std::memory_order_acquire)) {
        syslogx(LOG_ERR_P,
                "raster_initializeStep1(): Called Raster STEP1 before STEP0, do not initialize");
        return 0;
    }
    // Enabled before the hook, so the rasters hooked earlier start running even if hooking the
    // watchdog raster fails and this function returns 0.
    releaseEnabled.store(1, std::memory_order_release);
    return raster_hookSystemRaster(RASTER_ROW_WATCHDOG, raster_watchdogTask);
}

// Finds the raster by comparing the id with the period field and releases the first match only, so
// two event rasters must not share an id. Before step 1 and after shutdown it returns 0 without
// logging.
uint8_t raster_triggerTask(int eventId) {
    if (!releaseEnabled.load(std::memory_order_acquire))
        return 0;
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        RasterTask& e = rasterTaskList[i];
        if (entryFree(e))
            break;
        if (e.period.load(std::memory_order_acquire) != eventId)
            continue;
        if (semGive(e.sem.load(std::memory_order_acquire)) == OK)
            return 1;
        SYSLOGX_FLOOD(LOG_ERR_P, "triggerAsyncTask(): Error with semaphore IDX:%d", eventId);
        return 0;
    }
    SYSLOGX_FLOOD(LOG_ERR_P, "triggerAsyncTask(): Base rate not found in list (%d)", eventId);
    return 0;
}

void rasterTaskSyncTo100ms(uint32_t stamp100us) {
    syncStamp.store(stamp100us, std::memory_order_relaxed);
    syncRequest.store(1, std::memory_order_release);
}

// Blocks the caller until the notifier gives sem. The semaphore must be empty and must outlive the
// wait: with a give left in it, the call returns at once while the node stays queued. The time
// runs on tick edges, so 0 and 1 both end at the next counted tick.
uint8_t raster_taskDelay(SEM_ID sem, int ticks) {
    // Without step 0 there is no base-tick walk that would ever end the wait.
    if (!sem || !delayMutex)
        return 0;
    int n = ticks < 0 ? 0 : ticks;  // a negative delta would corrupt the waits behind it
    DelayNode* node = new (std::nothrow) DelayNode{sem, n, nullptr};
    if (!node) {
        SYSLOGX_FLOOD(LOG_ERR_P, "raster_taskDelay(): out of memory");
        return 0;
    }
    if (semTake(delayMutex, WAIT_FOREVER) != OK) {
        delete node;
        return 0;
    }
    if (!delayHead) {
        delayHead = node;
    } else if (delayHead->delta >= n) {
        // The old head now waits for the new one first: a head of 5 and a new wait of 3 become 3,
        // 2.
        delayHead->delta -= n;
        node->next = delayHead;
        delayHead = node;
    } else {
        // Walks on while the waits passed still end earlier, taking their deltas off n. Inserting
        // 5 into 3, 4 (due after 3 and 7 ticks) leaves n = 2, and the following delta drops from 4
        // to 2: the list 3, 2, 2 is due after 3, 5 and 7.
        n -= delayHead->delta;
        DelayNode* prev = delayHead;
        while (prev->next && prev->next->delta < n) {
            n -= prev->next->delta;
            prev = prev->next;
        }
        node->delta = n;
        if (prev->next)
            prev->next->delta -= n;
        node->next = prev->next;
        prev->next = node;
    }
    semGive(delayMutex);
    // Only a semaphore deleted under the wait fails it: the delay did not run out.
    return semTake(sem, WAIT_FOREVER) == OK ? 1 : 0;
}

// Stops new releases, then looks up to 60 times, one tick apart, whether the tasks have finished
// their work. It must not be called from a raster body: that raster would count as busy in every
// pass, as its task is not waiting on its semaphore.
void raster_shutdown() {
    releaseEnabled.store(0, std::memory_order_release);
    wdogapp_EnterShutDown(&watchdogPattern);
    int busy = 0;
    for (int pass = 0; pass < 60; ++pass) {
        if (pass > 0)
            taskDelay(1);
        busy = 0;
        for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
            RasterTask& e = rasterTaskList[i];
            if (entryFree(e))
                break;
            int count = 0;
            int pended = 0;
            if (semInfoGet(e.sem.load(std::memory_order_acquire), &count, &pended) != OK) {
                SYSLOGX_FLOOD(LOG_ERR_P, "raster_shutdown: semInfoGet failed for raster[%d] (%s)",
                              i, completeTaskNames[i]);
                continue;
            }
            // Idle means no release left and a task waiting on the semaphore. A pended count of 0
            // says that the body is still running.
            if (count > 0 || pended == 0) {
                ++busy;
            } else if (pended > 1) {
                syslogx(LOG_ERR_P,
                        "raster_shutdown: Raster[%d] (%s) More than one task are pending???", i,
                        completeTaskNames[i]);
            }
        }
        if (busy == 0)
            return;
    }
    syslogx(LOG_ERR_P, "raster_shutdown: %d task(s) are not finished yet... giving up", busy);
}

void raster_setSemMaxValue(uint32_t index, uint32_t count) {
    if (index >= RASTER_MAX_TASKS)
        return;
    std::atomic<uint32_t>& m = perfInfo[index].semMax;
    uint32_t cur = m.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into cur and the comparison is repeated, so a
    // smaller count cannot overwrite a larger one stored meanwhile.
    while (count > cur && !m.compare_exchange_weak(cur, count, std::memory_order_relaxed)) {
    }
}

// Point 0 only starts the measurement; a later point stores the time since the one before it.
// Stamps of 1000 at point 0 and 1250 at point 1 give runtime[0] = 250. Points must be set in
// order, or an old stamp enters the difference, and by one task per index, because the maximum is
// not updated in one atomic step.
void raster_setRuntime(uint32_t index, uint32_t point) {
    if (index >= RASTER_MAX_TASKS || point >= RASTER_PERF_POINTS)
        return;
    PerfRecord& p = perfInfo[index];
    const uint32_t now = time_get_time_us();
    p.stamp[point].store(now, std::memory_order_relaxed);
    if (point == 0)
        return;
    const uint32_t rt = now - p.stamp[point - 1].load(std::memory_order_relaxed);
    p.runtime[point - 1].store(rt, std::memory_order_relaxed);
    if (rt > p.runtimeMax[point - 1].load(std::memory_order_relaxed)) {
        p.runtimeMax[point - 1].store(rt, std::memory_order_relaxed);
    }
}

// Clears the maxima only. Names, stamps and current runtimes stay, and so does the watchdog's own
// maxSeen.
void raster_clearTaskMax() {
    for (PerfRecord& p : perfInfo) {
        p.semMax.store(0, std::memory_order_relaxed);
        for (auto& m : p.runtimeMax)
            m.store(0, std::memory_order_relaxed);
    }
}

void raster_printStatus() {
    rtp_printf("\nRaster Task Information:\n");
    for (int i = 0; i < RASTER_MAX_TASKS; ++i) {
        const PerfRecord& p = perfInfo[i];
        if (!p.name[0])
            continue;
        rtp_printf("\nIDX:%02d Task:\"%s\"  semMax:%02d:", i, p.name,
                   static_cast<int>(p.semMax.load(std::memory_order_relaxed)));
        rtp_printf("\n       Runtime Current:");
        for (const auto& r : p.runtime)
            rtp_printf(" %08d", static_cast<int>(r.load(std::memory_order_relaxed)));
        rtp_printf("\n       Runtime Max    :");
        for (const auto& r : p.runtimeMax)
            rtp_printf(" %08d", static_cast<int>(r.load(std::memory_order_relaxed)));
    }
    rtp_printf("\n");
}

uint32_t raster_getSemMax(uint32_t index) {
    return index < RASTER_MAX_TASKS ? perfInfo[index].semMax.load(std::memory_order_relaxed) : 0;
}

// The pointer leads into the table itself, so the text changes if the entry is cleared or hooked
// again. A free entry gives an empty text, as does an index out of range.
const char* raster_getTaskName(uint32_t index) {
    return index < RASTER_MAX_TASKS ? completeTaskNames[index] : "";
}

// For an event raster this returns the event id. 0 stands for a free entry as well as for an index
// out of range.
int raster_getPeriod(uint32_t index) {
    return index < RASTER_MAX_TASKS ? rasterTaskList[index].period.load(std::memory_order_acquire)
                                    : 0;
}

int raster_getTickCounter(uint32_t index) {
    return index < RASTER_MAX_TASKS
               ? rasterTaskList[index].tickCounter.load(std::memory_order_relaxed)
               : 0;
}
