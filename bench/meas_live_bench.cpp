// Live logging in one process: 200 channels at 1 ms and 400 at 10 ms of the own signal page run
// through the measurement server, the gateway, the FIFOs and the file store into files of
// "meas:" on the host's clock, for MEAS_BENCH_SECONDS (default 60) seconds. A probe task at the
// priority of the 1 ms raster takes the base tick "/BASETICK0" as the raster does and measures
// how late each release comes after the tick's scheduled time.
//
// BM_Idle runs the same process and probe without a logging configuration (the baseline);
// BM_Logging with it. Counters: "late_p50_us"/"late_p99_us"/"late_max_us" of the probe,
// "core_pct" (process CPU time over wall time), and for BM_Logging "samples" (records in the
// files, read back by tools/measdump.py), "lost" (samples the gateway delivered inside each
// block's run of time stamps that no file holds) and "p99_ratio" (late p99 over the idle run's).
//
//   meas_live_bench                      both, 60 s each
//   MEAS_BENCH_SECONDS=10 meas_live_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/awm_bench_unit.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "compute/lapoutfra.h"
#include "frame/cal_layout.h"
#include "logging/cfg_system.h"
#include "logging/meas_app.h"
#include "logging/store/meas_app_store.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_tick.h"
#include "tests/bus/meas_bus_start.h"
#include "tests/logging/meas_raster_pass.h"

namespace {

constexpr uint16_t kOwn = 44;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The measurement rasters of the unit's "rMeas" run while this is set; the time stamps of their
// passes (the gateway delivers one sample of each 1 ms block per pass, of each 10 ms block per
// tenth pass).
std::atomic<bool> measOn{false};
std::vector<std::pair<uint32_t, uint32_t>> passes;  // pass number, time stamp

// The probe: lateness of every 1 ms wake-up against the base tick's schedule.
std::atomic<bool> probeOn{false};
std::vector<double> lateUs;

void startOnce() {
    static const bool done = [] {
        awm_bench::prepareProcess();
        measbus::startBusModules(kOwn);
        calLayoutFillDefaults(seramArea);
        MeasAppSbPeers s;
        meas_app_setSbPeers(s);
        MeasAppStorePeers sp{};
        meas_app_fillStorePeers(sp);
        MeasAppStore_setPeers(sp);
        cfg_system_ini();
        cfg_system.logging_active = 1;
        MeasAppStore_init();
        static const std::string drive = "meas:";
        LapOutFra_setRole({1, 0, kOwn, 0xFFFF, drive.c_str()});
        LapOutFra_init();
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        fpgaKnobTsynSync({3, false});
        LapOutFra_initLapOutCnt(1, 1);
        std::filesystem::create_directories(driveFolder("meas:"));
        taskSpawn("rMeas", 132, 0, 65536, [] {
            uint32_t ms = 0;
            for (;;) {
                taskDelay(1);
                if (measOn.load()) {
                    const uint32_t ts = measapp::measRasterPass(ms, false);
                    if (passes.size() < passes.capacity()) {
                        passes.emplace_back(ms, ts);
                    }
                    ++ms;
                }
            }
        });
        // The probe takes the base tick the 1 ms raster would take (no raster runs here).
        taskSpawn("r1ms", 29, 0, 65536, [] {
            SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, 0, 0, 0);
            for (;;) {
                if (tick == nullptr || semTake(tick, WAIT_FOREVER) != OK) {
                    return;
                }
                const int64_t late = nowNs() - kernelTickScheduledNs();
                if (probeOn.load() && lateUs.size() < lateUs.capacity()) {
                    lateUs.push_back(static_cast<double>(late) / 1000.0);
                }
            }
        });
        return true;
    }();
    (void)done;
}

std::string adr(uint32_t sigOffset) {
    char b[16];
    snprintf(b, sizeof b, "%02X%06X", kOwn, 0x40000 + sigOffset);
    return b;
}

// One block of n four-byte channels of the signal page from offset first on .
std::string block(int idx, const char* raster, int n, uint32_t first) {
    std::string s = "<Block name=\"B" + std::to_string(idx) + "\" idx=\"" + std::to_string(idx) +
                    "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"" + raster +
                    "\"><CopySeq align=\"4\" size=\"4\" num=\"" + std::to_string(n) +
                    "\" idx=\"0\">";
    for (int k = 0; k < n; ++k) {
        s += "<adr adr=\"" + adr(first + 4 * static_cast<uint32_t>(k)) + "\" idx=\"" +
             std::to_string(k) + "\"/>";
    }
    return s + "</CopySeq></Block>";
}

