// Release latency of the 1 ms raster "r1ms" in live time, measured beside cyclictest (rt-tests)
// in the same run, at the same scheduling class and with a 1 ms interval. Run by hand:
//
//   raster_latency_bench                      normal scheduling (the layer's default)
//   UNIT_RT_PRIO=1 raster_latency_bench       real-time priorities; cyclictest gets SCHED_FIFO at
//                                             the host priority of "r1ms"
//   RASTER_BENCH_SECONDS=10 ...               a shorter run (default 60 s)
//   RASTER_BENCH_UNBOUND=1 ...                the unit's tasks on every core (the process binds
//                                             its main task, and so every task, to core 1)
//
// Latency of a tick = start of the "r1ms" body that serves it - the tick's scheduled (absolute)
// time on the kernel's schedule, as cyclictest measures its wake-ups from their scheduled time.
// A tick that has no pass of its own (its give found "/BASETICK0" still full, so it merged into
// the next one, or the schedule skipped it) is a miss; its latency is the full delay until the
// pass that did its work.
#include <benchmark/benchmark.h>
#include <sched.h>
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

#include "bench/bench_main.h"
#include "bench/raster_passes.h"
#include "frame/appl_param.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

extern char** environ;

namespace {

using raster_passes::Stats;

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

// The histogram of cyclictest's run; `*ran` false when it did not run to its end (it could not
// start, was refused its scheduling class or memory lock, or measured nothing).
Stats cyclictestStats(int fd, pid_t pid, std::string* tail, bool* ran) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    const bool exited =
        waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    *ran = exited && total > 0;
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
    // RASTER_BENCH_UNBOUND=1: the unit's tasks may run on every core.
    const char* unbound = std::getenv("RASTER_BENCH_UNBOUND");
    const bool bound = !(unbound && std::strcmp(unbound, "1") == 0);

    for (auto _ : state) {
        char tmpl[] = "/tmp/raster_bench_XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("mkdtemp failed");
            return;
        }
        raster_passes::reset(seconds);
        unitRootPrepare(tmpl);
        RtpManUsr_setIndex(0);
        // A shallow log queue made first (the logging service joins it): the host's per-user
        // message-queue budget holds only a few queues of the unit's full depth.
        msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
                 nullptr);
        syslog_queue_init();
        syslog_init();
        kernelBoot(0);
        // As in the process: the main task binds itself to core 1 before it starts the rasters,
        // and the tasks it spawns keep that binding. cyclictest gets the cores the bench had.
        cpu_set_t cores;
        sched_getaffinity(0, sizeof cores, &cores);
        if (bound)
            taskCpuAffinitySet(taskIdSelf(), 2);
        rtosTickHookAdd(raster_passes::tickHook);
        if (!raster_passes::waitForRecordedTick() || !raster_initializeStep0() ||
            !raster_hookSystemRaster(RASTER_ROW_R1MS, raster_passes::body) ||
            !raster_initializeStep1()) {
            state.SkipWithError("raster start failed");
            return;
        }
        sched_setaffinity(0, sizeof cores, &cores);
        int fd = -1;
        pid_t ct = startCyclictest(seconds, rtPrio, &fd);
        std::string tail;
        bool ran = false;
        Stats c;
        if (ct >= 0) {
            c = cyclictestStats(fd, ct, &tail, &ran);  // returns after `seconds`
        } else {
            close(fd);
        }
        raster_shutdown();
        rtosTickHookRemove(raster_passes::tickHook);
        Stats tick;
        Stats r = raster_passes::rasterStats(&tick);
        kernelHalt();
        semUnlink("/BASETICK0");
        msgQUnlink(SYSLOG_QUEUE_NAME);
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
        if (!ran) {
            state.SkipWithError(ct < 0 ? "cyclictest not found (rt-tests)"
                                       : "cyclictest did not run (no samples or a failed exit)");
            return;
        }
        if (r.early > 0 || r.samples == 0) {
            state.SkipWithError("passes of the raster could not be matched with their ticks");
            return;
        }

        state.counters["r1ms_p50_us"] = r.p50;
        state.counters["r1ms_p99_us"] = r.p99;
        state.counters["r1ms_max_us"] = r.max;
        state.counters["r1ms_ticks"] = static_cast<double>(r.samples);
        state.counters["r1ms_misses"] = static_cast<double>(r.misses);
        state.counters["tick_p99_us"] = tick.p99;
        state.counters["ct_p50_us"] = c.p50;
        state.counters["ct_p99_us"] = c.p99;
        state.counters["ct_max_us"] = c.max;
        state.counters["ct_samples"] = static_cast<double>(c.samples);
        state.counters["p99_ratio"] = r.p99 / std::max(c.p99, 1.0);
        std::printf(
            "%s, %s: %d s, r1ms p50 %.1f us, p99 %.1f us, max %.1f us, %zu misses (%zu ticks); "
            "cyclictest p50 %.0f us, p99 %.0f us, max %.0f us (%zu samples); p99 ratio %.2f; "
            "tick giver p50 %.1f us, p99 %.1f us, max %.1f us\n%s",
            rtMode ? "SCHED_FIFO" : "SCHED_OTHER",
            bound ? "tasks on core 1" : "tasks on every core", seconds, r.p50, r.p99, r.max,
            r.misses, r.samples, c.p50, c.p99, c.max, c.samples, r.p99 / std::max(c.p99, 1.0),
            tick.p50, tick.p99, tick.max, tail.c_str());
    }
}

BENCHMARK(BM_RasterReleaseLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
