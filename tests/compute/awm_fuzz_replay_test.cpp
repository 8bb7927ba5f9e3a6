// The corpora of the computed channels' fuzz targets, replayed through the targets' own entry
// functions in the ordinary build, so that what fuzzing found stays found.
#define AWM_FUZZ_NO_ENTRY
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/awm_chain_fuzz.cpp"
#include "fuzz/awm_formula_fuzz.cpp"
#include "tests/frame/syslog_capture.h"

namespace {

std::vector<std::vector<uint8_t>> corpus(const char* name) {
    std::vector<std::vector<uint8_t>> out;
    const std::filesystem::path dir = std::filesystem::path(DL_SOURCE_DIR) / "fuzz/corpus" / name;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(AwmFuzzCorpus, ChainValidation) {
    SyslogCapture::startService();
    const auto files = corpus("awm_chain");
    EXPECT_GE(files.size(), 8u);
    for (const auto& f : files)
        awmChainFuzzOne(f.data(), f.size());
}

TEST(AwmFuzzCorpus, FormulaTokenLists) {
    const auto files = corpus("awm_formula");
    EXPECT_GE(files.size(), 7u);
    for (const auto& f : files)
        awmFormulaFuzzOne(f.data(), f.size());
}

}  // namespace
