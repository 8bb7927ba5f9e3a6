// XCP master on UDP in live time against a slave on loopback written here from the XCP-on-
// Ethernet packet layout: the UDP command sequence (GET_DAQ_PROCESSOR_INFO, time-stamped list
// modes, GET_DAQ_CLOCK before the start), DAQ packets with the DAQ word in the identification
// field, several packets in one datagram, slave time stamps of 1 us converted, both outcomes of
// the clock synchronisation, and a table of datagrams that must change nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "frame/time_base.h"
#include "inputs/xcpmr.h"
#include "inputs/xcpmr_test_seams.h"
#include "tests/inputs/can_fixture.h"
#include "tests/inputs/mr_config.h"
#include "tests/platform/wait_until.h"

namespace {

using namespace cantest;
using test_wait::waitUntil;

// The slave: answers every command positively; its clock runs `ahead` units of 100 us ahead
// the unit's and counts in ticks of 10 us.
class UdpSlave {
  public:
    UdpSlave() {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        timeval tv{0, 20000};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpSlave() {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    // One datagram to the master, as the slave sends it.
    void send(const std::vector<uint8_t>& d) {
        std::lock_guard<std::mutex> g(m_);
        sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&master_), sizeof master_);
    }
    std::vector<std::vector<uint8_t>> packets() {
        std::lock_guard<std::mutex> g(m_);
        return packets_;
    }
    uint16_t port = 0;
    std::atomic<int32_t> ahead{0};
    // Set: the clock counts in ms from `base` (a slave up for days) instead of in 10 us ticks.
    std::atomic<bool> millis{false};
    std::atomic<uint32_t> base{0};

  private:
    void serve() {
        uint16_t ctr = 0;
        while (!stop_) {
            uint8_t b[300];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n =
                recvfrom(sock_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 5) {
                continue;
            }
            const std::vector<uint8_t> p(b + 4, b + 4 + (b[0] | b[1] << 8));
            std::vector<uint8_t> r{0xFF};
            switch (p[0]) {
                case 0xFF:  // CONNECT
                    r = {0xFF, 0x05, 0x80, 0xFF, 0xFF, 0x00, 1, 1};
                    break;
                case 0xFD:  // GET_STATUS
                    r = {0xFF, 0, 0, 0, 0, 0};
                    break;
                case 0xDA:  // GET_DAQ_PROCESSOR_INFO: identification field type 2
                    r = {0xFF, 0x13, 8, 0, 4, 0, 0, 0x80};
                    break;
                case 0xDC: {  // GET_DAQ_CLOCK
                    const uint32_t units =
                        time_getTimestamp() + static_cast<uint32_t>(ahead.load());
                    const uint32_t t = millis ? base + units / 10u : units * 10u;
                    r = {0xFF,
                         0,
                         0,
                         0,
                         uint8_t(t),
                         uint8_t(t >> 8),
                         uint8_t(t >> 16),
                         uint8_t(t >> 24)};
                    break;
                }
                case 0xDE:
                    r = {0xFF, 0};
                    break;
                default:
                    break;
            }
            std::lock_guard<std::mutex> g(m_);
            master_ = from;
            packets_.push_back(p);
            std::vector<uint8_t> d{uint8_t(r.size()), 0, uint8_t(ctr), uint8_t(ctr >> 8)};
            ++ctr;
            d.insert(d.end(), r.begin(), r.end());
            sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }
    int sock_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    sockaddr_in master_{};
    std::vector<std::vector<uint8_t>> packets_;
};

// An XCP-on-Ethernet datagram of packets.
std::vector<uint8_t> datagram(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> d;
    for (const auto& p : packets) {
        d.push_back(uint8_t(p.size()));
        d.push_back(uint8_t(p.size() >> 8));
        d.push_back(0);
        d.push_back(0);
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

// A DAQ packet of ODT `odt` of list `daq` (identification type 2), with a time stamp on ODT 0.
std::vector<uint8_t> dto(uint8_t odt, uint16_t daq, uint32_t ts, std::vector<uint8_t> data) {
    std::vector<uint8_t> p{odt, uint8_t(daq), uint8_t(daq >> 8)};
    if (odt == 0) {
        p.insert(p.end(), {uint8_t(ts), uint8_t(ts >> 8), uint8_t(ts >> 16), uint8_t(ts >> 24)});
    }
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

class XcpmrUdp : public ::testing::Test {
  protected:
    UdpSlave slave;
    std::atomic<bool> stop{false};
    std::thread raster;

    void SetUp() override {
        startCan();
        xcpmr_resetForTest();
        xcptest::xcpmrConfigClear();
        cal_CfgMat_XcpMr_ACTIVE()[0] = 1;
        cal_CfgMat_XcpMr_TransportLayer()[0] = 0;
        cal_CfgMat_XcpMr_UDP_ADDRESS()[0] = INADDR_LOOPBACK;
        cal_CfgMat_XcpMr_UDP_PORT()[0] = slave.port;
        cal_CfgMat_XcpMr_BIGENDIAN()[0] = 0;
        cal_CfgMat_XcpMr_STARTDELAY()[0] = 0;
        cal_CfgMat_XcpMr_TIMESTAMP_SIZE()[0] = 4;
        cal_CfgMat_XcpMr_TIMESTAMP_RESOLUTION()[0] = 3;  // 1 us, 10 to a tick
        cal_CfgMat_XcpMr_TIMESTAMP_TICKS()[0] = 10;
        // List 0: one 4-byte channel; list 1: one 2-byte channel; list 2: 62 4-byte channels,
        // 61 in ODT 0 (244 of its 247 bytes) and the last in ODT 1.
        for (uint32_t r = 0; r < 3; ++r) {
            cal_CfgMat_XcpMr_DAQ_MRID()[r] = 0;
            cal_CfgMat_XcpMr_DAQ_ODT_NUM()[r] = 2;
            cal_CfgMat_XcpMr_DAQ_EVT_CHAN()[r] = 1;
            cal_CfgMat_XcpMr_DAQ_EVT_PRESC()[r] = 1;
        }
        chan(0, 0x1000, 4, 0);
        chan(1, 0x1004, 2, 1);
        for (uint32_t c = 2; c < 64; ++c) {
            chan(c, 0x2000 + 4 * c, 4, 2);
        }
        slave.ahead = 3000;  // 0.3 s
        configure();
        ASSERT_EQ(xcpmr_ini(), 0);
        raster = std::thread([this] {
            while (!stop) {
                xcpmr_10ms();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        ASSERT_TRUE(waitUntil([] { return cal_xcpmr_status()[0] == 5; }, 5000))
            << int(cal_xcpmr_status()[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // START_STOP_SYNCH answered
    }
    void TearDown() override {
        stop = true;
        if (raster.joinable()) {
            raster.join();
        }
        xcpmr_resetForTest();
    }
    // What a test changes in the configuration before the start.
    virtual void configure() {}
    static void chan(uint32_t c, uint32_t adr, uint8_t size, uint8_t daq) {
        xcptest::xcpmrChannel(c, adr, size, daq);
    }
};

TEST_F(XcpmrUdp, SequenceTimeStampsAndDaqWordPackets) {
    std::vector<uint8_t> cmds;
    const auto packets = slave.packets();
    for (const auto& p : packets) {
        cmds.push_back(p[0]);
    }
    ASSERT_GE(cmds.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(cmds.begin(), cmds.begin() + 6),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xFD, 0xDA, 0xD6, 0xD5}));
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xD4), 3);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xD3), 4);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xE2), 4);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xE1), 64);
    EXPECT_EQ(std::vector<uint8_t>(cmds.end() - 2, cmds.end()), (std::vector<uint8_t>{0xDC, 0xDD}));
    for (const auto& p : packets) {
        if (p[0] == 0xE0) {
            EXPECT_EQ(p[1], 0x10) << "time stamps on";
        }
    }
    // The slave 0.3 s ahead: synchronised, no offset.
    EXPECT_EQ(cal_xcpmr_timestamp()[0], 3);
    EXPECT_NEAR(cal_xcpmr_wander()[0], -3000, 50);

