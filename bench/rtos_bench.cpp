// Hand-off costs of the RTOS layer beside plain host baselines, in the same run:
// - semaphore ping-pong between two tasks vs std::mutex/std::condition_variable between threads
//   and vs a raw futex word per direction (the floor of a wake: one futex wake and one futex wait,
//   no lock);
// - message-queue ping-pong between two tasks (private and named queues) vs raw POSIX mq_send /
//   mq_receive between two threads;
// - an uncontended take and give of a recursive, priority-inheriting mutex vs a pthread mutex of
//   the same kind (PTHREAD_PRIO_INHERIT, PTHREAD_MUTEX_RECURSIVE), also nested one level deep.
// One ping-pong iteration is a round trip (two hand-offs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/rtos/rtos.h"

namespace {

// The message that ends an echo partner. The counters sent in the loops start at 1 and rise, so an
// ordinary message does not collide with it.
constexpr int kStop = -1;

// Both semaphores start empty, so each side sleeps until the other gives. One iteration gives
// ping, which lets the partner run, and takes pong, which the partner gives back.
void BM_RtosSemPingPong(benchmark::State& state) {
    SEM_ID ping = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID pong = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> stop{false};
    TASK_ID partner = taskSpawn("tBenchPong", 100, 0, 0, [&] {
        for (;;) {
            semTake(ping, WAIT_FOREVER);
            if (stop.load()) {
                return;
            }
            semGive(pong);
        }
    });
    for (auto _ : state) {
        semGive(ping);
        semTake(pong, WAIT_FOREVER);
    }
    // Set before the give: the partner reads stop only after a take, so the take that this last
    // give satisfies finds it true and returns without giving pong.
    stop = true;
    semGive(ping);
    // The partner's lambda refers to the semaphores and stop on this stack, so it must have ended
    // before they are deleted or go out of scope.
    taskWait(partner, WAIT_FOREVER);
    semDelete(ping);
    semDelete(pong);
}
// Measured by wall time, since the measuring thread sleeps for part of each round trip and its CPU
// time would leave that part out.
BENCHMARK(BM_RtosSemPingPong)->UseRealTime();

void BM_StdCondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cvPing, cvPong;
    bool ping = false, pong = false, stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            // The wait gives up the mutex while asleep. The predicate covers a notify sent before
            // the wait began and spurious wakes, as the flag and not the notify carries the
            // hand-off.
            cvPing.wait(lk, [&] { return ping || stop; });
            if (stop) {
                return;
            }
            ping = false;
            pong = true;
            cvPong.notify_one();
        }
    });
    for (auto _ : state) {
        // The mutex is held from here until the wait on cvPong releases it, so the notified
        // partner can go on only once this side is waiting.
        std::unique_lock<std::mutex> lk(m);
        ping = true;
        cvPing.notify_one();
        cvPong.wait(lk, [&] { return pong; });
        pong = false;
    }
    {
        // Changed under the mutex, so the change cannot fall between the partner's check of its
        // predicate and its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cvPing.notify_one();
    partner.join();
}
BENCHMARK(BM_StdCondVarPingPong)->UseRealTime();

// One direction of the raw futex pair: the giver sets the word and wakes; the taker sleeps while
// it is 0 and clears it.
struct FutexFlag {
    // 1 when a give is pending, else 0. It does not count: two gives before a take leave 1 and
    // satisfy one take.
    std::atomic<uint32_t> word{0};
    void give() {
        // The word is set before the wake, so a taker that arrives between the two finds 1 and
        // never sleeps.
        word.store(1, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
    void take() {
        // Tests and clears in one step: with the word at 1 the exchange returns 1, leaves 0 and
        // the loop ends without a system call.
        while (word.exchange(0, std::memory_order_acquire) == 0) {
            // The kernel sleeps only if the word is still 0, so a give after the exchange makes
            // this return at once. The loop then tries again, as it does after a signal or a
            // spurious wake.
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
                    nullptr, 0);
        }
    }
};

void BM_RawFutexPingPong(benchmark::State& state) {
    FutexFlag ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.take();
            if (stop.load()) {
                return;
            }
            pong.give();
        }
    });
    for (auto _ : state) {
        ping.give();
        pong.take();
    }
    stop = true;
    ping.give();
    partner.join();
}
BENCHMARK(BM_RawFutexPingPong)->UseRealTime();

// Shared by the private and the named queue runs. The partner sends each value back until it gets
// kStop or a receive of another length; the caller keeps ownership of both queues.
void msgQPingPong(benchmark::State& state, MSG_Q_ID req, MSG_Q_ID rep) {
    TASK_ID partner = taskSpawn("tBenchEcho", 100, 0, 0, [=] {
        int v = 0;
        for (;;) {
            if (msgQReceive(req, &v, sizeof v, WAIT_FOREVER) != sizeof v || v == kStop) {
                return;
            }
            msgQSend(rep, &v, sizeof v, WAIT_FOREVER, MSG_PRI_NORMAL);
        }
    });
    int v = 0;
    for (auto _ : state) {
        ++v;
        msgQSend(req, &v, sizeof v, WAIT_FOREVER, MSG_PRI_NORMAL);
        // The reply overwrites v with the value just sent, so the count goes on: 1 out, 1 back,
        // then 2.
        msgQReceive(rep, &v, sizeof v, WAIT_FOREVER);
    }
    int stop = kStop;
    msgQSend(req, &stop, sizeof stop, WAIT_FOREVER, MSG_PRI_NORMAL);
    // The partner has left both queues when this returns, so the caller may delete or close them.
    taskWait(partner, WAIT_FOREVER);
}

