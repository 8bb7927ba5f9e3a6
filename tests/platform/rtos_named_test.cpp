// Named kernel objects of the RTOS layer: real POSIX semaphores, queues and shared memory under
// the unit's name prefix, reached from this process and from a second one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_mqbytes.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/platform/host_skip.h"
#include "tests/platform/privilege.h"
#include "tests/platform/thread_wakeups.h"

namespace {

// Each test has a name prefix of its own so that parallel runs never meet.
class Named : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        prefix_ = "rtostest" + std::to_string(getpid()) + "_" + info->name();
        std::replace(prefix_.begin(), prefix_.end(), '/', '_');
        rtosSetNamePrefix(prefix_.c_str());
    }
    void TearDown() override {
        for (TASK_ID t : tasks_) {
            taskDelete(t);
            EXPECT_EQ(taskWait(t, 10000), OK);
        }
        for (const std::string& n : sems_) {
            semUnlink(n.c_str());
        }
        for (const std::string& n : queues_) {
            msgQUnlink(n.c_str());
        }
        for (const std::string& n : shms_) {
            shmUnlinkUnit(n.c_str());
        }
        rtosUseVirtualTime(false);
    }
    TASK_ID spawn(const char* name, std::function<void()> fn) {
        TASK_ID t = taskSpawn(name, 100, 0, 0, std::move(fn));
        EXPECT_NE(t, nullptr);
        tasks_.push_back(t);
        return t;
    }
    SEM_ID openSem(const char* name, int type = SEM_TYPE_BINARY, int initial = 0) {
        sems_.push_back(name);
        return semOpen(name, type, initial, SEM_Q_FIFO, OM_CREATE);
    }
    MSG_Q_ID openQueue(const char* name, int depth, int size) {
        queues_.push_back(name);
        return msgQOpen(name, depth, size, MSG_Q_FIFO, OM_CREATE, nullptr);
    }
    std::string prefix_;
    std::vector<TASK_ID> tasks_;
    std::vector<std::string> sems_, queues_, shms_;
};

struct MapCase {
    const char* unitName;
    const char* suffix;  // after "/<prefix>_"
};

void PrintTo(const MapCase& c, std::ostream* os) {
    *os << c.unitName;
}

class NameMapping : public Named, public ::testing::WithParamInterface<MapCase> {};

TEST_P(NameMapping, LegalPosixNameUnderThePrefix) {
    EXPECT_EQ(rtosHostName(GetParam().unitName), "/" + prefix_ + "_" + GetParam().suffix);
    EXPECT_STREQ(rtosNamePrefix(), prefix_.c_str());
}

INSTANTIATE_TEST_SUITE_P(Names, NameMapping,
                         ::testing::Values(MapCase{"/shm/ApplComm", "shm_ApplComm"},
                                           MapCase{"/syslogq", "syslogq"},
                                           MapCase{"/queue/VqsShell_0", "queue_VqsShell_0"},
                                           MapCase{"/SemPostDrive0", "SemPostDrive0"},
                                           MapCase{"MQ_TsMr", "MQ_TsMr"},
                                           MapCase{"/a/b/c", "a_b_c"}));

TEST_F(Named, PrefixItselfIsMadeLegal) {
    rtosSetNamePrefix("/tmp/unit/root");
    EXPECT_EQ(rtosHostName("/x"), "/tmp_unit_root_x");
}

struct MissingCase {
    const char* what;
    std::function<bool()> open;  // true when it failed as a missing object
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << c.what;
}

