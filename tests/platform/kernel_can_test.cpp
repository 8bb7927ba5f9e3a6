// The kernel's CAN service, the candump log format and the simulated bus between processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/can_bus.h"
#include "platform/kernel/can_socketcan.h"
#include "platform/kernel/candump.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_can.h"
#include "platform/rtos/rtos.h"

namespace {

// Builds a bus setting whose port lies in 30000 to 59999; a draw leaving remainder 1234 gives
// "udp:31234". The seed mixes the process number with the current second, so test processes
// running side by side rarely land on one port. Two calls by one process within the same second
// give the same setting.
std::string busSetting() {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u +
                     static_cast<unsigned>(time(nullptr)));
    return "udp:" + std::to_string(30000 + rng() % 30000);
}

// Derives the length code from the byte count, so 12 bytes give code 9. The frame is a classic
// data frame; a test that wants FD, remote or error sets that flag afterwards. The data must fit
// the frame's payload, since the copy has no bound of its own.
CanFrame frame(uint8_t intf, uint32_t id, std::vector<uint8_t> data, bool ext = false) {
    CanFrame f;
    f.intf = intf;
    f.id = id;
    f.ext = ext;
    f.len = static_cast<uint8_t>(data.size());
    f.dlc = canLenToDlc(f.len);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!data.empty()) {
        std::memcpy(f.data, data.data(), data.size());
    }
    return f;
}

class KernelCan : public ::testing::Test {
  protected:
    static constexpr unsigned APP = 7;
    // The order matters. The name prefix with the process number comes before any named object is
    // opened, and the service starts before the queue is opened, because msgQOpen without
    // OM_CREATE finds an existing queue only. TearDown unlinks that queue, so each SetUp relies on
    // kernelCanStart to provide it again.
    void SetUp() override {
        rtosSetNamePrefix(("kcan" + std::to_string(getpid())).c_str());
        kernelCanStart(APP);
        kernelCanReset();
        q = msgQOpen(("/msgQ_RX_Can_" + std::to_string(APP)).c_str(), 0, 0, MSG_Q_FIFO, 0, nullptr);
        ASSERT_NE(q, nullptr);
        // A queue message is 72 bytes: 8 of header and room for the 64 bytes of the longest FD
        // frame.
        uint8_t m[72];
        // Empties the queue before activation, so that a message from earlier use cannot be taken
        // for one of this test.
        while (msgQReceive(q, m, sizeof m, NO_WAIT) > 0) {
        }
        ASSERT_EQ(rtpSyscall(KSYS_CAN_ACTIVATE, APP), 0);
    }
    // Closes the handle before unlinking the name. The reset here and the one in SetUp keep counts
    // from one test out of the next, which matters because the tests compare absolute values such
    // as four received frames.
    void TearDown() override {
        msgQClose(q);
        msgQUnlink(("/msgQ_RX_Can_" + std::to_string(APP)).c_str());
        kernelCanReset();
    }
    // Takes messages without waiting until the queue gives something other than a full 72-byte
    // message. The first four bytes hold the request number, the next four the length code, and
    // the data starts at byte 8. Each pair returned is the request number and the payload cut to
    // the length its code stands for: code 9 yields bytes 8 to 19. Draining consumes the messages,
    // so a second call sees just what arrived in between.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> drain() {
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
        uint8_t m[72];
        while (msgQReceive(q, m, sizeof m, NO_WAIT) == 72) {
            uint32_t req = 0;
            uint32_t dlc = 0;
            std::memcpy(&req, m, 4);
            std::memcpy(&dlc, m + 4, 4);
            out.emplace_back(req, std::vector<uint8_t>(m + 8, m + 8 + canDlcToLen(dlc)));
            // The byte after the payload must be zero: 3 data bytes end at m[10], so m[11] is
            // looked at. With 64 bytes nothing follows, and the index steps back to 71 to stay
            // inside the message; the byte is then compared with itself.
            EXPECT_EQ(m[8 + canDlcToLen(dlc) + (canDlcToLen(dlc) < 64 ? 0 : -1)],
                      canDlcToLen(dlc) < 64 ? 0 : m[71]);
        }
        return out;
    }
    MSG_Q_ID q = nullptr;
};

}  // namespace

