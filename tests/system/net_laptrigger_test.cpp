// Lap and outing counters across three units in three network namespaces, all configured with
// PID 5 as their lap-trigger master: B and C are real processes, the master A is this test
// process running the process's own start-up (the lap logic that calls the lap event in a car is
// not in this build, so the test calls it on A). A lap event on A moves the counters of every
// unit, a unit started late takes the master's counters, and an event naming another source is
// refused.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/vqscom/basecom2.h"
#include "compute/lapoutfra.h"
#include "compute/laptrigger.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
constexpr int PID_C = 7;

using test_wait::waitUntil;

// Logging active, time slave, lap-trigger master PID 5 (the device configuration word).
void configureMaster(const std::string& root) {
    char off[16];
    snprintf(off, sizeof off, "0x%X", CALVA_DEVICE_CONFIG - CAL_PAGE_BASE_REF);
    ASSERT_EQ(runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "poke", root + "/dataset.bin",
                       off, "01050000"}),
              0);
    ASSERT_EQ(
        runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "fixcrc", root + "/dataset.bin"}),
        0);
}

// "lof_get" of a unit through the shell client; a refused first answer is retried.
std::string lofGet(const NetUnit& u) {
    std::string out;
    for (int i = 0; i < 40; ++i) {
        int st = 0;
        out =
            run("UNIT_ROOT='" + u.root + "' '" + DL_BINARY_DIR + "/tools/rvtsh' -a 0 -t 20 lof_get",
                &st);
        if (st == 0 && out.find("Absolute lap counter") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return out;
}

int field(const std::string& out, const std::string& key) {
    const size_t p = out.find(key);
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + key.size());
}

std::string counters(int lap, int outing) {
    return "Lap counter: \t\t" + std::to_string(lap) + "\nOuting counter: \t" +
           std::to_string(outing) + "\n";
}

TEST(LapTriggerAcrossUnits, MasterEventMovesEveryUnitLateUnitInitialisesOthersIgnored) {
    UnitNet net{3};
    ASSERT_UNIT_NET(net);
    NetUnit a, b, c;
    ASSERT_TRUE(prepareNetUnit(&a, 0, PID_A, 0, "dl_lta"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, PID_B, 0, "dl_ltb"));
    ASSERT_TRUE(prepareNetUnit(&c, 2, PID_C, 0, "dl_ltc"));
    for (const NetUnit* u : {&a, &b, &c}) {
        configureMaster(u->root);
    }
    // B and C without the default dataset's lap function: a unit with one takes its counters
    // from the lap function's start, not from the master.
    for (const NetUnit* u : {&b, &c}) {
        std::ofstream(u->root + "/../chain.json") << R"({"records": []})";
        ASSERT_EQ(runTool({"/usr/bin/python3", std::string(DL_SOURCE_DIR) + "/tools/awm_chain.py",
                           "write", u->root + "/dataset.bin", u->root + "/../chain.json"}),
                  0);
    }
    ASSERT_TRUE(startNetUnit(net, &b, 1)) << readLog(b.root);
    const int bAbs = field(lofGet(b), "Absolute lap counter: \t");

    // This process becomes unit A inside A's namespace.
    ASSERT_TRUE(enterUnitNamespace(net, 0, a));
    const InProcessUnit unitA{a.root};
    ASSERT_TRUE(waitLog(a, "Startup rvt: took", 60000));
    ASSERT_EQ(LapOutFra_role().ltm_pid, PID_A);
    ASSERT_EQ(LapOutFra_role().ext_laptrigger_master, 0);
    ASSERT_TRUE(waitUntil([] { return BC2_connected(PID_B); }, 5000)) << readLog(a.root);
    LapOutFraState before{};
    LapOutFra_getState(&before);

    // The lap event on the master reaches A itself and B.
    const size_t aFrom = readLog(a.root).size();
    laptrigger_event(5, 2, 83.456f);
    const std::string received =
        "Received Laptrigger Event. Outing 2, Lap 5, Laptime 83,46, fuelcons";
    EXPECT_TRUE(waitLog(a, received, 3000, aFrom)) << readLog(a.root).substr(aFrom);
    EXPECT_TRUE(waitLog(b, received, 3000)) << readLog(b.root).substr(b.logFrom);
    LapOutFraState after{};
    LapOutFra_getState(&after);
    EXPECT_EQ(after.lap, 5);
    EXPECT_EQ(after.outing, 2);
    EXPECT_EQ(after.fragment, 1);
    EXPECT_EQ(after.absLap, static_cast<uint16_t>(before.absLap + 1));
    // The master's record and absolute lap are in NVRAM (little-endian fragment, outing, lap).
    uint8_t img[6] = {};
    ASSERT_EQ(nvram_dbs_read(static_cast<int32_t>(nvram_LapOutFra_Elem.id), 0, img, 6), 6);
    EXPECT_EQ(img[0] | img[2] << 8 | img[4] << 16, 1 | 2 << 8 | 5 << 16);
    uint8_t abs[2] = {};
    ASSERT_EQ(nvram_dbs_read(static_cast<int32_t>(nvram_LapOutFra_AbsLapCnt.id), 0, abs, 2), 2);
    EXPECT_EQ(abs[0] | abs[1] << 8, after.absLap);
    const std::string bState = lofGet(b);
    EXPECT_NE(bState.find(counters(5, 2)), std::string::npos) << bState;
    EXPECT_EQ(field(bState, "Absolute lap counter: \t"), bAbs + 1) << bState;

    // C starts late: it asks the master and starts from the master's counters.
    ASSERT_TRUE(startNetUnit(net, &c, 2)) << readLog(c.root);
    EXPECT_TRUE(waitLog(c, "LapOutFra_initLapOutCnt(): Starting with file:", 5000))
        << readLog(c.root).substr(c.logFrom);
    EXPECT_NE(lofGet(c).find(counters(5, 2)), std::string::npos) << lofGet(c);
    ASSERT_TRUE(waitUntil([] { return BC2_connected(PID_C); }, 5000));

    // The next lap reaches all three.
    const size_t aFrom2 = readLog(a.root).size();
    const size_t bFrom2 = readLog(b.root).size();
    const size_t cFrom2 = readLog(c.root).size();
    laptrigger_event(6, 2, 80.004f);
    const std::string next = "Received Laptrigger Event. Outing 2, Lap 6, Laptime 80,00, fuelcons";
    EXPECT_TRUE(waitLog(a, next, 3000, aFrom2));
    EXPECT_TRUE(waitLog(b, next, 3000, bFrom2));
    EXPECT_TRUE(waitLog(c, next, 3000, cFrom2)) << readLog(c.root).substr(cFrom2);
    EXPECT_NE(lofGet(c).find(counters(6, 2)), std::string::npos);

    // A lap event naming C as its source is not the master's: the other units refuse it and keep
    // their counters (C drops a frame that names itself as its source).
    uint8_t msg[COMINT_HDR_SIZE + LAPTRIG_PAYLOAD] = {};
    comint_hdr_set(msg, 0x1200, LAPTRIG_PAYLOAD, PID_C, COMINT_PID_ALL, 0, 0);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put32(p, LAPTRIG_EVENT);
    bus_put32(p + 8, 9000);
    bus_put16(p + 12, 9);
    bus_put16(p + 14, 3);
    const size_t aFrom3 = readLog(a.root).size();
    const size_t bFrom3 = readLog(b.root).size();
    ASSERT_EQ(comint_put_cmd(msg, 0), 1);
    const std::string ignored =
        "Ignoring received Laptrigger Event from non-LTM (7). Outing: 3, Lap: 9, Laptime 90,00";
    EXPECT_TRUE(waitLog(b, ignored, 3000, bFrom3)) << readLog(b.root).substr(bFrom3);
    EXPECT_TRUE(waitLog(a, ignored, 3000, aFrom3));
    EXPECT_NE(lofGet(b).find(counters(6, 2)), std::string::npos);
    EXPECT_NE(lofGet(c).find(counters(6, 2)), std::string::npos);
    LapOutFra_getState(&after);
    EXPECT_EQ(after.lap, 6);
    EXPECT_EQ(after.outing, 2);
}

}  // namespace
