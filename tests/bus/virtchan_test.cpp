// The virtual channel archive: an archive written by an independent writer (Python with
// python3-cryptography and zlib) for the dataset's EPK and a test key is read by the list task,
// its channels are registered, and damaged or crafted archives are refused without a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bus/meas_man.h"
#include "bus/meas_man_test_seams.h"
#include "bus/meascalinfo.h"
#include "bus/meascalinfo_virtchan.h"
#include "bus/unzip_decr.h"
#include "frame/appl_param.h"
#include "frame/seram.h"
#include "frame/xml_error.h"
#include "tests/frame/nvram_unit_root.h"

// The archive MAC must be compared in constant time; this binary's own CRYPTO_memcmp (which
// takes the place of the library's) counts the calls.
std::atomic<int> g_constantTimeCompares{0};
// Being defined with C linkage in the test binary, this definition is the one the archive code
// ends up calling. It must keep the library's contract, zero for equal buffers and non-zero
// otherwise, because the archive's acceptance depends on the result.
extern "C" int CRYPTO_memcmp(const void* a, const void* b, size_t n) {
    g_constantTimeCompares++;
    // The volatile reads and the loop without an early exit keep the run time independent of where
    // the buffers differ.
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    // Differences are gathered with OR, so a later equal byte cannot clear an earlier mismatch:
    // 0x12 against 0x13 leaves 1 in d to the end.
    unsigned char d = 0;
    for (size_t i = 0; i < n; ++i)
        d |= x[i] ^ y[i];
    return d;
}

namespace {

// 44 is 0x2C, the top byte of the addresses this station owns in the lists below. An RVTChannels
// entry at 2D041008 therefore belongs to another station.
constexpr uint8_t OWN = 44;
// The writer script gets these same four values on its command line, so both sides derive the same
// password. A change here reaches both without further edits.
const UnzipKeyMaterial kTestKey = {"test-key-0123456", 77, 5, 0x7F};

std::string archivePath() {
    return testUnitRoot() + "/cfg/channels.zip";
}

// Writes the archive of this list through the Python writer; extra: its further options.
void writeArchive(const std::string& xml, const std::string& extra = "") {
    const std::string xmlPath = testUnitRoot() + "/channels_src.xml";
    std::ofstream(xmlPath) << xml;
    // Paths, key and EPK go through the shell between single quotes, so none of them may contain a
    // single quote.
    const std::string cmd = std::string("/usr/bin/python3 ") + DL_SOURCE_DIR +
                            "/tests/bus/fixtures/make_channels_zip.py '" + archivePath() + "' '" +
                            xmlPath + "' '" + kTestKey.key + "' " +
                            std::to_string(kTestKey.iterations) + " " +
                            std::to_string(kTestKey.addend) + " " + std::to_string(kTestKey.mask) +
                            " '" + seramGetEPKPtr() + "' " + extra;
    // A fatal assertion in a helper leaves the helper alone; the calling test goes on and has to
    // notice a missing archive by its own checks.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(f), {}};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& b) {
    // Opening for output truncates the file, so a shortened archive keeps no tail of the longer
    // one written before it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Stores v in the little-endian order of ZIP header fields: 100000 is 0x000186A0 and becomes A0 86
// 01 00. The four bytes from at must already exist in b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

class VirtChan : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        app_pid = OWN;
        ASSERT_EQ(meascalinfo_init(), 1);
    }
    void SetUp() override {
        // Set again before each test, since the tests of this binary also install other key
        // material or none.
        unzip_setKeyMaterial(&kTestKey);
        meas_man_resetForTest();
        meas_man_CanIO_initialized();
        SyslogCapture::reset();
    }
    void TearDown() override { std::remove(archivePath().c_str()); }
    // The task's run; its log.
    std::vector<std::string> runTask() {
        // Clearing the log first ties the returned lines to this run, which matters where one test
        // runs the task many times.
        SyslogCapture::reset();
        meascalinfo_virtchan_task();
        EXPECT_TRUE(meas_man_ready()) << "the end of registration is always reported";
        return SyslogCapture::texts();
    }
};