TEST(Candump, LinesParseAndFormatBack) {
    // Three hex digits mean an 11-bit identifier and eight a 29-bit one, even for a small value
    // such as 00000100. After "##" comes one flag digit whose lowest bit is the rate switch, so
    // "##1" gives brs 1 and twelve bytes give code 9. "R4" is a remote frame with code 4 and
    // length 0, and "_C" keeps code 12 beside eight real bytes.
    struct Case {
        const char* line;
        uint8_t intf, ext, fd, brs, rtr, dlc, len;
        uint32_t id;
    } cases[] = {
        {"(1700000000.123456) can0 123#11223344", 0, 0, 0, 0, 0, 4, 4, 0x123},
        {"(0000000001.000000) can1 1ABCDEF0#", 1, 1, 0, 0, 0, 0, 0, 0x1ABCDEF0},
        {"(0000000001.000000) can0 7FF#R", 0, 0, 0, 0, 1, 0, 0, 0x7FF},
        {"(0000000001.000000) can0 7FF#R4", 0, 0, 0, 0, 1, 4, 0, 0x7FF},
        {"(0000000001.000000) can0 100##1112233445566778899AABBCC", 0, 0, 1, 1, 0, 9, 12, 0x100},
        {"(0000000001.000000) can1 00000100##0", 1, 1, 1, 0, 0, 0, 0, 0x100},
        {"(0000000001.000000) can0 123#1122334455667788_C", 0, 0, 0, 0, 0, 12, 8, 0x123},
    };
    for (const Case& c : cases) {
        CanLogRecord r;
        std::string why;
        ASSERT_TRUE(candumpParse(c.line, &r, &why)) << c.line << ": " << why;
        EXPECT_EQ(r.frame.intf, c.intf) << c.line;
        EXPECT_EQ(r.frame.ext, c.ext) << c.line;
        EXPECT_EQ(r.frame.fd, c.fd) << c.line;
        EXPECT_EQ(r.frame.brs, c.brs) << c.line;
        EXPECT_EQ(r.frame.rtr, c.rtr) << c.line;
        EXPECT_EQ(r.frame.dlc, c.dlc) << c.line;
        EXPECT_EQ(r.frame.len, c.len) << c.line;
        EXPECT_EQ(r.frame.id, c.id) << c.line;
        // Formatting must restore the line character for character, which also pins the zero
        // padding of the time stamp and of the identifier.
        EXPECT_EQ(candumpFormat(r), c.line);
    }
}

