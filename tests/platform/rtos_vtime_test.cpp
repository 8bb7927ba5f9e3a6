// Virtual time of the RTOS layer: exact wake-ups, time-outs, idle detection, tick hooks, timers
// and the clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"

namespace {

class VirtualTime : public ::testing::Test {
  protected:
    void SetUp() override {
        rtosUseVirtualTime(true);
        // Read after the switch, so that all ticks counted from it belong to virtual time.
        start_ = tickGet();
    }
    void TearDown() override {
        // The result of taskDelete is ignored because a task may already have ended by itself; the
        // wait must succeed either way. The locals of the test body are gone by now, so a task
        // still alive has to sit in a blocking call and must not touch captured references while
        // it unwinds.
        for (TASK_ID t : tasks_) {
            taskDelete(t);
            EXPECT_EQ(taskWait(t, 10000), OK);
        }
        // Comes last, so that no task of the test is left waiting on virtual ticks when the mode
        // changes.
        rtosUseVirtualTime(false);
    }
    TASK_ID spawn(const char* name, std::function<void()> fn) {
        TASK_ID t = taskSpawn(name, 100, 0, 0, std::move(fn));
        EXPECT_NE(t, nullptr);
        // TearDown deletes and waits for each id kept here, so a test must not wait for such a
        // task itself and leave a stale id behind.
        tasks_.push_back(t);
        return t;
    }
    uint64_t elapsed() const { return tickGet() - start_; }
    uint64_t start_ = 0;
    std::vector<TASK_ID> tasks_;
};

// Wake-up log shared by the tasks of a test.
struct WakeLog {
    // Tasks woken by the same tick may log at the same time.
    std::mutex lock;
    std::vector<std::pair<std::string, uint64_t>> entries;
    void add(const std::string& who, uint64_t tick) {
        std::lock_guard<std::mutex> g(lock);
        entries.emplace_back(who, tick);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return entries.size();
    }
};

TEST_F(VirtualTime, DelaysWakeExactlyAtTheirTick) {
    WakeLog log;
    uint64_t t0 = start_;
    // Spawned first but due second, so the order in the log can only come from the ticks.
    spawn("tDelay5", [&] {
        taskDelay(5);
        log.add("d5", tickGet() - t0);
    });
    spawn("tDelay3", [&] {
        taskDelay(3);
        log.add("d3", tickGet() - t0);
    });
    // Both delays must have begun at tick 0 of the test before the first tick is counted.
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(log.size(), 0u);
    for (int tick = 1; tick <= 6; ++tick) {
        vtAdvance(1);
        // Nothing after ticks 1 and 2, one entry after 3 and 4, two after 5 and 6. The size is
        // read straight after vtAdvance, which therefore has to let woken tasks finish before it
        // returns.
        size_t expect = tick < 3 ? 0 : tick < 5 ? 1 : 2;
        EXPECT_EQ(log.size(), expect) << "after tick " << tick;
    }
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0], (std::pair<std::string, uint64_t>{"d3", 3}));
    EXPECT_EQ(log.entries[1], (std::pair<std::string, uint64_t>{"d5", 5}));
}

TEST_F(VirtualTime, AdvanceRightAfterSpawnCountsFromTheCurrentTick) {
    std::atomic<uint64_t> at{0};
    uint64_t t0 = start_;
    spawn("tQuick", [&] {
        taskDelay(3);
        at = tickGet() - t0;
    });
    vtAdvance(3);  // no vtWaitIdle first: vtAdvance lets the new task block before ticking
    // Had the ticks passed before the task reached taskDelay, its delay would end at tick 6 and at
    // would still be 0.
    EXPECT_EQ(at.load(), 3u);
}

