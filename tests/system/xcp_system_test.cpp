// The XCP slave of the real process, driven by an XCP-on-UDP master written in Python from the
// protocol's packet layout (tests/system/xcp_master.py): memory access and checksums, page
// switching, the error table, master pinning and the session's take-over, master-present
// supervision, DAQ lists with time-stamped data packets, the diagnostic services, the RESET
// event at shutdown, and the store of the calibration dataset that survives a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "tests/platform/host_skip.h"
#include "tests/system/unit_net.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

// A port slot that no other unit or test of the host uses: its XCP port, and the offset of the
// unit's other ports (network transport, time export) within the slot.
UnitNetwork ownNetwork() {
    return claimUnitNetwork();
}

// A unit root whose application 0 serves XCP on loopback at the slot's XCP port, with its other
// ports in the same slot: a transport port that another process holds would drop the unit's
// own broadcasts (the date set through the diagnostic services among them).
void prepareRoot(const std::string& root, const UnitNetwork& net) {
    const unsigned port = net.xcpPort;
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    std::ofstream(root + "/appparam_0.cfg") << "pid = 1\n"
                                               "core_affinity = 1\n"
                                               "base_boot_counter = 0\n"
                                               "ipv4_address = 127.0.0.1\n"
                                               "ipv4_mask = 255.0.0.0\n"
                                               "xcp_port = "
                                            << port
                                            << "\n"
                                               "port_offset = "
                                            << net.portOffset
                                            << "\n"
                                               "ccp_enable = 0\n"
                                               "home_dir = c:/\n"
                                               "nvram_dir = c:/nvram\n"
                                               "all_pids = 1, 2\n";
}

// Starts the unit (inside the namespace of ns when given); its pid once start-up has finished
// (-1 when it ended).
pid_t startUnit(const std::string& root, const UnitNet* ns = nullptr) {
    // Freed memory is reused at once, so that the resident size shows what is kept.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanOpts = std::string("ASAN_OPTIONS=") +
                                 (asan != nullptr ? std::string(asan) + ":" : "") +
                                 "quarantine_size_mb=0";
    const size_t before = readLog(root).size();
    const std::vector<std::string> args{DL_RVT_BINARY, "0"};
    const pid_t pid =
        spawn(ns != nullptr ? ns->inside(0, args) : args, {"UNIT_ROOT=" + root, asanOpts}).pid;
    if (pid <= 0)
        return -1;
    int st = 0;
    if (waitStartup(pid, root, before, 60000, 10, &st))
        return -1;
    return pid;
}

// Runs one scenario of the Python master; its output, *ok whether it passed.
std::string scenario(const std::string& name, uint16_t port, const std::string& root,
                     const std::vector<std::string>& extra, bool* ok,
                     const UnitNet* ns = nullptr) {
    std::string cmd = (ns != nullptr ? "/usr/sbin/ip netns exec " + ns->ns(0) + " " : "") +
                      std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                      "/tests/system/xcp_master.py " + name + " " + std::to_string(port) + " 1 " +
                      root + "/log/rvt_0.log";
    for (const std::string& e : extra)
        cmd += " '" + e + "'";
    int status = -1;
    const std::string out = run(cmd, &status);
    *ok = status == 0 && out.find("PASS " + name) != std::string::npos;
    return out;
}

}  // namespace

TEST(XcpSystem, MasterAgainstTheRunningUnit) {
    const TempRoot temp{"dl_xcpsys"};
    const std::string root = temp.root;
    const UnitNetwork net = ownNetwork();
    ASSERT_NE(net.xcpPort, 0u);
    const uint16_t port = static_cast<uint16_t>(net.xcpPort);
    prepareRoot(root, net);
    // The date set through the diagnostic services goes out on the network transport's common
    // command port, which no port slot moves. A unit of another user that holds it (the own
    // users of a root run beside root's units) would drop it, so where namespaces can be made
    // the unit and its master run in one of their own.
    std::unique_ptr<UnitNet> ns;
    if (hostHasCapability(kCapSysAdmin)) {
        ns = std::make_unique<UnitNet>(1);
        ASSERT_TRUE(ns->ok()) << ns->error();
    }
    const pid_t pid = startUnit(root, ns.get());
    ASSERT_GT(pid, 0) << readLog(root);
    EXPECT_NE(readLog(root).find("xcpEthInit(): Set Task r_xcpEth0 to Core#1"), std::string::npos);
    const std::vector<std::string> extra = {"unitpid=" + std::to_string(pid), "part=KLV11-DL-0001",
                                            "serial=#0001"};
    for (const char* name :
         {"memory", "errors", "pinning", "diag", "daq", "takeover", "presence"}) {
        bool ok = false;
        const std::string out = scenario(name, port, root, extra, &ok, ns.get());
        EXPECT_TRUE(ok) << out;
        std::printf("%s", out.c_str());
    }
    const std::string log = readLog(root);
    EXPECT_NE(log.find("XCP: master 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("XCP Command GET_ID: Error OUT_OF_RANGE"), std::string::npos);
    EXPECT_NE(log.find("XCP WRITE_DAQ: Bit Offset not supported."), std::string::npos);
    // Shutdown: the connected master hears the RESET event; the process ends in order.
    bool ok = false;
    const std::string out = scenario("reset", port, root, extra, &ok, ns.get());
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(waitFor(pid, 30000), 0);
    removeUnitObjects(root);
}

TEST(XcpSystem, StoreRequestKeepsTheDatasetOverARestart) {
    const TempRoot temp{"dl_xcpstore"};
    const std::string root = temp.root;
    const UnitNetwork net = ownNetwork();
    ASSERT_NE(net.xcpPort, 0u);
    const uint16_t port = static_cast<uint16_t>(net.xcpPort);
    prepareRoot(root, net);
    const pid_t pid = startUnit(root);
    ASSERT_GT(pid, 0) << readLog(root);
    bool ok = false;
    std::string out = scenario("store", port, root, {"value=a1b2c3d4"}, &ok);
    EXPECT_TRUE(ok) << out;
    // The store ends the application in order.
    EXPECT_EQ(waitFor(pid, 30000), 0);
    const std::string log = readLog(root);
    EXPECT_NE(log.find("xcpStoreCalReqCallback called, result is 0x00000000"), std::string::npos)
        << log;
    const pid_t again = startUnit(root);
    ASSERT_GT(again, 0) << readLog(root);
    out = scenario("reload", port, root, {"value=a1b2c3d4"}, &ok);
    EXPECT_TRUE(ok) << out;
    kill(again, SIGTERM);
    EXPECT_EQ(waitFor(again, 30000), 0);
    removeUnitObjects(root);
}

// A port that another socket holds: the slave reports the failed bind at start-up instead of
// counting a dead slave as up, and the unit runs on without it.
TEST(XcpSystem, PortThatCannotBeBoundIsReportedAtStart) {
    const TempRoot temp{"dl_xcpbind"};
    const std::string root = temp.root;
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &l);
    UnitNetwork net = ownNetwork();
    ASSERT_NE(net.xcpPort, 0u);
    net.xcpPort = ntohs(a.sin_port);
    prepareRoot(root, net);
    const pid_t pid = startUnit(root);
    ASSERT_GT(pid, 0) << readLog(root);
    const std::string log = readLog(root);
    EXPECT_NE(log.find("xcpEthTask(): Failed to bind datagram (Address already in use)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to initialize XCP"), std::string::npos);
    EXPECT_EQ(log.find("r_xcpEth0 to Core#1"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(waitFor(pid, 30000), 0);
    close(holder);
    removeUnitObjects(root);
}
