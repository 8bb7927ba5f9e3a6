// DAQ entries of every family of measurement addresses on the running unit: this test process
// is the unit (its own start-up on a thread), an XCP master on loopback written in Python from
// the protocol's packet layout (tests/system/xcp_master.py) samples one list with an entry of
// the calibration area, the XCP and CCP masters' value cells, a computed channel and a virtual
// measurement, and a client of the unit's own gateway measures the same addresses: every value
// of the DAQ list equals the gateway's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "bus/bus_wire.h"
#include "bus/gw_meas.h"
#include "bus/xcp_eth.h"
#include "frame/seram_meas.h"
#include "inputs/ccpmr.h"
#include "inputs/xcpmr.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

constexpr uint32_t PID = 1;

std::mutex mtx;
std::vector<uint8_t> lastSample;

uint16_t onData(uint32_t error, void* data, void*) {
    if (error == GW_NO_ERROR && data != nullptr) {
        std::lock_guard<std::mutex> g(mtx);
        const auto* s = static_cast<const uint8_t*>(data);
        lastSample.assign(s, s + 4 + 4 * 5);
    }
    return 1;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 0}, {onOther, 0}, {onOther, 0}, {nullptr, 0}, {onOther, 0}}};

// One computed channel: a hysteresis whose input (a signal-page cell) stays 0, below its
// off threshold, so that it holds its off value 7.
const char* const chain = R"({"records": [
  {"type": "hysteresis", "input": {"address": "0x00041904", "dtype": 6},
   "on_threshold": 100, "on_value": 1, "off_threshold": 90, "off_value": 7}]})";

// A virtual measurement: a 16-bit source times 0.5.
uint16_t virtualSource = 300;
ConvRule virtualRules[1] = {{0.5f, 0.0f}};
ConvEntry virtualEntries[1] = {
    {reinterpret_cast<uintptr_t>(&virtualSource), 0, CONV_U16, CONV_U16}};
const uint32_t virtualCount = 1;
constexpr uint32_t VIRTUAL_TABLE = 5;  // address 0x800000 + 5 << 20

}  // namespace

TEST(XcpFamilies, DaqValuesOfEveryAddressFamilyEqualTheGateways) {
    const TempRoot temp{"dl_xcpfam"};
    const std::string root = temp.root;
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    const auto port = static_cast<uint16_t>(unit_process::claimUnitNetwork().xcpPort);
    std::ofstream(root + "/appparam_0.cfg") << "pid = " << PID
                                            << "\ncore_affinity = 1\nbase_boot_counter = 0\n"
                                               "ipv4_address = 127.0.0.1\nipv4_mask = 255.0.0.0\n"
                                               "xcp_port = "
                                            << port
                                            << "\nport_offset = 0\nccp_enable = 0\n"
                                               "home_dir = c:/\nnvram_dir = c:/nvram\n"
                                               "all_pids = 1, 2\n";
    const std::string chainPath = temp.parent + "/chain.json";
    std::ofstream(chainPath) << chain;
    ASSERT_EQ(runTool({"/usr/bin/python3", std::string(DL_SOURCE_DIR) + "/tools/awm_chain.py",
                       "write", root + "/dataset.bin", chainPath}),
              0);
    setenv("UNIT_ROOT", root.c_str(), 1);
    setenv("UNIT_MQ_DEPTH_MAX", "128", 1);
    std::optional<InProcessUnit> unit;
    unit.emplace(root);
    ASSERT_TRUE(waitUntil(
        [&] { return readLog(root).find("Startup rvt: took") != std::string::npos; }, 60000))
        << readLog(root);

    // Values of their own in the masters' cells (no master instance runs) and a virtual table.
    xcpmr_measdata[7] = 0x11223344;
    ccpmr_measdata[3] = 0x55667788;
    const ConvTableDesc desc{virtualEntries, &virtualCount, virtualRules};
    ASSERT_EQ(convRegisterVirtualMeasTable(VIRTUAL_TABLE, &desc), 1);
    const uint32_t addresses[5] = {0x040020, (XCPMR_CLASS << 18) | 7, (29u << 18) | 3,
                                   (31u << 18) | (0u << 8), 0x800000 | (VIRTUAL_TABLE << 20)};

    // The gateway measures them while the master samples them.
    gw_client_t* client = gw_connect(&callbacks);
    ASSERT_NE(client, nullptr);
    uint32_t words[8] = {0xFFFFFFFC};
    for (int i = 0; i < 5; ++i)
        words[1 + i] = (PID << 24) | addresses[i];
    const uint32_t h =
        gw_setup_list(client, words, nullptr, sizeof words, 3, PID, 0, 0, 1, 0, 4 + 4 * 5, 10);
    ASSERT_NE(h, 0u);
    gw_start_list(h);

    std::ostringstream list;
    for (int i = 0; i < 5; ++i) {
        char a[8];
        std::snprintf(a, sizeof a, "%06x", addresses[i]);
        list << (i != 0 ? "," : "") << a;
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/system/xcp_master.py families " + std::to_string(port) + " " +
                            std::to_string(PID) + " " + root +
                            "/log/rvt_0.log entries=" + list.str() + " download=040020:a1b2c3d4";
    int status = -1;
    const std::string out = run(cmd, &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("PASS families"), std::string::npos) << out;
    std::printf("%s", out.c_str());

    std::vector<uint8_t> sample;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(mtx);
        sample = lastSample;
        // The downloaded value has arrived (the gateway's items are in Motorola order).
        return !sample.empty() && bus_get32(sample.data() + 4) == 0xD4C3B2A1u;
    })) << "gateway sample of "
        << sample.size() << " bytes\n"
        << readLog(root);
    const char* const families[5] = {"calibration area", "XCP master cell", "CCP master cell",
                                     "computed channel", "virtual measurement"};
    std::map<std::string, std::string> daq;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        char a[16] = {}, v[16] = {};
        if (std::sscanf(l.c_str(), "VALUE %15s %15s", a, v) == 2)
            daq[a] = v;
    }
    for (int i = 0; i < 5; ++i) {
        // The gateway hands its values on in Motorola order, the DAQ list as they lie in memory.
        const uint32_t value = bus_get32(sample.data() + 4 + 4 * i);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", value & 0xFF,
                      (value >> 8) & 0xFF, (value >> 16) & 0xFF, value >> 24);
        char a[8];
        std::snprintf(a, sizeof a, "%06x", addresses[i]);
        EXPECT_EQ(daq[a], expected) << families[i];
    }
    // The computed channel and the virtual measurement hold what their sources give.
    EXPECT_EQ(daq["7c0000"], "0000e040") << "the off value 7.0";
    EXPECT_EQ(daq["d00000"], "96000000") << "300 x 0.5";
    EXPECT_EQ(daq["700007"], "44332211");
    gw_kill_all_lists(client);
    gw_disconnect(client);
    // The unit's end closes its XCP socket and ends the receive task, although this process
    // lives on.
    unit.reset();
    EXPECT_NE(readLog(root).find("xcpSocket shutdown - closing 1 pending sockets"),
              std::string::npos)
        << readLog(root);
    EXPECT_EQ(xcpSocket_isShutdown(), 1);
    EXPECT_TRUE(waitUntil([] { return taskNameToId("r_xcpEth0") == nullptr; }, 10000));
}
