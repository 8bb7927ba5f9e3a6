// What a new unit logs with the default configuration (config/default/): the analog inputs set
// with tools/board, the CAN input signal of identifier 0x123 replayed with tools/canlog, and a
// generated drive round the default lap line replayed into the GPS port, read back from the files
// of "meas:" with tools/measdump.py. The channels are found by their names: the logging
// configuration lists each block's channels in record order, and the calibration layout gives
// their types. A channel added by name with tools/meascfg.py is logged as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/cal_layout.h"
#include "tests/system/gps_trace.h"
#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

struct Channel {
    std::string name;  // as the configuration names it, NAME or NAME[INDEX]
    const CalLayoutEntry* entry;
};

// The blocks of a configuration written by tools/meascfg.py, from the comment at its top:
// block number (counted from 1) -> channels in record order.
std::map<int, std::vector<Channel>> blocksOf(const std::string& xml) {
    std::map<int, std::vector<Channel>> out;
    std::istringstream in(xml.substr(0, xml.find("-->")));
    std::string line;
    int id = 0;
    while (std::getline(in, line)) {
        const size_t colon = line.find("): ");
        if (line.rfind("     ", 0) != 0 || colon == std::string::npos)
            continue;
        std::istringstream names(line.substr(colon + 3));
        std::vector<Channel>& block = out[++id];
        for (std::string n; names >> n;) {
            const CalLayoutEntry* e = calLayoutFind(n.substr(0, n.find('[')).c_str());
            block.push_back({n, e});
        }
    }
    return out;
}

// A big-endian value of the record as its type gives it.
double valueAt(const std::vector<uint8_t>& rec, size_t at, const CalLayoutEntry& e) {
    const size_t size = e.size / e.count;
    uint64_t raw = 0;
    for (size_t i = 0; i < size; ++i)
        raw = raw << 8 | rec[at + i];
    switch (e.type) {
        case CAL_TYPE_f32: {
            const auto u = static_cast<uint32_t>(raw);
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
        case CAL_TYPE_f64: {
            double d;
            std::memcpy(&d, &raw, 8);
            return d;
        }
        case CAL_TYPE_s8:
            return static_cast<int8_t>(raw);
        case CAL_TYPE_s16:
            return static_cast<int16_t>(raw);
        case CAL_TYPE_s32:
            return static_cast<int32_t>(raw);
        default:
            return static_cast<double>(raw);
    }
}

struct Sample {
    long long ts;
    double value;
};

// Every value of every channel in the files of "meas:" (each read whole by tools/measdump.py),
// by channel name in time order; a failure text in *error.
std::map<std::string, std::vector<Sample>> loggedValues(const std::string& root,
                                                        std::string* error) {
    std::map<std::string, std::vector<Sample>> out;
    const auto blocks = blocksOf(readFile(root + "/cfg/m01.xml"));
    if (blocks.empty())
        *error += "no block list in cfg:/m01.xml; ";
    for (const auto& [id, channels] : blocks)
        for (const Channel& c : channels)
            if (c.entry == nullptr)
                *error += c.name + " is not in the calibration layout; ";
    if (!error->empty())
        return out;
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(root + "/meas"))
        files.push_back(f.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        int st = 0;
        const std::string dump =
            run("python3 '" DL_SOURCE_DIR "/tools/measdump.py' '" + f + "' --records", &st);
        if (st != 0)
            *error += f + ": measdump exit " + std::to_string(st) + "; ";
        std::istringstream in(dump);
        int blk = 0;
        long long ts = 0;
        std::string hex;
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            if (!(l >> blk >> ts >> hex) || blocks.count(blk) == 0)
                continue;
            std::vector<uint8_t> rec;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                rec.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            size_t at = 4;  // behind the time stamp
            for (const Channel& c : blocks.at(blk)) {
                const size_t size = c.entry->size / c.entry->count;
                if (at + size > rec.size()) {
                    *error += f + ": a record of block " + std::to_string(blk) + " is short; ";
                    break;
                }
                out[c.name].push_back({ts, valueAt(rec, at, *c.entry)});
                at += size;
            }
        }
    }
    return out;
}

std::string busOfTest() {
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    return "udp:" + std::to_string(30000 + rng() % 30000);
}

void sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd, &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

std::string py(const std::string& script) {
    return "python3 '" + std::string(DL_SOURCE_DIR) + "/tools/" + script + "' ";
}