TEST_F(VirtualTime, PeriodicDelayLoopCountsTicks) {
    std::atomic<int> laps{0};
    spawn("tCyclic", [&] {
        // Has no exit of its own; the delete in TearDown ends it inside taskDelay.
        for (;;) {
            taskDelay(10);
            laps++;
        }
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    // Laps end at ticks 10, 20 and so on to 90, which makes 9. The next 5 ticks reach 100 and the
    // tenth.
    vtAdvance(95);
    EXPECT_EQ(laps.load(), 9);
    vtAdvance(5);
    EXPECT_EQ(laps.load(), 10);
    EXPECT_EQ(elapsed(), 100u);
}

struct TimeoutCase {
    const char* what;
    // In ticks and at least 1, because the test first advances by timeout - 1 as an unsigned
    // number.
    int timeout;
    std::function<int(int timeout)> wait;  // returns the call's result
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.what;
}

// VirtualTime already derives from Test, so the parameter comes in through the interface;
// TestWithParam would add a second Test base.
class VirtualTimeouts : public VirtualTime, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(VirtualTimeouts, TimeOutExactlyAtTheDeadline) {
    const TimeoutCase& c = GetParam();
    // 1 is neither OK nor ERROR and stands for a call that has not returned.
    std::atomic<int> result{1}, err{0};
    std::atomic<uint64_t> at{0};
    uint64_t t0 = start_;
    spawn("tTimeout", [&] {
        int r = c.wait(c.timeout);
        // errno is saved before any other call of the layer can change it. result is stored last,
        // so once it differs from 1, err and at are valid too.
        err = errnoGet();
        at = tickGet() - t0;
        result = r;
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    // A time-out of 10 advances 9 ticks, then 1. A time-out of 1 advances 0 first, which must not
    // wake the task.
    vtAdvance(static_cast<uint64_t>(c.timeout - 1));
    EXPECT_EQ(result.load(), 1) << "woke early";
    vtAdvance(1);
    EXPECT_EQ(result.load(), ERROR);
    EXPECT_EQ(err.load(), S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(at.load(), static_cast<uint64_t>(c.timeout));
}

SEM_ID sharedEmptySem() {
    // Shared by two cases; nothing gives it, so the time-out is the only way out of the wait.
    static SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    return s;
}

MSG_Q_ID sharedEmptyQueue() {
    static MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    return q;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, VirtualTimeouts,
    ::testing::Values(
        TimeoutCase{"semTake_10", 10, [](int t) { return semTake(sharedEmptySem(), t); }},
        TimeoutCase{"semTake_1", 1, [](int t) { return semTake(sharedEmptySem(), t); }},
        TimeoutCase{"msgQReceive_7", 7,
                    [](int t) {
                        char b[8];
                        return static_cast<int>(msgQReceive(sharedEmptyQueue(), b, sizeof b, t));
                    }},
        TimeoutCase{"eventReceive_4", 4,
                    [](int t) {
                        uint32_t got;
                        return eventReceive(0x1, EVENTS_WAIT_ANY, t, &got);
                    }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(VirtualTime, GiveBeforeTheDeadlineWins) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> result{1};
    spawn("tTake", [&] { result = semTake(s, 10); });
    ASSERT_TRUE(vtWaitIdle(10000));
    vtAdvance(4);
    semGive(s);
    // The give came from the test's thread and not from a tick, so the task needs this wait to
    // store its result.
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(result.load(), OK);
    // Goes on to tick 24, past the old deadline at 10, with the waiting task already ended.
    vtAdvance(20);
    EXPECT_EQ(result.load(), OK);
    semDelete(s);
}

TEST_F(VirtualTime, MutexTakeTimesOutAndTheOwnerGivesItFree) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    // The mutex has an owner, so the semGive further down must come from this same thread.
    ASSERT_EQ(semTake(m, WAIT_FOREVER), OK);  // owned by this thread
    std::atomic<int> result{1}, err{0};
    std::atomic<uint64_t> at{0};
    uint64_t t0 = start_;
    spawn("tMtxWait", [&] {
        int r = semTake(m, 6);
        err = errnoGet();
        at = tickGet() - t0;
        result = r;
        // The failed take is published in result first, so the test can see ERROR while the task
        // already waits again, this time without a deadline.
        if (r == ERROR && semTake(m, WAIT_FOREVER) == OK) {  // then waits for good
            result = 2;
            semGive(m);
        }
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    vtAdvance(5);
    EXPECT_EQ(result.load(), 1) << "woke early";
    vtAdvance(1);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(result.load(), ERROR);
    EXPECT_EQ(err.load(), S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(at.load(), 6u);
    int count = -1, pended = -1;
    EXPECT_EQ(semInfoGet(m, &count, &pended), OK);
    EXPECT_EQ(count, 0);
    // Just the second wait is counted: the one that timed out has left the queue.
    EXPECT_EQ(pended, 1);
    EXPECT_EQ(semGive(m), OK);  // handed to the waiter
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(semInfoGet(m, &count, &pended), OK);
    // The task gave the mutex back after setting result to 2, so it is free again.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pended, 0);
    semDelete(m);
}

TEST_F(VirtualTime, WaitIdleSeesARunningTask) {
    std::atomic<bool> spin{true};
    std::atomic<bool> delayed{false};
    spawn("tBusy", [&] {
        // Makes no call into the layer, so the task counts as running and vtWaitIdle has to give
        // up at its limit.
        while (spin.load()) {
        }
        delayed = true;
        taskDelay(WAIT_FOREVER);
    });
    EXPECT_FALSE(vtWaitIdle(50));
    spin = false;
    EXPECT_TRUE(vtWaitIdle(10000));
    EXPECT_TRUE(delayed.load());
}

TEST_F(VirtualTime, IdleIsExactAcrossHandOffChains) {
    // A chain of tasks each waking the next: idle only once the last one has blocked.
    constexpr int kChain = 8;
    // One more than there are tasks: the last task gives the extra semaphore and nobody takes it,
    // so its count of 1 proves that the chain ran to its end.
    SEM_ID sems[kChain + 1];
    for (SEM_ID& s : sems) {
        s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    }
    std::atomic<int> reached{0};
    for (int i = 0; i < kChain; ++i) {
        // i is copied so that each task keeps its own index; a reference would follow the loop
        // variable.
        spawn("tChain", [&, i] {
            semTake(sems[i], WAIT_FOREVER);
            reached++;
            semGive(sems[i + 1]);
            taskDelay(WAIT_FOREVER);
        });
    }
    ASSERT_TRUE(vtWaitIdle(10000));
    semGive(sems[0]);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(reached.load(), kChain);
    int count = 0;
    semInfoGet(sems[kChain], &count, nullptr);
    EXPECT_EQ(count, 1);
    // The tasks are all in taskDelay by now, so none still waits on a semaphore deleted here.
    for (SEM_ID s : sems) {
        semDelete(s);
    }
}

// Globals, because the hook is a plain function that receives nothing but the tick.
std::atomic<int> g_hookCalls{0};
std::atomic<uint64_t> g_hookLastTick{0};
SEM_ID g_tickSem = nullptr;

void countingHook(uint64_t tick) {
    g_hookCalls++;
    g_hookLastTick = tick;
    if (g_tickSem) {
        semGive(g_tickSem);
    }
}

TEST_F(VirtualTime, TickHooksRunEachTickBeforeWaiters) {
    // Set before the task and the hook exist, as both read it without a lock.
    g_tickSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> ticksSeen{0};
    spawn("tTickUser", [&] {
        for (;;) {
            semTake(g_tickSem, WAIT_FOREVER);
            ticksSeen++;
        }
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    g_hookCalls = 0;
    rtosTickHookAdd(countingHook);
    // A second entry for the same function would make 10 calls in the 5 ticks below.
    rtosTickHookAdd(countingHook);  // once only
    vtAdvance(5);
    EXPECT_EQ(g_hookCalls.load(), 5);
    EXPECT_EQ(g_hookLastTick.load(), start_ + 5);
    // A binary semaphore holds one give at most, so a task that fell behind by a tick would end
    // below 5.
    EXPECT_EQ(ticksSeen.load(), 5);  // woken and done within each tick
    rtosTickHookRemove(countingHook);
    vtAdvance(3);
    EXPECT_EQ(g_hookCalls.load(), 5);
    rtosRunTickHooks(1);  // the live base tick's entry
    EXPECT_EQ(g_hookCalls.load(), 5);
}

struct TimerLog {
    std::mutex lock;
    std::vector<uint64_t> ticks;
    // Must be set before the timer starts, since logged ticks count from it.
    uint64_t t0 = 0;
};

void logExpiry(TIMER_ID, void* arg) {
    // The log was handed to timerCreateRt as a bare pointer, so it has to outlive the timer.
    auto* log = static_cast<TimerLog*>(arg);
    std::lock_guard<std::mutex> g(log->lock);
    log->ticks.push_back(tickGet() - log->t0);
}

TEST_F(VirtualTime, TimersExpireOnTheirTicks) {
    TimerLog periodic, oneShot;
    periodic.t0 = oneShot.t0 = start_;
    TIMER_ID p = timerCreateRt(logExpiry, &periodic);
    TIMER_ID o = timerCreateRt(logExpiry, &oneShot);
    ASSERT_NE(p, nullptr);
    // First expiry and period in nanoseconds, 1000000 to a tick: due at 2, then every 3 ticks at 5
    // and 8. The next, at 11, is cancelled before it comes. A period of 0, as for the other timer,
    // means a single expiry.
    ASSERT_EQ(timerStartRt(p, 2000000, 3000000), OK);
    ASSERT_EQ(timerStartRt(o, 4000000, 0), OK);
    vtAdvance(10);
    EXPECT_EQ(periodic.ticks, (std::vector<uint64_t>{2, 5, 8}));
    EXPECT_EQ(oneShot.ticks, (std::vector<uint64_t>{4}));
    EXPECT_EQ(timerCancelRt(p), OK);
    vtAdvance(10);
    EXPECT_EQ(periodic.ticks.size(), 3u);
    EXPECT_EQ(timerDeleteRt(p), OK);
    EXPECT_EQ(timerDeleteRt(o), OK);
    // A deleted timer's id is refused instead of being armed again.
    EXPECT_EQ(timerStartRt(p, 1000000, 0), ERROR);
}

// A timer re-armed before it expires runs from the new start only: pushed later it expires once
// at the later time, pulled earlier it expires at the earlier one, also while another timer's
// later expiry is what the service waits for.
TEST_F(VirtualTime, ReArmedTimerExpiresFromItsNewStart) {
    TimerLog pushed, pulled;
    pushed.t0 = pulled.t0 = start_;
    TIMER_ID a = timerCreateRt(logExpiry, &pushed);
    TIMER_ID b = timerCreateRt(logExpiry, &pulled);
    ASSERT_EQ(timerStartRt(a, 5000000, 0), OK);
    ASSERT_EQ(timerStartRt(b, 9000000, 0), OK);
    vtAdvance(1);
    // This timer is cancelled before its new start while the other is started again as it runs, so
    // both ways of re-arming are covered.
    ASSERT_EQ(timerCancelRt(a), OK);
    ASSERT_EQ(timerStartRt(a, 6000000, 0), OK);  // now due at tick 7
    ASSERT_EQ(timerStartRt(b, 2000000, 0), OK);  // now due at tick 3, before tick 5
    // Runs to tick 13, past the old due ticks 5 and 9, so an expiry left over from the first start
    // would add a second entry.
    vtAdvance(12);
    EXPECT_EQ(pushed.ticks, (std::vector<uint64_t>{7}));
    EXPECT_EQ(pulled.ticks, (std::vector<uint64_t>{3}));
    EXPECT_EQ(timerDeleteRt(a), OK);
    EXPECT_EQ(timerDeleteRt(b), OK);
}

TEST_F(VirtualTime, ClocksFollowVirtualTime) {
    uint64_t m0 = rtosMonoNs();
    // One and a half ticks: the clock moves by the full amount, the tick count only by the whole
    // tick.
    vtAdvanceNs(1500000);
    EXPECT_EQ(rtosMonoNs() - m0, 1500000u);
    EXPECT_EQ(elapsed(), 1u);
    timespec cal{1893456000, 0};  // 2030-01-01 00:00:00 UTC
    rtosCalendarSet(cal);
    timespec now{};
    ASSERT_EQ(rtosClockGettime(CLOCK_REALTIME, &now), 0);
    EXPECT_EQ(now.tv_sec, cal.tv_sec);
    // Exact, because virtual time stands still between setting the calendar and reading it.
    EXPECT_EQ(now.tv_nsec, 0);
    vtAdvance(1000);
    ASSERT_EQ(rtosClockGettime(CLOCK_REALTIME, &now), 0);
    EXPECT_EQ(now.tv_sec, cal.tv_sec + 1);
    EXPECT_EQ(now.tv_nsec, 0);
    ASSERT_EQ(rtosClockGettime(CLOCK_MONOTONIC, &now), 0);
    EXPECT_EQ(static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec),
              rtosMonoNs());
    EXPECT_EQ(sysClkRateGet(), 1000);
}

TEST(LiveTime, DelaysAndClocksFollowTheHostClock) {
    ASSERT_FALSE(rtosVirtualTime());
    uint64_t t0 = rtosMonoNs();
    EXPECT_EQ(taskDelay(3), OK);
    // Only a lower bound, since a loaded host may wake the task late.
    EXPECT_GE(rtosMonoNs() - t0, 3000000u);  // never early
    timespec host{}, unit{};
    clock_gettime(CLOCK_REALTIME, &host);
    rtosCalendarSet(host);  // other tests of this program may have moved it
    ASSERT_EQ(rtosClockGettime(CLOCK_REALTIME, &unit), 0);
    EXPECT_NEAR(static_cast<double>(unit.tv_sec), static_cast<double>(host.tv_sec), 5.0);
    timespec past{946684800, 0};  // 2000-01-01: only the unit's clock moves
    rtosCalendarSet(past);
    ASSERT_EQ(rtosClockGettime(CLOCK_REALTIME, &unit), 0);
    EXPECT_NEAR(static_cast<double>(unit.tv_sec), 946684800.0, 5.0);
    clock_gettime(CLOCK_REALTIME, &host);
    // The host still shows a time after 2020, so rtosCalendarSet has not touched the system clock.
    EXPECT_GT(host.tv_sec, 1600000000);
}

TEST(LiveTime, SwitchingModesKeepsClocksMonotonic) {
    uint64_t a = rtosMonoNs();
    rtosUseVirtualTime(true);
    uint64_t b = rtosMonoNs();
    vtAdvance(2);
    uint64_t c = rtosMonoNs();
    rtosUseVirtualTime(false);
    uint64_t d = rtosMonoNs();
    // The live reading may lie part of a tick past the tick on which virtual time starts, so b may
    // be behind a by up to 1000000 ns.
    EXPECT_LE(a, b + 1000000);  // the virtual clock starts on the current tick
    EXPECT_EQ(c - b, 2000000u);
    // Virtual time may have run ahead of the host during the two ticks; switching back must not
    // undo that.
    EXPECT_GE(d, c);
}

}  // namespace
