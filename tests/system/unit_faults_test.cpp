// The real process and its tools as a user meets them: shutdown signals that arrive while the
// start-up runs, a second process on a unit root, two applications of one unit, several units
// with the run command's queue depths, and small things of the first use (an out-of-range
// application number, a tool started without a unit, bad station.cfg lines, a damaged
// station.bin).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/platform/host_skip.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::vector<std::string> unitEnv(const std::string& root) {
    return {"UNIT_ROOT=" + root, "UNIT_LOG_DRAIN"};
}

// The processes of a test run as a user of their own (see isolatedUid) on a root it owns.
SpawnExtras ownUser(const TempRoot& temp) {
    SpawnExtras extras;
    extras.uid = isolatedUid();
    chownTree(temp.parent, extras.uid);
    return extras;
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// ---- Shutdown signals during the start-up ----------------------------------------------------

class SignalDuringStartup : public ::testing::TestWithParam<int> {};

// The signal is pending when the process starts, so it arrives before any step of the start-up
// has run; the shutdown follows as soon as the start-up has finished.
TEST_P(SignalDuringStartup, ShutsDownOnceTheStartUpHasFinished) {
    const TempRoot temp{"dl_sigstart"};
    SpawnExtras extras = ownUser(temp);
    extras.pendingSignal = GetParam();
    Proc unit({DL_RVT_BINARY, "0"}, unitEnv(temp.root), extras);
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    const int code = unit.finish(20000);
    EXPECT_EQ(code, 0) << unit.output();
    EXPECT_TRUE(has(unit.output(), "rtpShutdown(): starting RTP shutdown routine"))
        << unit.output();
    EXPECT_TRUE(has(unit.output(), "Main: Shutdown ended, exiting smoothly")) << unit.output();
    EXPECT_LT(unit.output().find("Startup rvt: took"), unit.output().find("rtpShutdown()"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringStartup, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(SignalWhileRunning, HangupGivesTheOrderlyShutdown) {
    const TempRoot temp{"dl_sighup"};
    Proc unit({DL_RVT_BINARY, "0"}, unitEnv(temp.root), ownUser(temp));
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    unit.signal(SIGHUP);
    EXPECT_EQ(unit.finish(20000), 0) << unit.output();
    EXPECT_TRUE(has(unit.output(), "Main: Shutdown ended, exiting smoothly")) << unit.output();
}

// ---- One process per application and unit root; two applications kept apart ----------------

TEST(UnitRootLock, SecondProcessOfAnApplicationIsRefusedUntilTheFirstEnds) {
    const TempRoot temp{"dl_rootlock"};
    const SpawnExtras user = ownUser(temp);
    auto first = std::make_unique<Proc>(std::vector<std::string>{DL_RVT_BINARY, "0"},
                                        unitEnv(temp.root), user);
    ASSERT_TRUE(first->waitFor("Startup rvt: took")) << first->output();
    EXPECT_TRUE(has(first->output(), "Boot counter: 1")) << first->output();

    Proc second({DL_RVT_BINARY, "0"}, unitEnv(temp.root), user);
    EXPECT_NE(second.finish(20000), 0) << second.output();
    EXPECT_TRUE(has(second.output(), "application 0 runs already")) << second.output();
    EXPECT_FALSE(has(second.output(), "Start Application Number")) << second.output();

    // The other application of the unit starts beside it, with its own NVRAM (boot counter)
    // and its own log.
    Proc other({DL_RVT_BINARY, "1"}, unitEnv(temp.root), user);
    ASSERT_TRUE(other.waitFor("Startup rvt: took")) << other.output();
    EXPECT_TRUE(has(other.output(), "Boot counter: 1")) << other.output();

    // A killed process leaves no lock behind.
    first.reset();
    Proc third({DL_RVT_BINARY, "0"}, unitEnv(temp.root), user);
    ASSERT_TRUE(third.waitFor("Startup rvt: took")) << third.output();
    EXPECT_TRUE(has(third.output(), "Boot counter: 2")) << third.output();

    third.signal(SIGTERM);
    other.signal(SIGTERM);
    EXPECT_EQ(third.finish(), 0) << third.output();
    EXPECT_EQ(other.finish(), 0) << other.output();
    const std::string log0 = readFile(temp.root + "/log/rvt_0.log");
    const std::string log1 = readFile(temp.root + "/log/rvt_1.log");
    EXPECT_TRUE(has(log0, "Start Application Number 0")) << log0;
    EXPECT_FALSE(has(log0, "Start Application Number 1")) << log0;
    EXPECT_TRUE(has(log1, "Start Application Number 1")) << log1;
    EXPECT_FALSE(has(log1, "Start Application Number 0")) << log1;
    EXPECT_EQ(log1.find("Boot counter: 2"), std::string::npos) << log1;
}

// The outside drain of application 1 gets that application's records.
TEST(UnitRootLock, OutsideDrainOfTheOtherApplication) {
    const TempRoot temp{"dl_drain1"};
    const SpawnExtras user = ownUser(temp);
    Proc unit({DL_RVT_BINARY, "1"}, {"UNIT_ROOT=" + temp.root, "UNIT_LOG_DRAIN=external"}, user);
    for (int i = 0; i < 2000 && !std::filesystem::exists(temp.root + "/log/named_objects"); ++i)
        usleep(10000);  // the drain joins a unit only once the unit has made its root
    Proc drain({tool("logdrain"), "-a", "1", temp.root}, {}, user);
    EXPECT_TRUE(drain.waitFor("Startup rvt: took")) << drain.output();
    EXPECT_TRUE(has(drain.output(), "Start Application Number 1")) << drain.output();
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish(), 0) << unit.output();
    drain.signal(SIGTERM);
    EXPECT_EQ(drain.finish(), 0) << drain.output();
}

// ---- Several units with the run command's queue depths --------------------------------------

// The depth cap scripts/run.sh exports ("" when it sets none).
std::string runScriptDepthCap() {
    const std::string script = readFile(std::string(DL_SOURCE_DIR) + "/scripts/run.sh");
    std::smatch m;
    if (std::regex_search(script, m,
                          std::regex("UNIT_MQ_DEPTH_MAX=\"\\$\\{UNIT_MQ_DEPTH_MAX:-([0-9]+)\\}\"")))
        return m[1];
    return "";
}

// Units of a user of their own (its own message-queue byte budget, the host's default of
// 819200 bytes), started as scripts/run.sh starts them: four units all answer rvtsh.
TEST(RunCommandDepths, SeveralUnitsOfOneUserAllAnswerTheShell) {
    const uid_t kUser = isolatedUid();
    if (kUser == 0)
        SKIP_HOST_LACKS("root, to run the units as a user of their own");
    constexpr long kDefaultBudget = 819200;
    constexpr int kUnits = 4;
    const std::string cap = runScriptDepthCap();
    SpawnExtras extras;
    extras.uid = kUser;
    extras.mqBytes = kDefaultBudget;
    std::vector<std::unique_ptr<TempRoot>> roots;
    std::vector<std::unique_ptr<Proc>> units;
    for (int i = 0; i < kUnits; ++i) {
        roots.push_back(std::make_unique<TempRoot>("dl_rundepth"));
        ASSERT_EQ(chown(roots.back()->parent.c_str(), kUser, kUser), 0);
        std::vector<std::string> env = unitEnv(roots.back()->root);
        env.push_back(cap.empty() ? "UNIT_MQ_DEPTH_MAX" : "UNIT_MQ_DEPTH_MAX=" + cap);
        units.push_back(
            std::make_unique<Proc>(std::vector<std::string>{DL_RVT_BINARY, "0"}, env, extras));
        ASSERT_TRUE(units.back()->waitFor("Startup rvt: took")) << units.back()->output();
    }
    for (size_t i = 0; i < units.size(); ++i) {
        Proc shell({tool("rvtsh"), "-r", roots[i]->root, "-t", "20", "scrutInfo_RTP0"},
                   {"UNIT_MQ_DEPTH_MAX"}, extras);
        EXPECT_EQ(shell.finish(), 0) << "unit " << i << ": " << shell.output();
        EXPECT_TRUE(has(shell.output(), "result: 0")) << shell.output();
    }
    for (auto& u : units) {
        u->signal(SIGTERM);
        EXPECT_EQ(u->finish(), 0) << u->output();
    }
}

// ---- Small things of the first use -----------------------------------------------------------

TEST(FirstUse, ApplicationNumberIsPrintedUnsigned) {
    const TempRoot temp{"dl_bigapp"};
    Proc unit({DL_RVT_BINARY, "4294967295"}, unitEnv(temp.root), ownUser(temp));
    EXPECT_NE(unit.finish(), 0) << unit.output();
    EXPECT_TRUE(
        has(unit.output(), "Failed to initialize Application Parameters for RTP 4294967295"))
        << unit.output();
    EXPECT_FALSE(has(unit.output(), "RTP -1")) << unit.output();
}

TEST(FirstUse, ToolsNeverMakeAUnitRoot) {
    const TempRoot temp{"dl_nounit"};
    const std::string missing = temp.parent + "/nothing";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {{tool("logdrain"), missing}, {}},
        {{tool("logdrain")}, {"UNIT_ROOT=" + missing}},
        {{tool("rvtsh"), "-r", missing, "help"}, {}},
    };
    for (const Case& c : cases) {
        Proc p(c.args, c.env);
        EXPECT_EQ(p.finish(), 1) << c.args[0] << ": " << p.output();
        EXPECT_TRUE(has(p.output(), "no unit at " + missing)) << p.output();
        EXPECT_FALSE(std::filesystem::exists(missing)) << c.args[0];
    }
}

TEST(FirstUse, StationConfigIsReadOnceAndBadLinesAreReported) {
    const TempRoot temp{"dl_station"};
    ASSERT_TRUE(unitRootPrepare(temp.root.c_str()));
    {
        std::ofstream cfg(temp.root + "/station.cfg");
        cfg << "# station of a test unit\n"
               "partnumber=KLV11-DL-0042\n"
               "serialnumber #0042\n"
               "mac=02:00:00:00:00:zz\n"
               "colour=red\n"
               "serialnumber=#0042\n"
               "romid=28 00 00 00 00 00 00\n";
    }
    const SpawnExtras user = ownUser(temp);
    Proc unit({DL_RVT_BINARY, "0"}, unitEnv(temp.root), user);
    ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.finish(), 0) << unit.output();
    const std::string& out = unit.output();
    EXPECT_TRUE(has(out, "Device Partnumber: 'KLV11-DL-0042', Serialnumber: '#0042'")) << out;
    for (const char* line :
         {"station.cfg:3: expected key=value", "station.cfg:4: bad value for 'mac'",
          "station.cfg:5: unknown key 'colour'", "station.cfg:7: bad value for 'romid'"}) {
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    }
    EXPECT_FALSE(has(out, "station.cfg:2:")) << out;
    // Read once: the station memory is kept in station.bin from now on.
    EXPECT_TRUE(std::filesystem::exists(temp.root + "/station.bin"));
    { std::ofstream(temp.root + "/station.cfg") << "partnumber=CHANGED\n"; }
    Proc again({DL_RVT_BINARY, "0"}, unitEnv(temp.root), user);
    ASSERT_TRUE(again.waitFor("Startup rvt: took")) << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.finish(), 0) << again.output();
    EXPECT_TRUE(has(again.output(), "Device Partnumber: 'KLV11-DL-0042'")) << again.output();
}

