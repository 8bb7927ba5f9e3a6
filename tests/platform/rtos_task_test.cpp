// Tasks of the RTOS layer: spawn records, lookup, forced delete, affinity, errno per task.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"

namespace {

// Sets a flag when the task's stack is unwound through it.
struct UnwindMark {
    // The flag is written from the task's thread, so it must live until taskWait has returned.
    std::atomic<bool>* flag;
    // Runs on a normal return as well as on a forced delete, so the flag alone does not tell the
    // two apart. The tests therefore pair it with a second flag set after the blocking call.
    ~UnwindMark() { *flag = true; }
};

TEST(Task, SpawnRecordsAttributesAndFullName) {
    const char* longName = "tMeasurementServerWorker";  // longer than a host thread name
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    char hostName[32] = {};
    std::string ownName;
    TASK_ID t = taskSpawn(longName, 120, VX_FP_TASK, 4096, [&] {
        pthread_getname_np(pthread_self(), hostName, sizeof hostName);
        ownName = taskName(taskIdSelf());
        semTake(go, WAIT_FOREVER);
    });
    ASSERT_NE(t, nullptr);
    // Idle means the task has reached semTake, so hostName and ownName are written by now and can
    // be read without a lock.
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_STREQ(taskName(t), longName);
    EXPECT_EQ(ownName, longName);
    // The host keeps 15 characters plus the terminator, here "tMeasurementSer", while the layer's
    // own record keeps all 24.
    EXPECT_EQ(std::string(hostName), std::string(longName, 15));
    EXPECT_EQ(taskNameToId(longName), t);
    // A lookup needs the full name: these first 16 characters match no task.
    EXPECT_EQ(taskNameToId("tMeasurementServ"), nullptr);
    EXPECT_EQ(taskPriorityGet(t), 120);
    EXPECT_EQ(taskOptionsGet(t), VX_FP_TASK);
    EXPECT_EQ(taskStackSizeGet(t), 4096u);
    EXPECT_EQ(taskIdVerify(t), OK);
    // The thread running the test is not counted. The value holds only while no earlier test has
    // left a task alive.
    EXPECT_EQ(rtosTaskCount(), 1);
    semGive(go);
    // The id stays usable until this wait succeeds; afterwards the same id is refused and the name
    // is free again.
    EXPECT_EQ(taskWait(t, 10000), OK);
    EXPECT_EQ(taskIdVerify(t), ERROR);
    EXPECT_EQ(taskName(t), nullptr);
    EXPECT_EQ(taskNameToId(longName), nullptr);
    EXPECT_EQ(rtosTaskCount(), 0);
    semDelete(go);
}

TEST(Task, MainThreadIsAdoptedAsRtpMainAndCanBeRenamed) {
    TASK_ID me = taskIdSelf();
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(taskName(me), "tRtpMain");
    EXPECT_EQ(taskNameToId("tRtpMain"), me);
    EXPECT_EQ(taskNameSetSelf("tTestMain"), OK);
    EXPECT_STREQ(taskName(me), "tTestMain");
    // The record belongs to the thread that runs the other tests too, so the name is put back.
    EXPECT_EQ(taskNameSetSelf("tRtpMain"), OK);
    EXPECT_EQ(taskIdSelf(), me);
    // Cleared first, so that the code read below comes from this taskDelete and not from an
    // earlier call.
    errnoSet(0);
    EXPECT_EQ(taskDelete(me), ERROR);  // not a task of this layer: never unwound
    EXPECT_EQ(errnoGet(), S_taskLib_ILLEGAL_OPERATION);
}

TEST(Task, BadArguments) {
    // Two separate refusals: a priority of 256, then a usable priority with no function to run.
    EXPECT_EQ(taskSpawn("tBad", 256, 0, 0, [] {}), nullptr);
    EXPECT_EQ(taskSpawn("tBad", 10, 0, 0, nullptr), nullptr);
    EXPECT_EQ(taskName(nullptr), nullptr);
    EXPECT_EQ(taskNameToId(nullptr), nullptr);
    EXPECT_EQ(taskPriorityGet(nullptr), ERROR);
}

TEST(Task, CreateThenActivate) {
    std::atomic<bool> ran{false};
    TASK_ID t = taskCreate("tLater", 50, 0, 0, [&] { ran = true; });
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(vtWaitIdle(1000));  // a created task does not run
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(taskActivate(t), OK);
    EXPECT_EQ(taskWait(t, 10000), OK);
    EXPECT_TRUE(ran.load());
}

TEST(Task, AffinityRecordedEvenForMissingCores) {
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TASK_ID t = taskSpawn("tBound", 100, 0, 0, [=] { semTake(go, WAIT_FOREVER); });
    // One bit per core: 0x1 is core 0, and 0x80000000 below is core 31.
    EXPECT_EQ(taskCpuAffinitySet(t, 0x1), OK);
    EXPECT_EQ(taskCpuAffinityGet(t), 0x1u);
    EXPECT_EQ(taskCpuAffinitySet(t, 0x80000000u), OK);  // no such core here: recorded only
    EXPECT_EQ(taskCpuAffinityGet(t), 0x80000000u);
    EXPECT_EQ(taskCpuAffinitySet(nullptr, 1), ERROR);
    semGive(go);
    EXPECT_EQ(taskWait(t, 10000), OK);
    semDelete(go);
}

TEST(Task, ErrnoIsPerTask) {
    errnoSet(1234);
    // Starts at a value the task does not store, so a task that never ran cannot pass.
    std::atomic<int> seen{-1};
    TASK_ID t = taskSpawn("tErrno", 100, 0, 0, [&] {
        errnoSet(S_objLib_OBJ_TIMEOUT);
        seen = errnoGet();
    });
    EXPECT_EQ(taskWait(t, 10000), OK);
    EXPECT_EQ(seen.load(), S_objLib_OBJ_TIMEOUT);
    // With one errno shared by all threads this would read the task's S_objLib_OBJ_TIMEOUT instead
    // of 1234.
    EXPECT_EQ(errnoGet(), 1234);
}

TEST(Task, ErrorTexts) {
    EXPECT_STREQ(rtosErrText(S_objLib_OBJ_UNAVAILABLE), "S_objLib_OBJ_UNAVAILABLE");
    EXPECT_STREQ(rtosErrText(S_objLib_OBJ_NOT_FOUND), "S_objLib_OBJ_NOT_FOUND");
    EXPECT_STREQ(rtosErrText(ENOENT), strerror(ENOENT));
}

// ---------------------------------------------------------------------------------------------
// Forced delete out of every kind of blocking call
// ---------------------------------------------------------------------------------------------
struct BlockCase {
    // Also becomes the end of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* what;
    std::function<void()> block;  // never returns on its own
};

// gtest finds this overload when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.what;
}

