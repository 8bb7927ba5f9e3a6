// GPS lap timing on the real process: a generated loop written as NMEA into the GPS
// pseudo-terminal of unit A (lap function in GPS mode, track detection over a database of three
// tracks, A its own lap-trigger master), unit B a receiver of the same master. Every crossing of
// the detected track's line after the minimum distance is a lap event that both units log and
// count, and the lap time is the trace's time between two crossings. Each unit runs in a network
// namespace of its own: a unit's broadcast command (the lap event) goes out only while its
// network transport is up, and the host has no address of a unit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "frame/cal_layout.h"
#include "tests/system/gps_trace.h"
#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
using gps_trace::LAT0;
using gps_trace::LON0;
using gps_trace::LOOP;
using gps_trace::TRIG_LAT;

std::string py(const std::string& script) {
    return "python3 '" + std::string(DL_SOURCE_DIR) + "/tools/" + script + "' ";
}

// Logging active, lap-trigger master PID_A (the device configuration word).
void configureMaster(const std::string& root) {
    char off[16];
    snprintf(off, sizeof off, "0x%X", CALVA_DEVICE_CONFIG - CAL_PAGE_BASE_REF);
    char word[16];
    snprintf(word, sizeof word, "01%02X0000", PID_A);
    ASSERT_EQ(runTool({tool("caldata"), "poke", root + "/dataset.bin", off, word}), 0);
    ASSERT_EQ(runTool({tool("caldata"), "fixcrc", root + "/dataset.bin"}), 0);
}

void sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd, &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

// The lap function in GPS mode on the GPS signals (speed in km/h; the lap speed in m/s), track
// detection on, no trigger point of its own: the detected track gives it.
const char* const lapChain = R"({"records": [
 {"type": "lapfunc", "trigger": {"gps": true},
  "speed": {"address": "0x00041438", "dtype": 6, "coef": [0, 1, 0, 0, 0, 3.6]},
  "latitude": {"address": "0x0004142C", "dtype": 6},
  "longitude": {"address": "0x00041430", "dtype": 6},
  "gps_speed": {"address": "0x00041438", "dtype": 6},
  "heading": {"address": "0x0004143C", "dtype": 6},
  "track_length": 1000, "speed_min": 36, "dist_min": 20, "dist_max": 150,
  "trig_time": 50, "im_time": 1000, "lock": 5000, "im_lock": 2000,
  "lap_pred": 40, "best_pl": 10, "best_set": 30, "threshold": 0.5,
  "gps_range": 20, "trackdet": 1}]})";

// Starts unit i inside its namespace as uid without waiting for its start-up.
pid_t spawnAs(const UnitNet& net, NetUnit* u, int i, uid_t uid) {
    chownTree(u->temp->parent, uid);
    u->logFrom = readLog(u->root).size();
    return spawn(net.inside(i, asUser(uid, {DL_RVT_BINARY, "0"})),
                 {"UNIT_ROOT=" + u->root, "UNIT_MQ_DEPTH_MAX=128"})
        .pid;
}

bool startAs(const UnitNet& net, NetUnit* u, int i, uid_t uid) {
    return startNetUnit(net, u, i, {}, 60000, uid);
}

// Unit A: GPS on the serial pins (one start that stores the assignment and stops), the chain,
// the track database and the lap-trigger master.
void prepareGpsUnit(const UnitNet& net, NetUnit* a, const std::string& dir, uid_t uid) {
    std::ofstream(a->root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    const pid_t p = spawnAs(net, a, 0, uid);  // stores the assignment and stops
    ASSERT_GT(p, 0);
    ASSERT_EQ(waitFor(p, 60000), 0) << readLog(a->root);
    removeUnitObjects(a->root);
    std::ofstream(dir + "/chain.json") << lapChain;
    sh(py("awm_chain.py") + "write '" + a->root + "/dataset.bin' '" + dir + "/chain.json'");
    char list[256];
    snprintf(list, sizeof list,
             "7 %.7f %.7f %.0f loop\n8 48.05 11.05 3500 near\n9 52 13 4000 far\n", TRIG_LAT, LON0,
             LOOP);
    std::ofstream(dir + "/tracks.txt") << list;
    sh(py("mktracks.py") + "'" + dir + "/tracks.txt' -o '" + a->root + "/cfg/rtracks.xml'");
    configureMaster(a->root);
}

struct LapEvent {
    int outing, lap;
    double seconds;   // the lap time of the event
    double loggedAt;  // the log's time stamp of the line, s
};

std::vector<LapEvent> lapEvents(const std::string& log) {
    static const std::regex re(
        R"((\d+) r_Comint \S+ Received Laptrigger Event\. Outing (\d+), Lap (\d+), Laptime (\d+),(\d\d))");
    std::vector<LapEvent> out;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        const std::smatch& m = *it;
        out.push_back({std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]) + std::stoi(m[5]) / 100.0,
                       std::stoi(m[1]) / 1000.0});
    }
    return out;
}

