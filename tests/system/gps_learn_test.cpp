// A learned GPS point on the real process: the GPS trigger block's learn button on a board
// input, the car standing at a position written as NMEA into the GPS pseudo-terminal. The press
// stores the position in NVRAM item 19, and a restart keeps it (no repair, no reset).
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "frame/nvram_dbs.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void sh(const std::string& cmd) {
    int st = 0;
    const std::string out = run(cmd, &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

// The GPS block on the GPS signals; learned point 0 on the board's first analog input.
const char* const learnChain = R"({"records": [
 {"type": "gps",
  "latitude": {"address": "0x0004142C", "dtype": 6},
  "longitude": {"address": "0x00041430", "dtype": 6},
  "speed": {"address": "0x00041438", "dtype": 6},
  "heading": {"address": "0x0004143C", "dtype": 6},
  "learn": [{"input": {"address": "0x000413AC", "dtype": 6}, "range": 20}]}]})";

// Item 19, index 0 of a stopped unit: latitude and longitude.
bool learned(const std::string& root, float* lat, float* lon) {
    unitRootPrepare(root.c_str());
    if (nvram_dbs_init() != 1)
        return false;
    float pos[2] = {};
    if (nvram_dbs_read(static_cast<int32_t>(nvram_GpsModule_Elem.id), 0, pos, sizeof pos) !=
        static_cast<int32_t>(sizeof pos))
        return false;
    *lat = pos[0];
    *lon = pos[1];
    return true;
}

// One run of the unit: started, the action while it runs, stopped in order; its log.
template <class F>
std::string runUnit(const std::string& root, F&& whileRunning) {
    const size_t from = readLog(root).size();
    const pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root}).pid;
    int st = 0;
    EXPECT_GT(pid, 0);
    if (pid > 0 && !waitStartup(pid, root, from, 60000, 20, &st)) {
        whileRunning();
        kill(pid, SIGTERM);
        EXPECT_EQ(waitFor(pid, 30000), 0);
    }
    removeUnitObjects(root);
    const std::string log = readLog(root);
    return log.size() > from ? log.substr(from) : std::string();
}

TEST(GpsLearnSystem, LearnedPointIsStoredAndKeptAcrossARestart) {
    TempRoot tmp("rvt_gpslearn");
    runUnit(tmp.root, [] {});  // makes the root
    std::ofstream(tmp.root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    runUnit(tmp.root, [] {});  // stores the assignment and stops by itself
    std::ofstream(tmp.parent + "/chain.json") << learnChain;
    sh("python3 '" DL_SOURCE_DIR "/tools/awm_chain.py' write '" + tmp.root + "/dataset.bin' '" +
       tmp.parent + "/chain.json'");
    // A car standing at 48°00.1200' N 11°00.3000' E: one fix every 100 ms for 6 s.
    const std::string feed = tmp.parent + "/stand.nmea";
    {
        std::ofstream f(feed, std::ios::binary);
        for (int i = 0; i < 60; ++i) {
            char body[128], line[160];
            snprintf(body, sizeof body,
                     "GPRMC,1200%02d.%02d,A,4800.1200,N,01100.3000,E,0.00,0.0,260626,,,A", i / 10,
                     (i % 10) * 10);
            unsigned ck = 0;
            for (const char* p = body; *p != '\0'; ++p)
                ck ^= static_cast<unsigned char>(*p);
            snprintf(line, sizeof line, "$%s*%02X\r\n", body, ck);
            f << line;
        }
    }
    const std::string first = runUnit(tmp.root, [&] {
        int st = 0;
        sh(tool("board") + " -r '" + tmp.root + "' set ana01 0");
        std::thread replay([&] {
            run("python3 '" DL_SOURCE_DIR "/tools/nmea_replay.py' '" + feed + "' '" + tmp.root +
                    "'",
                &st);
        });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        sh(tool("board") + " -r '" + tmp.root + "' set ana01 4.6");  // the button
        replay.join();
    });
    EXPECT_TRUE(has(first, "awm_man_ini: Dataset valid, starting awm...")) << first;
    EXPECT_TRUE(has(first, "awm_0x17_gps_ini: repaired nv object (0)")) << first;
    float lat = 0, lon = 0;
    ASSERT_TRUE(learned(tmp.root, &lat, &lon));
    EXPECT_NEAR(lat, 48.0 + 0.12 / 60.0, 1e-5);
    EXPECT_NEAR(lon, 11.0 + 0.3 / 60.0, 1e-5);

    const std::string second =
        runUnit(tmp.root, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    EXPECT_FALSE(has(second, "awm_0x17_gps_ini: repaired nv object")) << second;
    float lat2 = 0, lon2 = 0;
    ASSERT_TRUE(learned(tmp.root, &lat2, &lon2));
    EXPECT_EQ(lat2, lat);
    EXPECT_EQ(lon2, lon);
}

}  // namespace
