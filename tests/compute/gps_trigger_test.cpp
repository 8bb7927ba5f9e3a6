// GPS line trigger: straight passes through a trigger point on the lap function's wrapper, every
// 10 ms with a fix every 100 ms, as a table of crossing cases (dead reckoning, lateral offset,
// closest approach, ranges), the heading monitor's fault and recovery, and a generated 2-km loop
// (tools/gpstrace.py) giving one trigger per crossing.
#include "compute/gps_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "tests/compute/gps_trace.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

constexpr double kLat0 = 48.0;
constexpr double kLon0 = 11.0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

double latOf(double north) {
    return kLat0 + north / GPS_EARTH_R * 180.0 / M_PI;
}
double lonOf(double east) {
    return kLon0 + east / (GPS_EARTH_R * std::cos(kLat0 * M_PI / 180.0)) * 180.0 / M_PI;
}

struct Fire {
    int call;
    double along;  // true position along the path relative to the point, m
};

// Drives along a straight line (heading deg) from `from` m before the point to `to` m after it,
// at a lateral offset, calling the trigger every 10 ms with a fix every 10th call.
std::vector<Fire> pass(float headingDeg, double offset, double kmh, double from, double to,
                       bool motion, float range, std::vector<int32_t>* states = nullptr) {
    initGpsTrigger(static_cast<float>(kLon0), static_cast<float>(kLat0), range, motion ? 1 : 0,
                   motion ? 1 : 0);
    const double h = headingDeg * M_PI / 180.0;
    const double v = kmh / 3.6;
    std::vector<Fire> fires;
    float lat = 0;
    float lon = 0;
    int call = 0;
    for (double s = -from; s <= to; s += v * 0.01, ++call) {
        if (call % 10 == 0) {
            // Position s along the heading, offset to the right of the line of travel.
            const double n = s * std::cos(h) - offset * std::sin(h);
            const double e = s * std::sin(h) + offset * std::cos(h);
            lat = static_cast<float>(latOf(n));
            lon = static_cast<float>(lonOf(e));
        }
        const uint8_t f = getGpsTrigger(lon, lat, motion ? static_cast<float>(kmh) : kNaN,
                                        motion ? headingDeg : kNaN);
        if (f != 0) {
            fires.push_back({call, s});
        }
        if (states != nullptr) {
            states->push_back(gpsLapTriggerView().trigger->state);
        }
    }
    return fires;
}

