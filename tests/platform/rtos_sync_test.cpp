// Semaphores, private message queues and task events of the RTOS layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtos/rtos.h"

namespace {

// Spawns tasks and makes sure none outlives the test.
class Tasks : public ::testing::Test {
  protected:
    // Runs after the test body has returned, so its locals are already gone. A task that captures
    // them by reference must be past its last use of them by then; the tests ensure that with
    // settle() or a counter the tasks raise when they are through.
    void TearDown() override {
        for (TASK_ID t : tasks_) {
            // The result is not checked because a task may have ended by itself or may still be
            // blocked. What counts is that taskWait() then sees it gone within its timeout.
            taskDelete(t);
            EXPECT_EQ(taskWait(t, 10000), OK);
        }
    }
    // Keeps the id in tasks_ for TearDown() and returns it for tests that query the task or send
    // it events. A smaller prio number is more urgent: 10 goes before 200.
    TASK_ID spawn(const char* name, std::function<void()> fn, int prio = 100) {
        TASK_ID t = taskSpawn(name, prio, 0, 0, std::move(fn));
        EXPECT_NE(t, nullptr);
        tasks_.push_back(t);
        return t;
    }
    // Every spawned task blocked (or ended): their effects so far are visible.
    static void settle() { ASSERT_TRUE(vtWaitIdle(10000)); }
    std::vector<TASK_ID> tasks_;
};

// A query that fails without filling count shows up as -1, which no expectation in these tests
// matches. Asking does not take the semaphore, so it can stand between any two steps.
int semCount(SEM_ID s) {
    int count = -1, pended = -1;
    EXPECT_EQ(semInfoGet(s, &count, &pended), OK);
    return count;
}

int semPended(SEM_ID s) {
    int count = -1, pended = -1;
    EXPECT_EQ(semInfoGet(s, &count, &pended), OK);
    return pended;
}

// ---------------------------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------------------------
struct TakeCase {
    const char* what;
    // A factory instead of a ready semaphore, so that each test makes its own object in its body
    // and deletes it there.
    std::function<SEM_ID()> make;
    int gives;        // gives before the takes
    int expectCount;  // count after the gives
    int okTakes;      // NO_WAIT takes that succeed; the next one fails
};

// googletest finds this overload by argument lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.what;
}

class SemTakeGive : public ::testing::TestWithParam<TakeCase> {};

