// What an XCP slave sends the XCP master, on CAN and on UDP. Two instances of the real master
// run: instance 0 on CAN (commands on 0x600, answers and DAQ frames on 0x601), instance 1 on UDP
// towards a socket of this program on loopback, with 4-byte slave time stamps. The input is a
// sequence of records [kind, length, bytes]: kind bit 0 clear: a CAN frame of up to 8 bytes
// on the answer identifier, injected as the bus delivers it; set: a UDP datagram of up to 255
// bytes (XCP-on-Ethernet headers included, so that runt and glued packets come too) sent to the
// master's socket from the slave's address. Kind bit 1 runs the master's 10 ms supervision once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/cal_layout.h"
#include "fuzz/fuzz_can.h"
#include "inputs/can_access.h"
#include "inputs/xcpmr.h"
#include "inputs/xcpmr_test_seams.h"
#include "platform/kernel/candump.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "platform/rtos/rtos.h"
#include "tests/inputs/mr_config.h"

namespace {

constexpr uint32_t CMD = 0x600, RES = 0x601;

int slaveSock = -1;

void configure(uint16_t udpPort) {
    xcptest::xcpmrConfigClear();
    cal_CfgMat_XcpMr_ACTIVE()[0] = 1;
    cal_CfgMat_XcpMr_TransportLayer()[0] = 1;
    cal_CfgMat_XcpMr_CANINTF()[0] = 0;
    cal_CfgMat_XcpMr_CMD_CANID()[0] = CMD;
    cal_CfgMat_XcpMr_CMDRET_CANID()[0] = RES;
    cal_CfgMat_XcpMr_ACTIVE()[1] = 1;
    cal_CfgMat_XcpMr_TransportLayer()[1] = 0;
    cal_CfgMat_XcpMr_UDP_ADDRESS()[1] = INADDR_LOOPBACK;
    cal_CfgMat_XcpMr_UDP_PORT()[1] = udpPort;
    cal_CfgMat_XcpMr_TIMESTAMP_SIZE()[1] = 4;
    cal_CfgMat_XcpMr_TIMESTAMP_RESOLUTION()[1] = 6;  // 1 ms: stamps pass 2^32 units too
    cal_CfgMat_XcpMr_TIMESTAMP_TICKS()[1] = 1;
    // Per instance two lists: ODTs of a 4-, 2- and 1-byte channel, and one of a 4-byte channel.
    const uint8_t owner[4] = {0, 0, 1, 1};
    for (uint32_t r = 0; r < 4; ++r) {
        cal_CfgMat_XcpMr_DAQ_MRID()[r] = owner[r];
        cal_CfgMat_XcpMr_DAQ_ODT_NUM()[r] = 2;
        cal_CfgMat_XcpMr_DAQ_EVT_CHAN()[r] = 1;
        cal_CfgMat_XcpMr_DAQ_EVT_PRESC()[r] = 1;
        cal_CfgMat_XcpMr_DAQ_CANID()[r] = RES;
    }
    const struct {
        uint32_t adr;
        uint8_t size, daq;
    } chans[] = {{0x100, 4, 0}, {0x104, 2, 0}, {0x106, 1, 0}, {0x200, 4, 1},
                 {0x300, 4, 2}, {0x304, 2, 2}, {0x306, 1, 2}, {0x400, 4, 3}};
    for (uint32_t c = 0; c < sizeof chans / sizeof chans[0]; ++c)
        xcptest::xcpmrChannel(c, chans[c].adr, chans[c].size, chans[c].daq);
}

void startOnce() {
    static const bool started = [] {
        fuzzCanStart();
        fuzzCanLayer();
        slaveSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (slaveSock < 0 || bind(slaveSock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(slaveSock, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
            abort();
        }
        configure(ntohs(a.sin_port));
        if (xcpmr_ini() != 0) {
            abort();
        }
        // Past the start: both instances send their first commands.
        for (int i = 0; i < 5; ++i) {
            xcpmr_10ms();
            taskDelay(1);
        }
        std::atexit([] {
            xcpmr_resetForTest();
            close(slaveSock);
        });
        return true;
    }();
    (void)started;
}

void sendUdp(const uint8_t* d, size_t n) {
    const uint16_t port = xcpmr_udpLocalPort(1);
    if (port == 0) {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)!sendto(slaveSock, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void sendCan(const uint8_t* d, size_t n) {
    CanFrame f{};
    f.intf = 0;
    f.id = RES;
    f.len = static_cast<uint8_t>(n);
    f.dlc = canLenToDlc(f.len);
    std::memcpy(f.data, d, n);
    kernelCanInject(f);
    canPoll_1ms();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startOnce();
    size_t off = 0;
    while (off + 2 <= size) {
        const uint8_t kind = data[off];
        size_t n = data[off + 1];
        off += 2;
        n = n < size - off ? n : size - off;
        if ((kind & 1) != 0) {
            sendUdp(data + off, n);
        } else {
            sendCan(data + off, n < 8 ? n : 8);
        }
        if ((kind & 2) != 0) {
            xcpmr_10ms();
        }
        off += n;
    }
    taskDelay(1);  // the tasks take what was sent
    fuzzDrainLog();
    return 0;
}
