// The orderly shutdown of the real process: its steps log in their order, the GPS receive task
// is stopped (or its absence logged), and the process ends with 0.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

// Every text in the log, each after the one before it.
void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "'" << t << "' missing or out of order:\n" << log;
        at = found + t.size();
    }
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Shutdown, StepsLogInOrderWithoutAGpsTask) {
    TempRoot tr("rvt_shutdown");
    StartedUnit unit(tr.root);
    ASSERT_TRUE(unit.running()) << unit.log();
    EXPECT_EQ(unit.stop(), 0) << unit.log();
    const std::string log = unit.log();
    expectInOrder(log, {"rtpShutdown(): starting RTP shutdown routine", "CanOut_stop called",
                        "rtpShutdown() did not get tid for gpsTask",
                        "LoggerShutdown(): ", "Main: Shutdown ended, exiting smoothly"});
    EXPECT_FALSE(has(log, "gpsTask delete errno")) << log;
}

// With the serial pins assigned to the GPS receiver its receive task runs, and the shutdown
// deletes it without a word.
TEST(Shutdown, StopsTheGpsReceiveTask) {
    TempRoot tr("rvt_shutdown_gps");
    {
        StartedUnit first(tr.root);  // makes the root
        ASSERT_TRUE(first.running()) << first.log();
    }
    std::ofstream(tr.root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"RS232 GPS in\"/>\n</PinCfgs>\n</PinCfgs>\n";
    {
        // The changed assignment is stored and the process stops by itself.
        StartedUnit storing(tr.root);
        EXPECT_EQ(storing.waitEnd(60000), 0) << storing.log();
    }
    StartedUnit unit(tr.root);
    ASSERT_TRUE(unit.running()) << unit.log();
    EXPECT_EQ(unit.stop(), 0) << unit.log();
    const std::string log = unit.log();
    EXPECT_FALSE(has(log, "GPS not configured")) << log;
    expectInOrder(log, {"rtpShutdown(): starting RTP shutdown routine", "CanOut_stop called",
                        "LoggerShutdown(): ", "Main: Shutdown ended, exiting smoothly"});
    EXPECT_FALSE(has(log, "did not get tid for gpsTask")) << log;
    EXPECT_FALSE(has(log, "gpsTask delete errno")) << log;
}

}  // namespace