// Gives first, then drains without waiting. For the binary case both gives return OK but the count
// stops at 1, so one take succeeds and the second fails. For the counting case that starts at 2,
// one give makes 3 and the fourth take fails.
TEST_P(SemTakeGive, CountsAndNoWaitFailure) {
    const TakeCase& c = GetParam();
    SEM_ID s = c.make();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < c.gives; ++i) {
        ASSERT_EQ(semGive(s), OK);
    }
    EXPECT_EQ(semCount(s), c.expectCount);
    for (int i = 0; i < c.okTakes; ++i) {
        EXPECT_EQ(semTake(s, NO_WAIT), OK) << i;
    }
    // Cleared first, so that an error number left by an earlier call cannot satisfy the check
    // below.
    errnoSet(0);
    EXPECT_EQ(semTake(s, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(semDelete(s), OK);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SemTakeGive,
    ::testing::Values(
        TakeCase{"binary_give_twice_stays_full", [] { return semBCreate(SEM_Q_FIFO, SEM_EMPTY); },
                 2, 1, 1},
        TakeCase{"binary_initially_full", [] { return semBCreate(SEM_Q_FIFO, SEM_FULL); }, 0, 1, 1},
        TakeCase{"counting_counts_gives", [] { return semCCreate(SEM_Q_PRIORITY, 0); }, 3, 3, 3},
        TakeCase{"counting_initial_plus_gives", [] { return semCCreate(SEM_Q_FIFO, 2); }, 1, 3, 3}),
    [](const auto& info) { return std::string(info.param.what); });

// Nobody gives, so the take waits out its 20 ticks. The error must be the timeout, not the
// "unavailable" that a NO_WAIT take reports on an empty semaphore.
TEST(Sem, TakeTimesOutLive) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    errnoSet(0);
    EXPECT_EQ(semTake(s, 20), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    semDelete(s);
}

// Follows the count through the guard's life: 1 at the start, 0 while held, still 0 after the
// failed second guard, 1 after release(), 0 after the new take, and 1 once the scope ends.
TEST(SemTry, GivesBackOnlyWhatItTook) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_FULL);
    ASSERT_NE(s, nullptr);
    {
        SemTry held(s, WAIT_FOREVER);
        EXPECT_TRUE(held.held());
        EXPECT_EQ(semCount(s), 0);
        // A second try on a taken binary semaphore times out and must not give it back.
        {
            SemTry late(s, NO_WAIT);
            EXPECT_FALSE(late);
        }
        EXPECT_EQ(semCount(s), 0);
        held.release();
        EXPECT_FALSE(held);
        EXPECT_EQ(semCount(s), 1);
        // A successful take() after release() makes the guard responsible again, so its destructor
        // gives once more. Without that the count after the scope would stay 0.
        EXPECT_TRUE(held.take(NO_WAIT));
        EXPECT_EQ(semCount(s), 0);
    }
    EXPECT_EQ(semCount(s), 1);
    {
        // With no semaphore even WAIT_FOREVER has to return at once. The guard then reports not
        // held, and a later take() fails as well.
        SemTry none(nullptr, WAIT_FOREVER);
        EXPECT_FALSE(none.held());
        EXPECT_FALSE(none.take(NO_WAIT));
    }
    EXPECT_EQ(semDelete(s), OK);
}

TEST_F(Tasks, SemTryOnADeletedSemaphoreIsNotHeld) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ASSERT_NE(s, nullptr);
    // Starts at -1 so that a task which never got past the guard is told apart from one that found
    // it not held, which stores 0.
    std::atomic<int> result{-1};
    spawn("tGuardWait", [&] {
        SemTry g(s, WAIT_FOREVER);
        result = g.held() ? 1 : 0;
    });
    // The task must already be blocked in the guard's constructor. Deleted earlier, the semaphore
    // would be a bad id on entry, and the wake-up by deletion would go untested.
    settle();
    EXPECT_EQ(semDelete(s), OK);
    settle();
    EXPECT_EQ(result.load(), 0);
}

TEST(SemLock, HoldsForItsScopeAndGivesBackOnce) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_FULL);
    ASSERT_NE(s, nullptr);
    {
        SemLock lock(s);
        EXPECT_EQ(semCount(s), 0);
        lock.release();
        EXPECT_EQ(semCount(s), 1);
        // Takes the semaphore directly, outside the guard. If the destructor gave a second time
        // after release(), it would undo this take and the count below would be 1.
        EXPECT_EQ(semTake(s, NO_WAIT), OK);
    }
    // The early give was the only one: the semaphore taken again after it stays taken.
    EXPECT_EQ(semCount(s), 0);
    ASSERT_EQ(semGive(s), OK);
    {
        SemLock again(s);
        EXPECT_EQ(semCount(s), 0);
    }
    EXPECT_EQ(semCount(s), 1);
    EXPECT_EQ(semDelete(s), OK);
}

TEST(SemLock, OnASemaphoreNotMadeYetHoldsNothing) {
    // Before its owner's start a module's state is the starting task's alone.
    int ran = 0;
    {
        // A null id is accepted and leaves nothing to give back, both in release() and in the
        // destructor. This differs from a real semaphore whose take fails, which ends the process.
        SemLock none(nullptr);
        ++ran;
        none.release();
    }
    EXPECT_EQ(ran, 1);
}

