// FPGA IP-core identity and version checks, the identity core and the hardware layer start.
#include "frame/fpga_ipcore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/apal.h"
#include "frame/time_base.h"
#include "platform/fpga/fpga_knobs.h"
#include "tests/frame/syslog_capture.h"

namespace {

// Runs the IP-core compatibility check over found ids and versions, then the start of the identity
// core and of the hardware layer, and compares return codes with what was logged or printed. A
// found version holds the dirty flag in bit 31, then the major number, 8 bits of minor, 8 bits of
// patch and 12 bits of hash; only id, major and minor decide. The log, the FPGA knobs and the
// module name strings are shared by the process, so tests clear what they compare.
constexpr uint32_t KL11 = 0x6B6C3131;

class IpCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        fpgaKnobsReset();
        // Comes last, so that records from the service start or the knob reset do not count
        // against a test.
        SyslogCapture::reset();
    }
    void TearDown() override { fpgaKnobsReset(); }
};

TEST_F(IpCoreTest, CompatibilityTable) {
    const struct {
        const char* name;
        uint32_t foundId;
        uint32_t foundVersion;
        // Lacks the 12 hash bits: 0x10000 is compared as 0x10000000, a shift left by 12.
        uint32_t accepted;
        uint8_t ok;
        const char* logged;  // substring of the one record expected, nullptr: none
    } cases[] = {
        {"equal", KL11, 0x10000000, 0x10000, 1, nullptr},
        {"patch ignored", KL11, 0x10005000, 0x10000, 1, nullptr},
        {"hash ignored", KL11, 0x10000FFF, 0x10000, 1, nullptr},
        {"accepted patch ignored", KL11, 0x10000000, 0x100FF, 1, nullptr},
        {"minor differs", KL11, 0x10100000, 0x10000, 0,
         "APAL: Module ID 'kl11': Incompatible version, exp: 10000000, found: 10100000"},
        {"major differs", KL11, 0x20000000, 0x10000, 0, "Incompatible version"},
        {"wrong id", TSYN_ID, 0x10000000, 0x10000, 0,
         "APAL Wrong MODULE ID, exp: 'kl11', found 'TSYN'"},
        {"dirty", KL11, 0x90003ABC, 0x10000, 1,
         "APAL: Module ID 'kl11': is dirty!  ip: 1, Ver 1.00.3 Hash:  ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fpga_IPCoreCompatibilityCheck(c.foundId, KL11, c.foundVersion, c.accepted), c.ok);
        auto recs = SyslogCapture::drain();
        if (c.logged == nullptr) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        // The dirty row passes yet still logs at error priority: in 0x90003ABC bit 31 is the flag,
        // and the rest reads as 1.00.3 with hash ABC.
        EXPECT_EQ(recs[0].priority, LOG_ERR_P);
        EXPECT_NE(recs[0].text.find(c.logged), std::string::npos) << recs[0].text;
        if (c.ok == 0) {
            EXPECT_EQ(recs[0].text.rfind("fpga_IPCoreCompatibilityCheckMult: ", 0), 0u);
        }
    }
}

TEST_F(IpCoreTest, ListOfAcceptedVersionsAndModuleNames) {
    const uint32_t accepted[] = {0x10000, 0x10200, 0x10301, 0};
    // The check appends to these strings, so names left by earlier tests have to go first.
    FPGA_MODULE_NAMES[0][0] = '\0';
    FPGA_MODULE_NAMES[1][0] = '\0';
    // 0x103055A3 is 1.03.05 with hash 5A3 and matches the third entry, 0x10301, because the patch
    // is not compared. String 0 then gains the accepted version and string 1 the found one. The 0
    // entry ends the list.
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(TSYN_ID, TSYN_ID, 0x103055A3, accepted), 1);
    EXPECT_TRUE(SyslogCapture::drain().empty());
    EXPECT_STREQ(FPGA_MODULE_NAMES[0], " TSYN:1.03.01");
    EXPECT_STREQ(FPGA_MODULE_NAMES[1], " TSYN:1.03.05");
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(KL11, KL11, 0x10000123, accepted), 1);
    EXPECT_STREQ(fpga_getIPCoreVersionInfo(0), " TSYN:1.03.01 kl11:1.00.00");
    EXPECT_STREQ(fpga_getIPCoreVersionInfo(1), " TSYN:1.03.05 kl11:1.00.00");

    // No match in the whole list: every comparison's text in one record (cut at 199).
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckMult(TSYN_ID, TSYN_ID, 0x10400000, accepted), 0);
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    const std::string all =
        "fpga_IPCoreCompatibilityCheckMult: "
        "APAL: Module ID 'TSYN': Incompatible version, exp: 10000000, found: 10400000 "
        "APAL: Module ID 'TSYN': Incompatible version, exp: 10200000, found: 10400000 "
        "APAL: Module ID 'TSYN': Incompatible version, exp: 10301000, found: 10400000 ";
    // The prefix has 35 characters and each comparison 77, 266 in all, so the record stops 10
    // characters into the third comparison.
    EXPECT_EQ(texts[0], all.substr(0, 199));
    EXPECT_STREQ(FPGA_MODULE_NAMES[0], " TSYN:1.03.01 kl11:1.00.00");  // unchanged
}