class ForcedDelete : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ForcedDelete, WakesAndUnwindsTheTask) {
    std::atomic<bool> unwound{false}, continued{false};
    auto block = GetParam().block;
    // The task gets its own copy of block but only references to the flags, so the test may not
    // leave this scope before taskWait has succeeded.
    TASK_ID t = taskSpawn("tVictim", 100, 0, 0, [&, block] {
        UnwindMark mark{&unwound};
        block();
        continued = true;
    });
    ASSERT_NE(t, nullptr);
    // Only an idle layer shows that the victim is inside its blocking call; an earlier delete
    // would hit it somewhere else.
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(taskDelete(t), OK);
    EXPECT_EQ(taskWait(t, 10000), OK);
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(continued.load());
    EXPECT_EQ(taskIdVerify(t), ERROR);
    errnoSet(0);
    EXPECT_EQ(taskDelete(t), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
}

SEM_ID emptySem() {
    // Made on first use, which may be inside the victim task, and shared by the cases. Nothing
    // gives it, so a take blocks in each of them.
    static SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    return s;
}

MSG_Q_ID emptyQueue() {
    static MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_FIFO);
    return q;
}

MSG_Q_ID fullQueue() {
    // The single slot is filled during the static's initialisation, so no caller can get the queue
    // before it is full.
    static MSG_Q_ID q = [] {
        MSG_Q_ID n = msgQCreate(1, 4, MSG_Q_FIFO);
        msgQSend(n, "x", 1, NO_WAIT, MSG_PRI_NORMAL);
        return n;
    }();
    return q;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForcedDelete,
    ::testing::Values(BlockCase{"semTake", [] { semTake(emptySem(), WAIT_FOREVER); }},
                      BlockCase{"semTake_timeout", [] { semTake(emptySem(), 1000000); }},
                      BlockCase{"msgQReceive",
                                [] {
                                    char b[4];
                                    msgQReceive(emptyQueue(), b, sizeof b, WAIT_FOREVER);
                                }},
                      BlockCase{
                          "msgQSend_full",
                          [] { msgQSend(fullQueue(), "y", 1, WAIT_FOREVER, MSG_PRI_NORMAL); }},
                      BlockCase{"taskDelay", [] { taskDelay(1000000); }},
                      BlockCase{"eventReceive",
                                [] {
                                    uint32_t got;
                                    eventReceive(0x1, EVENTS_WAIT_ALL, WAIT_FOREVER, &got);
                                }},
                      BlockCase{"caught_and_blocked_again",
                                [] {
                                    // If the catch-all takes the unwinding, the task runs on into
                                    // semTake, which has to start it again. Otherwise the task
                                    // would stay blocked and taskWait would reach its limit.
                                    try {
                                        taskDelay(1000000);
                                    } catch (...) {
                                    }
                                    semTake(emptySem(), WAIT_FOREVER);  // a delete is not swallowed
                                }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ForcedDeleteMutex, MutexOfTheDeletedTaskIsReleased) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    TASK_ID t = taskSpawn("tHolder", 100, 0, 0, [=] {
        semTake(m, WAIT_FOREVER);
        semTake(m, WAIT_FOREVER);  // recursively
        // Keeps the task alive as owner. Its body has no semGive, so the mutex can only come free
        // through the delete.
        taskDelay(WAIT_FOREVER);
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(semTake(m, NO_WAIT), ERROR);
    taskDelete(t);
    ASSERT_EQ(taskWait(t, 10000), OK);
    // One successful take shows that both levels of the recursive hold are gone, not just the
    // inner one.
    EXPECT_EQ(semTake(m, NO_WAIT), OK);
    semGive(m);
    semDelete(m);
}

TEST(ForcedDeleteSelf, TaskDeletesItself) {
    std::atomic<bool> after{false}, unwound{false};
    TASK_ID t = taskSpawn("tSuicide", 100, 0, 0, [&] {
        UnwindMark mark{&unwound};
        // Does not return: the unwinding starts here, passes through mark and skips the line
        // below.
        taskDelete(taskIdSelf());
        after = true;
    });
    ASSERT_EQ(taskWait(t, 10000), OK);
    EXPECT_TRUE(unwound.load());
    EXPECT_FALSE(after.load());
}

TEST(ForcedDeleteSelf, NotYetActivatedTaskJustGoes) {
    std::atomic<bool> ran{false};
    TASK_ID t = taskCreate("tNever", 100, 0, 0, [&] { ran = true; });
    EXPECT_EQ(taskDelete(t), OK);
    // No taskWait comes first: a task that was never activated has no run to end, so its id is
    // invalid as soon as taskDelete returns.
    EXPECT_EQ(taskIdVerify(t), ERROR);
    EXPECT_FALSE(ran.load());
}

}  // namespace

// A give wakes its waiter after leaving the layer's lock: the woken task may run, end and be
// joined (and freed) before the giver has signalled it, most of all a task whose timed wait
// expires at that moment. Under the sanitizers a giver that still touched the freed task fails.
TEST(Task, WokenTaskThatEndsAtOnceIsFreedSafely) {
    // A counting semaphore keeps a give that arrives between two of the task's timed takes, so the
    // loop below cannot miss it.
    SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
    ASSERT_NE(sem, nullptr);
    for (int i = 0; i < 300; ++i) {
        TASK_ID t = taskSpawn("tWokenEnds", 100, 0, 0, [sem] {
            while (semTake(sem, 1) != OK) {
            }
        });
        ASSERT_NE(t, nullptr);
        // Pauses run from 0 to 900000 ns in steps of 150000, so the gives fall at different points
        // of the task's short waits, some close to an expiry.
        timespec pause{0, (i % 7) * 150000L};
        nanosleep(&pause, nullptr);
        ASSERT_EQ(semGive(sem), OK);
        ASSERT_EQ(taskWait(t, 10000), OK);
    }
    int count = -1;
    EXPECT_EQ(semInfoGet(sem, &count, nullptr), OK);
    // 300 gives were matched by 300 successful takes; a give lost to an expiring wait or counted
    // twice would show here or hang a round.
    EXPECT_EQ(count, 0);
    semDelete(sem);
}
