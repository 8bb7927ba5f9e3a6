/*
 * Checks the two bus headers against byte images written out by hand, in both directions. Each
 * table row pairs a header's field values with its wire form: the fields are written and compared
 * with the bytes, then the bytes are read and compared with the fields. Multi-byte fields go out
 * most significant byte first, whatever the host's byte order.
 */
#include "bus/bus_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct ComintCase {
    const char* name;
    comint_hdr_t hdr;
    std::array<uint8_t, COMINT_HDR_SIZE> wire;
};

// The length sits at bytes 2 and 3: 492 is 0x01EC and appears as 0x01, 0xEC. The reserved words
// are carried through in both directions, not forced to zero.
const ComintCase comint_cases[] = {
    {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, {}},
    {"bounce to own pid",
     {0, 6, 0x0007, 0x0007, 0x12345678, 0x9ABCDEF0, 0x0105, 0},
     {0, 0, 0, 6, 0, 7, 0, 7, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x05, 0, 0}},
    {"broadcast, largest queued payload",
     {0, 492, 0x003F, COMINT_PID_ALL, 0xFFFFFFFF, 1, 0x1600, 0},
     {0, 0, 0x01, 0xEC, 0, 0x3F, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x16, 0, 0, 0}},
    {"reserved words kept",
     {0xA1B2, 0, 1, 2, 3, 4, 0x500, 0xC3D4},
     {0xA1, 0xB2, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0x05, 0x00, 0xC3, 0xD4}},
};

TEST(BusWire, ComintHeaderMatchesWireBytes) {
    for (const auto& c : comint_cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, COMINT_HDR_SIZE> out{};
        // A non-zero filling exposes any byte the writer skips, even where zero is expected.
        out.fill(0x55);
        comint_hdr_write(c.hdr, out.data());
        EXPECT_EQ(out, c.wire);
        comint_hdr_t back{};
        // Reads the hand-written bytes rather than the writer's output, so matching mistakes in
        // writer and reader cannot cancel out.
        comint_hdr_read(c.wire.data(), &back);
        EXPECT_EQ(back.reserved0, c.hdr.reserved0);
        EXPECT_EQ(back.length, c.hdr.length);
        EXPECT_EQ(back.src_pid, c.hdr.src_pid);
        EXPECT_EQ(back.dst_pid, c.hdr.dst_pid);
        EXPECT_EQ(back.sender_ref, c.hdr.sender_ref);
        EXPECT_EQ(back.peer_ref, c.hdr.peer_ref);
        EXPECT_EQ(back.cmd, c.hdr.cmd);
        EXPECT_EQ(back.reserved1, c.hdr.reserved1);
    }
}

struct DynkommCase {
    const char* name;
    dynkomm_hdr_t hdr;
    std::array<uint8_t, DYNKOMM_HDR_SIZE> wire;
};

// The last row sets every bit, which would show a field cut short or a byte left at its initial
// zero.
const DynkommCase dynkomm_cases[] = {
    {"zero", {0, 0, 0}, {}},
    {"16-byte slot", {0x0003, 16, 0x5A010001}, {0, 3, 0, 16, 0x5A, 0x01, 0x00, 0x01}},
    {"all bits", {0xFFFF, 0xFFFF, 0xFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(BusWire, DynkommHeaderMatchesWireBytes) {
    for (const auto& c : dynkomm_cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, DYNKOMM_HDR_SIZE> out{};
        dynkomm_hdr_write(c.hdr, out.data());
        EXPECT_EQ(out, c.wire);
        dynkomm_hdr_t back{};
        dynkomm_hdr_read(c.wire.data(), &back);
        EXPECT_EQ(back.dst_pid, c.hdr.dst_pid);
        EXPECT_EQ(back.length, c.hdr.length);
        EXPECT_EQ(back.fifo, c.hdr.fifo);
    }
}

}  // namespace