TEST_F(VirtChan, ArchiveOfTheIndependentWriterIsRegistered) {
    writeArchive(R"(<?xml version="1.0"?>
<ChannelList>
  <RVTChannels>
    <Channel type="FLOAT" adr="2C041000" mask="0" a="0" b="2" c="10" d="0" e="0" f="4" name="vc_speed"/>
    <Channel type="BOOL" adr="2C041004" name="vc_flag"/>
    <Channel adr="2D041008" name="vc_foreign"/>
  </RVTChannels>
  <Other><Channel name="vc_not_in_a_group"/></Other>
  <MasterChannels name="ABS">
    <Channel type="SINT16" adr="2F000010" mask="FF00" b="1" c="0" f="1" name="vc_master"/>
  </MasterChannels>
</ChannelList>)");
    const auto log = runTask();
    EXPECT_TRUE(logHas(log, "unzip_decr(): sucessfully decrypted and unzipped cfg:/channels.zip"));
    // zlib reports the end of the deflate stream: the warning, and the text is taken all the same.
    EXPECT_EQ(logCount(log, "unzip_decr(): zlib unexpected end of stream"), 1);
    EXPECT_TRUE(logHas(log,
                       "meascalinfo_virtchan_task(): virtual channel (vc_foreign)has external "
                       "address (0x2D041008), ignored..."));
    // Three of the five channels can be looked up afterwards, yet the log says 4: the number is
    // not the count of registered channels.
    EXPECT_TRUE(
        logHas(log, "meascalinfo_virtchan_task: found 4 virtual channels, measurement activate"));
    const meascalinfo_t* speed = meascalinfo_getInfo("vc_speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->pAdr, 0x2C041000u);
    EXPECT_EQ(speed->dType, 6u);
    EXPECT_EQ(speed->dLength, 1u);
    // The expected values follow from the attributes as b/f and c/f: 2/4 gives the factor 0.5 and
    // 10/4 the offset 2.5.
    EXPECT_EQ(speed->sens, 0.5f);
    EXPECT_EQ(speed->offset, 2.5f);
    const meascalinfo_t* flag = meascalinfo_getInfo("vc_flag");
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->dType, 0u);   // BOOL counts as UINT8
    EXPECT_EQ(flag->sens, 0.5f);  // the previous element's coefficients
    EXPECT_EQ(meascalinfo_getInfo("vc_foreign"), nullptr);
    EXPECT_EQ(meascalinfo_getInfo("vc_not_in_a_group"), nullptr);
    const meascalinfo_t* master = meascalinfo_getInfo("vc_master");
    ASSERT_NE(master, nullptr);
    // The top byte 0x2F is not this station's 0x2C, but in a MasterChannels group the channel is
    // taken all the same.
    EXPECT_EQ(master->pAdr, 0x2F000010u);
    // The mask attribute is read as hexadecimal without a prefix, like adr.
    EXPECT_EQ(master->bitmask, 0xFF00u);
    for (const auto& t : log) {
        EXPECT_EQ(t.find(kTestKey.key), std::string::npos) << "no key text in the log: " << t;
    }
}

