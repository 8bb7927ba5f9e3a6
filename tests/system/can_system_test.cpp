// The CAN loop-back of the real process on the simulated bus: the unit configured from
// "cfg:/CAN.xml" joins a UDP bus, tools/canlog replays a candump log into its interface 0, and
// the frames it re-sends on interface 1 (scaled, clamped, counted, checksummed, every 10 ms)
// are recorded by a node of the test and by tools/canlog, whose log python3-can reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include "frame/cal_layout.h"
#include "platform/kernel/can_bus.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

std::string tool(const char* name) {
    return std::string(DL_BINARY_DIR) + "/tools/" + name;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

// The cells of the signal page at their measurement addresses (own process).
uint32_t cell(uint32_t i) {
    return CALVA_memory_canin + 4 * i;
}

const char* kXml = R"(<?xml version="1.0"?>
<Can>
<CanIn>
<CanMb idx="0" intf="0" canId="100" fdf="false"/>
<CanSignal chIdx="0" msgIdx="0" sBit="0" len="16" bigEndian="false" outType="SINT16" RCType="SIG" timeout="100" timeoutValue="4660"/>
<CanSignal chIdx="1" msgIdx="0" sBit="16" len="8" bigEndian="false" outType="UINT8" RCType="SIG"/>
</CanIn>
<CanOut>
<Intf idx="1" rateLimt="0" startDelay="0"/>
<CanMb idx="0" intf="1" canDlc="8" canId="500" event="R10ms" fdf="false" brs="false"/>
<CanSignal chIdx="0" msgIdx="0" sBit="0" len="8" bigEndian="false" RCType="SIG" adrType="meas_by_address" adr="@0" data_type="SINT32" signed="true" float="false"/>
<CanSignal chIdx="1" msgIdx="0" sBit="8" len="16" bigEndian="true" RCType="SIG" adrType="meas_by_address" adr="@1" data_type="UINT32" fact="0.5" offs="10" signed="false" float="false"/>
<CanCounter chIdx="2" msgIdx="0" sBit="48" len="4" bigEndian="false" start="1" end="3"/>
<CanChecksum chIdx="3" msgIdx="0" sBit="56" len="8" bigEndian="false" type="21" chkSumByteMask="7F"/>
</CanOut>
</Can>
)";

std::string xml() {
    std::string s = kXml;
    s.replace(s.find("@0"), 2, hex(cell(0)));
    s.replace(s.find("@1"), 2, hex(cell(1)));
    return s;
}

uint8_t crc8Autosar(const uint8_t* d, int n) {
    uint8_t crc = 0xFF;
    for (int i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x2F)
                                    : static_cast<uint8_t>(crc << 1);
        }
    }
    return static_cast<uint8_t>(crc ^ 0xFF);
}

}  // namespace

