// Named variables: slots in NVRAM, registration by name (also from many tasks at once), the
// registry entry with the signal-page cell's address, and the repair of damaged records.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/meascalinfo.h"
#include "bus/variables.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/seram_meas.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

void restart() {
    nvram_dbs_deinit();
    ASSERT_EQ(nvram_dbs_init(), 1);
    variables_ini();
}

class Variables : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        ASSERT_EQ(meascalinfo_init(), 1);
    }
    void SetUp() override {
        nvram_dbs_deinit();
        ASSERT_EQ(::truncate((testUnitRoot() + "/nvram.bin").c_str(), 0) == 0 || errno == ENOENT,
                  true);
        ASSERT_EQ(nvram_dbs_init(), 1);
        SyslogCapture::reset();
        variables_ini();
    }
    void TearDown() override { nvram_dbs_deinit(); }
};

TEST_F(Variables, EmptyStoreIsRepairedToFreeSlots) {
    // SetUp started on an empty NVRAM: every record is repaired once, then read whole.
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "variables_ini: repaired nv 32 entries"));
    SyslogCapture::reset();
    restart();
    EXPECT_FALSE(logHas(SyslogCapture::texts(), "repaired"));
}

TEST_F(Variables, ValueSurvivesARestartAndIsMeasuredAtItsAddress) {
    ASSERT_EQ(variables_register("lap_offset"), 1);
    float v = -1;
    ASSERT_TRUE(variables_getValue("lap_offset", &v));
    EXPECT_EQ(v, 0.0f);
    ASSERT_TRUE(variables_write("lap_offset", 12.5f));
    restart();
    ASSERT_TRUE(variables_getValue("lap_offset", &v));
    EXPECT_EQ(v, 12.5f);
    // Registering again keeps the stored value.
    ASSERT_EQ(variables_register("lap_offset"), 1);
    ASSERT_TRUE(variables_getValue("lap_offset", &v));
    EXPECT_EQ(v, 12.5f);
    const meascalinfo_t* info = meascalinfo_getInfo("lap_offset");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dType, MEASCALINFO_FLOAT);
    EXPECT_EQ(info->dLength, 1u);
    EXPECT_EQ(info->sens, 1.0f);
    // The registered address is that of slot 0's cell, which shows the value.
    EXPECT_EQ(info->pAdr & 0xFFFFFFu, CALVA_variables_cells);
    float measured;
    memcpy(&measured, seramArea + (info->pAdr & 0xFFFFFFu), 4);
    EXPECT_EQ(measured, 12.5f);
    EXPECT_EQ(*variables_getPointer("lap_offset"), 12.5f);
}

TEST_F(Variables, LookupsOfUnknownNamesAndNullPointers) {
    ASSERT_EQ(variables_register("known"), 1);
    float v;
    EXPECT_FALSE(variables_getValue("known", nullptr));
    EXPECT_FALSE(variables_getValue("unknown", &v));
    EXPECT_FALSE(variables_write("unknown", 1.0f));
    EXPECT_EQ(variables_getPointer("unknown"), nullptr);
}

TEST_F(Variables, TooLongNameTakesNoSlotAndAFullTableRefuses) {
    SyslogCapture::reset();
    const std::string longName(40, 'x');
    EXPECT_EQ(variables_register(longName.c_str()), 0);
    auto texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "variables_ini: could not create variable " + longName);
    // All 32 slots are still free.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(variables_register(("v" + std::to_string(i)).c_str()), 1) << i;
    }
    SyslogCapture::reset();
    EXPECT_EQ(variables_register("v32"), 0);
    texts = SyslogCapture::texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "variables_register(): no more space for variables");
    float v;
    EXPECT_FALSE(variables_getValue("v32", &v));
    // A name of exactly 31 characters fits.
    restart();
    EXPECT_TRUE(variables_getValue("v31", &v));
}

