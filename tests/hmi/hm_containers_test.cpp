/*
 * Checks sorted string maps, argument maps that own their texts, the reference-counted string
 * pool, dynamic arrays, name patterns and UTF-8 helpers. The maps intern their keys in the pool,
 * so the tests of map copies also read pool counts to see that references are given back. An entry
 * removed while its map is held or traversed is hidden at once but leaves the array later, which
 * is why tests look at the raw count and entries beside the size. A null pool means the shared
 * one; the pool tests create their own so that their counts start at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hmi/hm_darray_internal.h"
#include "hmi/hm_string_internal.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_string_pool_internal.h"

namespace {

// Orders ints ascending by the sign of the difference, which holds as long as the difference fits
// an int, as it does for the small values here.
int int_cmp(const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(HmStringMap, SortedSetGetAndRemove) {
    // A negative capacity is accepted and the map still takes entries.
    hm_string_map* m = hm_string_map_create(-3);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(nullptr, hm_string_map_set(m, "b", &b));
    EXPECT_EQ(nullptr, hm_string_map_set(m, "a", &a));
    EXPECT_EQ(nullptr, hm_string_map_set(m, "c", nullptr));  // absent + null: nothing
    EXPECT_EQ(2, hm_string_map_get_size(m));
    EXPECT_EQ(&b, hm_string_map_set(m, "b", &c));  // replaced, old value returned
    EXPECT_EQ(&c, hm_string_map_get(m, "b"));
    // The length bounds the key, so abc with length 1 finds a. The other way round, bb must not
    // find b, which is only its beginning.
    EXPECT_EQ(&a, hm_string_map_getl(m, "abc", 1));
    EXPECT_EQ(nullptr, hm_string_map_getl(m, "bb", 2));
    std::string long_key(100, 'k');
    hm_string_map_set(m, long_key.c_str(), &a);
    EXPECT_EQ(&a, hm_string_map_get(m, long_key.c_str()));
    // The entries stand sorted by key, so a comes first although b was set before it.
    EXPECT_STREQ("a", m->entries[0].key);
    // Setting null removes the entry and hands its value back, so that an owner can free it.
    EXPECT_EQ(&a, hm_string_map_set(m, "a", nullptr));
    EXPECT_EQ(nullptr, hm_string_map_get(m, "a"));
    int32_t count = 0, cap = 0, es = 0, rs = 0;
    hm_string_map_get_metrics(m, &count, &cap, &es, &rs);
    // b and the long key are left.
    EXPECT_EQ(2, count);
    EXPECT_EQ(static_cast<int32_t>(sizeof(hm_string_map_entry)), es);
    hm_string_map_destroy(m, nullptr, nullptr);
}

// Carries the map as well as the results, because the traversal callback is not handed the map
// itself.
struct Traversal {
    hm_string_map* map;
    std::vector<std::string> seen;
};

int remove_b(const char* key, void*, void* data) {
    auto* t = static_cast<Traversal*>(data);
    t->seen.emplace_back(key);
    if (std::string(key) == "a") {
        // Closing the gap now would shift c and shorten the array under the running traversal, so
        // the removal is put off until it ends.
        hm_string_map_set(t->map, "b", nullptr);
        EXPECT_EQ(2, hm_string_map_get_size(t->map));  // already counted as removed
        EXPECT_EQ(3, t->map->count);                   // but keeps its place
    }
    // With 0 the traversal goes on, which is how c is still reached after a.
    return 0;
}

TEST(HmStringMap, RemovalDuringTraversalIsDeferred) {
    hm_string_map* m = hm_string_map_create(2);
    int v = 0;
    for (const char* k : {"a", "b", "c"})
        hm_string_map_set(m, k, &v);
    Traversal t{m, {}};
    // The last argument is the direction: 1 walks up in key order and -1, used below, walks down.
    hm_string_map_traverse(m, remove_b, &t, 1);
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), t.seen);
    EXPECT_EQ(2, m->count);
    t.seen.clear();
    hm_string_map_traverse(
        m,
        [](const char* k, void*, void* d) {
            static_cast<Traversal*>(d)->seen.emplace_back(k);
            return 0;
        },
        &t, -1);
    EXPECT_EQ((std::vector<std::string>{"c", "a"}), t.seen);
    int32_t n = 0;
    // The array of matches is heap memory for the caller to free, but the key texts in it are not.
    // Without a match the result is null and n becomes 0.
    const char** keys = hm_string_map_find_prefix(m, "c", &n);
    ASSERT_EQ(1, n);
    EXPECT_STREQ("c", keys[0]);
    free(keys);
    EXPECT_EQ(nullptr, hm_string_map_find_prefix(m, "zz", &n));
    EXPECT_EQ(0, n);
    hm_string_map_destroy(m, nullptr, nullptr);
}

TEST(HmArgMap, OwnsTextValues) {
    hm_arg_map* m = hm_arg_map_create(1);
    hm_arg_map_set(m, "x", strdup("10"));
    hm_arg_map_set(m, "y", strdup("20"));
    EXPECT_STREQ("20", hm_arg_map_get(m, "y"));
    EXPECT_EQ(nullptr, hm_arg_map_get(m, nullptr));
    // The replaced text comes back to the caller, since the map now answers for the new one only.
    free(hm_arg_map_set(m, "x", strdup("11")));
    EXPECT_STREQ("11", hm_arg_map_get(m, "x"));
    hm_arg_map_destroy(m, hm_arg_map_cb_free, nullptr);
}

// A copy has its own texts, the same interned keys, the room the same pairs set one by one would
// have given it, and none of the entries a traversal removed.
TEST(HmArgMap, CopyOwnsItsTextsAndSkipsRemovedEntries) {
    // Seven entries in a map created for two make the source grow before it is copied.
    hm_arg_map* m = hm_arg_map_create(2);
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g"})
        hm_arg_map_set(m, k, strdup(k));
    hm_string_map_hold(m);
    free(hm_arg_map_set(m, "c", nullptr));  // hidden while held
    // Read before any copy exists, so it holds the source's own reference to the key. The copy and
    // the map made beside it add one each, hence refs + 2 below, and destroying both must bring it
    // back to refs.
    const int32_t refs = hm_str_refcount(nullptr, "a");
    // The capacities lie below, close to and above the six entries to be copied. A map filled by
    // single sets shows for each one how much room is expected.
    for (int32_t capacity : {0, 1, 4, 7, 20}) {
        hm_arg_map* copy = hm_arg_map_copy(m, capacity);
        ASSERT_NE(nullptr, copy);
        hm_arg_map* made = hm_arg_map_create(capacity);
        for (const char* k : {"a", "b", "d", "e", "f", "g"})
            hm_arg_map_set(made, k, strdup(k));
        EXPECT_EQ(made->capacity, copy->capacity) << capacity;
        ASSERT_EQ(6, copy->count);
        for (int32_t i = 0; i < copy->count; ++i) {
            // Pointers are compared on purpose: equal texts interned in one pool have one address.
            EXPECT_EQ(made->entries[i].key, copy->entries[i].key);  // the pool's own text
            EXPECT_STREQ(made->entries[i].key, static_cast<const char*>(copy->entries[i].value));
            EXPECT_NE(hm_arg_map_get(m, made->entries[i].key), copy->entries[i].value);
        }
        EXPECT_EQ(refs + 2, hm_str_refcount(nullptr, "a"));
        hm_arg_map_set(copy, "h", strdup("h"));  // grows past its first room
        EXPECT_STREQ("h", hm_arg_map_get(copy, "h"));
        hm_arg_map_destroy(copy, hm_arg_map_cb_free, nullptr);
        hm_arg_map_destroy(made, hm_arg_map_cb_free, nullptr);
        EXPECT_EQ(refs, hm_str_refcount(nullptr, "a"));
    }
    // The release drops the hidden c, so the seven places in the array become six.
    hm_string_map_release(m);
    EXPECT_EQ(6, m->count);
    hm_arg_map_destroy(m, hm_arg_map_cb_free, nullptr);
}

// The texts a copy was made with live in its own block, yet its users keep treating them as
// their own heap texts: what a replacement or removal hands back is freed, the destroy callback
// frees the texts set later, and a held map hands back the text it hides.
TEST(HmArgMap, CopiedTextsComeBackAsHeapTextsOfTheirOwn) {
    hm_arg_map* m = hm_arg_map_create(2);
    for (const char* k : {"a", "b", "c", "d"})
        hm_arg_map_set(m, k, strdup(k));
    hm_arg_map* copy = hm_arg_map_copy(m, 2);
    ASSERT_NE(nullptr, copy);
    char* old = hm_arg_map_set(copy, "a", strdup("A"));  // replaced
    EXPECT_STREQ("a", old);
    free(old);
    old = hm_arg_map_set(copy, "b", nullptr);  // removed
    EXPECT_STREQ("b", old);
    free(old);
    hm_string_map_hold(copy);
    old = hm_arg_map_set(copy, "c", nullptr);  // hidden while held
    EXPECT_STREQ("c", old);
    free(old);
    hm_string_map_release(copy);
    hm_arg_map_set(copy, "e", strdup("e"));
    EXPECT_STREQ("A", hm_arg_map_get(copy, "a"));
    EXPECT_STREQ("d", hm_arg_map_get(copy, "d"));
    // a, d and e are left: b was removed directly and c went when the hold ended.
    EXPECT_EQ(3, hm_arg_map_get_size(copy));
    // A copy of the copy copies the texts of both kinds.
    hm_arg_map* again = hm_arg_map_copy(copy, 0);
    ASSERT_NE(nullptr, again);
    EXPECT_STREQ("A", hm_arg_map_get(again, "a"));
    EXPECT_STREQ("d", hm_arg_map_get(again, "d"));
    EXPECT_STREQ("e", hm_arg_map_get(again, "e"));
    int freed = 0;
    // A lambda without captures converts to the plain function pointer the map takes, so the
    // counter travels through the data argument.
    hm_arg_map_destroy(
        copy,
        [](const char*, void* v, void* d) {
            ++*static_cast<int*>(d);
            free(v);
            return 0;
        },
        &freed);
    EXPECT_EQ(2, freed);  // "A" and "e"; "d" went with the block
    // This map can go after the one it was copied from because it holds copies of the texts and no
    // pointers into the other block.
    hm_arg_map_destroy(again, hm_arg_map_cb_free, nullptr);
    hm_arg_map_destroy(m, hm_arg_map_cb_free, nullptr);
}

TEST(HmStringPool, CountsRehashAndRemove) {
    hm_string_pool* pool = hm_string_pool_create(4);
    const char* texts[] = {"one", "two", "three", "four"};
    for (const char* t : texts)
        hm_str_get(pool, t);
    // Four names in four buckets do not make the table grow. The fifth name does, and the number
    // of buckets doubles to eight.
    EXPECT_EQ(4, hm_string_pool_buckets(pool));
    hm_str_get(pool, "five");
    EXPECT_EQ(8, hm_string_pool_buckets(pool));
    // A get of a known name returns the same pointer and adds a reference. One from the loop and
    // two here make three, so the name survives two frees and leaves with the third.
    const char* a = hm_str_get(pool, "one");
    EXPECT_EQ(a, hm_str_get(pool, "one"));
    EXPECT_EQ(3, hm_str_refcount(pool, "one"));
    hm_str_free(pool, a);
    hm_str_free(pool, a);
    EXPECT_EQ(1, hm_str_contains(pool, "one"));
    hm_str_free(pool, a);
    EXPECT_EQ(0, hm_str_contains(pool, "one"));
    hm_str_remove(pool, "two");
    EXPECT_EQ(0, hm_str_contains(pool, "two"));
    EXPECT_EQ(nullptr, hm_str_get(pool, nullptr));
    int total = 0;
    hm_str_traverse(
        pool, [](const char*, int32_t, void* d) { ++*static_cast<int*>(d); }, &total);
    // three, four and five are left, since one was freed and two removed.
    EXPECT_EQ(3, total);
    for (const char* t : {"three", "four", "five"})
        hm_str_remove(pool, t);
    EXPECT_EQ(0, hm_string_pool_count(pool));
    hm_string_pool_destroy(pool);
}

// Eight threads intern, reference and free overlapping names; afterwards every name is gone again
// and no count went wrong (a lost update would leave a name behind or free it early).
TEST(HmStringPool, EightThreadInternFreeStress) {
    // Starting with two buckets makes the pool grow while the threads are using it.
    hm_string_pool* pool = hm_string_pool_create(2);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, pool, &bad] {
            std::vector<const char*> held;
            for (int round = 0; round < 2000; ++round) {
                // Thread t starts at t and steps by 7 through 97 names, so the threads meet on the
                // same names: thread 7 in round 0 and thread 0 in round 1 both ask for key7.
                std::string name = "key" + std::to_string((round * 7 + t) % 97);
                const char* s = hm_str_get(pool, name.c_str());
                if (!s || name != s)
                    bad = true;
                // A holder's own extra reference, taken and given up again.
                hm_str_ref(pool, s);
                hm_str_free(pool, s);
                held.push_back(s);
                // A thread keeps sixteen names; the seventeenth pushes out the oldest, so
                // references end in one thread while others still take them.
                if (held.size() > 16) {
                    hm_str_free(pool, held.front());
                    held.erase(held.begin());
                }
            }
            // Gives back the names still held, so that each get is matched by a free and the pool
            // can be empty after the joins.
            for (const char* s : held)
                hm_str_free(pool, s);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(0, hm_string_pool_count(pool));
    EXPECT_GE(hm_string_pool_buckets(pool), 64);
    hm_string_pool_destroy(pool);
}

TEST(HmDarray, AddRemoveSearchMerge) {
    hm_darray* a = hm_darray_create(sizeof(int), 0, int_cmp);
    for (int v : {1, 2, 3})
        hm_darray_add(a, &v, -1);
    int zero = 0;
    // Position 0 inserts at the front and moves the others up, after which each item equals its
    // own index. The -1 above appends.
    hm_darray_add(a, &zero, 0);
    ASSERT_EQ(4, hm_darray_size(a));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i, *static_cast<int*>(hm_darray_item(a, i)));
    EXPECT_EQ(nullptr, hm_darray_item(a, 4));
    int two = 2;
    hm_darray_add(a, &two, 99);
    // The array now holds 2 twice, and rem takes out both: five items become 0, 1 and 3.
    hm_darray_rem(a, &two);
    EXPECT_EQ(3, hm_darray_size(a));
    int32_t index = -1;
    int key = 3;
    // With a null comparison the search uses the one given at creation. It relies on the items
    // being sorted by it.
    EXPECT_NE(nullptr, hm_darray_bsearch_index(a, &key, nullptr, &index));
    EXPECT_EQ(2, index);
    key = 2;
    EXPECT_EQ(nullptr, hm_darray_bsearch_index(a, &key, nullptr, &index));
    EXPECT_EQ(2, index);  // insertion point
    hm_darray* b = hm_darray_create(sizeof(int), 2, nullptr);
    int m = -5;
    hm_darray_add(b, &m, -1);
    EXPECT_EQ(0, hm_darray_merge(a, b));
    EXPECT_EQ(0, hm_darray_qsort(a, nullptr));
    EXPECT_EQ(-5, *static_cast<int*>(hm_darray_item(a, 0)));
    // b was created without a comparison and none is passed here, so there is nothing to sort by.
    EXPECT_EQ(-1, hm_darray_qsort(b, nullptr));
    hm_darray* c = hm_darray_create(2, 1, nullptr);
    // c has items of two bytes and a has ints, and arrays of different item sizes cannot be
    // merged.
    EXPECT_EQ(-1, hm_darray_merge(a, c));
    hm_darray_free(a);
    hm_darray_free(b);
    hm_darray_free(c);
}

TEST(HmDarray, IteratorWrapAndLimits) {
    hm_darray* a = hm_darray_create(sizeof(int), 4, nullptr);
    for (int v : {10, 20, 30})
        hm_darray_add(a, &v, -1);
    for (uint32_t wrap : {0u, 1u}) {
        hm_darray_iterator* it = hm_darray_iterator_create(a, wrap);
        // The two numbers are the lower and upper limit of the walk; -1 as the upper one means the
        // last item.
        EXPECT_EQ(30, *static_cast<int*>(it->last(it, 0, -1)));
        void* after = it->next(it, 0, -1);
        if (wrap) {
            ASSERT_NE(nullptr, after);
            EXPECT_EQ(10, *static_cast<int*>(after));
        } else {
            EXPECT_EQ(nullptr, after);
        }
        it->first(it, 0, -1);
        // Going back from the first item lands on 30 with wrap and is then read again through cur.
        // Without wrap prev gives null and the expression falls to 0.
        EXPECT_EQ(wrap ? 30 : 0, it->prev(it, 0, -1) ? *static_cast<int*>(it->cur(it, 0, -1)) : 0);
        // The last argument is the position wanted. An upper limit of 5 lies beyond the last index
        // 2 and does no harm, since position 1 is within both.
        EXPECT_EQ(20, *static_cast<int*>(it->set(it, 0, 5, 1)));
        EXPECT_EQ(20, *static_cast<int*>(it->set(it, 0, 1, 2)));  // outside the limits: stays
        hm_darray_iterator_free(it);
    }
    EXPECT_EQ(nullptr, hm_darray_iterator_create(nullptr, 0));
    hm_darray_free(a);
}

TEST(HmStringMatch, Patterns) {
    // Null and a lone star match any name here, a text between two stars matches where it is
    // contained, and a plain text must match whole. A star on one side only, a ? or a | does not
    // compile.
    struct Case {
        const char* pattern;
        bool compiles;
        const char* name;
        bool matches;
    } cases[] = {
        {nullptr, true, "anything", true},
        {"*", true, "x", true},
        {"*ab*", true, "xxabyy", true},
        {"*ab*", true, "a_b", false},
        {"ab*", false, "abc", false},
        {"hme.press", true, "hme.press", true},
        {"hme.press", true, "hme.pressed", false},
        {"a?c", false, "abc", false},
        {"a|b", false, "a", false},
    };
    for (const auto& c : cases) {
        hm_string_match* m = hm_string_match_compile(c.pattern);
        EXPECT_EQ(c.compiles, m != nullptr) << (c.pattern ? c.pattern : "null");
        // m is null where the pattern did not compile, and matching with it must answer 0 for
        // these rows to pass. The free below gets that null too.
        EXPECT_EQ(c.matches, hm_string_match_matches(m, c.name) != 0)
            << (c.pattern ? c.pattern : "null") << " " << c.name;
        EXPECT_EQ(0, hm_string_match_matches(m, nullptr));
        hm_string_match_free(m);
    }
}

TEST(HmUtf8, DecodeAndReverse) {
    uint16_t ch = 0;
    // The result is the number of bytes used. E2 82 AC carries the bits 0010, 000010 and 101100,
    // which together are 0x20AC.
    EXPECT_EQ(3, hm_utf8_to_ucs2(&ch, "\xE2\x82\xAC", 3));
    EXPECT_EQ(0x20AC, ch);
    // A four-byte sequence encodes a code point above 0xFFFF, which 16 bits cannot hold. The next
    // two fail because the third byte is absent and because 0x41 is no continuation byte.
    EXPECT_EQ(-1, hm_utf8_to_ucs2(&ch, "\xF0\x9F\x98\x80", 4));
    EXPECT_EQ(-1, hm_utf8_to_ucs2(&ch, "\xE2\x82", 2));
    EXPECT_EQ(-1, hm_utf8_to_ucs2(&ch, "\xC3\x41", 2));
    // A stray continuation byte is not refused: it counts as one character whose value is 5, that
    // is 0x85 without its top bit.
    EXPECT_EQ(1, hm_utf8_to_ucs2(&ch, "\x85", 1));
    EXPECT_EQ(5, ch);
    EXPECT_EQ(-1, hm_utf8_to_ucs2(&ch, "a", 0));
    // The length counts bytes, two letters and the three of the last character. Characters are
    // reversed, not bytes, so those three keep their order. Without a buffer the result is heap
    // memory.
    char* r = hm_reverse_string("ab\xE2\x82\xAC", nullptr, 5);
    // The literal is split because b and a are hex digits and would otherwise be read as part of
    // the \xAC escape.
    EXPECT_STREQ(
        "\xE2\x82\xAC"
        "ba",
        r);
    free(r);
    char buf[8];
    // Length 3 takes only abc from the text; with a buffer given, nothing has to be freed.
    EXPECT_STREQ("cba", hm_reverse_string("abcdef", buf, 3));
    for (int c : {9, 10, 11, 12, 13, 32})
        EXPECT_EQ(1, hm_isspace(c));
    EXPECT_EQ(0, hm_isspace('a'));
    EXPECT_EQ(0, hm_string_has_rtl("abc"));
    int* p = intdup(42);
    EXPECT_EQ(42, *p);
    free(p);
}

}  // namespace
