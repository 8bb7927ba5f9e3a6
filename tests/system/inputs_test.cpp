// The real process with its inputs: the pin configuration over three starts (defaults stored,
// a changed file stored with an orderly stop, then applied), and the simulated board of a
// running unit reached with tools/board (inputs set, outputs read, a new device temperature
// maximum kept in the station memory across a restart).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/cal_layout.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace {

using namespace unit_process;

// The environment of a run with the test hooks.
const std::vector<std::string> kTestHooks{"UNIT_TEST_HOOKS=1"};

// The shell client's output; a refused answer (a command the start-up has not registered yet,
// the host's queue budget briefly used up by parallel units) is asked again until one deadline
// for the whole call.
std::string answer(StartedUnit& u, const std::string& args, int limitMs = 20000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    test_wait::waitUntil(
        [&] {
            int st = 0;
            out = u.shell(args, &st, (test_wait::msLeft(deadline) + 999) / 1000);
            return st == 0 && out.find("result:") != std::string::npos;
        },
        limitMs, 250);
    return out;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(InputsSystem, PinConfigurationOverThreeStarts) {
    TempRoot tmp("rvt_pincfg");
    {
        StartedUnit u(tmp.root, kTestHooks);
        ASSERT_TRUE(u.running()) << u.log();
        EXPECT_TRUE(has(u.log(), "pin_cfg: initialized nv object")) << u.log();
        EXPECT_TRUE(has(u.log(), "pinConfig_init_task(): File not found : cfg:/pin_cfg.xml"));
        // The start-up levels: CAN 2 on the serial pins, pull-ups on, over-temperature off.
        const std::string out = u.board("get");
        for (const char* line : {"out pin59      1", "out pin60      0", "out pin94      1",
                                 "out pin66      1", "out pin67      1"}) {
            EXPECT_TRUE(has(out, line)) << line << "\n" << out;
        }
        EXPECT_EQ(u.stop(), 0);
    }
    std::ofstream(tmp.root + "/cfg/pin_cfg.xml")
        << "<PinCfgs>\n<PinCfgs>\n<PinCfg Name=\"REV02\"/>\n<PinCfg Name=\"RS232 GPS in\"/>\n"
           "</PinCfgs>\n</PinCfgs>\n";
    {
        StartedUnit u(tmp.root, kTestHooks);
        EXPECT_EQ(u.waitEnd(30000), 0) << u.log();
        const std::string log = u.log();
        EXPECT_TRUE(has(log, "pinConfig has changed - updating NV copy and restarting")) << log;
        EXPECT_TRUE(has(log, "Main: Shutdown ended, exiting smoothly")) << log;
        removeUnitObjects(tmp.root);
    }
    {
        StartedUnit u(tmp.root, kTestHooks);
        ASSERT_TRUE(u.running()) << u.log();
        const std::string out = u.board("get");
        EXPECT_TRUE(has(out, "out pin59      0")) << out;
        EXPECT_TRUE(has(out, "out pin60      1")) << out;
        EXPECT_TRUE(has(out, "pinrouting     code 19 value 0x16E0 calls 2")) << out;
        EXPECT_EQ(u.stop(), 0);
        EXPECT_FALSE(has(u.log(), "pinConfig has changed")) << u.log();
    }
}

// The error-memory dump's line of a path, "" when it has none.
std::string dumpLine(const std::string& dump, const char* path) {
    const size_t at = dump.find(std::string("   ") + path + "  ");
    if (at == std::string::npos) {
        return "";
    }
    return dump.substr(at, dump.find('\n', at) - at);
}

TEST(InputsSystem, RangeMonitoringAndPullUpDiagnosisOfARunningUnit) {
    TempRoot tmp("rvt_rangemon");
    // Inputs 2 and 3 are configured with their pull-ups on, so that the hardware-input set-up
    // after the diagnosis switches them back on.
    std::filesystem::create_directories(tmp.root);
    std::filesystem::copy(DL_DEFAULT_CONFIG_DIR, tmp.root,
                          std::filesystem::copy_options::recursive);
    const std::string dataset = tmp.root + "/dataset.bin";
    const std::string caldata = std::string(DL_BINARY_DIR) + "/tools/caldata";
    ASSERT_EQ(runTool({caldata, "poke", dataset,
                       std::to_string(CALVA_CfgMat_HWTindex - CAL_PAGE_BASE_REF + 2), "01000100"}),
              0);
    ASSERT_EQ(runTool({caldata, "fixcrc", dataset}), 0);
    StartedUnit u(tmp.root, kTestHooks);
    ASSERT_TRUE(u.running()) << u.log();
    // The hook answers once the start-up has registered it; a shell that answers earlier
    // reports the command unknown.
    const std::string hook = answer(u, "adc_rangemon_test 0 0 4500 500");
    ASSERT_TRUE(has(hook, "result: 0")) << hook;
    u.board("set ana01 4.6");
    std::string dump;
    test_wait::waitUntil(
        [&] {
            dump = answer(u, "err_mgr_rvt", 5000);
            return has(dumpLine(dump, "0x0001"), "TRUE");
        },
        10000, 100);
    // Path 1 ("ANA01"), type 11 ("Above threshold"), active.
    EXPECT_TRUE(has(dumpLine(dump, "0x0001"), "0x000B")) << dump;
    EXPECT_TRUE(has(dumpLine(dump, "0x0001"), "TRUE")) << dump;
    u.board("set ana01 2.5");
    test_wait::waitUntil(
        [&] {
            dump = answer(u, "err_mgr_rvt", 5000);
            return has(dumpLine(dump, "0x0001"), "FALSE");
        },
        10000, 100);
    EXPECT_TRUE(has(dumpLine(dump, "0x0001"), "FALSE")) << dump;

    // Inputs 2 and 3 with their pull-ups normally on: an open line and a short to ground.
    ASSERT_TRUE(has(answer(u, "adc_diagnostic_test 0 1 1"), "result: 0"));
    ASSERT_TRUE(has(answer(u, "adc_diagnostic_test 1 2 1"), "result: 0"));
    u.board("set ana02.fault 1 ana03.fault 2");
    ASSERT_TRUE(has(answer(u, "adc_diagnostic_test on"), "result: 0"));
    test_wait::waitUntil(
        [&] { return has(u.log(), "adc_diagnostic: end diagnostic investigations"); }, 10000, 100);
    EXPECT_TRUE(has(u.log(), "adc_diagnostic: start diagnostic investigations")) << u.log();
    dump = answer(u, "err_mgr_rvt");
    EXPECT_TRUE(has(dumpLine(dump, "0x0002"), "0x0007")) << dump;  // "Open line"
    EXPECT_TRUE(has(dumpLine(dump, "0x0003"), "0x0006")) << dump;  // "Shortcut to GND"
    const std::string out = u.board("get");
    for (const char* line : {"out pin95      1", "out pin96      1"}) {
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    }
    EXPECT_EQ(u.stop(), 0);
}

float stationMaxTecu(const std::string& root) {
    std::ifstream f(root + "/station.bin", std::ios::binary);
    char b[16] = {};
    f.read(b, sizeof b);
    float v = 0;
    std::memcpy(&v, b + 12, sizeof v);
    return v;
}

TEST(InputsSystem, BoardOfARunningUnitAndATemperatureMaximumAcrossARestart) {
    TempRoot tmp("rvt_board");
    {
        StartedUnit u(tmp.root, kTestHooks);
        ASSERT_TRUE(u.running()) << u.log();
        int st = 0;
        u.board("set ana01 2.5 core11 1.0", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(u.board("get ana01"), "2.5\n");
        u.board("set nothing 1", &st);
        EXPECT_EQ(st, 2);
        // The device temperature is measured every second: 1.0 V is about 57.6 deg C.
        for (int i = 0; i < 100 && stationMaxTecu(tmp.root) < 50.0f; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FLOAT_EQ(stationMaxTecu(tmp.root), 57.0f);
        EXPECT_EQ(u.stop(), 0);
    }
    {
        StartedUnit u(tmp.root, kTestHooks);
        ASSERT_TRUE(u.running()) << u.log();
        // A cooler unit keeps the maximum; the board block of the new run starts at power-on.
        EXPECT_EQ(u.board("get core11"), "2.339\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FLOAT_EQ(stationMaxTecu(tmp.root), 57.0f);
        EXPECT_EQ(u.stop(), 0);
    }
}

}  // namespace
