// Cost of the lap logic partition per 1 ms pass: its 1 ms step every pass, its 10 ms step every
// tenth and its 100 ms step every hundredth, with a lap event every 8000 passes, beside the same
// lap arithmetic written plainly (the baseline): the trigger delays on the same delay blocks,
// distance integration, segment crossing with its geometry, live deltas against the best, last
// and predicted segment times, lap time, best lap, count-down and the fuel sums, on plain
// variables and reading the same inputs.
//
// BM_LapLogicVsPlain: in each round kPasses passes of the partition, then kPasses of the plain
// version, timed each, so that a busy host slows both alike. Reported: the median ns per pass of
// each, the median of the per-round ratios with its spread (10th and 90th percentiles) and the
// host's load average; a run whose two sides count different laps fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_stats.h"
#include "compute/fuelcons.h"
#include "compute/lapfunc.h"
#include "compute/simulink_host.h"
#include "compute/util_simulink.h"
#include "frame/nvram_dbs.h"
#include "tests/frame/nvram_unit_root.h"

extern "C" void* codegen_hookPartition_P1(uint32_t slot);

namespace {

using Fn = void (*)();

const int kPasses = 80000;  // ten laps
const int kRounds = 40;
const uint32_t kSegments = 10;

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
        for (uint32_t i = 0; i < kSegments; ++i)
            LAPSEG[i] = 200.0f * static_cast<float>(i + 1);
        return true;
    }();
    (void)ready;
}

// The lap command pulses once per 8 s of passes (a lap event through the macro).
void lapCommand(uint32_t ms) {
    MACRO_LAPTRG_SET.store(ms % 8000 < 20 ? 1 : 0);
}

// ---- the same arithmetic, plainly -------------------------------------------------------------

struct PlainLap {
    // 1 ms: trigger delays.
    uint32_t tMain = UTIL_SIMULINK_EXPIRED, tLong = UTIL_SIMULINK_EXPIRED,
             tMainPulse = UTIL_SIMULINK_EXPIRED, tLongPulse = UTIL_SIMULINK_EXPIRED,
             tTrgm = UTIL_SIMULINK_EXPIRED, tTrgi = UTIL_SIMULINK_EXPIRED;
    uint8_t mainLevel = 0, longLevel = 0, mainPulse = 0, longPulse = 0, trgm = 0, trgi = 0;
    // 10 ms: hold, stretch and lock delays.
    uint32_t tHold = UTIL_SIMULINK_EXPIRED, tIm = UTIL_SIMULINK_EXPIRED,
             tStretch = UTIL_SIMULINK_EXPIRED, tLock = UTIL_SIMULINK_EXPIRED,
             tElap = UTIL_SIMULINK_EXPIRED, tImLock = UTIL_SIMULINK_EXPIRED;
    uint8_t held = 0, im = 0, stretched = 0, prevStretched = 1, locked = 0, elap = 0, imLocked = 0;
    // 10 ms: lap and segments.
    uint8_t prevMacro = 1;
    float lapTimer = 0, laptime = 0, lastLap = 0, bestLap = 100000.0f, distlap = 0, dist = 0;
    uint32_t seg = 0, laps = 0;
    float segStart = 0, segEnd = 0, segInv = 0;
    float curr[kSegments] = {}, best[kSegments] = {}, last[kSegments] = {};
    float dBest = 0, dLast = 0, dPred = 0, lapDiff = 0, cd = 0;
    // 100 ms: fuel.
    float prevQ = 1.0f, cons = 0, total = 0, lapFuel = 0, rem = 0, lapsLeft = 0;
    uint32_t tFuelReset = UTIL_SIMULINK_EXPIRED;
    uint8_t fuelReset = 0;

    void geometry(float track) {
        segStart = seg >= 1 ? LAPSEG[seg - 1].load() : 0.0f;
        segEnd = seg < kSegments ? LAPSEG[seg].load() : track;
        const float len = segEnd - segStart;
        segInv = len > 0.0f ? 1.0f / len : 0.0f;
    }

    void step1ms() {
        const uint8_t raw = awm_0x08_lapfunc_getTrigger();
        const uint8_t active = (SIG_ACT_LVL.load() & 1) != 0 ? raw : raw == 0;
        util_simulink_turnOn(active, 1, MAIN_TRIG_TIME_MIN.load() * 0.001f, &tMain, &mainLevel);
        util_simulink_turnOn(mainLevel, 1, IM_TRIG_TIME_MIN.load() * 0.001f, &tLong, &longLevel);
        util_simulink_turnOff(longLevel, 1, 0.02f, &tLongPulse, &longPulse);
        util_simulink_turnOff(mainLevel, 1, 0.02f, &tMainPulse, &mainPulse);
        util_simulink_turnOff(mainPulse, 1, 1.0f, &tTrgm, &trgm);
        util_simulink_turnOff(longPulse, 1, 1.0f, &tTrgi, &trgi);
    }