// "lof_get" of a unit through the shell client, run as the unit's user (whose process must be
// able to open the client's reply queue); a refused first answer is retried.
std::string lofGet(const NetUnit& u, uid_t uid) {
    const std::string as = uid != 0 ? "setpriv --reuid=" + std::to_string(uid) +
                                          " --regid=" + std::to_string(uid) + " --clear-groups "
                                    : "";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        int st = 0;
        out = run(as + "env UNIT_ROOT='" + u.root + "' '" + tool("rvtsh") + "' -a 0 -t 5 lof_get",
                  &st);
        if (st == 0 && out.find("Absolute lap counter") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return out;
}

TEST(GpsLapTiming, NmeaThroughThePseudoTerminalGivesLapEventsOnEveryUnit) {
    UnitNet net{2};
    ASSERT_UNIT_NET(net);
    NetUnit a, b;
    ASSERT_TRUE(prepareNetUnit(&a, 0, PID_A, 0, "dl_gla"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, PID_B, 0, "dl_glb"));
    const std::string dir = a.temp->parent;
    const uid_t uid = isolatedUid();
    prepareGpsUnit(net, &a, dir, uid);
    if (HasFatalFailure())
        return;
    configureMaster(b.root);
    // A loop of 1 km at 50-150 km/h, starting 300 m before the line: the first crossing is
    // beyond the minimum lap distance (20 %), the second one a full lap later.
    sh(py("gpstrace.py") + "--circle 48.0,11.0,1000 --laps 1.35 --start-offset 700 -o '" + dir +
       "/trace.csv'");
    sh(py("gpstrace.py") + "--circle 48.0,11.0,1000 --laps 1.35 --start-offset 700 --nmea -o '" +
       dir + "/trace.nmea'");
    const std::vector<double> passes = gps_trace::passTimes(gps_trace::readCsv(dir + "/trace.csv"));
    ASSERT_EQ(passes.size(), 2u);
    const double lapTime = passes[1] - passes[0];

    ASSERT_TRUE(startAs(net, &b, 1, uid != 0 ? uid + 1 : 0)) << readLog(b.root);
    ASSERT_TRUE(startAs(net, &a, 0, uid)) << readLog(a.root).substr(a.logFrom);
    int st = 0;
    const std::string replay =
        run(py("nmea_replay.py") + "'" + dir + "/trace.nmea' '" + a.root + "'", &st);
    ASSERT_EQ(st, 0) << replay;
    const std::string received = "Received Laptrigger Event.";
    ASSERT_TRUE(waitLog(a, "gps_trackdet_task: detected", 1000, a.logFrom));
    // The last event may still be on its way when the trace ends.
    for (int i = 0; i < 30 && lapEvents(readLog(b.root).substr(b.logFrom)).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string logA = readLog(a.root).substr(a.logFrom);
    const std::string logB = readLog(b.root).substr(b.logFrom);
    const std::string lofA = lofGet(a, uid), lofB = lofGet(b, uid != 0 ? uid + 1 : 0);
    EXPECT_NE(logA.find("id:7"), std::string::npos) << logA;
    const std::vector<LapEvent> evA = lapEvents(logA), evB = lapEvents(logB);
    ASSERT_EQ(evA.size(), 2u) << logA;
    ASSERT_EQ(evB.size(), 2u) << logB;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(evA[i].lap, evB[i].lap);
        EXPECT_EQ(evA[i].outing, evB[i].outing);
        EXPECT_EQ(evA[i].seconds, evB[i].seconds);
    }
    EXPECT_EQ(evA[1].lap, evA[0].lap + 1);
    EXPECT_EQ(evA[1].outing, evA[0].outing);
    // The crossings on the host's clock are the trace's passes, one fix (0.1 s) apart at most
    // plus the log's own delay.
    EXPECT_NEAR(evA[1].loggedAt - evA[0].loggedAt, lapTime, 0.35) << "trace lap " << lapTime;
    // The lap time counts the lap logic's 10 ms passes. A base tick that comes while the raster
    // notifier is still busy is merged into the next one, as on the unit, and a loaded host
    // (sanitizers, parallel tests) loses many: the lap time is never longer than the lap, and
    // shorter by the passes the host lost.
    EXPECT_LE(evA[1].seconds, lapTime + 0.35) << "trace lap " << lapTime;
    EXPECT_GT(evA[1].seconds, 0.5 * lapTime) << "trace lap " << lapTime;
    // Both units' counters are the master's.
    const std::string counters = "Lap counter: \t\t" + std::to_string(evA[1].lap) +
                                 "\nOuting counter: \t" + std::to_string(evA[1].outing) + "\n";
    EXPECT_NE(lofA.find(counters), std::string::npos) << lofA;
    EXPECT_NE(lofB.find(counters), std::string::npos) << lofB;
}

}  // namespace
