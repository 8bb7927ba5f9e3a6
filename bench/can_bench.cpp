// CAN input decoding: the cost per received frame with 3 mailboxes and 40 signals, through the
// kernel's receive queue and the 1 ms drain, against the drain of frames that nobody decodes
// (the baseline in the same program), and the process's own part (drain and decode of a full
// queue); the share of one core at two fully loaded 1 Mbit/s buses
// (16,000 frames/s) measured live: a 1 ms drain task while frames arrive at that rate, every
// dropped frame counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "frame/appl_param.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "platform/kernel/candump.h"
#include "platform/kernel/kernel_can.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr double kFramesPerSecond = 16000.0;

void signal(uint32_t i, uint32_t mb, uint32_t sBit, uint32_t len, bool be, uint32_t kind,
            uint32_t rc = 0, uint32_t rv = 0) {
    CanInSignalConf[i] = CanInSignalConf_t{mb, sBit, len, kind, be ? 1u : 0u, rc, rv, 100, 0};
}

// False when the receive queue could not be made (the host's queue budget used up).
bool setUp() {
    static const bool done = [] {
        rtosSetNamePrefix(("canb" + std::to_string(getpid())).c_str());
        RtpManUsr_setIndex(0);
        kernelCanStart(0);
        std::atexit([] {
            kernelCanStop();
            msgQUnlink("/msgQ_RX_Can_0");
        });
        RtpManUsrCan_Init();
        canInitialize();
        CanIn_initConfig();
        CanInMailBoxConf[0] = CanInMailBoxConf_t{0, 0x100, 0};
        CanInMailBoxConf[1] = CanInMailBoxConf_t{0, 0x80000200, 0};
        CanInMailBoxConf[2] = CanInMailBoxConf_t{1, 0x300, 0};
        uint32_t n = 0;
        for (uint32_t k = 0; k < 16; ++k) {  // plain: 16 fields of 4 bits
            signal(n++, 0, 4 * k, 4, false, 1);
        }
        for (uint32_t k = 0; k < 12; ++k) {  // Intel/Motorola mix, 5-bit fields, signed ones
            signal(n++, 1, 5 * k, 5, k % 2 == 1, k % 3 == 0 ? 0 : 1);
        }
        signal(n++, 2, 0, 8, false, 1, 1);   // row counter
        for (uint32_t k = 0; k < 11; ++k) {  // three rows
            signal(n++, 2, 8 + 16 * (k % 4), 16, k % 2 == 0, 1, 2, k / 4);
        }
        CanIn_init();
        const uint64_t before = kernelCanStats().rxQueued;
        CanFrame f;
        f.id = 0x100;
        f.len = f.dlc = 8;
        kernelCanInject(f);
        canPoll_1ms();
        return kernelCanStats().rxQueued == before + 1;
    }();
    return done;
}

CanFrame frameOf(uint32_t k) {
    CanFrame f;
    const uint32_t which = k % 3;
    f.intf = which == 2 ? 1 : 0;
    f.id = which == 0 ? 0x100 : (which == 1 ? 0x200 : 0x300);
    f.ext = which == 1;
    f.len = f.dlc = 8;
    for (int i = 0; i < 8; ++i) {
        f.data[i] = static_cast<uint8_t>(k * 31 + i * 7);
    }
    f.data[0] = static_cast<uint8_t>(which == 2 ? (k / 3) % 3 : f.data[0]);
    return f;
}

// The share of one core that frames at 16,000 per second would take at the measured cost.
void report(benchmark::State& state, uint64_t framesPerIteration = 1) {
    const double frames = static_cast<double>(state.iterations() * framesPerIteration);
    state.counters["core_share_16k_fps"] = benchmark::Counter(
        frames / kFramesPerSecond, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: frames of an identifier registered without a callback, queued and drained.
void BM_DrainWithoutDecoding(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no CAN receive queue");
        return;
    }
    static const bool reg = canRegisterRxFunc(0, 0, 0x700, nullptr, 0) == 0;
    (void)reg;
    CanFrame f = frameOf(0);
    f.id = 0x700;
    for (auto _ : state) {
        kernelCanInject(f);
        canPoll_1ms();
    }
    report(state);
}
BENCHMARK(BM_DrainWithoutDecoding);

// Every frame of the three mailboxes queued, drained and decoded into its cells.
void BM_DrainAndDecode(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no CAN receive queue");
        return;
    }
    CanFrame frames[9];
    for (uint32_t k = 0; k < 9; ++k) {
        frames[k] = frameOf(k);
    }
    uint32_t k = 0;
    for (auto _ : state) {
        kernelCanInject(frames[k]);
        canPoll_1ms();
        k = k == 8 ? 0 : k + 1;
    }
    report(state);
    benchmark::DoNotOptimize(CanIn_cell(0));
}
BENCHMARK(BM_DrainAndDecode);

