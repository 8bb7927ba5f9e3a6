// The corpus of the transport's parser fuzz target replayed through the target itself, and the
// presence and frame parsers on the cases the corpus was seeded with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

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

}  // namespace
