// Filtered board inputs at their rasters: 200 sensor-curve channels, each measured through its
// filter chain on one of the rasters 2, 5, 10, 20, 50, 100 and 1000 ms (every chain from its
// 1 ms sampler up).
//
//   BM_AwmFirCycle/0 and /200     one 1 ms cycle of the soft scheduler's computed-channel part,
//                                 idle and with the 200 filtered channels; share of a core =
//                                 time per cycle / 1 ms
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/awm_bench_unit.h"
#include "compute/awm_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int CHANNELS = 200;
constexpr uint16_t RASTERS[] = {1, 2, 3, 4, 5, 6, 9};

std::vector<uint8_t> chain;
std::vector<awm_meas_s*> contexts;

void put16(size_t at, uint16_t v) {
    chain[at] = static_cast<uint8_t>(v);
    chain[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putf(size_t at, float v) {
    std::memcpy(&chain[at], &v, 4);
}

// A two-point curve record with the identity output conversion.
void curveRecord() {
    const size_t at = chain.size();
    chain.resize(at + 220, 0);
    put16(at, AWM_TAG_HEAD);
    put16(at + 2, 220);
    put16(at + 4, 0x02);
    put16(at + 8, CHAN_FLOAT);
    putf(at + 0x14, 1.0f);
    putf(at + 0x24, 1.0f);
    put16(at + 0x4C, 2);
    putf(at + 0x54, 5.0f);
    putf(at + 0x5C, 50.0f);
    putf(at + 0xD0, -1e30f);
    putf(at + 0xD4, 1e30f);
    put16(at + 218, AWM_TAG_FOOT);
}

float sample(uint16_t index) {
    return 1.0f + 0.01f * static_cast<float>(index);
}

void start(int channels) {
    chain.clear();
    for (int i = 0; i < channels; ++i)
        curveRecord();
    calLayoutFillDefaults(seramArea);
    std::memcpy(cal_CfgMat_VC_config(), chain.data(), chain.size());
    for (int i = 0; i < channels; ++i)
        cal_CfgMat_Board_Channel()[i] = static_cast<uint16_t>(0x0101 + i % 5);
    AwmBoardPeers p{};
    p.adc_get_adcchannel_sync = sample;
    awm_man_setBoardPeers(p);
    awm_man_ini();
    for (int i = 0; i < channels; ++i) {
        void* v = nullptr;
        const uint16_t r = RASTERS[i % std::size(RASTERS)];
        awm_meas_s* m =
            awm_man_AWM_setupMeasure((AWM_KIND << 18) | (static_cast<uint32_t>(i) << 8), r, &v);
        if (m != nullptr)
            contexts.push_back(m);
    }
}

void stop() {
    for (awm_meas_s* m : contexts)
        awm_man_AWM_shutdownMeasure(m);
    contexts.clear();
    awm_man_deinit();
    std::memset(cal_CfgMat_VC_config(), 0, CALSIZE_CfgMat_VC_config);
}

using awm_bench::prepareProcess;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void BM_AwmFirCycle(benchmark::State& state) {
    prepareProcess();
    start(static_cast<int>(state.range(0)));
    size_t queued = 0;
    for (uint32_t r = 0; r < AWM_RASTER_QUEUES; ++r) {
        for (awm_sched_node_t* q = awm_cyclic_head[r]; q != nullptr; q = q->next)
            ++queued;
    }
    state.counters["operations"] = static_cast<double>(queued);
    uint32_t k = 0;
    const int64_t t0 = nowNs();
    for (auto _ : state) {
        awm_sched_cycle(k, k * 10, nullptr);
        ++k;
    }
    // Share of one core: the time of a cycle over its 1 ms period.
    state.counters["core_share_pct"] =
        k != 0 ? static_cast<double>(nowNs() - t0) / k / 1e6 * 100.0 : 0.0;
    stop();
}
BENCHMARK(BM_AwmFirCycle)->Arg(0)->Arg(CHANNELS)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
