// Replays the corpora of the logging configuration fuzz targets through their entry functions,
// so that every input the fuzzers keep stays a normal test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define DL_FUZZ_REPLAY
#include "fuzz/meas_cfg_dat_fuzz.cpp"
#include "fuzz/meas_cfg_xml_fuzz.cpp"
#include "tests/frame/syslog_capture.h"

namespace {

void replay(const char* corpus, int (*entry)(const uint8_t*, size_t)) {
    SyslogCapture::startService();
    const std::filesystem::path dir = std::filesystem::path(DL_SOURCE_DIR) / "fuzz/corpus" / corpus;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(entry(data.data(), data.size()), 0);
        SyslogCapture::drain();
        ++n;
    }
    EXPECT_GT(n, 0);
}

TEST(MeasCfgFuzzCorpus, Xml) {
    replay("meas_cfg_xml", measCfgXmlFuzz);
}

TEST(MeasCfgFuzzCorpus, Dat) {
    replay("meas_cfg_dat", measCfgDatFuzz);
}

}  // namespace