    // One datagram with the first ODTs of lists 0 and 1: both taken, stamps of 10 us converted.
    slave.send(
        datagram({dto(0, 0, 1000, {0x44, 0x33, 0x22, 0x11}), dto(0, 1, 2500, {0xEF, 0xBE})}));
    ASSERT_TRUE(waitUntil([] { return xcpmr_measdata[1] == 0xBEEF; }, 1000));
    EXPECT_EQ(xcpmr_measdata[0], 0x11223344u);
    EXPECT_EQ(xcpmr_daq(0, 0)->ts, 100u);
    EXPECT_EQ(xcpmr_daq(0, 1)->ts, 250u);

    // List 2: ODT 0 of 244 bytes, then [0x01, 0x02, 0x00, ...] is ODT 1 of list 2.
    std::vector<uint8_t> big(244, 0x5A);
    slave.send(datagram({dto(0, 2, 9900, big)}));
    slave.send(datagram({{0x01, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12}}));
    ASSERT_TRUE(waitUntil([] { return xcpmr_measdata[63] == 0x12345678u; }, 1000));
    EXPECT_EQ(xcpmr_measdata[2], 0x5A5A5A5Au);
    EXPECT_EQ(xcpmr_daq(0, 2)->ts, 990u) << "the cycle's stamp after its last ODT";
    EXPECT_EQ(xcpmr_counts().daqIgnored, 0u);
}

