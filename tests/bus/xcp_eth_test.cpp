// XCP slave with its UDP transport in one process, driven by a master socket on loopback: the
// order in which responses and data packets leave while responses may be sent by the command's
// own task and data packets wait in the send task's buffer.
#include "bus/xcp_eth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bus/xcp_daq_internal.h"
#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

constexpr uint8_t PID = 1;

// One XCP packet as received: the datagram's CTR and the packet.
struct Packet {
    uint16_t ctr;
    std::vector<uint8_t> bytes;
};

class XcpEthOrder : public ::testing::Test {
  protected:
    static int master;
    static sockaddr_in slaveAt;
    uint16_t ctr = 0;

    static void SetUpTestSuite() {
        testUnitRoot();
        calLayoutFillDefaults(seramArea);
        ASSERT_EQ(xcpTestInit(PID), 0);
        // A port of the kernel's choosing, given back and bound by the slave at once.
        master = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(master, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t l = sizeof slaveAt;
        getsockname(probe, reinterpret_cast<sockaddr*>(&slaveAt), &l);
        close(probe);
        ASSERT_EQ(xcpEthInit(0, INADDR_LOOPBACK, ntohs(slaveAt.sin_port)), 0);
        timeval tv{5, 0};
        setsockopt(master, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(const std::vector<uint8_t>& p) {
        std::vector<uint8_t> d = {static_cast<uint8_t>(p.size()), 0, static_cast<uint8_t>(++ctr),
                                  static_cast<uint8_t>(ctr >> 8)};
        d.insert(d.end(), p.begin(), p.end());
        ASSERT_EQ(sendto(master, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&slaveAt),
                         sizeof slaveAt),
                  static_cast<ssize_t>(d.size()));
    }

    // The packets of the next datagram (empty after the time-out).
    static std::vector<Packet> datagram() {
        uint8_t d[512];
        const ssize_t n = recv(master, d, sizeof d, 0);
        std::vector<Packet> out;
        for (ssize_t off = 0; n > 0 && off + 4 <= n;) {
            const uint32_t len = d[off] | (d[off + 1] << 8);
            if (len == 0 || off + 4 + static_cast<ssize_t>(len) > n)
                break;
            out.push_back({static_cast<uint16_t>(d[off + 2] | (d[off + 3] << 8)),
                           std::vector<uint8_t>(d + off + 4, d + off + 4 + len)});
            off += 4 + static_cast<ssize_t>(len);
        }
        return out;
    }

    // The response to one command (a datagram of one packet of 0xFF or 0xFE).
    Packet command(const std::vector<uint8_t>& p) {
        send(p);
        for (;;) {
            const std::vector<Packet> d = datagram();
            if (d.empty())
                return {0, {}};
            if (d.size() == 1 && d[0].bytes[0] >= 0xFE)
                return d[0];
        }
    }

    // One list with one 4-byte entry of the signal page on the 1 ms event, started.
    void startList() {
        const uint32_t a = (uint32_t{PID} << 24) | CAL_PAGE_BASE_SIG;
        for (const std::vector<uint8_t>& c : std::vector<std::vector<uint8_t>>{
                 {0xD6},
                 {0xD5, 0, 1, 0},
                 {0xD4, 0, 0, 0, 1},
                 {0xD3, 0, 0, 0, 0, 1},
                 {0xE2, 0, 0, 0, 0, 0},
                 {0xE1, 0xFF, 4, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                  static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24)},
                 {0xE0, 0x10, 0, 0, 2, 0, 1, 0},
                 {0xDE, 1, 0, 0}}) {
            ASSERT_EQ(command(c).bytes[0], 0xFF) << std::hex << int{c[0]};
        }
    }

    void SetUp() override {
        const Packet r = command({0xFF, 0x00});
        ASSERT_EQ(r.bytes.size(), 8u);
    }
    void TearDown() override {
        xcpStartStopSynch(0, 0);
        command({0xFE});
    }
};

int XcpEthOrder::master = -1;
sockaddr_in XcpEthOrder::slaveAt{};

// The response to a CONNECT carries the counter of the session before it; the counters restart
// behind it, so the session's next responses count from 1 and go on by one, whether they left
// from the command's task or through the send task behind the restart.
TEST_F(XcpEthOrder, ResponseCountersFollowOneAnotherFromConnect) {
    for (int session = 0; session < 20; ++session) {
        const Packet connect = command({0xFF, 0x00});
        ASSERT_EQ(connect.bytes.size(), 8u);
        // The set-up's CONNECT restarted the counters; later sessions follow five responses.
        EXPECT_EQ(connect.ctr, session == 0 ? 1 : 6) << "session " << session;
        for (uint16_t want = 1; want <= 5; ++want) {
            const Packet r = command({0xFD});
            ASSERT_EQ(r.bytes.size(), 6u);
            EXPECT_EQ(r.ctr, want) << "session " << session;
        }
    }
}

// Data packets that wait in the send task's buffer leave before the response of the
// START_STOP_SYNCH that stops their list, and counters of both kinds go on by one.
TEST_F(XcpEthOrder, BufferedDataLeavesBeforeTheStopResponse) {
    startList();
    for (int round = 0; round < 20; ++round) {
        if (round > 0) {
            ASSERT_EQ(command({0xDE, 1, 0, 0}).bytes[0], 0xFF);
        }
        xcpSendDAQ(2);
        xcpSendDAQ(2);
        send({0xDD, 0x00});
        const std::vector<Packet> first = datagram();
        ASSERT_EQ(first.size(), 2u) << "round " << round;
        EXPECT_EQ(first[0].bytes[0], 0x00);  // ODT 0 of a data packet
        EXPECT_EQ(first[1].ctr, first[0].ctr + 1);
        const std::vector<Packet> second = datagram();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].bytes, (std::vector<uint8_t>{0xFF})) << "round " << round;
    }
}

}  // namespace
