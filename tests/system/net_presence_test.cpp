// A presence datagram is believed from the host that sends it, not from the address it carries:
// a third host that copies an online unit's PID and address into its own presence must neither
// take that PID over nor make its peers see a reset and drop the channels.
#include <gtest/gtest.h>

#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

constexpr int kPidA = 5;
constexpr int kPidB = 6;

// How often a text occurs in the log of a unit after offset from.
int countIn(const NetUnit& u, const std::string& text, size_t from) {
    const std::string log = readLog(u.root);
    int n = 0;
    for (size_t p = log.find(text, from); p != std::string::npos; p = log.find(text, p + 1))
        ++n;
    return n;
}

// Sends `count` presence datagrams of PID `pid` with the payload address `claimed`, one every
// 200 ms, each with sequence counter 1 (below any counter the real PID has reached), from the
// namespace's own address.
std::string spoofer(const std::string& myIp, const std::string& claimed, int pid, int victim,
                    int count) {
    return "python3 -c '\n"
           "import socket, struct, time\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(\"" +
           myIp +
           "\"))\n"
           "for i in range(" +
           std::to_string(count) +
           "):\n"
           "    p = socket.inet_aton(\"" +
           claimed + "\") + bytes(6) + struct.pack(\">HI\", " + std::to_string(pid) +
           ", 1000) + bytes(8)\n"
           "    p += struct.pack(\">QQQ\", 1 << " +
           std::to_string(victim) + ", 1 << " + std::to_string(pid) + ", 1 << " +
           std::to_string(pid) +
           ")\n"
           "    p += struct.pack(\">IIHH\", 200, 1, 0x0204, 0)\n"
           "    s.sendto(p, (\"239.239.239.200\", 9850))\n"
           "    time.sleep(0.2)\n"
           "'";
}

TEST(PresenceSpoofing, AnotherHostClaimingAnOnlinePidIsIgnored) {
    UnitNet net{3};
    ASSERT_UNIT_NET(net);
    NetUnit a, b;
    ASSERT_TRUE(prepareNetUnit(&a, 0, kPidA, 0, "dl_spfa"));
    ASSERT_TRUE(prepareNetUnit(&b, 1, kPidB, 0, "dl_spfb"));
    // The units run as a user of their own: its queue budget is not shared with other tests.
    const uid_t uid = isolatedUid();
    ASSERT_TRUE(startNetUnit(net, &a, 0, {}, 60000, uid)) << readLog(a.root);
    ASSERT_TRUE(startNetUnit(net, &b, 1, {}, 60000, uid)) << readLog(b.root);
    ASSERT_TRUE(waitLog(b, "BC2_eth_recv(): DK channel to PID 0x5 established", 10000))
        << readLog(b.root);
    ASSERT_TRUE(waitLog(b, "BC2_eth_recv(): CI channel to PID 0x5 established", 10000));

    // 15 datagrams in 3 s from 10.14.0.3, each claiming to be PID 5 at 10.14.0.1.
    const size_t from = readLog(b.root).size();
    int st = 0;
    const std::string out =
        net.shell(2, spoofer(UnitNet::address(2), UnitNet::address(0), kPidA, kPidB, 15), &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(waitLog(b, "presence of online PID 0x5 from another address ignored", 2000, from))
        << readLog(b.root).substr(from);
    // The real PID 5 goes on announcing itself meanwhile: B saw no reset and kept both channels.
    EXPECT_EQ(countIn(b, "Reset detected on PID 0x5", from), 0) << readLog(b.root).substr(from);
    EXPECT_EQ(countIn(b, "channel to PID 0x5 established", from), 0);
    EXPECT_EQ(countIn(b, "Host PID 0x5 is Offline", from), 0);
    EXPECT_EQ(countIn(a, "Reset detected", a.logFrom), 0);

    killNetUnit(&a);
    killNetUnit(&b);
    removeUnitObjects(a.root);
    removeUnitObjects(b.root);
}

}  // namespace
