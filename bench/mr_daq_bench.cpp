// DAQ packet decoding of the CCP and XCP masters: the cost per ODT of copying a 7-byte CAN DAQ
// frame into the value slots through the ODT's byte pointers (and clearing the channels'
// time-outs), for ODTs of one 4-, one 2- and one 1-byte channel, and of seven 1-byte channels,
// against a plain 7-byte copy into one buffer (the baseline in the same program). And the CAN
// poll of one 1 ms raster pass while a CCP ECU floods 5,000 DTOs per second (5 per pass, each
// handed to the DAQ task without waiting) against the pass without DTOs, the passes one a
// millisecond as the raster runs them, DTOs the DAQ task dropped counted.
//
// BM_RasterLatency runs the real base tick and the 1 ms raster "r1ms" in live time, its body the
// CAN poll, first without DTOs and then with a bus thread injecting 5 DTOs in the middle of every
// millisecond (5,000 DTOs/s into the DAQ task): per pass the release latency (body start - the
// tick's scheduled time) and the completion latency (end of the CAN poll - the scheduled time),
// p50 and p99, and the flood's p99 as a ratio to the run without DTOs; a third run sends the
// same frames on an identifier nobody registered, the share of the simulated bus itself.
// MR_BENCH_SECONDS sets the length of each run (default 10 s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/raster.h"
#include "frame/syslogx.h"
#include "inputs/can_access.h"
#include "inputs/ccpmr.h"
#include "inputs/mr_frame.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint32_t N = 200;
uint32_t slots[N];
uint32_t counters[N];
uint8_t sizes[N];
uint8_t daqs[N];
uint32_t defaults[N];
uint32_t timeouts[N];

mr_chans_t chans() {
    return mr_chans_t{N, slots, counters, sizes, daqs, defaults, timeouts};
}

// One DAQ row 0 with the given channel sizes, all with a time-out.
mr_daq_t makeDaq(std::initializer_list<uint8_t> s, bool bigEndian) {
    for (uint32_t c = 0; c < N; ++c) {
        sizes[c] = 0;
        daqs[c] = 0xFF;
        timeouts[c] = 100;
    }
    uint32_t c = 0;
    for (uint8_t v : s) {
        sizes[c] = v;
        daqs[c++] = 0;
    }
    mr_data_ini(chans());
    mr_daq_t d{};
    d.odt_num = 4;
    mr_daq_init(&d, chans(), 7, bigEndian, "no room");
    return d;
}

void BM_Baseline_Memcpy7(benchmark::State& state) {
    uint8_t frame[8] = {0x10, 1, 2, 3, 4, 5, 6, 7};
    uint8_t out[8];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        std::memcpy(out, frame + 1, 7);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_OdtCopy(benchmark::State& state, std::initializer_list<uint8_t> s, bool be) {
    mr_daq_t d = makeDaq(s, be);
    const mr_chans_t c = chans();
    uint8_t frame[8] = {0x10, 1, 2, 3, 4, 5, 6, 7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame);
        mr_odt_copy(c, d.odts[0], frame + 1, 7);
        benchmark::ClobberMemory();
    }
    state.counters["elements"] = d.odts[0].elems;
    delete[] d.odts;
}

void BM_OdtCopy_4_2_1_Intel(benchmark::State& s) {
    BM_OdtCopy(s, {4, 2, 1}, false);
}
void BM_OdtCopy_4_2_1_Motorola(benchmark::State& s) {
    BM_OdtCopy(s, {4, 2, 1}, true);
}
void BM_OdtCopy_7x1(benchmark::State& s) {
    BM_OdtCopy(s, {1, 1, 1, 1, 1, 1, 1}, false);
}