void BM_RtosMsgQPingPong(benchmark::State& state) {
    // Room for 10 messages of up to 64 bytes. Only one is under way at a time, so the queues do
    // not fill and the sends need not wait for space.
    MSG_Q_ID req = msgQCreate(10, 64, MSG_Q_FIFO);
    MSG_Q_ID rep = msgQCreate(10, 64, MSG_Q_FIFO);
    msgQPingPong(state, req, rep);
    msgQDelete(req);
    msgQDelete(rep);
}
BENCHMARK(BM_RtosMsgQPingPong)->UseRealTime();

void BM_RtosNamedMsgQPingPong(benchmark::State& state) {
    // The process id makes the prefix differ between benchmark processes running at the same time.
    rtosSetNamePrefix(("rtosbench" + std::to_string(getpid())).c_str());
    MSG_Q_ID req = msgQOpen("/BenchReq", 10, 64, MSG_Q_FIFO, OM_CREATE, nullptr);
    MSG_Q_ID rep = msgQOpen("/BenchRep", 10, 64, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (!req || !rep) {
        state.SkipWithError("named queues refused by the host");
        return;
    }
    msgQPingPong(state, req, rep);
    msgQClose(req);
    msgQClose(rep);
    msgQUnlink("/BenchReq");
    msgQUnlink("/BenchRep");
}
BENCHMARK(BM_RtosNamedMsgQPingPong)->UseRealTime();

void BM_PosixMqPingPong(benchmark::State& state) {
    std::string base = "/rtosbench" + std::to_string(getpid());
    std::string reqName = base + "_req", repName = base + "_rep";
    mq_attr attr{};
    // The same depth and message size as the RTOS queues above, to keep the runs comparable.
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 64;
    mqd_t req = mq_open(reqName.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    mqd_t rep = mq_open(repName.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    // mq_open reports failure as -1, not as a null handle.
    if (req == static_cast<mqd_t>(-1) || rep == static_cast<mqd_t>(-1)) {
        state.SkipWithError("POSIX queues refused by the host");
        return;
    }
    std::thread partner([&] {
        // As large as mq_msgsize although the messages are one int: mq_receive fails with EMSGSIZE
        // on a smaller buffer.
        char buf[64];
        for (;;) {
            ssize_t n = mq_receive(req, buf, sizeof buf, nullptr);
            int v = 0;
            memcpy(&v, buf, sizeof v);
            if (n != sizeof v || v == kStop) {
                return;
            }
            mq_send(rep, buf, sizeof v, 0);
        }
    });
    int v = 0;
    char buf[64];
    for (auto _ : state) {
        ++v;
        mq_send(req, reinterpret_cast<const char*>(&v), sizeof v, 0);
        mq_receive(rep, buf, sizeof buf, nullptr);
    }
    int stop = kStop;
    mq_send(req, reinterpret_cast<const char*>(&stop), sizeof stop, 0);
    partner.join();
    mq_close(req);
    mq_close(rep);
    // Closing only drops the descriptor; the name and its queue stay in the system until unlinked.
    mq_unlink(reqName.c_str());
    mq_unlink(repName.c_str());
}
BENCHMARK(BM_PosixMqPingPong)->UseRealTime();

// Uncontended costs of the layer's most frequent calls.
void BM_RtosSemTakeGiveUncontended(benchmark::State& state) {
    // Created outside the loop and used by one thread, so an iteration costs one take and one give
    // and never blocks.
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    for (auto _ : state) {
        semTake(m, WAIT_FOREVER);
        semGive(m);
    }
    semDelete(m);
}
BENCHMARK(BM_RtosSemTakeGiveUncontended);

void BM_RtosSemTakeGiveNested(benchmark::State& state) {
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    for (auto _ : state) {
        semTake(m, WAIT_FOREVER);
        // The holder takes it again, which only a recursive mutex allows. It is free again after
        // the second give, so an iteration holds two pairs.
        semTake(m, WAIT_FOREVER);
        semGive(m);
        semGive(m);
    }
    semDelete(m);
}
BENCHMARK(BM_RtosSemTakeGiveNested);

struct PiRecursiveMutex {
    pthread_mutex_t m;
    PiRecursiveMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m, &a);
        // The attributes are read by pthread_mutex_init; destroying them afterwards does not
        // affect the mutex.
        pthread_mutexattr_destroy(&a);
    }
    ~PiRecursiveMutex() { pthread_mutex_destroy(&m); }
};

void BM_PthreadPiRecursiveLockUnlock(benchmark::State& state) {
    PiRecursiveMutex pm;
    for (auto _ : state) {
        pthread_mutex_lock(&pm.m);
        pthread_mutex_unlock(&pm.m);
    }
}
BENCHMARK(BM_PthreadPiRecursiveLockUnlock);

// The counterpart of BM_RtosSemTakeGiveNested: two locks and two unlocks per iteration, to be
// compared with that and not with the single pair.
void BM_PthreadPiRecursiveNested(benchmark::State& state) {
    PiRecursiveMutex pm;
    for (auto _ : state) {
        pthread_mutex_lock(&pm.m);
        pthread_mutex_lock(&pm.m);
        pthread_mutex_unlock(&pm.m);
        pthread_mutex_unlock(&pm.m);
    }
}
BENCHMARK(BM_PthreadPiRecursiveNested);

// A plain mutex, with neither recursion nor priority inheritance asked for, to show what those two
// properties add.
void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_RtosTickGet(benchmark::State& state) {
    for (auto _ : state) {
        // Keeps the result in use, so the compiler cannot drop it as unused.
        benchmark::DoNotOptimize(tickGet());
    }
}
BENCHMARK(BM_RtosTickGet);

}  // namespace

BENCHMARK_MAIN();