// The lines of other tools' logs: python-can's direction suffix and error frames, the flags of
// the SocketCAN identifier word, FD, blanks and byte separators. can-utils' log2long reads each
// line on its own: where it takes a line unchanged, we take the same frame; where it takes one
// only by changing it (an 11-bit identifier past 7FF, a ninth data byte, a remote length code
// of 9), we refuse it instead.
TEST(Candump, LinesOfOtherToolsAgainstLog2long) {
    // A line we take may still be written differently. The direction letter, leading blanks and
    // byte separators go away. The top bit of an eight-digit identifier is SocketCAN's extended
    // flag, so 80000123 comes back as 00000123; the next bit marks a remote frame. The error bit,
    // 20000000, stays in the text because it is what tells an error frame.
    struct Case {
        const char* line;
        const char* formatted;  // what we make of it; nullptr: refused
        // What the installed log2long is expected to do, checked apart from our own result, so
        // that a tool behaving differently shows up as its own failure.
        bool log2longTakes;
    } cases[] = {
        {"(1700000000.123456) can0 123#11223344 R", "(1700000000.123456) can0 123#11223344", true},
        {"(1700000000.123456) can1 1ABCDEF0#DEADBEEF T",
         "(1700000000.123456) can1 1ABCDEF0#DEADBEEF", true},
        {"(1700000000.123456) can0 7FF#R T", "(1700000000.123456) can0 7FF#R", true},
        {"(1700000000.123456) can0 20000080#", "(1700000000.123456) can0 20000080#", true},
        {"(1700000000.123456) can1 20000004#0000080000000000",
         "(1700000000.123456) can1 20000004#0000080000000000", true},
        {"(1700000000.123456) can0 123##3112233445566778899AABBCC R",
         "(1700000000.123456) can0 123##3112233445566778899AABBCC", true},
        {"(1700000000.123456) can0 80000123#11", "(1700000000.123456) can0 00000123#11", true},
        {"(1700000000.123456) can0 40000123#R", "(1700000000.123456) can0 00000123#R", true},
        {"  (1700000000.123456) can0 123#11.22", "(1700000000.123456) can0 123#1122", true},
        {"(1700000000.123456) can0 800#11", nullptr, true},
        {"(1700000000.123456) can0 123#112233445566778899", nullptr, true},
        {"(1700000000.123456) can0 123#R9", nullptr, true},
        {"(1700000000.123456) can0 12345#11", nullptr, false},
        {"(1700000000.123456) can0 123#1", nullptr, false},
    };
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/candump_l2l_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string in = std::string(dir) + "/in.log";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the shell command reads it.
        std::ofstream(in) << c.line << "\n";
        FILE* p = popen(("log2long < " + in + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char out[512] = {};
        const bool printed = fgets(out, sizeof out, p) != nullptr;
        const int rc = pclose(p);
        // pclose returns a wait status with the exit code in its second byte. The shell exits with
        // 127 when it cannot find a command, and that arrives as 127 << 8.
        ASSERT_NE(rc, 127 << 8) << "log2long (can-utils) is missing";
        EXPECT_EQ(rc == 0 && printed, c.log2longTakes) << out;
        CanLogRecord r;
        std::string why;
        const bool ours = candumpParse(c.line, &r, &why);
        EXPECT_EQ(ours, c.formatted != nullptr) << why;
        // A refused line has no frame to compare, and a null expected text must not reach the
        // comparison below.
        if (!ours || c.formatted == nullptr) {
            continue;
        }
        EXPECT_EQ(candumpFormat(r), c.formatted);
        // log2long's long form: time, interface, identifier, [length], bytes or a remark.
        std::istringstream is(out);
        std::string ts, ifname, id, len;
        is >> ts >> ifname >> id >> len;
        const std::string frame = candumpFrameText(r.frame);
        EXPECT_EQ(id, frame.substr(0, frame.find('#')));
        EXPECT_EQ(ifname, r.ifname);
        // The length stands in brackets: "[4]" loses its first character, and stoul stops at the
        // closing one, giving 4.
        const unsigned shown = static_cast<unsigned>(std::stoul(len.substr(1), nullptr, 10));
        // A remote frame has length 0, so the number log2long shows for it is the length code it
        // asks for.
        EXPECT_EQ(shown, r.frame.rtr ? r.frame.dlc : r.frame.len);
        // Remote frames run this loop zero times, which leaves the tool's remark unread. The bytes
        // are read into an unsigned because extraction into a uint8_t would take a single
        // character instead of a hex number.
        for (unsigned k = 0; k < r.frame.len; ++k) {
            unsigned byte = 0;
            is >> std::hex >> byte;
            EXPECT_EQ(byte, r.frame.data[k]) << "byte " << k;
        }
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(Candump, BadLinesAreRefusedWithTheirReason) {
    // Two hex digits make a byte, so 130 digits are 65 bytes, one over the FD limit, and 128
    // digits are exactly the 64 that must still be taken.
    const std::string fd65 = "(1.000000) can0 123##0" + std::string(130, 'A');
    const std::string fd64 = "(1.000000) can0 123##0" + std::string(128, 'A');
    // The reason depends on which rule breaks first. "12" has neither three nor eight digits,
    // while 800 has three but exceeds 7FF. 60000000 sets the error and the remote bit together. In
    // "##0112233445566778899" the first 0 is the flag digit and nine bytes remain, a size between
    // codes 8 and 9, which stand for 8 and 12 bytes.
    struct Case {
        std::string line;
        const char* reason;
    } cases[] = {
        {"", "missing time stamp"},
        {"1.0 can0 123#00", "missing time stamp"},
        {"(1.000000 can0 123#00", "malformed time stamp"},
        {"(1.000000)can0 123#00", "missing interface"},
        {"(1.000000) can0", "missing interface"},
        {"(1.000000) canX 123#00", "interface name without number"},
        {"(1.000000) can0 12#00", "malformed identifier"},
        {"(1.000000) can0 123400", "malformed identifier"},
        {"(1.000000) can0 800#00", "11-bit identifier out of range"},
        {"(1.000000) can0 60000000#00", "remote error frame"},
        {"(1.000000) can0 40000123##0112233", "remote FD frame"},
        {"(1.000000) can0 123#0", "malformed data"},
        {"(1.000000) can0 123#0G", "malformed data"},
        {"(1.000000) can0 123#112233445566778899", "more than 8 data bytes"},
        {fd65, "more than 64 data bytes"},
        {"(1.000000) can0 123##0112233445566778899", "FD length no length code gives"},
        {"(1.000000) can0 123##", "missing FD flags"},
        {"(1.000000) can0 123#11_9", "malformed length code"},
        {"(1.000000) can0 123#11trailing", "malformed data"},
        {"(1.000000) can0 123#Rx R", "text after the frame"},
        {"(1.000000) can0 123#R9", "text after the frame"},
    };
    for (const Case& c : cases) {
        // A new record and reason for each line, so a reason left by the line before cannot
        // satisfy the check.
        CanLogRecord r;
        std::string why;
        EXPECT_FALSE(candumpParse(c.line, &r, &why)) << c.line;
        EXPECT_EQ(why, c.reason) << c.line;
    }
    CanLogRecord r;
    std::string why;
    // The longest payload is taken, with code 15 for 64 bytes; this shows that the refusal above
    // starts exactly one byte later.
    EXPECT_TRUE(candumpParse(fd64, &r, &why)) << why;
    EXPECT_EQ(r.frame.dlc, 15);
}

// python3-can (Debian, under the system python) reads reads back what this format writes, frame for
// frame.
TEST(Candump, PythonCanReadsTheLinesBack) {
    if (std::system("/usr/bin/python3 -c 'import can' 2>/dev/null") != 0) {
        GTEST_FAIL() << "python3-can is missing (scripts/setup.sh installs it)";
    }
    char dir[] = "/tmp/candump_py_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/bus.log";
    std::vector<CanLogRecord> recs;
    // The fixed seed gives the same 200 frames on each run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int i = 0; i < 200; ++i) {
        CanLogRecord r;
        r.sec = 1700000000u + static_cast<uint64_t>(i);
        r.usec = rng() % 1000000u;
        r.ifname = i % 2 ? "can1" : "can0";
        r.frame.ext = rng() % 2;
        // The identifier is drawn to suit its format: below 2^29 for an extended frame, up to 7FF
        // for a standard one. A larger standard identifier would not survive the three-digit form.
        r.frame.id = r.frame.ext ? rng() % 0x20000000u : rng() % 0x800u;
        r.frame.fd = i % 3 == 0;
        // The rate switch is set on FD frames only, as a classic line has no flag digit to carry
        // it.
        r.frame.brs = r.frame.fd && rng() % 2;
        // FD uses codes 0 to 15. Classic frames stop at 8, where code and byte count are the same
        // and no length code suffix is needed.
        r.frame.dlc = static_cast<uint8_t>(rng() % (r.frame.fd ? 16 : 9));
        r.frame.len = canDlcToLen(r.frame.dlc);
        for (int k = 0; k < r.frame.len; ++k) {
            r.frame.data[k] = static_cast<uint8_t>(rng());
        }
        recs.push_back(r);
    }
    {
        // The inner block closes the stream, so all lines are on disk before the Python process
        // opens the log.
        std::ofstream out(log);
        for (const auto& r : recs) {
            out << candumpFormat(r) << "\n";
        }
    }
    const std::string script = std::string(dir) + "/read.py";
    {
        std::ofstream py(script);
        // The script prints the fields in the order and format that the expected line is built in
        // below. An empty payload is printed as "-" so that the last column is never blank.
        py << "import can,sys\n"
              "for m in can.CanutilsLogReader(sys.argv[1]):\n"
              "    print('%.6f %s %d %X %d %d %s' % (m.timestamp, m.channel, "
              "int(m.is_extended_id), m.arbitration_id, int(m.is_fd), int(m.bitrate_switch), "
              "m.data.hex().upper() or '-'))\n";
    }
    FILE* p = popen(("/usr/bin/python3 " + script + " " + log).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    size_t i = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        // Stops before the index runs past the records if the reader gives more lines than were
        // written.
        ASSERT_LT(i, recs.size());
        const CanLogRecord& r = recs[i++];
        std::string data;
        char hex[3];
        for (int k = 0; k < r.frame.len; ++k) {
            snprintf(hex, sizeof hex, "%02X", r.frame.data[k]);
            data += hex;
        }
        char want[512];
        // Python holds the time stamp as a double. Near 1.7e9 its steps are about 0.24
        // microseconds, so printing six decimals restores the microseconds exactly and the lines
        // can be compared as text.
        snprintf(want, sizeof want, "%llu.%06u %s %d %X %d %d %s\n",
                 static_cast<unsigned long long>(r.sec), r.usec, r.ifname.c_str(), r.frame.ext,
                 r.frame.id, r.frame.fd, r.frame.brs, data.empty() ? "-" : data.c_str());
        EXPECT_STREQ(line, want);
    }
    EXPECT_EQ(pclose(p), 0);
    // The loop checks just the lines that came; this count catches frames the reader left out at
    // the end.
    EXPECT_EQ(i, recs.size());
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(KernelCan, EveryMatchingRegistrationGetsOneMessage) {
    // The arguments are application, interface, format, identifier and request number. Format 0
    // selects 11-bit identifiers and a nonzero one, such as 255, 29-bit. Requests 5 and 9 share an
    // identifier on purpose: one frame must then queue two messages, in the order of registration.
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x123, 5), 0);
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x123, 9), 0);
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 1, 255, 0x123, 11), 0);  // 29-bit, intf 1
    kernelCanInject(frame(0, 0x123, {1, 2, 3}));
    kernelCanInject(frame(1, 0x123, {4}));        // 11-bit on interface 1: nobody
    kernelCanInject(frame(1, 0x123, {5}, true));  // 29-bit on interface 1
    kernelCanInject(frame(0, 0x124, {6}));        // unknown identifier
    auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 5u);
    EXPECT_EQ(got[1].first, 9u);
    EXPECT_EQ(got[0].second, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[2].first, 11u);
    EXPECT_EQ(got[2].second, (std::vector<uint8_t>{5}));
    // All four injected frames count as received, including the two that matched no request.
    EXPECT_EQ(kernelCanStats().rxFrames, 4u);
}

