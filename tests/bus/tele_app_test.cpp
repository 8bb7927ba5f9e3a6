// Telemetry frames: layout, slow-block alternation, CRC, pacing, the serial line read by a
// Python reader on the pseudo-terminal, UDP to a loopback listener, the enable channel, and the
// configurations refused at start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/bc_socket.h"
#include "bus/chan_data.h"
#include "bus/gw_internal.h"
#include "bus/tele_app.h"
#include "bus/tele_app_test_seams.h"
#include "frame/cal_layout.h"
#include "platform/kernel/kernel_serial.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/platform/wait_until.h"

using namespace measbus;

namespace {

// Samples: 4 time-stamp bytes, then the value bytes.
std::vector<uint8_t> sample(std::initializer_list<uint8_t> value) {
    std::vector<uint8_t> s(4 + value.size(), 0);
    std::copy(value.begin(), value.end(), s.begin() + 4);
    return s;
}

class Tele : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        startBus();
        // The own PID answers; PID 64 never does.
        gw_pids[OWN].state = GW_PID_NOMEAS;
        memset(tele, 0, sizeof tele);
        s0 = sample({0x11, 0x12});
        s1 = sample({0x21, 0x22});
        s2 = sample({1, 2, 3, 4});
        s3 = sample({5, 6, 7, 8});
        fast[0] = {6, OWN, 0, 1, s0.data(), 1};
        fast[1] = {6, 64, 0, 1, s1.data(), 1};  // provider offline: zeros
        slow1[0] = {8, OWN, 1, 2, s2.data(), 1};
        slow2[0] = {8, OWN, 2, 3, s3.data(), 1};
        tele[0] = {fast, 2};
        tele[1] = {slow1, 1};
        tele[2] = {slow2, 1};
        cfg = tele_config{};
        cfg.baudrate = 19200;
        cfg.header_word = 0xA1B2;
        cfg.header_byte = 0x5C;
        cfg.mode = 1;
        mc = {1, &cfg};
        pmc = &mc;
        SyslogCapture::reset();
    }
    void TearDown() override { tele_app_stop(); }
    // The enable channel of the configuration: a float of PID 44.
    static std::unique_ptr<ChanData> enableChannel() {
        XmlScan scan(
            R"(<c type="FLOAT" adr="0" mask="0" b="1" c="0" f="1" pid="44" name="en" vtab=""/>)");
        XmlTok_t tok;
        if (scan.getTok(&tok) != XMLTOK_START_ATTR)
            return nullptr;
        return std::make_unique<ChanData>(&scan, &tok);
    }
    std::vector<uint8_t> frame() {
        std::vector<uint8_t> f(700);
        f.resize(tele_lastFrame(f.data(), static_cast<uint32_t>(f.size())));
        return f;
    }
    std::vector<uint8_t> s0, s1, s2, s3;
    tele_entry_t fast[2], slow1[1], slow2[1];
    tele_config cfg;
    tele_meas_config mc;
    tele_meas_config* pmc;
};

