// The sample ring and the soft scheduler on virtual time: rasters per slot, the 100 ms
// alignment, a stalled scheduler, and measurement lists of ring values through the gateway.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "bus/bus_wire.h"
#include "frame/cal_layout.h"
#include "inputs/adc_test_seams.h"
#include "inputs/awm_hooks.h"
#include "tests/inputs/inputs_fixture.h"

using namespace inputs_test;

namespace {

constexpr uint32_t PERIOD[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// The assignment of every test here (the ring maps are taken once per process): pin 2 is speed
// input 2.
pin_cfg_t samplingRecord() {
    pin_cfg_t record = defaultRecord();
    record.anaEnabled[1] = 0;
    record.revEnabled[1] = 1;
    return record;
}

struct Call {
    uint32_t raster;  // 99: the adjustment
    uint32_t ts;
    uint32_t readp;
};
std::mutex g_lock;
std::vector<Call> g_calls;
std::atomic<int> g_stallAt{-1};  // global_readp at which raster 0 stalls for 200 ms

void schedCall(uint32_t raster, uint32_t ts) {
    const uint32_t readp = adc_globalReadp();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_calls.push_back({raster, ts, readp});
    }
    if (raster == 0 && g_stallAt.load() == static_cast<int>(readp)) {
        taskDelay(200);
    }
}

void adjust() {
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.push_back({99, 0, adc_globalReadp()});
}

std::vector<Call> takeCalls() {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<Call> out;
    out.swap(g_calls);
    return out;
}

class SoftSched : public ::testing::Test {
  protected:
    void SetUp() override {
        AwmHooks hooks;
        hooks.awm_sched_call = schedCall;
        hooks.awm_man_adjust = adjust;
        awm_setHooks(hooks);
        // Whole milliseconds of measurement time, 37 ms off any 100 ms boundary.
        fpgaKnobTsynOffset(370);
        startInputs(samplingRecord());
        SyslogCapture::reset();
        takeCalls();
    }
};

TEST_F(SoftSched, FirstSlotRunsEveryRasterThenEachByItsPeriod) {
    tick(1000);
    const std::vector<Call> calls = takeCalls();
    ASSERT_FALSE(calls.empty());
    // Slot 0: all ten in index order, the adjustment right after the 10 ms raster.
    const std::vector<uint32_t> first = {0, 1, 2, 3, 99, 4, 5, 6, 7, 8, 9};
    std::vector<uint32_t> seen;
    for (const Call& c : calls) {
        if (c.readp == 0) {
            seen.push_back(c.raster);
        }
    }
    EXPECT_EQ(seen, first);
    // Every slot n: raster r exactly when n mod period = 0, with that slot's time stamp.
    std::vector<uint32_t> count(10);
    for (const Call& c : calls) {
        if (c.raster == 99) {
            continue;
        }
        EXPECT_EQ(c.readp % PERIOD[c.raster], 0u) << "raster " << c.raster;
        EXPECT_EQ(c.ts, calls.front().ts + 10 * c.readp) << "slot " << c.readp;
        ++count[c.raster];
    }
    const uint32_t slots = adc_globalReadp();
    EXPECT_EQ(slots, 1000u);
    for (uint32_t r = 0; r < 10; ++r) {
        EXPECT_EQ(count[r], (slots + PERIOD[r] - 1) / PERIOD[r]) << "raster " << r;
    }
    EXPECT_EQ(cal_ss_delay(), 0);
}

TEST_F(SoftSched, SyncAlignsTheHundredMsRasterToTheTimeStamps) {
    tick(250);
    takeCalls();
    tickWithSync();
    tick(450);
    const std::vector<Call> calls = takeCalls();
    int hundreds = 0;
    for (const Call& c : calls) {
        if (c.raster == 6) {
            EXPECT_EQ(c.ts % 1000, 0u) << c.ts;
            ++hundreds;
        }
    }
    EXPECT_GE(hundreds, 4);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "SoftSched: jumping to full sync... at"));
}

TEST_F(SoftSched, SyncCountsTheSlotsNotYetTaken) {
    tick(5);
    // Three filled slots wait while the scheduler is stopped in its 200 ms stall.
    g_stallAt.store(static_cast<int>(adc_globalReadp()));
    tick(1);
    tick(3);
    const uint32_t t = tickWithSync();
    tick(300);
    const std::string want =
        "sync to " + std::to_string(t - 30) + ", cnt " + std::to_string((t - 30) / 10);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), want)) << want;
}

