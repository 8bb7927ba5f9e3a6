// The local measurement road at scale: 200 lists of 5 values at 1 ms and 100 lists of 50 values
// at 10 ms, requested through the gateway from the own measurement server, then sampled and
// delivered to their consumers one 1 ms cycle after the other (server copy of the due rasters,
// gateway delivery of rasters 0 and 3). Reported: ns per delivered value and the share of one
// core that the road takes at its real rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_main.h"
#include "bus/comint.h"
#include "bus/dynkomm_fifo.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"

namespace {

constexpr uint16_t OWN = 3;
constexpr int FAST_LISTS = 200;
constexpr int FAST_VALUES = 5;
constexpr int SLOW_LISTS = 100;
constexpr int SLOW_VALUES = 50;
constexpr uint32_t VALUE_BASE = 0x41000;

uint64_t delivered = 0;
int started = 0;

uint16_t onData(uint32_t error, void* data, void*) {
    if (error == 0 && data != nullptr) {
        delivered++;
    }
    return 1;
}
uint16_t onStart(uint32_t error, void*, void*) {
    started += error == 0 ? 1 : 0;
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 0}, {nullptr, 0}, {onStart, 0}, {nullptr, 0}, {nullptr, 0}}};

void settle() {
    vtWaitIdle(60000);
}

void tenMs() {
    for (int i = 0; i < 10; i++) {
        vtAdvance(1);
        meas_man_copy_due(time_getTimestamp());
        gw_raster(0);
        settle();
    }
    gw_raster(3);
    gw_meas_monitoring();
    gw_request_timeout();
    meas_man_10ms();
    settle();
}

// The lists, once per program.
bool setUp() {
    static const bool ok = [] {
        rtosUseVirtualTime(true);
        app_pid = OWN;
        routing_ini();
        comint_ini();
        meascalinfo_init();
        meas_man_ini();
        gw_meas_ini();
        SerNet_man_ini();
        dynkomm_ini();
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        settle();
        gw_client_t* client = gw_connect(&callbacks);
        auto address = [](int i) {
            return (static_cast<uint32_t>(OWN) << 24) |
                   (VALUE_BASE + 4u * static_cast<uint32_t>(i));
        };
        for (int l = 0; l < FAST_LISTS; l++) {
            uint32_t words[FAST_VALUES + 3] = {0xFFFFFFFC};
            for (int v = 0; v < FAST_VALUES; v++) {
                words[1 + v] = address((l * FAST_VALUES + v) % 1000);
            }
            uint32_t h = gw_setup_list(client, words, nullptr, sizeof words, 0, OWN, 1, 0, 1, 0,
                                       4 + 4 * FAST_VALUES, 0);
            gw_start_list(h);
        }
        for (int l = 0; l < SLOW_LISTS; l++) {
            uint32_t words[SLOW_VALUES + 3] = {0xFFFFFFFC};
            for (int v = 0; v < SLOW_VALUES; v++) {
                words[1 + v] = address((l * SLOW_VALUES + v) % 1000);
            }
            uint32_t h = gw_setup_list(client, words, nullptr, sizeof words, 3, OWN, 1, 0, 1, 0,
                                       4 + 4 * SLOW_VALUES, 0);
            gw_start_list(h);
        }
        for (int i = 0; i < 300 && started < FAST_LISTS + SLOW_LISTS; i++) {
            tenMs();
        }
        return started == FAST_LISTS + SLOW_LISTS;
    }();
    return ok;
}

// One second of the road: 1000 cycles of 1 ms.
void BM_LocalRoad(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("lists did not start");
        return;
    }
    uint32_t ts = (time_getTimestamp() / 10000 + 1) * 10000;
    uint64_t values = 0;
    const uint64_t deliveredBefore = delivered;
    for (auto _ : state) {
        for (int ms = 0; ms < 1000; ms++) {
            meas_man_copy_due(ts);
            gw_raster(0);
            if (ms % 10 == 0) {
                gw_raster(3);
            }
            ts += 10;
        }
        values += FAST_LISTS * FAST_VALUES * 1000 + SLOW_LISTS * SLOW_VALUES * 100;
    }
    state.counters["values"] = static_cast<double>(values);
    state.counters["ns_per_value"] = benchmark::Counter(
        static_cast<double>(values), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // One iteration is one second of the unit's time: its CPU time is the share of a core.
    state.counters["core_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Every list is due once per its raster: a sample that did not reach its consumer counts.
    const uint64_t due =
        static_cast<uint64_t>(state.iterations()) * (FAST_LISTS * 1000 + SLOW_LISTS * 100);
    state.counters["samples"] = static_cast<double>(delivered - deliveredBefore);
    state.counters["samples_missing"] = static_cast<double>(
        due > delivered - deliveredBefore ? due - (delivered - deliveredBefore) : 0);
}
BENCHMARK(BM_LocalRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the same second: every due list gathers its values (4 bytes each, from the same
// places of a plain array the size of the value area) into a sample and hands the sample to its
// consumer through a function pointer, 200 lists of 5 every 1 ms and 100 lists of 50 every 10 ms.
void BM_LocalRoad_Floor(benchmark::State& state) {
    std::vector<uint32_t> area(1000);
    for (size_t i = 0; i < area.size(); ++i) {
        area[i] = static_cast<uint32_t>(i * 2654435761u);
    }
    std::vector<std::vector<const uint32_t*>> fast(FAST_LISTS), slow(SLOW_LISTS);
    for (int l = 0; l < FAST_LISTS; l++) {
        for (int v = 0; v < FAST_VALUES; v++) {
            fast[l].push_back(&area[(l * FAST_VALUES + v) % 1000]);
        }
    }
    for (int l = 0; l < SLOW_LISTS; l++) {
        for (int v = 0; v < SLOW_VALUES; v++) {
            slow[l].push_back(&area[(l * SLOW_VALUES + v) % 1000]);
        }
    }
    uint64_t samples = 0;
    volatile gw_callback_fn consumer = onData;
    auto deliver = [&](const std::vector<const uint32_t*>& list) {
        uint32_t sample[1 + SLOW_VALUES];
        sample[0] = static_cast<uint32_t>(samples);
        for (size_t v = 0; v < list.size(); ++v) {
            std::memcpy(&sample[1 + v], list[v], 4);
        }
        consumer(0, sample, nullptr);
        ++samples;
    };
    const uint64_t deliveredBefore = delivered;
    for (auto _ : state) {
        for (int ms = 0; ms < 1000; ms++) {
            for (const auto& list : fast) {
                deliver(list);
            }
            if (ms % 10 == 0) {
                for (const auto& list : slow) {
                    deliver(list);
                }
            }
        }
    }
    const double values = static_cast<double>(state.iterations()) *
                          (FAST_LISTS * FAST_VALUES * 1000 + SLOW_LISTS * SLOW_VALUES * 100);
    state.counters["ns_per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["samples"] = static_cast<double>(delivered - deliveredBefore);
}
BENCHMARK(BM_LocalRoad_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