// The decoder alone, called as the drain calls it.
void BM_DecodeOnly(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no CAN receive queue");
        return;
    }
    const can_rx_request_t* req[3] = {};
    for (uint32_t i = 0; i < can_rxRequestCount(); ++i) {
        const can_rx_request_t* r = can_rxRequest(i);
        if (r->callback == CanInRx_msg) {
            req[r->identifier == 0x100 ? 0 : (r->identifier == 0x200 ? 1 : 2)] = r;
        }
    }
    CanFrame frames[9];
    for (uint32_t k = 0; k < 9; ++k) {
        frames[k] = frameOf(k);
    }
    uint32_t k = 0;
    for (auto _ : state) {
        const can_rx_request_t* r = req[k % 3];
        CanInRx_msg(r->user, r->identifier, r->format, 8, frames[k].data);
        k = k == 8 ? 0 : k + 1;
    }
    report(state);
    benchmark::DoNotOptimize(CanIn_cell(0));
}
BENCHMARK(BM_DecodeOnly);

// The process's own part: draining a full queue of 32 frames (put there untimed, as the kernel
// does) and decoding them.
void BM_PollAndDecode32(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no CAN receive queue");
        return;
    }
    CanFrame frames[9];
    for (uint32_t k = 0; k < 9; ++k) {
        frames[k] = frameOf(k);
    }
    const KernelCanStats s0 = kernelCanStats();
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t k = 0; k < 32; ++k) {
            kernelCanInject(frames[k % 9]);
        }
        state.ResumeTiming();
        canPoll_1ms();
    }
    // Every frame put there must have been queued and drained: a shallow queue that drops frames
    // would time a part of the work.
    const KernelCanStats s1 = kernelCanStats();
    if (s1.rxOverflow != s0.rxOverflow ||
        s1.rxQueued - s0.rxQueued != static_cast<uint64_t>(state.iterations()) * 32) {
        state.SkipWithError("receive queue overflowed: it holds fewer than 32 frames");
        return;
    }
    report(state, 32);
    benchmark::DoNotOptimize(CanIn_cell(0));
}
BENCHMARK(BM_PollAndDecode32);

// The live share of one core: a 1 ms drain task while frames arrive at 16,000 per second (16 a
// millisecond, put there by a task of the bus's own, as the kernel does), against the same drain
// task with no frames; the drain task's CPU time over the wall time. Frames the queue had no room
// for are counted ("dropped"): a busy host may starve the drain task.
double drainShare(double seconds, bool frames, uint64_t* decoded, uint64_t* dropped) {
    std::atomic<bool> stop{false};
    std::atomic<double> share{-1};
    const KernelCanStats s0 = kernelCanStats();
    SEM_ID done = semBCreate(SEM_Q_FIFO, 0);
    TASK_ID drain = taskSpawn("tCanBenchDrain", 60, 0, 64 * 1024, [&] {
        timespec c0{}, c1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const auto w0 = std::chrono::steady_clock::now();
        while (!stop) {
            canPoll_1ms();
            taskDelay(1);
        }
        canPoll_1ms();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        share = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9) / wall;
        semGive(done);
    });
    if (drain == nullptr) {
        return -1;
    }
    CanFrame f[9];
    for (uint32_t k = 0; k < 9; ++k) {
        f[k] = frameOf(k);
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (auto next = start; next - start < std::chrono::duration<double>(seconds);) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        for (int i = 0; frames && i < 16; ++i, ++sent) {
            kernelCanInject(f[sent % 9]);
        }
    }
    stop = true;
    if (semTake(done, 5 * sysClkRateGet()) != OK) {
        return -1;
    }
    const KernelCanStats s1 = kernelCanStats();
    *decoded = s1.rxQueued - s0.rxQueued;
    *dropped = (s1.rxOverflow - s0.rxOverflow) + (sent - (s1.rxFrames - s0.rxFrames));
    return share;
}

void BM_LiveDrainAt16kFps(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("no CAN receive queue");
        return;
    }
    for (auto _ : state) {
        uint64_t idleFrames = 0, idleDropped = 0, frames = 0, dropped = 0;
        const double idle = drainShare(2.0, false, &idleFrames, &idleDropped);
        const double busy = drainShare(2.0, true, &frames, &dropped);
        if (idle < 0 || busy < 0) {
            state.SkipWithError("drain task did not run");
            return;
        }
        if (frames == 0) {
            state.SkipWithError("no frame drained at 16,000 frames/s");
            return;
        }
        state.counters["core_share_16k_fps"] = busy;
        state.counters["core_share_idle"] = idle;
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["dropped"] = static_cast<double>(dropped);
    }
}
BENCHMARK(BM_LiveDrainAt16kFps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCH_FAILING_MAIN()