// A lock that cannot take its semaphore ends the process with one line that says so; nothing
// after it runs on the unguarded state.
TEST(SemLockDeathTest, AFailedTakeEndsTheProcess) {
    // The "threadsafe" style runs the test binary afresh for the child process instead of only
    // forking. The statement starts a task, and a plain fork from a process that has threads can
    // leave locks held in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            TASK_ID t = taskSpawn("tLockWait", 100, 0, 0, [s] {
                // semDelete() wakes this take with an error. If the constructor returned instead,
                // the statement would run to its end without dying and EXPECT_DEATH would fail.
                SemLock lock(s);
                std::fprintf(stderr, "went on unguarded\n");
            });
            vtWaitIdle(10000);  // the task waits on the semaphore
            semDelete(s);
            taskWait(t, 10000);
        },
        "task tLockWait could not lock semaphore 0x[0-9a-f]+ \\(.+\\): the process ends");
}

TEST_F(Tasks, CountingSemaphoreWaitersAreCountedAndServedInOrder) {
    SEM_ID s = semCCreate(SEM_Q_FIFO, 0);
    std::vector<int> order;
    // Guards the vector, which the waiting tasks append to.
    SEM_ID lock = semMCreate(SEM_Q_PRIORITY);
    for (int i = 0; i < 3; ++i) {
        // i is copied into each task, so each records its own start number; order is shared by
        // reference.
        spawn(("tWait" + std::to_string(i)).c_str(), [=, &order] {
            semTake(s, WAIT_FOREVER);
            semTake(lock, WAIT_FOREVER);
            order.push_back(i);
            semGive(lock);
        });
        settle();  // blocked in this order
    }
    EXPECT_EQ(semCount(s), 0);
    EXPECT_EQ(semPended(s), 3);
    // Each give goes to one waiter and does not raise the count, so the number waiting falls 3, 2,
    // 1, 0. The fourth give finds nobody and leaves the count at 1.
    semGive(s);
    settle();
    EXPECT_EQ(semPended(s), 2);
    semGive(s);  // one at a time: each give serves the longest waiter
    settle();
    semGive(s);
    settle();
    semGive(s);  // nobody waits for this one: it is counted
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(semCount(s), 1);
    EXPECT_EQ(semPended(s), 0);
    semDelete(s);
    semDelete(lock);
}

// The tasks queue up as 150, 20, 90 but must be served as 20, 90, 150, so arrival order cannot
// produce the expected result.
TEST_F(Tasks, PriorityQueuedSemaphoreServesHighestPriorityFirst) {
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::vector<int> order;
    const int prios[] = {150, 20, 90};
    for (int p : prios) {
        spawn(
            "tPrio",
            [=, &order] {
                semTake(s, WAIT_FOREVER);
                order.push_back(p);
                // Passes the semaphore to the next waiter, so the single give of the test serves
                // all three in turn. It comes after push_back(), which therefore runs in one task
                // at a time and needs no lock of its own.
                semGive(s);
            },
            p);
        settle();
    }
    semGive(s);
    settle();
    EXPECT_EQ(order, (std::vector<int>{20, 90, 150}));
    semDelete(s);
}

// The owner may take the mutex again without blocking, but each take needs its own give. The count
// is 0 after three takes and returns to 1 with the third give.
TEST(Mutex, RecursiveAndOwnerChecked) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(semTake(m, NO_WAIT), OK);
    }
    EXPECT_EQ(semCount(m), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(semGive(m), OK);
    }
    EXPECT_EQ(semCount(m), 1);
    errnoSet(0);
    EXPECT_EQ(semGive(m), ERROR);  // not owned any more
    EXPECT_EQ(errnoGet(), S_semLib_INVALID_OPERATION);
    // A mutex cannot be flushed: waking all waiters at once would contradict a single owner.
    EXPECT_EQ(semFlush(m), ERROR);
    semDelete(m);
}

