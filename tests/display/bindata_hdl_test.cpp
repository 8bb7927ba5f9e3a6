// Packed display configuration: the load checks with their exact messages, chunks and texts.
#include "display/bindata_hdl.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/syslogx.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/unit_root_env.h"

namespace fs = std::filesystem;

namespace {

// Builds small packed configuration images in memory, writes them to the unit's cfg: drive and
// loads them through the functions under test. An image is a 12-byte header (length, chunk count,
// text length), the offset table, the chunks, the text block and a 4-byte checksum, all words
// little-endian. The loaded configuration is state behind the calls, with no handle, so each test
// loads its own image before querying chunks or texts.
std::string gRoot;
bool gLogOk = false;

// Registered during static initialisation, before the tests run; googletest owns the object. It
// takes the addresses of the two variables above, which are declared first so that they are
// constructed first.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new unit_root_env::UnitRootEnv("bindata_test", &gRoot, &gLogOk));

// Does no bounds check: the caller guarantees at + 4 <= v.size().
void put32(std::vector<uint8_t>& v, size_t at, uint32_t w) {
    for (int k = 0; k < 4; ++k) {
        v[at + k] = static_cast<uint8_t>(w >> (8 * k));
    }
}

// A file of length L with N chunk offsets and R text bytes; the checksum is set last.
std::vector<uint8_t> file(uint32_t L, std::vector<uint32_t> offsets, uint32_t R,
                          const std::string& texts = "") {
    // L must be at least 16, the header plus the checksum, and texts no longer than R. Offsets,
    // their count and R may be inconsistent on purpose.
    std::vector<uint8_t> v(L, 0);
    put32(v, 0, L);
    put32(v, 4, static_cast<uint32_t>(offsets.size()));
    put32(v, 8, R);
    for (size_t i = 0; i < offsets.size() && 12 + 4 * i + 4 <= L; ++i) {
        put32(v, 12 + 4 * i, offsets[i]);
    }
    for (size_t i = 0; i < offsets.size(); ++i) {  // mark each chunk's first byte
        // An offset pointing into the table or past the data gets no mark, so a bad offset stays
        // in the table exactly as the test gave it.
        if (offsets[i] >= 12 + 4 * offsets.size() && offsets[i] < L - 4) {
            v[offsets[i]] = static_cast<uint8_t>(0xA0 + i);
        }
    }
    // For R above L - 4 the unsigned start position would wrap, so an oversized text length is
    // only recorded in the header.
    if (R <= L - 4) {
        std::copy(texts.begin(), texts.end(), v.begin() + (L - 4 - R));
    }
    uint32_t sum = 0;
    // Covers everything before the checksum word: bytes 0 to 75 for L = 80.
    for (size_t i = 0; i + 4 < L; ++i) {
        sum += v[i];
    }
    put32(v, L - 4, sum);
    return v;
}

std::string write(const std::vector<uint8_t>& v) {
    const std::string host = driveResolve("cfg:/display.bin");
    fs::create_directories(fs::path(host).parent_path());
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the caller loads it.
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return "cfg:/display.bin";
}

TEST(Bindata, ValidationTable) {
    auto flipped = file(80, {20, 50}, 10);
    // Byte 33 lies in chunk 0 (20 to 49); the stored checksum is left as it was, so the sum is off
    // by one.
    flipped[33] ^= 0x01;
    auto lenOff = file(80, {20, 50}, 10);
    // The checksum is stale here too, so the expected message also shows that the length is
    // compared first.
    put32(lenOff, 0, 79);
    std::vector<uint8_t> small(15, 0);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t result;
        const char* message;  // "" when nothing is logged
    } rows[] = {
        {"15-byte file", small, 0, "bindata_hdl_load: fsize is invalid cfg:/display.bin, 15"},
        {"length one less", lenOff, 0,
         "bindata_hdl_load: len given in file differs from filesize 80!=79"},
        {"flipped byte", flipped, 0, nullptr},  // "checksum differs", numbers vary
        {"no chunks", file(16, {}, 0), 1, "bindata_hdl_load: entryCnt is 0"},
        {"two chunks", file(80, {20, 50}, 10), 1, ""},
        {"last offset in the text block", file(80, {20, 70}, 10), 0,
         "bindata_hdl_load: last offet(1,70) exceeds filesize 80"},
        {"offset table past the file",
         file(80, {20, 50, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}, 10), 0,
         "bindata_hdl_load: entryCnt 14 exceeds filesize 80"},
        {"text block larger than the file", file(80, {20, 50}, 100), 0,
         "bindata_hdl_load: resourceLen 100 exceeds filesize 80"},
        {"offsets not ascending", file(80, {50, 20}, 10), 0,
         "bindata_hdl_load: offset(1,20) out of range 50..66"},
        {"offset inside the table", file(80, {12, 50}, 10), 0,
         "bindata_hdl_load: offset(0,12) out of range 20..66"},
    };
    for (const auto& r : rows) {
        unit_root_env::drainLogTexts("bindata_hdl_load");
        EXPECT_EQ(bindata_hdl_load(write(r.bytes).c_str()), r.result) << r.what;
        const auto log = unit_root_env::drainLogTexts("bindata_hdl_load");
        if (!gLogOk) {
            continue;
        }
        // Must come before the next branch, which dereferences the message.
        if (r.message == nullptr) {
            ASSERT_EQ(log.size(), 1u) << r.what;
            EXPECT_EQ(log.back().rfind("bindata_hdl_load: checksum differs ", 0), 0u) << log[0];
        } else if (*r.message == '\0') {
            EXPECT_TRUE(log.empty()) << r.what << ": " << (log.empty() ? "" : log[0]);
        } else {
            ASSERT_EQ(log.size(), 1u) << r.what;
            EXPECT_EQ(log[0], r.message) << r.what;
        }
        // A failed load leaves nothing loaded, even when the row before it loaded successfully.
        if (r.result == 0) {
            EXPECT_EQ(bindata_hdl_entryCnt(), -1) << r.what;
            EXPECT_EQ(bindata_hdl_getChunk(0, nullptr), 0xFFFFFFFFu) << r.what;
        }
    }
    fs::remove(driveResolve("cfg:/display.bin"));
    unit_root_env::drainLogTexts("bindata_hdl_load");
    EXPECT_EQ(bindata_hdl_load("cfg:/display.bin"), 0);
    if (gLogOk) {
        const auto log = unit_root_env::drainLogTexts("bindata_hdl_load");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "bindata_hdl_load: file not found cfg:/display.bin");
    }
}