// A station.bin that is no station record (garbage of the right size, cut short, empty, a
// temperature that is no number) or cannot be read never becomes the unit's identity: it is
// refused, put aside unchanged, reported in the log and the error memory, and the record is made
// from station.cfg.
TEST(FirstUse, DamagedStationDataIsRefusedKeptAsideAndReported) {
    std::string garbage(100, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>(0x5A ^ (i * 37));
    std::string nanTemperature(100, '\0');
    std::memcpy(&nanTemperature[16], "KLV11-DL-0099", 13);
    const uint32_t nanBits = 0x7FC00000;
    std::memcpy(&nanTemperature[12], &nanBits, 4);
    const struct {
        const char* what;
        std::string image;
        const char* why;
        bool asideTaken;  // an earlier refused image is already beside it
        mode_t mode = 0644;
    } cases[] = {
        {"garbage", garbage, "fill after the MAC address not zero", false},
        {"cut short", garbage.substr(0, 10), "wrong size", false},
        {"empty", "", "wrong size", true},
        {"no number", nanTemperature, "temperature is no number", false},
        {"unreadable", std::string(100, '\0'), "Permission denied", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempRoot temp{"dl_stationbad"};
        ASSERT_TRUE(unitRootPrepare(temp.root.c_str()));
        const std::string bin = temp.root + "/station.bin";
        std::ofstream(temp.root + "/station.cfg")
            << "partnumber=KLV11-DL-0042\nserialnumber=#0042\n";
        std::ofstream(bin, std::ios::binary) << c.image;
        if (c.asideTaken)
            std::ofstream(bin + ".refused") << "earlier";
        const std::string aside = bin + (c.asideTaken ? ".refused.1" : ".refused");
        const SpawnExtras user = ownUser(temp);
        ASSERT_EQ(chmod(bin.c_str(), c.mode), 0);
        Proc unit({DL_RVT_BINARY, "0"}, unitEnv(temp.root), user);
        ASSERT_TRUE(unit.waitFor("Startup rvt: took")) << unit.output();
        Proc shell({tool("rvtsh"), "-r", temp.root, "-t", "20", "err_mgr_rvt"}, {}, user);
        EXPECT_EQ(shell.finish(), 0) << shell.output();
        const std::string dump = shell.output();
        const size_t row = dump.find("0x2100");
        ASSERT_NE(row, std::string::npos) << dump;
        EXPECT_TRUE(has(dump.substr(row, dump.find('\n', row) - row), "0x0004")) << dump;
        unit.signal(SIGTERM);
        EXPECT_EQ(unit.finish(), 0) << unit.output();
        const std::string& out = unit.output();
        EXPECT_TRUE(has(out, "station: '" + bin + "' refused (" + c.why + "), kept as '" + aside +
                                 "'; made anew from station.cfg"))
            << out;
        EXPECT_TRUE(has(out, "nvramst_init 0: station data refused, made anew")) << out;
        EXPECT_TRUE(has(out, "Device Partnumber: 'KLV11-DL-0042', Serialnumber: '#0042'")) << out;
        // Kept as it was, its mode too: made readable here to compare, as its owner may.
        EXPECT_EQ(std::filesystem::status(aside).permissions(),
                  static_cast<std::filesystem::perms>(c.mode));
        ASSERT_EQ(chmod(aside.c_str(), 0644), 0);
        std::ifstream kept(aside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.image);
        EXPECT_EQ(std::filesystem::file_size(bin), 100u);
    }
}

}  // namespace
