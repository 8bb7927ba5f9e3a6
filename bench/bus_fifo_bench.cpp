// Throughput of the data FIFO beside boost::lockfree::spsc_queue (one writing and one reading
// thread, same slot sizes, same ring size), and the latency of a command round trip through
// the command task "r_Comint" (0x105 to the own PID, answered as 0x106).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/routing.h"
#include "frame/appl_param.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint16_t RING = 1024;
// One iteration passes 1048576 items through 1024 slots, so the ring wraps about 1024 times and
// the cost of starting and joining the producer thread is spread thin.
constexpr uint32_t BATCH = 1u << 20;

// The initialiser of the static runs on the first call only, so each benchmark can call this, also
// when the library runs its function again to settle the iteration count.
void setUp() {
    static bool done = [] {
        app_pid = 1;
        routing_ini();
        dynkomm_ini();
        comint_ini();
        return true;
    }();
    (void)done;
}

template <size_t N>
void BM_DynkommFifo(benchmark::State& state) {
    setUp();
    uint32_t h = dynkomm_fifo_reserve(app_pid);
    dynkomm_fifo_t* f = dynkomm_fifo_create_local(h, 0, RING, N, DYNKOMM_FLAG_QUEUE);
    std::array<uint8_t, N> in{};
    std::array<uint8_t, N> out{};
    for (auto _ : state) {
        std::thread producer([&] {
            for (uint32_t i = 0; i < BATCH; i++) {
                uint8_t* s;
                // Null means no slot is free yet; the producer spins until the reader below has
                // released one.
                while ((s = dynkomm_write(f)) == nullptr) {
                }
                memcpy(s, &i, sizeof i);
                // The counter fills the first 4 bytes and the input the rest, 12 bytes at N = 16,
                // so the whole slot is written in place; N must be at least 4.
                memcpy(s + sizeof i, in.data() + sizeof i, N - sizeof i);
                dynkomm_writedone(f);
            }
        });
        for (uint32_t i = 0; i < BATCH; i++) {
            const uint8_t* s;
            while ((s = dynkomm_read(f)) == nullptr) {
            }
            // The item is copied out before dynkomm_readdone hands the slot back.
            memcpy(out.data(), s, N);
            dynkomm_readdone(f);
        }
        producer.join();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    dynkomm_fifo_free(h);
}

template <size_t N>
void BM_BoostSpsc(benchmark::State& state) {
    using Slot = std::array<uint8_t, N>;
    auto* q = new boost::lockfree::spsc_queue<Slot, boost::lockfree::capacity<RING>>();
    Slot in{};
    Slot out{};
    for (auto _ : state) {
        std::thread producer([&] {
            // The item is built in this local copy and push copies it whole into the ring, whereas
            // the FIFO above is written directly in its slot.
            Slot local = in;
            for (uint32_t i = 0; i < BATCH; i++) {
                memcpy(local.data(), &i, sizeof i);
                while (!q->push(local)) {
                }
            }
        });
        for (uint32_t i = 0; i < BATCH; i++) {
            while (!q->pop(out)) {
            }
        }
        producer.join();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    delete q;
}

// Two threads share the work, so the rate is taken from wall time and not from the main thread's
// CPU time.
BENCHMARK_TEMPLATE(BM_DynkommFifo, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BoostSpsc, 16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_DynkommFifo, 256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BoostSpsc, 256)->UseRealTime()->Unit(benchmark::kMillisecond);

void roundTripDone(void* context, const uint8_t*, uint32_t) {
    semGive(static_cast<SEM_ID>(context));
}

void BM_ComintRoundTrip(benchmark::State& state) {
    setUp();
    SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    uint8_t msg[COMINT_HDR_SIZE + 16] = {};
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        // Each round trip registers its own completion, before t0, so the percentiles leave this
        // cost out while the library's time per iteration includes it.
        uint32_t ref = routing_completion_callback(roundTripDone, done);
        comint_hdr_set(msg, CI_BOUNCE, 16, app_pid, app_pid, ref, 0);
        auto t0 = std::chrono::steady_clock::now();
        comint_put_cmd(msg, 0);
        semTake(done, WAIT_FOREVER);
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        // With 1000 samples these are the sorted entries 500 and 990; the index stays below the
        // size for any non-empty set.
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    semDelete(done);
}
BENCHMARK(BM_ComintRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
