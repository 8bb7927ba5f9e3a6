// Live logging by the unit itself: the real process (app/rvt) logs N channels of its own signal
// page at 1 ms (blocks of 100 four-byte channels) through its real rasters, measurement server,
// gateway, FIFOs, file store and writers into "meas:", for MEAS_BENCH_SECONDS (default 10)
// seconds. Each channel count runs twice, taking turns: idle (the same unit without a logging
// configuration, the baseline) and logging.
//
// Measured as an outsider: the CPU share of the process (its user + system time over the
// window's wall time, from /proc), and every 1 ms slot of the window that has no record in the
// files (read back by tools/measdump.py once the unit was killed 5 s after the window, which
// the flush path leaves enough time) is a lost sample, wherever it went missing: not sampled
// (a raster pass that never came), dropped in a FIFO or never written.
//
// Counters per channel count: "lost" (slots of the window without a record, all blocks),
// "slots", "lost_pct", "cpu_idle_pct", "cpu_logging_pct", "cpu_ratio" (logging / idle). The last
// line names the largest channel count logged without a lost sample.
//
//   meas_live_bench                                   1, 100 and 400 channels, 10 s each (the
//                                                     single channel shows the losses of the
//                                                     unit's 1 ms raster itself)
//   MEAS_BENCH_SECONDS=60 MEAS_BENCH_CHANNELS=100,200 meas_live_bench
//   UNIT_RT_PRIO=1 ...                                the unit's tasks at real-time priorities
// A run that cannot be made (no start, no records) makes the program exit with status 1.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_cpu.h"
#include "tests/system/meas_unit_files.h"
#include "tests/system/unit_process.h"