// A request gets the data frames of its identifier, classic and FD alike (no FD flag is
// registered); remote and error frames carry no data and reach no request.
TEST_F(KernelCan, DataFramesOfEitherFormatReachTheRequestRemoteAndErrorFramesNot) {
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x123, 4), 0);
    // The helper already gives code 9 for the 12 bytes, so the FD flag is all that has to be
    // added.
    CanFrame fd = frame(0, 0x123, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    fd.fd = 1;
    CanFrame remote = frame(0, 0x123, {});
    remote.rtr = 1;
    remote.dlc = 8;
    CanFrame error = frame(0, 0x123, {0, 0, 8, 0, 0, 0, 0, 0}, true);
    error.err = 1;
    kernelCanInject(fd);
    kernelCanInject(remote);
    kernelCanInject(error);
    // A last ordinary frame shows that the remote and error frames before it neither queued a
    // message nor blocked the request.
    kernelCanInject(frame(0, 0x123, {0xAA}));
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second.size(), 12u);
    EXPECT_EQ(got[0].second[11], 12);
    EXPECT_EQ(got[1].second, std::vector<uint8_t>{0xAA});
}

// The controllers on the UDP bus count the datagrams of another node that never arrived.
TEST_F(KernelCan, LossesOnTheBusAreCounted) {
    const std::string bus = busSetting();
    // The service is stopped before the setting changes and started after it, so that it comes up
    // on this test's bus.
    kernelCanStop();
    setenv("UNIT_CAN_BUS", bus.c_str(), 1);
    kernelCanStart(APP);
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;
    ASSERT_TRUE(node.sendLine("(1.000000) can0 123#11 #1"));
    // The trailing numbers jump from 1 to 4, so datagrams 2 and 3 count as lost while both lines
    // that were sent count as received.
    ASSERT_TRUE(node.sendLine("(1.000000) can0 123#12 #4"));
    // The datagrams arrive on their own time, so the count is polled, for at most five seconds.
    const uint64_t until = rtosMonoNs() + 5000000000ull;
    while (kernelCanStats().busLost < 2 && rtosMonoNs() < until) {
        taskDelay(1);
    }
    EXPECT_EQ(kernelCanStats().busLost, 2u);
    EXPECT_EQ(kernelCanStats().rxFrames, 2u);
    // Goes back to a service without the bus setting, so that TearDown and later tests find the
    // usual state.
    kernelCanStop();
    unsetenv("UNIT_CAN_BUS");
    kernelCanStart(APP);
}

