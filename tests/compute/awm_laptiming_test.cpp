// Beacon lap timing on virtual time: the lap-function block and the fuel block started by the
// framework from their records, the lap logic partition found through its hook and stepped as
// the raster tasks step it, a beacon on a gateway input and the speed through the gateway.
// Laps, lap and split times, the best lap, the intermediate trigger, the automatic lap, fuel
// per lap, NVRAM across a restart and the lap events reaching the lap-trigger master.
#include <cmath>
#include <cstdlib>
#include <thread>

#include "compute/fuelcons.h"
#include "compute/gps_trigger.h"
#include "compute/lapfunc.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "compute/laptrigger_test_seams.h"
#include "compute/simulink_host.h"
#include "platform/rtos/rtos.h"
#include "tests/compute/awm_fixture.h"
#include "tests/compute/gps_trace.h"

extern "C" void* codegen_hookPartition_P1(uint32_t slot);

using namespace awmtest;

namespace {

uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

constexpr uint32_t IN_FUEL = 0x41910;

Rec lapRecord() {
    Rec r(0x08, 1196);
    r.input(40, own(IN_U8), CHAN_UINT8);   // the beacon
    r.input(76, own(IN_F32), CHAN_FLOAT);  // speed, m/s
    r.f32(256, 2000.0f);                   // track length
    r.f32(260, 36.0f);                     // 10 m/s
    r.f32(264, 50.0f).f32(268, 150.0f);
    r.f32(272, 50.0f).f32(276, 1000.0f);     // lap trigger 50 ms, intermediate 1000 ms
    r.f32(280, 10000.0f).f32(284, 2000.0f);  // locks
    const float seg[3] = {500, 1000, 1500}, pred[3] = {20, 40, 60};
    for (uint32_t i = 0; i < 3; ++i)
        r.f32(288 + 4 * i, seg[i]).f32(688 + 4 * i, pred[i]);
    r.f32(1088, 85.0f).f32(1092, 30.0f).f32(1096, 77.0f).f32(1100, 0.5f).f32(1104, 600.0f);
    r.u16(1108, 1).u16(1110, 1).u16(1112, 1).u16(1114, 2).u16(1116, 2);
    return r;
}

Rec fuelRecord() {
    Rec r(0x0A, 148);
    r.input(0x4C, own(IN_FUEL), CHAN_FLOAT);
    r.f32(0x70, 1.0f).f32(0x74, 1.0f).f32(0x78, 80.0f).f32(0x7C, 4.0f);
    r.u16(0x84, 1).u16(0x8A, 1);  // flow input
    return r;
}

using Fn = void (*)();
Fn slot(uint32_t s) {
    return reinterpret_cast<Fn>(codegen_hookPartition_P1(s));
}

class LapTiming : public AwmTest {
  protected:
    void SetUp() override {
        AwmTest::SetUp();
        static const bool lof = [] { return LapOutFra_init() == 0; }();
        ASSERT_TRUE(lof);
        laptrigger_reset();
        lapfunc_reset();
        std::memset(seramArea + IN_FUEL, 0, 4);
    }
    void TearDown() override {
        subs.release();
        AwmTest::TearDown();
    }
    // The host's start of the partition: initialise, event init, one step of every raster.
    void startPartition() {
        reinterpret_cast<void (*)(int32_t)>(codegen_hookPartition_P1(SIMULINK_SLOT_INIT))(1);
        slot(SIMULINK_SLOT_EVENTINIT)();
        for (uint32_t r = 10; r-- > 0;) {
            if (Fn f = slot(r))
                f();
        }
        ms = 0;
    }
    // Start-up as the unit runs it: the blocks, then the partition.
    void startUnit() {
        ASSERT_EQ(start({lapRecord(), fuelRecord()}), 1);
        startPartition();
    }
    // One millisecond: the unit's cycle, then the partition's raster steps that fall due.
    void step() {
        tick();
        ++ms;
        slot(0)();
        if (ms % 10 == 0)
            slot(3)();
        if (ms % 100 == 0) {
            slot(6)();
        }
        // The lap-trigger receiver's part for the fuel block: a new lap event of the master.
        if (laptimestamp_master != lastEvent) {
            lastEvent = laptimestamp_master;
            awm_0x0A_fuelcons_setLaptrigger();
        }
    }
    // Drives for ms milliseconds with a beacon pulse of pulseMs at its start.
    void drive(uint32_t duration, uint32_t pulseMs = 0) {
        for (uint32_t t = 0; t < duration; ++t) {
            setU8(IN_U8, t < pulseMs ? 1 : 0);
            step();
            if (b_laptrg.load() != 0 && !inLap) {
                events.push_back({ms, lapcurr.load(), laptimeold.load()});
            }
            inLap = b_laptrg.load() != 0;
            if (b_laptrgim.load() != 0 && !inIm)
                ++imEvents;
            inIm = b_laptrgim.load() != 0;
        }
    }
    uint32_t sub(uint32_t s) { return subs.word(chan(0, s)); }
    struct Event {
        uint32_t ms;
        float lap, laptime;
    };
    std::vector<Event> events;
    bool inLap = false;
    bool inIm = false;
    int imEvents = 0;
    uint32_t ms = 0;
    uint32_t lastEvent = 0;
    SubValues subs;
};

TEST_F(LapTiming, BeaconLapsSplitsBestLapAndFuel) {
    startUnit();
    // A fresh NVRAM: the lap function repairs its items.
    EXPECT_TRUE(loggedLine("awm_0x08_lapfunc_ini: repaired laplength object"));
    EXPECT_TRUE(loggedLine("awm_0x08_lapfunc_ini: repaired nv object"));
    setF32(IN_F32, 25.0f);   // 90 km/h
    setF32(IN_FUEL, 50.0f);  // 0.05 l/s
    drive(45000);            // 1125 m: beyond the minimum distance
    const float lap0 = lapcurr.load();
    // Laps of 82 and 85 s (pulses of 300 ms: lap triggers at their release).
    drive(82000, 300);
    ASSERT_EQ(events.size(), 1u) << "the first beacon after the start";
    EXPECT_EQ(lapcurr.load(), lap0 + 1);
    EXPECT_EQ(laptimebest.load()->load(), 100000.0f) << "the first lap after start is not valid";
    EXPECT_EQ(b_laptimevalid.load(), 1);
    // Split times of the lap in progress: 500 m per 20 s at 25 m/s.
    EXPECT_NEAR(lapseg_curr[0].load(), 20.0f, 0.05f);
    EXPECT_NEAR(lapseg_curr[1].load(), 40.0f, 0.05f);
    EXPECT_NEAR(lapseg_curr[2].load(), 60.0f, 0.05f);
    drive(40000, 300);
    ASSERT_EQ(events.size(), 2u);
    // The completed lap time is the running time one step before the event.
    EXPECT_NEAR(laptimeold.load(), 81.985f, 0.011f);
    EXPECT_NEAR(laptimebest.load()->load(), laptimeold.load(), 1e-4f) << "the first valid lap";
    EXPECT_EQ(sub(62), static_cast<uint32_t>(std::lround(laptimeold.load() * 100)));
    EXPECT_EQ(laptime_master, sub(63)) << "the lap event reaches the lap-trigger master";
    EXPECT_EQ(actlap_master, static_cast<uint16_t>(lapcurr.load()));
    // An intermediate trigger (1.5 s pulse) in the middle of the next lap: no lap.
    drive(45000, 1500);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(imEvents, 1);
    EXPECT_EQ(lapsegctr.load(), 4) << "three splits done";
    drive(400, 300);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NEAR(laptimeold.load(), 84.985f, 0.011f);
    EXPECT_NEAR(laptimebest.load()->load(), 81.985f, 0.011f) << "85 s is no best lap";
    EXPECT_NEAR(lapdiff.load(), 3.0f, 0.02f);
    // Fuel of the lap: 0.05 l/s for 85 s.
    EXPECT_NEAR(fuellapold.load(), 4.25f, 0.06f);
    EXPECT_NEAR(laprem.load(), fuelrem.load() / fuellapold.load(), 0.05f);
    // A beacon below the minimum speed gives no lap (beyond the lock and the minimum distance).
    drive(45000);
    setF32(IN_F32, 5.0f);
    drive(1000, 300);
    EXPECT_EQ(events.size(), 3u);
    // No beacon: beyond 150 % of the track an automatic lap, not valid, the next lap distance
    // starts at 50 % of the track.
    setF32(IN_F32, 50.0f);
    drive(40000);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(b_laptimevalid.load(), 0);
    EXPECT_GT(distlap.load(), 1000.0f);
}

// Best lap, split times, lap distance and a running count-down survive a restart; the
// count-down continues with the remaining time while the calendar clock lies between its start
// and end, else it starts at 0.
TEST_F(LapTiming, RestartKeepsBestLapDistanceAndCountDown) {
    startUnit();
    setF32(IN_F32, 25.0f);
    drive(45000);
    drive(82000, 300);
    drive(15000, 300);
    ASSERT_EQ(events.size(), 2u);
    const float best = laptimebest.load()->load();
    EXPECT_NEAR(best, 81.985f, 0.011f);
    EXPECT_NEAR(cntdowntime.load(), 585.3f, 0.05f) << "started at the lap (the release), 600 s";
    const float dist0 = distlap.load();
    const float split0 = lapseg_best[0].load();
    struct Restart {
        int64_t calendarMove;  // s
        float remaining;       // s, -1: 0 expected
    };
    for (const Restart& r : {Restart{0, 585.25f}, Restart{100, 485.25f}, Restart{1000, -1.0f}}) {
        subs.release();
        restartNvram();
        timespec now{};
        rtosClockGettime(CLOCK_REALTIME, &now);
        now.tv_sec += r.calendarMove;
        rtosCalendarSet(now);
        startUnit();
        EXPECT_EQ(laptimebest.load()->load(), best);
        EXPECT_EQ(lapseg_best[0].load(), split0);
        if (r.remaining > 0)
            EXPECT_NEAR(CNTDOWNTIME_INIT.load(), r.remaining, 0.1f) << r.calendarMove;
        else
            EXPECT_EQ(CNTDOWNTIME_INIT.load(), 0.0f) << r.calendarMove;
        if (r.calendarMove == 0) {
            EXPECT_NEAR(DISTLAP_INIT.load(), dist0, 0.5f) << "below the minimum: same outing";
        }
        drive(20);
        EXPECT_EQ(sub(62), static_cast<uint32_t>(std::lround(best * 100)));
    }
}

// Lap commands become one-cycle pulses, the outing reset served before the lap reset; a new
// track length clears distance, splits and best lap once; outing-input edges within 4 s are
// blocked; sub-channels 0 and 99 are refused.
TEST_F(LapTiming, CommandsTrackLengthOutingInputAndSubChannels) {
    Rec rec = lapRecord();
    rec.input(1144, own(IN_F32B), CHAN_FLOAT).u16(1180, 1);
    setF32(IN_F32B, 0.0f);
    ASSERT_EQ(start({rec, fuelRecord()}), 1);
    startPartition();
    EXPECT_EQ(awm_0x08_lapfunc_configured(), 1);
    lapfunc_resetLap();
    lapfunc_resetOut();
    std::vector<std::pair<uint8_t, uint8_t>> seen;  // (lap set, outing set) per 10 ms
    for (int k = 0; k < 4; ++k) {
        tick(10);
        seen.emplace_back(MACRO_LAP_SET.load(), MACRO_OUT_SET.load());
    }
    const std::vector<std::pair<uint8_t, uint8_t>> want = {{0, 1}, {1, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(seen, want);
    lapfunc_resetSegments();
    tick(10);
    EXPECT_EQ(MACRO_SEGTIME_SET.load(), 1);
    tick(10);
    EXPECT_EQ(MACRO_SEGTIME_SET.load(), 0);
    // Outing input: the first sample primes; a rise counts, the next rise within 4 s is blocked.
    resetLog();
    for (float v : {1.0f, 0.0f, 1.0f}) {
        setF32(IN_F32B, v);
        tick(1000);
    }
    EXPECT_TRUE(loggedLine("awm_0x08_lapfunc_cyclicCall(): outing increment requested by trigger"));
    EXPECT_TRUE(loggedLine(
        "awm_0x08_lapfunc_cyclicCall(): outing increment blocked within blocktime (4s)"));
    EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 1);
    EXPECT_EQ(awm_0x08_lapfunc_getOutIncrReq(), 0);
    for (uint32_t s : {0u, 99u, 255u}) {
        EXPECT_EQ(subs.at(chan(0, s)), static_cast<void*>(&error_toggle)) << s;
    }
    EXPECT_TRUE(loggedLine("awm_0x08_lapfunc_setupmeas: invalid subchannel measurement request"));
    EXPECT_NE(sub(98), 0xDEADu);

    // A new track length at the next start: distance, best lap and splits are cleared once.
    lapseg_best[0].store(19.0f);
    laptimebest.load()->store(80.0f);
    tick(20);
    subs.release();
    awm_man_deinit();
    rec.f32(256, 2500.0f);
    resetLog();
    // The unit starts the partition before the rasters run the blocks.
    writeChain({rec, fuelRecord()});
    ASSERT_EQ(awm_man_ini(), 1);
    EXPECT_TRUE(
        loggedLine("awm_0x08_lapfunc_ini: track length has changed: resetting dist, best lap "
                   "and segments"));
    EXPECT_EQ(lapseg_best[0].load(), 19.0f);
    startPartition();
    drive(50);
    EXPECT_EQ(lapseg_best[0].load(), 6000.0f);
    EXPECT_EQ(laptimebest.load()->load(), 77.0f) << "the best-lap set value after the reset";
    subs.release();
    awm_man_deinit();
    resetLog();
    ASSERT_EQ(start({rec, fuelRecord()}), 1);
    EXPECT_FALSE(
        loggedLine("awm_0x08_lapfunc_ini: track length has changed: resetting dist, best "
                   "lap and segments"));
}

// The quantisation rules of the sub-channels, with the results written as the partition would.
TEST_F(LapTiming, SubChannelQuantisation) {
    writeChain({lapRecord()});
    ASSERT_EQ(awm_man_ini(), 1);
    struct Case {
        std::atomic<float>* var;
        uint32_t sub;
        float value;
        int32_t want;  // as the sub-channel's width reads it (signed for I16 and DIST)
        bool isSigned;
    };
    const Case cases[] = {
        {&lapctr_lapfunc, 4, NAN, 255, false},
        {&lapctr_lapfunc, 4, -1.0f, 0, false},
        {&lapctr_lapfunc, 4, 300.0f, 255, false},
        {&lapctr_lapfunc, 4, 3.9f, 3, false},
        {&lapdiff, 7, 1.234f, 123, true},
        {&lapdiff, 7, -400.0f, -32768, true},
        {&lapdiff, 7, NAN, 0, true},
        {&lapdiff, 7, -0.125f, -13, true},
        {&laptime, 60, 81.5f, 8150, false},
        {&laptime, 60, -1.0f, 0, false},
        {&ddistlap, 1, 70000.0f, 65535, false},
        {&ddistlap, 1, NAN, 0, false},
        {&ddistlap, 1, 2.5f, 3, false},
        {&cntdowntime, 67, 12.34f, 123, false},
        {&lapseg_best[15], 24, 20.0f, 2000, false},
        {&lapseg_last[15], 58, 6000.0f, 65535, false},
    };
    for (const Case& c : cases) {
        c.var->store(c.value);
        tick(10);
        const uint32_t w = sub(c.sub);
        const int32_t got =
            c.isSigned
                ? static_cast<int16_t>(w & 0xFFFF)
                : static_cast<int32_t>(c.sub == 60 ? w : (c.sub == 4 ? w & 0xFF : w & 0xFFFF));
        EXPECT_EQ(got, c.want) << c.sub << " " << c.value;
    }
}

// The outing input counts its edges from its first sample on, also before lap timing has been
// started by the partition: the first sample only primes the state, the configured edge raises
// the request, and a second edge within 400 cycles (4 s) of the last one is blocked.
TEST_F(LapTiming, OutingInputEdgesFromTheFirstSample) {
    struct Hold {
        float value;
        int cycles;  // of 10 ms
    };
    struct Case {
        const char* what;
        uint16_t edge;  // 1: 0 to non-zero, 0: non-zero to 0
        std::vector<Hold> input;
        int requests;
    };
    const Case cases[] = {
        {"rise", 1, {{0, 5}, {1, 5}}, 1},
        {"first sample high", 1, {{1, 5}}, 0},
        {"fall when rises count", 1, {{1, 5}, {0, 5}}, 0},
        {"fall", 0, {{1, 5}, {0, 5}}, 1},
        {"first sample low, falls count", 0, {{0, 5}}, 0},
        {"rounded half away from zero", 1, {{0.4f, 5}, {0.6f, 5}}, 1},
        {"second rise within 4 s", 1, {{0, 5}, {1, 200}, {0, 190}, {1, 5}}, 1},
        {"second rise after 4 s", 1, {{0, 5}, {1, 200}, {0, 210}, {1, 5}}, 2},
    };
    for (const Case& c : cases) {
        Rec rec = lapRecord();
        rec.input(1144, own(IN_F32B), CHAN_FLOAT).u16(1180, c.edge);
        writeChain({rec});
        ASSERT_EQ(awm_man_ini(), 1) << c.what;
        ASSERT_EQ(awm_0x08_lapfunc_configured(), 0) << "lap timing not started";
        int requests = 0;
        for (const Hold& h : c.input) {
            setF32(IN_F32B, h.value);
            for (int k = 0; k < h.cycles; ++k) {
                tick(10);
                requests += awm_0x08_lapfunc_getOutIncrReq();
            }
        }
        EXPECT_EQ(requests, c.requests) << c.what;
        subs.release();
        awm_man_deinit();
    }
}

// GPS segments: a line crossed ahead of the counter moves it without a split time; a counter
// beyond the 100 segments of the tables reads no element past them.
TEST_F(LapTiming, GpsSegmentsAheadAndBeyondTheTable) {
    Rec rec = lapRecord();
    rec.u16(1114, 4);
    writeChain({rec, fuelRecord()});
    ASSERT_EQ(awm_man_ini(), 1);
    startPartition();
    drive(50);
    EXPECT_EQ(lapsegctr.load(), 1);
    const float before = lapseg_curr[2].load();
    lapfunc_StoreGpsSegmentTrigger(2);  // line 3 while in segment 1
    drive(30);
    EXPECT_EQ(lapsegctr.load(), 4) << "counter = line + 1, no split";
    EXPECT_EQ(lapseg_curr[2].load(), before);
    lapfunc_StoreGpsSegmentTrigger(3);  // line 4 in segment 4: a split
    drive(30);
    EXPECT_EQ(lapsegctr.load(), 5);
    EXPECT_NEAR(lapseg_curr[3].load(), laptime.load(), 0.1f);
    lapfunc_StoreGpsSegmentTrigger(249);
    drive(30);
    EXPECT_EQ(lapsegctr.load(), 251);
    lapfunc_StoreGpsSegmentTrigger(250);  // a split at counter 251: element 99 of the tables
    drive(30);
    EXPECT_EQ(lapsegctr.load(), 252);
    EXPECT_TRUE(std::isfinite(lapintrpl_dpred.load()));
}

// GPS mode: a generated 2 km loop (tools/gpstrace.py) at 50-150 km/h through the gateway,
// positions every 100 ms: one lap event per crossing of the trigger line once the minimum lap
// distance is driven (the first crossing, 300 m after the start, is not one).
TEST_F(LapTiming, GpsLineTriggerOnAGeneratedLoop) {
    const std::vector<TraceFix> fixes =
        generatedTrace("--circle 48.0,11.0,2000 --laps 3 --start-offset 1700");
    ASSERT_GT(fixes.size(), 1000u);
    constexpr uint32_t LAT = 0x41910, LON = 0x41914, SPD = 0x41918, HEAD = 0x4191C;
    Rec rec = lapRecord();
    rec.u32(40, 0xFFFFFFFF);
    rec.input(76, own(SPD), CHAN_FLOAT, {0, 1, 0, 0, 0, 3.6f});
    rec.input(112, own(LAT), CHAN_FLOAT);
    rec.input(148, own(LON), CHAN_FLOAT);
    rec.input(184, own(SPD), CHAN_FLOAT);
    rec.input(220, own(HEAD), CHAN_FLOAT);
    const float tlat = static_cast<float>(48.0 + 2000.0 / (2 * M_PI) / 6378137.0 * 180.0 / M_PI);
    rec.f32(1132, 11.0f).f32(1136, tlat).f32(1140, 20.0f);
    writeChain({rec});
    ASSERT_EQ(awm_man_ini(), 1);
    EXPECT_FLOAT_EQ(gpsLapTriggerView().trigger->range, 20.0f) << "the record's range";
    startPartition();
    int gpsTriggers = 0;
    uint32_t lastFire = 0;
    for (const TraceFix& f : fixes) {
        setF32(LAT, f.lat);
        setF32(LON, f.lon);
        setF32(SPD, f.v);
        setF32(HEAD, f.h);
        for (int k = 0; k < 100; ++k) {
            drive(1);
            // From the second fix on: the line trigger's first call with a position (after the
            // unset start values) is not a crossing to count here.
            if (ms > 200 && ms % 10 == 0 && b_gpslaptrg.load() != 0) {
                if (gpsTriggers == 0 || ms - lastFire > 1000)
                    ++gpsTriggers;
                lastFire = ms;
            }
        }
    }
    // Three crossings seen by the line trigger (fires within a second count once).
    EXPECT_EQ(gpsTriggers, 3);
    ASSERT_EQ(events.size(), 2u);
    // Lap times of the generated speed profile: one lap of 2000 m at 50-150 km/h.
    EXPECT_GT(laptimeold.load(), 2000.0f / (150 / 3.6f));
    EXPECT_LT(laptimeold.load(), 2000.0f / (50 / 3.6f));
    EXPECT_NE(sub(82), 0u) << "distance to the trigger line published";
}

// A detection range set in the display menu replaces the record's when its flag is set.
TEST_F(LapTiming, GpsDetectionRangeFromTheMenu) {
    Rec rec = lapRecord();
    rec.u32(40, 0xFFFFFFFF);
    rec.f32(1132, 11.0f).f32(1136, 48.0f).f32(1140, 20.0f);
    cal_b_menu_set_laptrig_det_range() = 1;
    cal_menu_laptrig_det_range() = 35.0f;
    writeChain({rec});
    ASSERT_EQ(awm_man_ini(), 1);
    cal_b_menu_set_laptrig_det_range() = 0;
    EXPECT_FLOAT_EQ(gpsLapTriggerView().trigger->range, 35.0f);
    EXPECT_TRUE(
        loggedLine("awm_0x08_lapfunc_ini: overwriting gps trigger detection range: 35.000000.0m"));
}

// The partition's three steps and the lap commands on threads of their own beside the block on
// the soft scheduler's side, as the unit runs them: the exchange is free of data races (run under
// ThreadSanitizer; DL_SOAK_SECONDS sets the duration, 2 s by default).
TEST_F(LapTiming, ThreadedSoakOfThePartitionExchange) {
    startUnit();
    setF32(IN_F32, 25.0f);
    setF32(IN_FUEL, 50.0f);
    const char* env = std::getenv("DL_SOAK_SECONDS");
    const int seconds = env != nullptr ? std::atoi(env) : 2;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> passes[3] = {};
    const auto run = [&](uint32_t s, int i) {
        return std::thread([&, s, i] {
            const Fn f = slot(s);
            while (!stop.load()) {
                f();
                passes[i].fetch_add(1);
                std::this_thread::yield();
            }
        });
    };
    std::thread t0 = run(0, 0), t1 = run(3, 1), t2 = run(6, 2);
    std::thread commands([&] {
        for (uint32_t k = 0; !stop.load(); ++k) {
            const Fn ops[] = {lapfunc_resetLap,
                              lapfunc_resetOut,
                              lapfunc_incrLap,
                              lapfunc_resetLapDist,
                              lapfunc_resetBestLapTime,
                              lapfunc_resetSegments,
                              awm_0x08_lapfunc_checkOutCtr};
            ops[k % 7]();
            awm_0x0A_fuelcons_setLaptrigger();
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (uint32_t k = 0; std::chrono::steady_clock::now() < until; ++k) {
        setU8(IN_U8, k % 400 < 100 ? 1 : 0);
        tick();
        (void)sub(60);
        (void)sub(62);
    }
    stop.store(true);
    for (std::thread* t : {&t0, &t1, &t2, &commands})
        t->join();
    EXPECT_GT(passes[0].load(), 0u);
    EXPECT_GT(passes[1].load(), 0u);
    EXPECT_GT(passes[2].load(), 0u);
    EXPECT_FALSE(std::isnan(lapcurr.load()));
    EXPECT_GE(lapcurr.load(), 0.0f);
}

}  // namespace
