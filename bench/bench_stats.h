// Figures of interleaved benchmark rounds: percentiles of per-round values and the host's load.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// The p-th fraction (0..1) of the values, nearest rank below; v must not be empty.
inline double benchPercentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The host's one-minute load average, -1 when it cannot be read.
inline double benchLoadAverage() {
    double one = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &one) != 1) {
            one = -1;
        }
        fclose(f);
    }
    return one;
}

// The counters of an interleaved comparison: the median per-round ratio with its 10th and 90th
// percentiles, and the median load average of the rounds.
inline void benchRatioCounters(benchmark::State& state, const std::vector<double>& ratio,
                               const std::vector<double>& load) {
    state.counters["ratio"] = benchPercentile(ratio, 0.5);
    state.counters["ratio_p10"] = benchPercentile(ratio, 0.1);
    state.counters["ratio_p90"] = benchPercentile(ratio, 0.9);
    state.counters["load"] = benchPercentile(load, 0.5);
}