TEST_F(KernelCan, RegistrationArgumentsAreChecked) {
    // Each of these calls breaks one argument: an interface past 1, an identifier one past the
    // 11-bit range, one past the 29-bit range, a request number that is too large, and an
    // application without a queue.
    EXPECT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 2, 0, 0x123, 0), -1);
    EXPECT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x800, 0), -1);
    EXPECT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 1, 0x20000000, 0), -1);
    EXPECT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x123, 800), -1);
    EXPECT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP + 1, 0, 0, 0x123, 0), -1);  // no queue
    // The same request number registered again moves to the new identifier.
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x100, 3), 0);
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x101, 3), 0);
    EXPECT_EQ(kernelCanRegistrations(APP), 1u);
    // The old identifier is injected first; had the earlier registration survived, its message
    // would come out ahead of the expected one.
    kernelCanInject(frame(0, 0x100, {1}));
    kernelCanInject(frame(0, 0x101, {2}));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, std::vector<uint8_t>{2});
}

TEST_F(KernelCan, AFullQueueDropsAndCountsTheRest) {
    ASSERT_EQ(rtpSyscall(KSYS_CAN_REGISTER_RX, APP, 0, 0, 0x10, 0), 0);
    // Nobody reads while the 50 frames come in, so 32 fill the queue and the remaining 18 are
    // counted as overflow.
    for (int i = 0; i < 50; ++i) {
        kernelCanInject(frame(0, 0x10, {static_cast<uint8_t>(i)}));
    }
    const KernelCanStats s = kernelCanStats();
    EXPECT_EQ(s.rxQueued, 32u);
    EXPECT_EQ(s.rxOverflow, 18u);
    auto got = drain();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[31].second, std::vector<uint8_t>{31});  // the oldest are kept
}

