// The outsider's view of the 1 ms raster "r1ms": every base tick given (its scheduled time on the
// kernel's schedule, when its giver ran, whether it merged the tick before it) and every start of
// the raster's body are recorded, and each scheduled tick is matched with the pass that served
// it. Latency of a tick = start of that pass - the tick's scheduled time, as cyclictest measures
// its wake-ups. A tick that has no pass of its own (its give found "/BASETICK0" still full, so it
// merged into the next one, or the schedule skipped it) is a miss; its latency is the full delay
// until the pass that did its work.
//
// The record runs from before the raster starts to its end, so that every pass has its tick;
// windows of a run are cut out of it afterwards by the ticks' scheduled times.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/kernel/kernel_tick.h"

namespace raster_passes {

inline constexpr int64_t kTickNs = 1000000;

inline int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One given base tick: its scheduled time, when the giver ran, and whether it merged the tick
// before it (its give found "/BASETICK0" still full).
struct Tick {
    int64_t scheduled;
    int64_t given;
    bool mergedPrevious;
};

struct Record {
    std::vector<int64_t> body;
    std::atomic<size_t> bodyN{0};
    std::vector<Tick> ticks;
    std::atomic<size_t> tickN{0};
    uint64_t mergedSeen = 0;  // tick hooks run one at a time
};

inline Record& record() {
    static Record r;
    return r;
}

// An empty record with room for `seconds` of ticks (call it before the hooks run).
inline void reset(int seconds) {
    Record& r = record();
    const size_t cap = static_cast<size_t>(seconds + 5) * 1000;
    r.body.assign(cap, 0);
    r.ticks.assign(cap, Tick{});
    r.bodyN.store(0);
    r.tickN.store(0);
    r.mergedSeen = kernelTickMergedCount();
}

// Waits (up to a second) until tickHook has recorded a tick; call it after adding the hook and
// before the raster starts. While no task waits on "/BASETICK0" it keeps the last tick given, and
// the notifier's first take finds it: given before the hook, it would not be in the record, and
// on a busy host the releases are on by the time the notifier takes it, so its pass would have
// no tick and every later pass would be matched with the tick after its own. Once a tick is
// recorded, whatever "/BASETICK0" holds is in the record. False when no tick came.
inline bool waitForRecordedTick() {
    const int64_t until = nowNs() + 1000000000LL;
    while (record().tickN.load() == 0) {
        if (nowNs() > until)
            return false;
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Hooked as the body of "r1ms".
inline void body(int) {
    const int64_t t = nowNs();
    Record& r = record();
    const size_t n = r.bodyN.load(std::memory_order_relaxed);
    if (n < r.body.size()) {
        r.body[n] = t;
        r.bodyN.store(n + 1, std::memory_order_release);
    }
}

// Added with rtosTickHookAdd.
inline void tickHook(uint64_t) {
    const int64_t t = nowNs();
    Record& r = record();
    const uint64_t merged = kernelTickMergedCount();
    const bool mergedPrevious = merged != r.mergedSeen;
    r.mergedSeen = merged;
    const size_t n = r.tickN.load(std::memory_order_relaxed);
    if (n < r.ticks.size()) {
        r.ticks[n] = {kernelTickScheduledNs(), t, mergedPrevious};
        r.tickN.store(n + 1, std::memory_order_release);
    }
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    size_t samples = 0;
    size_t misses = 0;
    size_t early = 0;  // served before their scheduled time: the matching lost its place
};

inline Stats fromSorted(std::vector<double>& v) {
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.samples = v.size();
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, (v.size() * 99) / 100)];
    s.max = v.back();
    return s;
}

// One scheduled tick: when it was due, the latency of the pass that served it and of its giver
// (its wake against the scheduled time) in us, and whether it had no pass of its own.
struct Sample {
    int64_t scheduled;
    double us;
    double giverUs;
    bool miss;
};

// The recorded ticks against the "r1ms" passes that served them.
//
// Each tick taken on its own releases "r1ms" once, so the passes follow the ticks that did not
// merge, one to one and in order, from the tick of the first pass (ticks taken before the
// releases were enabled have no pass). A scheduled time the schedule skipped (it restarts after a
// long stall of the host) and a merged tick are misses, served by the pass of the next tick taken
// on its own.
inline std::vector<Sample> samples() {
    const Record& rec = record();
    const std::vector<int64_t>& body = rec.body;
    const std::vector<Tick>& ticks = rec.ticks;
    const size_t nt = rec.tickN.load();
    const size_t nb = rec.bodyN.load();
    std::vector<Sample> out;
    if (nt == 0 || nb == 0)
        return out;
    // Ticks taken on their own, in order.
    std::vector<size_t> own;
    for (size_t k = 0; k < nt; ++k) {
        if (k + 1 == nt || !ticks[k + 1].mergedPrevious)
            own.push_back(k);
    }
    // The latest start at which no pass comes before its tick; a later one would need every
    // pass of the run to be at least 1 ms late. (The first pass may be late by more than a tick:
    // its thread runs for the first time.)
    auto fits = [&](size_t f) {
        const size_t n = std::min(nb, own.size() - f);
        for (size_t j = 0; j < n; ++j) {
            if (body[j] < ticks[own[f + j]].scheduled)
                return false;
        }
        return true;
    };
    size_t first = 0;
    while (first + 1 < own.size() && ticks[own[first + 1]].scheduled <= body[0])
        ++first;
    while (first > 0 && !fits(first))
        --first;
    const size_t pairs = std::min(nb, own.size() - first);
    size_t k = own[first];
    for (size_t j = 0; j < pairs; ++j) {
        const size_t mine = own[first + j];
        // Every tick from k up to this pass's own one is served by this pass; so are the
        // scheduled times skipped before each of them.
        for (; k <= mine; ++k) {
            const int64_t d = ticks[k].scheduled;
            if (k > own[first]) {
                for (int64_t skipped = ticks[k - 1].scheduled + kTickNs; skipped + kTickNs / 2 < d;
                     skipped += kTickNs) {
                    out.push_back({skipped, static_cast<double>(body[j] - skipped) / 1000.0,
                                   static_cast<double>(ticks[k].given - skipped) / 1000.0, true});
                }
            }
            out.push_back({d, static_cast<double>(body[j] - d) / 1000.0,
                           static_cast<double>(ticks[k].given - d) / 1000.0, k != mine});
        }
    }
    // A pass before its tick means the matching lost its place (a tick taken on its own that
    // was counted as merged): the figures are then not to be trusted.
    const size_t early = static_cast<size_t>(
        std::count_if(out.begin(), out.end(), [](const Sample& x) { return x.us < 0; }));
    if (early > 0)
        std::printf("warning: %zu ticks served before their scheduled time\n", early);
    return out;
}

// The statistics of the samples due in [from, to); *giver gets those of the ticks' giver.
inline Stats statsOf(const std::vector<Sample>& all, int64_t from, int64_t to, Stats* giver) {
    std::vector<double> lat, giverLat;
    size_t misses = 0, early = 0;
    for (const Sample& x : all) {
        if (x.scheduled >= from && x.scheduled < to) {
            lat.push_back(x.us);
            giverLat.push_back(x.giverUs);
            misses += x.miss ? 1 : 0;
            early += x.us < 0 ? 1 : 0;
        }
    }
    *giver = fromSorted(giverLat);
    Stats r = fromSorted(lat);
    r.misses = misses;
    r.early = early;
    return r;
}

// The statistics of the whole record.
inline Stats rasterStats(Stats* giver) {
    return statsOf(samples(), INT64_MIN, INT64_MAX, giver);
}

}  // namespace raster_passes
