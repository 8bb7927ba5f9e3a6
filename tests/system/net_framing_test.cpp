// Framing of the network transport against a peer written in Python from the wire formats
// (standard library sockets, not this code): the real process in one namespace, the peer in
// another. One case per row: what the peer saw, and how often a line appears in the unit's log.
#include <gtest/gtest.h>

#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

struct FramingCase {
    const char* name;
    int peerPid;
    int peerUnit;         // namespace of the peer (1 or 2)
    const char* peerSaw;  // a RESULT line the peer prints
    const char* peerSaw2;
    const char* logLine;  // with %X: the peer PID
    int logCount;
};

const FramingCase kCases[] = {
    // A command of payload 0 is delivered as its header alone (its bounce returns).
    {"payload0", 20, 1, "RESULT bounce=106:0:abc", nullptr, nullptr, 0},
    // 505 bytes are read off the stream and dropped; the next command is served.
    {"payload505", 21, 1, "RESULT bounce=106:01020304:55", nullptr,
     "bc_ci_receive recv. bytes : 505", 1},
    // One misrouted data frame is skipped; a second in a row ends the connection, a frame for
    // the own PID between two clears the count.
    {"misrouted", 22, 1, "RESULT after_one=open\nRESULT after_own_between=open",
     "RESULT after_two=closed", "received data for PID 0x7 - no routing available", 3},
    {"misrouted_long", 23, 1, "RESULT after_one=closed", nullptr, nullptr, 0},
    // One datagram with three frames fills one slot in each of three FIFOs: the same datagram
    // again finds all three full.
    {"udp_three", 24, 1, "RESULT handles=1", nullptr,
     "cannot write data to fifo data from pid 0x%02x, type 0x1, slots 1, raster", 3},
    // A frame shorter than the slot is dropped, not committed: only the third frame finds the
    // FIFO full.
    {"short_frame", 25, 1, "RESULT sent=3", nullptr,
     "cannot write data to fifo data from pid 0x%02x", 1},
    // A 56-byte presence is version 0x0200: the connection from any port is matched by address.
    {"version_0200", 26, 2, "RESULT bounce=106:0:abc", nullptr,
     "CI channel to PID 0x%X established", 1},
    // A truncated presence is refused: no route is learnt.
    {"truncated_presence", 27, 2, "RESULT sent=5", nullptr, "BC2_UDP_listen add remote_pid %X", 0},
};

// How often the log holds a line with needle; the log folds repeats of one line into the line and
// a following "Last message repeated N times." (N in all).
size_t count(const std::string& log, const std::string& needle) {
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) {
        ++n;
        const size_t eol = log.find('\n', p);
        const size_t next = eol == std::string::npos ? eol : log.find('\n', eol + 1);
        if (next == std::string::npos) {
            continue;
        }
        const std::string line = log.substr(eol + 1, next - eol - 1);
        const size_t r = line.find("Last message repeated ");
        if (r != std::string::npos) {
            n += static_cast<size_t>(std::atoi(line.c_str() + r + 22)) - 1;
        }
    }
    return n;
}

TEST(NetFraming, AgainstAnIndependentPeer) {
    UnitNet net{3};
    ASSERT_UNIT_NET(net);
    NetUnit unit;
    ASSERT_TRUE(prepareNetUnit(&unit, 0, 6, 0, "dl_frm"));
    ASSERT_TRUE(startNetUnit(net, &unit, 0)) << readLog(unit.root);
    const std::string script = std::string(DL_SOURCE_DIR) + "/tests/system/bc_peer.py";
    int offset = 0;
    for (const FramingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        offset += 10;
        const size_t from = readLog(unit.root).size();
        int st = 0;
        const std::string out =
            net.shell(c.peerUnit,
                      "python3 " + script + " " + c.name + " " + UnitNet::address(0) + " 6 " +
                          UnitNet::address(c.peerUnit) + " " + std::to_string(c.peerPid) + " " +
                          std::to_string(offset),
                      &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find(c.peerSaw), std::string::npos) << out;
        if (c.peerSaw2 != nullptr) {
            EXPECT_NE(out.find(c.peerSaw2), std::string::npos) << out;
        }
        if (c.logLine != nullptr) {
            char line[160];
            snprintf(line, sizeof line, c.logLine, c.peerPid);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(count(readLog(unit.root).substr(from), line), static_cast<size_t>(c.logCount))
                << line;
        }
    }
    killNetUnit(&unit);
    removeUnitObjects(unit.root);
}

}  // namespace
