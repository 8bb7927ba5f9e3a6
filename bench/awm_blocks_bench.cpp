// Computed channels at their rasters: 500 block operations of mixed kinds (200 cyclic blocks of
// four types on several rasters and 300 measurement contexts of on-demand formula and gear
// channels on five rasters).
//
//   BM_AwmCycle/0 and /500        one 1 ms cycle of the soft scheduler's computed-channel part,
//                                 idle and with the 500 operations; share of a core = time per
//                                 cycle / 1 ms
//   BM_AwmRasterLatency           live time: release latency of the 1 ms raster "r1ms", whose body
//                                 runs the due computed-channel rasters, idle and with the 500
//                                 operations in four turns each, in the same run
//                                 (AWM_BENCH_SECONDS per kind, default 20)
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/awm_bench_unit.h"
#include "compute/awm_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

// ---- the chain ---------------------------------------------------------------------------------
std::vector<uint8_t> chain;

void put16(size_t at, uint16_t v) {
    chain[at] = static_cast<uint8_t>(v);
    chain[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putf(size_t at, float v) {
    std::memcpy(&chain[at], &v, 4);
}
// Appends a record of a type and length with the identity output conversion; returns its start.
size_t record(uint16_t type, uint16_t len) {
    const size_t at = chain.size();
    chain.resize(at + len, 0);
    put16(at, AWM_TAG_HEAD);
    put16(at + 2, len);
    put16(at + 4, type);
    put16(at + 8, CHAN_FLOAT);
    putf(at + 0x14, 1.0f);
    putf(at + 0x24, 1.0f);
    put16(at + len - 2, AWM_TAG_FOOT);
    return at;
}
// A formula of 13 tokens with four stateful operators.
void formula(size_t at) {
    const uint8_t ops[] = {0x10, 0xA0, 0x11, 0x12, 0xAA, 0x40, 0x13,
                           0xA1, 0x42, 0x10, 0xA5, 0x40, 0x8B};
    for (size_t i = 0; i < 20; ++i)
        chain[at + 5 * i] = i < sizeof ops ? ops[i] : 0xFF;
}

constexpr int ON_DEMAND_MATH = 28;
constexpr int ON_DEMAND_GEAR = 28;
constexpr uint16_t MEAS_RASTERS[] = {0, 3, 5, 6, 9};

void buildChain() {
    chain.clear();
    const uint16_t rasters[] = {0, 1, 2, 3, 6};
    for (int i = 0; i < 60; ++i) {
        const size_t r = record(0x10, 300);
        putf(r + 0xB8, -1e30f);
        putf(r + 0xBC, 1e30f);
        formula(r + 0xC0);
        put16(r + 0x124, rasters[i % 5]);
    }
    for (int i = 0; i < 40; ++i) {
        const size_t r = record(0x0C, 152);
        chain[r + 0x90] = 6;
        chain[r + 0x91] = 4;
        chain[r + 0x92] = 1;
    }
    for (int i = 0; i < 60; ++i)
        record(0x0F, 104);
    for (int i = 0; i < 40; ++i)
        record(0x14, 88);
    for (int i = 0; i < ON_DEMAND_MATH; ++i) {
        const size_t r = record(0x10, 300);
        putf(r + 0xBC, 1e30f);
        formula(r + 0xC0);
        put16(r + 0x124, 0xFFFF);
    }
    for (int i = 0; i < ON_DEMAND_GEAR; ++i)
        record(0x0E, 164);
}

std::vector<awm_meas_s*> contexts;

// Starts the channels and the 300 measurement contexts: 500 queued operations in all.
void startBlocks() {
    buildChain();
    calLayoutFillDefaults(seramArea);
    std::memcpy(cal_CfgMat_VC_config(), chain.data(), chain.size());
    awm_man_ini();
    const int first = 200;
    for (int i = 0; i < ON_DEMAND_MATH + ON_DEMAND_GEAR; ++i) {
        const uint32_t vc = static_cast<uint32_t>(first + i);
        const uint32_t sub = i < ON_DEMAND_MATH ? 0 : 1;
        for (uint16_t r : MEAS_RASTERS) {
            void* v = nullptr;
            awm_meas_s* m = awm_man_AWM_setupMeasure((AWM_KIND << 18) | (vc << 8) | sub, r, &v);
            if (m != nullptr)
                contexts.push_back(m);
        }
    }
    for (int i = 0; contexts.size() < 300 && i < ON_DEMAND_GEAR; ++i) {
        void* v = nullptr;
        awm_meas_s* m = awm_man_AWM_setupMeasure(
            (AWM_KIND << 18) | ((200u + ON_DEMAND_MATH + i) << 8) | 1, 1, &v);
        if (m != nullptr)
            contexts.push_back(m);
    }
}

void stopBlocks() {
    for (awm_meas_s* m : contexts)
        awm_man_AWM_shutdownMeasure(m);
    contexts.clear();
    awm_man_deinit();
    std::memset(cal_CfgMat_VC_config(), 0, CALSIZE_CfgMat_VC_config);
    awm_man_ini();
}

size_t queued() {
    size_t n = 0;
    for (uint32_t r = 0; r < AWM_RASTER_QUEUES; ++r) {
        for (awm_sched_node_t* q = awm_cyclic_head[r]; q != nullptr; q = q->next)
            ++n;
    }
    return n;
}

using awm_bench::prepareProcess;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void BM_AwmCycle(benchmark::State& state) {
    prepareProcess();
    const bool blocks = state.range(0) != 0;
    if (blocks)
        startBlocks();
    else
        stopBlocks();
    state.counters["operations"] = static_cast<double>(queued());
    uint32_t k = 0;
    const int64_t t0 = nowNs();
    for (auto _ : state) {
        awm_sched_cycle(k, k * 10, nullptr);
        ++k;
    }
    // Share of one core: the time of a cycle over its 1 ms period.
    state.counters["core_share_pct"] =
        k != 0 ? static_cast<double>(nowNs() - t0) / k / 1e6 * 100.0 : 0.0;
    if (blocks)
        stopBlocks();
}
BENCHMARK(BM_AwmCycle)->Arg(0)->Arg(500)->MinTime(2.0);

// ---- release latency of the 1 ms raster --------------------------------------------------------

std::atomic<int64_t> lastTick{0};
std::vector<double> lat;
std::atomic<bool> recording{false};
std::atomic<bool> running{false};

void tickHook(uint64_t) {
    lastTick.store(nowNs(), std::memory_order_relaxed);
}

void r1msBody(int) {
    const int64_t t = nowNs();
    if (recording.load(std::memory_order_relaxed) && lat.size() < lat.capacity())
        lat.push_back(static_cast<double>(t - lastTick.load(std::memory_order_relaxed)) / 1000.0);
    if (running.load(std::memory_order_relaxed))
        awm_sched_due(time_getTimestamp());
}

double p99(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_AwmRasterLatency(benchmark::State& state) {
    prepareProcess();
    const char* s = std::getenv("AWM_BENCH_SECONDS");
    const int seconds = s != nullptr ? std::max(1, std::atoi(s)) : 20;
    for (auto _ : state) {
        lat.reserve(static_cast<size_t>(seconds + 2) * 1000);
        rtosTickHookAdd(tickHook);
        if (!raster_initializeStep0() || !raster_hookSystemRaster(RASTER_ROW_R1MS, r1msBody) ||
            !raster_initializeStep1()) {
            state.SkipWithError("raster start failed");
            return;
        }
        // Idle unit (the rasters run, no computed channel is configured) and the 500
        // operations in turns, so that the load of the shared host meets both alike.
        std::vector<double> idleLat, busyLat;
        const int turns = 4;
        for (int t = 0; t < 2 * turns; ++t) {
            const bool busyTurn = (t % 2) == 1;
            running = false;
            taskDelay(10);
            if (busyTurn)
                startBlocks();
            else if (t > 0)
                stopBlocks();
            lat.clear();
            running = true;
            recording = true;
            taskDelay(seconds * 1000 / turns);
            recording = false;
            (busyTurn ? busyLat : idleLat)
                .insert((busyTurn ? busyLat : idleLat).end(), lat.begin(), lat.end());
        }
        running = false;
        taskDelay(10);
        const double idle = p99(idleLat);
        const double busy = p99(busyLat);
        const size_t idleN = idleLat.size();
        lat = busyLat;
        raster_shutdown();
        rtosTickHookRemove(tickHook);
        stopBlocks();
        state.counters["idle_p99_us"] = idle;
        state.counters["blocks_p99_us"] = busy;
        state.counters["p99_ratio"] = idle > 0 ? busy / idle : 0;
        std::printf(
            "r1ms release latency p99: idle %.1f us (%zu passes), 500 operations %.1f us "
            "(%zu passes), ratio %.2f\n",
            idle, idleN, busy, lat.size(), idle > 0 ? busy / idle : 0.0);
    }
}
BENCHMARK(BM_AwmRasterLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
