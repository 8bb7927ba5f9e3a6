// The real process on one unit root: the boot counter counts starts, and a dataset patched with
// the dataset tool (other EPK, flipped byte) ends the start before any raster runs.
//
// These need the start-up steps of the NVRAM store, the boot counter, the calibration memory and
// the EPK forwarding; while the start-up sequence does not contain them yet, the tests skip.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/system/unit_first_run.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string caldata() {
    return std::string(DL_BINARY_DIR) + "/tools/caldata";
}

ProcessRun runOnce(const std::string& root) {
    ProcessRun r = runUntilStarted(DL_RVT_BINARY, root);
    EXPECT_NE(r.exitCode, -1);
    return r;
}

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

int tool(const std::vector<std::string>& args) {
    return runTool(args);
}

class SeramStartup : public UnitFirstRun {
  protected:
    SeramStartup() : UnitFirstRun("dl_seramstart", runOnce, "Boot counter:") {}
};

TEST_F(SeramStartup, ThreeStartsCountBoots) {
    EXPECT_TRUE(has(first.log, "Boot counter: 1")) << first.log;
    EXPECT_TRUE(has(first.log, "apalInit() success! EPKID: KLV11_BASE_0633")) << first.log;
    ProcessRun second = runOnce(root);
    EXPECT_TRUE(has(second.log, "Boot counter: 2")) << second.log;
    ProcessRun third = runOnce(root);
    EXPECT_TRUE(has(third.log, "Boot counter: 3")) << third.log;
    EXPECT_EQ(third.exitCode, 0);
}

TEST_F(SeramStartup, PatchedEpkEndsTheStart) {
    ASSERT_EQ(tool({caldata(), "epk", root + "/dataset.bin", "KLV11_OTHER_0001"}), 0);
    ASSERT_EQ(tool({caldata(), "fixcrc", root + "/dataset.bin"}), 0);
    ProcessRun r = runOnce(root);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.log,
                    "SERAM: EPK does not match, use default data 'KLV11_BASE_0633' vs "
                    "'KLV11_OTHER_0001'"))
        << r.log;
    EXPECT_TRUE(has(r.log, "SERAM: Please reprogram the dataset in order to start the ECU"));
    EXPECT_TRUE(has(r.log, "Failed to initialize SERAM"));
    EXPECT_FALSE(has(r.log, "Startup rvt: took"));
    EXPECT_FALSE(has(r.log, "apalInit() success!"));
}

TEST_F(SeramStartup, FlippedByteEndsTheStart) {
    ASSERT_EQ(tool({caldata(), "flip", root + "/dataset.bin", "0x400"}), 0);
    EXPECT_NE(tool({caldata(), "check", root + "/dataset.bin"}), 0);
    ProcessRun r = runOnce(root);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(has(r.log, "SERAM: Refpage corrupted (Wrong CRC)")) << r.log;
    EXPECT_TRUE(has(r.log, "SERAM: Please reprogram the dataset in order to start the ECU"));
    EXPECT_FALSE(has(r.log, "Startup rvt: took"));
    // Repaired with the tool, the unit starts again.
    ASSERT_EQ(tool({caldata(), "flip", root + "/dataset.bin", "0x400"}), 0);
    EXPECT_EQ(tool({caldata(), "check", root + "/dataset.bin"}), 0);
    ProcessRun again = runOnce(root);
    EXPECT_TRUE(has(again.log, "apalInit() success! EPKID: KLV11_BASE_0633")) << again.log;
}

}  // namespace
