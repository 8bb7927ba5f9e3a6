// The lap stack: entries as stored, the ring oldest first after more than 256 laps, the NVRAM
// copy repaired after a cut-off append or reset when its counters disagree, the power-down copy
// kept for the last status block, and a room too small for the whole history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "frame/nvram_dbs.h"
#include "logging/events/sb_lapstack.h"
#include "logging/events/sb_lapstack_test_seams.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

class LapStack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        ASSERT_EQ(nvram_dbs_init(), 1);
    }
    void SetUp() override {
        sb_lapstack_resetForTest();
        sb_lapstack_reset_history();
        SyslogCapture::drain();
    }
    static void setCounters(uint16_t write, uint16_t entries) {
        const uint8_t c[4] = {uint8_t(write), uint8_t(write >> 8), uint8_t(entries),
                              uint8_t(entries >> 8)};
        ASSERT_EQ(nvram_dbs_write(nvram_lapStackCnt.id, 0, c, 4), 4);
    }
};

TEST_F(LapStack, EntriesAsStored) {
    struct Case {
        uint32_t lap, time;
        float fuel;
        tLapStackEntry want;
    };
    const Case cases[] = {
        {3, 123456, 1.235f, {3, 20, 34, 56, 124}},
        {300, 5999, 0.0f, {44, 0, 59, 99, 0}},
        {1, 0, -2.0f, {1, 0, 0, 0, 0}},
        {2, 100, 1000.0f, {2, 0, 1, 0, 0xFFFF}},
    };
    for (const auto& c : cases) {
        const tLapStackEntry e = sb_lapstack_entry(c.lap, c.time, c.fuel);
        EXPECT_EQ(e.lap, c.want.lap);
        EXPECT_EQ(e.minutes, c.want.minutes);
        EXPECT_EQ(e.seconds, c.want.seconds);
        EXPECT_EQ(e.hundredths, c.want.hundredths);
        EXPECT_EQ(e.fuel, c.want.fuel) << c.fuel;
    }
}

TEST_F(LapStack, OldestFirstAfter300Laps) {
    for (uint32_t i = 1; i <= 300; i++) {
        sb_lapstack_add_entry(i, i * 100, 0.01f * i);
    }
    std::vector<uint8_t> sb(2 + 6 * 256 + 2);
    ASSERT_EQ(sb_lapstack_get(sb.data(), sb.size()), 2u + 6 * 256);
    EXPECT_EQ(bus_get16(sb.data()), 256);
    EXPECT_EQ(sb[2], 45);                   // the 45th appended is the oldest
    EXPECT_EQ(bus_get16(&sb[2 + 4]), 45);   // fuel 0.45, big-endian
    EXPECT_EQ(sb[2 + 6 * 255], 300 % 256);  // the newest last
    // A room that takes fewer entries ends the copy; the count says how many.
    std::vector<uint8_t> small(2 + 6 * 3 + 2 + 5);
    EXPECT_EQ(sb_lapstack_get(small.data(), small.size()), 2u + 6 * 3);
    EXPECT_EQ(bus_get16(small.data()), 3);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "canceled copy of LapStack to SB"));
    uint8_t tiny[1] = {0xAA};
    EXPECT_EQ(sb_lapstack_get(tiny, 1), 0u);
    EXPECT_EQ(tiny[0], 0xAA);
}

TEST_F(LapStack, NvramCountersRepairedOrReset) {
    for (uint32_t i = 1; i <= 7; i++) {
        sb_lapstack_add_entry(i, 1000, 1.0f);
    }
    // An append cut off between its two counter writes.
    setCounters(8, 7);
    sb_lapstack_check_read();
    EXPECT_EQ(sb_lapstack_current().writeCount, 7);
    EXPECT_EQ(sb_lapstack_current().entryCount, 7);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "last entry not written correctly, deleting last entry"));
    uint8_t c[4];
    ASSERT_EQ(nvram_dbs_read(nvram_lapStackCnt.id, 0, c, 4), 4);
    EXPECT_EQ(c[0], 7);
    // The next lap lands in slot 7.
    sb_lapstack_add_entry(8, 2000, 2.0f);
    EXPECT_EQ(sb_lapstack_current().entry[7].lap, 8);
    EXPECT_EQ(sb_lapstack_current().entryCount, 8);
    // Any other difference resets the history.
    setCounters(10, 8);
    sb_lapstack_check_read();
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "lapstack corrupt, deleting..."));
    EXPECT_EQ(sb_lapstack_current().entryCount, 0);
    EXPECT_EQ(sb_lapstack_current().entry[0].lap, 0);
    uint8_t sb[16];
    EXPECT_EQ(sb_lapstack_get(sb, sizeof sb), 2u);
    EXPECT_EQ(bus_get16(sb), 0);
}

TEST_F(LapStack, PowerDownCopyKeepsTheOldHistory) {
    sb_lapstack_add_entry(1, 100, 1.0f);
    sb_lapstack_add_entry(2, 200, 2.0f);
    sb_lapstack_power_down();
    sb_lapstack_reset_history();  // the outing changes at power down
    uint8_t sb[64];
    EXPECT_EQ(sb_lapstack_get(sb, sizeof sb), 2u + 12);
    EXPECT_EQ(bus_get16(sb), 2);
    EXPECT_EQ(sb[2 + 6], 2);
    EXPECT_EQ(sb_lapstack_current().entryCount, 0);
}

}  // namespace
