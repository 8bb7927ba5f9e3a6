// Release latency of the 1 ms raster "r1ms" in live time, measured beside cyclictest (rt-tests)
// in the same run, at the same scheduling class and with a 1 ms interval. Run by hand:
//
//   raster_latency_bench                      normal scheduling (the layer's default)
//   UNIT_RT_PRIO=1 raster_latency_bench       real-time priorities; cyclictest gets SCHED_FIFO at
//                                             the host priority of "r1ms"
//   RASTER_BENCH_SECONDS=10 ...               a shorter run (default 60 s)
//
// Latency of a pass = start of the body - the base tick's scheduled time. The kernel's base tick
// runs on an absolute 1 ms schedule; its phase is taken from the earliest wake of the tick thread
// (a tick hook), so the figures leave out that thread's smallest wake-up latency (a few us).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

extern char** environ;

namespace {

constexpr int64_t kTickNs = 1000000;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::vector<int64_t> g_body;
std::atomic<size_t> g_bodyN{0};
std::vector<int64_t> g_hook;
std::atomic<size_t> g_hookN{0};

void benchBody(int) {
    const int64_t t = nowNs();
    const size_t n = g_bodyN.load(std::memory_order_relaxed);
    if (n < g_body.size()) {
        g_body[n] = t;
        g_bodyN.store(n + 1, std::memory_order_relaxed);
    }
}

void tickHook(uint64_t) {
    const int64_t t = nowNs();
    const size_t n = g_hookN.load(std::memory_order_relaxed);
    if (n < g_hook.size()) {
        g_hook[n] = t;
        g_hookN.store(n + 1, std::memory_order_relaxed);
    }
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    size_t samples = 0;
};

Stats fromSorted(std::vector<double>& v) {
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

// Latencies in us of the r1ms passes against the base tick's schedule; *tick gets those of the
// tick thread itself (its wake after giving "/BASETICK0").
Stats rasterStats(Stats* tick) {
    const size_t nh = g_hookN.load();
    const size_t nb = g_bodyN.load();
    if (nh == 0 || nb == 0)
        return {};
    // Schedule origin: the earliest wake of the tick thread, tick k at origin + k ms.
    int64_t origin = g_hook[0];
    for (size_t k = 0; k < nh; ++k)
        origin = std::min(origin, g_hook[k] - static_cast<int64_t>(k) * kTickNs);
    // Pass j was released by some tick k_j at or before its start, and each pass by a later
    // tick than the pass before it (ticks may merge when the notifier is late, passes never do).
    // The latest assignment that meets both gives the smallest latencies the run allows.
    std::vector<int64_t> k(nb);
    for (size_t j = nb; j-- > 0;) {
        const int64_t latest = (g_body[j] - origin) / kTickNs;
        k[j] = j + 1 < nb ? std::min(latest, k[j + 1] - 1) : latest;
    }
    std::vector<double> hookLat;
    hookLat.reserve(nh);
    for (size_t j = 0; j < nh; ++j) {
        hookLat.push_back(
            static_cast<double>(g_hook[j] - origin - static_cast<int64_t>(j) * kTickNs) / 1000.0);
    }
    *tick = fromSorted(hookLat);
    std::vector<double> lat;
    lat.reserve(nb);
    for (size_t j = 0; j < nb; ++j) {
        lat.push_back(static_cast<double>(g_body[j] - (origin + k[j] * kTickNs)) / 1000.0);
    }
    return fromSorted(lat);
}

// Runs cyclictest for `seconds` with a histogram; its latencies in us.
pid_t startCyclictest(int seconds, int rtPrio, int* outFd) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<std::string> args = {
        "cyclictest", "-q",   "-m", "-t", "1", "-i", "1000", "-D", std::to_string(seconds),
        "-h",         "20000"};
    if (rtPrio > 0) {
        args.push_back("-p");
        args.push_back(std::to_string(rtPrio));
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "cyclictest", &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    *outFd = fds[0];
    return pid;
}

Stats cyclictestStats(int fd, pid_t pid, std::string* tail) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Histogram lines "<us> <count>"; comment lines start with '#'.
    std::vector<std::pair<int, uint64_t>> hist;
    uint64_t total = 0;
    double maxLat = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("# Max Latencies:", 0) == 0) {
            maxLat = std::strtod(line.c_str() + 16, nullptr);
            *tail += line + "\n";
        } else if (line.rfind("# Min", 0) == 0 || line.rfind("# Avg", 0) == 0 ||
                   line.rfind("# Histogram Overflows", 0) == 0) {
            *tail += line + "\n";
        } else if (!line.empty() && line[0] != '#') {
            int us = 0;
            unsigned long long cnt = 0;
            if (std::sscanf(line.c_str(), "%d %llu", &us, &cnt) == 2 && cnt > 0) {
                hist.emplace_back(us, cnt);
                total += cnt;
            }
        }
    }
    Stats s;
    s.samples = total;
    s.max = maxLat;
    uint64_t acc = 0;
    bool have50 = false;
    for (const auto& [us, cnt] : hist) {
        acc += cnt;
        if (!have50 && acc * 2 >= total) {
            s.p50 = us;
            have50 = true;
        }
        if (acc * 100 >= total * 99) {
            s.p99 = us;
            break;
        }
    }
    return s;
}