void writeConfig(bool logging) {
    const std::string path = driveFolder("cfg:") + "/m01.xml";
    if (!logging) {
        std::remove(path.c_str());
        return;
    }
    // A gateway list holds at most 480 bytes: the channels go in blocks of 100.
    std::string body;
    for (int i = 0; i < 6; ++i) {
        body += block(i, i < 2 ? "R1ms" : "R10ms", 100, 0x400 + 400 * static_cast<uint32_t>(i));
    }
    std::ofstream(path) << "<?xml version=\"1.0\"?><PitvaneExport><AcqInfo ident=\"bench\" "
                           "num_blocks=\"6\" num_conditions=\"0\" version=\"4\" protocol=\"0\">" +
                               body + "</AcqInfo></PitvaneExport>";
}

int seconds() {
    const char* s = std::getenv("MEAS_BENCH_SECONDS");
    return s != nullptr ? std::max(1, std::atoi(s)) : 60;
}

// Reads every file of "meas:" with tools/measdump.py: the records stored, and the samples the
// gateway delivered between the first and the last record of each block that no file holds.
size_t countFiles(size_t* stored) {
    std::map<int, std::set<uint32_t>> ts;
    for (const auto& e : std::filesystem::directory_iterator(driveFolder("meas:"))) {
        const std::string cmd = "python3 " DL_BENCH_SOURCE_DIR "/tools/measdump.py '" +
                                e.path().string() + "' --records";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            continue;
        }
        char line[4096];
        while (fgets(line, sizeof line, p) != nullptr) {
            int blk = 0;
            unsigned t = 0;
            if (sscanf(line, "%d %u", &blk, &t) == 2) {
                ts[blk].insert(t);
                ++*stored;
            }
        }
        pclose(p);
        std::filesystem::remove(e.path());
    }
    size_t lost = 0;
    for (const auto& [blk, got] : ts) {
        const uint32_t every = blk <= 2 ? 1 : 10;  // blocks 1, 2 on 1 ms, the others on 10 ms
        for (const auto& [n, t] : passes) {
            if (n % every == 0 && t > *got.begin() && t < *got.rbegin() && got.count(t) == 0) {
                ++lost;
            }
        }
    }
    return lost;
}

double idleP99 = 0;

void run(benchmark::State& state, bool logging) {
    startOnce();
    const int secs = seconds();
    for (auto _ : state) {
        writeConfig(logging);
        passes.clear();
        passes.reserve(static_cast<size_t>(secs + 20) * 1000);
        measOn = true;
        meas_app_reinitreq = 1;
        taskDelay(3000);  // created, started, lists running
        lateUs.clear();
        lateUs.reserve(static_cast<size_t>(secs) * 1100);
        const double cpu0 = cpuSeconds();
        const int64_t t0 = nowNs();
        probeOn = true;
        taskDelay(secs * 1000);
        probeOn = false;
        const double wall = static_cast<double>(nowNs() - t0) / 1e9;
        const double cpu = cpuSeconds() - cpu0;
        meas_app_stopreq = 1;
        meas_app_destroyreq = 1;
        taskDelay(5000);
        measOn = false;
        std::vector<double> v = lateUs;
        std::sort(v.begin(), v.end());
        const double p50 = v.empty() ? 0 : v[v.size() / 2];
        const double p99 = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
        state.counters["late_p50_us"] = p50;
        state.counters["late_p99_us"] = p99;
        state.counters["late_max_us"] = v.empty() ? 0 : v.back();
        state.counters["core_pct"] = 100.0 * cpu / wall;
        if (!logging) {
            idleP99 = p99;
            continue;
        }
        size_t stored = 0;
        const size_t lost = countFiles(&stored);
        state.counters["samples"] = static_cast<double>(stored);
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["p99_ratio"] = idleP99 > 0 ? p99 / idleP99 : 0;
    }
}

void BM_Idle(benchmark::State& state) {
    run(state, false);
}
void BM_Logging(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Logging)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