// The test thread plays the non-owner. Its give must fail and change nothing, which the failing
// NO_WAIT take after it confirms. Only once tOwner has given the mutex itself can the test thread
// take it.
TEST_F(Tasks, MutexGiveByNonOwnerFailsAndOwnerKeepsIt) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    spawn("tOwner", [=] {
        semTake(m, WAIT_FOREVER);
        semTake(release, WAIT_FOREVER);
        semGive(m);
    });
    settle();
    errnoSet(0);
    EXPECT_EQ(semGive(m), ERROR);
    EXPECT_EQ(errnoGet(), S_semLib_INVALID_OPERATION);
    EXPECT_EQ(semTake(m, NO_WAIT), ERROR);
    semGive(release);
    settle();
    EXPECT_EQ(semTake(m, NO_WAIT), OK);
    semGive(m);
    semDelete(m);
    semDelete(release);
}

TEST_F(Tasks, MutexOwnerInheritsPriorityOfWaiter) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID low = spawn(
        "tLow",
        [=] {
            semTake(m, WAIT_FOREVER);
            semTake(release, WAIT_FOREVER);
            semGive(m);
            // Keeps the task alive after it has given the mutex, so that its restored priority can
            // still be read. The second give of release lets it end.
            semTake(release, WAIT_FOREVER);
        },
        200);
    settle();
    spawn(
        "tHigh",
        [=] {
            semTake(m, WAIT_FOREVER);
            semGive(m);
        },
        10);
    settle();
    // tHigh is blocked on the mutex, so its owner runs at 10 instead of 200. Without this, tasks
    // of middle priority could hold up the owner and with it tHigh.
    EXPECT_EQ(taskPriorityGet(low), 10);
    semGive(release);
    settle();
    EXPECT_EQ(taskPriorityGet(low), 200);
    semGive(release);
    semDelete(m);
    semDelete(release);
}

// Takes and gives that find the mutex free or owned run without the layer lock; those that
// meet a waiter hand over through it. Both kinds mixed must still exclude each other.
TEST_F(Tasks, MutexExcludesWhileTakesAndGivesRace) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    constexpr int kTasks = 4, kLaps = 4000;
    long counter = 0;  // guarded by m only
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        spawn(
            "tRace",
            [&, i] {
                for (int lap = 0; lap < kLaps; ++lap) {
                    // Taken twice on purpose, so that nested takes are raced too. The first of the
                    // two gives must leave the mutex owned; only the second may let another task
                    // in.
                    semTake(m, WAIT_FOREVER);
                    semTake(m, WAIT_FOREVER);
                    // Read and write are kept apart so that a second task inside the section would
                    // lose an update and leave the total short.
                    long v = counter;
                    // The task number shifts the laps that delay: task 0 does so on laps 0, 64,
                    // 128 and so on, task 1 on laps 1, 65, 129. The other laps run straight
                    // through, which mixes contended and uncontended takes.
                    if (lap % 64 == i) {
                        taskDelay(0);  // let the others pile up behind the owner
                    }
                    counter = v + 1;
                    semGive(m);
                    semGive(m);
                }
                done++;
            },
            100 + i);
    }
    // done is raised after a task's last give, so once it reaches 4 nobody owns the mutex and the
    // NO_WAIT take below must succeed. The total is then 4 * 4000 = 16000.
    while (done.load() < kTasks) {
        taskDelay(1);
    }
    EXPECT_EQ(semTake(m, NO_WAIT), OK);
    EXPECT_EQ(counter, long(kTasks) * kLaps);
    semGive(m);
    EXPECT_EQ(semCount(m), 1);
    EXPECT_EQ(semPended(m), 0);
    semDelete(m);
}