// A new unit root whose GPS receiver is on the serial pins: the first start stores the pin
// assignment and stops by itself.
void prepareGpsRoot(const std::string& root) {
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    std::ofstream(root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    StartedUnit first(root);
    ASSERT_EQ(first.waitEnd(60000), 0) << first.log();
}

TEST(DefaultConfiguration, LogsInputsCanSignalGpsAndLapTimesOfAReplayedDrive) {
    const TempRoot temp("dl_defcfg");
    const std::string& root = temp.root;
    const std::string dir = temp.parent;
    prepareGpsRoot(root);
    if (HasFatalFailure())
        return;
    // A loop of 1 km at 120-150 km/h round the default lap line, starting 300 m before it: the
    // first crossing is beyond the minimum lap distance (20 %), the second a full lap later.
    const std::string trace =
        "--circle 48.0,11.0,1000 --laps 1.35 --start-offset 700 "
        "--vmin 120 --vmax 150 ";
    sh(py("gpstrace.py") + trace + "-o '" + dir + "/trace.csv'");
    sh(py("gpstrace.py") + trace + "--nmea -o '" + dir + "/trace.nmea'");
    const std::vector<double> passes = gps_trace::passTimes(gps_trace::readCsv(dir + "/trace.csv"));
    ASSERT_EQ(passes.size(), 2u);
    const double lapTime = passes[1] - passes[0];
    std::ofstream(dir + "/can.log") << "(1700000000.000000) can0 123#3930\n";

    const std::string bus = busOfTest();
    StartedUnit unit(root, {"UNIT_TSYN_STATE=3", "UNIT_CAN_BUS=" + bus});
    ASSERT_TRUE(unit.running()) << unit.log();
    EXPECT_NE(unit.log().find("CanIn_Init: CanIn successfully started (1 messages)"),
              std::string::npos)
        << unit.log();
    ASSERT_TRUE(unit.waitLog("New measurement started", 60000)) << unit.log();
    int st = 0;
    unit.board("set ana01 2.5", &st);
    ASSERT_EQ(st, 0);
    unit.board("set ana02 3.0", &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(runTool({tool("canlog"), "replay", dir + "/can.log", "--bus", bus}), 0);
    sh(py("nmea_replay.py") + "'" + dir + "/trace.nmea' '" + root + "'");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(unit.stop(), 0);

    std::string error;
    const auto logged = loggedValues(root, &error);
    ASSERT_TRUE(error.empty()) << error;
    const auto last = [&](const char* name) {
        const auto it = logged.find(name);
        return it == logged.end() || it->second.empty() ? NAN : it->second.back().value;
    };
    const auto values = [&](const char* name) {
        std::vector<double> v;
        if (const auto it = logged.find(name); it != logged.end())
            for (const Sample& s : it->second)
                v.push_back(s.value);
        return v;
    };
    // The analog inputs as the board took them (the converter's step is a few mV).
    EXPECT_NEAR(last("ana01"), 2.5, 0.02);
    EXPECT_NEAR(last("ana02"), 3.0, 0.02);
    // The CAN signal: 0x3039 from the bytes 39 30.
    EXPECT_EQ(last("memory_canin[0]"), 12345.0);
    // The GPS speed and position: every fix on the loop, the speeds those of the trace.
    const std::vector<double> speed = values("gps_speed"), lat = values("gps_lat"),
                              lon = values("gps_long");
    ASSERT_EQ(lat.size(), speed.size());
    ASSERT_EQ(lon.size(), speed.size());
    size_t moving = 0;
    for (size_t i = 0; i < speed.size(); ++i) {
        if (speed[i] < 100)
            continue;
        ++moving;
        EXPECT_LE(speed[i], 151.0);
        const double c = std::cos(gps_trace::LAT0 * M_PI / 180.0);
        const double r = std::hypot((lat[i] - gps_trace::LAT0) * M_PI / 180.0 * gps_trace::R,
                                    (lon[i] - gps_trace::LON0) * M_PI / 180.0 * gps_trace::R * c);
        EXPECT_NEAR(r, gps_trace::LOOP / (2 * M_PI), 3.0) << lat[i] << " " << lon[i];
    }
    EXPECT_GT(moving, 200u);  // some 37 s at 10 fixes a second, logged every 100 ms
    // Both crossings of the lap line are laps of the lap function.
    const std::vector<double> laps = values("sb_lapcurr_rvt");
    ASSERT_FALSE(laps.empty());
    EXPECT_EQ(*std::max_element(laps.begin(), laps.end()) - laps.front(), 2.0);
    EXPECT_FALSE(values("lapctr").empty());
    // The last lap is the trace's lap. Its time counts the lap logic's 10 ms passes: a loaded
    // host loses some, so it is never longer than the lap, shorter by the passes lost.
    const double lastLap = last("sb_lastlaptime_rvt") / 100.0;
    EXPECT_LE(lastLap, lapTime + 0.35) << "trace lap " << lapTime;
    EXPECT_GT(lastLap, 0.5 * lapTime) << "trace lap " << lapTime;
    EXPECT_EQ(last("sb_bestlaptime_rvt"), last("sb_lastlaptime_rvt"));
    // The running lap time started again at the line.
    const std::vector<double> running = values("sb_laptime_rvt");
    ASSERT_FALSE(running.empty());
    EXPECT_GT(*std::max_element(running.begin(), running.end()), 100.0 * lastLap * 0.9);
    EXPECT_LT(running.back(), 100.0 * lapTime * 0.5);
}

// The README's recipe: one more channel by name in a copy of the default description, written
// into the unit's "cfg:/m01.xml" by tools/meascfg.py, is logged beside the default ones.
TEST(DefaultConfiguration, ChannelAddedByNameIsLogged) {
    const TempRoot temp("dl_defcfgadd");
    const std::string& root = temp.root;
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    const std::string desc = temp.parent + "/m01.txt";
    std::ofstream(desc) << readFile(DL_SOURCE_DIR "/config/logging/m01.txt")
                        << "block Extra R100ms ana03\n";
    sh(py("meascfg.py") + "'" + desc + "' '" + root + "/cfg/m01.xml'");
    StartedUnit unit(root, {"UNIT_TSYN_STATE=3"});
    ASSERT_TRUE(unit.running()) << unit.log();
    ASSERT_TRUE(unit.waitLog("New measurement started", 60000)) << unit.log();
    int st = 0;
    unit.board("set ana03 1.25", &st);
    ASSERT_EQ(st, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(unit.stop(), 0);
    std::string error;
    const auto logged = loggedValues(root, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(logged.count("ana03"), 1u);
    EXPECT_NEAR(logged.at("ana03").back().value, 1.25, 0.02);
    EXPECT_EQ(logged.count("ts_value"), 1u);
}

}  // namespace
