// The XCP master on UDP against the project's own XCP slave: unit B is the real process in one
// namespace (its slave on port 5555), unit A is this test process in another, started from a
// dataset whose XCP master instance 0 reads two signal-page values of B. The master connects,
// allocates and starts the DAQ list, converts the slave's time stamps, synchronises the clocks;
// a datagram from another port is ignored; B stopped is found by the keep-alive, a running list
// without data stops after 5 s of DAQ silence, and B started again brings the data back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bus/bus_wire.h"
#include "bus/gw_meas.h"
#include "frame/cal_layout.h"
#include "frame/time_base.h"
#include "inputs/xcpmr.h"
#include "inputs/xcpmr_test_seams.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

constexpr int PID_A = 5;
constexpr int PID_B = 6;
constexpr uint16_t SIMU = 0x1234;

using test_wait::waitUntil;

// Writes a value of `bytes` bytes (host order, as the calibration area holds it) into the
// reference page of a unit's dataset.
void poke(const std::string& root, uint32_t calva, uint32_t value, int bytes) {
    char off[16];
    char hex[16];
    std::snprintf(off, sizeof off, "0x%X", calva - CAL_PAGE_BASE_REF);
    std::string h;
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", (value >> (8 * i)) & 0xFF);
        h += hex;
    }
    ASSERT_EQ(runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "poke", root + "/dataset.bin",
                       off, h}),
              0);
}

void fixcrc(const std::string& root) {
    ASSERT_EQ(
        runTool({std::string(DL_BINARY_DIR) + "/tools/caldata", "fixcrc", root + "/dataset.bin"}),
        0);
}

// Instance 0 of A reads B's simu16_1 (2 bytes) and ts_value (4 bytes) in one DAQ list on the
// slave's 10 ms event, with 4-byte time stamps of 100 us.
void configureMaster(const std::string& root, uint32_t slaveIp) {
    poke(root, CALVA_CfgMat_XcpMr_ACTIVE, 1, 1);
    poke(root, CALVA_CfgMat_XcpMr_TransportLayer, 0, 1);
    poke(root, CALVA_CfgMat_XcpMr_UDP_ADDRESS, slaveIp, 4);
    poke(root, CALVA_CfgMat_XcpMr_UDP_PORT, 5555, 2);
    poke(root, CALVA_CfgMat_XcpMr_TIMESTAMP_SIZE, 4, 1);
    poke(root, CALVA_CfgMat_XcpMr_TIMESTAMP_RESOLUTION, 5, 1);
    poke(root, CALVA_CfgMat_XcpMr_TIMESTAMP_TICKS, 1, 4);
    poke(root, CALVA_CfgMat_XcpMr_DAQ_MRID, 0, 1);
    poke(root, CALVA_CfgMat_XcpMr_DAQ_ODT_NUM, 1, 1);
    poke(root, CALVA_CfgMat_XcpMr_DAQ_EVT_CHAN, 1, 1);
    poke(root, CALVA_CfgMat_XcpMr_DAQ_EVT_PRESC, 1, 2);
    const uint32_t b = static_cast<uint32_t>(PID_B) << 24;
    poke(root, CALVA_CfgMat_XcpMr_CHAN_ADR, b | CALVA_simu16_1, 4);
    poke(root, CALVA_CfgMat_XcpMr_CHAN_SIZE, 2, 1);
    poke(root, CALVA_CfgMat_XcpMr_CHAN_DAQ, 0, 1);
    poke(root, CALVA_CfgMat_XcpMr_CHAN_ADR + 4, b | CALVA_ts_value, 4);
    poke(root, CALVA_CfgMat_XcpMr_CHAN_SIZE + 1, 4, 1);
    poke(root, CALVA_CfgMat_XcpMr_CHAN_DAQ + 1, 0, 1);
    fixcrc(root);
}

std::mutex mtx;
std::vector<uint32_t> values;

uint16_t onData(uint32_t error, void* data, void*) {
    if (error == GW_NO_ERROR && data != nullptr) {
        std::lock_guard<std::mutex> g(mtx);
        values.push_back(bus_get16(static_cast<const uint8_t*>(data) + 4));
    }
    return 1;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 0}, {onOther, 0}, {onOther, 0}, {nullptr, 0}, {onOther, 0}}};

uint8_t status() {
    return cal_xcpmr_status()[0];
}

