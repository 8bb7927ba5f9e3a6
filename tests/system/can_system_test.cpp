// The CAN loop-back of the real process on the simulated bus: the unit configured from
// "cfg:/CAN.xml" joins a UDP bus, tools/canlog replays a candump log into its interface 0, and
// the frames it re-sends on interface 1 (scaled, clamped, counted, checksummed, every 10 ms)
// are recorded by a node of the test and by tools/canlog, whose log python3-can reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "frame/cal_layout.h"
#include "platform/kernel/can_bus.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;

// Gives upper-case hex without a "0x" prefix, the form the "adr" attributes of the XML are filled
// with. A 32-bit value has at most 8 digits, so the buffer is large enough.
std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%X", v);
    return b;
}

// The cells of the signal page at their measurement addresses (own process).
uint32_t cell(uint32_t i) {
    // Each cell takes 4 bytes, so cell 1 lies 4 above the start of the page. The receive signals
    // of kXml land in cells 0 and 1 by their chIdx, and the send signals read the same two cells
    // by address.
    return CALVA_memory_canin + 4 * i;
}

// Identifiers are hexadecimal here: canId "500" is the 0x500 the test filters for. In the sent
// frame, byte 0 is the signed 8-bit signal, bytes 1 and 2 the big-endian scaled one, the low half
// of byte 6 the counter running 1 to 3, and byte 7 the checksum. The byte mask 7F has seven bits
// set, matching the seven bytes 0 to 6 that the test puts through its own CRC. Changing a position
// here means changing the byte checks in the test.
const char* kXml = R"(<?xml version="1.0"?>
<Can>
<CanIn>
<CanMb idx="0" intf="0" canId="100" fdf="false"/>
<CanSignal chIdx="0" msgIdx="0" sBit="0" len="16" bigEndian="false" outType="SINT16" RCType="SIG" timeout="100" timeoutValue="4660"/>
<CanSignal chIdx="1" msgIdx="0" sBit="16" len="8" bigEndian="false" outType="UINT8" RCType="SIG"/>
</CanIn>
<CanOut>
<Intf idx="1" rateLimt="0" startDelay="0"/>
<CanMb idx="0" intf="1" canDlc="8" canId="500" event="R10ms" fdf="false" brs="false"/>
<CanSignal chIdx="0" msgIdx="0" sBit="0" len="8" bigEndian="false" RCType="SIG" adrType="meas_by_address" adr="@0" data_type="SINT32" signed="true" float="false"/>
<CanSignal chIdx="1" msgIdx="0" sBit="8" len="16" bigEndian="true" RCType="SIG" adrType="meas_by_address" adr="@1" data_type="UINT32" fact="0.5" offs="10" signed="false" float="false"/>
<CanCounter chIdx="2" msgIdx="0" sBit="48" len="4" bigEndian="false" start="1" end="3"/>
<CanChecksum chIdx="3" msgIdx="0" sBit="56" len="8" bigEndian="false" type="21" chkSumByteMask="7F"/>
</CanOut>
</Can>
)";

// Both placeholders must be present in kXml: find would otherwise return npos and replace would
// throw. The second search runs after the first replacement has shifted the text, which does no
// harm because hex digits contain no "@".
std::string xml() {
    std::string s = kXml;
    s.replace(s.find("@0"), 2, hex(cell(0)));
    s.replace(s.find("@1"), 2, hex(cell(1)));
    return s;
}

// Computed independently of the unit, so that an error in the unit's own checksum cannot hide.
// Bits are taken from the highest down with polynomial 0x2F, start value 0xFF and a final
// inversion; a single byte 00 leaves 0x42 in the register and so gives 0xBD. The casts drop the
// bit shifted out above bit 7.
uint8_t crc8Autosar(const uint8_t* d, int n) {
    uint8_t crc = 0xFF;
    for (int i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x2F)
                                    : static_cast<uint8_t>(crc << 1);
        }
    }
    return static_cast<uint8_t>(crc ^ 0xFF);
}

}  // namespace

