// The corpus of the transport's parser fuzz target replayed through the target itself, and the
// presence and frame parsers on the cases the corpus was seeded with: presence lengths, the
// frame walk over a UDP data datagram up to its last whole frame, and the exact length of a
// multicast command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "fuzz/bc_frame_fuzz.cpp"

namespace {

TEST(BcFrameCorpus, EveryInputPassesTheTarget) {
    const std::filesystem::path dir = std::filesystem::path(DL_SOURCE_DIR) / "fuzz/corpus/bc_frame";
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
        SCOPED_TRACE(e.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
        ++n;
    }
    EXPECT_GE(n, 10u);
}

TEST(BcFrameParsers, PresenceLengthsAndVersions) {
    uint8_t b[BC2_PRESENCE_SIZE];
    bc2_presence_t p{};
    p.pid = 9;
    p.sequence = 3;
    p.version = 0x0204;
    p.port_offset = 40;
    p.detected = uint64_t{1} << 63;
    bc2_presence_write(p, b);
    EXPECT_EQ(b[24], 0x80);  // bit 63 in the first byte of the mask
    const struct {
        size_t size;
        bool ok;
        uint16_t version;
        uint16_t offset;
    } cases[] = {{60, true, 0x0204, 40},
                 {57, true, 0x0200, 0},
                 {56, true, 0x0200, 0},
                 {55, false, 0, 0},
                 {0, false, 0, 0}};
    for (const auto& c : cases) {
        bc2_presence_t q{};
        EXPECT_EQ(bc2_presence_read(b, c.size, &q), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(q.version, c.version) << c.size;
            EXPECT_EQ(q.port_offset, c.offset) << c.size;
            EXPECT_EQ(q.pid, 9) << c.size;
        }
    }
}

// A datagram of frames with the given payload lengths (header: PID, ?, length at 2..3).
std::vector<uint8_t> frames(std::initializer_list<size_t> lengths) {
    std::vector<uint8_t> d;
    for (size_t n : lengths) {
        std::vector<uint8_t> h(DYNKOMM_HDR_SIZE, 0);
        bus_put16(h.data() + 2, static_cast<uint16_t>(n));
        d.insert(d.end(), h.begin(), h.end());
        d.insert(d.end(), n, static_cast<uint8_t>(n));
    }
    return d;
}

void count(void* ctx, const uint8_t* hdr, const uint8_t* payload) {
    auto* seen = static_cast<std::vector<size_t>*>(ctx);
    const size_t n = bus_get16(hdr + 2);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(payload[i], static_cast<uint8_t>(n));  // the payload of this very frame
    }
    seen->push_back(n);
}

TEST(BcFrameParsers, FramesAreWalkedUpToTheLastWholeOne) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        size_t cut;  // bytes taken off the end
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {"three frames", frames({4, 0, 12}), 0, {4, 0, 12}},
        {"one frame filling a block", frames({BC2_MAX_FRAME_PAYLOAD}), 0, {BC2_MAX_FRAME_PAYLOAD}},
        {"the last frame one byte short", frames({4, 12}), 1, {4}},
        {"a header without payload room", frames({4, 1}), 1, {4}},
        {"a partial header", frames({4, 0}), 3, {4}},
        {"a length past the datagram", frames({2000}), 1000, {}},
        {"empty", {}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> seen;
        const size_t size = c.data.size() - c.cut;
        EXPECT_EQ(bc2_walk_frames(c.data.data(), size, count, &seen), c.want.size()) << c.what;
        EXPECT_EQ(seen, c.want) << c.what;
    }
    EXPECT_EQ(frames({BC2_MAX_FRAME_PAYLOAD}).size(), BC2_BLOCK_SIZE);
}

TEST(BcFrameParsers, MulticastCommandIsItsHeaderAndExactlyItsPayload) {
    std::vector<uint8_t> m(COMINT_HDR_SIZE + COMINT_MAX_PAYLOAD, 0);
    const struct {
        uint16_t length;
        size_t size;
        bool ok;
    } cases[] = {{0, COMINT_HDR_SIZE, true},
                 {8, COMINT_HDR_SIZE + 8, true},
                 {8, COMINT_HDR_SIZE + 9, false},
                 {8, COMINT_HDR_SIZE + 7, false},
                 {COMINT_MAX_PAYLOAD, COMINT_HDR_SIZE + COMINT_MAX_PAYLOAD, true},
                 {0, COMINT_HDR_SIZE - 1, false}};
    for (const auto& c : cases) {
        bus_put16(m.data() + COMINT_OFS_LENGTH, c.length);
        EXPECT_EQ(bc2_mc_command_ok(m.data(), c.size), c.ok) << c.length << " in " << c.size;
    }
    EXPECT_FALSE(bc2_mc_command_ok(nullptr, COMINT_HDR_SIZE));
}

}  // namespace