TEST_F(VirtChan, DamagedArchivesAreRefused) {
    // The channel has an address of this station, so it would be registered if any of the damaged
    // archives got through.
    const std::string list =
        R"(<ChannelList><RVTChannels><Channel adr="2C000000" name="vc_never"/></RVTChannels></ChannelList>)";
    writeArchive(list);
    const std::vector<uint8_t> good = readFile(archivePath());
    // The edits below write at fixed offsets up to 51 and count back from the end; the size check
    // keeps them inside the buffer.
    ASSERT_GT(good.size(), 80u);
    struct Case {
        const char* what;
        void (*edit)(std::vector<uint8_t>&);
        const char* message;
    };
    // Offsets are those of a ZIP local header: version at 4, compressed and uncompressed size at
    // 18 and 22, extra field length at 28. The fixed part takes 30 bytes and the file name 12, so
    // the extra field starts at 42 with its id, the vendor at +6, the strength at +8 and the
    // method at +9. Fields are little-endian, hence 0x51 in byte 0 reads as 0x04034B51.
    const Case cases[] = {
        {"signature", [](std::vector<uint8_t>& b) { b[0] = 0x51; },
         "unzip_decr(): wrong local header 0x04034B51"},
        {"version", [](std::vector<uint8_t>& b) { b[4] = 21; },
         "unzip_decr(): too high version needed to extract 21"},
        {"compressed size 10", [](std::vector<uint8_t>& b) { put32(b, 18, 10); },
         "unzip_decr(): data read error compressed size 10"},
        {"compressed size beyond the file", [](std::vector<uint8_t>& b) { put32(b, 18, 100000); },
         "unzip_decr(): data read error compressed size 100000"},
        {"uncompressed size 0xFFFFFFFF", [](std::vector<uint8_t>& b) { put32(b, 22, 0xFFFFFFFFu); },
         "unzip_decr(): out of memory, compressed size"},
        {"extra field header", [](std::vector<uint8_t>& b) { b[30 + 12] = 0x02; },
         "unzip_decr(): wrong extra field header 0x9902"},
        {"extra field shorter than the AES field", [](std::vector<uint8_t>& b) { b[28] = 5; },
         "unzip_decr(): wrong extra field header"},
        {"vendor", [](std::vector<uint8_t>& b) { b[30 + 12 + 6] = 0x46; },
         "unzip_decr(): wrong extra field header 0x4546"},
        {"strength", [](std::vector<uint8_t>& b) { b[30 + 12 + 8] = 3; },
         "unzip_decr(): wrong AES encryption depth 3"},
        {"method", [](std::vector<uint8_t>& b) { b[30 + 12 + 9] = 0; },
         "unzip_decr(): compression algo 0"},
        {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(20); },
         "unzip_decr(): unexpect header of zip file"},
        {"cut in the data", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); },
         "unzip_decr(): data read error compressed size"},
        {"tampered byte", [](std::vector<uint8_t>& b) { b[b.size() - 14] ^= 0x10; },
         "unzip_decr(): auth_code incorrect"},
    };
    for (const Case& c : cases) {
        // Every case starts from the intact bytes, so a refusal can come from its own edit alone.
        std::vector<uint8_t> b = good;
        c.edit(b);
        writeFile(archivePath(), b);
        const auto log = runTask();
        EXPECT_TRUE(logHas(log, c.message)) << c.what;
        EXPECT_TRUE(logHas(log,
                           "meascalinfo_virtchan_task: cfg:/channels.zip not correct, no "
                           "virtual channels registered"))
            << c.what;
    }
    // The tampered archive's MAC went through the constant-time compare.
    g_constantTimeCompares = 0;
    std::vector<uint8_t> tampered = good;
    // The encrypted data ends with a 10-byte authentication code, so the byte 14 from the end is
    // ciphertext. The code itself stays intact and no longer fits.
    tampered[tampered.size() - 14] ^= 0x10;
    writeFile(archivePath(), tampered);
    EXPECT_TRUE(logHas(runTask(), "unzip_decr(): auth_code incorrect"));
    // A lower bound is enough, because the crypto library may call the function for its own
    // purposes too.
    EXPECT_GE(g_constantTimeCompares.load(), 1);
    // Another key material gives another password.
    writeFile(archivePath(), good);
    UnzipKeyMaterial other = kTestKey;
    // One changed character of the key is enough to make the untouched archive fail.
    other.key[0] = 'X';
    unzip_setKeyMaterial(&other);
    EXPECT_TRUE(logHas(runTask(), "unzip_decr(): auth_code incorrect"));
    // Without key material no password can be made, and the run ends in the same message as with a
    // wrong key.
    unzip_setKeyMaterial(nullptr);
    EXPECT_TRUE(logHas(runTask(), "unzip_decr(): auth_code incorrect"));
    EXPECT_EQ(meascalinfo_getInfo("vc_never"), nullptr);
    std::remove(archivePath().c_str());
    EXPECT_TRUE(logHas(runTask(), "unzip_decr(): file not found : cfg:/channels.zip"));
}