TEST(XcpMasterUdp, ReadsTheOwnSlaveOfAnotherUnit) {
    UnitNet net{2};
    ASSERT_UNIT_NET(net);
    NetUnit a, b;
    ASSERT_TRUE(prepareNetUnit(&a, 0, PID_A, 0, "dl_xua"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, PID_B, 0, "dl_xub"));
    poke(b.root, CALVA_SIMU16_1, SIMU, 2);
    fixcrc(b.root);
    in_addr ip{};
    inet_pton(AF_INET, UnitNet::address(1).c_str(), &ip);
    configureMaster(a.root, ntohl(ip.s_addr));
    ASSERT_TRUE(startNetUnit(net, &b, 1)) << readLog(b.root);

    ASSERT_TRUE(enterUnitNamespace(net, 0, a));
    const InProcessUnit unitA{a.root};
    ASSERT_TRUE(waitLog(a, "Startup rvt: took", 60000));
    EXPECT_TRUE(waitLog(a, "XCPMR: starting instance 0, 1 DAQs.", 1000));

    // Connected, set up and running; the slave's values arrive in the value slots.
    ASSERT_TRUE(waitUntil([] { return status() == 5; }, 5000)) << int(status()) << "\n"
                                                               << readLog(a.root);
    ASSERT_TRUE(waitUntil([] { return xcpmr_measdata[0] == SIMU; }, 2000)) << xcpmr_measdata[0];
    const uint32_t ts0 = xcpmr_measdata[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(xcpmr_measdata[1], ts0) << "B's time-stamp cell moves";
    EXPECT_NE(readLog(b.root).find("XCP: master " + UnitNet::address(0) + ":"), std::string::npos)
        << readLog(b.root);

    // The clock synchronisation of the set-up and its result; the DAQ time stamps are the
    // slave's, converted and moved by the offset onto the unit's own time.
    const uint8_t sync = cal_xcpmr_timestamp()[0];
    EXPECT_TRUE(sync == 2 || sync == 3) << int(sync);
    const int32_t wander = cal_xcpmr_wander()[0];
    RecordProperty("clock_difference_100us", wander);
    ASSERT_TRUE(waitUntil([] { return xcpmr_daq(0, 0)->ts != 0; }, 1000));
    const auto lag = static_cast<int32_t>(time_getTimestamp() - xcpmr_daq(0, 0)->ts);
    // The master leaves clocks that differ by up to half a second as they are (5000 in units of
    // 100 us), so the converted time may lie that far either side of the unit's own, plus the
    // time the sample took to arrive (200 ms allowed).
    EXPECT_GE(lag, -5000) << "wander " << wander;
    EXPECT_LE(lag, 5000 + 2000) << "wander " << wander;
    // The slave's value as measurement data of A, through A's gateway (address class 28).
    gw_client_t* client = gw_connect(&callbacks);
    ASSERT_NE(client, nullptr);
    const uint32_t words[] = {0xFFFFFFFE,
                              (static_cast<uint32_t>(PID_A) << 24) | (XCPMR_CLASS << 18) | 0, 0, 0};
    const uint32_t h =
        gw_setup_list(client, words, nullptr, sizeof words, 3, PID_A, 0, 0, 1, 0, 6, 10);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> g(mtx);
            return values.size() >= 10;
        },
        3000));
    {
        std::lock_guard<std::mutex> g(mtx);
        for (uint32_t v : values) {
            EXPECT_EQ(v, SIMU);
        }
    }
    gw_kill_list(h);

    // A datagram to the master's port from another local port is never read: the values stay.
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, UnitNet::address(0).c_str(), &to.sin_addr);
        to.sin_port = htons(xcpmr_udpLocalPort(0));
        ASSERT_NE(to.sin_port, 0);
        // A well-formed DAQ packet for list 0, ODT 0: time stamp, then 0xBEEF and 0.
        const uint8_t d[] = {13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0, 0, 0, 0};
        const uint32_t ignoredBefore = xcpmr_counts().daqIgnored;
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(sendto(s, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(sizeof d));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_EQ(xcpmr_measdata[0], SIMU);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(xcpmr_measdata[0], SIMU);
        EXPECT_EQ(xcpmr_counts().daqIgnored, ignoredBefore);
        close(s);
    }

    // B stopped: the keep-alive (every 2 s) goes unanswered, three failures give the error
    // status, and the stop sequence's DISCONNECT clears the time-sync state.
    killNetUnit(&b);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([] { return status() == 6; }, 4000)) << int(status());
    const auto failedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - stopped)
                                 .count();
    RecordProperty("dead_slave_error_ms", static_cast<int>(failedAfter));
    EXPECT_LE(failedAfter, 2000 + 3 * 110 + 200);
    EXPECT_TRUE(waitUntil([] { return cal_xcpmr_timestamp()[0] == 0; }, 1000));

    // B back, the list now on an event the slave never samples: the instance runs without DAQ
    // data and stops after 5 s of silence (then starts again).
    xcpmr_daq(0, 0)->evt = 3;
    ASSERT_TRUE(startNetUnit(net, &b, 1)) << readLog(b.root);
    ASSERT_TRUE(waitUntil([] { return status() == 5; }, 10000)) << int(status());
    const auto running = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([] { return status() != 5; }, 8000));
    const auto silentFor = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - running)
                               .count();
    RecordProperty("daq_silence_stop_ms", static_cast<int>(silentFor));
    // Never before its 5 s; after them as soon as the master's passes have counted them, which
    // on a loaded host comes later by the passes that were late (the wait above bounds it).
    EXPECT_GE(silentFor, 4900);

    // The list on its event again: the next start brings the data back.
    xcpmr_daq(0, 0)->evt = 1;
    xcpmr_measdata[0] = 0;
    ASSERT_TRUE(waitUntil([] { return status() == 5 && xcpmr_measdata[0] == SIMU; }, 10000))
        << int(status()) << "\n"
        << readLog(a.root);
    gw_disconnect(client);
}

}  // namespace