class OpenMissing : public Named, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(OpenMissing, FailsWithNotFound) {
    EXPECT_TRUE(GetParam().open());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenMissing,
    ::testing::Values(
        MissingCase{"semaphore",
                    [] {
                        errnoSet(0);
                        return semOpen("/NoSuchSem", SEM_TYPE_BINARY, 0, 0, 0) == nullptr &&
                               errnoGet() == S_objLib_OBJ_NOT_FOUND;
                    }},
        MissingCase{"queue",
                    [] {
                        errnoSet(0);
                        return msgQOpen("/NoSuchQueue", 4, 4, 0, 0, nullptr) == nullptr &&
                               errnoGet() == S_objLib_OBJ_NOT_FOUND;
                    }},
        MissingCase{"shared_memory",
                    [] { return shmOpenUnit("/shm/NoSuch", O_RDWR, 0) < 0 && errno == ENOENT; }},
        MissingCase{"unlink",
                    [] {
                        return semUnlink("/NoSuchSem") == ERROR &&
                               errnoGet() == S_objLib_OBJ_NOT_FOUND &&
                               msgQUnlink("/NoSuchQueue") == ERROR &&
                               errnoGet() == S_objLib_OBJ_NOT_FOUND;
                    }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Named, ExclusiveCreateOfAnExistingOneClashes) {
    SEM_ID s = openSem("/SemX");
    ASSERT_NE(s, nullptr);
    errnoSet(0);
    EXPECT_EQ(semOpen("/SemX", SEM_TYPE_BINARY, 0, 0, OM_CREATE | OM_EXCL), nullptr);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_NAME_CLASH);
    EXPECT_EQ(semOpen("/SemX", SEM_TYPE_BINARY, 0, 0, 0), s);  // joins: same id
    EXPECT_EQ(semClose(s), OK);
    EXPECT_EQ(semGive(s), OK);  // still open once
    EXPECT_EQ(semClose(s), OK);
    EXPECT_EQ(semGive(s), ERROR);
}

TEST_F(Named, BinaryGiveTwiceKeepsOneCountingCounts) {
    SEM_ID b = openSem("/SemPostDrive0");
    SEM_ID c = openSem("/ApplComSem", SEM_TYPE_COUNTING, 1);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    semGive(b);
    semGive(b);
    semGive(c);
    semGive(c);
    int count = -1;
    semInfoGet(b, &count, nullptr);
    EXPECT_EQ(count, 1);
    semInfoGet(c, &count, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(semTake(b, NO_WAIT), OK);
    errnoSet(0);
    EXPECT_EQ(semTake(b, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(semTake(b, 5), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_TIMEOUT);
    semClose(b);
    semClose(c);
}

TEST_F(Named, SecondProcessGivesAndSends) {
    SEM_ID s = openSem("/SemPostDrive0");
    MSG_Q_ID q = openQueue("/MQ_TsMr", 10, 4);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(q, nullptr);
    std::string semHost = rtosHostName("/SemPostDrive0");
    std::string qHost = rtosHostName("/MQ_TsMr");
    std::atomic<int> took{1};
    char got[8] = {};
    std::atomic<ssize_t> len{-2};
    spawn("tShutdownWait", [&] { took = semTake(s, WAIT_FOREVER); });
    spawn("tQueueWait", [&] { len = msgQReceive(q, got, sizeof got, WAIT_FOREVER); });
    ASSERT_TRUE(vtWaitIdle(10000));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Another process of the unit: plain POSIX calls on the host names.
        sem_t* ps = sem_open(semHost.c_str(), 0);
        mqd_t mq = mq_open(qHost.c_str(), O_WRONLY);
        bool ok = ps != SEM_FAILED && sem_post(ps) == 0 && mq != static_cast<mqd_t>(-1) &&
                  mq_send(mq, "ping", 4, 0) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 1000 && (took.load() == 1 || len.load() == -2); ++i) {
        taskDelay(10);
    }
    EXPECT_EQ(took.load(), OK);
    EXPECT_EQ(len.load(), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    semClose(s);
    msgQClose(q);
}

TEST_F(Named, QueueJoinOrderAndFullness) {
    MSG_Q_ID q = openQueue("/queue/VqsShell_0", 2, 16);
    ASSERT_NE(q, nullptr);
    MSG_Q_ID again = msgQOpen("/queue/VqsShell_0", 2, 16, 0, 0, nullptr);
    EXPECT_EQ(again, q);
    EXPECT_EQ(msgQSend(q, "normal", 6, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, "urgent", 6, NO_WAIT, MSG_PRI_URGENT), OK);
    errnoSet(0);
    EXPECT_EQ(msgQSend(q, "more", 4, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQSend(q, "too long for the queue", 22, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
    EXPECT_EQ(msgQNumMsgs(q), 2);
    char buf[4];  // smaller than the queue's message size: cut
    EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), 4);
    EXPECT_EQ(std::string(buf, 4), "urge");
    char big[16];
    EXPECT_EQ(msgQReceive(q, big, sizeof big, NO_WAIT), 6);
    EXPECT_EQ(std::string(big, 6), "normal");
    EXPECT_EQ(msgQReceive(q, big, sizeof big, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    msgQClose(q);
    msgQClose(q);
}

TEST_F(Named, DepthAboveHostLimitIsClampedWithOneWarning) {
    std::string captured;
    printSinkSet(
        [](void* ctx, const char* t, size_t n) { static_cast<std::string*>(ctx)->append(t, n); },
        &captured);
    long hostMax = 10;
    if (FILE* f = fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
        EXPECT_EQ(fscanf(f, "%ld", &hostMax), 1);
        fclose(f);
    }
    MSG_Q_ID a = openQueue("/DeepA", static_cast<int>(hostMax) + 5, 1);
    MSG_Q_ID b = openQueue("/DeepB", static_cast<int>(hostMax) + 5, 1);
    printSinkSet(nullptr, nullptr);
    ASSERT_NE(a, nullptr) << rtosErrText(errnoGet());
    ASSERT_NE(b, nullptr) << rtosErrText(errnoGet());
    EXPECT_NE(captured.find("clamped"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("clamped"), captured.rfind("clamped"));  // once
    long depth = 0;
    while (depth <= hostMax && msgQSend(a, "m", 1, NO_WAIT, MSG_PRI_NORMAL) == OK) {
        ++depth;
    }
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQNumMsgs(a), depth);
    // A depth cap of the host settings (parallel test runs) comes after the host's limit; a
    // queue the user's byte budget cannot hold fails to open (UNIT_MQ_FULL_DEPTH in the tests).
    const char* cap = std::getenv("UNIT_MQ_DEPTH_MAX");
    const long capped = cap && std::atol(cap) > 0 ? std::min(hostMax, std::atol(cap)) : hostMax;
    EXPECT_EQ(depth, capped);
    msgQClose(a);
    msgQClose(b);
}

TEST_F(Named, SharedMemorySeenThroughASecondOpen) {
    shms_.push_back("/shm/ApplComm");
    int fd = shmOpenUnit("/shm/ApplComm", O_CREAT | O_RDWR, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    strcpy(static_cast<char*>(p), "shared page");
    int fd2 = shm_open(rtosHostName("/shm/ApplComm").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd2, 0);
    void* p2 = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd2, 0);
    ASSERT_NE(p2, MAP_FAILED);
    EXPECT_STREQ(static_cast<const char*>(p2), "shared page");
    munmap(p, 4096);
    munmap(p2, 4096);
    close(fd);
    close(fd2);
    EXPECT_EQ(shmUnlinkUnit("/shm/ApplComm"), OK);
    EXPECT_EQ(shmUnlinkUnit("/shm/ApplComm"), ERROR);
}

// semGiveFull tells a give that found a binary semaphore full (it merged into the one before)
// from one that made it full; a counting semaphore is never full.
TEST_F(Named, GiveTellsWhetherABinarySemaphoreWasFull) {
    SEM_ID named = openSem("/BASETICK0");
    SEM_ID local = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID counting = semCCreate(SEM_Q_FIFO, 0);
    for (SEM_ID s : {named, local}) {
        bool full = true;
        EXPECT_EQ(semGiveFull(s, &full), OK);
        EXPECT_FALSE(full);
        EXPECT_EQ(semGiveFull(s, &full), OK);
        EXPECT_TRUE(full);
        EXPECT_EQ(semTake(s, NO_WAIT), OK);
        EXPECT_EQ(semTake(s, NO_WAIT), ERROR);  // the second give changed nothing
    }
    bool full = true;
    EXPECT_EQ(semGiveFull(counting, &full), OK);
    EXPECT_EQ(semGiveFull(counting, &full), OK);
    EXPECT_FALSE(full);
    EXPECT_EQ(semGiveFull(nullptr, &full), ERROR);
    semClose(named);
    semDelete(local);
    semDelete(counting);
}

// A paced named semaphore is given by its waiter's own thread in live time; a pacer that does
// not pace leaves the ordinary wait, which a give from elsewhere ends.
std::atomic<SEM_ID> g_paced{nullptr};
std::atomic<pthread_t> g_pacedBy{};
std::atomic<bool> g_pacing{true};
bool pace(uint64_t) {
    if (!g_pacing.load()) {
        return false;
    }
    g_pacedBy = pthread_self();
    semGive(g_paced.load());
    return true;
}

TEST_F(Named, PacedSemaphoreIsGivenOnTheWaitersThread) {
    SEM_ID s = openSem("/BASETICK0");
    g_paced = s;
    g_pacing = true;
    ASSERT_EQ(semPacerSet(s, pace), OK);
    std::atomic<pthread_t> waiter{};
    std::atomic<int> taken{0};
    TASK_ID t = spawn("tPaced", [&] {
        waiter = pthread_self();
        for (int i = 0; i < 3; ++i) {
            taken += semTake(s, 5000) == OK ? 1 : 0;
        }
    });
    ASSERT_EQ(taskWait(t, 10000), OK);
    EXPECT_EQ(taken.load(), 3);
    EXPECT_TRUE(pthread_equal(g_pacedBy.load(), waiter.load()));
    g_pacing = false;
    TASK_ID u = spawn("tUnpaced", [&] { taken += semTake(s, 5000) == OK ? 1 : 0; });
    ASSERT_TRUE(vtWaitIdle(10000));
    semGive(s);
    ASSERT_EQ(taskWait(u, 10000), OK);
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(semPacerSet(s, nullptr), OK);
    SEM_ID local = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    EXPECT_EQ(semPacerSet(local, pace), ERROR);  // named semaphores only
    semDelete(local);
    semClose(s);
}

TEST_F(Named, ForcedDeleteOutOfNamedWaits) {
    SEM_ID s = openSem("/BASETICK0");
    MSG_Q_ID q = openQueue("/syslogq", 4, 8);
    std::atomic<int> continued{0};
    TASK_ID a = spawn("tNamedSem", [&] {
        semTake(s, WAIT_FOREVER);
        continued++;
    });
    TASK_ID b = spawn("tNamedQ", [&] {
        char buf[8];
        msgQReceive(q, buf, sizeof buf, WAIT_FOREVER);
        continued++;
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    taskDelete(a);
    taskDelete(b);
    EXPECT_EQ(taskWait(a, 10000), OK);
    EXPECT_EQ(taskWait(b, 10000), OK);
    EXPECT_EQ(continued.load(), 0);
    semClose(s);
    msgQClose(q);
}

// A task blocked on a named queue, to receive or to send, sleeps until something happens to
// the queue or to the task: no wake-ups while nothing comes; a message from another process, a
// deletion of the task and the last close of the queue each end the wait at once (well within
// the second after which a wait would look again anyway).
TEST_F(Named, QueueWaitsSleepUntilSomethingHappensAndThenEndAtOnce) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kAtOnce = std::chrono::milliseconds(700);
    MSG_Q_ID q = openQueue("/MQ_IdleRecv", 1, 4);
    MSG_Q_ID full = openQueue("/MQ_IdleSend", 1, 4);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(msgQSend(full, "full", 4, NO_WAIT, MSG_PRI_NORMAL), OK);
    std::atomic<ssize_t> len{-2};
    char got[8] = {};
    spawn("tIdleRecv", [&] { len = msgQReceive(q, got, sizeof got, WAIT_FOREVER); });
    TASK_ID sender =
        spawn("tIdleSend", [&] { msgQSend(full, "more", 4, WAIT_FOREVER, MSG_PRI_NORMAL); });
    ASSERT_TRUE(vtWaitIdle(10000));
    const uint64_t recv0 = threadWakeups("tIdleRecv"), send0 = threadWakeups("tIdleSend");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(threadWakeups("tIdleRecv") - recv0, 2u);
    EXPECT_LE(threadWakeups("tIdleSend") - send0, 2u);

    const std::string host = rtosHostName("/MQ_IdleRecv");
    auto t0 = Clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mqd_t mq = mq_open(host.c_str(), O_WRONLY);
        _exit(mq != static_cast<mqd_t>(-1) && mq_send(mq, "ping", 4, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    while (len.load() == -2 && Clock::now() - t0 < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(Clock::now() - t0, kAtOnce);
    EXPECT_EQ(len.load(), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    t0 = Clock::now();
    taskDelete(sender);
    EXPECT_EQ(taskWait(sender, 10000), OK);
    EXPECT_LT(Clock::now() - t0, kAtOnce);

    std::atomic<int> err{0};
    spawn("tIdleRecv2", [&] {
        char buf[8];
        if (msgQReceive(q, buf, sizeof buf, WAIT_FOREVER) == ERROR) {
            err = errnoGet();
        }
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    t0 = Clock::now();
    EXPECT_EQ(msgQClose(q), OK);
    while (err.load() == 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(Clock::now() - t0, kAtOnce);
    EXPECT_EQ(err.load(), S_objLib_OBJ_DELETED);
    msgQClose(full);
}

TEST_F(Named, VirtualTimeWakesNamedWaitersExactly) {
    rtosUseVirtualTime(true);
    SEM_ID tick = openSem("/BASETICK0");
    MSG_Q_ID q = openQueue("/appdataQ", 4, 8);
    std::atomic<int> ticks{0};
    std::atomic<int> timeoutResult{1};
    std::atomic<uint64_t> timeoutAt{0};
    std::string msg;
    uint64_t t0 = tickGet();
    spawn("tBaseTick", [&] {
        for (;;) {
            semTake(tick, WAIT_FOREVER);
            ticks++;
        }
    });
    spawn("tNamedTimeout", [&] {
        timeoutResult = semTake(openSem("/Other"), 5);
        timeoutAt = tickGet() - t0;
        char buf[8];
        ssize_t n = msgQReceive(q, buf, sizeof buf, WAIT_FOREVER);
        msg.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    for (int i = 1; i <= 3; ++i) {
        semGive(tick);
        ASSERT_TRUE(vtWaitIdle(10000));
        EXPECT_EQ(ticks.load(), i);  // the in-process give is seen before idle
    }
    vtAdvance(4);
    EXPECT_EQ(timeoutResult.load(), 1);
    vtAdvance(1);
    EXPECT_EQ(timeoutResult.load(), ERROR);
    EXPECT_EQ(timeoutAt.load(), 5u);
    msgQSend(q, "hello", 5, NO_WAIT, MSG_PRI_NORMAL);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(msg, "hello");
}

}  // namespace

// The base tick in virtual time: a tick hook gives a named binary semaphore that a task takes.
// The giver is slowed to about the real-time slice of the consumer's wait, so gives keep meeting
// the end of a slice; vtAdvance must still let the consumer take every give before the next one
// falls on the still full semaphore.
std::atomic<SEM_ID> g_hammerSem{nullptr};
std::atomic<unsigned> g_hammerSeed{1};

void hammerTickHook(uint64_t) {
    // Mostly quick ticks, every few a pause around the consumer's 2 ms slice.
    unsigned r = g_hammerSeed.load() * 1103515245u + 12345u;
    g_hammerSeed = r;
    if ((r >> 16) % 4 == 0) {
        timespec d{0, static_cast<long>(1800000 + (r >> 8) % 400000)};
        nanosleep(&d, nullptr);
    }
    if (SEM_ID s = g_hammerSem.load()) {
        semGive(s);
    }
}

TEST_F(Named, EveryVirtualTickThroughANamedBinarySemaphoreIsTaken) {
    rtosUseVirtualTime(true);
    SEM_ID tick = openSem("/BASETICK0");
    ASSERT_NE(tick, nullptr);
    std::atomic<int> taken{0};
    spawn("tTickConsumer", [&] {
        for (;;) {
            if (semTake(tick, WAIT_FOREVER) == OK) {
                taken++;
            }
        }
    });
    ASSERT_TRUE(vtWaitIdle(10000));
    g_hammerSem = tick;
    rtosTickHookAdd(hammerTickHook);
    constexpr int kTicks = 6000;
    vtAdvance(kTicks);
    rtosTickHookRemove(hammerTickHook);
    g_hammerSem = nullptr;
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(taken.load(), kTicks);
    semClose(tick);
}

// The name log: created objects are logged with their creator, joined ones are not; the clean-ups
// remove the objects of the dead, of the caller, or all, and keep the log lines of the rest.
TEST_F(Named, NameLogRemovesWhatItsCreatorsLeft) {
    char dir[] = "/tmp/rtos_namelog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/named_objects";
    rtosSetNameLog(log.c_str());
    SEM_ID own = openSem("/SemPostDrive0");
    MSG_Q_ID q = openQueue("/syslogq", 4, 8);
    shms_.push_back("/shm/ApplComm");
    int fd = shmOpenUnit("/shm/ApplComm", O_RDWR | O_CREAT, 0600);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = shmOpenUnit("/shm/ApplComm", O_RDWR | O_CREAT, 0600);  // joins: not logged again
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process of the unit that is killed: its semaphore stays behind.
        SEM_ID s = semOpen("/BASETICK0", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, OM_CREATE);
        _exit(s != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sems_.push_back("/BASETICK0");
    auto logLines = [&] {
        std::vector<std::string> lines;
        FILE* f = fopen(log.c_str(), "r");
        char buf[400];
        while (f && fgets(buf, sizeof buf, f)) {
            lines.emplace_back(buf);
        }
        if (f) {
            fclose(f);
        }
        return lines;
    };
    const std::string me = std::to_string(getpid()) + " ";
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              me + "sem " + rtosHostName("/SemPostDrive0") + "\n",
                              me + "mq " + rtosHostName("/syslogq") + "\n",
                              me + "shm " + rtosHostName("/shm/ApplComm") + "\n",
                              std::to_string(pid) + " sem " + rtosHostName("/BASETICK0") + "\n",
                          }));
    auto exists = [](const char* unitName) {
        sem_t* s = sem_open(rtosHostName(unitName).c_str(), 0);
        if (s == SEM_FAILED) {
            return false;
        }
        sem_close(s);
        return true;
    };
    EXPECT_EQ(rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_GONE), 1);
    EXPECT_FALSE(exists("/BASETICK0"));
    EXPECT_TRUE(exists("/SemPostDrive0"));
    EXPECT_EQ(logLines().size(), 3u);
    EXPECT_EQ(rtosUnlinkLogged(log.c_str(), RTOS_UNLINK_OWN), 3);
    EXPECT_FALSE(exists("/SemPostDrive0"));
    EXPECT_EQ(shmOpenUnit("/shm/ApplComm", O_RDWR, 0600), -1);
    EXPECT_EQ(mq_open(rtosHostName("/syslogq").c_str(), O_RDWR), static_cast<mqd_t>(-1));
    EXPECT_TRUE(logLines().empty());
    // ALL takes every logged name; the handles still open keep working.
    SEM_ID again = openSem("/Other");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(rtosUnlinkLogged(log.c_str()), 1);
    EXPECT_FALSE(exists("/Other"));
    EXPECT_EQ(semGive(own), OK);
    EXPECT_EQ(rtosUnlinkLogged((std::string(dir) + "/missing").c_str()), 0);
    rtosSetNameLog(nullptr);
    semClose(again);
    semClose(own);
    msgQClose(q);
    std::filesystem::remove_all(dir);
}

// The registry of prefixes: the objects of a prefix whose every creator has ended go at the next
// sweep, with no name log of a unit root to find them by; those of a prefix in use stay.
TEST_F(Named, SweepRemovesThePrefixesOfEndedProcessesOnly) {
    MSG_Q_ID live = openQueue("/Live", 2, 8);
    ASSERT_NE(live, nullptr);
    const std::string dead = prefix_ + "_dead";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process of another unit that is killed: its queue and semaphore stay behind.
        rtosSetNamePrefix(dead.c_str());
        MSG_Q_ID q = msgQOpen("/Left", 2, 8, MSG_Q_FIFO, OM_CREATE, nullptr);
        SEM_ID s = semOpen("/LeftSem", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, OM_CREATE);
        _exit(q != nullptr && s != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string left = "/" + dead + "_Left";
    const std::string leftSem = "/" + dead + "_LeftSem";
    mqd_t m = mq_open(left.c_str(), O_RDONLY);
    ASSERT_NE(m, static_cast<mqd_t>(-1)) << left;
    mq_close(m);
    EXPECT_GE(rtosSweepStalePrefixes(), 2);
    EXPECT_EQ(mq_open(left.c_str(), O_RDONLY), static_cast<mqd_t>(-1));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sem_open(leftSem.c_str(), 0), SEM_FAILED);
    // The own prefix is held while this process runs.
    m = mq_open(rtosHostName("/Live").c_str(), O_RDONLY);
    EXPECT_NE(m, static_cast<mqd_t>(-1));
    mq_close(m);
    msgQClose(live);
}

// A queue that the user's byte limit cannot hold is said once on standard error, with the limit
// and what helps; with UNIT_MQ_FULL_DEPTH=1 the open fails instead of giving a shallow queue.
TEST_F(Named, UsedUpQueueBudgetIsSaidOnceAndGivesNoShallowQueue) {
    MSG_Q_ID first = openQueue("/BudgetFirst", 1, 8);  // the layer has raised the limit now
    ASSERT_NE(first, nullptr);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_MSGQUEUE, &old), 0);
    const rlimit tiny{1, old.rlim_max};
    const char* had = std::getenv("UNIT_MQ_FULL_DEPTH");
    const std::string before = had != nullptr ? had : "";
    setenv("UNIT_MQ_FULL_DEPTH", "1", 1);
    char path[] = "/tmp/rtos_budget_XXXXXX";
    const int out = mkstemp(path);
    ASSERT_GE(out, 0);
    fflush(stderr);
    const int saved = dup(2);
    dup2(out, 2);
    ASSERT_EQ(setrlimit(RLIMIT_MSGQUEUE, &tiny), 0);
    MSG_Q_ID a = openQueue("/BudgetA", 8, 64);
    const int errA = errnoGet();
    MSG_Q_ID b = openQueue("/BudgetB", 8, 64);
    setrlimit(RLIMIT_MSGQUEUE, &old);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    if (had != nullptr)
        setenv("UNIT_MQ_FULL_DEPTH", before.c_str(), 1);
    else
        unsetenv("UNIT_MQ_FULL_DEPTH");
    std::string said;
    char buf[1024];
    ssize_t n;
    lseek(out, 0, SEEK_SET);
    while ((n = read(out, buf, sizeof buf)) > 0)
        said.append(buf, static_cast<size_t>(n));
    close(out);
    unlink(path);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(errA, EMFILE);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(said.find("per-user byte limit of 1 bytes (ulimit -q)"), std::string::npos) << said;
    EXPECT_NE(said.find("UNIT_MQ_DEPTH_MAX=128"), std::string::npos) << said;
    EXPECT_EQ(said.find("does not fit"), said.rfind("does not fit")) << "once: " << said;
    EXPECT_EQ(said.find("deep instead of"), std::string::npos) << said;
    msgQClose(first);
}

namespace {

// Runs body in a child process as an ordinary process of user uid; its exit status (-1 when it
// could not become the user). The child ends through exit(), its handlers run, unless body ends
// it otherwise.
int asUserChild(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(99);
        }
        std::exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

// The bytes a queue is said to cost are what the kernel charges: a queue opens under a limit of
// what the user's queues hold plus that figure, and not under one byte less. As root the check
// runs as a user that holds nothing else; otherwise others of the user may open or close queues
// meanwhile, and a try whose before and after differ is made again.
TEST_F(Named, QueueChargeIsWhatTheHostCounts) {
    struct Shape {
        long depth, size;
    };
    const Shape shapes[] = {{1, 1}, {1, 8}, {10, 264}, {4, 512}};
    const std::string name = "/" + prefix_ + "_charge";
    const auto check = [&]() -> int {
        const uid_t me = getuid();
        rlimit old{};
        getrlimit(RLIMIT_MSGQUEUE, &old);
        int bad = 0;
        for (const Shape& sh : shapes) {
            const long long charge = rtosQueueCharge(sh.depth, sh.size);
            bool ok = false;
            for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
                const long long held = rtosUsersQueueBytes(&me, 1);
                mq_attr attr{};
                attr.mq_maxmsg = sh.depth;
                attr.mq_msgsize = sh.size;
                const auto opens = [&](long long limit) {
                    rlimit rl{static_cast<rlim_t>(limit), old.rlim_max};
                    setrlimit(RLIMIT_MSGQUEUE, &rl);
                    const mqd_t mq = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
                    if (mq == static_cast<mqd_t>(-1)) {
                        return false;
                    }
                    mq_close(mq);
                    mq_unlink(name.c_str());
                    return true;
                };
                const bool under = opens(held + charge - 1);
                const bool at = opens(held + charge);
                ok = !under && at && rtosUsersQueueBytes(&me, 1) == held;
            }
            setrlimit(RLIMIT_MSGQUEUE, &old);
            if (!ok) {
                std::fprintf(stderr,
                             "charge of %ld x %ld bytes: %lld is not what the host counts\n",
                             sh.depth, sh.size, charge);
                ++bad;
            }
        }
        return bad;
    };
    if (test_privilege::canActAsOtherUsers()) {
        EXPECT_EQ(asUserChild(static_cast<uid_t>(3000000 + getpid()), check), 0);
    } else {
        EXPECT_EQ(check(), 0);
    }
}

// The output and exit status of a program started with env changed (NAME=VALUE sets, NAME
// alone unsets).
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, "pipe failed"};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        for (const std::string& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return {-1, out};
    }
    return {WEXITSTATUS(status), out};
}

constexpr long kProbeDepth = 4;
constexpr long kProbeSize = 64;

// Started by the next test: opens two queues after raising the limit as far as it goes (as some
// fixtures do) and says whether the second, beyond the budget the test names, opened.
TEST_F(Named, DISABLED_DeclaredBudgetProbe) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MSGQUEUE, &unlimited);
    MSG_Q_ID a = openQueue("/ProbeA", kProbeDepth, kProbeSize);
    ASSERT_NE(a, nullptr);
    MSG_Q_ID b = openQueue("/ProbeB", kProbeDepth, kProbeSize);
    std::printf("probe: second queue %s\n",
                b != nullptr ? "opened" : errnoGet() == EMFILE ? "refused" : "failed otherwise");
    msgQClose(a);
    if (b != nullptr) {
        msgQClose(b);
    }
}

// A test program's declared queue bytes bind it when it runs as a user of its own (root): a queue
// beyond them fails, at full depth, saying which figure to raise. Run as the caller's user,
// whose budget others share, the launcher leaves the figure to ctest's scheduling; and a process
// of another user than the one named (a unit a test starts as a user of its own) is not bound.
TEST_F(Named, DeclaredQueueBytesBindAProgramOfAUserOfItsOwn) {
    const std::string budget = std::to_string(rtosQueueCharge(kProbeDepth, kProbeSize) * 3 / 2);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::vector<std::string> probe{self, "--gtest_filter=Named.DISABLED_DeclaredBudgetProbe",
                                         "--gtest_also_run_disabled_tests"};
    std::vector<std::string> launched{DL_BINARY_DIR "/tests/dl_own_user"};
    launched.insert(launched.end(), probe.begin(), probe.end());
    const auto [status, out] =
        runCaptured(launched, {"UNIT_MQ_BYTES_MAX=" + budget, "UNIT_MQ_FULL_DEPTH", "DL_MQ_PEAK_LOG"});
    EXPECT_EQ(status, 0) << out;
    if (test_privilege::canActAsOtherUsers()) {
        EXPECT_NE(out.find("probe: second queue refused"), std::string::npos) << out;
        EXPECT_NE(out.find("does not fit the UNIT_MQ_BYTES_MAX=" + budget + " bytes"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("tests/mq_budget.cmake"), std::string::npos) << out;
        EXPECT_EQ(out.find("deep instead of"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("probe: second queue opened"), std::string::npos) << out;
    }
    const auto [otherStatus, otherOut] = runCaptured(
        probe, {"UNIT_MQ_BYTES_MAX=" + budget + ":" + std::to_string(getuid() + 1),
                "UNIT_MQ_FULL_DEPTH"});
    EXPECT_EQ(otherStatus, 0) << otherOut;
    EXPECT_NE(otherOut.find("probe: second queue opened"), std::string::npos) << otherOut;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The registry folder of a user goes with the user's last objects: at the end of its last
// process, or (a process killed) at the next sweep of a process that may remove any user's
// objects; a process of the user that finds its folder swept away makes it again.
TEST_F(Named, RegistryFolderOfAUserGoesWithItsLastObjects) {
    if (!test_privilege::canActAsOtherUsers()) {
        SKIP_HOST_LACKS("needs the capability to act as other users");
    }
    const uid_t uid = static_cast<uid_t>(3000000 + getpid() % 1000000);
    const std::string dir = "/dev/shm/dl-names-" + std::to_string(uid);
    const std::string queue = "/" + prefix_ + "_u_Q";
    auto makeQueue = [&] {
        rtosSetNamePrefix((prefix_ + "_u").c_str());
        return msgQOpen("/Q", 2, 8, MSG_Q_FIFO, OM_CREATE, nullptr) != nullptr;
    };
    auto queueExists = [&] {
        const mqd_t m = mq_open(queue.c_str(), O_RDONLY);
        if (m != static_cast<mqd_t>(-1)) {
            mq_close(m);
        }
        return m != static_cast<mqd_t>(-1);
    };

    // An orderly end: nothing of the user is left.
    ASSERT_EQ(asUserChild(uid, [&] { return makeQueue() && exists(dir) ? 0 : 1; }), 0);
    EXPECT_FALSE(queueExists());
    EXPECT_FALSE(exists(dir));

    // Killed: the folder and the queue stay until the next sweep.
    ASSERT_EQ(asUserChild(uid, [&]() -> int { _exit(makeQueue() ? 0 : 1); }), 0);
    EXPECT_TRUE(queueExists());
    EXPECT_TRUE(exists(dir));
    EXPECT_GE(rtosSweepStalePrefixes(), 1);
    EXPECT_FALSE(queueExists());
    EXPECT_FALSE(exists(dir));

    // A live process of the user whose empty folder is swept away creates its objects later.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    std::thread sweeper([&] {
        char c = 0;
        if (read(toParent[0], &c, 1) == 1) {
            rtosSweepStalePrefixes();
            c = exists(dir) ? 'n' : 'y';
            EXPECT_EQ(c, 'y') << "the empty folder was not swept";
            EXPECT_EQ(write(toChild[1], &c, 1), 1);
        }
    });
    const int status = asUserChild(uid, [&] {
        rtosSweepStalePrefixes();  // makes the folder, empty
        char c = 'x';
        if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) {
            return 2;
        }
        const bool made = makeQueue();
        const bool logged = exists(dir + "/" + prefix_ + "_u.lock");
        _exit(made && logged ? 0 : 3);
    });
    sweeper.join();
    EXPECT_EQ(status, 0) << "the queue was not logged in a folder made again";
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) {
        close(fd);
    }
    rtosSweepStalePrefixes();
    EXPECT_FALSE(queueExists());
    EXPECT_FALSE(exists(dir));
}

// Another user's registry folder as a sweep of a process that may remove any user's objects
// meets it: a log that is a link to a file of this process's, a log that names an object of a
// third user. The linked file keeps its text, the third user's object stays. Other programs on
// the host sweep the same folders at any time (one built before this mend follows the link
// itself): an attempt whose planted state such a sweep changed before this one is made again.
TEST_F(Named, ASweepNeitherFollowsAPlantedLogNorRemovesAnotherUsersObject) {
    if (!test_privilege::canActAsOtherUsers()) {
        GTEST_SKIP() << "needs the capability to act as other users";
    }
    const uid_t planter = static_cast<uid_t>(3100000 + getpid() % 100000);
    const uid_t third = planter + 100000;
    const std::string dir = "/dev/shm/dl-names-" + std::to_string(planter);
    const std::string object = "/" + prefix_ + "_third";
    char target[] = "/tmp/rtos_planted_XXXXXX";
    const int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    close(fd);
    auto targetText = [&] {
        char text[16] = {};
        const int t = open(target, O_RDONLY);
        if (t >= 0) {
            EXPECT_GE(read(t, text, sizeof text - 1), 0);
            close(t);
        }
        return std::string(text);
    };
    auto objectThere = [&] {
        const int o = shm_open(object.c_str(), O_RDONLY, 0);
        if (o >= 0) {
            close(o);
        }
        return o >= 0;
    };
    auto plant = [&] {
        const int t = open(target, O_WRONLY | O_TRUNC);
        const bool written = t >= 0 && write(t, "keep me", 7) == 7;
        if (t >= 0) {
            close(t);
        }
        std::filesystem::remove_all(dir);
        return written &&
               asUserChild(third,
                           [&] {
                               const int o = shm_open(object.c_str(), O_CREAT | O_RDWR, 0600);
                               return o >= 0 && write(o, "third", 5) == 5 ? 0 : 1;
                           }) == 0 &&
               asUserChild(planter, [&] {
                   if (mkdir(dir.c_str(), 0700) != 0) {
                       return 1;
                   }
                   for (const char* p : {"/linked.lock", "/listed.lock"}) {
                       const int l = open((dir + p).c_str(), O_CREAT | O_RDWR, 0600);
                       if (l < 0) {
                           return 2;
                       }
                       close(l);
                   }
                   const std::string line = "1 shm " + object + "\n";
                   const int n = open((dir + "/listed.names").c_str(), O_CREAT | O_WRONLY, 0600);
                   const bool listed = n >= 0 && write(n, line.data(), line.size()) ==
                                                     static_cast<ssize_t>(line.size());
                   if (n >= 0) {
                       close(n);
                   }
                   return listed && symlink(target, (dir + "/linked.names").c_str()) == 0 ? 0 : 3;
               }) == 0;
    };
    bool swept = false;
    for (int attempt = 0; attempt < 5 && !swept; ++attempt) {
        ASSERT_TRUE(plant());
        struct stat st {};
        if (targetText() != "keep me" || !objectThere() || lstat(dir.c_str(), &st) != 0) {
            continue;  // another program's sweep came first
        }
        rtosSweepStalePrefixes();
        swept = true;
    }
    ASSERT_TRUE(swept) << "other programs' sweeps changed every planted folder first";
    EXPECT_EQ(targetText(), "keep me");
    EXPECT_TRUE(objectThere()) << "the third user's object was removed";
    shm_unlink(object.c_str());
    std::filesystem::remove_all(dir);
    unlink(target);
}

}  // namespace