TEST(Bindata, ChecksumAgainstFlippedBytes) {
    // One byte each from the length, the chunk count, chunk 0 and the end of the text block, the
    // last byte summed. Only the result is compared, since different checks may reject them.
    for (size_t at : {size_t{0}, size_t{5}, size_t{40}, size_t{75}}) {
        auto v = file(80, {20, 50}, 10);
        v[at] ^= 0x10;
        EXPECT_EQ(bindata_hdl_load(write(v).c_str()), 0) << at;
    }
    EXPECT_EQ(calcChksum(nullptr, 0), 0u);
    const uint8_t b[3] = {0xFF, 0xFF, 0x02};
    // 255 + 255 + 2 = 512: the sum is not cut to 8 bits.
    EXPECT_EQ(calcChksum(b, 3), 0x200u);
    EXPECT_EQ(calcChksum(b, -1), 0u);
}

TEST(Bindata, ChunksAndTexts) {
    ASSERT_EQ(
        bindata_hdl_load(write(file(80, {20, 50}, 10, std::string("ab\0cdef\0gh", 10))).c_str()),
        1);
    const uint8_t* p = nullptr;
    // A chunk's size is the distance to the next offset, 50 - 20; the last chunk ends at the text
    // block, 66 - 50 = 16.
    EXPECT_EQ(bindata_hdl_getChunk(0, &p), 30u);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0xA0);
    EXPECT_EQ(bindata_hdl_getChunk(1, &p), 16u);
    EXPECT_EQ(*p, 0xA1);
    const uint8_t* untouched = nullptr;
    EXPECT_EQ(bindata_hdl_getChunk(2, &untouched), 0xFFFFFFFFu);
    EXPECT_EQ(bindata_hdl_getChunk(-1, &untouched), 0xFFFFFFFFu);
    EXPECT_EQ(untouched, nullptr);
    const struct {
        int32_t offset;
        const char* text;  // nullptr: no text
    } rows[] = {{0, "ab"},     {1, "b"},     {2, ""}, {3, "cdef"}, {8, nullptr} /* "gh" runs out */,
                {10, nullptr}, {-1, nullptr}};
    for (const auto& r : rows) {
        char* t = bindata_hdl_getResource(r.offset);
        if (r.text == nullptr) {
            EXPECT_EQ(t, nullptr) << r.offset;
        } else {
            ASSERT_NE(t, nullptr) << r.offset;
            EXPECT_STREQ(t, r.text);
        }
        // The caller owns the returned text; freeing a null result does nothing.
        std::free(t);
    }
    bindata_hdl_unload();
    // -1 means nothing is loaded, whereas 0 is a loaded configuration without chunks.
    EXPECT_EQ(bindata_hdl_entryCnt(), -1);
    EXPECT_EQ(bindata_hdl_resourceLen(), 0);
    EXPECT_EQ(bindata_hdl_getResource(0), nullptr);
}

TEST(Bindata, NoChunksServesNothing) {
    ASSERT_EQ(bindata_hdl_load(write(file(16, {}, 0)).c_str()), 1);
    EXPECT_EQ(bindata_hdl_entryCnt(), 0);
    EXPECT_EQ(bindata_hdl_getChunk(0, nullptr), 0xFFFFFFFFu);
}

}  // namespace
