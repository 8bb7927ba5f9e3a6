// The real process over datasets whose computed-channel chain is written by tools/awm_chain.py:
// a sound chain of a hysteresis and a gear-lookup block starts, and each faulty chain ends the
// start of the computed channels with its message while the rest of the unit starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/system/unit_first_run.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

// Also handed to the fixture's constructor, so the first run and the later ones start the process
// in the same way.
ProcessRun runOnce(const std::string& root) {
    return runUntilStarted(DL_RVT_BINARY, root);
}

// Plain substring search: a check that a text is absent means something only if it matches the
// program's wording exactly.
bool has(const std::string& log, const char* text) {
    return log.find(text) != std::string::npos;
}

// Writes a chain description and applies it to the unit's dataset.
void writeChain(const std::string& root, const std::string& json) {
    // The description lies beside the unit's root, not in it, so the unit does not find an extra
    // file there.
    const std::string path = root + "/../chain.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool reads it.
    std::ofstream(path) << json;
    // A failed ASSERT leaves only this function; the calling test goes on with the dataset as it
    // then is.
    ASSERT_EQ(runTool({"/usr/bin/python3", std::string(DL_SOURCE_DIR) + "/tools/awm_chain.py",
                       "write", root + "/dataset.bin", path}),
              0);
    // The faulty chains have to pass this check too, so the messages expected later come from the
    // unit's own check of the chain and not from a damaged dataset.
    ASSERT_EQ(
        runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "check", root + "/dataset.bin"}),
        0);
}

// The typed records go through the tool's own encoding, while the raw ones give just a block
// number and a length. The led record's position 1 and count 10 come back in a log line that the
// test looks for.
const char* const soundChain = R"({"records": [
  {"type": "hysteresis", "input": {"address": "0x00041904", "dtype": 6},
   "on_threshold": 100, "on_value": 1, "off_threshold": 90, "off_value": 0,
   "start_inhibit": 3000, "on_delay": 50, "off_delay": 30},
  {"type": "gearlookup", "input": {"address": "0x00041904", "dtype": 6},
   "values": [20, 40, 40], "gears": [1, 2, 3], "default": 9, "dtype": 1},
  {"type": "sens_offs", "offset": 0.5, "gain": 0.01},
  {"type": "curve", "x": [0, 10], "y": [0, 100]},
  {"type": "mpx", "y": [0, 10, 20, 30, 40, 50]},
  {"type": "velocity", "kd": 100, "km": 2000},
  {"type": "revolution", "kr": 60},
  {"type": "systemspeed", "wheels": [{"address": "0x00041904", "dtype": 6}], "input_mode": 1},
  {"type": "pwmout", "input": {"address": "0x00041904", "dtype": 6}, "x": [0, 10], "y": [0, 1]},
  {"type": "frequ", "x": [0, 100], "y": [0, 1]},
  {"type": "time", "start": {"address": "0x00041904", "dtype": 6}, "preset": 40},
  {"type": "led", "position": 1, "count": 10, "shiftlight": 1, "slot": 0,
   "rpm": {"address": "0x00041904", "dtype": 6}, "hysteresis": 100,
   "thresholds": [[9000, 8800, 8600]], "patterns": [[1, 1, 2]], "colours": ["0xFF0000"],
   "conditions": [{"input": {"address": "0x00041904", "dtype": 6}, "blink": 1, "map": [33]}]},
  {"type": "raw", "block": 8, "length": 1196},
  {"type": "raw", "block": 10, "length": 148},
  {"type": "raw", "block": 23, "length": 1176}]})";

struct BadChain {
    const char* json;
    const char* message;
};

// The entries differ in small steps. Block 15 is type F in hex and takes 104 bytes, so 106 fails
// on length; with 104 and no footer only the tag is missing; a length of 4 also ends in the footer
// message, not the length one.
const BadChain badChains[] = {
    {R"({"records": [{"type": "raw", "block": 15, "length": 106}]})",
     "awm_man_ini: type F - invalid dataset len 104 != 106"},
    {R"({"records": [{"type": "raw", "block": 4, "length": 100}]})",
     "awm_man_ini: AWM has no getCfgLen function"},
    {R"({"records": [{"type": "raw", "block": 300, "length": 100}]})",
     "awm_man_ini: invalid AWM_Tab[] index!"},
    {R"({"records": [{"type": "raw", "block": 15, "length": 104, "footer": false}]})",
     "awm_man_ini: footer tag not found"},
    {R"({"records": [{"type": "raw", "block": 15, "length": 4}]})",
     "awm_man_ini: footer tag not found"},
};

class AwmStartup : public UnitFirstRun {
  protected:
    AwmStartup() : UnitFirstRun("dl_awmstart", runOnce, "Startup rvt: took") {}
};

// The default dataset's chain is the lap function on the GPS line trigger.
TEST_F(AwmStartup, DefaultDatasetsLapChainStarts) {
    // first is the run made by the fixture, before any test has written a chain of its own.
    EXPECT_TRUE(has(first.log, "awm_man_ini: Dataset valid, starting awm...")) << first.log;
    EXPECT_TRUE(has(first.log, "awm_0x08_lapfunc_ini_lof: ")) << first.log;
    EXPECT_FALSE(has(first.log, "awm_0x08_lapfunc_ini_lof not called!")) << first.log;
}

TEST_F(AwmStartup, ChainWrittenByTheToolStarts) {
    writeChain(root, soundChain);
    ProcessRun r = runOnce(root);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(has(r.log, "awm_man_ini: Dataset valid, starting awm...")) << r.log;
    EXPECT_FALSE(has(r.log, "awm_man_ini: footer")) << r.log;
    // Shows that the values reached the unit: position 1 is logged as POS_TOP and the count as 10.
    EXPECT_TRUE(has(r.log, " LED module conf found pos 'POS_TOP'(1), shiftled 'TRUE', led# 10 "))
        << r.log;
    // The lap function, set up by the chain, is started by the lap logic partition's event init.
    EXPECT_TRUE(has(r.log, "awm_0x08_lapfunc_ini_lof: ")) << r.log;
    EXPECT_FALSE(has(r.log, "awm_0x08_lapfunc_ini_lof not called!")) << r.log;
    EXPECT_FALSE(has(r.log, "Failed to initialize Simlink")) << r.log;
}

TEST_F(AwmStartup, FaultyChainsStopTheComputedChannelsOnly) {
    for (const BadChain& b : badChains) {
        // Replaces the chain of the round before in the same root, so the cases do not add up.
        writeChain(root, b.json);
        ProcessRun r = runOnce(root);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(has(r.log, b.message)) << b.message << "\n" << r.log;
        // Part of the success message, so its absence shows that the chain was turned down before
        // anything in it started.
        EXPECT_FALSE(has(r.log, "starting awm")) << b.message;
        EXPECT_TRUE(has(r.log, "Startup rvt: took")) << b.message;
    }
    // 257 records of the adjustment channel.
    std::string many = R"({"records": [)";
    // 257 is one more than the 256 named in the message. A comma goes before each record but the
    // first, which keeps the JSON valid.
    for (int i = 0; i < 257; ++i)
        many += std::string(i ? "," : "") + R"({"type": "adjust"})";
    many += "]}";
    writeChain(root, many);
    ProcessRun r = runOnce(root);
    EXPECT_TRUE(has(r.log, "awm_man_ini: dataset too large (>256)")) << r.log;
}

}  // namespace
