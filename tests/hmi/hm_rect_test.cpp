/*
 * Checks the rectangle helpers and the dirty-area list built on them, first with fixed cases and
 * then with a seeded random run compared against a per-pixel model. Rectangles include their last
 * column and row, so a width is x2 - x1 + 1. Most list tests go through a small owner that creates
 * the list, adds areas to it and frees it at scope end. A list must be created before it takes
 * areas, and freed before it can be created again.
 */
#include "hmi/model/hm_rect.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The casts bring computed int coordinates down to 16 bits, so callers must stay within -32768 to
// 32767.
hm_rect_t R(int x1, int y1, int x2, int y2) {
    return hm_rect_t{static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                     static_cast<int16_t>(y2)};
}

bool Eq(const hm_rect_t& a, const hm_rect_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

struct DirtyList {
    // Starts zeroed, the state in which a list counts as not yet created.
    hm_dirty_list_t list{};
    explicit DirtyList(uint32_t capacity, hm_rect_t bounds = R(0, 0, 99, 49)) {
        hm_rect_create_dirty(&list, &bounds, capacity);
    }
    ~DirtyList() { hm_rect_free_dirty(&list); }
    void add(hm_rect_t r) { hm_rect_add_dirty(&list, &r); }
};

// A list freed and made again (a layer resized) takes areas like a new one.
TEST(HmRect, DirtyListMadeAgainAfterFree) {
    DirtyList d(4);
    // The destructor frees once more at scope end; what it releases then is the second creation
    // below.
    hm_rect_free_dirty(&d.list);
    const hm_rect_t bounds = R(0, 0, 199, 99);
    EXPECT_EQ(0, hm_rect_create_dirty(&d.list, &bounds, 4));
    d.add(R(1, 1, 5, 5));
    EXPECT_EQ(1u, d.list.count);
    EXPECT_TRUE(Eq(R(1, 1, 5, 5), d.list.rects[0]));
}

TEST(HmRect, SmallOperations) {
    hm_rect_t r = R(10, 20, 14, 22);
    hm_size_t s;
    // Both edges count: 14 - 10 + 1 = 5 wide and 22 - 20 + 1 = 3 high.
    hm_rect_to_size(&r, &s);
    EXPECT_EQ(5, s.width);
    EXPECT_EQ(3, s.height);
    hm_rect_t t = R(1, 2, 0, 0);
    // Keeps the corner (1, 2) and replaces only the far one: 1 + 5 - 1 = 5 and 2 + 3 - 1 = 4.
    hm_size_to_rect(&t, &s);
    EXPECT_TRUE(Eq(R(1, 2, 5, 4), t));
    hm_translate_rect(&t, -1, 3);
    EXPECT_TRUE(Eq(R(0, 5, 4, 7), t));
    EXPECT_EQ(1, hm_point_in_rect(14, 22, &r));
    EXPECT_EQ(0, hm_point_in_rect(15, 22, &r));
    hm_rect_t c = R(0, 0, 1, 1);
    hm_rect_combine(&c, &r);
    EXPECT_TRUE(Eq(R(0, 0, 14, 22), c));
    // The first argument is the container, so swapping the two changes the answer.
    EXPECT_EQ(1, hm_rect_in_rect(&c, &r));
    EXPECT_EQ(0, hm_rect_in_rect(&r, &c));
    hm_rect_t b;
    // Even with no rectangles the output is written, as b is uninitialised before this call.
    hm_rect_bounds(&b, nullptr, 0);
    EXPECT_TRUE(Eq(R(0, 0, 0, 0), b));
}

TEST(HmRect, ClipSharedEdgeAndEmpty) {
    hm_rect_t a = R(0, 0, 9, 9), b = R(9, 0, 19, 9), out{};
    // Column 9 belongs to both, so the overlap is one column wide rather than empty.
    EXPECT_EQ(1, hm_rect_clip(&a, &b, &out));
    EXPECT_TRUE(Eq(R(9, 0, 9, 9), out));
    hm_rect_t empty = R(5, 5, 4, 9);  // x2 = x1 - 1
    EXPECT_EQ(0, hm_rect_clip(&a, &empty, &out));
    hm_rect_t far = R(20, 20, 30, 30);
    EXPECT_EQ(0, hm_rect_clip(&a, &far, &out));
}

TEST(HmRect, AddDirtyClipsToBounds) {
    // When stored is false, expect is not compared. An area starting at x = 100 is already
    // outside, since the last column is 99.
    struct Case {
        hm_rect_t add;
        bool stored;
        hm_rect_t expect;
    } cases[] = {
        {R(-10, -10, 5, 5), true, R(0, 0, 5, 5)},
        {R(90, 40, 120, 60), true, R(90, 40, 99, 49)},
        {R(100, 0, 120, 10), false, {}},
        {R(-20, 0, -1, 10), false, {}},
        {R(5, 5, 3, 8), false, {}},
    };
    for (const auto& c : cases) {
        DirtyList d(4);
        d.add(c.add);
        ASSERT_EQ(c.stored ? 1u : 0u, d.list.count);
        if (c.stored) {
            EXPECT_TRUE(Eq(c.expect, d.list.rects[0]));
        }
    }
}

TEST(HmRect, MergeChainsThroughGrownRectangle) {
    DirtyList d(4);
    d.add(R(0, 0, 9, 9));
    d.add(R(20, 0, 29, 9));
    EXPECT_EQ(2u, d.list.count);
    // Merging with the first entry gives 0..24, which now overlaps 20..29, so the second entry is
    // absorbed too and 0..29 remains.
    d.add(R(5, 0, 24, 9));
    ASSERT_EQ(1u, d.list.count);
    EXPECT_TRUE(Eq(R(0, 0, 29, 9), d.list.rects[0]));
    d.add(R(1, 1, 2, 2));  // inside: replaced by the combination, which equals it
    ASSERT_EQ(1u, d.list.count);
    EXPECT_TRUE(Eq(R(0, 0, 29, 9), d.list.rects[0]));
}

TEST(HmRect, GrowsByFiveAndRefusesRecreate) {
    DirtyList d(4);
    // The areas span 0..5, 10..15 and so on to 40..45; the gaps prevent merging, so the fifth
    // outgrows capacity 4 and raises it to 9.
    for (int i = 0; i < 5; ++i)
        d.add(R(i * 10, 0, i * 10 + 5, 5));
    EXPECT_EQ(5u, d.list.count);
    EXPECT_EQ(9u, d.list.capacity);
    hm_rect_t b = R(0, 0, 9, 9);
    EXPECT_EQ(-1, hm_rect_create_dirty(&d.list, &b, 4));
    hm_dirty_list_t never{};
    hm_rect_t r = R(0, 0, 1, 1);
    hm_rect_add_dirty(&never, &r);
    EXPECT_EQ(0u, never.count);
}

TEST(HmRect, IntersectWithoutMergeOnlyAnswers) {
    hm_rect_t list[2] = {R(0, 0, 4, 4), R(10, 10, 14, 14)};
    // Shares just the pixel (4, 4) with the first entry; with merging off, that entry must stay as
    // it was.
    hm_rect_t probe = R(4, 4, 6, 6);
    EXPECT_EQ(1, hm_rect_intersect(&probe, list, 2, 0));
    EXPECT_TRUE(Eq(R(0, 0, 4, 4), list[0]));
    hm_rect_t away = R(6, 6, 8, 8);
    EXPECT_EQ(0, hm_rect_intersect(&away, list, 2, 1));
    EXPECT_EQ(0, hm_rect_intersect(&away, nullptr, 0, 1));
}

TEST(HmRect, RotatedBoundingBox) {
    hm_rect_t r = R(0, 0, 99, 49);
    // The area is 100 by 50, so quarter turns swap the sides. At 45 degrees (100 + 50) * 0.7071 =
    // 106.066, and the expected side is one more.
    struct Case {
        float angle;
        int w, h;
    } cases[] = {{0, 100, 50},  {180, 100, 50}, {360, 100, 50},
                 {90, 50, 100}, {270, 50, 100}, {45, 107, 107}};
    for (const auto& c : cases) {
        hm_size_t s;
        hm_rect_rotate(&r, &s, c.angle);
        EXPECT_EQ(c.w, s.width) << c.angle;
        EXPECT_EQ(c.h, s.height) << c.angle;
    }
    float w, h;
    hm_rect_rotate_f(&r, &w, &h, 45);
    EXPECT_NEAR(107.066, w, 1e-3);
    EXPECT_NEAR(107.066, h, 1e-3);
}

// Inclusive on both ends, so two areas sharing a single row or column overlap.
bool Overlap(const hm_rect_t& a, const hm_rect_t& b) {
    return b.x1 <= a.x2 && a.x1 <= b.x2 && b.y1 <= a.y2 && a.y1 <= b.y2;
}

// Random areas: after every add no two entries overlap, every entry lies inside the bounds,
// every pixel of every clipped area is covered, and every covered pixel came from some area's
// bounding merge (entries stay within the bounding box of all clipped areas).
TEST(HmRect, DirtyListProperty) {
    // The fixed seed repeats the same sequence on each run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> coord(-30, 130);
    // A negative extent puts x2 or y2 before its start, which makes an empty area; 0 makes a
    // single column or row.
    std::uniform_int_distribution<int> extent(-5, 40);
    for (int round = 0; round < 200; ++round) {
        const int W = 100, H = 50;
        DirtyList d(4, R(0, 0, W - 1, H - 1));
        std::vector<std::vector<bool>> want(H, std::vector<bool>(W, false));
        // Until the first pixel arrives hull has no meaning: combining with its zeroed value would
        // wrongly pull in the pixel (0, 0).
        bool any = false;
        hm_rect_t hull{};
        int adds = 1 + round % 25;
        for (int i = 0; i < adds; ++i) {
            int x1 = coord(rng), y1 = coord(rng) / 2;
            hm_rect_t r = R(x1, y1, x1 + extent(rng), y1 + extent(rng));
            d.add(r);
            // The loop limits do the clipping independently of the list code, and an empty or
            // outside area marks nothing.
            for (int y = std::max<int>(0, r.y1); y <= std::min<int>(H - 1, r.y2); ++y) {
                for (int x = std::max<int>(0, r.x1); x <= std::min<int>(W - 1, r.x2); ++x) {
                    want[y][x] = true;
                    hm_rect_t px = R(x, y, x, y);
                    if (!any) {
                        hull = px;
                        any = true;
                    } else {
                        hm_rect_combine(&hull, &px);
                    }
                }
            }
            const hm_dirty_list_t& l = d.list;
            for (uint32_t a = 0; a < l.count; ++a) {
                const hm_rect_t& e = l.rects[a];
                ASSERT_GE(e.x1, 0);
                ASSERT_GE(e.y1, 0);
                ASSERT_LE(e.x2, W - 1);
                ASSERT_LE(e.y2, H - 1);
                ASSERT_LE(e.x1, e.x2);
                ASSERT_LE(e.y1, e.y2);
                ASSERT_EQ(1, hm_rect_in_rect(&hull, &e));
                for (uint32_t b = a + 1; b < l.count; ++b) {
                    ASSERT_FALSE(Overlap(e, l.rects[b])) << "round " << round << " add " << i;
                }
            }
            // Tests one direction only: an entry may cover unwanted pixels, because a merge keeps
            // the whole bounding box.
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    if (!want[y][x])
                        continue;
                    bool covered = false;
                    for (uint32_t a = 0; a < l.count && !covered; ++a) {
                        covered = hm_point_in_rect(x, y, &l.rects[a]) != 0;
                    }
                    ASSERT_TRUE(covered) << x << "," << y << " round " << round;
                }
            }
        }
    }
}

}  // namespace