TEST_F(Tele, SerialFramesReadByAPythonReader) {
    const std::string partner = serialPortPath();
    ASSERT_FALSE(partner.empty());
    // The reader opens the line before the frames go out and checks lengths, CRC and the
    // alternation of the slow blocks with python3-crcmod.
    const std::string script = std::string(DL_BINARY_DIR) + "/tele_reader.py";
    std::ofstream(script) << R"(import os, sys, termios, select, crcmod.predefined
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
a = termios.tcgetattr(fd); a[3] = 0; a[0] = 0; a[1] = 0; termios.tcsetattr(fd, termios.TCSANOW, a)
open(sys.argv[2], "w").close()
crc = crcmod.predefined.mkCrcFun("crc-16-mcrf4xx")
buf = b""
while len(buf) < 80:
    r, _, _ = select.select([fd], [], [], 5)
    if not r: sys.exit("timeout")
    buf += os.read(fd, 256)
slows = []
for i in range(4):
    f = buf[20 * i: 20 * i + 20]
    L = f[3]
    assert L == 18 and f[4] == 8, f
    assert f[0] == 0xB2 and f[1] == 0xA1 and f[2] == 0x5C
    assert int.from_bytes(f[L:L + 2], "big") == crc(f[:L]), "crc"
    assert f[10:14] == bytes([0x11, 0x12, 0, 0]), f.hex()
    slows.append((f[5], f[14:18]))
assert slows[0] == (0, bytes([1, 2, 3, 4])) and slows[1] == (1, bytes([5, 6, 7, 8])), slows
assert slows[2] == slows[0] and slows[3] == slows[1]
)";
    const std::string ready = testUnitRoot() + "/tele_reader_ready";
    std::remove(ready.c_str());
    const std::string cmd = "/usr/bin/python3 " + script + " " + partner + " " + ready + " > " +
                            testUnitRoot() + "/tele_reader.out 2>&1";
    FILE* reader = popen(cmd.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(tele_app_start(&pmc), 1);
    EXPECT_EQ(cfg.configured, 1u);
    std::vector<int> delays;
    for (int i = 0; i < 4; ++i) {
        delays.push_back(tele_func());
    }
    EXPECT_EQ(cal_telemetry_state(), 3);
    EXPECT_EQ(pclose(reader), 0);
    // 19200 baud: a 20-byte frame waits the minimum of 40 ms.
    EXPECT_EQ(delays, (std::vector<int>{40, 40, 40, 40}));
}

TEST_F(Tele, PacingOfALongFrameAndTheHeldSerialLine) {
    // 88 fast bytes: a frame of 100 bytes, (100000 + 3000) / 1745 + 2 = 61 ms.
    std::vector<uint8_t> big(4 + 88, 7);
    tele_entry_t one[1] = {{92, OWN, 0, 1, big.data(), 1}};
    tele[0] = {one, 1};
    tele[1] = tele[2] = {nullptr, 0};
    ASSERT_EQ(tele_app_start(&pmc), 1);
    EXPECT_EQ(tele_func(), 61);
    EXPECT_EQ(frame().size(), 100u);
    EXPECT_EQ(frame()[5], 0);
    static uint8_t pin3 = 1;
    TelePeers p;
    p.digital_ioIn = [](uint32_t ch) -> uint8_t { return ch == 3 ? pin3 : 0; };
    tele_setPeers(p);
    EXPECT_EQ(tele_func(), 1000);
    EXPECT_EQ(cal_telemetry_state(), 2);
    tele_setPeers(TelePeers{});
}

TEST_F(Tele, UdpToALoopbackListenerAndSocketsReused) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    cfg.mode = 2;
    cfg.target_addr = htonl(INADDR_LOOPBACK);
    cfg.target_port = ntohs(a.sin_port);
    cfg.datarate = 0;
    ASSERT_EQ(tele_app_start(&pmc), 1);
    EXPECT_EQ(tele_func(), 1000);  // data rate 0: one frame a second
    EXPECT_EQ(cal_telemetry_state(), 5);
    uint8_t got[64];
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = recv(rx, got, sizeof got, 0);
    ASSERT_EQ(n, 20);
    EXPECT_EQ(std::vector<uint8_t>(got, got + n), frame());
    // F = 12 + 4, S = 4 + 4, N = 2: (2 × 16 + 8) × 8 / (1 × 2) = 160 ms at 1 kbit/s.
    cfg.datarate = 1;
    ASSERT_EQ(tele_app_start(&pmc), 1);
    EXPECT_EQ(tele_func(), 160);
    const int sockets = bcSocket_count();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(tele_app_start(&pmc), 1);
        tele_app_stop();
    }
    // Other tasks of the process open and close sockets of their own meanwhile; a socket left
    // per cycle would show as 300 more.
    EXPECT_LT(bcSocket_count(), sockets + 10);
    close(rx);
}

