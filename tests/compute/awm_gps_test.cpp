// GPS trigger block: drives past fixed and learned points through the real gateway (fixes every
// 100 ms, the block every 10 ms), the passed pulses and distances, the learn edge and its NVRAM
// item across a restart, the segment lines handed to the lap function, and the sub-channel table.
#include <cmath>

#include "compute/gps_trigger.h"
#include "compute/lapfunc.h"
#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

constexpr uint32_t IN_SPEED = 0x41910;
constexpr uint32_t IN_HEAD = 0x41914;
constexpr uint32_t IN_LEARN = 0x41918;
constexpr double LAT0 = 48.0;
constexpr double LON0 = 11.0;

double latOf(double north) {
    return LAT0 + north / GPS_EARTH_R * 180.0 / M_PI;
}
double lonOf(double east) {
    return LON0 + east / (GPS_EARTH_R * std::cos(LAT0 * M_PI / 180.0)) * 180.0 / M_PI;
}

Rec gpsRecord() {
    Rec r(0x17, 1176);
    r.input(0x28, own(IN_F32), CHAN_FLOAT);
    r.input(0x4C, own(IN_F32B), CHAN_FLOAT);
    r.input(0x70, own(IN_SPEED), CHAN_FLOAT);
    r.input(0x94, own(IN_HEAD), CHAN_FLOAT);
    r.f32(0x48C, 1.0f);  // km/h
    return r;
}
Rec& fixedPoint(Rec& r, uint32_t j, double north, double east, float range) {
    return r.f32(0x234 + 4 * j, static_cast<float>(latOf(north)))
        .f32(0x2FC + 4 * j, static_cast<float>(lonOf(east)))
        .f32(0x3C4 + 4 * j, range);
}
Rec& learnInput(Rec& r, uint32_t i, uint32_t address, float range) {
    r.u32(0xB8 + 4 * i, address);
    r.f32(0x130 + 4 * i, 1.0f).f32(0x1D0 + 4 * i, 1.0f);  // b = f = 1
    r.u16(0x1F8 + 2 * i, CHAN_FLOAT);
    return r.f32(0x20C + 4 * i, range);
}

class AwmGps : public AwmTest {
  protected:
    void SetUp() override {
        AwmTest::SetUp();
        std::memset(seramArea + IN_SPEED, 0, 12);
        awm_0x17_gpsSetSegmentTriggerMode(0, 0);
        awm_0x08_lapfunc_getGpsSegmentTrigger();
    }
    void TearDown() override {
        subs.release();
        AwmTest::TearDown();
    }
    void* value(uint32_t s) { return subs.at(chan(0, s)); }
    uint32_t u16(uint32_t s) {
        uint16_t w;
        std::memcpy(&w, value(s), 2);
        return w;
    }
    uint32_t u8(uint32_t s) { return *static_cast<uint8_t*>(value(s)); }
    float f32(uint32_t s) {
        float f;
        std::memcpy(&f, value(s), 4);
        return f;
    }
    // The vehicle at (north, east) m from the reference, a fix the gateway carries.
    void fix(double north, double east) {
        setF32(IN_F32, static_cast<float>(latOf(north)));
        setF32(IN_F32B, static_cast<float>(lonOf(east)));
    }
    // Drives north at kmh from `from` to `to` m, a fix every 100 ms; per 10 ms cycle calls
    // sample(north of the true position).
    template <typename F>
    void driveNorth(double kmh, double from, double to, double east, F sample) {
        setF32(IN_SPEED, static_cast<float>(kmh));
        setF32(IN_HEAD, 0.0f);
        const double step = kmh / 3.6 * 0.01;
        int k = 0;
        for (double s = from; s <= to; s += step, ++k) {
            if (k % 10 == 0)
                fix(s, east);
            tick(10);
            sample(s);
        }
    }
    // Restart of the process: blocks and NVRAM image from the unit's store again.
    uint8_t restart(const std::vector<Rec>& recs) {
        subs.release();
        restartNvram();
        time_util_ini();
        return start(recs);
    }
    SubValues subs;
};

