// Cost of the lap function's GPS trigger per 10-ms call: with a new fix (the full evaluation with
// both monitors) and between fixes (dead reckoning), beside one flat-earth distance as the
// baseline of the same program.
#include <benchmark/benchmark.h>

#include <cmath>

#include "compute/gps_trigger.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

void setUp() {
    static const bool ready = [] {
        testUnitRoot();
        nvram_dbs_init();
        error_mgr_init();
        return true;
    }();
    (void)ready;
}

void BM_Distance(benchmark::State& state) {
    float lat = 48.0f;
    for (auto _ : state) {
        lat += 1e-6f;
        benchmark::DoNotOptimize(gps_distCalc_sqr(48.0f, 11.0f, lat, 11.001f));
    }
}
BENCHMARK(BM_Distance);

// Drives north through the point; every call (new fix) or every 10th call brings a fix.
void runTrigger(benchmark::State& state, int fixEvery) {
    setUp();
    initGpsTrigger(11.0f, 48.0f, 20.0f, 1, 1);
    const float step = 4e-6f;  // one f32 step of the latitude near 48 degrees
    float lat = 47.9997f;
    int n = 0;
    for (auto _ : state) {
        if (n++ % fixEvery == 0) {
            lat += step;
            if (lat > 48.0003f) {
                lat = 47.9997f;
            }
        }
        benchmark::DoNotOptimize(getGpsTrigger(11.0f, lat, 100.0f, 0.5f));
    }
}
void BM_TriggerEveryCallAFix(benchmark::State& state) {
    runTrigger(state, 1);
}
void BM_TriggerFixEvery100ms(benchmark::State& state) {
    runTrigger(state, 10);
}
BENCHMARK(BM_TriggerEveryCallAFix);
BENCHMARK(BM_TriggerFixEvery100ms);

}  // namespace

BENCHMARK_MAIN();