// The unit's kernel with its CAN service (live time), and a running CCP instance with one
// started DAQ list of one ODT on 0x710 (first PID 0x10).
bool ccpSetUp() {
    static const bool done = [] {
        static char root[] = "/tmp/mr_daq_bench_XXXXXX";
        if (mkdtemp(root) == nullptr || !unitRootPrepare(root)) {
            return false;
        }
        RtpManUsr_setIndex(0);
        // A shallow log queue made first (the logging service joins it): the host's per-user
        // message-queue budget holds only a few queues of the unit's full depth.
        msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
                 nullptr);
        syslog_queue_init();
        syslog_init();
        if (!kernelBoot(0)) {
            return false;
        }
        std::atexit([] {
            kernelHalt();
            semUnlink("/BASETICK0");
            msgQUnlink(SYSLOG_QUEUE_NAME);
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        if (RtpManUsrCan_Init() != 1 || canInitialize() != 1) {
            return false;
        }
        cal_CfgMat_CcpMr_CANINT()[0] = 0;
        cal_CfgMat_CcpMr_CMD_CANID()[0] = 0x700;
        cal_CfgMat_CcpMr_CMDRET_CANID()[0] = 0x701;
        cal_CfgMat_CcpMr_DAQ_MRID()[0] = 0;
        cal_CfgMat_CcpMr_DAQ_ODT_NUM()[0] = 1;
        cal_CfgMat_CcpMr_DAQ_CANID()[0] = 0x710;
        cal_CfgMat_CcpMr_CHAN_SIZE()[0] = 4;
        cal_CfgMat_CcpMr_CHAN_DAQ()[0] = 0;
        cal_CfgMat_CcpMr_CHAN_SIZE()[1] = 2;
        cal_CfgMat_CcpMr_CHAN_DAQ()[1] = 0;
        if (ccpmr_ini() != 0 || ccpmr_daq(0, 0) == nullptr) {
            return false;
        }
        ccpmr_daq(0, 0)->first_pid = 0x10;
        ccpmr_daq(0, 0)->started = 1;
        cal_ccpmr_status()[0] = CCPMR_ST_RUNNING;
        return true;
    }();
    return done;
}

CanFrame dto(uint8_t k, uint32_t id = 0x710) {
    CanFrame f;
    f.id = id;
    f.len = f.dlc = 8;
    f.data[0] = 0x10;
    f.data[1] = k;
    return f;
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Per "r1ms" pass: release and completion against the scheduled time of the tick it serves.
struct Pass {
    int64_t start;
    int64_t end;
};
std::vector<Pass> g_pass;
std::atomic<size_t> g_passN{0};

void rasterBody(int) {
    const int64_t scheduled = kernelTickScheduledNs();
    const int64_t start = nowNs();
    canPoll_1ms();
    const int64_t end = nowNs();
    const size_t n = g_passN.load(std::memory_order_relaxed);
    if (n < g_pass.size()) {
        g_pass[n] = {start - scheduled, end - scheduled};
        g_passN.store(n + 1, std::memory_order_release);
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

double g_idleP99 = 0;

void BM_RasterLatency(benchmark::State& state) {
    if (!ccpSetUp()) {
        state.SkipWithError("no unit kernel, CAN receive queue or CCP instance");
        return;
    }
    const char* sec = std::getenv("MR_BENCH_SECONDS");
    const int seconds = sec != nullptr ? std::max(1, std::atoi(sec)) : 10;
    const int dtosPerMs = static_cast<int>(state.range(0));
    // 0: the frames carry an identifier nobody registered (the bus thread's own share).
    const uint32_t id = state.range(1) != 0 ? 0x710 : 0x7F0;
    for (auto _ : state) {
        g_pass.assign(static_cast<size_t>(seconds + 2) * 1000, Pass{});
        g_passN = 0;
        const uint32_t droppedBefore = ccpmr_counts().daqDropped;
        const uint64_t mergedBefore = kernelTickMergedCount();
        if (!raster_initializeStep0() || !raster_hookSystemRaster(RASTER_ROW_R1MS, rasterBody) ||
            !raster_initializeStep1()) {
            state.SkipWithError("raster start failed");
            return;
        }
        // The bus: 5 DTOs half-way through every millisecond, on an absolute schedule.
        std::atomic<bool> stop{false};
        std::thread bus([&] {
            timespec next{};
            clock_gettime(CLOCK_MONOTONIC, &next);
            uint8_t k = 0;
            while (!stop.load() && dtosPerMs > 0) {
                next.tv_nsec += 1000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
                for (int i = 0; i < dtosPerMs; ++i) {
                    kernelCanInject(dto(k++, id));
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        stop = true;
        bus.join();
        raster_shutdown();
        const size_t n = g_passN.load(std::memory_order_acquire);
        std::vector<double> rel;
        std::vector<double> done;
        // The first passes belong to the raster's start.
        for (size_t i = n > 100 ? 100 : 0; i < n; ++i) {
            rel.push_back(static_cast<double>(g_pass[i].start) / 1000.0);
            done.push_back(static_cast<double>(g_pass[i].end) / 1000.0);
        }
        const double p99 = percentile(done, 0.99);
        if (dtosPerMs == 0) {
            g_idleP99 = p99;
        }
        state.counters["daq_frames"] = dtosPerMs > 0 && id == 0x710 ? 1 : 0;
        state.counters["release_p50_us"] = percentile(rel, 0.5);
        state.counters["release_p99_us"] = percentile(rel, 0.99);
        state.counters["done_p50_us"] = percentile(done, 0.5);
        state.counters["done_p99_us"] = p99;
        state.counters["passes"] = static_cast<double>(n);
        state.counters["merged_ticks"] =
            static_cast<double>(kernelTickMergedCount() - mergedBefore);
        state.counters["dtos_dropped"] =
            static_cast<double>(ccpmr_counts().daqDropped - droppedBefore);
        if (dtosPerMs > 0 && g_idleP99 > 0) {
            state.counters["p99_ratio_to_idle"] = p99 / g_idleP99;
        }
    }
}

void BM_RasterCanPoll(benchmark::State& state) {
    if (!ccpSetUp()) {
        state.SkipWithError("no unit kernel, CAN receive queue or CCP instance");
        return;
    }
    const int64_t dtos = state.range(0);
    const uint32_t droppedBefore = ccpmr_counts().daqDropped;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (auto _ : state) {
        // One pass a millisecond, as the raster runs it: the DAQ task has the rest of the
        // millisecond for the DTOs handed to it. What the kernel does on the bus's behalf and the
        // wait are not the raster's time.
        state.PauseTiming();
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        for (int64_t k = 0; k < dtos; ++k) {
            kernelCanInject(dto(static_cast<uint8_t>(k)));
        }
        state.ResumeTiming();
        canPoll_1ms();
    }
    state.counters["dropped"] = ccpmr_counts().daqDropped - droppedBefore;
}

}  // namespace

BENCHMARK(BM_RasterCanPoll)->Arg(0)->Arg(5)->Iterations(3000);
// Without DTOs first: the flood's figure is given as a ratio to it.
BENCHMARK(BM_RasterLatency)
    ->Args({0, 1})
    ->Args({5, 1})
    ->Args({5, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Baseline_Memcpy7);
BENCHMARK(BM_OdtCopy_4_2_1_Intel);
BENCHMARK(BM_OdtCopy_4_2_1_Motorola);
BENCHMARK(BM_OdtCopy_7x1);

BENCH_FAILING_MAIN()
