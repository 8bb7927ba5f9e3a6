// Time service: master change debounce, multiple masters, better-time suggestions, the clock
// rules (the half-second window both ways), short payloads, the export datagram (read by a
// Python listener in a network namespace of its own) and the measurement time.
#include "frame/timeserv.h"
#include "frame/timeserv_test_seams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/syslog_capture.h"
#include "tests/platform/host_skip.h"

namespace {

// The tests build raw command messages, pass them to the time service's handlers and check the
// stored master, the quality, the calendar clock, the log and the commands sent in return. A
// message is a 20-byte header followed by its payload, with numbers high byte first. Outgoing
// commands go through a peer function that stores them in a shared list, which the fixture empties
// before each test. The fixture also resets the service and the simulated core and starts as a
// follower at noon on 1 June 2024. The export test runs apart in a network namespace, with a real
// listener.
constexpr uint16_t OWN = 11;

std::vector<std::vector<uint8_t>> sent;

// Bytes 2 and 3 hold the payload length, to which the 20-byte header is added. The message is
// copied, so a test can examine it after the sender has returned. The result 1 stands for sent; a
// peer that refuses returns 0.
int recordCmd(const uint8_t* msg, int) {
    const size_t n = 20 + (msg[2] << 8 | msg[3]);
    sent.emplace_back(msg, msg + n);
    return 1;
}

// The high byte goes first and bits above the low 16 are dropped, so callers can pass wider
// values.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

DateTime_t date(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                uint16_t ms = 0) {
    return DateTime_t{y, mo, d, h, mi, s, ms};
}

// A 0x600 of `len` payload bytes (at most 32) from src.
std::vector<uint8_t> broadcast(uint16_t src, const DateTime_t& d, uint32_t q, uint32_t id,
                               uint32_t boot = 1, uint16_t len = 32) {
    // The buffer starts at full size so that every field can be written, and is cut to the wanted
    // length at the end. The date takes payload bytes 4 to 17, then come quality at 20, id at 24
    // and boot at 28.
    std::vector<uint8_t> m(20 + 32, 0);
    put16(&m[2], len);
    put16(&m[4], src);
    put16(&m[6], 0xFFFE);
    put16(&m[16], 0x600);
    uint8_t* p = &m[20];
    put32(p, 1234);
    const uint16_t f[] = {d.YEAR, d.MONTH, d.DAY, d.HOUR, d.MINUTE, d.SECOND, d.MILLISECOND};
    for (int i = 0; i < 7; ++i) {
        put16(p + 4 + 2 * i, f[i]);
    }
    put32(p + 20, q);
    put32(p + 24, id);
    put32(p + 28, boot);
    m.resize(20 + len);
    return m;
}

// Unlike broadcast, this keeps the full 24 payload bytes and puts len only in the header. A
// handler that ignored the length would thus find believable values behind the stated end.
std::vector<uint8_t> dateCmd(uint16_t code, const DateTime_t& d, uint32_t q, uint16_t len) {
    std::vector<uint8_t> m(20 + 24, 0);
    put16(&m[2], len);
    put16(&m[4], 30);
    put16(&m[6], 0xFFFE);
    put16(&m[16], code);
    uint8_t* p = &m[20];
    const uint16_t f[] = {d.YEAR, d.MONTH, d.DAY, d.HOUR, d.MINUTE, d.SECOND, d.MILLISECOND};
    for (int i = 0; i < 7; ++i) {
        put16(p + 2 * i, f[i]);
    }
    // The quality is written twice because the commands differ: 0x603 carries it at offset 16,
    // while 0x602 counts it only when the payload is 24 bytes long.
    put32(p + 16, q);
    put32(p + 20, q);
    return m;
}

void setCalendar(const DateTime_t& d) {
    // The conversion normalises its argument in place, so it works on a copy.
    DateTime_t c = d;
    struct timespec t {};
    ASSERT_EQ(conv_date_to_time(&c, &t), 1);
    rtosCalendarSet(t);
}

DateTime_t calendar() {
    DateTime_t d{};
    timeserv_readSystemTime(&d);
    return d;
}

// Counts the records that contain the text, not the occurrences inside one record.
size_t logged(const std::vector<CapturedRecord>& log, const std::string& text) {
    size_t n = 0;
    for (const auto& r : log) {
        n += r.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

void fullSync(bool on) {
    TsynSyncFields f{};
    f.state = on ? 3 : 1;
    fpgaKnobTsynSync(f);
}

struct TimeServ : ::testing::Test {
    void SetUp() override {
        SyslogCapture::startService();
        SyslogCapture::drain();
        fpgaKnobsReset();
        timeserv_resetForTest();
        app_pid = OWN;
        sent.clear();
        timeserv_setPeers(TimeservPeers{recordCmd, [] { return true; }, nullptr});
        // The calendar must be set before timeserv_init, which derives the starting quality from
        // the year: 2024 gives 1.
        setCalendar(date(2024, 6, 1, 12, 0, 0));
        ASSERT_EQ(timeserv_init(1, 0), 1);
    }
    void TearDown() override {
        msgQUnlink("/MQ_TsMr");  // the master's pulse queue outlives no test
        timeserv_setPeers(TimeservPeers{});
        fpgaKnobsReset();
    }
    // Picks the handler by the command code in bytes 16 and 17, as a receiver would. Codes other
    // than 0x600 and 0x602 go to the suggestion handler, which the tests use for 0x603.
    void receive(std::vector<uint8_t> m) {
        const uint16_t code = static_cast<uint16_t>(m[16] << 8 | m[17]);
        if (code == 0x600) {
            timeserv_distributeTime_cmd(m.data());
        } else if (code == 0x602) {
            timeserv_newSystemTime_cmd(m.data());
        } else {
            timeserv_suggestOwnTime_cmd(m.data());
        }
    }
};

TEST_F(TimeServ, QualityAtStartFollowsTheYear) {
    setCalendar(date(1999, 12, 31, 0, 0, 0));
    timeserv_init(1, 0);
    EXPECT_EQ(timeserv_quality(), 0u);
    setCalendar(date(2024, 1, 1, 0, 0, 0));
    timeserv_init(1, 0);
    EXPECT_EQ(timeserv_quality(), 1u);
}

TEST_F(TimeServ, ANewMasterIsTakenAtItsTenthBroadcast) {
    const DateTime_t d = date(2024, 6, 1, 12, 0, 0);
    // With no master stored yet, the first broadcast is accepted at once. The ten-broadcast rule
    // applies only to replacing one.
    receive(broadcast(10, d, 1, 0xAAAA));
    EXPECT_EQ(timeserv_masterPid(), 10);
    for (int i = 1; i <= 9; ++i) {
        receive(broadcast(12, d, 1, 0xBBBB));
        EXPECT_EQ(timeserv_masterPid(), 10) << i;
    }
    receive(broadcast(12, d, 1, 0xBBBB));
    EXPECT_EQ(timeserv_masterPid(), 12);
    uint32_t id = 0, boot = 0;
    ASSERT_EQ(timeserv_getMasterIds(&id, &boot), 1);
    EXPECT_EQ(id, 0xBBBBu);

    // Two masters in turn: the stored one stays, "trying to change" again and again.
    SyslogCapture::drain();
    // PID 13 sends ten broadcasts in all, enough for a takeover if they were simply added up. Each
    // one from the stored master 12 in between starts the count again, so 12 stays.
    for (int i = 0; i < 20; ++i) {
        receive(broadcast(i % 2 == 0 ? 13 : 12, d, 1, i % 2 == 0 ? 0xCCCC : 0xBBBB));
    }
    EXPECT_EQ(timeserv_masterPid(), 12);
    EXPECT_GE(logged(SyslogCapture::drain(), "trying to change time master PID"), 10u);
}

TEST_F(TimeServ, TwoMastersAreReportedOnce) {
    // The second argument makes this node the master, so a broadcast from PID 20 means that there
    // are two.
    ASSERT_EQ(timeserv_init(1, 1), 1);
    ASSERT_EQ(timeserv_isMaster(), 1);
    SyslogCapture::drain();
    const DateTime_t d = date(2024, 6, 1, 12, 0, 0);
    for (int i = 0; i < 30; ++i) {
        receive(broadcast(20, d, 1, 0xDDDD));
    }
    const auto log = SyslogCapture::drain();
    EXPECT_EQ(logged(log, "timeserv_distributeTime_cmd: multiple time masters detected"), 1u);
    EXPECT_EQ(logged(log, "PID 0x14"), 1u);  // the other master named
}

TEST_F(TimeServ, AFollowerWithABetterTimeSuggestsItAndTheMasterAdoptsIt) {
    const DateTime_t noon = date(2024, 6, 1, 12, 0, 0);
    // Quality 5 here against 1 in the broadcast below is what makes the follower answer with a
    // suggestion.
    timeserv_setTime(&noon, 5);
    ASSERT_EQ(timeserv_quality(), 5u);
    receive(broadcast(10, date(2024, 6, 1, 11, 0, 0), 1, 0xAAAA));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][16] << 8 | sent[0][17], 0x603);
    EXPECT_EQ(get32(&sent[0][20 + 16]), 5u);

    // The master (quality 1) takes the suggestion.
    timeserv_resetForTest();
    setCalendar(date(2024, 6, 1, 11, 0, 0));
    ASSERT_EQ(timeserv_init(1, 1), 1);
    std::vector<uint8_t> s = sent[0];
    // The source becomes 12, a PID other than this node's own 11.
    put16(&s[4], 12);
    receive(s);
    EXPECT_EQ(timeserv_quality(), 5u);
    EXPECT_EQ(calendar().HOUR, 12);
}

TEST_F(TimeServ, TheClockFollowsTheMasterBothWaysInFullSync) {
    fullSync(true);
    // First fully synchronised broadcast: taken at once.
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 0), 3, 0xAAAA));
    EXPECT_EQ(timeserv_quality(), 3u);
    // Ahead of a better master by 2 s: set back (a clamp to 0 would keep the wrong time).
    setCalendar(date(2024, 6, 1, 12, 0, 7));
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 5), 4, 0xAAAA));
    EXPECT_EQ(calendar().SECOND, 5);
    EXPECT_EQ(timeserv_quality(), 4u);
    // Behind by 2 s: set forward.
    setCalendar(date(2024, 6, 1, 12, 0, 3));
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 5), 6, 0xAAAA));
    EXPECT_EQ(calendar().SECOND, 5);
    // Within half a second: only the quality is taken.
    setCalendar(date(2024, 6, 1, 12, 0, 9));
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 9, 300), 7, 0xAAAA));
    // The master is 300 ms ahead, inside the half-second window. A clock still below 300 ms shows
    // that it was not set, although quality 7 was taken.
    EXPECT_EQ(calendar().MILLISECOND < 300, true);
    EXPECT_EQ(timeserv_quality(), 7u);
    // Losing full sync makes the next broadcast set the clock unconditionally.
    fullSync(false);
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 9), 1, 0xAAAA));
    fullSync(true);
    setCalendar(date(2024, 6, 1, 12, 30, 0));
    receive(broadcast(10, date(2024, 6, 1, 12, 0, 9), 1, 0xAAAA));
    // The clock stood at 12:30:00, so minute 0 shows that it was set back by half an hour.
    EXPECT_EQ(calendar().MINUTE, 0);
}