// Over the unit's life more than 32 names come and go: a name neither registered nor used by
// name for six runs in a row gives its slot back; a name in use keeps slot and value however
// many runs pass, also when it is only looked up (as the display does with names it knows).
TEST_F(Variables, SlotsOfNamesNoLongerUsedAreFreedAfterSixRuns) {
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(variables_register(("old" + std::to_string(i)).c_str()), 1) << i;
    }
    ASSERT_TRUE(variables_write("old0", 4.5f));
    variables_registration_complete();
    float v = 0;
    for (int run = 1; run <= 6; ++run) {
        restart();
        ASSERT_TRUE(variables_getValue("old0", &v)) << run;  // in use
        ASSERT_EQ(variables_register("old1"), 1) << run;     // registered again
        EXPECT_EQ(variables_register("new"), 0) << "still held in run " << run;
        variables_registration_complete();
    }
    // The seventh run: thirty slots have been unused for six runs.
    restart();
    EXPECT_FALSE(variables_getValue("old2", &v));
    EXPECT_FALSE(variables_getValue("old31", &v));
    ASSERT_TRUE(variables_getValue("old0", &v));
    EXPECT_EQ(v, 4.5f);
    EXPECT_TRUE(variables_getValue("old1", &v));
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(variables_register(("new" + std::to_string(i)).c_str()), 1) << i;
    }
    EXPECT_EQ(variables_register("one more"), 0);
    // Ageing inside a run frees the slots and their names at once; the table stays sound.
    for (int run = 0; run < 7; ++run) {
        EXPECT_TRUE(variables_getValue("old0", &v));
        variables_registration_complete();
    }
    EXPECT_TRUE(variables_getValue("old0", &v));
    EXPECT_FALSE(variables_getValue("new0", &v));
    ASSERT_EQ(variables_register("fresh"), 1);
    EXPECT_TRUE(variables_getValue("fresh", &v));
    EXPECT_TRUE(variables_getValue("old0", &v));
}

TEST_F(Variables, DamagedRecordBecomesAFreeSlot) {
    ASSERT_EQ(variables_register("a"), 1);
    ASSERT_EQ(variables_register("b"), 1);
    ASSERT_TRUE(variables_write("b", 3.0f));
    // Both mirrors of slot 0 are destroyed.
    nvram_dbs_deinit();
    const std::string path = testUnitRoot() + "/nvram.bin";
    const uint32_t stride = nvram_dbs_stride(VARIABLES_RECORD_SIZE);
    ASSERT_EQ(nvram_dbs_init(), 1);
    const uint32_t base = nvram_dbs_offset(nvram_Variables_Elem.id);
    nvram_dbs_deinit();
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> junk(stride, 0xA5);
    // Index 0's two mirrors are the item's first two records.
    for (uint32_t off : {base, base + stride}) {
        fseek(f, off, SEEK_SET);
        fwrite(junk.data(), 1, junk.size(), f);
    }
    fclose(f);
    SyslogCapture::reset();
    restart();
    const auto texts = SyslogCapture::texts();
    EXPECT_EQ(logCount(texts, "variables_ini: repaired nv"), 1);
    EXPECT_TRUE(logHas(texts, "variables_ini: repaired nv 1 entries"));
    float v;
    EXPECT_FALSE(variables_getValue("a", &v));
    ASSERT_TRUE(variables_getValue("b", &v));
    EXPECT_EQ(v, 3.0f);
    // The freed slot 0 is the first one used again.
    ASSERT_EQ(variables_register("c"), 1);
    EXPECT_EQ(variables_getPointer("c"), variables_getPointer("b") - 10);
}

TEST_F(Variables, SixtyFourTasksRegisteringAtOnceLoseNothing) {
    std::vector<std::thread> tasks;
    std::atomic<int> ok{0};
    for (int t = 0; t < 64; ++t) {
        tasks.emplace_back([t, &ok] {
            // Two tasks per name: 32 names, each registered twice at once.
            const std::string name = "n" + std::to_string(t % 32);
            if (variables_register(name.c_str()) == 1) {
                ++ok;
            }
            variables_write(name.c_str(), static_cast<float>(t % 32));
        });
    }
    for (auto& th : tasks) {
        th.join();
    }
    EXPECT_EQ(ok.load(), 64);
    restart();
    std::set<float*> slots;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "n" + std::to_string(i);
        float v = -1;
        ASSERT_TRUE(variables_getValue(name.c_str(), &v)) << name;
        EXPECT_EQ(v, static_cast<float>(i)) << name;
        slots.insert(variables_getPointer(name.c_str()));
    }
    EXPECT_EQ(slots.size(), 32u);
}

}  // namespace
