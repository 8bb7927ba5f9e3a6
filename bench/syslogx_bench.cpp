// syslogx records per second into a drain: a reader task empties "/syslogq" while the
// benchmark logs. Records lost on a full queue are counted, not hidden.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

// The queue is made here (as the draining process may) at a depth that fits the host's
// per-user budget for POSIX queues.
constexpr int BENCH_QUEUE_DEPTH = 256;

std::atomic<uint64_t> drained{0};
MSG_Q_ID drainQueue = nullptr;

void quietSink(void*, const char*, size_t) {}

void setUpOnce() {
    static const bool done = [] {
        static char prefix[40];
        snprintf(prefix, sizeof prefix, "blog%d", static_cast<int>(getpid()));
        rtosSetNamePrefix(prefix);
        drainQueue = msgQOpen(SYSLOG_QUEUE_NAME, BENCH_QUEUE_DEPTH,
                              static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE, nullptr);
        syslog_queue_init();
        syslog_init();
        // Queue-full reports would flood the terminal; they are counted through the drain.
        printSinkSet(quietSink, nullptr);
        taskSpawn("tBenchDrain", 50, 0, 65536, [] {
            char buf[SYSLOG_MSG_MAX];
            for (;;) {
                if (msgQReceive(drainQueue, buf, sizeof buf, WAIT_FOREVER) > 0) {
                    drained.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
        std::atexit([] {
            rtosSetNamePrefix(prefix);
            msgQUnlink(SYSLOG_QUEUE_NAME);
        });
        return true;
    }();
    (void)done;
}

void waitDrained() {
    while (msgQNumMsgs(drainQueue) > 0) {
        taskDelay(1);
    }
    taskDelay(5);  // the drain counts the last record it took
}

void report(benchmark::State& state, uint64_t sent, uint64_t before) {
    waitDrained();
    const uint64_t got = drained.load() - before;
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.counters["drained/s"] =
        benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(sent > got ? sent - got : 0);
}

// Distinct texts: every call builds and sends a record.
void BM_SyslogxDistinct(benchmark::State& state) {
    setUpOnce();
    waitDrained();
    const uint64_t before = drained.load();
    uint64_t i = 0;
    for (auto _ : state) {
        syslogx(LOG_INFO_P, "bench_syslogx: message %llu of the benchmark",
                static_cast<unsigned long long>(i++));
    }
    report(state, i, before);
}
BENCHMARK(BM_SyslogxDistinct);

// Identical texts: 98 of every 99 calls fold into the summary.
void BM_SyslogxFolded(benchmark::State& state) {
    setUpOnce();
    waitDrained();
    const uint64_t before = drained.load();
    uint64_t i = 0;
    for (auto _ : state) {
        syslogx(LOG_INFO_P, "bench_syslogx: the same message again");
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
    waitDrained();
    state.counters["records"] = static_cast<double>(drained.load() - before);
}
BENCHMARK(BM_SyslogxFolded);

}  // namespace

BENCHMARK_MAIN();