TEST_F(TimeServ, NewSystemTimeQualityAndShortPayloads) {
    // As this system sends it (20 bytes): quality 5; with 24 bytes the quality is read.
    receive(dateCmd(0x602, date(2025, 2, 3, 4, 5, 6), 9, 20));
    EXPECT_EQ(calendar().YEAR, 2025);
    EXPECT_EQ(timeserv_quality(), 5u);
    receive(dateCmd(0x602, date(2025, 2, 3, 4, 5, 6), 9, 24));
    EXPECT_EQ(timeserv_quality(), 9u);

    // Payloads shorter than their fields change nothing.
    setCalendar(date(2024, 6, 1, 12, 0, 0));
    // Each payload ends inside a field it needs: 15 bytes stop within the seconds of the
    // broadcast, 13 are one short of the date in 0x602, and 19 are one short of the quality in
    // 0x603. Had any been taken, the year 2026 or quality 50 would show.
    const struct {
        std::vector<uint8_t> msg;
    } shortOnes[] = {
        {broadcast(10, date(2026, 1, 1, 0, 0, 0), 50, 0xAAAA, 1, 15)},
        {dateCmd(0x602, date(2026, 1, 1, 0, 0, 0), 50, 13)},
        {dateCmd(0x603, date(2026, 1, 1, 0, 0, 0), 50, 19)},
    };
    // Starting again also brings the quality from 9 back to 1, the value expected after every
    // short message.
    ASSERT_EQ(timeserv_init(1, 1), 1);  // the master hears 0x603
    fullSync(true);
    for (const auto& c : shortOnes) {
        receive(c.msg);
        EXPECT_EQ(calendar().YEAR, 2024);
        EXPECT_EQ(timeserv_quality(), 1u);
    }
}

