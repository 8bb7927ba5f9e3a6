// The floor of the drawing benchmarks: a plain copy of one 867 x 480 frame (pitch 1024) of
// 32-bit pixels, the least a frame can cost.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

inline void bench_framebuffer_copy(benchmark::State& state) {
    std::vector<uint32_t> a(size_t{1024} * 480, 1), b(size_t{1024} * 480);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 4);
        benchmark::DoNotOptimize(b.data());
    }
}
