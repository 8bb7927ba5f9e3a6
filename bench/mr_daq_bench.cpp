// DAQ packet decoding of the CCP and XCP masters: the cost per ODT of copying a 7-byte CAN DAQ
// frame into the value slots through the ODT's byte pointers (and clearing the channels'
// time-outs), for ODTs of one 4-, one 2- and one 1-byte channel, and of seven 1-byte channels,
// against a plain 7-byte copy into one buffer (the baseline in the same program). And the CAN
// poll of one 1 ms raster pass while a CCP ECU floods 5,000 DTOs per second (5 per pass, each
// handed to the DAQ task without waiting) against the pass without DTOs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "inputs/can_access.h"
#include "inputs/ccpmr.h"
#include "inputs/mr_frame.h"
#include "platform/kernel/kernel_can.h"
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

// A running CCP instance with one started DAQ list of one ODT on 0x710 (first PID 0x10).
bool ccpSetUp() {
    static const bool done = [] {
        rtosSetNamePrefix(("mrdb" + std::to_string(getpid())).c_str());
        RtpManUsr_setIndex(0);
        kernelCanStart(0);
        std::atexit([] {
            kernelCanStop();
            msgQUnlink("/msgQ_RX_Can_0");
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

void BM_RasterCanPoll(benchmark::State& state) {
    if (!ccpSetUp()) {
        state.SkipWithError("no CAN receive queue or CCP instance");
        return;
    }
    CanFrame f;
    f.id = 0x710;
    f.len = f.dlc = 8;
    f.data[0] = 0x10;
    const int64_t dtos = state.range(0);
    for (auto _ : state) {
        // What the kernel does on the bus's behalf is not the raster's time.
        state.PauseTiming();
        for (int64_t k = 0; k < dtos; ++k) {
            f.data[1] = static_cast<uint8_t>(k);
            kernelCanInject(f);
        }
        state.ResumeTiming();
        canPoll_1ms();
    }
    state.counters["dropped"] = ccpmr_counts().daqDropped;
}

}  // namespace

BENCHMARK(BM_RasterCanPoll)->Arg(0)->Arg(5);
BENCHMARK(BM_Baseline_Memcpy7);
BENCHMARK(BM_OdtCopy_4_2_1_Intel);
BENCHMARK(BM_OdtCopy_4_2_1_Motorola);
BENCHMARK(BM_OdtCopy_7x1);

BENCHMARK_MAIN();