// Deletes a mutex that is owned twice over and has a waiter. The waiter must wake with an error,
// the owner must lose the priority it inherited, and the owner's later give must fail cleanly.
TEST_F(Tasks, MutexDeletedUnderItsOwnerAndWaiter) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> waiterErr{0}, giveErr{0};
    TASK_ID owner = spawn(
        "tOwner",
        [&] {
            semTake(m, WAIT_FOREVER);
            semTake(m, WAIT_FOREVER);
            semTake(release, WAIT_FOREVER);
            if (semGive(m) == ERROR) {
                giveErr = errnoGet();
            }
        },
        200);
    settle();
    spawn(
        "tWaiter",
        [&] {
            if (semTake(m, WAIT_FOREVER) == ERROR) {
                waiterErr = errnoGet();
            }
        },
        20);
    settle();
    EXPECT_EQ(semPended(m), 1);
    EXPECT_EQ(taskPriorityGet(owner), 20);
    EXPECT_EQ(semDelete(m), OK);
    settle();
    // The two errors differ by timing: a task already waiting when the object goes gets "deleted",
    // while the owner, which uses the id only afterwards, gets "id error".
    EXPECT_EQ(waiterErr.load(), S_objLib_OBJ_DELETED);
    EXPECT_EQ(taskPriorityGet(owner), 200);  // nothing to inherit from any more
    semGive(release);
    settle();
    EXPECT_EQ(giveErr.load(), S_objLib_OBJ_ID_ERROR);
    // A new mutex (possibly in the same place) starts free and unowned.
    SEM_ID again = semMCreate(SEM_Q_FIFO);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(semCount(again), 1);
    EXPECT_EQ(semTake(again, NO_WAIT), OK);
    EXPECT_EQ(semGive(again), OK);
    semDelete(again);
    semDelete(release);
}

// A host thread that ends while it owns a mutex must not leave it owned by a task that is gone.
TEST(Mutex, EndOfAnAdoptedThreadReleasesItsMutexes) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    // The thread was not started by taskSpawn() and ends with two takes and no give. join()
    // returns only after it has ended, so the checks below see the mutex after its release; both
    // levels must be gone for the count to be 1.
    std::thread([m] {
        EXPECT_EQ(semTake(m, NO_WAIT), OK);
        EXPECT_EQ(semTake(m, NO_WAIT), OK);
    }).join();
    EXPECT_EQ(semCount(m), 1);
    EXPECT_EQ(semTake(m, NO_WAIT), OK);
    EXPECT_EQ(semGive(m), OK);
    semDelete(m);
}

// Unlike a give, which serves one waiter, a flush lets all three takes return OK. The count stays
// 0, so a later take would still have to wait.
TEST_F(Tasks, FlushWakesEveryWaiterWithoutCounting) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i) {
        spawn("tFlush", [=, &woke] {
            if (semTake(s, WAIT_FOREVER) == OK) {
                woke++;
            }
        });
    }
    settle();
    EXPECT_EQ(semPended(s), 3);
    EXPECT_EQ(semFlush(s), OK);
    settle();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_EQ(semCount(s), 0);
    semDelete(s);
}

// Semaphores and queues must treat their waiters alike. The error variables start at 0 and are set
// only when the blocked call returns ERROR, so a wake-up that looked like success would show as 0.
TEST_F(Tasks, DeleteWakesWaitersWithDeletedError) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    MSG_Q_ID q = msgQCreate(2, 4, MSG_Q_FIFO);
    std::atomic<int> semErr{0}, qErr{0};
    spawn("tSemDel", [=, &semErr] {
        if (semTake(s, WAIT_FOREVER) == ERROR) {
            semErr = errnoGet();
        }
    });
    spawn("tQDel", [=, &qErr] {
        char b[4];
        if (msgQReceive(q, b, sizeof b, WAIT_FOREVER) == ERROR) {
            qErr = errnoGet();
        }
    });
    settle();
    EXPECT_EQ(semDelete(s), OK);
    EXPECT_EQ(msgQDelete(q), OK);
    settle();
    EXPECT_EQ(semErr.load(), S_objLib_OBJ_DELETED);
    EXPECT_EQ(qErr.load(), S_objLib_OBJ_DELETED);
}

// ---------------------------------------------------------------------------------------------
// Bad ids
// ---------------------------------------------------------------------------------------------
struct BadIdCase {
    const char* what;
    // Returns long so that calls with different result types, such as the int of semTake() and the
    // ssize_t of msgQReceive(), fit one table and compare with the same ERROR.
    std::function<long(void* bogus)> call;
};