TEST(GpsTriggerTest, CrossingTable) {
    struct Case {
        const char* what;
        float heading;
        double offset;
        double kmh;
        bool motion;
        float range;
        int fires;        // expected number of fires (a double fire counts as one)
        double alongMin;  // every fire lies within [alongMin, alongMax] m of the point
        double alongMax;
        bool consecutive;  // two fires in adjacent calls (the prediction's double fire)
    };
    const Case cases[] = {
        {"straight at 50 km/h, dead reckoning", 0.0f, 0.0, 50.0, true, 20.0f, 1, -0.6, 0.6, true},
        {"straight at 150 km/h, eastbound", 90.0f, 0.0, 150.0, true, 20.0f, 1, -0.6, 0.9, true},
        {"south-west at 100 km/h", 225.0f, 0.0, 100.0, true, 20.0f, 1, -0.6, 0.8, true},
        {"offset 15 m: first fix after the point", 0.0f, 15.0, 50.0, true, 20.0f, 1, -0.01, 1.45,
         false},
        {"offset 25 m: near miss", 0.0f, 25.0, 50.0, true, 20.0f, 0, 0, 0, false},
        {"no speed and heading: closest approach", 0.0f, 5.0, 50.0, false, 20.0f, 1, -0.01, 1.45,
         false},
        {"no speed and heading, offset 25 m", 0.0f, 25.0, 50.0, false, 20.0f, 0, 0, 0, false},
        {"range 0 never fires", 0.0f, 0.0, 50.0, true, 0.0f, 0, 0, 0, false},
        {"range 0 without motion", 0.0f, 0.0, 50.0, false, 0.0f, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> states;
        const auto fires =
            pass(c.heading, c.offset, c.kmh, 100.0, 100.0, c.motion, c.range, &states);
        // The prediction fires again in the next 10-ms step unless that step brings a fix.
        const bool twice = fires.size() == 2 && fires[1].call == fires[0].call + 1;
        ASSERT_EQ(static_cast<int>(fires.size()) - (twice ? 1 : 0), c.fires);
        EXPECT_TRUE(!twice || c.consecutive);
        for (const Fire& f : fires) {
            EXPECT_GE(f.along, c.alongMin);
            EXPECT_LE(f.along, c.alongMax);
        }
        // Re-armed once far enough past the point.
        EXPECT_EQ(states.back(), 0);
    }
}

TEST(GpsTriggerTest, DoubleFireThenRearmBeyondThirteenTenthsOfTheRange) {
    // The phase of the fixes against the point decides whether the step after the crossing is
    // dead-reckoned (a second fire) or brings a fix; find a pass of each kind.
    std::vector<int32_t> states;
    std::vector<Fire> fires;
    int singles = 0;
    for (int phase = 0; phase < 10; ++phase) {
        states.clear();
        fires = pass(0.0f, 0.0, 50.0, 100.0 + phase * 0.1389, 100.0, true, 20.0f, &states);
        ASSERT_GE(fires.size(), 1u);
        ASSERT_LE(fires.size(), 2u);
        if (fires.size() == 1) {
            ++singles;
        } else {
            break;
        }
    }
    ASSERT_EQ(fires.size(), 2u);
    EXPECT_EQ(fires[1].call, fires[0].call + 1);
    // Stays fired until the vehicle is more than 26 m past; the re-arm comes at the first fix
    // beyond that (a fix every 1.39 m).
    const double v = 50.0 / 3.6;
    int rearm = -1;
    for (size_t i = static_cast<size_t>(fires[1].call); i < states.size(); ++i) {
        if (states[i] == 0) {
            rearm = static_cast<int>(i);
            break;
        }
    }
    ASSERT_GE(rearm, 0);
    const double along = -100.0 + rearm * v * 0.01;
    EXPECT_GT(along, 26.0 - 0.5);
    EXPECT_LT(along, 26.0 + 1.5);
}

TEST(GpsTriggerTest, SlowFixInsideTheRangeFires) {
    initGpsTrigger(static_cast<float>(kLon0), static_cast<float>(kLat0), 20.0f, 1, 1);
    // Approach to 10 m south, then stop there (0.05 km/h).
    EXPECT_EQ(
        getGpsTrigger(static_cast<float>(lonOf(0)), static_cast<float>(latOf(-30)), 30.0f, 0.0f),
        0);
    EXPECT_EQ(
        getGpsTrigger(static_cast<float>(lonOf(0)), static_cast<float>(latOf(-10)), 30.0f, 0.0f),
        0);
    EXPECT_EQ(gpsLapTriggerView().trigger->state, 1);
    EXPECT_EQ(
        getGpsTrigger(static_cast<float>(lonOf(0)), static_cast<float>(latOf(-9)), 0.05f, 0.0f), 1);
}

TEST(GpsTriggerTest, HeadingStuckAtZeroFallsBackAndRecovers) {
    testUnitRoot();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_init(), 1);
    // Eastbound with the heading input stuck at 0: after 20 m east-west the input is a fault.
    initGpsTrigger(static_cast<float>(kLon0), static_cast<float>(kLat0), 20.0f, 1, 1);
    int fired = 0;
    const double v = 60.0 / 3.6;
    int call = 0;
    float lat = 0, lon = 0;
    for (double s = -200.0; s <= 100.0; s += v * 0.01, ++call) {
        if (call % 10 == 0) {
            lat = static_cast<float>(latOf(3.0));
            lon = static_cast<float>(lonOf(s));
        }
        fired += getGpsTrigger(lon, lat, 60.0f, 0.0f);
    }
    EXPECT_EQ(gpsLapTriggerView().dirState, GPS_SIG_FAULT);
    EXPECT_EQ(fired, 1);  // closest approach only
    uint32_t type = 0;
    ASSERT_EQ(error_mgr_get_path(0x0430, &type), 0);
    EXPECT_EQ(type, 0x0054u);
    // A non-zero heading confirms the input again and motion is valid once more.
    for (int i = 0; i < 30; ++i) {
        getGpsTrigger(static_cast<float>(lonOf(100 + i * 1.7)), lat, 60.0f, 90.0f);
    }
    EXPECT_EQ(gpsLapTriggerView().dirState, GPS_SIG_VALID);
    EXPECT_EQ(gpsLapTriggerView().ipol->motionValid, 1);
}

TEST(GpsTriggerTest, NullPointersAndDistance) {
    EXPECT_EQ(gpsTriggerCalc(nullptr, nullptr), 0);
    EXPECT_EQ(gps_dir_monitor(nullptr, 1, 1, 0), 0);
    gps_mon_init(nullptr);
    gpsTriggerReset(nullptr);
    // 1 km north and 1 km east at latitude 48.
    const float d2 =
        gps_distCalc_sqr(static_cast<float>(kLat0), static_cast<float>(kLon0),
                         static_cast<float>(latOf(-1000)), static_cast<float>(lonOf(-1000)));
    EXPECT_NEAR(std::sqrt(d2), std::sqrt(2.0) * 1000.0, 1.0);
}

// A generated 2-km loop at 50-150 km/h: one trigger (the double fire counted once) per crossing
// of the start/finish line at the loop's first point.
TEST(GpsTriggerTest, GeneratedLoopTriggersOncePerLap) {
    const std::vector<TraceFix> fixes =
        generatedTrace("--circle 48.0,11.0,2000 --laps 3 --start-offset 300");
    ASSERT_GT(fixes.size(), 1000u);
    // The loop's first point: north of the centre.
    const float tlat = static_cast<float>(latOf(2000.0 / (2 * M_PI)));
    for (bool motion : {true, false}) {
        SCOPED_TRACE(motion ? "dead reckoning" : "closest approach");
        initGpsTrigger(static_cast<float>(kLon0), tlat, 20.0f, motion ? 1 : 0, motion ? 1 : 0);
        int triggers = 0;
        int lastFire = -100;
        int call = 0;
        for (const TraceFix& f : fixes) {
            for (int k = 0; k < 10; ++k, ++call) {
                if (getGpsTrigger(f.lon, f.lat, motion ? f.v : kNaN, motion ? f.h : kNaN) != 0) {
                    if (call != lastFire + 1) {
                        ++triggers;
                    }
                    lastFire = call;
                }
            }
        }
        EXPECT_EQ(triggers, 3);
    }
}

}  // namespace
