// Core share of an idle unit beside the floor of a 1 ms wake-up on the same host.
//
// BM_IdleUnitCoreShare runs IDLE_BENCH_ROUNDS (default 5) rounds. Each round measures, one after
// the other and in alternating order, for IDLE_BENCH_SECONDS (default 10) each:
//   - cyclictest -t1 -i1000 alone (rt-tests: one thread woken every 1 ms, the floor of any
//     program that does something every millisecond);
//   - the unit alone: the real process "rvt" on a fresh unit root made from the default
//     configuration, measured once its start-up has finished and it has settled.
// The share of a process is its CPU time (every thread, from /proc/<pid>/task/*/schedstat) over
// the wall time. The counters are the medians of both shares, their ratio, the spread of the
// per-round ratios and the host's load (1-minute average) while it ran; the unit's threads that
// cost most are printed with their wake-ups per second. A side that cannot run fails the
// benchmark.
//
//   IDLE_BENCH_ROUNDS=3 IDLE_BENCH_SECONDS=5 idle_unit_bench
//   RVT_BINARY=/path/to/other/rvt idle_unit_bench     another build of the unit
//   IDLE_BENCH_CT_CORE=1 idle_unit_bench              cyclictest bound to that core (the unit's
//                                                     1 ms tasks run on cores 0 and 1, which
//                                                     every unit on the host shares)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/proc_cpu.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

int envInt(const char* name, int def) {
    const char* s = std::getenv(name);
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : def;
}

double monoSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double loadAverage() {
    double l = -1;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

struct Sample {
    std::string error;  // empty when the side ran through the whole interval
    double sharePct = 0;
    double load = 0;
    std::vector<ThreadCpu> before, after;
    double seconds = 0;
};

// Measures pid for `seconds`: its share of one core over the interval.
void measure(pid_t pid, int seconds, Sample* s) {
    const double l0 = loadAverage();
    s->before = procThreads(pid);
    const double w0 = monoSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    s->after = procThreads(pid);
    const double w1 = monoSeconds();
    s->seconds = w1 - w0;
    s->load = (l0 + loadAverage()) / 2;
    if (s->before.empty() || s->after.empty()) {
        s->error = "its threads cannot be read (it ended)";
        return;
    }
    s->sharePct =
        100.0 * static_cast<double>(procCpuNs(s->after) - procCpuNs(s->before)) * 1e-9 / s->seconds;
}

Sample runCyclictest(int seconds) {
    Sample s;
    std::vector<std::string> args = {"/usr/bin/cyclictest", "-q", "-m", "-t", "1", "-i", "1000"};
    if (const char* core = std::getenv("IDLE_BENCH_CT_CORE")) {
        args.insert(args.end(), {"-a", core});
    }
    Child c = spawn(args, {}, Output::StdoutAndStderr);
    if (c.pid <= 0) {
        s.error = "cyclictest (rt-tests) cannot be started";
        return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past its set-up
    measure(c.pid, seconds, &s);
    kill(c.pid, SIGINT);  // its ordinary end: it prints its summary and exits 0
    std::string out;
    while (readSome(c.out, &out, 5000)) {
    }
    close(c.out);
    const std::optional<int> st = waitOrKill(c.pid, 5000);
    if (s.error.empty() && (!st || exitCode(*st) != 0)) {
        s.error = "cyclictest did not run (exit " + std::to_string(st ? exitCode(*st) : -1) +
                  "): " + out.substr(0, 300);
    }
    if (s.error.empty() && s.sharePct <= 0) {
        s.error = "cyclictest used no CPU time";
    }
    if (!s.error.empty()) {
        s.error = "cyclictest: " + s.error;
    }
    return s;
}

std::string unitBinary() {
    const char* s = std::getenv("RVT_BINARY");
    return s != nullptr ? s : DL_RVT_BINARY;
}

Sample runUnit(int seconds) {
    Sample s;
    TempRoot temp("dl_idle");
    // A user of its own when we are root, so that its queues fit the per-user queue budget
    // beside other units of the host.
    SpawnExtras extras;
    extras.uid = isolatedUid();
    chownTree(temp.parent, extras.uid);
    Child c = spawnWith({unitBinary(), "0"}, {"UNIT_ROOT=" + temp.root, "UNIT_MQ_DEPTH_MAX=64"},
                        Output::StdoutAndStderr, extras);
    if (c.pid <= 0) {
        s.error = "the unit cannot be started";
        return s;
    }
    // Its output is read on the side, so that a full pipe never stalls its log drain.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string sink;
        while (!done.load() || readSome(c.out, &sink, 0)) {
            readSome(c.out, &sink, 50);
            sink.clear();
        }
    });
    int status = 0;
    const bool ended = waitStartup(c.pid, temp.root, 0, 60000, 20, &status);
    if (ended || readLog(temp.root).find("Startup rvt: took") == std::string::npos) {
        s.error = ended ? "the unit ended during its start-up"
                        : "the unit did not finish its start-up within 60 s";
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up work runs out
        measure(c.pid, seconds, &s);
        if (s.error.empty() && waitpid(c.pid, &status, WNOHANG) == c.pid) {
            s.error = "it ended while it was measured";
        }
        if (!s.error.empty()) {
            s.error = "the unit: " + s.error;
        }
    }
    if (!ended) {
        kill(c.pid, SIGKILL);
        waitOrKill(c.pid, 60000, 5);
    }
    done.store(true);
    reader.join();
    close(c.out);
    removeUnitObjects(temp.root);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The unit's threads that cost most in one interval, by name (threads of one name summed).
void printThreads(const Sample& s) {
    struct Sum {
        uint64_t ns = 0, wakes = 0, preempt = 0;
    };
    std::map<std::string, Sum> by;
    auto add = [&by](const std::vector<ThreadCpu>& v, int sign) {
        for (const ThreadCpu& t : v) {
            Sum& x = by[t.name];
            x.ns += static_cast<uint64_t>(sign) * t.cpuNs;
            x.wakes += static_cast<uint64_t>(sign) * t.wakes;
            x.preempt += static_cast<uint64_t>(sign) * t.preempt;
        }
    };
    add(s.after, 1);
    add(s.before, -1);
    std::vector<std::pair<std::string, Sum>> v(by.begin(), by.end());
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
    std::printf("unit threads (%zu), the costliest:\n", s.after.size());
    for (size_t i = 0; i < v.size() && i < 12; ++i) {
        std::printf("  %-20s %5.2f %%  %7.1f wake-ups/s  %6.1f preemptions/s\n", v[i].first.c_str(),
                    100.0 * static_cast<double>(v[i].second.ns) * 1e-9 / s.seconds,
                    static_cast<double>(v[i].second.wakes) / s.seconds,
                    static_cast<double>(v[i].second.preempt) / s.seconds);
    }
}

void BM_IdleUnitCoreShare(benchmark::State& state) {
    const int rounds = envInt("IDLE_BENCH_ROUNDS", 5);
    const int seconds = envInt("IDLE_BENCH_SECONDS", 10);
    std::vector<double> unit, ct, ratio, load;
    Sample last;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            Sample u, c;
            if (r % 2 == 0) {
                c = runCyclictest(seconds);
                u = runUnit(seconds);
            } else {
                u = runUnit(seconds);
                c = runCyclictest(seconds);
            }
            const std::string error = !c.error.empty() ? c.error : u.error;
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::printf(
                "round %d: unit %.2f %% (load %.1f), cyclictest %.2f %% (load %.1f), "
                "ratio %.2f\n",
                r + 1, u.sharePct, u.load, c.sharePct, c.load, u.sharePct / c.sharePct);
            std::fflush(stdout);
            unit.push_back(u.sharePct);
            ct.push_back(c.sharePct);
            ratio.push_back(u.sharePct / c.sharePct);
            load.push_back(u.load);
            load.push_back(c.load);
            last = std::move(u);
        }
    }
    printThreads(last);
    const auto [rmin, rmax] = std::minmax_element(ratio.begin(), ratio.end());
    const auto [lmin, lmax] = std::minmax_element(load.begin(), load.end());
    state.counters["unit_pct"] = median(unit);
    state.counters["cyclictest_pct"] = median(ct);
    state.counters["ratio"] = median(unit) / median(ct);
    state.counters["ratio_min"] = *rmin;
    state.counters["ratio_max"] = *rmax;
    state.counters["load"] = median(load);
    std::printf(
        "idle unit %.2f %% of a core against cyclictest -t1 -i1000 %.2f %% (medians of %d rounds "
        "of %d s): %.2f x (per round %.2f..%.2f), host load %.1f (%.1f..%.1f)\n",
        median(unit), median(ct), rounds, seconds, median(unit) / median(ct), *rmin, *rmax,
        median(load), *lmin, *lmax);
}
BENCHMARK(BM_IdleUnitCoreShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