TEST_F(XcpmrUdp, PeriodicSynchronisationAppliesAnOffsetOfTwoSeconds) {
    slave.ahead = 20000;
    // The first periodic GET_DAQ_CLOCK 1 s after running.
    ASSERT_TRUE(waitUntil([] { return cal_xcpmr_timestamp()[0] == 2; }, 2500));
    EXPECT_NEAR(cal_xcpmr_wander()[0], -20000, 50);
    // A slave stamp of 0.3 s is taken back onto the unit's time by the offset.
    slave.send(datagram({dto(0, 0, 300000, {1, 2, 3, 4})}));
    ASSERT_TRUE(waitUntil([] { return xcpmr_measdata[0] == 0x04030201u; }, 1000));
    EXPECT_EQ(xcpmr_daq(0, 0)->ts, 30000u + static_cast<uint32_t>(cal_xcpmr_wander()[0]));
}

// A slave counting in 1 ms and up for about 5.8 days: its stamps times 10 pass 2^32 units of
// 100 us. They are taken onto the unit's 32-bit counter (modulo 2^32), so the clock offset
// brings them back to the unit's time.
class XcpmrUdpSlaveUpForDays : public XcpmrUdp {
  protected:
    static constexpr uint32_t BASE_MS = 500000000u;
    void configure() override {
        slave.millis = true;
        slave.base = BASE_MS;
        cal_CfgMat_XcpMr_TIMESTAMP_RESOLUTION()[0] = 6;  // 1 ms
        cal_CfgMat_XcpMr_TIMESTAMP_TICKS()[0] = 1;
    }
};

TEST_F(XcpmrUdpSlaveUpForDays, TimeStampsPastTwoToTheThirtyTwoWrapWithTheCounter) {
    EXPECT_EQ(cal_xcpmr_timestamp()[0], 2) << "offset applied";
    const uint32_t now = time_getTimestamp();
    struct Case {
        uint32_t slaveMs;
        uint32_t unitTime;  // expected, in 100 us
    };
    // slave ms = BASE_MS + (unit time + ahead) / 10, so unit time = (slave ms - BASE_MS) * 10 -
    // ahead.
    const uint32_t at = (now + 3000) / 10;
    const Case cases[] = {
        {BASE_MS + at, at * 10 - 3000},
        {BASE_MS + at + 100, (at + 100) * 10 - 3000},
        {0xFFFFFFFFu, (0xFFFFFFFFu - BASE_MS) * 10 - 3000},
    };
    for (const Case& c : cases) {
        slave.send(datagram({dto(0, 0, c.slaveMs, {0x10, 0x20, 0x30, 0x40})}));
        // The offset measured at start differs from the exact one by the clock's resolution.
        const auto off = [&] { return static_cast<int32_t>(xcpmr_daq(0, 0)->ts - c.unitTime); };
        EXPECT_TRUE(waitUntil([&] { return xcpmr_measdata[0] == 0x40302010u; }, 1000));
        EXPECT_TRUE(waitUntil([&] { return off() > -60 && off() < 60; }, 1000))
            << c.slaveMs << ": " << off();
        xcpmr_measdata[0] = 0;
    }
}

TEST_F(XcpmrUdp, DatagramsThatChangeNothing) {
    slave.send(datagram({dto(0, 0, 0, {0x77, 0, 0, 0})}));
    ASSERT_TRUE(waitUntil([] { return xcpmr_measdata[0] == 0x77; }, 1000));
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t ignored;
        bool runt;
    };
    const Case cases[] = {
        {"three bytes", {3, 0, 0}, 0, true},
        {"LEN past the datagram", {20, 0, 1, 0, 0x00, 0x00}, 0, true},
        {"unknown list", datagram({dto(0, 9, 0, {1, 2, 3, 4})}), 1, false},
        {"ODT past the list", datagram({dto(5, 0, 0, {1, 2, 3, 4})}), 1, false},
        {"shorter than its ODT", datagram({dto(0, 0, 0, {1, 2})}), 1, false},
        {"shorter than its header", datagram({{0x00, 0x00}}), 1, false},
        {"error packet nobody waits for", datagram({{0xFE, 0x20}}), 0, false},
        {"answer out of sequence", datagram({{0xFF}}), 0, false},
        {"event packet", datagram({{0xFD, 0x01}}), 0, false},
    };
    const uint32_t failures = xcpmr_counts().failures;
    uint32_t ignored = xcpmr_counts().daqIgnored;
    for (const Case& c : cases) {
        resetLog();
        slave.send(c.data);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ignored += c.ignored;
        EXPECT_EQ(xcpmr_counts().daqIgnored, ignored) << c.what;
        EXPECT_EQ(xcpmr_measdata[0], 0x77u) << c.what;
        EXPECT_EQ(cal_xcpmr_status()[0], 5) << c.what;
        EXPECT_EQ(logged("xcpmr_UdpReceivePacket(): runt header"), c.runt) << c.what;
    }
    EXPECT_EQ(xcpmr_counts().failures, failures);
    // A good packet followed by a runt tail: the packet is taken, the tail dropped.
    std::vector<uint8_t> d = datagram({dto(0, 0, 0, {0x88, 0, 0, 0})});
    d.insert(d.end(), {9, 0});
    slave.send(d);
    EXPECT_TRUE(waitUntil([] { return xcpmr_measdata[0] == 0x88; }, 1000));
}

}  // namespace
