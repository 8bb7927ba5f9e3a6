// The widget descriptions tied together: the committed default archive ("display.tar") and
// packed model ("optim.hmapp") are what the configuration tool makes from the description today,
// and the chunks of a packed configuration have the sizes the widgets' C++ chunk tables read
// (every field of those tables inside the chunk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "display/widgets/label.h"
#include "display/widgets/value_box.h"
#include "display/widgets/widget.h"

namespace fs = std::filesystem;

namespace {

// Runs the Python configuration tool as a child process on the dashboard description and examines
// the files it leaves in a scratch directory. One test compares them byte by byte with the
// committed ones. The other reads the packed binary's offset table, finds each chunk's template in
// the page description, and compares the distance between offsets with the widget's layout. Both
// need python3 and the source tree at DL_SOURCE_DIR.
const std::string kSource = DL_SOURCE_DIR;

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The tool run on the default description; its exit status.
int dispcfg(const std::string& args) {
    // The quotes keep a source path with spaces in one piece; callers quote their own paths in the
    // same way.
    const std::string cmd = "python3 '" + kSource + "/tools/dispcfg.py' " + args + " 2>&1";
    return std::system(cmd.c_str());
}

class Description : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test programs running side by side out of each other's
        // directory, and the removal clears what an earlier process with the same number left.
        dir_ = fs::temp_directory_path() / ("dispdesc_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "romfs");
        // The tool writes the model beside the script it takes from there.
        fs::copy(kSource + "/config/default/romfs/display", dir_ / "romfs" / "display",
                 fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(Description, CommittedArchiveAndModelAreWhatTheToolMakes) {
    ASSERT_EQ(0, dispcfg("'" + kSource + "/config/display/dashboard.txt' '" +
                         (dir_ / "display.tar").string() + "' '" +
                         (dir_ / "romfs" / "display").string() + "'"));
    EXPECT_EQ(readFile(dir_ / "display.tar"), readFile(kSource + "/config/default/cfg/display.tar"))
        << "config/default/cfg/display.tar is not what tools/dispcfg.py makes (README: the "
           "command)";
    EXPECT_EQ(readFile(dir_ / "romfs" / "display" / "optim.hmapp"),
              readFile(kSource + "/config/default/romfs/display/optim.hmapp"));
}

// Each byte goes through uint8_t first: a plain char may be signed, and a byte from 0x80 up would
// then fill the higher bits with ones. The caller makes sure that four bytes are there.
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Kinds not named here count as four bytes, so a new narrower kind needs its own case.
uint32_t fieldBytes(widget::Kind k) {
    switch (k) {
        case widget::Kind::U8:
            return 1;
        case widget::Kind::S16:
            return 2;
        default:
            return 4;
    }
}

TEST_F(Description, PackedChunksHaveTheSizesTheWidgetsRead) {
    const fs::path out = dir_ / "cfg";
    fs::create_directories(out);
    ASSERT_EQ(0, dispcfg("--packed '" + kSource + "/config/display/dashboard.txt' '" +
                         out.string() + "'"));
    const std::string bin = readFile(out / "display.bin");
    // The header words are read next, so a shorter file must end the test here.
    ASSERT_GE(bin.size(), 16u);
    const uint32_t length = le32(bin, 0), count = le32(bin, 4), texts = le32(bin, 8);
    ASSERT_EQ(length, bin.size());
    // The template of each chunk number, from the page description beside it.
    const std::string xml = readFile(out / "display.xml");
    std::map<uint32_t, std::string> templ;
    // The body match is lazy and stops at the nearest closing tag, so one control does not swallow
    // the next.
    const std::regex control(R"re(template="([A-Za-z]+)"[^>]*>([\s\S]*?)</Control>)re");
    const std::regex cfg(R"re(<Var name="cfg" type="SINT32" value="([0-9]+)"/>)re");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), control);
         it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[2];
        std::smatch m;
        if (std::regex_search(body, m, cfg))
            templ[static_cast<uint32_t>(std::stoul(m[1]))] = (*it)[1];
    }
    const std::map<std::string, const widget::Layout*> layouts = {{"Value", &basic_box_layout},
                                                                  {"Label", &label_layout}};
    int checked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = le32(bin, 12 + 4 * i);
        // A chunk ends where the next begins. The last one has no successor and ends before the
        // texts and four more bytes: with a length of 1000 and 96 bytes of texts, at 900.
        const uint32_t next = i + 1 < count ? le32(bin, 12 + 4 * (i + 1)) : length - 4 - texts;
        // The cfg numbers in the page description count from 1, the offset table from 0.
        const auto t = templ.find(i + 1);
        ASSERT_NE(t, templ.end()) << "chunk " << i + 1 << " has no control";
        const auto l = layouts.find(t->second);
        if (l == layouts.end())
            continue;
        EXPECT_EQ(next - at, l->second->chunk_size) << t->second << " chunk " << i + 1;
        ++checked;
    }
    // Templates without a layout here are skipped, so this makes sure that enough chunks were
    // really compared.
    EXPECT_GT(checked, 10);
    for (const auto& [name, layout] : layouts) {
        // The end of the field counts, not its start: an S16 at offset 10 needs a chunk of at
        // least 12 bytes.
        for (uint32_t k = 0; k < layout->chunk_count; ++k)
            EXPECT_LE(layout->chunk[k].at + fieldBytes(layout->chunk[k].kind), layout->chunk_size)
                << name << " field " << k;
    }
}

}  // namespace