TEST_F(SoftSched, StallOfTwoHundredMsOverrunsTheRingAndRecovers) {
    tick(10);
    g_stallAt.store(static_cast<int>(adc_globalReadp()));
    tick(1);
    tick(199);  // the scheduler sleeps through these
    EXPECT_GE(cal_ss_delay(), 190);
    tick(100);
    const std::vector<std::string> texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "adc_calc_meas() timestamp setback / queue overflow!!!"));
    // Caught up: every slot written was processed, and the scheduler keeps pace again.
    EXPECT_EQ(adc_globalReadp(), adc_globalWritep());
    EXPECT_EQ(cal_ss_delay(), 0);
    takeCalls();
    tick(20);
    const std::vector<Call> calls = takeCalls();
    uint32_t last = 0;
    for (const Call& c : calls) {
        if (c.raster == 0) {
            EXPECT_GT(c.ts, last);
            last = c.ts;
        }
    }
}

// ---- Measurement lists of ring values through the gateway ---------------------------------------

struct Seen {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> samples;
    bool started = false;
};

uint16_t onData(uint32_t error, void* data, void* context) {
    auto* s = static_cast<Seen*>(context);
    if (error == GW_NO_ERROR && data != nullptr) {
        const auto* p = static_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> g(s->lock);
        s->samples.emplace_back(p, p + 10);
    }
    return 1;
}
uint16_t onStart(uint32_t error, void*, void* context) {
    static_cast<Seen*>(context)->started = error == GW_NO_ERROR;
    return 0;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 100}, {onOther, 100}, {onStart, 100}, {nullptr, 0}, {onOther, 100}}};

TEST(SamplingThroughTheGateway, AnalogVoltagesAndBacklogByName) {
    startInputs(samplingRecord());
    const float volts[5] = {1.0f, 2.0f, 3.3f, 4.5f, 5.5f};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(boardKnobSet(("ana0" + std::to_string(i + 1)).c_str(), volts[i]));
    }
    ASSERT_TRUE(boardKnobSet("rev02", 200.0));
    tickWithSync();
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    gw_client_t* client = gw_connect(&callbacks);
    ASSERT_NE(client, nullptr);
    static Seen seen;
    const char names[] = "ana01\0ss_delay";
    const uint32_t h = gw_setup_list_measByName(client, "UNIT_F", names, &seen, sizeof names, 2, 6,
                                                0, 0, 1, 4, 100);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    for (int i = 0; i < 3000 && seen.samples.size() < 5; ++i) {
        tick();
        const uint32_t ms = time_getTimestamp() / 10;
        if (ms % 100 == 0) {
            ana_100ms();
            gw_raster(6);
        }
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        gw_raster(10);
    }
    ASSERT_TRUE(seen.started);
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_GE(seen.samples.size(), 5u);
    const std::vector<uint8_t>& s = seen.samples.back();
    const uint32_t bits = bus_get32(s.data() + 4);
    float ana01;
    std::memcpy(&ana01, &bits, sizeof ana01);
    EXPECT_NEAR(ana01, 1.0f, 0.002f);
    EXPECT_EQ(bus_get16(s.data() + 8), 0u);     // the scheduler keeps pace: no backlog
    EXPECT_EQ(bus_get32(s.data()) % 1000, 0u);  // the 100 ms list carries slot time stamps

    // The ring holds millivolts clamped to 0..5000; a disabled input is sampled all the same.
    EXPECT_NEAR(adc_get_adc_unfil_newest(0), 1000.0f, 2.0f);
    EXPECT_EQ(adc_data.adc_map[1], ADC_NO_RING);
    EXPECT_NEAR(adc_data.adc_unfil[1][(adc_data.write_idx + 127u) % 128u], 2000.0f, 2.0f);
    EXPECT_EQ(adc_get_adc_unfil_newest(1), 0.0f);
    const uint32_t newest = (adc_data.write_idx + 127u) % 128u;
    EXPECT_EQ(adc_data.adc_unfil[4][newest], 5000.0f);  // 5.5 V at the connector
    EXPECT_EQ(adc_data.adc_fil[4][newest], 5000.0f);
    EXPECT_EQ(adc_get_adc_unfil_newest(4), 0.0f);            // input 5 is the lap trigger
    EXPECT_NEAR(cal_ana05(), BOARD_ANA_CLAMP_HIGH, 0.002f);  // volts after the input clamp
    EXPECT_FLOAT_EQ(adc_get_frqchannel_newest(1), 200.0f);
    EXPECT_EQ(adc_get_frqchannel_newest(0), 0.0f);  // no ring: speed input 1 is analog
    gw_kill_list(h);
    gw_disconnect(client);
}