    void step10ms() {
        const uint8_t macro = MACRO_LAPTRG_SET.load() & 1;
        const uint8_t gps = awm_0x08_lapfunc_getGpsTrigger();
        const float speed = awm_0x08_lapfunc_getSpeed();
        (void)awm_0x08_lapfunc_getGpsSegmentTrigger();
        const float track = TRACK_LEN.load();
        util_simulink_turnOn(mainLevel, 10, 5.0f, &tHold, &held);
        util_simulink_turnOff(longPulse && !held && !imLocked, 10, 0.4f, &tIm, &im);
        const uint8_t accepted = gps && !locked;
        util_simulink_turnOff((macro && !prevMacro) || accepted, 10, 0.4f, &tStretch, &stretched);
        util_simulink_turnOff(accepted, 10, MAIN_RETRIG_LOCK.load(), &tLock, &locked);
        util_simulink_turnOff(held, 10, 0.1f, &tElap, &elap);
        util_simulink_turnOff(im, 10, IM_RETRIG_LOCK.load(), &tImLock, &imLocked);
        const bool lapEvent = stretched && !prevStretched;
        laptime = lapTimer * 0.01f + 0.005f;
        // Segment crossing by distance, and the live deltas inside the segment.
        if (seg < kSegments && distlap >= segEnd && segEnd > 0.0f) {
            curr[seg] = laptime;
            ++seg;
            geometry(track);
        }
        const float f = std::clamp((distlap - segStart) * segInv, 0.0f, 1.0f);
        const auto liveDelta = [&](const float* x, const float lapTotal) {
            if (seg == 0)
                return laptime - x[0] * f;
            const float end = seg < kSegments ? x[seg] : lapTotal;
            return (laptime - x[seg - 1]) - (end - x[seg - 1]) * f;
        };
        dBest = liveDelta(best, bestLap);
        dLast = liveDelta(last, lastLap);
        dPred = liveDelta(best, LAPTIMEPRED.load());
        if (cd > 0.0f)
            cd -= 0.01f;
        if (lapEvent) {
            lastLap = laptime;
            lapDiff = lastLap - bestLap;
            if (lastLap < bestLap && lastLap > LAPTIBEST_PL.load()) {
                bestLap = lastLap;
                std::copy(curr, curr + kSegments, best);
            }
            std::copy(curr, curr + kSegments, last);
            ++laps;
            seg = 0;
            distlap = 0;
            lapTimer = 0;
            cd = CNTDOWNTIME_SET.load();
            geometry(track);
        } else {
            lapTimer += 1.0f;
        }
        distlap += speed * 0.01f;
        dist += speed * 0.01f;
        prevMacro = macro;
        prevStretched = stretched;
    }

    void step100ms() {
        util_simulink_turnOn(MACRO_FUELCONS_SET.load() & 1, 100, 0.1f, &tFuelReset, &fuelReset);
        const float q = awm_0x0A_fuelcons_getFuel() * ADAPTION_FACTOR.load() *
                        CORRECTION_FACTOR.load() * 0.001f;
        const float rate = q == 0.0f || prevQ == 0.0f ? 0.0f : (q - prevQ) * 10.0f;
        cons += rate * 0.1f;
        total += rate * 0.1f;
        lapFuel += rate * 0.1f;
        rem = TANK_CAPACITY.load() - cons;
        const float basis = TARGET_LAP_CONS.load();
        lapsLeft = basis == 0.0f ? 100.0f : std::clamp(rem, 0.0f, 1000.0f) / basis;
        prevQ = q;
    }
};

void BM_LapLogicVsPlain(benchmark::State& state) {
    setUp();
    const Fn s0 = reinterpret_cast<Fn>(codegen_hookPartition_P1(0));
    const Fn s1 = reinterpret_cast<Fn>(codegen_hookPartition_P1(3));
    const Fn s2 = reinterpret_cast<Fn>(codegen_hookPartition_P1(6));
    if (!s0 || !s1 || !s2) {
        state.SkipWithError("the partition has no steps");
        return;
    }
    using clock = std::chrono::steady_clock;
    PlainLap plain;
    plain.geometry(TRACK_LEN.load());
    uint32_t ms = 0, plainMs = 0;
    // Laps of the partition: changes of its lap counter (which wraps after 255).
    uint32_t laps = 0;
    float lapNo = lapcurr.load();
    std::vector<double> ours, theirs, ratio, load;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < kPasses; ++i) {
            ++ms;
            lapCommand(ms);
            s0();
            if (ms % 10 == 0) {
                s1();
                const float now = lapcurr.load(std::memory_order_relaxed);
                laps += now != lapNo;
                lapNo = now;
            }
            if (ms % 100 == 0)
                s2();
        }
        const auto t1 = clock::now();
        for (int i = 0; i < kPasses; ++i) {
            ++plainMs;
            lapCommand(plainMs);
            plain.step1ms();
            if (plainMs % 10 == 0)
                plain.step10ms();
            if (plainMs % 100 == 0)
                plain.step100ms();
        }
        const auto t2 = clock::now();
        ours.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kPasses);
        theirs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kPasses);
        ratio.push_back(ours.back() / theirs.back());
        load.push_back(benchLoadAverage());
    }
    // Both sides saw the same lap commands: the same number of laps, or the baseline did other
    // work than the partition.
    if (laps < 1 || laps != plain.laps) {
        char text[96];
        snprintf(text, sizeof text, "laps differ: partition %u, plain %u", laps, plain.laps);
        state.SkipWithError(text);
        return;
    }
    benchmark::DoNotOptimize(plain);
    state.counters["partition_ns"] = benchPercentile(ours, 0.5);
    state.counters["plain_ns"] = benchPercentile(theirs, 0.5);
    benchRatioCounters(state, ratio, load);
    state.counters["laps"] = laps;
}
BENCHMARK(BM_LapLogicVsPlain)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_FAILING_MAIN()
