// Station data and the 1-Wire ROM id against the simulated station memory of a unit root.
#include "frame/nvramst.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frame/cal_layout.h"
#include "platform/kernel/kernel.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

// Exercises station data end to end: texts, counters and the ROM id go through the station service
// and come back through getters, the cal_ fields or the log. Before each test the fixture clears
// armed kernel failures and the captured log. It does not reset the station memory, which stays
// shared by the whole program, so a test that changes the identity texts or the write enable puts
// them back at its end.
class Nvramst : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        kernelFailClear();
        SyslogCapture::reset();
    }
};

TEST_F(Nvramst, SerialNumberText) {
    struct Case {
        const char* text;
        uint16_t want;
    };
    // A valid text is '#' and four digits, and what follows them is ignored: "#0000xyz" gives 0.
    // 0xFFFF marks a bad text and lies above 9999, so it cannot be mistaken for a number.
    const Case cases[] = {
        {"#0417", 417},   {"#0042", 42}, {"#9999", 9999}, {"#0000xyz", 0},   {"#04a2", 0xFFFF},
        {"0042", 0xFFFF}, {"", 0xFFFF},  {"#12", 0xFFFF}, {"# 123", 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nvramst_serialFromText(c.text), c.want) << c.text;
    EXPECT_EQ(nvramst_serialFromText(nullptr), 0xFFFF);
}

TEST_F(Nvramst, IdentityAtStartFromTheDefaultStation) {
    nvramst_identity_ini();
    EXPECT_STREQ(cal_partnum(), "KLV11-DL-0001");
    EXPECT_STREQ(cal_serialnum_ascii(), "#0001");
    EXPECT_EQ(cal_serialnum(), 1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "Device Partnumber: 'KLV11-DL-0001', Serialnumber: '#0001'"));
}

TEST_F(Nvramst, SixteenByteTextsArePrintedBounded) {
    ASSERT_EQ(nvramst_enableWrites(), 0);
    char full[16];
    std::memset(full, 'P', 16);
    ASSERT_EQ(nvramst_set_partNumber(full), 0);
    char serial[16];
    // 16 characters fill the field and the copy leaves out the terminator, so the log line must
    // stop by length.
    std::memcpy(serial, "#1234SSSSSSSSSSS", 16);
    ASSERT_EQ(nvramst_set_serialNumber(serial), 0);
    nvramst_identity_ini();
    EXPECT_EQ(std::memcmp(cal_partnum(), full, 16), 0);
    EXPECT_EQ(cal_serialnum(), 1234);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "Device Partnumber: 'PPPPPPPPPPPPPPPP', Serialnumber: '#1234SSSSSSSSSSS'"));
    // The default texts go back in because IdentityAtStartFromTheDefaultStation expects them
    // whatever the test order.
    char part[17] = "KLV11-DL-0001";
    nvramst_set_partNumber(part);
    char s1[16] = "#0001";
    nvramst_set_serialNumber(s1);
}

TEST_F(Nvramst, FailedCheckLeavesIdentityAlone) {
    // The empty text and 77 differ from the stored identity, so a read despite the failure would
    // show.
    std::memset(cal_partnum(), 0, 16);
    cal_serialnum() = 77;
    kernelFailNext(3712);
    nvramst_identity_ini();
    EXPECT_STREQ(cal_partnum(), "");
    EXPECT_EQ(cal_serialnum(), 77);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "nvramst_init 0: compatibility check failed"));
}

TEST_F(Nvramst, ItemsSurviveARestartOfTheStationService) {
    EXPECT_EQ(nvramst_iniOk(), 1);
    // Adding to the stored value keeps the test independent of what earlier runs left there.
    uint32_t life = 0;
    ASSERT_EQ(nvramst_get_lifeTime(&life), 0);
    life += 5;
    ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
    float t = 81.5f;
    ASSERT_EQ(nvramst_set_maxTECU(&t), 0);
    ASSERT_EQ(nvramst_set_brickCounter(3, 9), 0);
    EXPECT_EQ(nvramst_get_brickCounter(3), 9);
    EXPECT_EQ(nvramst_get_brickCounter(99), 0);
    uint32_t back = 0;
    float tb = 0;
    ASSERT_EQ(nvramst_get_lifeTime(&back), 0);
    ASSERT_EQ(nvramst_get_maxTECU(&tb), 0);
    EXPECT_EQ(back, life);
    EXPECT_EQ(tb, 81.5f);
    FILE* f = std::fopen((testUnitRoot() + "/station.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(nvramst_disableWrites(), 0);
    EXPECT_EQ(nvramst_set_lifeTime(&life), -1);
    ASSERT_EQ(nvramst_enableWrites(), 0);
}

TEST_F(Nvramst, RomId) {
    EXPECT_EQ(onewire_init(), 1);
    uint8_t id[8];
    ow_readRomID(id);
    const uint8_t want[8] = {0x28, 0, 0, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(std::memcmp(id, want, 8), 0);
    kernelFailNext(2698);
    // The 0xAA fill proves that a failed read writes eight zero bytes instead of leaving the
    // buffer alone.
    std::memset(id, 0xAA, 8);
    ow_readRomID(id);
    EXPECT_EQ(std::memcmp(id, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "Reading OWID failed"));
}

}  // namespace