void PrintTo(const BadIdCase& c, std::ostream* os) {
    *os << c.what;
}

class BadId : public ::testing::TestWithParam<BadIdCase> {};

TEST_P(BadId, ReportsIdError) {
    int notAnObject = 0;
    // Two kinds of bad id: null, and a valid address that holds a plain int. The second shows that
    // a test for null alone is not enough.
    for (void* id : {static_cast<void*>(nullptr), static_cast<void*>(&notAnObject)}) {
        errnoSet(0);
        EXPECT_EQ(GetParam().call(id), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BadId,
    ::testing::Values(
        BadIdCase{"semTake", [](void* id) { return semTake(static_cast<SEM_ID>(id), NO_WAIT); }},
        BadIdCase{"semGive", [](void* id) { return semGive(static_cast<SEM_ID>(id)); }},
        BadIdCase{"semInfoGet",
                  [](void* id) { return semInfoGet(static_cast<SEM_ID>(id), nullptr, nullptr); }},
        BadIdCase{"msgQSend",
                  [](void* id) {
                      return msgQSend(static_cast<MSG_Q_ID>(id), "x", 1, NO_WAIT, MSG_PRI_NORMAL);
                  }},
        BadIdCase{"msgQReceive",
                  [](void* id) {
                      char b[4];
                      return static_cast<long>(
                          msgQReceive(static_cast<MSG_Q_ID>(id), b, sizeof b, NO_WAIT));
                  }},
        BadIdCase{"msgQNumMsgs", [](void* id) { return msgQNumMsgs(static_cast<MSG_Q_ID>(id)); }},
        BadIdCase{"eventSend", [](void* id) { return eventSend(static_cast<TASK_ID>(id), 1); }},
        BadIdCase{"taskDelete", [](void* id) { return taskDelete(static_cast<TASK_ID>(id)); }}),
    [](const auto& info) { return std::string(info.param.what); });

// These ids were valid once, unlike those in the table above. After the delete a call must refuse
// them, even though the semaphore was full and the queue had room.
TEST(BadId, DeletedObjectsAreBadIds) {
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_FULL);
    MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_FIFO);
    semDelete(s);
    msgQDelete(q);
    errnoSet(0);
    EXPECT_EQ(semGive(s), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    EXPECT_EQ(msgQSend(q, "a", 1, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Message queues
// ---------------------------------------------------------------------------------------------
std::string receive(MSG_Q_ID q, int timeout = NO_WAIT, unsigned max = 64) {
    char buf[64];
    ssize_t n = msgQReceive(q, buf, std::min<unsigned>(max, sizeof buf), timeout);
    return n < 0 ? std::string("<err>") : std::string(buf, static_cast<size_t>(n));
}

TEST(MsgQ, FullQueueIsUnavailableNotIdError) {
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(msgQSend(q, "one", 3, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, "two", 3, NO_WAIT, MSG_PRI_NORMAL), OK);
    errnoSet(0);
    // Five bytes fit the limit of 8, so only the full queue can be the reason. NO_WAIT reports
    // "unavailable", the same send with 5 ticks reports a timeout, and neither may disturb the two
    // messages already stored.
    EXPECT_EQ(msgQSend(q, "three", 5, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQSend(q, "three", 5, 5, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(msgQNumMsgs(q), 2);
    EXPECT_EQ(receive(q), "one");
    EXPECT_EQ(receive(q), "two");
    errnoSet(0);
    EXPECT_EQ(receive(q), "<err>");
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(receive(q, 5), "<err>");
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    msgQDelete(q);
}

struct OrderCase {
    const char* what;
    // Text and priority of each message, in the order sent.
    std::vector<std::pair<const char*, int>> sends;
    std::vector<std::string> expect;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.what;
}

class MsgQOrder : public ::testing::TestWithParam<OrderCase> {};

// Sends a case's messages, then drains the queue and compares the order. The queue holds 4
// messages and the sends do not wait, so a case with more than four would fail at the ASSERT.
TEST_P(MsgQOrder, UrgentGoesToTheHead) {
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_PRIORITY);
    for (auto [text, prio] : GetParam().sends) {
        ASSERT_EQ(msgQSend(q, text, static_cast<unsigned>(strlen(text)), NO_WAIT, prio), OK);
    }
    std::vector<std::string> got;
    while (msgQNumMsgs(q) > 0) {
        got.push_back(receive(q));
    }
    EXPECT_EQ(got, GetParam().expect);
    msgQDelete(q);
}

// In the last case the queue grows as u; u a; u a b; v u a b. An urgent message goes ahead of
// older urgent ones too, so two of them come out newest first.
INSTANTIATE_TEST_SUITE_P(
    Orders, MsgQOrder,
    ::testing::Values(
        OrderCase{"fifo", {{"a", MSG_PRI_NORMAL}, {"b", MSG_PRI_NORMAL}}, {"a", "b"}},
        OrderCase{"urgent_last_sent_first_out",
                  {{"a", MSG_PRI_NORMAL}, {"b", MSG_PRI_NORMAL}, {"u", MSG_PRI_URGENT}},
                  {"u", "a", "b"}},
        OrderCase{"two_urgent_newest_first",
                  {{"a", MSG_PRI_NORMAL}, {"u1", MSG_PRI_URGENT}, {"u2", MSG_PRI_URGENT}},
                  {"u2", "u1", "a"}},
        OrderCase{"wraps_the_ring",
                  {{"u", MSG_PRI_URGENT},
                   {"a", MSG_PRI_NORMAL},
                   {"b", MSG_PRI_NORMAL},
                   {"v", MSG_PRI_URGENT}},
                  {"v", "u", "a", "b"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(MsgQ, LengthLimits) {
    MSG_Q_ID q = msgQCreate(2, 4, MSG_Q_FIFO);
    errnoSet(0);
    EXPECT_EQ(msgQSend(q, "12345", 5, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
    EXPECT_EQ(msgQSend(q, "1234", 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, nullptr, 0, NO_WAIT, MSG_PRI_NORMAL), OK);  // empty message
    // The rest of the message, "34", is dropped and not kept for the next call: the receive after
    // this one gets the empty message.
    EXPECT_EQ(receive(q, NO_WAIT, 2), "12");  // cut to the receiver's buffer
    EXPECT_EQ(receive(q), "");
    msgQDelete(q);
}

// Covers both directions on a queue of one message: first a receiver waits on an empty queue, then
// a sender waits on a full one.
TEST_F(Tasks, BlockedSenderAndReceiverAreServed) {
    MSG_Q_ID q = msgQCreate(1, 8, MSG_Q_FIFO);
    std::string got;
    spawn("tRecv", [=, &got] { got = receive(q, WAIT_FOREVER); });
    settle();
    EXPECT_EQ(msgQSend(q, "hand", 4, NO_WAIT, MSG_PRI_NORMAL), OK);  // straight to the receiver
    settle();
    EXPECT_EQ(got, "hand");
    EXPECT_EQ(msgQNumMsgs(q), 0);

    msgQSend(q, "first", 5, NO_WAIT, MSG_PRI_NORMAL);
    // -2 is neither OK nor ERROR, so it can only mean that the send has not returned yet.
    std::atomic<int> sent{-2};
    spawn("tSend", [=, &sent] { sent = msgQSend(q, "second", 6, WAIT_FOREVER, MSG_PRI_NORMAL); });
    settle();
    EXPECT_EQ(sent.load(), -2);  // blocked: the queue is full
    // Taking "first" frees the only slot, which lets the blocked send complete; its message is
    // then there for the next receive.
    EXPECT_EQ(receive(q), "first");
    settle();
    EXPECT_EQ(sent.load(), OK);
    EXPECT_EQ(receive(q), "second");
    msgQDelete(q);
}

// ---------------------------------------------------------------------------------------------
// Task events
// ---------------------------------------------------------------------------------------------
struct EventCase {
    const char* what;
    // EVENTS_WAIT_ALL or EVENTS_WAIT_ANY.
    uint8_t options;
    uint32_t wanted;
    std::vector<uint32_t> sends;  // the task must still wait after all but the last
    uint32_t expectReceived;
    uint32_t expectLeft;  // still pending after the receive
};

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.what;
}

// Adds the parameter through WithParamInterface because Tasks already derives from testing::Test;
// TestWithParam would bring in a second copy of that base.
class Events : public Tasks, public ::testing::WithParamInterface<EventCase> {};

TEST_P(Events, WaitAllAndAny) {
    const EventCase& c = GetParam();
    std::atomic<uint32_t> received{0};
    std::atomic<bool> done{false};
    std::atomic<uint32_t> left{0};
    SEM_ID finish = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // c is captured by value, which copies the whole case into the task, while the three results
    // are shared by reference.
    TASK_ID t = spawn("tEvents", [=, &received, &done, &left] {
        uint32_t got = 0;
        if (eventReceive(c.wanted, c.options, WAIT_FOREVER, &got) == OK) {
            received = got;
        }
        done = true;
        // Holds the task between its two receives, so that the test can check the first result
        // before the remaining events are read.
        semTake(finish, WAIT_FOREVER);
        uint32_t rest = 0;
        // Asks for no event in particular: with 0 the call only reports what is still pending.
        eventReceive(0, EVENTS_WAIT_ANY, NO_WAIT, &rest);
        left = rest;
    });
    settle();
    for (size_t i = 0; i < c.sends.size(); ++i) {
        // Checked before each send, so the task must still be waiting after all sends but the
        // last.
        EXPECT_FALSE(done.load()) << "woke before send " << i;
        ASSERT_EQ(eventSend(t, c.sends[i]), OK);
        settle();
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(received.load(), c.expectReceived);
    semGive(finish);
    settle();
    EXPECT_EQ(left.load(), c.expectLeft);
    semDelete(finish);
}

// In all_keeps_unwanted, 0x9 brings only bit 0x1 of the wanted 0x3, so the task waits on. 0x2 then
// makes 0xB pending; the task receives 0x3 and 0x8 stays. In any_gets_all_present, 0x16 holds both
// wanted bits, so 0x6 comes back in one call and 0x10 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Events,
    ::testing::Values(EventCase{"all_needs_every_bit", EVENTS_WAIT_ALL, 0x3, {0x1, 0x2}, 0x3, 0},
                      EventCase{"all_keeps_unwanted", EVENTS_WAIT_ALL, 0x3, {0x9, 0x2}, 0x3, 0x8},
                      EventCase{"any_first_bit", EVENTS_WAIT_ANY, 0x6, {0x1, 0x4}, 0x4, 0x1},
                      EventCase{"any_gets_all_present", EVENTS_WAIT_ANY, 0x6, {0x16}, 0x6, 0x10}),
    [](const auto& info) { return std::string(info.param.what); });

// The test thread acts as its own task: it waits for events nobody sends, then sends some to
// itself. Events are kept until asked for, so the last receive succeeds without waiting.
TEST(EventsSelf, NoWaitAndTimeout) {
    uint32_t got = 0xFF;
    errnoSet(0);
    EXPECT_EQ(eventReceive(0x1, EVENTS_WAIT_ANY, NO_WAIT, &got), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(eventReceive(0x1, EVENTS_WAIT_ANY, 5, &got), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    ASSERT_EQ(eventSend(taskIdSelf(), 0x5), OK);
    EXPECT_EQ(eventReceive(0x5, EVENTS_WAIT_ALL, NO_WAIT, &got), OK);
    EXPECT_EQ(got, 0x5u);
}

}  // namespace
