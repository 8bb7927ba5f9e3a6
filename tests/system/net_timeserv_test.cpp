// The time service between real processes in network namespaces: a unit whose logging role
// allows it becomes the time master and broadcasts its time at every sync pulse of its core; a
// follower takes the first master it hears and sets its clock from it; a second master is
// detected and reported in the error memory by both masters; the follower changes to the second
// master only after ten consecutive broadcasts from it; a listener joined to the export group
// receives the 20-byte datagram with the year at its offset.
#include <gtest/gtest.h>

#include <ctime>

#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
constexpr int PID_C = 7;

std::string hexPid(const char* fmt, int pid) {
    char b[128];
    snprintf(b, sizeof b, fmt, pid);
    return b;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
        ++n;
    }
    return n;
}

// Logging active (bit 0) and, for a master, allowed to be the time master (bit 1).
void deviceConfig(const std::string& root, bool master) {
    char off[16];
    snprintf(off, sizeof off, "0x%X", CALVA_DEVICE_CONFIG - CAL_PAGE_BASE_REF);
    ASSERT_EQ(runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "poke", root + "/dataset.bin",
                       off, master ? "03000000" : "01000000"}),
              0);
    ASSERT_EQ(
        runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "fixcrc", root + "/dataset.bin"}),
        0);
}

struct TimeUnits : ::testing::Test {
    UnitNet net{3};
    NetUnit u[3];
    // Fully synchronised cores, a sync pulse every 100 ms.
    const std::vector<std::string> env{"UNIT_TSYN_STATE=3", "UNIT_TSYN_PULSE_MS=100"};
    void SetUp() override {
        ASSERT_UNIT_NET(net);
        const int pids[3] = {PID_A, PID_B, PID_C};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(prepareNetUnit(&u[i], i, pids[i], 0, "dl_ts"));
            deviceConfig(u[i].root, i != 1);
        }
    }
    void TearDown() override {
        for (auto& x : u) {
            killNetUnit(&x);
            if (!x.root.empty()) {
                removeUnitObjects(x.root);
            }
        }
    }
};

TEST_F(TimeUnits, OneMasterIsFollowedASecondIsReportedAndTheChangeIsDebounced) {
    ASSERT_TRUE(startNetUnit(net, &u[0], 0, env)) << readLog(u[0].root);
    ASSERT_TRUE(startNetUnit(net, &u[1], 1, env)) << readLog(u[1].root);
    NetUnit& a = u[0];
    NetUnit& b = u[1];
    NetUnit& c = u[2];

    // A's broadcasts reach B, which sets its clock from the master once.
    EXPECT_TRUE(waitLog(
        b, hexPid("timeserv_distributeTime_cmd: time adopted from PID 0x%02X", PID_A), 10000))
        << readLog(b.root).substr(b.logFrom);
    EXPECT_NE(readLog(b.root).find("Sync on timemaster systemtime", b.logFrom), std::string::npos);

    // The export of the master, heard by a listener joined to the group in A's namespace.
    int st = 0;
    const std::string py =
        "import socket,struct,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('',9830))\n"
        "m=struct.pack('4s4s',socket.inet_aton('239.239.239.15'),socket.inet_aton('" +
        UnitNet::address(0) +
        "'))\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,m)\n"
        "s.settimeout(5)\n"
        "d=s.recv(100)\n"
        "print(len(d),d[0],struct.unpack('>H',d[8:10])[0])\n";
    std::ofstream(a.root + "/listen.py") << py;
    const std::string heard = net.shell(0, "/usr/bin/python3 '" + a.root + "/listen.py'", &st);
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(st, 0) << heard;
    EXPECT_NE(heard.find("20 1 " + std::to_string(utc.tm_year + 1900)), std::string::npos) << heard;

    // C, a second master: both masters report it once, B keeps A and starts counting.
    const size_t aFrom = readLog(a.root).size();
    const size_t bFrom = readLog(b.root).size();
    ASSERT_TRUE(startNetUnit(net, &c, 2, env)) << readLog(c.root);
    EXPECT_TRUE(
        waitLog(a, "timeserv_distributeTime_cmd: multiple time masters detected", 10000, aFrom));
    EXPECT_TRUE(waitLog(c, "timeserv_distributeTime_cmd: multiple time masters detected", 10000));
    EXPECT_TRUE(waitLog(a,
                        hexPid("timeserv_distributeTime_cmd: other time master PID 0x%02X", PID_C),
                        1000, aFrom));
    EXPECT_TRUE(waitLog(
        b, hexPid("timeserv_distributeTime_cmd: trying to change time master PID to 0x%02X", PID_C),
        5000, bFrom));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Broadcasts alternate between A and C: never ten in a row from C.
    EXPECT_EQ(readLog(b.root).find("changing time master to PID", bFrom), std::string::npos);
    EXPECT_EQ(count(readLog(a.root).substr(aFrom), "multiple time masters detected"), 1u);
    // In A's error memory: path "SYNC", type "Multiple time master", active.
    int errors = 0;
    const std::string dump = net.shell(
        0,
        "env UNIT_ROOT='" + a.root + "' '" + DL_BINARY_DIR + "/tools/rvtsh' -a 0 -t 20 err_mgr_rvt",
        &errors);
    char entry[32];
    snprintf(entry, sizeof entry, "0x%04X  0x%04X", error_mgr_path_event[482].code,
             error_mgr_type_event[33].code);
    ASSERT_STREQ(error_mgr_path_event[482].name, "SYNC");
    const size_t row = dump.find(entry);
    EXPECT_NE(row, std::string::npos) << dump;
    EXPECT_NE(dump.find("TRUE", row), std::string::npos) << dump;

    // A stopped: B follows C after ten consecutive broadcasts of C (about 1 s at 100 ms).
    const size_t bAfter = readLog(b.root).size();
    const auto stopped = std::chrono::steady_clock::now();  // before the kill: reaping takes time
    killNetUnit(&a);
    ASSERT_TRUE(
        waitLog(b, hexPid("timeserv_distributeTime_cmd: changing time master to PID 0x%02X", PID_C),
                10000, bAfter))
        << readLog(b.root).substr(bAfter);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - stopped)
                          .count();
    RecordProperty("master_change_ms", static_cast<int>(took));
    // Debounced, not at C's first broadcast: the count runs from A's last broadcast (up to one
    // period before the kill), and broadcasts a loaded host delayed may come closer together.
    EXPECT_GE(took, 700);
}

}  // namespace