TEST_F(KernelCan, SendsAreCheckedRecordedAndTimed) {
    uint8_t data[64];
    for (int i = 0; i < 64; ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // Values go in as uintptr_t, the type of a system-call argument. Codes above 8 need the FD
    // flag, so 9 without it is refused while 15 with it sends 64 bytes; 16 is no code at all.
    // Three cases pass and five fail, which gives the two counts checked at the end.
    struct Case {
        uintptr_t intf, format, id, dlc, fdf, brs;
        intptr_t result;
    } cases[] = {
        {0, 0, 0x123, 8, 0, 0, 0},  {1, 255, 0x1FFFFFFF, 2, 0, 0, 0}, {0, 0, 0x123, 15, 1, 1, 0},
        {0, 0, 0x123, 9, 0, 0, -1}, {0, 0, 0x123, 16, 1, 0, -1},      {2, 0, 0x123, 1, 0, 0, -1},
        {0, 0, 0x800, 1, 0, 0, -1}, {0, 1, 0x20000000, 1, 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtpSyscall(KSYS_CAN_SEND, c.intf, c.format, c.id, c.dlc,
                             reinterpret_cast<uintptr_t>(data), c.fdf, c.brs),
                  c.result)
            << c.id << " dlc " << c.dlc;
    }
    auto log = kernelCanTxLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].frame.len, 8);
    EXPECT_EQ(log[1].frame.ext, 1);
    EXPECT_EQ(log[1].frame.intf, 1);
    EXPECT_EQ(log[2].frame.len, 64);
    EXPECT_EQ(log[2].frame.brs, 1);
    EXPECT_EQ(log[2].frame.data[63], 63);
    EXPECT_EQ(kernelCanStats().txRefused, 5u);
}

