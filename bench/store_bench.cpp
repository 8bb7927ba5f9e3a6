// The logging pipeline end to end: records of two blocks go through the file store, the
// pretrigger, the back end and the internal drive writer into files on "meas:".
//
//   BM_StoreWriteRate   the pipeline's sustained rate, measured twice against a baseline of the
//                       same work in the same run, the rounds taking turns (medians of
//                       STORE_BENCH_ROUNDS, default 5):
//                       - records: records/s handed to the file store, over the time until the
//                         last file is closed and flushed, beside a plain writer that fwrites the
//                         same records into one file of the same folder without a sync
//                         (records_ratio);
//                       - drive: the bytes the pipeline puts on the drive (the records packed
//                         about 8:1, with the files' headers) per second, beside dd writing as
//                         many bytes into the same folder with conv=fsync, as the writer syncs
//                         (drive_ratio);
//                       and the share of the time spent storing records (the rest is the drain
//                       after the last one).
//   BM_RasterWhileLogging  release latency of the 1 ms raster "r1ms" seen from outside: every
//                       scheduled tick against the start of the pass that served it, a tick
//                       without a pass of its own counted as a miss (bench/raster_passes.h), in
//                       windows idle and with a task logging at full rate taking turns, every
//                       task on core 1 as in the process; ratio = p99 logging / p99 idle, load
//                       the host's median load at the windows' ends.
//                       UNIT_RT_PRIO=1 gives the tasks their real-time priorities.
// A benchmark that cannot run reports an error and the program exits with status 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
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

#include "bench/awm_bench_unit.h"
#include "bench/bench_stats.h"
#include "bench/raster_passes.h"
#include "bus/bus_wire.h"
#include "compute/lapoutfra.h"
#include "frame/raster.h"
#include "logging/cfg_system.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t kChannels = 40;
constexpr uint32_t kRecord = 4 + 4 * kChannels;  // 164 bytes, as the logging bench
const MeasAppStore_Descr kDescr[2] = {{1, kRecord}, {2, kRecord}};
constexpr uint32_t kLapRecords = 20000;  // a new file every 20000 records of each block

MeasAppStore_Slot g_slot;
MeasAppStore_Block g_blocks[2];

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool setUp() {
    awm_bench::prepareProcess();
    static bool once = [] {
        LapOutFra_init();
        LapOutFraState s{};
        LapOutFra_getState(&s);
        LapOutFra_initLapOutCnt(s.lap, s.outing);
        MeasAppStore_init();
        MeasAppStorePeers p{};
        p.slotOf = [](int index) { return index == 0 ? &g_slot : nullptr; };
        MeasAppStore_setPeers(p);
        return true;
    }();
    (void)once;
    std::filesystem::create_directories(driveFolder("meas:"));
    strcpy(cfg_meas[0].target_drive, "meas:");
    strcpy(cfg_meas[0].copy_drive, "");
    g_slot = MeasAppStore_Slot{};
    g_slot.pipeline = meas_app_PreTrigInit(0, 0.0f);
    g_slot.numBlocks = 2;
    g_slot.descr = kDescr;
    g_slot.descrCount = 2;
    for (int i = 0; i < 2; i++) {
        g_blocks[i] = MeasAppStore_Block{};
        g_blocks[i].slot = &g_slot;
        g_blocks[i].isData = 1;
        g_blocks[i].blkId = kDescr[i].blkId;
        g_blocks[i].recSize = kRecord;
        if (MeasAppStore_initData(&g_blocks[i], 64, 4096, kRecord, 1, 0, 0, 0) != 0) {
            return false;
        }
    }
    return g_slot.pipeline != MEAS_PRETRIG_NONE;
}

