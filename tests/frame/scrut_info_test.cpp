// Scrutineering data ID: the RFC 3174-shaped SHA-1, the include list built from the
// exclusions, the digest against Python's hashlib over the same bytes, and the file checked by
// xmllint.
#include "frame/scrut_info.h"
#include "frame/scrut_info_test_seams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "frame/cal_layout.h"
#include "frame/cipher.h"
#include "frame/seram.h"
#include "platform/kernel/drive_map.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Checks the scrutineering DataID, a SHA-1 over those payload bytes of the active page that no
// exclusion covers. Exclusions are collected as address and length, turned into a list of include
// ranges, hashed in that order and printed as five groups of hex digits. These lists and the page
// selection are shared by the program, so the fixture empties the exclusions, selects the
// reference page and fills in the defaults before each test. P is the payload size, where the
// include ranges must end. Published digests, a second SHA-1 and Python's hashlib serve as
// independent results.
constexpr uint32_t P = SERAM_PAYLOAD_SIZE;

std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Feeds the text repeat times into one context, so the digest also depends on the state carried
// from one input call to the next.
std::string sha1Of(const std::string& text, unsigned repeat = 1) {
    SHA1Context c;
    EXPECT_EQ(SHA1Reset(&c), shaSuccess);
    for (unsigned i = 0; i < repeat; ++i) {
        EXPECT_EQ(SHA1Input(&c, reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<unsigned>(text.size())),
                  shaSuccess);
    }
    uint8_t d[20];
    EXPECT_EQ(SHA1Result(&c, d), shaSuccess);
    return hex(d, 20);
}

// The output is read to its end before pclose, so the child cannot block on a full pipe. The
// status is the wait status, where 0 means exit code 0, or -1 when the command could not be
// started.
std::string runCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    *status = ::pclose(p);
    return out;
}

// Exclusions are added by process address, while the include list holds offsets from the page
// start. This turns a payload offset into its address on the reference page.
uintptr_t refAddr(uint32_t offset) {
    return reinterpret_cast<uintptr_t>(seramArea + SERAM_REF_START + offset);
}

// Only the first includeIndexWrite entries are valid. They are copied because the next generation
// rewrites the list.
std::vector<ParameterInfo> includes() {
    return std::vector<ParameterInfo>(includeList, includeList + includeIndexWrite);
}

class ScrutInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        seramTamperProofReset();
        seramSetRefpageActive();
        calLayoutFillDefaults(seramArea);
        SyslogCapture::reset();
    }
};

