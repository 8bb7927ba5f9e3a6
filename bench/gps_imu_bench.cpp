// NMEA sentences parsed per second on one core, beside Python's parse of the same log (split,
// checksum, fields to numbers) as a floor; and the cost of one 50 ms inertial-sensor pass (a
// 13-byte SPI transfer through the simulated controller and its interrupt task, conversion and
// publication).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inputs/gps_nmea.h"
#include "inputs/imu.h"
#include "inputs/spi.h"
#include "platform/fpga/fpga_board.h"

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

// The floor: Python parses the same sentences; its own clock times the loop.
void BM_NmeaParsePython(benchmark::State& state) {
    const int rounds = 20000;
    std::string script =
        "import time\n"
        "L=[";
    for (const std::string& s : kLog) {
        script += "'" + s + "',";
    }
    script +=
        "]\n"
        "def parse(l):\n"
        " b,_,c=l[l.rindex('$')+1:].partition('*')\n"
        " x=0\n"
        " for ch in b.encode(): x^=ch\n"
        " if x!=int(c,16): return None\n"
        " f=b.split(',')\n"
        " return [float(v) if v.replace('.','',1).isdigit() else v for v in f]\n"
        "t=time.perf_counter()\n"
        "for _ in range(" +
        std::to_string(rounds) +
        "):\n"
        " for l in L: parse(l)\n"
        "print(time.perf_counter()-t)\n";
    const std::string file = "/tmp/gps_bench_" + std::to_string(getpid()) + ".py";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    for (auto _ : state) {
        FILE* p = popen(("python3 " + file).c_str(), "r");
        double secs = 0;
        if (p == nullptr || fscanf(p, "%lf", &secs) != 1) {
            state.SkipWithError("python3 did not run");
        }
        if (p != nullptr) {
            pclose(p);
        }
        state.SetIterationTime(secs);
    }
    std::remove(file.c_str());
    state.SetItemsProcessed(state.iterations() * rounds * static_cast<int64_t>(kLog.size()));
}
BENCHMARK(BM_NmeaParsePython)->UseManualTime()->Iterations(3);

void BM_ImuPass(benchmark::State& state) {
    static const bool started = [] {
        boardReset();
        boardKnobSet("imu.accz", 1.0);
        spi_IOInit();
        imu_ini();
        return true;
    }();
    (void)started;
    for (auto _ : state) {
        imu_meas_50ms();
    }
}
BENCHMARK(BM_ImuPass);

}  // namespace

BENCHMARK_MAIN();
