// NMEA sentences parsed per second on one core, beside gpsd's decoder on the same stream as the
// floor; and the cost of one 50 ms inertial-sensor pass (a
// 13-byte SPI transfer through the simulated controller and its interrupt task, conversion and
// publication).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "frame/cal_layout.h"
#include "inputs/gps_nmea.h"
#include "inputs/imu.h"
#include "inputs/spi.h"
#include "platform/fpga/fpga_board.h"
#include "platform/rtos/rtos.h"

extern char** environ;

namespace {

const std::vector<std::string> kLog = {
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
    "$GPRMC,123519.25,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*46",
    "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48",
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
    "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74",
    "$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74",
    "$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00*4D",
};

void BM_NmeaParse(benchmark::State& state) {
    nmea_info info;
    gps_nmea_data_reset(&info);
    std::vector<std::vector<char>> lines;
    for (const std::string& s : kLog) {
        lines.emplace_back(s.begin(), s.end());
        lines.back().push_back('\0');
    }
    for (auto _ : state) {
        for (auto& l : lines) {
            gps_parse(l.data(), static_cast<uint16_t>(l.size()), &info);
        }
    }
    benchmark::DoNotOptimize(info.lat);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_NmeaParse);

// The floor: gpsd's decoder (gpsdecode -d, gpsd-clients) turns the same sentences into reports.
// Its time is the child's CPU time on the stream less its CPU time on an empty stream (start-up),
// and each round of the log must come out as reports (gpsd reports a fix and a sky view per cycle
// of sentences, not per sentence).
constexpr int kRounds = 20000;

// CPU seconds of one gpsdecode run on `in`, its report lines in *lines; < 0 when it failed.
double gpsdecodeSeconds(const std::string& in, size_t* lines) {
    const std::string out = in + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char a0[] = "gpsdecode", a1[] = "-d";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, "gpsdecode", &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage ru {};
    if (!spawned || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    *lines = 0;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) {
            *lines += c == '\n';
        }
        std::fclose(f);
    }
    std::remove(out.c_str());
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void BM_NmeaParseGpsdecode(benchmark::State& state) {
    const std::string dir = "/tmp/gps_bench_" + std::to_string(getpid());
    const std::string stream = dir + ".nmea", empty = dir + ".empty";
    if (FILE* f = std::fopen(stream.c_str(), "w")) {
        for (int r = 0; r < kRounds; ++r) {
            for (const std::string& l : kLog) {
                std::fprintf(f, "%s\r\n", l.c_str());
            }
        }
        std::fclose(f);
    }
    if (FILE* f = std::fopen(empty.c_str(), "w")) {
        std::fclose(f);
    }
    const size_t sentences = kRounds * kLog.size();
    for (auto _ : state) {
        size_t lines = 0, none = 0;
        const double full = gpsdecodeSeconds(stream, &lines);
        const double startUp = gpsdecodeSeconds(empty, &none);
        if (full < 0 || startUp < 0) {
            state.SkipWithError("gpsdecode did not run (gpsd-clients)");
            break;
        }
        if (lines < static_cast<size_t>(kRounds)) {
            state.SkipWithError("gpsdecode decoded fewer sentences than it was given");
            break;
        }
        state.SetIterationTime(std::max(full - startUp, 1e-6));
    }
    std::remove(stream.c_str());
    std::remove(empty.c_str());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sentences));
}
BENCHMARK(BM_NmeaParseGpsdecode)->UseManualTime()->Iterations(3);

// Starts the sensor in a task of its own (its start-up waits on the clock), as the unit does;
// false when it did not start or a pass publishes nothing.
bool imuStarted() {
    static const bool started = [] {
        boardReset();
        boardKnobSet("imu.accz", 1.0);
        if (spi_IOInit() != 1) {
            return false;
        }
        SEM_ID done = semBCreate(SEM_Q_FIFO, 0);
        if (taskSpawn("tImuStart", 100, 0, 64 * 1024,
                      [done] {
                          imu_ini();
                          imu_meas_50ms();
                          semGive(done);
                      }) == nullptr ||
            semTake(done, 10 * sysClkRateGet()) != OK) {
            return false;
        }
        return cal_accx() == -1000 && qmx6_getComFaults() == 0;  // chip z is the unit's -x
    }();
    return started;
}

void BM_ImuPass(benchmark::State& state) {
    if (!imuStarted()) {
        state.SkipWithError("inertial sensor did not start");
        return;
    }
    for (auto _ : state) {
        imu_meas_50ms();
    }
    if (qmx6_getComFaults() != 0) {
        state.SkipWithError("inertial sensor reads failed");
    }
}
BENCHMARK(BM_ImuPass);

}  // namespace

BENCH_FAILING_MAIN()
