// Core share of an idle unit beside the floor of a 1 ms wake-up on the same host.
//
// BM_IdleUnitCoreShare runs IDLE_BENCH_ROUNDS (default 5) rounds. Each round measures, one after
// the other and in alternating order, for IDLE_BENCH_SECONDS (default 10) each:
//   - cyclictest -t1 -i1000 alone (rt-tests: one thread woken every 1 ms, the floor of any
//     program that does something every millisecond);
//   - the unit alone: the real process "rvt" on a fresh unit root made from the default
//     configuration, in the environment scripts/run.sh gives it (logging running, the queue
//     caps, a simulated CAN bus), measured once its start-up has finished and it has settled.
// The share of a process is its CPU time (every thread, from /proc/<pid>/task/*/schedstat) over
// the wall time; its wake-ups are the voluntary context switches of its threads. The counters are
// the medians of the shares and wake-ups, the ratio of the shares, the spread of the per-round
// ratios and the host's load (1-minute average) while it ran; the unit's threads that cost most
// are printed with their wake-ups per second. The CPU per wake-up of each side and the ratio of
// the wake-ups show how much of the figure is the number of wake-ups and how much their cost.
// A side that cannot run fails the benchmark.
//
//   IDLE_BENCH_ROUNDS=3 IDLE_BENCH_SECONDS=5 idle_unit_bench
//   RVT_BINARY=/path/to/other/rvt idle_unit_bench     another build of the unit
//   RVT_BASELINE_BINARY=/path/to/old/rvt ...          also that build in every round, in turn
//                                                     with the others (a before/after pair)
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
#include <functional>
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

Sample runUnit(const std::string& binary, int seconds) {
    Sample s;
    TempRoot temp("dl_idle");
    // A user of its own when we are root, so that its queues fit the per-user queue budget
    // beside other units of the host.
    SpawnExtras extras;
    extras.uid = isolatedUid();
    chownTree(temp.parent, extras.uid);
    // The unit as scripts/run.sh starts it: logging running on a synchronised time-sync core,
    // the queue caps of the run command and a simulated CAN bus (of its own, not the run
    // command's, so that a unit of the developer's is not disturbed).
    const std::vector<std::string> env{
        "UNIT_ROOT=" + temp.root, "UNIT_MQ_DEPTH_MAX=128", "UNIT_TSYN_STATE=3",
        "UNIT_HMEIO_DEPTH_MAX=16",
        "UNIT_CAN_BUS=udp:" + std::to_string(31000 + static_cast<unsigned>(getpid()) % 1000)};
    Child c = spawnWith({binary, "0"}, env, Output::StdoutAndStderr, extras);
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

// Wake-ups per second of a process over a sample: the voluntary context switches of all its
// threads (each one sleep and one wake).
double wakeupsPerSecond(const Sample& s) {
    uint64_t before = 0, after = 0;
    for (const ThreadCpu& t : s.before) {
        before += t.wakes;
    }
    for (const ThreadCpu& t : s.after) {
        after += t.wakes;
    }
    return static_cast<double>(after - before) / s.seconds;
}

// The samples of one side (cyclictest, the unit, the baseline unit) over the rounds.
struct Side {
    std::string name;
    std::function<Sample(int)> run;
    std::vector<double> share, wakeups, load;
    Sample last;
};

std::string spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char t[64];
    std::snprintf(t, sizeof t, "%.2f..%.2f", *lo, *hi);
    return t;
}

void BM_IdleUnitCoreShare(benchmark::State& state) {
    const int rounds = envInt("IDLE_BENCH_ROUNDS", 5);
    const int seconds = envInt("IDLE_BENCH_SECONDS", 10);
    std::vector<Side> sides;
    sides.push_back({"cyclictest", runCyclictest, {}, {}, {}, {}});
    sides.push_back({"unit", [](int sec) { return runUnit(unitBinary(), sec); }, {}, {}, {}, {}});
    if (const char* base = std::getenv("RVT_BASELINE_BINARY")) {
        const std::string b = base;
        sides.push_back({"baseline", [b](int sec) { return runUnit(b, sec); }, {}, {}, {}, {}});
    }
    std::vector<double> ratio, baseRatio, load;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            // The order turns from round to round, so that no side always runs first.
            std::printf("round %d:", r + 1);
            for (size_t k = 0; k < sides.size(); ++k) {
                Side& sd = sides[(k + static_cast<size_t>(r)) % sides.size()];
                Sample smp = sd.run(seconds);
                if (!smp.error.empty()) {
                    state.SkipWithError(smp.error.c_str());
                    return;
                }
                sd.share.push_back(smp.sharePct);
                sd.wakeups.push_back(wakeupsPerSecond(smp));
                sd.load.push_back(smp.load);
                load.push_back(smp.load);
                std::printf(" %s %.2f %% (%.0f wake-ups/s, load %.1f)", sd.name.c_str(),
                            smp.sharePct, sd.wakeups.back(), smp.load);
                sd.last = std::move(smp);
            }
            ratio.push_back(sides[1].share.back() / sides[0].share.back());
            if (sides.size() > 2) {
                baseRatio.push_back(sides[2].share.back() / sides[0].share.back());
            }
            std::printf("; unit/cyclictest %.2f\n", ratio.back());
            std::fflush(stdout);
        }
    }
    printThreads(sides[1].last);
    const double ct = median(sides[0].share), unit = median(sides[1].share);
    state.counters["unit_pct"] = unit;
    state.counters["cyclictest_pct"] = ct;
    state.counters["ratio"] = unit / ct;
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["unit_wakeups_s"] = median(sides[1].wakeups);
    state.counters["load"] = median(load);
    // CPU per wake-up in microseconds: the share (per cent of a core) over the wake-ups per second.
    const double unitPerWake = unit * 1e4 / median(sides[1].wakeups);
    const double ctPerWake = ct * 1e4 / median(sides[0].wakeups);
    state.counters["unit_us_per_wakeup"] = unitPerWake;
    state.counters["cyclictest_us_per_wakeup"] = ctPerWake;
    std::printf(
        "idle unit %.2f %% of a core (%.0f wake-ups/s) against cyclictest -t1 -i1000 %.2f %% "
        "(%.0f wake-ups/s), medians of %d rounds of %d s: %.2f x (per round %s), host load %.1f "
        "(%s)\n",
        unit, median(sides[1].wakeups), ct, median(sides[0].wakeups), rounds, seconds, unit / ct,
        spread(ratio).c_str(), median(load), spread(load).c_str());
    std::printf(
        "CPU per wake-up: unit %.1f us, cyclictest %.1f us (%.2f x); wake-ups %.2f x "
        "cyclictest's\n",
        unitPerWake, ctPerWake, unitPerWake / ctPerWake,
        median(sides[1].wakeups) / median(sides[0].wakeups));
    if (sides.size() > 2) {
        const double base = median(sides[2].share);
        state.counters["baseline_pct"] = base;
        state.counters["baseline_ratio"] = base / ct;
        state.counters["baseline_wakeups_s"] = median(sides[2].wakeups);
        std::printf(
            "baseline unit %.2f %% of a core (%.0f wake-ups/s): %.2f x cyclictest (per round "
            "%s); the unit takes %.2f x the baseline's share\n",
            base, median(sides[2].wakeups), base / ct, spread(baseRatio).c_str(), unit / base);
    }
}
BENCHMARK(BM_IdleUnitCoreShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
