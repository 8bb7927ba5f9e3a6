// Copy path of measurement handles (plain calibration memory, error value, virtual conversions)
// beside a floor in the same program (the same number of values of the same lengths copied with
// memcpy from scattered places of a plain array), and one NVRAM item read and write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/nvram_dbs.h"
#include "frame/seram.h"
#include "frame/seram_meas.h"
#include "frame/seram_meas_test_seams.h"
#include "platform/kernel/unit_root.h"
#include "tests/system/unit_process.h"

namespace {

struct Fixture {
    std::vector<SeramMeasHandle> handles;
    std::vector<uint32_t> lengths;
    ConvRule rules[4] = {{0.1f, 0}, {1, 0}, {2.5f, -3}, {0.01f, 40}};
    ConvEntry entries[64];
    uint32_t count = 64;
    ConvTableDesc desc{entries, &count, rules};
    int16_t s16src[64];
    float f32src[64];

    // The unit root of the process, for as long as the bench runs.
    unit_process::TempRoot root{"dl_bench"};
    const bool rootMade = unitRootPrepare(root.root.c_str());

    Fixture() {
        nvram_dbs_init();
        for (int i = 0; i < 64; ++i) {
            s16src[i] = static_cast<int16_t>(i * 100 - 3000);
            f32src[i] = static_cast<float>(i) * 1.5f;
            bool f = i % 2 == 1;
            entries[i] = {reinterpret_cast<uintptr_t>(f ? static_cast<void*>(&f32src[i])
                                                        : static_cast<void*>(&s16src[i])),
                          static_cast<uint16_t>(i % 4),
                          static_cast<uint8_t>(f ? CONV_F32 : CONV_S16),
                          static_cast<uint8_t>(i % 3 == 0   ? CONV_U8
                                               : i % 3 == 1 ? CONV_S32
                                                            : CONV_F32)};
        }
        convResetTables();
        convRegisterVirtualMeasTable(0, &desc);
        const uint32_t lens[] = {1, 2, 4, 8};
        for (uint32_t i = 0; i < 1000; ++i) {
            SeramMeasHandle h{};
            uint32_t addr;
            switch (i % 4) {
                case 0:
                    addr = 0x0A040000u + (i * 4) % 6000;
                    break;  // signal page
                case 1:
                    addr = 0x0A000100u + (i * 8) % 100000;
                    break;  // data page
                case 2:
                    addr = 0x0A800000u + i % 64;
                    break;  // virtual measurement
                default:
                    addr = i % 16 == 3 ? 0x0A070000u : 0x0A050000u + i % 40;
                    break;
            }
            seramMeasSetupMeas(addr, 1, &h);
            handles.push_back(h);
            lengths.push_back(lens[i % 4]);
        }
    }
};

Fixture& fx() {
    static Fixture f;
    return f;
}

using CopyFn = void (*)(void*, uint32_t, const SeramMeasHandle*);

// ns per item: the time of one pass over the 1000 handles divided by the items.
template <CopyFn copy>
void BM_copy(benchmark::State& state) {
    Fixture& f = fx();
    uint8_t out[8];
    for (auto _ : state) {
        for (size_t i = 0; i < f.handles.size(); ++i) {
            copy(out, f.lengths[i], &f.handles[i]);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.handles.size()));
}
BENCHMARK(BM_copy<seramMeasCopy>)->Name("seramMeasCopy/1000_mixed_handles");
BENCHMARK(BM_copy<seramMeasCopy_bigEndian>)->Name("seramMeasCopy_bigEndian/1000_mixed_handles");

// The floor: each of the 1000 values copied with memcpy (its length as the handle's) from a place
// of its own in a plain array the size of a data page.
void BM_copyFloor(benchmark::State& state) {
    Fixture& f = fx();
    std::vector<uint8_t> page(100000 + 8);
    std::vector<const uint8_t*> from;
    for (size_t i = 0; i < f.handles.size(); ++i) {
        from.push_back(page.data() + (i * 97) % 100000);
    }
    uint8_t out[8];
    for (auto _ : state) {
        for (size_t i = 0; i < f.handles.size(); ++i) {
            std::memcpy(out, from[i], f.lengths[i]);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.handles.size()));
}
BENCHMARK(BM_copyFloor)->Name("memcpy_floor/1000_values");

void BM_nvramRead(benchmark::State& state) {
    fx();
    uint8_t buf[40] = {1};
    nvram_dbs_write(21, 3, buf, 40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nvram_dbs_read(21, 3, buf, 40));
    }
}
BENCHMARK(BM_nvramRead);

void BM_nvramWrite(benchmark::State& state) {
    fx();
    uint8_t buf[40] = {};
    for (auto _ : state) {
        buf[0]++;
        benchmark::DoNotOptimize(nvram_dbs_write(21, 3, buf, 40));
    }
}
BENCHMARK(BM_nvramWrite);

}  // namespace

BENCHMARK_MAIN();