namespace {

using meas_unit::kTicksPerSecond;
using namespace unit_process;

constexpr int kPerBlock = 100;       // a gateway list holds at most 480 bytes
constexpr uint32_t kFirst = 0x400;   // first signal-page offset of the channels
constexpr uint32_t kSigSize = 6580;  // size of the signal page
constexpr int64_t kSlot = 10;        // ticks of a 1 ms slot
constexpr int kFlushWaitMs = 5000;   // after the window, before the kill

bool g_failed = false;

void fail(benchmark::State& state, const std::string& why) {
    std::fprintf(stderr, "meas_live_bench: %s\n", why.c_str());
    g_failed = true;
    state.SkipWithError(why.c_str());
}

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

std::vector<int> channelCounts() {
    const char* v = std::getenv("MEAS_BENCH_CHANNELS");
    std::vector<int> out;
    std::stringstream in(v != nullptr ? v : "1,100,400");
    for (std::string item; std::getline(in, item, ',');) {
        if (std::atoi(item.c_str()) > 0) {
            out.push_back(std::atoi(item.c_str()));
        }
    }
    return out;
}

// The logging configuration: `channels` four-byte channels of the own signal page (PID 1) at 1 ms.
std::string config(int channels) {
    const int blocks = (channels + kPerBlock - 1) / kPerBlock;
    std::string body;
    int left = channels;
    for (int b = 0; b < blocks; ++b) {
        const int n = std::min(left, kPerBlock);
        left -= n;
        body += "<Block name=\"B" + std::to_string(b) + "\" idx=\"" + std::to_string(b) +
                "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"R1ms\"><CopySeq "
                "align=\"4\" size=\"4\" num=\"" +
                std::to_string(n) + "\" idx=\"0\">";
        for (int k = 0; k < n; ++k) {
            const uint32_t off = kFirst + (4 * static_cast<uint32_t>(b * kPerBlock + k)) %
                                              ((kSigSize - kFirst) & ~3u);
            char adr[16];
            std::snprintf(adr, sizeof adr, "%02X%06X", 1, 0x40000 + off);
            body += "<adr adr=\"" + std::string(adr) + "\" idx=\"" + std::to_string(k) + "\"/>";
        }
        body += "</CopySeq></Block>";
    }
    return "<?xml version=\"1.0\"?><PitvaneExport><AcqInfo ident=\"bench\" num_blocks=\"" +
           std::to_string(blocks) + "\" num_conditions=\"0\" version=\"4\" protocol=\"0\">" + body +
           "</AcqInfo></PitvaneExport>";
}

// The unit's process on a root, as a user of its own when we are root (its queues then do not
// count against the queue budget of other programs of the host), except with UNIT_RT_PRIO=1:
// only root may give its tasks real-time priorities here.
Child startUnit(const TempRoot& temp) {
    SpawnExtras extras;
    const char* rt = std::getenv("UNIT_RT_PRIO");
    if (rt == nullptr || std::string(rt) != "1") {
        extras.uid = isolatedUid();
        chownTree(temp.parent, extras.uid);
    }
    // Queue depths as the tests run units, so that the unit fits the per-user queue budget.
    return spawnWith({DL_RVT_BINARY, "0"},
                     {"UNIT_ROOT=" + temp.root, "UNIT_TSYN_STATE=3", "UNIT_MQ_DEPTH_MAX=128",
                      "UNIT_HMEIO_DEPTH_MAX=2"},
                     Output::StdoutAndStderr, extras);
}

// Reads and drops what the pipe holds.
void drop(int fd) {
    for (std::string dropped; readSome(fd, &dropped, 0);) {
        dropped.clear();
    }
}

// A unit root made once by the unit itself from the default configuration; each run copies it.
// Empty when the unit could not make it.
std::string templateRoot() {
    static std::unique_ptr<TempRoot> temp;
    static bool made = false;
    if (!temp) {
        temp = std::make_unique<TempRoot>("dl_measlive");
        Child c = startUnit(*temp);
        for (int waited = 0; c.pid > 0 && waited < 60000; waited += 20) {
            drop(c.out);
            if (readLog(temp->root).find("Startup rvt: took") != std::string::npos) {
                made = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            waitOrKill(c.pid, 60000, 5);
            close(c.out);
        }
        removeUnitObjects(temp->root);
    }
    return made ? temp->root : std::string();
}

struct RunResult {
    std::string error;  // empty when the run worked
    double cpuPct = 0;
    int64_t slots = 0;
    int64_t lost = 0;
    size_t records = 0;
};

// Slots of [from, to) of one block that have no record: the holes between its records and at
// both ends of the window.
int64_t lostSlots(const std::vector<int64_t>& ts, int64_t from, int64_t to) {
    std::vector<int64_t> in;
    for (int64_t t : ts) {
        if (t >= from && t < to) {
            in.push_back(t);
        }
    }
    if (in.empty()) {
        return (to - from) / kSlot;
    }
    int64_t lost = (in.front() - from) / kSlot + (to - 1 - in.back()) / kSlot;
    for (size_t i = 1; i < in.size(); ++i) {
        lost += std::max<int64_t>(0, (in[i] - in[i - 1] + kSlot / 2) / kSlot - 1);
    }
    return lost;
}

RunResult runUnit(int channels, bool logging, int seconds) {
    RunResult r;
    const TempRoot temp{"dl_measlive_run"};
    std::error_code ec;
    const std::string made = templateRoot();
    if (made.empty()) {
        r.error = "the unit did not make its root";
        return r;
    }
    std::filesystem::copy(made, temp.root, std::filesystem::copy_options::recursive, ec);
    if (ec) {
        r.error = "cannot copy the unit root: " + ec.message();
        return r;
    }
    for (const char* d : {"meas", "meas2", "usb_meas"}) {
        std::filesystem::remove_all(temp.root + "/" + d, ec);
        std::filesystem::create_directories(temp.root + "/" + d, ec);
    }
    std::filesystem::remove(temp.root + "/log/rvt_0.log", ec);
    if (logging) {
        std::ofstream(temp.root + "/cfg/m01.xml") << config(channels);
    } else {
        std::filesystem::remove(temp.root + "/cfg/m01.xml", ec);
    }
    Child c = startUnit(temp);
    if (c.pid <= 0) {
        r.error = "cannot start the unit";
        return r;
    }
    meas_unit::LogClock clock;
    bool ready = false;
    const char* readyText =
        logging ? "MeasGate: Measurement for PID 0x1 is set up and running" : "Startup rvt: took";
    // Looks at the log and drops the unit's output, for ms milliseconds.
    auto tend = [&](int ms) {
        const int64_t until = meas_unit::hostTicks() + ms * 10;
        do {
            drop(c.out);
            clock.look(readLog(temp.root), [&](const std::string& line) {
                ready = ready || line.find(readyText) != std::string::npos;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (meas_unit::hostTicks() < until);
    };
    for (int waited = 0; !ready && waited < 60000; waited += 100) {
        tend(100);
        if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            r.error = "the unit ended by itself";
            close(c.out);
            return r;
        }
    }
    auto end = [&] {
        kill(c.pid, SIGKILL);
        waitOrKill(c.pid, 60000, 5);
        close(c.out);
        removeUnitObjects(temp.root);
    };
    if (!ready || !clock.known()) {
        const std::string log = readLog(temp.root);
        r.error = std::string("the unit did not log \"") + readyText +
                  "\"; its log ends: " + log.substr(log.size() > 600 ? log.size() - 600 : 0);
        end();
        return r;
    }
    tend(1000);  // the lists settle
    const double cpu0 = procCpuSeconds(c.pid);
    const int64_t h0 = meas_unit::hostTicks();
    tend(seconds * 1000);
    const double cpu1 = procCpuSeconds(c.pid);
    const int64_t h1 = meas_unit::hostTicks();
    r.cpuPct = 100.0 * (cpu1 - cpu0) / (static_cast<double>(h1 - h0) / kTicksPerSecond);
    if (logging) {
        tend(kFlushWaitMs);
    }
    end();
    if (cpu0 < 0 || cpu1 < 0) {
        r.error = "the unit's CPU time cannot be read";
        return r;
    }
    if (!logging) {
        return r;
    }
    std::string report;
    const std::vector<meas_unit::Record> recs = meas_unit::readRecords(
        DL_BENCH_SOURCE_DIR "/tools/measdump.py", temp.root + "/meas", &report);
    r.records = recs.size();
    const int64_t from = clock.unitTicksAt(h0);
    const int64_t to = clock.unitTicksAt(h1);
    const int blocks = (channels + kPerBlock - 1) / kPerBlock;
    for (int b = 1; b <= blocks; ++b) {
        r.lost += lostSlots(meas_unit::blockStamps(recs, b), from, to);
        r.slots += (to - from) / kSlot;
    }
    if (r.records == 0) {
        r.error = "no record in the files: " + report;
    }
    return r;
}

int g_bestLossless = -1;  // the largest channel count without a lost sample, -1 none

void BM_LiveLogging(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int seconds = envInt("MEAS_BENCH_SECONDS", 10);
    for (auto _ : state) {
        const RunResult idle = runUnit(channels, false, seconds);
        if (!idle.error.empty()) {
            fail(state, "idle run: " + idle.error);
            return;
        }
        const RunResult log = runUnit(channels, true, seconds);
        if (!log.error.empty()) {
            fail(state, "logging run: " + log.error);
            return;
        }
        if (idle.cpuPct <= 0) {
            fail(state, "no CPU time of the idle unit measured");
            return;
        }
        state.counters["channels"] = channels;
        state.counters["lost"] = static_cast<double>(log.lost);
        state.counters["slots"] = static_cast<double>(log.slots);
        state.counters["lost_pct"] =
            100.0 * static_cast<double>(log.lost) / static_cast<double>(log.slots);
        state.counters["cpu_idle_pct"] = idle.cpuPct;
        state.counters["cpu_logging_pct"] = log.cpuPct;
        state.counters["cpu_ratio"] = log.cpuPct / idle.cpuPct;
        std::printf(
            "%d channels at 1 ms for %d s: %lld of %lld slots without a record (%.3f %%), "
            "%zu records in the files; CPU %.1f %% of a core logging, %.1f %% idle, ratio %.2f\n",
            channels, seconds, static_cast<long long>(log.lost), static_cast<long long>(log.slots),
            100.0 * static_cast<double>(log.lost) / static_cast<double>(log.slots), log.records,
            log.cpuPct, idle.cpuPct, log.cpuPct / idle.cpuPct);
        if (log.lost == 0) {
            g_bestLossless = std::max(g_bestLossless, channels);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RegisterBenchmark("BM_LiveLogging", BM_LiveLogging)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Apply([](benchmark::internal::Benchmark* b) {
            for (int n : channelCounts()) {
                b->Arg(n);
            }
        });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_failed) {
        if (g_bestLossless > 0) {
            std::printf(
                "channels at 1 ms logged for %d s without a lost sample: %d (largest count "
                "tried without a loss)\n",
                envInt("MEAS_BENCH_SECONDS", 10), g_bestLossless);
        } else {
            std::printf("no channel count tried was logged without a lost sample\n");
        }
    }
    return g_failed ? 1 : 0;
}