TEST_F(TimeServ, ADateTheInterfaceCannotSendIsReportedAsDropped) {
    // The network transport is not up: the command interface refuses the broadcast.
    timeserv_setPeers(
        TimeservPeers{[](const uint8_t*, int) { return 0; }, [] { return true; }, nullptr});
    const DateTime_t d = date(2026, 1, 1, 0, 0, 0);
    timeserv_newSystemTime(&d);
    EXPECT_EQ(
        logged(SyslogCapture::drain(), "timeserv: command 0x602 to PID 0xFFFE not sent, dropped"),
        1u);
    // Sent, it is not reported.
    timeserv_setPeers(TimeservPeers{recordCmd, [] { return true; }, nullptr});
    timeserv_newSystemTime(&d);
    EXPECT_EQ(logged(SyslogCapture::drain(), "not sent, dropped"), 0u);
    // The refusing peer records nothing, so the list holds the second attempt alone.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TimeServ, MeasurementTimeFollowsTheCoreInFullSync) {
    timeserv_MeasTime_ini();
    fpgaKnobTsynLatched(5000);
    fullSync(false);
    // The first call takes the core's 5000 although full sync is off. The next two run on their
    // own and add 10 each, giving 5020. Once full sync is on, the value jumps to the core's 7000.
    timeserv_MeasTime_1ms();  // first call: taken as synchronised
    EXPECT_EQ(timeserv_getMeasTime(), 5000u);
    timeserv_MeasTime_1ms();
    timeserv_MeasTime_1ms();
    EXPECT_EQ(timeserv_getMeasTime(), 5020u);
    fpgaKnobTsynLatched(7000);
    fullSync(true);
    timeserv_MeasTime_1ms();
    EXPECT_EQ(timeserv_getMeasTime(), 7000u);
}

