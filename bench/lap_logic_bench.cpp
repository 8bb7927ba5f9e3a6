// Cost of the lap logic partition per 1 ms pass: its 1 ms step every pass, its 10 ms step every
// tenth and its 100 ms step every hundredth, with a lap event every 8000 passes, beside an
// empty call through the same hook table as the baseline of the same program.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "compute/fuelcons.h"
#include "compute/lapfunc.h"
#include "compute/simulink_host.h"
#include "frame/nvram_dbs.h"
#include "tests/frame/nvram_unit_root.h"

extern "C" void* codegen_hookPartition_P1(uint32_t slot);

namespace {

using Fn = void (*)();

void nothing() {}

void setUp() {
    static const bool ready = [] {
        testUnitRoot();
        nvram_dbs_init();
        reinterpret_cast<void (*)(int32_t)>(codegen_hookPartition_P1(SIMULINK_SLOT_INIT))(1);
        // Ten segments and a lap every 80 s at 25 m/s; the lap counter moves on the command.
        TRACK_LEN = 2000.0f;
        SEGTIME_MODE = 2;
        CNTDOWNTIME_MODE = 2;
        CNTDOWNTIME_SET = 600.0f;
        for (uint32_t i = 0; i < 10; ++i)
            LAPSEG[i] = 200.0f * static_cast<float>(i + 1);
        return true;
    }();
    (void)ready;
}

void BM_EmptyPass(benchmark::State& state) {
    volatile Fn f = nothing;
    for (auto _ : state)
        f();
}
BENCHMARK(BM_EmptyPass);

void BM_LapLogicPass(benchmark::State& state) {
    setUp();
    const Fn s0 = reinterpret_cast<Fn>(codegen_hookPartition_P1(0));
    const Fn s1 = reinterpret_cast<Fn>(codegen_hookPartition_P1(3));
    const Fn s2 = reinterpret_cast<Fn>(codegen_hookPartition_P1(6));
    uint32_t ms = 0;
    for (auto _ : state) {
        ++ms;
        // The lap command pulses once per 8 s of passes (a lap event through the macro).
        MACRO_LAPTRG_SET.store(ms % 8000 < 20 ? 1 : 0);
        s0();
        if (ms % 10 == 0)
            s1();
        if (ms % 100 == 0)
            s2();
    }
}
BENCHMARK(BM_LapLogicPass);

}  // namespace

BENCHMARK_MAIN();
