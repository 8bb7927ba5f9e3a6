// DAQ packet decoding of the CCP and XCP masters: the cost per ODT of copying a 7-byte CAN DAQ
// frame into the value slots through the ODT's byte pointers (and clearing the channels'
// time-outs), for ODTs of one 4-, one 2- and one 1-byte channel, and of seven 1-byte channels,
// against a plain 7-byte copy into one buffer (the baseline in the same program).
#include <benchmark/benchmark.h>

#include <cstring>

#include "inputs/mr_frame.h"

namespace {

constexpr uint32_t N = 200;
uint32_t slots[N];
uint32_t counters[N];
uint8_t sizes[N];
uint8_t daqs[N];
uint32_t defaults[N];
uint32_t timeouts[N];

mr_chans_t chans() {
    return mr_chans_t{N, slots, counters, sizes, daqs, defaults, timeouts};
}

// One DAQ row 0 with the given channel sizes, all with a time-out.
mr_daq_t makeDaq(std::initializer_list<uint8_t> s, bool bigEndian) {
    for (uint32_t c = 0; c < N; ++c) {
        sizes[c] = 0;
        daqs[c] = 0xFF;
        timeouts[c] = 100;
    }
    uint32_t c = 0;
    for (uint8_t v : s) {
        sizes[c] = v;
        daqs[c++] = 0;
    }
    mr_data_ini(chans());
    mr_daq_t d{};
    d.odt_num = 4;
    mr_daq_init(&d, chans(), 7, bigEndian, "no room");
    return d;
}

void BM_Baseline_Memcpy7(benchmark::State& state) {
    uint8_t frame[8] = {0x10, 1, 2, 3, 4, 5, 6, 7};
    uint8_t out[8];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        std::memcpy(out, frame + 1, 7);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_OdtCopy(benchmark::State& state, std::initializer_list<uint8_t> s, bool be) {
    mr_daq_t d = makeDaq(s, be);
    const mr_chans_t c = chans();
    uint8_t frame[8] = {0x10, 1, 2, 3, 4, 5, 6, 7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        mr_odt_copy(c, d.odts[0], frame + 1, 7);
        benchmark::ClobberMemory();
    }
    state.counters["elements"] = d.odts[0].elems;
    delete[] d.odts;
}

void BM_OdtCopy_4_2_1_Intel(benchmark::State& s) {
    BM_OdtCopy(s, {4, 2, 1}, false);
}
void BM_OdtCopy_4_2_1_Motorola(benchmark::State& s) {
    BM_OdtCopy(s, {4, 2, 1}, true);
}
void BM_OdtCopy_7x1(benchmark::State& s) {
    BM_OdtCopy(s, {1, 1, 1, 1, 1, 1, 1}, false);
}

}  // namespace

BENCHMARK(BM_Baseline_Memcpy7);
BENCHMARK(BM_OdtCopy_4_2_1_Intel);
BENCHMARK(BM_OdtCopy_4_2_1_Motorola);
BENCHMARK(BM_OdtCopy_7x1);

BENCHMARK_MAIN();
