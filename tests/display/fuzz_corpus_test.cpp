// The fuzz corpora of the run-length decoder and the packed configuration, replayed through the
// fuzz targets' own entry functions.
#define DL_FUZZ_REPLAY 1
#include "fuzz/bindata_fuzz.cpp"
#include "fuzz/scrndrv_rle_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Counts {
    int files = 0, accepted = 0;
};

// Feeds each file of the corpus directory to one entry function. A negative result fails the test
// and names the file, zero counts the file as read but not accepted, and a positive result counts
// it as accepted.
Counts replay(const char* corpus, int (*one)(const uint8_t*, size_t)) {
    Counts c;
    for (const auto& e : fs::directory_iterator(fs::path(DL_SOURCE_DIR) / "fuzz/corpus" / corpus)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
        const int r = one(bytes.data(), bytes.size());
        EXPECT_GE(r, 0) << e.path();
        ++c.files;
        c.accepted += r > 0;
    }
    return c;
}

TEST(FuzzCorpus, RunLengthDecoder) {
    const Counts c = replay("scrndrv_rle", scrndrvRleFuzzOne);
    // The lower bounds keep a missing or shrunken corpus from passing unnoticed.
    EXPECT_GE(c.files, 5);
    EXPECT_GE(c.accepted, 3);  // the valid seeds decode
    // At least one seed must be refused, so a decoder that accepts everything fails here.
    EXPECT_LT(c.accepted, c.files);
}

TEST(FuzzCorpus, PackedConfiguration) {
    const Counts c = replay("bindata", bindataFuzzOne);
    EXPECT_GE(c.files, 4);
    EXPECT_GE(c.accepted, 3);
    EXPECT_LT(c.accepted, c.files);
}

}  // namespace
