// The string hash table: FNV-1a, bucket index, chaining order and the statistics print.
#include "frame/vqshash.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <string>

#include "platform/rtos/rtos.h"

namespace {

// A table lives as long as the process (it has no destructor): the leak checker is told so.
VqshashTable* keep(VqshashTable* t) {
#if defined(__SANITIZE_ADDRESS__)
    if (t) {
        __lsan_ignore_object(t);
        __lsan_ignore_object(t->buckets);
    }
#endif
    return t;
}

TEST(Vqshash, HashAndBucketIndex) {
    EXPECT_EQ(fnv1b_hash("abc"), 0x1A47E90Bu);
    EXPECT_EQ(fnv1b_hash(""), 0x811C9DC5u);
    VqshashTable* t = keep(vqshash_createTable(4));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(generate_hash(t, "abc"), 11u);
    VqshashTable* one = keep(vqshash_createTable(0));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(generate_hash(one, "abc"), 0u);
    EXPECT_EQ(vqshash_createTable(32), nullptr);
    EXPECT_EQ(vqshash_createTable(100), nullptr);
}

TEST(Vqshash, AddAndLookUp) {
    VqshashTable* t = keep(vqshash_createTable(2));  // few buckets: long chains
    ASSERT_NE(t, nullptr);
    static int records[100];
    for (int i = 0; i < 100; ++i) {
        std::string key = "var_" + std::to_string(i);
        ASSERT_EQ(vqshash_addElement(t, key.c_str(), reinterpret_cast<uintptr_t>(&records[i])), 1);
    }
    // The key was copied: the caller's text is gone.
    for (int i = 0; i < 100; ++i) {
        std::string key = "var_" + std::to_string(i);
        EXPECT_EQ(vqshash_getElement(t, key.c_str()), reinterpret_cast<uintptr_t>(&records[i]));
    }
    EXPECT_EQ(vqshash_getElement(t, "VAR_1"), 0u);  // case-sensitive
    EXPECT_EQ(vqshash_getElement(t, "var_100"), 0u);
    EXPECT_EQ(vqshash_getElement(nullptr, "x"), 0u);
    EXPECT_EQ(vqshash_getElement(t, nullptr), 0u);

    // Equal keys: the first added wins; pre-allocated entries keep the caller's key.
    static VqshashEntry pool[2];
    static const char dup[] = "var_7";
    EXPECT_EQ(vqshash_addPreAllocElement(t, &pool[0], dup, 1234), 1);
    EXPECT_EQ(vqshash_getElement(t, "var_7"), reinterpret_cast<uintptr_t>(&records[7]));
    EXPECT_EQ(pool[0].key, dup);
    EXPECT_EQ(vqshash_addPreAllocElement(t, &pool[1], "fresh", 55), 1);
    EXPECT_EQ(vqshash_getElement(t, "fresh"), 55u);
}

std::string gPrinted;
void capture(void*, const char* text, size_t n) {
    gPrinted.append(text, n);
}

TEST(Vqshash, PrintStat) {
    VqshashTable* t = keep(vqshash_createTable(1));
    ASSERT_NE(t, nullptr);
    // Put 3 keys into one bucket and none into the other, or spread as the hash decides.
    const char* keys[] = {"a", "b", "c"};
    int inBucket0 = 0;
    for (const char* k : keys) {
        vqshash_addElement(t, k, 1);
        inBucket0 += generate_hash(t, k) == 0;
    }
    gPrinted.clear();
    printSinkSet(capture, nullptr);
    vqshash_printStat(t);
    vqshash_printStat(nullptr);
    printSinkSet(nullptr, nullptr);
    const int lengths[2] = {inBucket0, 3 - inBucket0};
    int rows[32] = {};
    ++rows[lengths[0]];
    ++rows[lengths[1]];
    std::string expect =
        "\n\nHash Table Size:\n2^1 (0x2)\n\nElement distribution:\n"
        "\tXXX times YYY indirections, which means ZZZZ saved objects\n";
    for (int n = 0; n < 32; ++n) {
        char row[64];
        std::snprintf(row, sizeof row, "\t%-10d%-10d%-10d", rows[n], n, rows[n] * n);
        expect += row;
        expect += n == 0 ? " -> empty hash table entry!\n" : n == 31 ? "?\n" : "\n";
    }
    expect += "Nullpointer Argument\n";
    EXPECT_EQ(gPrinted, expect);
}

}  // namespace