TEST_F(VirtChan, ListShapes) {
    struct Case {
        const char* xml;
        const char* message;
    };
    // The runs share one registration state, but the number in the log is per list: 0 for the
    // empty one, then 1. The last list fails on its type LONG.
    const Case cases[] = {
        {"<ChannelList></ChannelList>",
         "meascalinfo_virtchan_task: found 0 virtual channels, measurement activate"},
        {"<ChannelList><MasterChannels><Channel adr=\"1\" name=\"vc_s1\">"
         "<Inner/></Channel></MasterChannels></ChannelList>",
         "meascalinfo_virtchan_task: found 1 virtual channels, measurement activate"},
        // The list must be the root: an enclosing element's end tag is refused.
        {"<a><ChannelList></ChannelList></a>",
         "meascalinfo_virtchan_task(): exception thrown unexpected tag close"},
        {"<a x=\"1\"><ChannelList/></a>",
         "meascalinfo_virtchan_task(): exception thrown unexpected tag close"},
        {"<ChannelList><MasterChannels><Channel type=\"LONG\" name=\"vc_bad\"/></MasterChannels>"
         "</ChannelList>",
         "meascalinfo_virtchan_task(): exception thrown"},
    };
    for (const Case& c : cases) {
        writeArchive(c.xml);
        const auto log = runTask();
        EXPECT_TRUE(logHas(log, c.message)) << c.xml;
    }
    // Looked up after three more lists have failed: an exception in a later run does not take away
    // what an earlier one registered.
    EXPECT_NE(meascalinfo_getInfo("vc_s1"), nullptr);
    EXPECT_EQ(meascalinfo_getInfo("vc_bad"), nullptr);
}

// The key file: taken only while group and others can neither read nor write it.
TEST(VirtChanKeyFile, OpenToGroupOrOthersIsRefused) {
    const std::string path = testUnitRoot() + "/channels.key";
    struct Case {
        mode_t mode;
        bool taken;
    } const cases[] = {{0600, true},  {0400, true},  {0640, false},
                       {0604, false}, {0620, false}, {0666, false}};
    for (const Case& c : cases) {
        // Material loaded by the previous case would otherwise still yield a password and hide a
        // refusal.
        unzip_setKeyMaterial(nullptr);
        // The first line is the key, the second the iterations, addend and mask in decimal, 127
        // being 0x7F. The text is the same in all cases, so it does not matter whether a file left
        // at 0400 can be rewritten.
        std::ofstream(path) << "test-key-0123456\n77 5 127\n";
        // The mode is set explicitly because the one given at creation depends on the umask.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        setenv("UNIT_CHANNELS_KEY_FILE", path.c_str(), 1);
        SyslogCapture::reset();
        EXPECT_EQ(unzip_loadKeyMaterial(), c.taken) << std::oct << c.mode;
        // Sixteen characters and the terminating zero; the size passed on counts the characters
        // alone.
        char pwd[17];
        EXPECT_EQ(get_unzip_pwd_epk("KLV11_BASE_0633", pwd, 16), c.taken ? 0 : -1);
        EXPECT_EQ(logHas(SyslogCapture::texts(), "is open to group or others"), !c.taken)
            << std::oct << c.mode;
    }
    // The environment belongs to the whole process, so the variable must not outlast this test.
    unsetenv("UNIT_CHANNELS_KEY_FILE");
    unzip_setKeyMaterial(nullptr);
    std::remove(path.c_str());
}

TEST(VirtChanPassword, PrintableAndBoundToTheEpk) {
    unzip_setKeyMaterial(&kTestKey);
    char a[17], b[17];
    ASSERT_EQ(get_unzip_pwd_epk("KLV11_BASE_0633", a, 16), 0);
    // The two EPKs differ in their last digit alone, which must be enough for another password.
    ASSERT_EQ(get_unzip_pwd_epk("KLV11_BASE_0634", b, 16), 0);
    EXPECT_EQ(strlen(a), 16u);
    EXPECT_NE(std::string(a), std::string(b));
    for (char ch : std::string(a)) {
        EXPECT_GE(ch, 32);
        EXPECT_LE(ch, 126);
    }
    unzip_setKeyMaterial(nullptr);
    EXPECT_EQ(get_unzip_pwd_epk("KLV11_BASE_0633", a, 16), -1);
}

}  // namespace
