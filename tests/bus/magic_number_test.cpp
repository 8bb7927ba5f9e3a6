/*
 * Puts handle tables through issue, look-up, both kinds of delete and collection, and checks the
 * table's own counters beside the returned values. A handle carries the boot byte in its top byte,
 * a generation below it and the slot index in its low 16 bits, so the suite fixes the boot byte
 * before the first handle is issued. Most checks are lambdas in one array, each run on a fresh
 * table with its own release delay. Two further tests cover null tables, refused sizes and the
 * collection that spans tables.
 */
#include "bus/magic_number.h"
#include "bus/magic_number_test_seams.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr uint8_t BOOT = 0x5A;

class MagicNumber : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { magicNumber_setBootByteForTest(BOOT); }
};

struct Case {
    const char* name;
    // Goes to magicNumber_createMem: a slot deleted with delay stays held for this many collection
    // passes and is freed by the next one.
    uint32_t delay;
    std::function<void(magicNumber_table_t*)> run;
};

const Case cases[] = {
    {"first handle: index 1, generation 0, boot byte on top", 240,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         EXPECT_EQ(h, (uint32_t{BOOT} << 24) | 1u);
         EXPECT_EQ(magicNumber_magic2index(t, h), 1);
         EXPECT_EQ(t->in_use, 1u);
     }},
    {"stale generation is refused", 240,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         // Flipping bit 16 turns 0x5A000001 into 0x5A010001: same slot and boot byte, other
         // generation. The last check shows that the refused delete left the real handle alive.
         EXPECT_EQ(magicNumber_magic2index(t, h ^ 0x00010000), -1);
         EXPECT_EQ(magicNumber_deleteMagic(t, h ^ 0x00010000), 0);
         EXPECT_EQ(magicNumber_magic2index(t, h), 1);
     }},
    {"handle of another boot is refused", 240,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         EXPECT_EQ(magicNumber_magic2index(t, h ^ 0x01000000), -1);
         EXPECT_EQ(magicNumber_magic2index(t, (h & 0x00FFFFFF)), -1);
     }},
    {"delayed delete refuses the handle at once", 240,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         EXPECT_EQ(magicNumber_deleteMagic(t, h), 1);
         EXPECT_EQ(magicNumber_magic2index(t, h), -1);
         EXPECT_EQ(magicNumber_deleteMagic(t, h), 0);
         EXPECT_EQ(t->in_use, 0u);
         EXPECT_EQ(t->awaiting_release, 1u);
     }},
    {"handle 0 is never valid and deleting it changes nothing", 240,
     [](magicNumber_table_t* t) {
         magicNumber_getNewMagic(t);
         EXPECT_EQ(magicNumber_deleteMagic(t, 0), 0);
         EXPECT_EQ(magicNumber_deleteMagic_noTimeout(t, 0), 0);
         EXPECT_EQ(magicNumber_magic2index(t, 0), -1);
         EXPECT_EQ(t->in_use, 1u);
     }},
    {"immediate delete frees the slot; the reissue carries another generation", 240,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         EXPECT_EQ(magicNumber_deleteMagic_noTimeout(t, h), 1);
         EXPECT_EQ(t->awaiting_release, 0u);
         // Saves issuing a full round of handles: the next one lands on slot 1 again, and the
         // upper half of the counter makes it differ from h.
         t->counter = 0x00010001;  // the counter has gone once round the slots
         uint32_t again = magicNumber_getNewMagic(t);
         EXPECT_EQ(again & 0xFFFF, 1u);
         EXPECT_NE(again, h);
         EXPECT_EQ(magicNumber_magic2index(t, h), -1);
         EXPECT_EQ(magicNumber_magic2index(t, again), 1);
     }},
    {"65,534 handles at most; collection makes room again", 2,
     [](magicNumber_table_t* t) {
         uint32_t last = 0;
         for (uint32_t i = 0; i < 65534; i++) {
             last = magicNumber_getNewMagic(t);
             ASSERT_NE(last, 0u) << i;
         }
         EXPECT_EQ(magicNumber_getNewMagic(t), 0u);
         EXPECT_EQ(magicNumber_deleteMagic(t, last), 1);
         EXPECT_EQ(magicNumber_getNewMagic(t), 0u);  // awaiting release still counts
         // The delay of this case is 2, so the third pass is the first that gives the slot back.
         for (int pass = 0; pass < 3; pass++) {
             magicNumber_garbageCollection(t);
         }
         EXPECT_NE(magicNumber_getNewMagic(t), 0u);
     }},
    {"a delayed slot is free after delay + 1 passes", 3,
     [](magicNumber_table_t* t) {
         uint32_t h = magicNumber_getNewMagic(t);
         magicNumber_getNewMagic(t);
         ASSERT_EQ(magicNumber_deleteMagic(t, h), 1);
         for (int pass = 0; pass < 3; pass++) {
             magicNumber_garbageCollection(t);
             EXPECT_EQ(t->awaiting_release, 1u) << pass;
         }
         magicNumber_garbageCollection(t);
         EXPECT_EQ(t->awaiting_release, 0u);
         EXPECT_EQ(t->slots[1], 0u);
     }},
};

TEST_F(MagicNumber, TableOfCases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        magicNumber_table_t* t = magicNumber_createMem(MAGIC_TABLE_SLOTS, c.delay);
        ASSERT_NE(t, nullptr);
        // A fatal ASSERT inside a case returns from its lambda only, so the table is still
        // destroyed and the remaining cases still run.
        c.run(t);
        magicNumber_destroyMemForTest(t);
    }
}

TEST_F(MagicNumber, NullTableAndUnusableSizes) {
    EXPECT_EQ(magicNumber_getNewMagic(nullptr), 0u);
    EXPECT_EQ(magicNumber_magic2index(nullptr, 0x5A000001), -1);
    EXPECT_EQ(magicNumber_deleteMagic(nullptr, 0x5A000001), 0);
    magicNumber_garbageCollection(nullptr);
    // Refused are no slots at all, 1000, which is not a power of two, and 131072, which is more
    // than a 16-bit index can address.
    EXPECT_EQ(magicNumber_createMem(0, 240), nullptr);
    EXPECT_EQ(magicNumber_createMem(1000, 240), nullptr);
    EXPECT_EQ(magicNumber_createMem(131072, 240), nullptr);
}

TEST_F(MagicNumber, OneSecondCollectionReachesEveryTable) {
    // With delay 0 a single pass frees a deleted slot, so one call of magicNumber_collect_1s must
    // bring both counts to 0; a table it missed would still show 1.
    magicNumber_table_t* a = magicNumber_createMem(MAGIC_TABLE_SLOTS, 0);
    magicNumber_table_t* b = magicNumber_createMem(MAGIC_TABLE_SLOTS, 0);
    ASSERT_EQ(magicNumber_deleteMagic(a, magicNumber_getNewMagic(a)), 1);
    ASSERT_EQ(magicNumber_deleteMagic(b, magicNumber_getNewMagic(b)), 1);
    magicNumber_collect_1s();
    EXPECT_EQ(a->awaiting_release, 0u);
    EXPECT_EQ(b->awaiting_release, 0u);
    magicNumber_destroyMemForTest(a);
    magicNumber_destroyMemForTest(b);
}

}  // namespace