TEST(SampleRing, GettersReadThroughTheMapAndStayInsideTheRing) {
    startInputs(samplingRecord());
    // Fill known values without the tasks: the ring is plain memory.
    adc_filter_stop();
    for (uint32_t s = 0; s < ADC_RING_SLOTS; ++s) {
        adc_data.adc_unfil[0][s] = static_cast<float>(s);
    }
    adc_data.read_idx = 3;
    // 3, 2, 1, 0, 127 .. 122
    const float want = (3 + 2 + 1 + 0 + 127 + 126 + 125 + 124 + 123 + 122) * 0.1f;
    EXPECT_FLOAT_EQ(adc_get_adc_unfil_avg10(0), want);
    adc_data.write_idx = 0;
    EXPECT_EQ(adc_get_adc_unfil_newest(0), 127.0f);
    struct Case {
        const char* what;
        float value;
    };
    const Case cases[] = {
        {"analog beyond the map", adc_get_adc_unfil_sync(5)},
        {"analog far beyond", adc_get_adcchannel_newest(0xFFFF)},
        {"analog marker", adc_get_adc_unfil_avg10(4)},  // input 5 is off by default
        {"speed beyond the map", adc_get_frqchannel_sync(4)},
        {"speed marker", adc_get_frqchannel_newest(0)},
        {"board id number 0", adc_readBoardChannel(0x0100, BOARD_READ_RAW)},
        {"unknown kind", adc_readBoardChannel(0x0401, BOARD_READ_RAW)},
        {"core channel 16", adc_getVoltageTS(16)},
        {"differential", adc_readBoardChannel(0x0501, BOARD_READ_RAW)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, 0.0f) << c.what;
    }
    EXPECT_EQ(adc_readBoardChannel(0x0101, BOARD_READ_RAW), adc_get_adc_unfil_sync(0));
    EXPECT_EQ(adc_readBoardChannel(0x0101, BOARD_READ_AVG10), want);
}

TEST(SampleRing, HoldKeepsTheNormalReadsButNotTheBypass) {
    startInputs(samplingRecord());
    ASSERT_TRUE(boardKnobSet("ana03", 1.5));
    EXPECT_NEAR(adc_getVoltageTS(2), 1.5f, 0.002f);
    EXPECT_NEAR(adc_getVoltageUnfilTS(2), 1.5f, 0.002f);
    adc_setHold(1);
    ASSERT_TRUE(boardKnobSet("ana03", 3.0));
    EXPECT_NEAR(adc_getVoltageTS(2), 1.5f, 0.002f);
    EXPECT_NEAR(adc_getVoltageUnfilTS(2), 1.5f, 0.002f);
    EXPECT_NEAR(adc_getVoltageBypassUnfilTS(2), 3.0f, 0.002f);
    adc_setHold(0);
    EXPECT_NEAR(adc_getVoltageTS(2), 3.0f, 0.002f);
    // Pull-up switches: input 0..4 through outputs 14..18 (pins 94..98); input 5 nothing.
    boardPinWriteLogClear();
    adc_pullup_set(0, 2, 0);
    adc_pullup_set(0, 5, 0);
    EXPECT_EQ(boardPinWriteLog(), (std::vector<std::pair<unsigned, uint32_t>>{{96, 0}}));
}

TEST(SampleRing, WrongCoreIsRefused) {
    measbus::startBus();
    boardReset();
    boardCoreIdent(BOARD_CORE_MADC, 0x4D616463u, 0x10400000u);  // version 1.4
    SyslogCapture::reset();
    EXPECT_EQ(adc_init(), 0u);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "adc_init: Wrong MADC module"));
}

// Stops the sampling for good: the last suite of the program.
class SoftSchedStopped : public SoftSched {};

TEST_F(SoftSchedStopped, FailedWaitLeavesTheReadIndexOnTheSlotJustProcessed) {
    // Stop the tasks' work: the scheduler's own step is driven from here with a time-out.
    tick(3);
    adc_filter_stop();
    tick(2);
    const uint16_t before = adc_data.read_idx;
    const uint32_t readp = adc_globalReadp();
    EXPECT_EQ(adc_globalWritep(), readp);
    // No slot pending: the wait times out. The index must not move without a slot.
    std::atomic<bool> done{false};
    TASK_ID t = taskSpawn("tStep", 100, 0, 65536, [&] {
        adc_sched_step(5);
        done = true;
    });
    ASSERT_NE(t, nullptr);
    vtAdvance(10);
    ASSERT_TRUE(vtWaitIdle(20000));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(adc_data.read_idx, before);
    EXPECT_EQ(adc_globalReadp(), readp);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "adc_calc_meas: semTake 'adc_sem' failed."));
}

}  // namespace