TEST(CanSystem, LoopBackOverTheUdpBus) {
    const TempRoot temp{"dl_cansys"};
    const std::string root = temp.root;
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    std::ofstream(root + "/cfg/CAN.xml") << xml();
    char off[16];
    snprintf(off, sizeof off, "0x%X", CALVA_CfgMat_CanVersion);
    ASSERT_EQ(runTool({tool("caldata"), "poke", root + "/dataset.bin", off, "05"}), 0);
    ASSERT_EQ(runTool({tool("caldata"), "fixcrc", root + "/dataset.bin"}), 0);

    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    const std::string bus = "udp:" + std::to_string(30000 + rng() % 30000);
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;

    const size_t before = readLog(root).size();
    pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_CAN_BUS=" + bus}).pid;
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_FALSE(waitStartup(pid, root, before, 60000, 10, &st)) << readLog(root);
    for (int i = 0; i < 500 && readLog(root).find("CanOut_Init: CanOut configured", before) ==
                                   std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string startLog = readLog(root).substr(before);
    EXPECT_NE(startLog.find("can_rvt_ini(): starting task for XML"), std::string::npos);
    EXPECT_NE(startLog.find("CanIn_Init: CanIn successfully started (1 messages)"),
              std::string::npos)
        << startLog;
    EXPECT_NE(startLog.find("CanOut_Init: CanOut configured 4 signals in 1 messages"),
              std::string::npos)
        << startLog;

    // The recorder of tools/canlog beside the test's own node.
    const std::string recorded = root + "/bus.log";
    pid_t rec = spawn({tool("canlog"), "record", recorded, "--bus", bus, "--ms", "1500"}).pid;
    ASSERT_GT(rec, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string replayLog = root + "/in.log";
    std::ofstream(replayLog) << "(1700000000.000000) can0 100#D4FEC8\n"
                                "(1700000000.100000) can0 100#D4FEC9\n";
    ASSERT_EQ(runTool({tool("canlog"), "replay", replayLog, "--bus", bus}), 0);

    std::vector<std::pair<std::chrono::steady_clock::time_point, CanFrame>> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
        CanLogRecord r;
        if (node.receive(&r, 50) == 1 && r.frame.id == 0x500) {
            out.emplace_back(std::chrono::steady_clock::now(), r.frame);
        }
    }
    ASSERT_GE(out.size(), 40u);
    bool sawClampScaled = false;
    std::vector<long> gaps;
    for (size_t i = 0; i < out.size(); ++i) {
        const CanFrame& f = out[i].second;
        EXPECT_EQ(f.intf, 1);
        EXPECT_EQ(f.len, 8);
        EXPECT_EQ(f.data[7], crc8Autosar(f.data, 7));
        if (i > 0) {
            const uint8_t prev = out[i - 1].second.data[6] & 0x0F;
            EXPECT_EQ(f.data[6] & 0x0F, prev == 3 ? 1 : prev + 1);
            gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(out[i].first -
                                                                                 out[i - 1].first)
                               .count());
        }
        // -300 clamped to -128, 0.5 * 201 + 10 = 110.5 rounded to 111.
        if (f.data[0] == 0x80 && f.data[1] == 0 && f.data[2] == 111) {
            sawClampScaled = true;
        }
    }
    EXPECT_TRUE(sawClampScaled);
    std::sort(gaps.begin(), gaps.end());
    const long median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 8000);
    EXPECT_LT(median, 12000);

    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    EXPECT_NE(readLog(root).find("CanOut_stop called", before), std::string::npos);
    EXPECT_EQ(waitFor(rec, 10000), 0);

    // python3-can reads the recorder's candump log: the same frames, the unit's among them.
    int status = -1;
    const std::string py =
        run("/usr/bin/python3 -c \"import can,sys\nn=0\nfor m in "
            "can.CanutilsLogReader(sys.argv[1]):\n  n+=m.arbitration_id==0x500 "
            "and m.channel=='can1' and len(m.data)==8\nprint(n)\" " +
                recorded,
            &status);
    EXPECT_EQ(status, 0) << py;
    EXPECT_GE(std::atoi(py.c_str()), 40) << py;
    removeUnitObjects(root);
}

// tools/canlog refuses a log with a bad line before sending anything, naming the line.
TEST(CanSystem, ReplayRefusesBadLinesWithTheirNumber) {
    const TempRoot temp{"dl_canlog"};
    std::filesystem::create_directories(temp.parent);
    const std::string good = "(1700000000.000000) can0 123#11\n";
    struct Case {
        std::string line;
        const char* message;
    } cases[] = {
        {"(1700000000.000100) can0 123#112233445566778899", "line 2: more than 8 data bytes"},
        {"(1700000000.000100) can0 123##0" + std::string(130, 'A'),
         "line 2: more than 64 data bytes"},
        {"(1700000000.000100) can0 12", "line 2: malformed identifier"},
        {"(1700000000.0001", "line 2: malformed time stamp"},
        {"(1700000000.000100) can0 123#1", "line 2: malformed data"},
        {"(1700000000.000100) can0 800#11", "line 2: 11-bit identifier out of range"},
    };
    for (const Case& c : cases) {
        const std::string path = temp.parent + "/bad.log";
        std::ofstream(path) << good << c.line << "\n" << good;
        int status = -1;
        const std::string out =
            run(tool("canlog") + " replay " + path + " --bus udp:30009 2>&1", &status);
        EXPECT_EQ(status, 1) << c.line;
        EXPECT_NE(out.find(path + " " + c.message), std::string::npos) << out;
    }
}