// Everything the unit reads at its start, the XML and the data set, is written before it is
// spawned. The test's node joins the bus before that too, and the recorder before the replay, so
// that neither misses the frames it has to see.
TEST(CanSystem, LoopBackOverTheUdpBus) {
    const TempRoot temp{"dl_cansys"};
    const std::string root = temp.root;
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    std::ofstream(root + "/cfg/CAN.xml") << xml();
    char off[16];
    snprintf(off, sizeof off, "0x%X", CALVA_CfgMat_CanVersion);
    // The order matters: fixcrc renews the checksum over the bytes that poke has just changed, so
    // it has to come second.
    ASSERT_EQ(runTool({tool("caldata"), "poke", root + "/dataset.bin", off, "05"}), 0);
    ASSERT_EQ(runTool({tool("caldata"), "fixcrc", root + "/dataset.bin"}), 0);

    // The port falls between 30000 and 59999 and is drawn from the process id and the time, which
    // makes it unlikely that test processes running side by side share a bus.
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    const std::string bus = "udp:" + std::to_string(30000 + rng() % 30000);
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;

    // The log's length before the start. Later searches begin at this offset, so a message already
    // in the log cannot pass for one of this run.
    const size_t before = readLog(root).size();
    pid_t pid = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + root, "UNIT_CAN_BUS=" + bus}).pid;
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_FALSE(waitStartup(pid, root, before, 60000, 10, &st)) << readLog(root);
    // Waits up to 5 s for the last of the expected start messages, as the CAN task may configure
    // itself after the start-up is reported. Running out of time is no failure here; the checks
    // below then fail and print the log.
    for (int i = 0; i < 500 && readLog(root).find("CanOut_Init: CanOut configured", before) ==
                                   std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string startLog = readLog(root).substr(before);
    EXPECT_NE(startLog.find("can_rvt_ini(): starting task for XML"), std::string::npos);
    EXPECT_NE(startLog.find("CanIn_Init: CanIn successfully started (1 messages)"),
              std::string::npos)
        << startLog;
    EXPECT_NE(startLog.find("CanOut_Init: CanOut configured 4 signals in 1 messages"),
              std::string::npos)
        << startLog;

    // The recorder of tools/canlog beside the test's own node.
    const std::string recorded = root + "/bus.log";
    // The recorder ends by itself after 1500 ms, which outlasts the 200 ms wait, the replay and
    // the 700 ms of receiving. Its exit is collected near the end of the test.
    pid_t rec = spawn({tool("canlog"), "record", recorded, "--bus", bus, "--ms", "1500"}).pid;
    ASSERT_GT(rec, 0);
    // Gives the recorder time to join the bus before the first frame is replayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string replayLog = root + "/in.log";
    // The bytes D4 FE are little-endian 0xFED4, which is -300 as SINT16. The third byte is 200 in
    // the first frame and 201 in the second, so the scaled output moves from 110 to 111.
    std::ofstream(replayLog) << "(1700000000.000000) can0 100#D4FEC8\n"
                                "(1700000000.100000) can0 100#D4FEC9\n";
    ASSERT_EQ(runTool({tool("canlog"), "replay", replayLog, "--bus", bus}), 0);

    std::vector<std::pair<std::chrono::steady_clock::time_point, CanFrame>> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
        CanLogRecord r;
        // The node shares the bus with the replay, so the 0x100 frames can arrive here as well and
        // are dropped by the identifier. The receive timeout keeps the loop checking its end time
        // when the bus is quiet.
        if (node.receive(&r, 50) == 1 && r.frame.id == 0x500) {
            out.emplace_back(std::chrono::steady_clock::now(), r.frame);
        }
    }
    // About 70 frames are due in 700 ms at one per 10 ms; 40 leaves room for a loaded host. It
    // also guarantees that the list of gaps is not empty when the median is taken.
    ASSERT_GE(out.size(), 40u);
    bool sawClampScaled = false;
    std::vector<long> gaps;
    for (size_t i = 0; i < out.size(); ++i) {
        const CanFrame& f = out[i].second;
        EXPECT_EQ(f.intf, 1);
        EXPECT_EQ(f.len, 8);
        EXPECT_EQ(f.data[7], crc8Autosar(f.data, 7));
        if (i > 0) {
            // The counter takes the low four bits of byte 6 and runs 1, 2, 3, 1. The first frame
            // has no predecessor to compare with, because the unit was already sending when the
            // loop began.
            const uint8_t prev = out[i - 1].second.data[6] & 0x0F;
            EXPECT_EQ(f.data[6] & 0x0F, prev == 3 ? 1 : prev + 1);
            gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(out[i].first -
                                                                                 out[i - 1].first)
                               .count());
        }
        // -300 clamped to -128, 0.5 * 201 + 10 = 110.5 rounded to 111.
        if (f.data[0] == 0x80 && f.data[1] == 0 && f.data[2] == 111) {
            sawClampScaled = true;
        }
    }
    EXPECT_TRUE(sawClampScaled);
    // The median of the gaps, in microseconds, is compared with the 10 ms cycle. A few late frames
    // on a busy host would distort the mean or the maximum but hardly move the median.
    std::sort(gaps.begin(), gaps.end());
    const long median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 8000);
    EXPECT_LT(median, 12000);

    kill(pid, SIGTERM);
    // A unit stopped by SIGTERM has to shut down in order and exit with 0; the log must then show
    // that the CAN output was stopped.
    EXPECT_EQ(waitFor(pid, 30000), 0);
    EXPECT_NE(readLog(root).find("CanOut_stop called", before), std::string::npos);
    EXPECT_EQ(waitFor(rec, 10000), 0);

    // python3-can reads the recorder's candump log: the same frames, the unit's among them.
    int status = -1;
    // The script counts the 8-byte 0x500 frames on "can1", the name the recorder gives interface
    // 1. If python prints an error instead of a number, atoi yields 0 and the check fails with
    // that text.
    const std::string py =
        run("/usr/bin/python3 -c \"import can,sys\nn=0\nfor m in "
            "can.CanutilsLogReader(sys.argv[1]):\n  n+=m.arbitration_id==0x500 "
            "and m.channel=='can1' and len(m.data)==8\nprint(n)\" " +
                recorded,
            &status);
    EXPECT_EQ(status, 0) << py;
    EXPECT_GE(std::atoi(py.c_str()), 40) << py;
    removeUnitObjects(root);
}