void BM_RasterReleaseLatency(benchmark::State& state) {
    const char* sec = std::getenv("RASTER_BENCH_SECONDS");
    const int seconds = sec ? std::max(1, std::atoi(sec)) : 60;
    const char* rt = std::getenv("UNIT_RT_PRIO");
    const bool rtMode = rt && std::strcmp(rt, "1") == 0;
    // Host priority of "r1ms" (priority 29) in the layer's real-time mode.
    const int rtPrio = rtMode ? 99 - (29 * 98) / 255 : 0;

    for (auto _ : state) {
        char tmpl[] = "/tmp/raster_bench_XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        const size_t cap = static_cast<size_t>(seconds + 5) * 1000;
        g_body.assign(cap, 0);
        g_hook.assign(cap, 0);
        unitRootPrepare(tmpl);
        RtpManUsr_setIndex(0);
        // A shallow log queue made first (the logging service joins it): the host's per-user
        // message-queue budget holds only a few queues of the unit's full depth.
        msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
                 nullptr);
        syslog_queue_init();
        syslog_init();
        kernelBoot(0);
        rtosTickHookAdd(tickHook);
        if (!raster_initializeStep0() || !raster_hookSystemRaster(RASTER_ROW_R1MS, benchBody) ||
            !raster_initializeStep1()) {
            state.SkipWithError("raster start failed");
            return;
        }
        int fd = -1;
        pid_t ct = startCyclictest(seconds, rtPrio, &fd);
        if (ct < 0) {
            state.SkipWithError("cyclictest not found (rt-tests)");
            return;
        }
        std::string tail;
        Stats c = cyclictestStats(fd, ct, &tail);  // returns after `seconds`
        raster_shutdown();
        rtosTickHookRemove(tickHook);
        Stats tick;
        Stats r = rasterStats(&tick);
        kernelHalt();
        semUnlink("/BASETICK0");
        msgQUnlink(SYSLOG_QUEUE_NAME);
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);

        state.counters["r1ms_p50_us"] = r.p50;
        state.counters["r1ms_p99_us"] = r.p99;
        state.counters["r1ms_max_us"] = r.max;
        state.counters["r1ms_passes"] = static_cast<double>(r.samples);
        state.counters["tick_p99_us"] = tick.p99;
        state.counters["ct_p50_us"] = c.p50;
        state.counters["ct_p99_us"] = c.p99;
        state.counters["ct_max_us"] = c.max;
        state.counters["ct_samples"] = static_cast<double>(c.samples);
        std::printf(
            "%s: %d s, r1ms p50 %.1f us, p99 %.1f us, max %.1f us (%zu passes); "
            "cyclictest p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples); base-tick thread "
            "p50 %.1f us, p99 %.1f us, max %.1f us\n%s",
            rtMode ? "SCHED_FIFO" : "SCHED_OTHER", seconds, r.p50, r.p99, r.max, r.samples, c.p50,
            c.p99, c.max, c.samples, tick.p50, tick.p99, tick.max, tail.c_str());
    }
}

BENCHMARK(BM_RasterReleaseLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
