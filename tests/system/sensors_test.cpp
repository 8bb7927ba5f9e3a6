// The real process with its sensors: the inertial chip's start and configuration writes in the
// chip model's register log; the GPS receive path with a replay script writing a hand-made NMEA
// log into the serial port's pseudo-terminal; no GPS while the serial port is not GPS input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Unit {
    std::string root;
    size_t logStart = 0;
    pid_t pid = -1;
    int status = 0;
    bool ended = false;
    explicit Unit(const std::string& r) : root(r) {
        logStart = readLog(root).size();
        pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root}).pid;
        if (pid > 0 && waitStartup(pid, root, logStart, 60000, 20, &status)) {
            ended = true;
            pid = -1;
        }
    }
    ~Unit() { stop(); }
    int stop() {
        if (pid <= 0) {
            return -1;
        }
        kill(pid, SIGTERM);
        const int code = waitFor(pid, 30000);
        pid = -1;
        removeUnitObjects(root);
        return code;
    }
    int waitEnd(int ms) {
        if (ended) {
            return exitCode(status);
        }
        const int code = waitFor(pid, ms);
        pid = -1;
        return code;
    }
    std::string log() const {
        const std::string all = readLog(root);
        return all.size() > logStart ? all.substr(logStart) : std::string();
    }
};

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(SensorsSystem, InertialChipStartsAndDefaultSerialModeHasNoGps) {
    TempRoot tmp("rvt_imu");
    Unit u(tmp.root);
    ASSERT_GT(u.pid, 0) << u.log();
    const std::string log = u.log();
    EXPECT_TRUE(has(log, "tries left: 1")) << log;
    EXPECT_FALSE(has(log, "imu_ini: Calling init fkt returned with error")) << log;
    EXPECT_TRUE(has(log, "GPS not configured, no GPS")) << log;
    const std::string regs = slurp(tmp.root + "/qmx6_regs.log");
    for (const char* w : {"write 0x7E = 0xB6", "write 0x40 = 0x2C", "write 0x41 = 0x0C",
                          "write 0x42 = 0x2C", "write 0x7E = 0x11", "write 0x7E = 0x15"}) {
        EXPECT_TRUE(has(regs, w)) << w << "\n" << regs;
    }
    EXPECT_EQ(u.stop(), 0);
}

TEST(SensorsSystem, NmeaReplayIntoThePseudoTerminal) {
    TempRoot tmp("rvt_gps");
    {
        Unit u(tmp.root);  // makes the root
        ASSERT_GT(u.pid, 0) << u.log();
        u.stop();
    }
    std::ofstream(tmp.root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    {
        Unit u(tmp.root);  // stores the new assignment and stops
        EXPECT_EQ(u.waitEnd(30000), 0) << u.log();
        removeUnitObjects(tmp.root);
    }
    Unit u(tmp.root);
    ASSERT_GT(u.pid, 0) << u.log();
    const std::string path = slurp(tmp.root + "/tyCo0.path");
    ASSERT_FALSE(path.empty());
    const std::string logFile = tmp.parent + "/feed.nmea";
    std::ofstream(logFile, std::ios::binary)
        << "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
           "$GPRMC,123519.25,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*46\r\n"
           "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*49\r\n";
    int st = 0;
    run("python3 '" DL_SOURCE_DIR "/tools/nmea_replay.py' '" + logFile + "' '" + tmp.root +
            "' --rate 0",
        &st);
    EXPECT_EQ(st, 0);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = has(u.log(), "gps_parse: checksum error 0x48 <> 0x49");
    }
    const std::string log = u.log();
    EXPECT_TRUE(seen) << log;
    EXPECT_TRUE(has(log, "gps_intf_open() fOpened '/tyCo/0' for gps at 9600baud")) << log;
    EXPECT_FALSE(has(log, "GPS not configured")) << log;
    EXPECT_FALSE(has(log, "imu_ini: Calling init fkt returned with error")) << log;
    EXPECT_EQ(u.stop(), 0);
}

}  // namespace
