// The telemetry measurement m02: its configuration starts telemetry when logging starts, the
// sampled values of its blocks reach the frames sent to a loopback listener, a logging stop
// keeps it running and a destroy stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bus/chan_data.h"
#include "bus/tele_app.h"
#include "bus/tele_json.h"
#include "tests/logging/meas_app_fixture.h"

namespace measapp {
namespace {

// A listener on loopback; the port it got.
struct Listener {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() { close(fd); }
    // Forgets the frames received so far.
    void drain() const {
        uint8_t b[512];
        while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    }
    std::vector<uint8_t> next() const {
        uint8_t b[512];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
    }
};

// The channel tags of the telemetry: lap distance and position from cells of the own process,
// and the start condition, a byte cell: telemetry sends while it is not 0.
inline constexpr uint32_t START_CELL = CELL0 + 12;
std::string teleChannels() {
    const auto tag = [](const char* name, const char* type, uint32_t cell) {
        char t[200];
        snprintf(t, sizeof t,
                 "<%s type=\"%s\" adr=\"%X\" mask=\"0\" b=\"1\" c=\"0\" f=\"1\" pid=\"%u\" "
                 "name=\"%s_ch\" vtab=\"\"/>",
                 name, type, cell, static_cast<unsigned>(OWN), name);
        return std::string(t);
    };
    return tag("lapdist", "FLOAT", CELL0 + 16) + tag("GPSLat", "SINT32", CELL0 + 20) +
           tag("GPSLong", "SINT32", CELL0 + 24) + tag("StartCond", "UINT8", START_CELL);
}

// Telemetry configuration: blocks 0 and 1 (group 1, the fast block) and block 2 (tele_blk 1,
// the first slow block), sent by UDP to the listener.
std::string teleConfig(uint16_t port) {
    std::string c =
        config(3, 0,
               block(0, "R10ms", {CELL0}, 4, "tele_blk=\"0\"") +
                   block(1, "R10ms", {CELL0 + 4}, 2, "tele_blk=\"0\"") +
                   block(2, "R100ms", {CELL0 + 8}, 4, "tele_blk=\"1\""),
               "<TeleInfo baudrate=\"19200\" pause=\"0\" projectCode=\"A1B2\" SoftwareID=\"5C\" "
               "TelemetrieMode=\"ETHERNET\" TeleIp=\"127.0.0.1\" TelePort=\"" +
                   std::to_string(port) + "\" DataRate=\"0\">" + teleChannels() + "</TeleInfo>");
    const std::string off = "protocol=\"0\"";
    c.replace(c.find(off), off.size(), "protocol=\"1\"");
    return c;
}

bool contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
    return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

TEST_F(MeasAppTest, TelemetrySlotStartsWithLoggingSendsTheSampledValuesAndStopsAtDestroy) {
    // The modem link's receiver waits in a plain recv, outside virtual time: holding its port
    // makes it end at its bind, so the rasters can settle.
    const int jsonPort = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ja{};
    ja.sin_family = AF_INET;
    ja.sin_addr.s_addr = htonl(INADDR_ANY);
    ja.sin_port = htons(TELE_JSON_RX_PORT);
    ASSERT_EQ(bind(jsonPort, reinterpret_cast<sockaddr*>(&ja), sizeof ja), 0);
    Listener rx;
    ASSERT_GE(rx.fd, 0);
    writeCfg("m02.xml", teleConfig(rx.port));
    meas_app_reinitreq = 1;
    tick(5);
    ASSERT_NE(meas[1].config, nullptr);
    ASSERT_NE(meas[1].config->teleInfo, nullptr);
    // The channel table: one fast entry of two lists, one slow block of one.
    EXPECT_EQ(tele[0].count, 2);
    EXPECT_EQ(tele[1].count, 1);
    EXPECT_EQ(tele[1].first[0].slow_block, 1);
    EXPECT_EQ(tele[2].first, nullptr);
    setCell(START_CELL, 1, 1);
    allowStart();
    for (int i = 0; i < 300 && meas[1].cnt_tele_started < 3; ++i) {
        tick();
    }
    ASSERT_EQ(meas[1].cnt_tele_started, 3u);
    const tele_config* tc = tele_getConfig();
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->mode, 2);
    EXPECT_EQ(tc->header_word, 0xA1B2u);
    EXPECT_EQ(tc->header_byte, 0x5C);
    EXPECT_EQ(tc->target_port, rx.port);
    ASSERT_NE(tc->lapdist_chan, nullptr);
    ASSERT_NE(tc->lat_chan, nullptr);
    ASSERT_NE(tc->lon_chan, nullptr);
    ASSERT_NE(tc->enable_chan, nullptr);
    EXPECT_STREQ(tc->lapdist_chan->name(), "lapdist_ch");
    EXPECT_EQ(tc->lat_chan->address(), (static_cast<uint32_t>(OWN) << 24) | (CELL0 + 20));
    EXPECT_STREQ(tc->lon_chan->name(), "GPSLong_ch");
    setCell(CELL0, 0xA1A2A3A4, 4);
    setCell(CELL0 + 4, 0xB1B2, 2);
    setCell(CELL0 + 8, 0xC1C2C3C4, 4);
    for (int i = 0; i < 300; ++i) {
        tick();
    }
    ASSERT_EQ(meas[1].blocks[0].tele_state, 1);
    ASSERT_EQ(meas[1].blocks[2].tele_state, 1);
    EXPECT_EQ(tele_func(), 1000);  // data rate 0: a frame a second
    EXPECT_EQ(cal_telemetry_state(), 5);
    const std::vector<uint8_t> f = rx.next();
    ASSERT_FALSE(f.empty());
    // The value bytes of the three lists, in the order the gateway delivered them.
    uint8_t fast[6];
    memcpy(fast, meas[1].blocks[0].tele_buffer + 4, 4);
    memcpy(fast + 4, meas[1].blocks[1].tele_buffer + 4, 2);
    EXPECT_TRUE(contains(f, fast, 6));
    const uint8_t slow[4] = {meas[1].blocks[2].tele_buffer[4], meas[1].blocks[2].tele_buffer[5],
                             meas[1].blocks[2].tele_buffer[6], meas[1].blocks[2].tele_buffer[7]};
    EXPECT_TRUE(contains(f, slow, 4));
    const uint32_t v = 0xA1A2A3A4;
    uint32_t got = 0;
    memcpy(&got, fast, 4);
    EXPECT_TRUE(got == v || got == __builtin_bswap32(v)) << std::hex << got;
    // The start condition switches the sending off and on again.
    setCell(START_CELL, 0, 1);
    tick(300);
    tele_func();
    EXPECT_EQ(cal_telemetry_active(), 0);
    EXPECT_EQ(cal_telemetry_state(), 6);  // off
    setCell(START_CELL, 1, 1);
    tick(300);
    tele_func();
    EXPECT_EQ(cal_telemetry_active(), 1);
    EXPECT_EQ(cal_telemetry_state(), 5);
    rx.drain();

    // A logging stop keeps telemetry running.
    meas_app_stopreq = 1;
    for (int i = 0; i < 500 && meas_app_running == 1; ++i) {
        tick();
    }
    EXPECT_EQ(tele_func(), 1000);
    EXPECT_EQ(cal_telemetry_state(), 5);
    EXPECT_FALSE(rx.next().empty());
    // A destroy stops it: no frame function, no frame.
    meas_app_destroyreq = 1;
    for (int i = 0; i < 5000 && meas_app_destroyreq == 1; ++i) {
        tick();
    }
    ASSERT_EQ(meas_app_destroyreq, 0);
    EXPECT_EQ(meas[1].config, nullptr);
    EXPECT_EQ(tele[0].first, nullptr);
    EXPECT_EQ(tele_func(), 1000);
    EXPECT_EQ(cal_telemetry_state(), 0);
    timeval tv{0, 200000};
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(rx.next().empty());
    close(jsonPort);
}

}  // namespace
}  // namespace measapp