TEST(Sha1Rfc3174, KnownDigestsAndErrors) {
    EXPECT_EQ(sha1Of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million calls with one byte each check the buffering of partial blocks and the length
    // count.
    EXPECT_EQ(sha1Of("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1Of("0123456701234567012345670123456701234567012345670123456701234567", 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
    EXPECT_EQ(sha1Of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Every length around the block edges gives what the streaming SHA-1 gives.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    // Lengths 0 to 299 cross several 64-byte blocks. SHA-1 padding needs at least 9 bytes, so 55
    // bytes still fit one block and 56 need a second.
    for (unsigned n = 0; n < data.size(); ++n) {
        SHA1Context c;
        SHA1Reset(&c);
        SHA1Input(&c, data.data(), n);
        uint8_t a[20], b[20];
        SHA1Result(&c, a);
        SHA1(b, data.data(), n);
        ASSERT_EQ(hex(a, 20), hex(b, 20)) << n;
    }
    SHA1Context c;
    uint8_t d[20];
    EXPECT_EQ(SHA1Reset(nullptr), shaNull);
    EXPECT_EQ(SHA1Result(nullptr, d), shaNull);
    SHA1Reset(&c);
    EXPECT_EQ(SHA1Input(&c, nullptr, 3), shaNull);
    // Taking the result closes the context. Input after that is refused, and the error stays in
    // the context, so the next result call reports it too.
    SHA1Result(&c, d);
    const uint8_t x = 1;
    EXPECT_EQ(SHA1Input(&c, &x, 1), shaStateError);
    EXPECT_EQ(SHA1Result(&c, d), shaStateError);
}

TEST(ScrutText, GroupsReadLittleEndian) {
    SHA1Context c;
    SHA1Reset(&c);
    SHA1Input(&c, reinterpret_cast<const uint8_t*>("abc"), 3);
    uint8_t d[20];
    SHA1Result(&c, d);
    // Five groups of 8 digits, four dashes and the terminator make 45 characters.
    char text[45];
    scrut_dataIdText(d, text);
    // The digest starts with the bytes a9 99 3e 36, which read as a little-endian word give
    // 363E99A9.
    EXPECT_STREQ(text, "363E99A9-6A810647-71253EBA-6CC25078-9DD8D09C");
}

TEST_F(ScrutInfo, IncludeListIsTheComplementOfTheExclusions) {
    // Ranges are pairs of offset and length. In the overlapping case 100..149 and 140..159 merge
    // into 100..159 and byte 200 is cut alone, which leaves 0..99, 160..199 and everything from
    // 201 on. The list has to come out sorted and without empty ranges, whatever the order of the
    // exclusions.
    struct Case {
        const char* what;
        std::vector<ParameterInfo> exclusions;
        std::vector<ParameterInfo> includes;
    } cases[] = {
        {"none", {}, {{0, P}}},
        {"adjacent", {{100, 16}, {116, 16}}, {{0, 100}, {132, P - 132}}},
        {"unsorted", {{116, 16}, {100, 16}}, {{0, 100}, {132, P - 132}}},
        {"ending at the payload end", {{P - 8, 8}}, {{0, P - 8}}},
        {"at the start", {{0, 4}}, {{4, P - 4}}},
        {"nested inside another", {{100, 50}, {110, 10}}, {{0, 100}, {150, P - 150}}},
        {"overlapping", {{100, 50}, {140, 20}, {200, 1}}, {{0, 100}, {160, 40}, {201, P - 201}}},
        {"after the payload", {{P + 2, 2}}, {{0, P}}},
        {"across the payload end", {{P - 4, 16}}, {{0, P - 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exclusions add up until a reset, so each case starts from an empty list.
        seramTamperProofReset();
        for (const ParameterInfo& x : c.exclusions) {
            // An entry beyond the payload but still on the page is accepted here and then cuts
            // nothing. One across the payload end cuts only the part inside.
            seramTamperProofAddEntry(x.length, refAddr(x.offset), 1);
        }
        seramTamperProofGenerateIncludeList();
        const auto got = includes();
        ASSERT_EQ(got.size(), c.includes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.includes[i].offset) << i;
            EXPECT_EQ(got[i].length, c.includes[i].length) << i;
        }
    }
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "Initialized ecu-s in "));
}

TEST_F(ScrutInfo, BadExclusionsAreRefused) {
    // The three refused entries start one byte before the page, run 8 bytes past its end, and have
    // no length. The last argument only identifies the entry in the log.
    seramTamperProofAddEntry(16, refAddr(0) - 1, 7);
    seramTamperProofAddEntry(16, refAddr(SERAM_PAGE_SIZE - 8), 8);
    seramTamperProofAddEntry(0, refAddr(100), 9);
    EXPECT_EQ(excludeIndexWrite, 0u);
    const auto log = SyslogCapture::texts();
    EXPECT_TRUE(logHas(log, "is not in the SERAM range. Port Index in simulink model is: 7"));
    EXPECT_TRUE(logHas(log, "is not in the SERAM range. Port Index in simulink model is: 8"));
    EXPECT_TRUE(
        logHas(log, "Passed parameter has lenght zero. Port Index in simulink model is: 9"));
}

TEST_F(ScrutInfo, AFullExcludeListGivesOneMoreIncludeRange) {
    // Single bytes at the odd offsets 1, 3, 5 and so on leave one included byte between
    // neighbours, so no two exclusions merge. The last five find the list full and are dropped.
    for (uint32_t i = 0; i < SCRUT_EXCLUDE_MAX + 5; ++i) {
        seramTamperProofAddEntry(1, refAddr(1 + 2 * i), 0);
    }
    EXPECT_EQ(excludeIndexWrite, SCRUT_EXCLUDE_MAX);
    seramTamperProofGenerateIncludeList();
    ASSERT_EQ(includeIndexWrite, SCRUT_INCLUDE_MAX);
    EXPECT_EQ(includeList[0].offset, 0u);
    // The last exclusion kept lies at 2 * SCRUT_EXCLUDE_MAX - 1, so the final include range starts
    // one byte later and runs to the payload end.
    EXPECT_EQ(includeList[SCRUT_INCLUDE_MAX - 1].offset, 2 * SCRUT_EXCLUDE_MAX);
    EXPECT_EQ(includeList[SCRUT_INCLUDE_MAX - 1].length, P - 2 * SCRUT_EXCLUDE_MAX);
}

TEST_F(ScrutInfo, DataIdFollowsIncludedBytesOnly) {
    uint8_t a[20], b[20], c[20];
    seramTamperProofSetDefaultExclude();  // added once, not again by the request
    ASSERT_EQ(seramTamperProofGetDataID(a), 0);
    EXPECT_EQ(excludeIndexWrite, 6u);
    std::memcpy(cal_CARID(), "CAR 77", 7);  // a default exclusion
    ASSERT_EQ(seramTamperProofGetDataID(b), 0);
    EXPECT_EQ(hex(a, 20), hex(b, 20));
    // Flipping a bit changes the value whatever the default is.
    cal_SIMU8_1() ^= 0x01;  // an included parameter
    ASSERT_EQ(seramTamperProofGetDataID(c), 0);
    EXPECT_NE(hex(a, 20), hex(c, 20));
    // The active page counts: the working page with the same content gives the same digest.
    std::memcpy(seramArea + SERAM_WORK_START, seramArea, SERAM_PAGE_SIZE);
    // The copied working page includes the flipped bit, so its digest must equal c and not a.
    seramSetWorkpageActive();
    uint8_t w[20];
    ASSERT_EQ(seramTamperProofGetDataID(w), 0);
    EXPECT_EQ(hex(w, 20), hex(c, 20));
    seramSetRefpageActive();
}

// The file the shell command writes: well-formed XML whose DataID is Python's SHA-1 over the
// include ranges of the active page.
TEST_F(ScrutInfo, FileHoldsTheDataIdOfPython) {
    cal_SIMU16_3() = 0x1234;
    PrintCapture out;
    // The test adds no exclusions itself. The two include ranges checked below show that the
    // command brings in the default ones.
    ASSERT_EQ(cmdFuncGetScrutInfo(1, nullptr), 0);
    const std::string file = driveResolve("c:/qorm/upload/scrutineering.xml");
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the file.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                         "<Scrutineering Comment=\"\" Version=\"1.0\">\n  <Values>\n      <DataID>",
                         0),
              0u);
    int st = 0;
    runCommand("xmllint --noout '" + file + "' 2>&1", &st);
    EXPECT_EQ(st, 0);
    // The page payload and the include ranges for the oracle.
    char dir[] = "/tmp/dl_scrut_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pageFile = std::string(dir) + "/page.bin";
    {
        // The inner block closes the stream, so the page is completely on disk before Python reads
        // it.
        std::ofstream p(pageFile, std::ios::binary);
        p.write(reinterpret_cast<const char*>(seramGetActivePage()), P);
    }
    std::string ranges;
    // The ranges become offset:length arguments. They fit the page file because both count from
    // the start of the active page.
    for (const ParameterInfo& r : includes()) {
        ranges += " " + std::to_string(r.offset) + ":" + std::to_string(r.length);
    }
    // Python hashes the slices in list order, reads the digest as five little-endian words and
    // prints them in upper-case hex joined by dashes, the same form as scrut_dataIdText.
    const std::string py =
        "python3 -c 'import sys,hashlib,struct\n"
        "d=open(sys.argv[1],\"rb\").read()\n"
        "h=hashlib.sha1()\n"
        "[h.update(d[int(o):int(o)+int(n)]) for o,n in (r.split(\":\") for r in sys.argv[2:])]\n"
        "g=struct.unpack(\"<5I\",h.digest())\n"
        "print(\"-\".join(\"%08X\"%x for x in g))' " +
        pageFile + ranges;
    std::string want = runCommand(py, &st);
    ASSERT_EQ(st, 0) << want;
    while (!want.empty() && want.back() == '\n')
        want.pop_back();
    // The six default exclusions lie back to back: the identification before, the rest after.
    ASSERT_EQ(includes().size(), 2u);
    // The last default exclusion is the 128-byte comment field, so the second include range starts
    // right behind it.
    EXPECT_EQ(includes()[1].offset, CALVA_DATASET_COMMENT4 + 128);
    EXPECT_NE(text.find("<DataID>" + want + "</DataID>"), std::string::npos) << text << want;
    EXPECT_NE(out.text().find("DataID: " + want + "\n"), std::string::npos);
    EXPECT_NE(out.text().find("Scrutineering information written successfully\n"),
              std::string::npos);
    std::remove(pageFile.c_str());
    ::rmdir(dir);
}

}  // namespace