TEST_F(KernelCan, BitTimingIsCheckedAndWrittenBack) {
    float sp = 0.0f;
    uint8_t sjw = 0;
    float want = 0.875f;
    uint32_t bits = 0;
    // The record's words are integers, so the float travels as its bit pattern, 0x3F600000 for
    // 0.875. A plain conversion to an integer would pass 0.
    std::memcpy(&bits, &want, 4);
    // The words are bit rate, sample point, jump width and the addresses that receive the last
    // two. The locals start at zero, so the values checked after the call must have been written
    // by it.
    uintptr_t rec[10] = {500000, bits, 2, reinterpret_cast<uintptr_t>(&sp),
                         reinterpret_cast<uintptr_t>(&sjw)};
    EXPECT_EQ(rtpSyscall(KSYS_CAN_BITTIMING, APP, 1, reinterpret_cast<uintptr_t>(rec)), 0);
    EXPECT_EQ(kernelCanBitrate(1), 500000u);
    EXPECT_FLOAT_EQ(sp, 0.875f);
    EXPECT_EQ(sjw, 2);
    rec[0] = 0;
    EXPECT_EQ(rtpSyscall(KSYS_CAN_BITTIMING, APP, 0, reinterpret_cast<uintptr_t>(rec)), -1);
    rec[0] = 2000000;
    EXPECT_EQ(rtpSyscall(KSYS_CAN_BITTIMING, APP, 0, reinterpret_cast<uintptr_t>(rec)), -1);
    EXPECT_EQ(rtpSyscall(KSYS_CAN_BITTIMING, APP, 2, reinterpret_cast<uintptr_t>(rec)), -1);
}

// Two nodes of one UDP bus.
class CanBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(a.open(bus, &err)) << err;
        ASSERT_TRUE(b.open(bus, &err)) << err;
    }
    // Made once per fixture object and used for both nodes. Asking busSetting again for the second
    // node could fall into the next second and give another port.
    const std::string bus = busSetting();
    CanBusUdp a;
    CanBusUdp b;
    std::string err;
};

// Two nodes on one UDP bus: one node's frames reach the other and never itself; a datagram
// that is no frame line is refused.
TEST_F(CanBus, NodesOnOnePortHearEachOther) {
    ASSERT_TRUE(a.send(frame(1, 0x321, {0xDE, 0xAD})));
    CanLogRecord r;
    // receive gives 1 for a frame, 0 when the wait in milliseconds runs out and -2 for a line it
    // refuses, whose text then goes to the optional third argument.
    ASSERT_EQ(b.receive(&r, 2000), 1);
    EXPECT_EQ(r.ifname, "can1");
    EXPECT_EQ(r.frame.id, 0x321u);
    EXPECT_EQ(r.frame.len, 2);
    EXPECT_EQ(a.receive(&r, 100), 0);  // not its own
    ASSERT_TRUE(b.sendLine("garbage"));
    std::string bad;
    EXPECT_EQ(a.receive(&r, 2000, &bad), -2);
    EXPECT_EQ(bad, "garbage");
    EXPECT_FALSE(a.open("udp:none", &err));
}