namespace {

std::string busOfTest() {
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 31u ^ static_cast<unsigned>(time(nullptr)));
    return "udp:" + std::to_string(30000 + rng() % 30000);
}

// Reads what a child wrote to its output pipe until it closes.
std::string readAll(int fd) {
    // Ends when the child and any holder of the pipe's write end have closed it, so the child must
    // be finishing or already told to stop. The descriptor is closed here, hence one call per
    // child, made before waitFor so that a full pipe cannot block the child's exit.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace

// tools/canlog replays every frame of a log: comments and blank lines are skipped, lines that
// are no frame are named and skipped, and both are counted at the end.
TEST(CanSystem, ReplaySkipsWhatIsNoFrameAndCountsIt) {
    const TempRoot temp{"dl_canlog"};
    const std::string bus = busOfTest();
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;
    const std::string path = temp.parent + "/mixed.log";
    std::ofstream(path) << "# recorded on the test bench\n"
                           "(1700000000.000000) can0 123#11 R\n"
                           "\n"
                           "(1700000000.000100) can0 123#112233445566778899\n"
                           "(1700000000.000200) can1 20000080#\n"
                           "(1700000000.000300) can0 12\n"
                           "(1700000000.000400) can0 1ABCDEF0##1AABB T\n"
                           "(1700000000.0005\n"
                           "(1700000000.000600) can0 800#11\n"
                           "(1700000000.000700) can0 7FF#R T\n";
    Child c = spawn({tool("canlog"), "replay", path, "--bus", bus}, {}, Output::StdoutAndStderr);
    ASSERT_GT(c.pid, 0);
    std::vector<std::string> got;
    // Stops at the fourth frame or after 10 s. A surplus frame would not be seen here, but the
    // summary line checked below gives the number sent.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         got.size() < 4 && std::chrono::steady_clock::now() < until;) {
        CanLogRecord r;
        if (node.receive(&r, 100) == 1) {
            got.push_back(r.ifname + " " + candumpFrameText(r.frame));
        }
    }
    const std::string out = readAll(c.out);
    // Skipped lines do not make the replay fail as long as the log holds a frame; a log without
    // any ends with 1, as checked at the end of this test.
    EXPECT_EQ(waitFor(c.pid, 10000), 0) << out;
    EXPECT_EQ(got, (std::vector<std::string>{"can0 123#11", "can1 20000080#",
                                             "can0 1ABCDEF0##1AABB", "can0 7FF#R"}));
    for (const char* m :
         {"line 4 skipped: more than 8 data bytes", "line 6 skipped: malformed identifier",
          "line 8 skipped: malformed time stamp", "line 9 skipped: 11-bit identifier out of range",
          "canlog: 4 frames sent, 6 lines skipped (2 comments or blank, 4 no frames)"}) {
        EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
    }
    std::ofstream(temp.parent + "/none.log") << "# nothing\n";
    int status = -1;
    const std::string none =
        run(tool("canlog") + " replay " + temp.parent + "/none.log --bus " + bus, &status);
    EXPECT_EQ(status, 1) << none;
    EXPECT_NE(none.find("no frame in"), std::string::npos) << none;
}