// The first 2 s keep the start values; then a pass through fixed point 3 (point 0 is disabled)
// fires once: "passed" for four calls, the distance falling to the crossing and rising after.
TEST_F(AwmGps, FixedPointPassFiresOnce) {
    Rec r = gpsRecord();
    fixedPoint(r, 3, 0.0, 0.0, 30.0f);
    ASSERT_EQ(start({r}), 1);
    fix(-200, 0);
    tick(1500);  // application time below 2 s
    EXPECT_EQ(u16(0x82 + 3), 10000u);
    EXPECT_EQ(f32(0), 0.0f);
    tick(1000);
    EXPECT_NE(f32(0), 0.0f) << "the dead-reckoned position follows the fix";
    EXPECT_EQ(u16(0x82 + 3), 2000u);
    std::vector<double> fires;
    int passedCalls = 0;
    uint32_t minDist = 10000;
    driveNorth(100, -200, 150, 0.0, [&](double s) {
        const uint32_t p = u8(0x50 + 3);
        if (p != 0 && passedCalls == 0)
            fires.push_back(s);
        passedCalls += p;
        minDist = std::min(minDist, u16(0x82 + 3));
        EXPECT_EQ(u16(0x82 + 0), 10000u);
        EXPECT_EQ(u8(0x50 + 0), 0u);
    });
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(passedCalls, 4);
    // Fires at the line, within a dead-reckoning step and the fix and gateway delays (the
    // gateway's 10 ms and one cycle of the block: about 0.6 m at 100 km/h each).
    EXPECT_NEAR(fires[0], 0.0, 4.0);
    EXPECT_LT(minDist, 30u);
    EXPECT_GT(u16(0x82 + 3), 1000u);
    EXPECT_EQ(awm_0x08_lapfunc_getGpsSegmentTrigger(), 0u) << "no segment lines configured";
}

// Learn input 2: a level that is already 1 at its first sample stores nothing; the next rise
// stores the current position in NVRAM item 19, and the point survives a restart. Segment mode
// 2 with 3 lines: passing learned point 2 reports segment index 2, point 3 nothing.
TEST_F(AwmGps, LearnedPointsAndSegmentLines) {
    Rec r = gpsRecord();
    learnInput(r, 2, own(IN_LEARN), 20.0f);
    learnInput(r, 3, own(IN_LEARN), 20.0f);
    fixedPoint(r, 0, 50.0, 0.0, 20.0f);
    setF32(IN_LEARN, 1.0f);
    ASSERT_EQ(start({r}), 1);
    fix(100, 0);
    tick(2500);
    EXPECT_EQ(f32(0x12), 0.0f) << "the first sample only primes the edge";
    EXPECT_EQ(u16(0x42), 10000u) << "a point never set is 0/0, far away";
    setF32(IN_LEARN, 0.0f);
    tick(30);
    fix(100, 0);
    setF32(IN_LEARN, 1.0f);
    tick(30);
    const float learnedLat = static_cast<float>(latOf(100));
    EXPECT_EQ(f32(0x12), learnedLat);
    EXPECT_EQ(f32(0x22), static_cast<float>(lonOf(0)));
    EXPECT_EQ(f32(0x13), learnedLat) << "both learn inputs share the signal";
    float stored[2] = {};
    ASSERT_EQ(nvram_dbs_read(19, 2, stored, 8), 8);
    EXPECT_EQ(stored[0], learnedLat);

    ASSERT_EQ(restart({r}), 1);
    EXPECT_EQ(f32(0x12), learnedLat);
    EXPECT_EQ(f32(0x11), 0.0f);
    EXPECT_EQ(u16(0x41), 10000u);
    awm_0x17_gpsSetSegmentTriggerMode(2, 3);
    fix(-100, 0);
    tick(2500);
    std::vector<uint16_t> segments;
    driveNorth(80, -100, 150, 0.0, [&](double) {
        const uint16_t s = awm_0x08_lapfunc_getGpsSegmentTrigger();
        if (s != 0)
            segments.push_back(s);
    });
    // Learned points 2 and 3 lie on the same spot: only index 2 is a segment line (count 3);
    // the fixed point at 50 m is not one in mode 2.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], 3u) << "index 2, as index + 1";
}

TEST_F(AwmGps, SubChannelTable) {
    Rec r = gpsRecord();
    ASSERT_EQ(start({r}), 1);
    struct Case {
        uint32_t sub;
        bool valid;
    };
    const Case cases[] = {{0x00, true},  {0x01, true},  {0x02, false}, {0x0F, false}, {0x10, true},
                          {0x19, true},  {0x1A, false}, {0x2F, false}, {0x39, true},  {0x49, true},
                          {0x4A, false}, {0x50, true},  {0x81, true},  {0x82, true},  {0xB3, true},
                          {0xB4, false}, {0xFF, false}};
    for (const Case& c : cases) {
        resetLog();
        EXPECT_EQ(subs.at(chan(0, c.sub)) == static_cast<void*>(&error_toggle), !c.valid) << c.sub;
        if (!c.valid) {
            ASSERT_FALSE(loggedSoFar().empty()) << c.sub;
            char want[80];
            std::snprintf(want, sizeof want,
                          "awm_0x17_gps_setupmeas: invalid subchannel (%u) measurement request",
                          c.sub);
            EXPECT_EQ(loggedSoFar().back(), want);
        }
    }
}

}  // namespace