TEST_F(TimeServ, ExportDatagramReadByAPythonListener) {
    uint8_t b[TIMESERV_EXPORT_SIZE];
    DateTime_t d = date(2024, 6, 1, 12, 0, 5);
    struct timespec t {};
    ASSERT_EQ(conv_date_to_time(&d, &t), 1);
    timeserv_exportBuild(&t, 0x01020304, b);
    EXPECT_EQ(b[0], 1);
    // The year is stored at bytes 8 and 9, high byte first: 0x07E8 is 2024. The seconds follow at
    // 18 and 19.
    EXPECT_EQ(b[8], 0x07);
    EXPECT_EQ(b[9], 0xE8);
    EXPECT_EQ(b[18], 0x00);
    EXPECT_EQ(b[19], 0x05);

    // This thread moves into a namespace of its own, so the multicast stays inside it.
    const std::string ns = "dl14t" + std::to_string(getpid());
    int st =
        system(("ip netns add " + ns + " && ip -n " + ns +
                " link set lo up multicast on && ip -n " + ns + " route add 224.0.0.0/4 dev lo")
                   .c_str());
    // A failure without the needed privilege skips the test. With the privilege it counts as a
    // real failure in the check below.
    if (st != 0 && !hostHasCapability(kCapSysAdmin))
        SKIP_HOST_LACKS("network namespaces need root");
    ASSERT_EQ(st, 0) << "network namespaces cannot be made here";
    // A handle on the present namespace is kept before leaving it, because setns needs it for the
    // way back.
    const int home = open("/proc/self/ns/net", O_RDONLY);
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // setns moves only the calling thread, so the export calls below have to be made from this
    // thread.
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    const std::string py =
        "import socket,struct,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('239.239.239.15',9830))\n"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,"
        "socket.inet_aton('239.239.239.15')+socket.inet_aton('127.0.0.1'))\n"
        "print('ready',flush=True)\n"
        "s.settimeout(5)\n"
        "d=s.recv(100)\n"
        "print(len(d),struct.unpack('>H',d[8:10])[0],d.hex(),flush=True)\n";
    FILE* p = popen(("ip netns exec " + ns + " python3 -c \"" + py + "\"").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    // The listener prints "ready" after it has joined the group. A datagram sent earlier would be
    // lost, so the test waits for that line.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "ready\n");
    // Loopback is the interface set up in the new namespace, and the listener joined the group on
    // this address.
    strcpy(device_ip_addr, "127.0.0.1");
    setCalendar(date(2024, 6, 1, 12, 0, 5));
    // The listener needs one datagram and reads no more, so sending three leaves room for a lost
    // one.
    for (int i = 0; i < 3; ++i) {
        timeserv_exportTime();
    }
    std::string out;
    // Reads until the listener exits. Its 5 s timeout keeps this from waiting forever when nothing
    // arrives.
    while (fgets(line, sizeof line, p) != nullptr) {
        out += line;
    }
    pclose(p);
    // The thread returns to its first namespace before the temporary one is deleted, so later
    // tests run in the usual network.
    setns(home, CLONE_NEWNET);
    close(home);
    system(("ip netns del " + ns).c_str());
    // The listener prints the datagram's length, 20, and then the year it decoded from bytes 8 and
    // 9.
    EXPECT_EQ(out.substr(0, 8), "20 2024 ") << out;
    EXPECT_NE(out.find("01000000"), std::string::npos) << out;
}

}  // namespace