// A time stamp ages ahead, or a speed near zero, makes the replay wait (the delay is held to a
// century instead of overflowing into "now"); a stop signal ends the wait.
TEST(CanSystem, ReplayDelaysAreClampedNotOverflowed) {
    const TempRoot temp{"dl_canlog"};
    const std::string bus = busOfTest();
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;
    const std::string far = temp.parent + "/far.log";
    std::ofstream(far) << "(1700000000.000000) can0 123#01\n(9999999999999.000000) can0 123#02\n";
    const std::string near = temp.parent + "/near.log";
    std::ofstream(near) << "(1700000000.000000) can0 123#01\n(1700000000.001000) can0 123#02\n";
    // The far log asks for a gap of about 10^13 s, while a century is about 3.2 * 10^9 s. The near
    // log has a gap of 1 ms, which divided by the speed 1e-300 becomes about 10^297 s, beyond any
    // integer clock.
    for (const auto& [file, speed] : {std::pair{far, "1"}, std::pair{near, "1e-300"}}) {
        SCOPED_TRACE(file + " at " + speed);
        Child c = spawn({tool("canlog"), "replay", file, "--bus", bus, "--speed", speed}, {},
                        Output::StdoutAndStderr);
        ASSERT_GT(c.pid, 0);
        std::vector<uint8_t> got;
        // Listens for the full 2 s without leaving early, because the point is that the second
        // frame does not come.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             std::chrono::steady_clock::now() < until;) {
            CanLogRecord r;
            if (node.receive(&r, 100) == 1) {
                got.push_back(r.frame.data[0]);
            }
        }
        EXPECT_EQ(got, std::vector<uint8_t>{1});
        // The signal has to precede readAll: the child is still waiting for its second frame and
        // would keep the pipe open. An interrupted replay still exits with 0 and reports the one
        // frame it sent.
        kill(c.pid, SIGINT);
        const std::string out = readAll(c.out);
        EXPECT_EQ(waitFor(c.pid, 10000), 0) << out;
        EXPECT_NE(out.find("canlog: 1 frames sent"), std::string::npos) << out;
    }
}

