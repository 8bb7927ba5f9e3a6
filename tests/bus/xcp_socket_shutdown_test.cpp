// The end of the XCP socket registry: every socket it still holds is closed, last first, the
// receive task ends, and nothing is registered afterwards. A program of its own: the registry
// ends once per process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus/xcp_eth.h"
#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/seram.h"
#include "platform/rtos/rtos.h"
#include "tests/bus/loopback_port.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/frame/syslog_capture.h"
#include "tests/platform/wait_until.h"

namespace {

// Whether a UDP socket of our own can take the port (only when nobody holds it).
bool portFree(uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

TEST(XcpSocketShutdown, ClosesEverySocketAndEndsTheReceiveTask) {
    SyslogCapture::startService();
    testUnitRoot();
    calLayoutFillDefaults(seramArea);
    ASSERT_EQ(xcpTestInit(1), 0);
    const uint16_t port = freeLoopbackUdpPort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(xcpEthInit(0, INADDR_LOOPBACK, port), 0);
    const int extra[2] = {xcpSocket_get(AF_INET, SOCK_DGRAM, 0),
                          xcpSocket_get(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(extra[0], 0);
    ASSERT_GE(extra[1], 0);
    ASSERT_FALSE(portFree(port));
    ASSERT_NE(taskNameToId("r_xcpEth0"), nullptr);
    EXPECT_EQ(xcpSocket_isShutdown(), 0);
    SyslogCapture::reset();

    xcpSocket_shutdown();
    EXPECT_EQ(xcpSocket_isShutdown(), 1);
    for (int fd : extra) {
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    }
    EXPECT_TRUE(test_wait::waitUntil([] { return taskNameToId("r_xcpEth0") == nullptr; }, 10000));
    // A receive that was blocked on the closed socket holds it until that call returns: the port
    // is free once the task has ended.
    EXPECT_TRUE(test_wait::waitUntil([port] { return portFree(port); }, 10000));
    // Nothing is registered any more; a second end does nothing.
    EXPECT_EQ(xcpSocket_get(AF_INET, SOCK_DGRAM, 0), -1);
    xcpSocket_shutdown();
    const auto texts = SyslogCapture::texts();
    EXPECT_EQ(logCount(texts, "xcpSocket shutdown - closing 3 pending sockets"), 1);
}

}  // namespace