void tearDown() {
    for (MeasAppStore_Block& b : g_blocks) {
        meas_app_close_file(&b, SB_PERIOD);
    }
    while (!meas_app_PreTrigIsOfflineDataFlushed()) {
        taskDelay(1);
    }
    meas_app_PreTrigDelete(g_slot.pipeline);
    for (MeasAppStore_Block& b : g_blocks) {
        MeasAppStore_deinitData(&b);
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(driveFolder("meas:"), ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove(e.path(), ec);
    }
}

// Slowly changing channel values, as a logged car gives them: channel c of record n holds
// (n / (c + 1)) * (c + 3), kept by counting so that making the records costs next to nothing
// beside the pipeline that is measured.
struct RecordMaker {
    uint32_t quotient[kChannels] = {};
    uint32_t remainder[kChannels] = {};
    uint8_t rec[kRecord] = {};

    RecordMaker() {
        for (uint32_t c = 0; c < kChannels; ++c) {
            bus_put32(rec + 4 + 4 * c, 0);
        }
    }
    // The next record, with time stamp ts.
    const uint8_t* next(uint32_t ts) {
        bus_put32(rec, ts);
        for (uint32_t c = 0; c < kChannels; ++c) {
            bus_put32(rec + 4 + 4 * c, quotient[c] * (c + 3));
            if (++remainder[c] == c + 1) {
                remainder[c] = 0;
                ++quotient[c];
            }
        }
        return rec;
    }
};

// Stores n records of each block; returns the next time stamp.
uint32_t logRecords(uint32_t ts, uint32_t n, uint16_t* lap) {
    RecordMaker maker;
    for (uint32_t i = 0; i < n; i++) {
        ts += 10;
        const uint8_t* rec = maker.next(ts);
        for (MeasAppStore_Block& b : g_blocks) {
            b.lastTs = ts;
            meas_app_store_block(&b, rec);
        }
        if ((i + 1) % kLapRecords == 0) {
            LapOutFra_setLapOutCnt(++*lap, 1, ts + 5);
        }
    }
    return ts;
}

uint64_t folderBytes(const std::string& folder) {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        n += e.file_size(ec);
    }
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

// One pass of the pipeline: seconds until the last file is closed and flushed, of which the
// records took producerS to go in; the file bytes written.
bool pipelineRound(uint32_t records, double* seconds, double* producerS, uint64_t* bytes) {
    if (!setUp()) {
        return false;
    }
    const std::string folder = driveFolder("meas:");
    uint16_t lap = 1;
    const int64_t t0 = nowNs();
    logRecords(1000, records, &lap);
    const int64_t t1 = nowNs();
    for (MeasAppStore_Block& b : g_blocks) {
        meas_app_close_file(&b, SB_PERIOD);
    }
    while (!meas_app_PreTrigIsOfflineDataFlushed()) {
        taskDelay(1);
    }
    *seconds = static_cast<double>(nowNs() - t0) / 1e9;
    *producerS = static_cast<double>(t1 - t0) / 1e9;
    *bytes = folderBytes(folder);
    tearDown();
    return true;
}

// dd of bytes (in 64 KiB blocks) into the folder; its MB/s, or 0 when it failed.
double ddRound(const std::string& folder, uint64_t bytes) {
    const uint64_t blocks = std::max<uint64_t>(1, bytes / 65536);
    const std::string cmd =
        "dd if=/dev/zero of=" + folder +
        "/dd.bin bs=65536 conv=fsync status=none count=" + std::to_string(blocks);
    const int64_t d0 = nowNs();
    const int rc = std::system(cmd.c_str());
    const double s = static_cast<double>(nowNs() - d0) / 1e9;
    std::filesystem::remove(folder + "/dd.bin");
    return rc == 0 ? static_cast<double>(blocks * 65536) / 1e6 / s : 0;
}

// The same records as the pipeline gets, fwrite one after the other into one file of the
// folder and flushed at the end, without a sync (a plain writer of the records); its seconds, or 0
// when a write failed.
double fwriteRound(const std::string& folder, uint32_t records) {
    const std::string path = folder + "/fwrite.bin";
    const int64_t t0 = nowNs();
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    RecordMaker maker;
    uint32_t ts = 1000;
    for (uint32_t i = 0; ok && i < records; i++) {
        ts += 10;
        const uint8_t* rec = maker.next(ts);
        ok = std::fwrite(rec, kRecord, 1, f) == 1 && std::fwrite(rec, kRecord, 1, f) == 1;
    }
    ok = ok && std::fflush(f) == 0;
    if (f != nullptr) {
        ok = std::fclose(f) == 0 && ok;
    }
    const double s = static_cast<double>(nowNs() - t0) / 1e9;
    std::filesystem::remove(path);
    return ok ? s : 0;
}

bool g_failed = false;

void fail(benchmark::State& state, const char* why) {
    std::fprintf(stderr, "store_bench: %s\n", why);
    g_failed = true;
    state.SkipWithError(why);
}

void BM_StoreWriteRate(benchmark::State& state) {
    const uint32_t records = static_cast<uint32_t>(state.range(0));
    const double recordBytes = 2.0 * records * kRecord;  // both blocks
    // Rounds of the pipeline, fwrite and dd take turns, so that a busy spell of the shared disk
    // or CPU meets all three; the medians are compared.
    const int rounds = envInt("STORE_BENCH_ROUNDS", 5);
    for (auto _ : state) {
        std::vector<double> pipe, fw, dd, producer;
        uint64_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            double s = 0, ps = 0;
            if (!pipelineRound(records, &s, &ps, &bytes) || bytes == 0) {
                fail(state, "pipeline round failed");
                return;
            }
            pipe.push_back(s);
            producer.push_back(ps / s);
            const double f = fwriteRound(driveFolder("meas:"), records);
            if (f <= 0) {
                fail(state, "fwrite round failed");
                return;
            }
            fw.push_back(f);
            const double d = ddRound(driveFolder("meas:"), bytes);
            if (d <= 0) {
                fail(state, "dd failed");
                return;
            }
            dd.push_back(d);
        }
        const double pipeS = median(pipe);
        const double recS = 2.0 * records / pipeS;
        const double plainRecS = 2.0 * records / median(fw);
        const double driveMBs = static_cast<double>(bytes) / 1e6 / pipeS;
        const double ddMBs = median(dd);
        state.counters["records/s"] = recS;
        state.counters["plain_writer_records/s"] = plainRecS;
        state.counters["records_ratio"] = recS / plainRecS;
        state.counters["drive_MB/s"] = driveMBs;
        state.counters["dd_MB/s"] = ddMBs;
        state.counters["drive_ratio"] = driveMBs / ddMBs;
        state.counters["drive_MB"] = static_cast<double>(bytes) / 1e6;
        state.counters["records_MB"] = recordBytes / 1e6;
        state.counters["producer_share"] = median(producer);
        std::printf(
            "records: %.0f records/s of %u bytes through the pipeline (%.0f %% of the time storing "
            "them), a plain writer of the same records %.0f records/s: ratio %.3f. Drive: %.1f MB "
            "(the %.1f MB of records packed %.1f:1) at %.1f MB/s, dd of as many bytes with sync "
            "%.1f MB/s: ratio %.3f. Medians of %d rounds\n",
            recS, kRecord, 100 * median(producer), plainRecS, recS / plainRecS,
            static_cast<double>(bytes) / 1e6, recordBytes / 1e6,
            recordBytes / static_cast<double>(bytes), driveMBs, ddMBs, driveMBs / ddMBs, rounds);
    }
}
BENCHMARK(BM_StoreWriteRate)->Arg(400000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The logging task of the busy windows: records of both blocks as fast as they go in.
std::atomic<bool> g_stopLogging{false};
std::atomic<uint64_t> g_logged{0};

TASK_ID startLogging() {
    g_stopLogging = false;
    return taskSpawn("r_benchLog", 132, 0, 65536, [] {
        static uint16_t lap = 100;
        static uint32_t ts = 100000000;
        while (!g_stopLogging.load()) {
            ts = logRecords(ts, 1000, &lap);
            g_logged += 2000;
            taskDelay(0);
        }
    });
}

void stopLogging(TASK_ID t) {
    g_stopLogging = true;
    while (taskIdVerify(t) == OK) {
        taskDelay(1);
    }
}

// A window of `seconds`: when it began and ended.
struct Window {
    int64_t from, to;
};

Window window(int seconds) {
    const int64_t from = nowNs();
    taskDelay(seconds * sysClkRateGet());
    return {from, nowNs()};
}

void BM_RasterWhileLogging(benchmark::State& state) {
    // Windows of STORE_BENCH_SECONDS (default 10) idle and logging take turns,
    // STORE_BENCH_WINDOWS (default 3) of each, so that a busy spell of the shared host meets
    // both; the latencies of all windows of a kind are pooled.
    const int seconds = envInt("STORE_BENCH_SECONDS", 10);
    const int windows = envInt("STORE_BENCH_WINDOWS", 3);
    for (auto _ : state) {
        // As in the process: its tasks run on core 1 (they inherit the main task's binding).
        cpu_set_t cores;
        sched_getaffinity(0, sizeof cores, &cores);
        taskCpuAffinitySet(taskIdSelf(), 2);
        if (!setUp()) {
            fail(state, "pipeline start failed");
            return;
        }
        raster_passes::reset(2 * windows * seconds + 10);
        rtosTickHookAdd(raster_passes::tickHook);
        if (!raster_passes::waitForRecordedTick() || !raster_initializeStep0() ||
            !raster_hookSystemRaster(RASTER_ROW_R1MS, raster_passes::body) ||
            !raster_initializeStep1()) {
            fail(state, "raster start failed");
            return;
        }
        taskDelay(sysClkRateGet() / 10);  // the raster's first passes are not measured
        std::vector<Window> idle, busy;
        std::vector<double> load;  // the host's load at the end of each window
        double loggingS = 0;
        g_logged = 0;
        for (int w = 0; w < windows; ++w) {
            idle.push_back(window(seconds));
            load.push_back(benchLoadAverage());
            const int64_t l0 = nowNs();
            const TASK_ID t = startLogging();
            busy.push_back(window(seconds));
            load.push_back(benchLoadAverage());
            stopLogging(t);
            loggingS += static_cast<double>(nowNs() - l0) / 1e9;
        }
        raster_shutdown();
        rtosTickHookRemove(raster_passes::tickHook);
        tearDown();
        sched_setaffinity(0, sizeof cores, &cores);
        const double rate = static_cast<double>(g_logged.load()) * kRecord / 1e6 / loggingS;
        const std::vector<raster_passes::Sample> all = raster_passes::samples();
        // Pooled over the windows of a kind; beside it the median of the p99 ratios of each idle
        // window and the logging window after it, which stands against a load of the host that
        // changes between the first and the last pair.
        auto pooled = [&](const std::vector<Window>& ws, raster_passes::Stats* giver) {
            std::vector<raster_passes::Sample> mine;
            for (const Window& w : ws) {
                for (const raster_passes::Sample& x : all) {
                    if (x.scheduled >= w.from && x.scheduled < w.to)
                        mine.push_back(x);
                }
            }
            return raster_passes::statsOf(mine, INT64_MIN, INT64_MAX, giver);
        };
        raster_passes::Stats ig, bg, unused;
        const raster_passes::Stats i = pooled(idle, &ig);
        const raster_passes::Stats b = pooled(busy, &bg);
        std::vector<double> pairRatios;
        bool idleMeasured = i.p99 > 0, busyMeasured = b.p99 > 0;
        for (int w = 0; w < windows; ++w) {
            const double ip = raster_passes::statsOf(all, idle[w].from, idle[w].to, &unused).p99;
            const double bp = raster_passes::statsOf(all, busy[w].from, busy[w].to, &unused).p99;
            idleMeasured = idleMeasured && ip > 0;
            busyMeasured = busyMeasured && bp > 0;
            pairRatios.push_back(ip > 0 ? bp / ip : 0);
        }
        if (i.early + b.early > 0) {
            fail(state, "passes of the raster could not be matched with their ticks");
            return;
        }
        if (!idleMeasured) {
            fail(state, "no latency measured in an idle window");
            return;
        }
        if (!busyMeasured) {
            fail(state, "no latency measured in a logging window");
            return;
        }
        const double ratio = b.p99 / i.p99;
        state.counters["r1ms_p99_idle_us"] = i.p99;
        state.counters["r1ms_p99_logging_us"] = b.p99;
        state.counters["r1ms_max_idle_us"] = i.max;
        state.counters["r1ms_max_logging_us"] = b.max;
        state.counters["misses_idle"] = static_cast<double>(i.misses);
        state.counters["misses_logging"] = static_cast<double>(b.misses);
        state.counters["ratio"] = ratio;
        state.counters["pair_ratio_median"] = median(pairRatios);
        state.counters["record_MB/s"] = rate;
        state.counters["load"] = benchPercentile(load, 0.5);
        std::printf(
            "%s, %d x %d s each: r1ms idle p50 %.1f us, p99 %.1f us, max %.1f us, %zu misses of "
            "%zu ticks (giver p99 %.1f us); while logging %.1f MB/s of records p50 %.1f us, p99 "
            "%.1f us, max %.1f us, %zu misses of %zu ticks (giver p99 %.1f us); p99 ratio %.2f, "
            "median of the window pairs' ratios %.2f\n",
            std::getenv("UNIT_RT_PRIO") != nullptr ? "SCHED_FIFO" : "SCHED_OTHER", windows, seconds,
            i.p50, i.p99, i.max, i.misses, i.samples, ig.p99, rate, b.p50, b.p99, b.max, b.misses,
            b.samples, bg.p99, ratio, median(pairRatios));
    }
}
BENCHMARK(BM_RasterWhileLogging)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