TEST_F(IpCoreTest, CheckIntWritesItsVerdict) {
    char msg[256];
    // This form takes the accepted version already shifted, 0x10000000 instead of 0x10000, and
    // fills the caller's buffer on success too.
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckInt(KL11, KL11, 0x10000123, 0x10000000, msg, sizeof msg),
              1);
    EXPECT_STREQ(msg, "APAL compatibility check OK");
    char small[8];
    EXPECT_EQ(fpga_IPCoreCompatibilityCheckInt(TSYN_ID, KL11, 0, 0x10000000, small, sizeof small),
              0);
    // Seven characters and the terminator: a longer text is cut to the buffer but stays a valid
    // string.
    EXPECT_EQ(strlen(small), 7u);
}

TEST_F(IpCoreTest, BadInfoRequestIsFloodGuarded) {
    for (int i = 0; i < 20; ++i) {
        // Only 0 and 1 select a string. Any other request tried here logs and returns the same
        // pointer as 0.
        EXPECT_EQ(fpga_getIPCoreVersionInfo(2), fpga_getIPCoreVersionInfo(0));
    }
    auto texts = SyslogCapture::texts();
    // The 13 identical messages of one task fold into the first and a summary.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "APAL: Bad Info Request!");
    EXPECT_EQ(texts[1], "Last message repeated 13 times.");
    EXPECT_EQ(texts[2].rfind("Flooding suspicion! Syslogx message 0x", 0), 0u) << texts[2];
}

TEST_F(IpCoreTest, IdentityCore) {
    fpgaKnobEcfv(KL11, 0x10000123, 0x42);
    EXPECT_EQ(ecfv_getID(), KL11);
    EXPECT_EQ(ecfv_getVersion(), 0x10000123u);
    EXPECT_EQ(ecfv_getIdentNumber(), 0x42u);
    EXPECT_EQ(ecfv_init(), 1);
    // Version 1.01 against the accepted 1.00: a differing minor number alone makes the start fail.
    fpgaKnobEcfv(KL11, 0x10100000, 0x42);
    EXPECT_EQ(ecfv_init(), 0);
}

TEST_F(IpCoreTest, ApalInitMapsTheFirstFailure) {
    const struct {
        const char* name;
        uint32_t ecfvVersion;
        uint32_t tsynVersion;
        int code;
        const char* codeName;
    } cases[] = {
        {"all pass", 0x10000123, 0x103005A3, APAL_INIT_OK, nullptr},
        {"identity core", 0x10100000, 0x10400000, APAL_INIT_WRONG_VERSION,
         "APAL_INIT_WRONG_VERSION"},
        {"time-sync core", 0x10000123, 0x10400000, APAL_INIT_TSYN_ERROR, "APAL_INIT_TSYN_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fpgaKnobEcfv(KL11, c.ecfvVersion, 1);
        fpgaKnobTsynIdent(TSYN_ID, c.tsynVersion);
        PrintCapture out;
        SyslogCapture::reset();
        // In the identity core row both versions are bad, so the code returned shows that the
        // identity core is checked before the time-sync core and that the first failure is kept.
        EXPECT_EQ(apalInit(), c.code);
        auto texts = SyslogCapture::texts();
        if (c.codeName == nullptr) {
            EXPECT_EQ(out.text(), "");
            EXPECT_TRUE(texts.empty());
            continue;
        }
        EXPECT_EQ(out.text(),
                  std::string("failed to initialize apal! Return Code: ") + c.codeName + "\n");
        ASSERT_FALSE(texts.empty());
        // Only the last record is compared, as the failing check may log its own text before it.
        EXPECT_EQ(texts.back(),
                  std::string("apalInit() failed! (error code: ") + c.codeName + ")!");
    }
}

TEST(ApalCodes, NamesIndexedByCode) {
    // The codes serve as indexes, so an entry added or dropped in the middle of the table shifts
    // the later names; the samples up to 35 catch that.
    EXPECT_STREQ(apal_err_codes[0], "APAL_INIT_OK");
    EXPECT_STREQ(apal_err_codes[1], "APAL_INIT_WRONG_VERSION");
    EXPECT_STREQ(apal_err_codes[3], "APAL_INIT_ADC_ERROR");
    EXPECT_STREQ(apal_err_codes[6], "APAL_INIT_GPIO_ERROR");
    EXPECT_STREQ(apal_err_codes[9], "APAL_INIT_PWMOUT_ERROR");
    EXPECT_STREQ(apal_err_codes[10], "APAL_INIT_SPI_ERROR");
    EXPECT_STREQ(apal_err_codes[16], "APAL_INIT_ROTATIONALSPEED_ERROR");
    EXPECT_STREQ(apal_err_codes[21], "APAL_INIT_TSYN_ERROR");
    EXPECT_STREQ(apal_err_codes[26], "APAL_INIT_PULLUP_ERROR");
    EXPECT_STREQ(apal_err_codes[32], "APAL_INIT_SYSCALL_ERROR");
    EXPECT_STREQ(apal_err_codes[35], "APAL_INIT_SLED_ERROR");
}

}  // namespace
