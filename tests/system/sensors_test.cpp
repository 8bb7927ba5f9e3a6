// The real process with its sensors: the inertial chip's start and configuration writes in the
// chip model's register log; the GPS receive path with a replay script writing a hand-made NMEA
// log into the serial port's pseudo-terminal; no GPS while the serial port is not GPS input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SensorsSystem, InertialChipStartsAndDefaultSerialModeHasNoGps) {
    TempRoot tmp("rvt_imu");
    StartedUnit u(tmp.root);
    ASSERT_GT(u.pid(), 0) << u.log();
    const std::string log = u.log();
    EXPECT_TRUE(has(log, "tries left: 1")) << log;
    EXPECT_FALSE(has(log, "imu_ini: Calling init fkt returned with error")) << log;
    EXPECT_TRUE(has(log, "GPS not configured, no GPS")) << log;
    const std::string regs = readFile(tmp.root + "/qmx6_regs.log");
    for (const char* w : {"write 0x7E = 0xB6", "write 0x40 = 0x2C", "write 0x41 = 0x0C",
                          "write 0x42 = 0x2C", "write 0x7E = 0x11", "write 0x7E = 0x15"}) {
        EXPECT_TRUE(has(regs, w)) << w << "\n" << regs;
    }
    EXPECT_EQ(u.stop(), 0);
}

TEST(SensorsSystem, NmeaReplayIntoThePseudoTerminal) {
    TempRoot tmp("rvt_gps");
    {
        StartedUnit u(tmp.root);  // makes the root
        ASSERT_GT(u.pid(), 0) << u.log();
        u.stop();
    }
    std::ofstream(tmp.root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    {
        StartedUnit u(tmp.root);  // stores the new assignment and stops
        EXPECT_EQ(u.waitEnd(30000), 0) << u.log();
        removeUnitObjects(tmp.root);
    }
    StartedUnit u(tmp.root);
    ASSERT_GT(u.pid(), 0) << u.log();
    const std::string path = readFile(tmp.root + "/tyCo0.path");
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
    const bool seen = u.waitLog("gps_parse: checksum error 0x48 <> 0x49", 5000);
    const std::string log = u.log();
    EXPECT_TRUE(seen) << log;
    EXPECT_TRUE(has(log, "gps_intf_open() fOpened '/tyCo/0' for gps at 9600baud")) << log;
    EXPECT_FALSE(has(log, "GPS not configured")) << log;
    EXPECT_FALSE(has(log, "imu_ini: Calling init fkt returned with error")) << log;
    EXPECT_EQ(u.stop(), 0);
}

}  // namespace