// A log written by python-can's CanutilsLogWriter (direction suffixes, an error frame, remote,
// FD and 29-bit frames on two interfaces), replayed onto the bus and recorded by tools/canlog:
// python-can's reader gives every frame of the recording equal to the frame of the original.
TEST(CanSystem, PythonCanLogReplaysAndRecordsBackEqual) {
    const TempRoot temp{"dl_canlog"};
    const std::string bus = busOfTest();
    const std::string original = temp.parent + "/python.log";
    const std::string recorded = temp.parent + "/recorded.log";
    const std::string script = temp.parent + "/frames.py";
    // The script yields 7 special frames and 40 classic ones with 0 to 8 data bytes, 47 in all.
    // Time stamps are left out of the key because the recorder notes its own, and error frames are
    // compared by kind alone. The comparison drops 0x7AB, the probe's identifier, which frames()
    // must therefore not use.
    std::ofstream(script) << R"PY(
import can, sys
def frames():
    t = 1700000000.0
    yield can.Message(timestamp=t, channel='can0', arbitration_id=0x123, is_extended_id=False, data=b'\x11\x22\x33', is_rx=True)
    yield can.Message(timestamp=t + 0.001, channel='can1', arbitration_id=0x1ABCDEF0, is_extended_id=True, data=bytes(range(8)), is_rx=False)
    yield can.Message(timestamp=t + 0.002, channel='can0', arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, is_rx=False)
    yield can.Message(timestamp=t + 0.003, channel='can0', is_error_frame=True)
    yield can.Message(timestamp=t + 0.004, channel='can1', arbitration_id=0x100, is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(range(12)))
    yield can.Message(timestamp=t + 0.005, channel='can0', arbitration_id=0x18DAF110, is_extended_id=True, is_fd=True, error_state_indicator=True, data=bytes(range(64)))
    yield can.Message(timestamp=t + 0.006, channel='can1', arbitration_id=0x000, is_extended_id=False, data=b'')
    for i in range(40):
        yield can.Message(timestamp=t + 0.007 + i * 0.0005, channel='can%d' % (i % 2), arbitration_id=0x200 + i, is_extended_id=False, data=bytes([i] * (i % 9)), is_rx=bool(i % 3))
def key(m):
    if m.is_error_frame:
        return ('error',)
    return (m.channel, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, m.bitrate_switch, m.error_state_indicator, m.dlc, bytes(m.data or b''))
if sys.argv[1] == 'write':
    w = can.CanutilsLogWriter(sys.argv[2])
    for m in frames():
        w.on_message_received(m)
    w.stop()
else:
    a = [key(m) for m in can.CanutilsLogReader(sys.argv[2])]
    b = [key(m) for m in can.CanutilsLogReader(sys.argv[3]) if m.is_error_frame or m.arbitration_id != 0x7AB]
    print(len(a), len(b))
    for x, y in zip(a, b):
        if x != y:
            print('differs:', x, y)
    sys.exit(0 if a == b and len(a) == 47 else 1)
)PY";
    int status = -1;
    std::string out = run("/usr/bin/python3 " + script + " write " + original, &status);
    ASSERT_EQ(status, 0) << out;
    // The log as a bench keeps it, with a note at its end (python-can's reader takes none).
    const std::string replayed = temp.parent + "/bench.log";
    {
        // The leading line break adds a blank line before the note; these are the 2 skipped lines
        // expected of the replay. The inner block closes the input file.
        std::ifstream in(original);
        std::ofstream(replayed) << in.rdbuf() << "\n# the end of the bench run\n";
    }

    // The recorder is joined once it has recorded a probe frame of the test's own node.
    CanBusUdp node;
    std::string err;
    ASSERT_TRUE(node.open(bus, &err)) << err;
    Child rec =
        spawn({tool("canlog"), "record", recorded, "--bus", bus}, {}, Output::StdoutAndStderr);
    ASSERT_GT(rec.pid, 0);
    // Interface 9 and identifier 0x7AB occur nowhere in the log, so probe lines can be told apart
    // from replayed frames.
    CanFrame probe;
    probe.intf = 9;
    probe.id = 0x7AB;
    // Counts line ends, so a line still being written is not counted, and a file that does not
    // exist yet gives 0.
    auto lines = [&] {
        std::ifstream in(recorded);
        return static_cast<size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         lines() == 0 && std::chrono::steady_clock::now() < until;) {
        node.send(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // More than one probe may have been recorded by now, so the count is read rather than taken as
    // 1; it is the base for the wait below.
    const size_t probes = lines();
    ASSERT_GT(probes, 0u) << "the recorder never joined the bus";
    out = run(tool("canlog") + " replay " + replayed + " --bus " + bus + " --speed 10", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("canlog: 47 frames sent, 2 lines skipped"), std::string::npos) << out;
    // Waits for the recorder to write the 47 frames on top of the probes. On a timeout the test
    // goes on, and the comparison at the end reports what is missing.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         lines() < probes + 47 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This recorder was started without a duration and runs until it is signalled. Its exit is
    // awaited before the comparison, so that the recording is complete when python reads it.
    kill(rec.pid, SIGINT);
    const std::string recOut = readAll(rec.out);
    EXPECT_EQ(waitFor(rec.pid, 10000), 0) << recOut;
    out = run("/usr/bin/python3 " + script + " compare " + original + " " + recorded, &status);
    EXPECT_EQ(status, 0) << out;
}