TEST_F(Tele, EnableChannelSwitchesTelemetry) {
    std::unique_ptr<ChanData> chan = enableChannel();
    ASSERT_NE(chan, nullptr);
    ChanData& en = *chan;
    cfg.enable_chan = &en;
    ASSERT_EQ(tele_app_start(&pmc), 1);
    auto deliver = [&](float v) {
        uint8_t s[8] = {};
        uint32_t bits;
        memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) {
            s[4 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
        }
        readCyclic(0, s, &en);
    };
    deliver(0.4f);
    EXPECT_EQ(tele_func(), 10);
    EXPECT_EQ(cal_telemetry_state(), 6);
    EXPECT_EQ(cal_telemetry_active(), 0);
    deliver(-0.6f);
    EXPECT_EQ(tele_func(), 40);
    EXPECT_EQ(cal_telemetry_active(), 1);
    tele_app_stop();
    EXPECT_EQ(cal_telemetry_active(), 0);
    EXPECT_EQ(tele_func(), 1000);
}

// A serial port that cannot be opened sends no frames, but the modem link's tasks still start
// and the enable channel is still bound.
TEST_F(Tele, SerialPortThatCannotBeOpenedStillStartsTheModemLinkAndTheEnableChannel) {
    std::unique_ptr<ChanData> chan = enableChannel();
    ASSERT_NE(chan, nullptr);
    ChanData& en = *chan;
    cfg.enable_chan = &en;
    setenv("UNIT_SERIAL0", (testUnitRoot() + "/no-such-serial-device").c_str(), 1);
    const uint8_t started = tele_app_start(&pmc);
    unsetenv("UNIT_SERIAL0");
    EXPECT_EQ(started, 1);
    // The sending task ends at once without a modem address, the receiving one when the own
    // address cannot be bound: a task that started is found running or has said why it ended.
    std::vector<std::string> log = SyslogCapture::texts();
    const auto ran = [&log](const char* task, const char* ended) {
        const std::vector<std::string> more = SyslogCapture::texts();
        log.insert(log.end(), more.begin(), more.end());
        return taskNameToId(task) != nullptr || logHas(log, ended);
    };
    EXPECT_TRUE(test_wait::waitUntil(
        [&] { return ran("r_teleTxJSON", "tele_task_JSON(): no IpAddress configured"); }, 5000));
    EXPECT_TRUE(test_wait::waitUntil(
        [&] { return ran("r_teleRxJSON", "tele_task_JSON_rx: Socket bind Rx failed"); }, 5000));
    EXPECT_TRUE(logHas(log, "Can not open tele_io_stream."));
    EXPECT_EQ(tele_func(), 1000) << "no frame function without a serial device";
    EXPECT_NE(en.listHandle(), 0u) << "the enable channel is bound";
}

TEST_F(Tele, ConfigurationsRefusedAtStart) {
    mc.kind = 0;
    EXPECT_EQ(tele_app_start(&pmc), 0);
    mc.kind = 2;
    EXPECT_EQ(tele_app_start(&pmc), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "Found no configuration for KERNO telemetry!"));
    mc.kind = 1;
    cfg.baudrate = 0;
    EXPECT_EQ(tele_app_start(&pmc), 0);
    cfg.baudrate = 10;
    EXPECT_EQ(tele_app_start(&pmc), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "tele_app_start(): baud rate 10 refused"));
    cfg.baudrate = 19200;
    std::vector<uint8_t> huge(4 + 250, 0);
    tele_entry_t one[1] = {{254, OWN, 0, 1, huge.data(), 1}};
    tele[0] = {one, 1};
    EXPECT_EQ(tele_app_start(&pmc), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "does not fit a frame"));
    EXPECT_EQ(tele_func(), 1000) << "nothing installed";
    tele_meas_config* none = nullptr;
    EXPECT_EQ(tele_app_start(&none), 0);
    EXPECT_EQ(tele_app_start(nullptr), 0);
}

}  // namespace
