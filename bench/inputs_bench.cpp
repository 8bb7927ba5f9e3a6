// Cost of the input sampling.
//
// BM_SamplingPass: one 1 ms sampling pass (five analog channels filtered and unfiltered, four
// speed channels, the ring write) and the soft scheduler's work for that slot (ten rasters due
// on slot 0 and by period later, no computed channels, no measurement lists), in ns per pass.
// Its baseline, BM_SemaphoreHandoff, is a slot handed to another task through a counting
// semaphore and back: the least that handing one slot from a task to another costs.
//
// BM_UnitCoreShare: the whole unit running live (the real process "rvt" on a temporary unit
// root, every input sampled every 1 ms) for INPUTS_BENCH_SECONDS (default 10) seconds; the
// counter "core_share_pct" is its CPU time over the wall time in per cent, "input_tasks_pct" that
// of the sampling task "r_rvtInput" and the soft scheduler "r_tAWM_SS" alone. With
// RVT_BASELINE_BINARY naming a build of the unit without the inputs, BM_UnitCoreShareBaseline
// runs that one in the same way in the same run, and the difference is the share the inputs
// add.
//
//   inputs_bench [--benchmark_filter=...]
//   RVT_BASELINE_BINARY=/path/to/old/rvt INPUTS_BENCH_SECONDS=20 inputs_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/proc_cpu.h"
#include "inputs/adc.h"
#include "inputs/adc_test_seams.h"
#include "inputs/device_sens.h"
#include "inputs/digital_io.h"
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"
#include "inputs/rotspeed.h"
#include "platform/fpga/fpga_board.h"
#include "platform/rtos/rtos.h"

extern char** environ;

namespace {

void startInputs() {
    static const bool started = [] {
        pin_cfg_t r{};
        PinConfig::initDefault(r);
        r.revEnabled[0] = 1;
        pinConfig_setRecordForTest(r);
        gpio_ini();
        power_rvt_1ms();
        adc_init();
        RotationalSpeed_Init();
        adc_sched_begin();
        for (int i = 0; i < 5; ++i) {
            boardKnobSet(("ana0" + std::to_string(i + 1)).c_str(), 1.0 + i);
        }
        boardKnobSet("rev01", 200.0);
        return true;
    }();
    (void)started;
}

void BM_SamplingPass(benchmark::State& state) {
    startInputs();
    for (auto _ : state) {
        adc_sample_pass();
        adc_sched_step(NO_WAIT);
    }
    benchmark::DoNotOptimize(adc_data.adc_fil[0][0]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SamplingPass);

// A slot handed to a task waiting on a counting semaphore and handed back to this one: two
// hand-offs between tasks per iteration, each a wake-up of the other task (items: hand-offs).
void BM_SemaphoreHandoff(benchmark::State& state) {
    SEM_ID to = semCCreate(SEM_Q_PRIORITY, 0);
    SEM_ID back = semCCreate(SEM_Q_PRIORITY, 0);
    SEM_ID done = semBCreate(SEM_Q_FIFO, 0);
    std::atomic<bool> stop{false};
    TASK_ID peer = taskSpawn("tBenchPeer", 100, 0, 64 * 1024, [&] {
        while (semTake(to, WAIT_FOREVER) == OK && !stop.load()) {
            semGive(back);
        }
        semGive(done);
    });
    if (to == nullptr || back == nullptr || done == nullptr || peer == nullptr) {
        state.SkipWithError("no semaphores or peer task");
        return;
    }
    bool lost = false;
    for (auto _ : state) {
        semGive(to);
        if (semTake(back, 5 * sysClkRateGet()) != OK) {
            lost = true;
            break;
        }
    }
    stop = true;
    semGive(to);
    semTake(done, 5 * sysClkRateGet());
    semDelete(to);
    semDelete(back);
    semDelete(done);
    if (lost) {
        state.SkipWithError("the peer task did not hand the slot back");
        return;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SemaphoreHandoff);

// CPU seconds of the process's sampling task and soft scheduler, from /proc.
double inputTaskSeconds(pid_t pid) {
    double sum = 0;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
        std::string comm;
        std::getline(std::ifstream(t.path() / "comm"), comm);
        if (comm != "r_rvtInput" && comm != "r_tAWM_SS") {
            continue;
        }
        std::string line;
        std::getline(std::ifstream(t.path() / "stat"), line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) {
                sum += std::stod(field);
            }
        }
    }
    return sum / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double wallSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Runs a unit binary live on a fresh unit root; the CPU share in per cent after its start-up, of
// the whole process and (*tasks) of its sampling task and soft scheduler.
double unitShare(const std::string& binary, int seconds, double* tasks) {
    char tmpl[] = "/tmp/inputs_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        return -1;
    }
    const std::string root = std::string(dir) + "/unit";
    const std::string envRoot = "UNIT_ROOT=" + root;
    std::vector<std::string> envStore{envRoot, "UNIT_MQ_DEPTH_MAX=64"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("UNIT_ROOT=", 0) != 0) {
            envStore.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& s : envStore) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string b = binary, app = "0";
    char* argv[] = {b.data(), app.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    double share = -1;
    if (rc == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up
        const double c0 = procCpuSeconds(pid), t0 = inputTaskSeconds(pid), w0 = wallSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double c1 = procCpuSeconds(pid), t1 = inputTaskSeconds(pid), w1 = wallSeconds();
        share = 100.0 * (c1 - c0) / (w1 - w0);
        *tasks = 100.0 * (t1 - t0) / (w1 - w0);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return share;
}

int benchSeconds() {
    const char* s = std::getenv("INPUTS_BENCH_SECONDS");
    const int n = s != nullptr ? std::atoi(s) : 10;
    return n > 0 ? n : 10;
}

std::string unitBinary() {
    const char* s = std::getenv("RVT_BINARY");
    return s != nullptr ? s : DL_RVT_BINARY;
}

void runShare(benchmark::State& state, const std::string& binary) {
    double share = -1, tasks = 0;
    for (auto _ : state) {
        share = unitShare(binary, benchSeconds(), &tasks);
    }
    if (share < 0) {
        state.SkipWithError(("cannot run " + binary).c_str());
        return;
    }
    state.counters["core_share_pct"] = share;
    state.counters["input_tasks_pct"] = tasks;
}

void BM_UnitCoreShare(benchmark::State& state) {
    runShare(state, unitBinary());
}
BENCHMARK(BM_UnitCoreShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UnitCoreShareBaseline(benchmark::State& state) {
    const char* base = std::getenv("RVT_BASELINE_BINARY");
    if (base == nullptr) {
        state.SkipWithError("RVT_BASELINE_BINARY not set");
        return;
    }
    runShare(state, base);
}
BENCHMARK(BM_UnitCoreShareBaseline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