// A node numbers its datagrams: the receiver counts those that never arrived, by a gap in the
// numbers or by its own full buffer while nobody reads, and takes lines without a number. Its
// buffer holds two full 1 Mbit/s buses for 100 ms.
TEST_F(CanBus, LostDatagramsAreCountedNeverSilent) {
    EXPECT_GE(b.receiveBufferBytes(), canBusReceiveBufferWanted());
    ASSERT_TRUE(a.sendLine("(1.000000) can0 123#11 #1"));
    ASSERT_TRUE(a.sendLine("(1.000000) can0 123#12 #5"));  // 2, 3 and 4 never came
    ASSERT_TRUE(a.sendLine("(1.000000) can0 123#13"));     // a sender without numbers
    for (uint8_t want : {0x11, 0x12, 0x13}) {
        CanLogRecord r;
        ASSERT_EQ(b.receive(&r, 2000), 1);
        EXPECT_EQ(r.frame.data[0], want);
    }
    // From 1 to 5 the gap is 5 - 1 - 1 = 3. The first number seen sets the start, and the line
    // without a number leaves the count alone.
    EXPECT_EQ(b.lost(), 3u);

    // A flood that overruns the reader's buffer: each frame arrives or is counted lost.
    CanBusUdp c;
    ASSERT_TRUE(c.open(bus, &err)) << err;
    // The count runs on over the node's life, so the flood is judged by the difference from here.
    const uint64_t lost0 = b.lost();
    constexpr int kFlood = 60000;
    for (int i = 0; i < kFlood; ++i) {
        // Node b reads nothing until all frames are sent; that is what makes its buffer overflow.
        ASSERT_TRUE(c.send(frame(0, 0x10, {static_cast<uint8_t>(i)})));
    }
    int got = 0;
    CanLogRecord r;
    // The flood counts as read once 200 ms pass without a frame.
    while (b.receive(&r, 200) == 1) {
        ++got;
    }
    ASSERT_TRUE(c.send(frame(0, 0x11, {})));  // the frame after the flood shows its last losses
    ASSERT_EQ(b.receive(&r, 2000), 1);
    EXPECT_EQ(r.frame.id, 0x11u);
    // Without a real loss the sum below would hold trivially, so the flood has to be large enough
    // to overrun the buffer.
    EXPECT_GT(b.lost(), lost0);
    // Frames read plus frames lost must make up the whole flood: 20000 read would need 40000 lost.
    // The closing frame with identifier 0x11 belongs to neither number.
    EXPECT_EQ(static_cast<uint64_t>(got) + (b.lost() - lost0), static_cast<uint64_t>(kFlood));
}

// The bridge to host SocketCAN interfaces refuses what the host does not have, with the
// reason; on a host with the CAN socket family and a vcan0, a frame passes both ways.
TEST(CanSocketBridge, RefusesMissingInterfacesAndFamilies) {
    CanBusSocketCan s;
    std::string err;
    EXPECT_FALSE(s.open("socketcan:nosuchcan0", &err));
    EXPECT_EQ(err, "no host interface 'nosuchcan0'");
    EXPECT_FALSE(s.open("udp:5000", &err));
    EXPECT_FALSE(s.open("socketcan:lo", &err));  // not a CAN interface
    // Either reason is right, depending on the host: without the CAN family the socket cannot be
    // made, and with it the bind to lo fails. Searching backwards from position 0 tests whether
    // the text starts with the prefix.
    EXPECT_TRUE(err.rfind("CAN socket: ", 0) == 0 || err.rfind("bind lo: ", 0) == 0) << err;
    if (!s.open("socketcan:vcan0", &err)) {
        return;  // no SocketCAN on this host: the UDP bus serves
    }
    // A second socket is needed because a raw CAN socket does not get its own frames back by
    // default, while other sockets on the same interface do.
    CanBusSocketCan peer;
    ASSERT_TRUE(peer.open("socketcan:vcan0", &err)) << err;
    CanFrame f;
    // The identifier is above 7FF, so the frame is valid only with the extended flag.
    f.id = 0x1ABCDE;
    f.ext = 1;
    f.len = f.dlc = 3;
    f.data[0] = 7;
    ASSERT_TRUE(s.send(f));
    CanFrame g;
    ASSERT_EQ(peer.receive(&g, 1000), 1);
    EXPECT_EQ(g.id, f.id);
    EXPECT_EQ(g.ext, 1);
    EXPECT_EQ(g.len, 3);
    EXPECT_EQ(g.data[0], 7);
}
