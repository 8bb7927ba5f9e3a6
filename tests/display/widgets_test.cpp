// Dashboard widgets: colour areas with hysteresis, nine-patch tiles, "Label" placement,
// configuration chunks of "display.bin" (sizes, flood guard, texts, re-application without
// leaks), the change counting of the parse, and golden pages of value boxes and labels drawn by
// the display's render manager.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "display/bindata_hdl.h"
#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/scale.h"
#include "display/widgets/value_box.h"
#include "display/widgets/widget.h"
#include "frame/syslogx.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_golden.h"
#include "tests/display/widget_fixture.h"
#include "tests/hmi/hm_model_fixture.h"

namespace fs = std::filesystem;
using namespace widget;

namespace {

// Namespace-scope initialisation registers the environment before main() can call RUN_ALL_TESTS().
// The pointer is kept just so that the initialiser runs; Google Test owns the object and deletes
// it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WidgetUnitEnv("widgets_test"));
// Bar, box and gauge images are written below this directory, and build() makes it the
// application's directory so that the widgets find them there.
const std::string& gDir = WidgetUnitEnv::dir();

// An absolute path on the host. The text in the golden pictures is drawn with this font, so
// another font file there changes them.
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The result depends on the area the widget was in before. The lower area is entered at value <=
// 10 and left above 10 + 2 = 12; the upper one is entered at value >= 100 and left below 100 - 5 =
// 95. So 11 stays lower when it comes from lower, but stays normal when it comes from normal.
TEST(Widgets, ColorAreaHysteresis) {
    ColorRange lower;
    lower.lower_limit = 1;
    lower.lower_value = 10;
    lower.lower_hyst = 2;
    ColorRange upper;
    upper.upper_limit = 1;
    upper.upper_value = 100;
    upper.upper_hyst = 5;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const ColorRange* range;
        int32_t from;
        float value;
        int32_t want;
    } rows[] = {
        {&lower, kLower, 11, kLower},
        {&lower, kLower, 12, kLower},
        {&lower, kLower, 12.5f, kNormal},
        {&lower, kNormal, 11, kNormal},
        {&lower, kNormal, 10, kLower},
        {&upper, kUpper, 96, kUpper},
        {&upper, kUpper, 94.9f, kNormal},
        {&upper, kNormal, 100, kUpper},
        {&upper, kNormal, 99.9f, kNormal},
        {&upper, kLower, 50, kNormal},
        // A NaN value moves no area.
        {&upper, kUpper, nan, kUpper},
        {&lower, kLower, nan, kLower},
    };
    for (const auto& r : rows) {
        // The old area goes in and the new one comes back as the result, so the caller has to
        // store it for the next value; otherwise the hysteresis has nothing to work with.
        EXPECT_EQ(update_color_area(r.from, r.value, *r.range), r.want) << r.from << " " << r.value;
    }
}

TEST(Widgets, NinePatchTiles) {
    // A 30 x 20 image stretching columns 10..19 and rows 5..14, into 100 x 50.
    NinePatch t{};
    // The arguments are image width and height, first stretched column and their number, first
    // stretched row and their number, then the target size. The fixed edges keep their pixels: 10
    // columns left and right leave 100 - 20 = 80 for the middle (10..89), and 5 rows above and
    // below leave 50 - 10 = 40 (5..44).
    gen_nine_patch_tiles(30, 20, 10, 10, 5, 10, 100, 50, &t);
    // The tiles run row by row from the top left. The right and bottom coordinates are inclusive,
    // so {0, 0, 9, 4} is 10 x 5 pixels.
    const hm_rect_t src[9] = {{0, 0, 9, 4},   {10, 0, 19, 4},   {20, 0, 29, 4},
                              {0, 5, 9, 14},  {10, 5, 19, 14},  {20, 5, 29, 14},
                              {0, 15, 9, 19}, {10, 15, 19, 19}, {20, 15, 29, 19}};
    // The corner tiles have the same size as in the image; the edge tiles grow along one axis and
    // the centre tile along both.
    const hm_rect_t dst[9] = {{0, 0, 9, 4},   {10, 0, 89, 4},   {90, 0, 99, 4},
                              {0, 5, 9, 44},  {10, 5, 89, 44},  {90, 5, 99, 44},
                              {0, 45, 9, 49}, {10, 45, 89, 49}, {90, 45, 99, 49}};
    for (int i = 0; i < 9; ++i) {
        // Comparing the whole rectangle checks its four coordinates in one go; the index in the
        // message tells which tile is wrong.
        EXPECT_EQ(memcmp(&t.src[i], &src[i], sizeof(hm_rect_t)), 0) << "src " << i;
        EXPECT_EQ(memcmp(&t.dst[i], &dst[i], sizeof(hm_rect_t)), 0) << "dst " << i;
    }
}

// Alignments 1 to 9 run left, centre, right within top, middle, bottom. Centred text gets half the
// spare room, (200 - 60) / 2 = 70 and (100 - 20) / 2 = 40, while the bottom row sits at 100 - 20 +
// 1 = 81. Alignment 0 lands at the top right like 3.
TEST(Widgets, LabelPlacement) {
    // Box 200 x 100, line 60 x 20.
    const struct {
        int alignment, orientation, line, dx, dy;
    } rows[] = {
        {1, 0, 0, 0, 0},   {1, 0, 1, 0, 20},   {2, 0, 0, 70, 0}, {3, 0, 0, 140, 0},
        {5, 0, 0, 70, 40}, {9, 0, 0, 140, 81}, {7, 0, 0, 0, 81}, {0, 0, 0, 140, 0},
        {5, 1, 0, 90, 20}, {9, 3, 0, 180, 41}, {4, 2, 0, 0, 40},
    };
    for (const auto& r : rows) {
        int dx = 0, dy = 0;
        label_place(r.alignment, r.orientation, 200, 100, 60, 20, r.line, &dx, &dy);
        EXPECT_EQ(dx, r.dx) << r.alignment << "/" << r.orientation;
        EXPECT_EQ(dy, r.dy) << r.alignment << "/" << r.orientation;
    }
}

// Everything not set here is zero: no title, no limits in force, tick position and mode 0,
// orientation 0. The tests then change just the fields they are about.
BarState barState(float vmin, float vmax) {
    BarState s{};
    s.value_min = vmin;
    s.value_max = vmax;
    s.subsections = 1;
    return s;
}

TEST(Widgets, BarLayoutTable) {
    // The heights add up: with a title and tick_pos 2, 60 pixels split into th 25, tb 30 and bb 5.
    // ib is bb less 14 and may go negative, as in 5 - 14 = -9. The scale is 20 pixels shorter than
    // the bar, and a cell takes 20 pixels: 220 gives 200 and 10 cells, while 30 gives 10 and no
    // cell at all.
    const struct {
        const char* title;
        uint8_t tick_pos, tick_mode, orientation;
        int w, h;
        float value;
        int th, tb, bb, ib, len, total, lit;
    } rows[] = {
        {"Oil", 2, 0, 0, 220, 60, 0, 25, 30, 5, -9, 200, 10, 0},
        {nullptr, 0, 0, 0, 220, 100, 50, 0, 0, 100, 86, 200, 10, 5},
        {nullptr, 0, 0, 0, 220, 100, 100, 0, 0, 100, 86, 200, 10, 10},
        {nullptr, 0, 0, 0, 220, 100, 0, 0, 0, 100, 86, 200, 10, 0},
        {nullptr, 0, 0, 1, 220, 100, 0, 0, 0, 100, 86, 200, 10, 0},
        {nullptr, 0, 0, 1, 220, 100, 100, 0, 0, 100, 86, 200, 10, 10},
        {nullptr, 0, 0, 1, 220, 100, 50, 0, 0, 100, 86, 200, 10, 5},
        {nullptr, 1, 1, 0, 220, 100, 150, 0, 15, 85, 71, 200, 10, 10},
        {nullptr, 0, 0, 0, 30, 100, 50, 0, 0, 100, 86, 10, 0, 0},
        // NaN counts as value_min.
        {nullptr, 0, 0, 0, 220, 100, std::numeric_limits<float>::quiet_NaN(), 0, 0, 100, 86, 200,
         10, 0},
    };
    for (const auto& r : rows) {
        BarState s = barState(0, 100);
        // The state just borrows the literal. It is a plain struct here that no widget handler
        // frees, so casting away const is enough to fill the char* field.
        s.title = const_cast<char*>(r.title);
        s.tick_pos = r.tick_pos;
        s.tick_mode = r.tick_mode;
        s.orientation = r.orientation;
        s.value = r.value;
        BarLayout l;
        // The order matters: bar_layout() finds the length that bar_scale_spec() hands to the
        // scale, bar_blocks() needs the built scale to place the thresholds, and bar_lit() reads
        // the finished layout.
        bar_layout(s, false, r.w, r.h, &l);
        Scale scale;
        scale.build(bar_scale_spec(s, l), nullptr, "bar", nullptr);
        bar_blocks(s, scale, &l);
        EXPECT_EQ(l.th, r.th);
        EXPECT_EQ(l.tb, r.tb);
        EXPECT_EQ(l.bb, r.bb);
        EXPECT_EQ(l.ib, r.ib);
        EXPECT_EQ(l.len, r.len);
        EXPECT_EQ(l.total, r.total) << r.w;
        // The lit count follows the value's share of the range and is clipped to it: 50 of 0..100
        // lights 5 of 10 cells, and 150 lights 10. Orientation 1 gives the same counts, so for a
        // caller it changes the direction but not the number.
        EXPECT_EQ(bar_lit(s, l, scale), r.lit) << r.value << " o" << int(r.orientation);
        // Vertical: the same with the axes exchanged.
        BarLayout v;
        // Width and height are passed in swapped order together with the vertical flag, so the
        // length along the bar and the size across it must come out as in the horizontal case.
        bar_layout(s, true, r.h, r.w, &v);
        EXPECT_EQ(v.len, l.len);
        EXPECT_EQ(v.bb, l.bb);
    }
}

// Cells are dealt out to the lower, normal and upper area in that order, and the three counts add
// up to the 10 cells in each row. With both limits, 30 and 70 give 3, 4 and 3. A limit that is
// switched off gives its cells to the normal area, as in 0, 7, 3. Orientation 1 does not reorder
// the counts.
TEST(Widgets, BarBlockAreas) {
    // 200 pixels, 10 cells; thresholds 30 and 70 on 0..100.
    const struct {
        uint8_t lower_limit, upper_limit, orientation;
        int b0, b1, b2;
    } rows[] = {{1, 1, 0, 3, 4, 3},
                {0, 1, 0, 0, 7, 3},
                {1, 0, 0, 3, 7, 0},
                {0, 0, 0, 0, 10, 0},
                {1, 1, 1, 3, 4, 3}};
    for (const auto& r : rows) {
        BarState s = barState(0, 100);
        s.range.lower_limit = r.lower_limit;
        s.range.upper_limit = r.upper_limit;
        s.range.lower_value = 30;
        s.range.upper_value = 70;
        s.orientation = r.orientation;
        BarLayout l;
        bar_layout(s, false, 220, 100, &l);
        Scale scale;
        scale.build(bar_scale_spec(s, l), nullptr, "bar", nullptr);
        bar_blocks(s, scale, &l);
        // The message prints the two limit flags, which tells the rows apart except for the pair
        // that differs in orientation alone.
        EXPECT_EQ(l.blocks[0], r.b0) << int(r.lower_limit) << int(r.upper_limit);
        EXPECT_EQ(l.blocks[1], r.b1) << int(r.lower_limit) << int(r.upper_limit);
        EXPECT_EQ(l.blocks[2], r.b2) << int(r.lower_limit) << int(r.upper_limit);
    }
}

TEST(Widgets, TickListTable) {
    // Builds ";0;|;1;|...|;50;", which is 51 entries with distinct values inside the range, so
    // neither duplicates nor range checks can shorten the list.
    std::string fiftyOne;
    for (int i = 0; i <= 50; ++i) {
        fiftyOne += (i ? "|" : "") + std::string(";") + std::to_string(i) + ";";
    }
    // An entry is percent;value;text, and entries are separated by "|". Ticks come out sorted by
    // value, a second 50 is dropped and so is 120, which lies beyond the range. In mode 3 the
    // percentage places the tick, so 80;50 sits at 160 of 200 pixels; in mode 0 it is ignored and
    // 50 sits at 100.
    const struct {
        const char* list;
        uint8_t tick_mode;
        std::vector<float> values;
        std::vector<float> pixels;  // along a 200-pixel bar
    } rows[] = {
        {";0;a|;50;b|;50;c|;120;d", 0, {0, 50}, {0, 100}},
        {";100;|;0;|;25;", 0, {0, 25, 100}, {0, 50, 200}},
        {"||;;|;10", 0, {10}, {20}},  // empty fields and entries without a value
        {"80;50|0;0|100;100", 3, {0, 50, 100}, {0, 160, 200}},
        {"80;50|0;0|100;100", 0, {0, 50, 100}, {0, 100, 200}},
        {fiftyOne.c_str(), 0, {}, {}},
    };
    for (const auto& r : rows) {
        ScaleLayout layout;
        // The value range stays at the layout's default. The expected pixels, 50 at 100 of 200,
        // rest on that default being 0..100.
        layout.tick_mode = r.tick_mode;
        layout.length = 200;
        // Infinite limits are what gauge_limits() returns for thresholds that are not in force, so
        // no tick lies beyond one here.
        layout.lower = -INFINITY;
        layout.upper = INFINITY;
        Scale scale;
        drainLog();
        scale.build(layout, r.list, "Common Horizontal Bar", nullptr);
        // Comparing pointers picks out this one row, which works because fiftyOne is not changed
        // after c_str(). Its expected vectors are empty since just the cut to kMaxTicks is
        // checked.
        if (r.list == fiftyOne.c_str()) {
            EXPECT_EQ(scale.ticks().size(), kMaxTicks);
            continue;
        }
        // Stops the test on a wrong count, because the loop below indexes the ticks with the
        // expected number of them.
        ASSERT_EQ(scale.ticks().size(), r.values.size()) << r.list;
        for (size_t i = 0; i < r.values.size(); ++i) {
            EXPECT_EQ(scale.ticks()[i].value, r.values[i]) << r.list;
            EXPECT_FLOAT_EQ(scale.ticks()[i].pos, r.pixels[i]) << r.list;
        }
    }
    // The piecewise scale through (0 %, 0), (80 %, 50), (100 %, 100).
    ScaleLayout layout;
    // Mode 3 makes the list itself define the scale: values between two ticks are interpolated
    // between the positions of those ticks.
    layout.tick_mode = 3;
    layout.length = 200;
    Scale scale;
    scale.build(layout, "0;0|80;50|100;100", "bar", nullptr);
    // 25 is halfway from 0 to 50, so it lies halfway from 0 % to 80 %: 40 % of 200 pixels is 80.
    // Likewise 75 is halfway from 80 % to 100 %, which is 90 % or 180 pixels.
    EXPECT_FLOAT_EQ(scale.position(25), 80);   // 40 %
    EXPECT_FLOAT_EQ(scale.position(75), 180);  // 90 %
    // Values off the scale give an infinite position instead of an end position, so a caller can
    // tell them from 0 and 100 and must handle infinity before using the result as a coordinate.
    // NaN gives the start of the scale.
    EXPECT_EQ(scale.position(-1), -INFINITY);
    EXPECT_EQ(scale.position(101), INFINITY);
    EXPECT_FLOAT_EQ(scale.position(NAN), 0);
}

TEST(Widgets, GaugeNeedleGeometry) {
    // x + cx and y + cy meet the middle of the dial in each row, for instance 215 + 5 = 220 and
    // 320 - 100 = 220 for a dial of 440. The pivot is given relative to the needle and may lie
    // outside it, hence the negative cy. The 300 dial scales the 440 one by 300 / 440: w 6.8 and h
    // 59.3 are rounded to 7 and 59, while the positions and the arc keep their fractions.
    const struct {
        bool large;
        int dial, w, h;
        float x, y, cx, cy, arc;
    } rows[] = {
        {true, 440, 10, 87, 215, 320, 5, -100, 389},
        {false, 240, 32, 115, 104, 97, 16, 23, 180},
        {true, 300, 7, 59, 146.5f, 218.18f, 3.5f, -68.18f, 265.23f},
    };
    for (const auto& r : rows) {
        const Needle n = gauge_needle(r.large, r.dial);
        EXPECT_EQ(n.w, r.w);
        EXPECT_EQ(n.h, r.h);
        EXPECT_NEAR(n.x, r.x, 0.01);
        EXPECT_NEAR(n.y, r.y, 0.01);
        EXPECT_NEAR(n.cx, r.cx, 0.01);
        EXPECT_NEAR(n.cy, r.cy, 0.01);
        EXPECT_NEAR(n.arc, r.arc, 0.01);
    }
}

// Takes the start in configured degrees and stores the screen angle, which is 90 more. The range
// is 0..100 and both limits are off.
GaugeState gaugeState(float start, float span, uint8_t mode) {
    GaugeState s{};
    s.angle_start = start + 90;
    s.angle_span = span;
    s.value_min = 0;
    s.value_max = 100;
    s.tick_mode = mode;
    return s;
}

// A gauge uses the same Scale as the bars, but measured in degrees: it begins at the start angle
// and its length is the span, which is negative for a gauge that turns the other way.
void gaugeScale(const GaugeState& s, const char* ticks, Scale* scale) {
    ScaleLayout layout;
    layout.value_min = s.value_min;
    layout.value_max = s.value_max;
    layout.tick_mode = s.tick_mode;
    layout.origin = s.angle_start;
    layout.length = s.angle_span;
    layout.end_inset = 0;
    layout.empty_value_zero = true;
    // The first field of a tick entry is in degrees from the start here, while the scale works in
    // percent, so this factor converts it. With a span of 270, a tick at 200 degrees lies at 200 *
    // 100 / 270 = 74.07 %, which over the span is 200 degrees again.
    layout.placed_percent = 100.0f / s.angle_span;
    scale->build(layout, ticks, "gauge", nullptr);
}

// Value 50 turns half the span: 45 + 135 = 180, or 45 - 135 = -90 with a negative span. Off the
// scale the needle stops one degree past the end in the turning direction: 45 + 270 + 1 = 316, 45
// - 270 - 1 = -226, and 44 below the start. With placed ticks, 25 is halfway to the tick at 200
// degrees: 45 + 100 = 145.
TEST(Widgets, GaugeAngleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float span;
        uint8_t mode;
        const char* ticks;
        float value;
        float turned;  // configured degrees (screen angle - 90)
    } rows[] = {
        {270, 0, nullptr, 50, 180},
        {270, 0, nullptr, 0, 45},
        {270, 0, nullptr, 120, 316},
        {270, 0, nullptr, -5, 44},
        {-270, 0, nullptr, 50, -90},
        {-270, 0, nullptr, 120, -226},
        {270, 3, "0;0;0|200;50;50|270;100;100", 25, 145},
        {270, 3, "0;0;0|200;50;50|270;100;100", 75, 280},
        {270, 0, nullptr, nan, 45},  // NaN rests at the start
    };
    for (const auto& r : rows) {
        const GaugeState s = gaugeState(45, r.span, r.mode);
        Scale scale;
        gaugeScale(s, r.ticks, &scale);
        // Subtracting 90 undoes what gaugeState() added, so the table can stay in configured
        // degrees.
        EXPECT_NEAR(gauge_angle(s, scale, r.value) - 90.0f, r.turned, 0.01)
            << r.span << " " << r.value;
    }
}

TEST(Widgets, GaugeThresholdTable) {
    // A threshold counts when its flag is set and its value lies on the scale, ends included: 100
    // on 0..100 is in force, while 120 and -5 are not. Otherwise it becomes an infinity that no
    // finite value crosses, so callers can compare without looking at the flags.
    const struct {
        uint8_t lower_limit, upper_limit;
        float lower_value, upper_value;
        float want_lower, want_upper;
    } rows[] = {
        {0, 1, 0, 120, -INFINITY, INFINITY},  // beyond the scale: not in force
        {0, 1, 0, 80, -INFINITY, 80},
        {1, 0, -5, 0, -INFINITY, INFINITY},
        {1, 1, 10, 100, 10, 100},
    };
    for (const auto& r : rows) {
        GaugeState s = gaugeState(45, 270, 0);
        s.range.lower_limit = r.lower_limit;
        s.range.upper_limit = r.upper_limit;
        s.range.lower_value = r.lower_value;
        s.range.upper_value = r.upper_value;
        // No row expects 0, so an output that gauge_limits() leaves unwritten fails the test.
        float lo = 0, up = 0;
        gauge_limits(s, &lo, &up);
        EXPECT_EQ(lo, r.want_lower);
        EXPECT_EQ(up, r.want_upper);
    }
}

// ---- display.bin ---------------------------------------------------------------------------

std::vector<uint8_t> labelChunk(uint32_t fontOffset, int16_t size, uint8_t alignment,
                                uint32_t colour) {
    // A label chunk must be exactly 48 bytes long. The bytes not filled in below stay zero.
    std::vector<uint8_t> c(48, 0);
    // The offset counts from the start of the text block, and 0 means no font.
    put32(c, 4, fontOffset);
    // The size is a 16-bit number with the low byte first: 22 is stored as 22, 0.
    c[8] = static_cast<uint8_t>(size);
    c[9] = static_cast<uint8_t>(size >> 8);
    c[10] = alignment;
    // The three colour areas get the same colour, so a label from this chunk looks the same
    // whatever its value is.
    put32(c, 12, colour);
    put32(c, 16, colour);
    put32(c, 20, colour);
    return c;
}

TEST(Widgets, ChunkApplication) {
    // The length is passed explicitly because the block holds NULs, at which the constructor would
    // otherwise stop. 1 + 11 + 1 + 11 + 1 = 25 bytes put the two names at offsets 1 and 13.
    const std::string texts("\0fonts/a.otf\0fonts/b.otf\0", 25);
    // Configuration number n selects chunk n - 1, and 0 stands for none. The third chunk is one
    // byte too short and the fifth has a text offset far outside the block.
    loadBin({labelChunk(1, 22, 5, 0xFF112233u), labelChunk(13, 30, 9, 0xFF445566u),
             std::vector<uint8_t>(47, 0), labelChunk(0, 18, 1, 0xFF000000u),
             labelChunk(999, 18, 1, 0xFF000000u)},
            texts);
    // Throws away earlier messages so that the count at the end covers just this test.
    drainLog();
    Instance in(label_handler);
    auto* s = static_cast<LabelState*>(in.rext.data);
    const struct {
        int32_t cfg;
        int32_t want_cfg;
        const char* font;  // after the step; nullptr: none
        int16_t size;
        uint32_t changes;  // counted by this step
    } rows[] = {
        {0, 0, nullptr, 0, 0},         // no chunk
        {-3, 0, nullptr, 0, 0},        // negative: nothing
        {1, 1, "fonts/a.otf", 22, 1},  // chunk 0 (text offset 1: the block starts with NUL)
        {1, 1, "fonts/a.otf", 22, 0},  // the same number again: not re-applied
        {2, 2, "fonts/b.otf", 30, 1},  // the font of the first chunk is freed
        {3, 2, "fonts/b.otf", 30, 0},  // 47 bytes: size message, nothing changes
        {4, 4, nullptr, 18, 1},        // text offset 0: no font
        {5, 5, nullptr, 18, 1},        // offset outside the block: no font
        {9, 5, nullptr, 18, 0},        // no such chunk: silently nothing
    };
    // The rows share one instance and build on each other. A chunk that cannot be applied leaves
    // the previous number, font and size in place, which is why configuration 3 still expects 2
    // and configuration 9 still expects 5.
    for (const auto& r : rows) {
        const uint32_t before = in.rext.changes;
        // Attribute 14 is the label's chunk number. Applying a chunk counts as one change, however
        // many fields it sets.
        in.set(14, r.cfg);
        EXPECT_EQ(s->cfg, r.want_cfg) << r.cfg;
        if (r.font == nullptr) {
            EXPECT_EQ(s->font, nullptr) << r.cfg;
        } else {
            ASSERT_NE(s->font, nullptr) << r.cfg;
            EXPECT_STREQ(s->font, r.font);
        }
        EXPECT_EQ(s->font_size, r.size) << r.cfg;
        EXPECT_EQ(in.rext.changes - before, r.changes) << r.cfg;
    }
    const std::vector<std::string> log = drainLog();
    // One message for the whole sequence: the short chunk is reported, while the missing chunk and
    // the bad text offset stay silent. The message gives the chunk's index, 2, and not the
    // configured number 3.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Label: cfg(2) size not matching! 47 != 48"), std::string::npos)
        << log[0];
    // A later attribute overrides what the chunk set.
    in.set(16, int32_t{40});
    EXPECT_EQ(s->font_size, 40);
    // The loaded chunks are shared by the whole process, so each test that loads some unloads them
    // for the next one. The instance is destroyed after this, at the end of the scope, so it must
    // own its texts and not point into the block.
    bindata_hdl_unload();
}

TEST(Widgets, SizeMessagesAreFloodGuarded) {
    // One chunk is a byte shorter and the other a byte longer than the 80 a box needs; the size
    // must match exactly in both directions.
    loadBin({std::vector<uint8_t>(79, 0), std::vector<uint8_t>(81, 0)}, std::string("x\0", 2));
    drainLog();
    for (int i = 0; i < 20; ++i) {
        // A new instance in each round makes each attempt a first one, so the guard has to count
        // across instances.
        Instance in(basic_box_handler);
        in.set(16, int32_t{1 + i % 2});
        EXPECT_EQ(static_cast<BasicBoxState*>(in.rext.data)->cfg, 0);
    }
    const std::vector<std::string> log = drainLog();
    // 20 attempts alternate between two message texts, 10 of each. A stop after 13 messages
    // therefore means that both texts share one count. The last entry is checked just for not
    // being another size message.
    ASSERT_EQ(log.size(), 14u);  // 13 messages, then the flood warning
    EXPECT_NE(log[0].find("Basic Box: cfg(0) size not matching! 79 != 80"), std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("Basic Box: cfg(1) size not matching! 81 != 80"), std::string::npos)
        << log[1];
    EXPECT_EQ(log[13].find("size not matching"), std::string::npos) << log[13];
    bindata_hdl_unload();
}

// Repeated chunk changes and attribute texts on one instance and its copies: LeakSanitizer
// finds every text that was not freed.
TEST(Widgets, RepeatedChunkChangesLeakNothing) {
    const std::string texts("\0fonts/a.otf\0fonts/b.otf\0", 25);
    // The two box chunks are zero apart from the font offset, 1 or 13, so changing between them
    // replaces the font text.
    std::vector<uint8_t> box(80, 0);
    put32(box, 4, 1);
    std::vector<uint8_t> box2 = box;
    put32(box2, 4, 13);
    // Configurations 1 and 2 are the label chunks, 3 and 4 the box chunks.
    loadBin({labelChunk(1, 22, 5, 0xFF112233u), labelChunk(13, 30, 9, 0xFF445566u), box, box2},
            texts);
    Instance label(label_handler), basic(basic_box_handler);
    for (int i = 0; i < 200; ++i) {
        // The number alternates because setting the same one again would not apply the chunk, and
        // then no font would be replaced.
        label.set(14, int32_t{1 + i % 2});
        // A text set by attribute takes the place of the chunk's font, and nullptr takes the text
        // away again, so the font is replaced from both sources in changing order.
        label.set(15, i % 3 == 0 ? "fonts/c.otf" : nullptr);
        label.set(13, i % 2 == 0 ? "one" : "two");
        basic.set(16, int32_t{3 + i % 2});
        basic.set(13, "title");
        basic.set(14, i % 2 == 0 ? "1" : "2");
        // The copy lives for one round and is destroyed while the original goes on, so a text
        // shared between the two would be freed twice or used after its end.
        Instance copy(basic_box_handler);
        basic_box_handler.copy(&copy.rext, &basic.rext);
        // Different pointers show that the copy has its own font text. The chunk set just above
        // guarantees a font, as two null pointers would count as equal.
        EXPECT_NE(static_cast<BasicBoxState*>(copy.rext.data)->font,
                  static_cast<BasicBoxState*>(basic.rext.data)->font);
        EXPECT_EQ(static_cast<BasicBoxState*>(copy.rext.data)->level, kLayout);
    }
    bindata_hdl_unload();
}

TEST(Widgets, EqualValuesCountOnceExceptMenuAndScrollLabels) {
    // The text attribute has a different index in each of these handlers. Box and label compare
    // the new text with the stored one and count once; menu and scroll labels count each setting,
    // even of an equal text.
    const struct {
        const hm_renderext_handler_t* handler;
        uint32_t index;
        uint32_t want;  // changes counted for the same text set twice
    } rows[] = {{&label_handler, 13, 1},
                {&basic_box_handler, 14, 1},
                {&menu_label_handler, 12, 2},
                {&scroll_label_handler, 12, 2}};
    for (const auto& r : rows) {
        Instance in(*r.handler);
        in.set(r.index, "same");
        in.set(r.index, "same");
        EXPECT_EQ(in.rext.changes, r.want) << r.handler->name;
    }
    // Floats compare as floats; a NaN stored once does not count again.
    Instance box(basic_box_handler);
    box.set(12, 5.0f);
    box.set(12, 5.0f);
    box.set(12, std::numeric_limits<float>::quiet_NaN());
    box.set(12, std::numeric_limits<float>::quiet_NaN());
    // Four settings give two changes: 5 and the first NaN. A plain != would also count the second
    // NaN, because NaN is unequal to itself, and the result would be 3.
    EXPECT_EQ(box.rext.changes, 2u);
}

// ---- Golden pages ---------------------------------------------------------------------------

dave2d_rendermgr_t* manager() {
    // Created on first use and shared by the golden tests that follow, without ever being deleted.
    // A test must therefore detach its screen before freeing the application, or the manager would
    // keep a screen that is gone.
    static dave2d_rendermgr_t* rm = [] {
        auto* r = new dave2d_rendermgr_t;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return the manager.
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    return rm;
}

// Attaches a widget to a control by its registered name. The plug-in must have been initialised
// first, which build() does before it calls the page.
void ext(hm_control_t* c, const char* name, const Args& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args) {
        // The map gets its own copy of the value, since the Args are often temporaries that end
        // with the calling statement. Nothing here frees the copy.
        hm_arg_map_set(map, k, strdup(v.c_str()));
    }
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

// build() has a fixed signature, so the test passes its page in through g_page and gets the screen
// back through g_screen. g_page must be set before hmf_create(), and g_screen is replaced by each
// build().
hm_screen_t* g_screen = nullptr;
std::function<void(hm_layer_t*)> g_page;
std::vector<void (*)(hm_application_t*, void*)> g_finis;

// The widgets' stop, as the engine's plug-in stop runs it.
void stopWidgets(hm_application_t* app) {
    for (auto fini : g_finis) {
        fini(app, nullptr);
    }
    // Emptied so that the next application does not run the stop functions of this one again.
    g_finis.clear();
}

// Runs inside hmf_create(). The plug-ins are initialised first, then the directory is set, and
// then the page adds its controls to the layer, because the page creates widgets by name.
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    for (auto entry : {hme_plugin_basic_box, hme_plugin_basic_label, hme_plugin_menu_label,
                       hme_plugin_scroll_label}) {
        hm_plugin_t d{};
        EXPECT_EQ(entry(&d), 0);
        EXPECT_EQ(d.version[0], 5);
        EXPECT_EQ(d.init(app, "", d.user_data), 0);
        // Collected for stopWidgets(), which has to run while the application still exists.
        g_finis.push_back(d.fini);
        // The entry function allocates the name and the caller has to free it.
        free(d.name);
    }
    for (auto entry :
         {hme_plugin_common_bar_horz, hme_plugin_common_bar_vert, hme_plugin_classic_box,
          hme_plugin_modern_box, hme_plugin_classic_gauge_large, hme_plugin_classic_gauge_small}) {
        hm_plugin_t d{};
        EXPECT_EQ(entry(&d), 0);
        EXPECT_EQ(d.init(app, "", d.user_data), 0);
        g_finis.push_back(d.fini);
        free(d.name);
    }
    // The directory is heap memory of the application, so the old string is freed and the new one
    // comes from strdup(), which allocates in the same way.
    free(app->directory);
    app->directory = strdup(gDir.c_str());
    hm_layer_t* l = hm_layer_create("P", app);
    // The normal background in boxArgs() has alpha 0x80, so this colour shows through it and is
    // part of the golden pictures.
    hm_layer_set_clearcolor(l, 0xFF101418);
    g_page(l);
    hm_application_add_layer(app, l);
    g_screen = hm_screen_create("S", app, 1);
    hm_screen_add_instance(g_screen, hm_layer_instance_create(l, g_screen, 0, 0));
    hm_application_add_screen(app, g_screen);
    hmf_screen().current = g_screen;
    return 0;
}

hm_control_t* control(hm_layer_t* l, const char* name, int x, int y, int w, int h) {
    hm_control_t* c = hmf_control(l, name, x, y, w, h);
    hm_layer_add_control(l, c);
    return c;
}

// Limits and hysteresis are those of the hysteresis test: 5 falls in the lower area, 50 in the
// normal one and 120 in the upper one. The frame, background, text and title colours change with
// the area, so a wrong area shows in the picture.
Args boxArgs(const char* title, const char* text, float value) {
    return {{"value", std::to_string(value)},
            {"render_title", title},
            {"render_text", text},
            {"font", kFont},
            {"font_size", "28"},
            {"title_size", "16"},
            {"alignment", "2"},
            {"lower_text", col(0xFF80C0FF)},
            {"color_text", col(0xFFFFFFFF)},
            {"upper_text", col(0xFFFFE000)},
            {"lower_title", col(0xFF80C0FF)},
            {"color_title", col(0xFFC0C0C0)},
            {"upper_title", col(0xFFFFE000)},
            {"lower_box", col(0xFF3060C0)},
            {"color_box", col(0xFF808080)},
            {"upper_box", col(0xFFE02020)},
            {"lower_bg", col(0xFF102040)},
            {"color_bg", col(0x80303030)},
            {"upper_bg", col(0xFF601010)},
            {"lower_limit", "1"},
            {"upper_limit", "1"},
            {"lower_value", "10"},
            {"upper_value", "100"},
            {"lower_hyst", "2"},
            {"upper_hyst", "5"}};
}

// A nine-patch image (w x h with the guide border) of a colour inside a rim, its middle
// stretching.
void writeNinePatch(const std::string& path, int w, int h, uint32_t colour, uint32_t rim) {
    // Starts fully transparent. The outermost pixel on each side belongs to the guide border and
    // not to the picture.
    std::vector<uint32_t> px(w * h, 0);
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            // Makes the rim two pixels wide inside the border: for w = 24 these are columns 1, 2
            // and 21, 22.
            const bool edge = x < 3 || y < 3 || x > w - 4 || y > h - 4;
            px[y * w + x] = edge ? rim : colour;
        }
    }
    // Opaque black pixels in the top row mark the columns that stretch. For w = 24 they are 4..19,
    // so the rim and one pixel beside it keep their size. The left column does the same for the
    // rows.
    for (int i = 4; i < w - 4; ++i) {
        px[i] = 0xFF000000u;  // stretch columns
    }
    for (int i = 4; i < h - 4; ++i) {
        px[i * w] = 0xFF000000u;  // stretch rows
    }
    // A failed ASSERT leaves just this helper; the calling test goes on and is marked as failed.
    // The last argument is the row length in pixels.
    ASSERT_TRUE(gfxWritePng(path.c_str(), px.data(), w, h, w));
}

// Bar images of one colour under images/CommonBar/ of the unit directory. Horizontal cells are
// narrow and long across; the vertical images, wide and short, also give the horizontal filled
// strip its source row (and the other way round).
void writeBarImages(const char* name, uint32_t colour) {
    // Sizes include the guide border: 16 x 92 holds a picture of 14 x 90. The marks get a white
    // rim, and the fill images a darker rim made by clearing the top bit of each colour channel,
    // so 0xFF30D030 becomes 0xFF305030.
    const std::string dir = gDir + "/images/CommonBar/";
    fs::create_directories(dir);
    for (const char* suffix : {"_fill.9.png", "_mark.9.png", "_fill_v.9.png", "_mark_v.9.png"}) {
        const bool mark = strstr(suffix, "mark") != nullptr;
        const bool wide = strstr(suffix, "_v.") != nullptr;
        writeNinePatch(dir + name + suffix, wide ? 92 : 16, wide ? 16 : 92, colour,
                       mark ? 0xFFFFFFFFu : (colour & 0xFF7F7F7Fu));
    }
}

// Box images of one colour: frame, title plate and separator line.
void writeBoxImages(const char* folder, const char* name, uint32_t colour) {
    // The masks darken the colour but keep its alpha: 0xFFE02020 gives a frame filling of
    // 0xFF202020 and a title plate of 0xFF602020, both with a rim in the full colour.
    const std::string dir = gDir + "/images/" + folder + "/";
    fs::create_directories(dir);
    writeNinePatch(dir + name + "_box.9.png", 24, 24, colour & 0xFF3F3F3Fu, colour);
    writeNinePatch(dir + name + "_title.9.png", 24, 24, colour & 0xFF7F7F7Fu, colour);
    // The separator is a plain image, 32 x 1 without a guide border, so it is written directly.
    std::vector<uint32_t> line(32, colour);
    ASSERT_TRUE(gfxWritePng((dir + name + "_line.png").c_str(), line.data(), 32, 1, 32));
}

// Draws one frame of the page in g_page and compares the display with the named golden. The end
// runs in reverse: detach the screen, stop the widgets, free the application, as each step still
// needs what the next one takes away.
void render(const char* golden) {
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    expectDisplayGolden(golden);
    hm_screen_detach(rm, g_screen);
    stopWidgets(app);
    hm_application_free(app);
}

TEST(WidgetsGolden, BasicBoxesInThreeColourAreas) {
    // The three boxes in the top row differ in value and text alone, so the differences in colour
    // come from the area.
    g_page = [](hm_layer_t* l) {
        ext(control(l, "low", 20, 20, 200, 100), "Basic Box", boxArgs("Oil", "5.0", 5));
        ext(control(l, "mid", 240, 20, 200, 100), "Basic Box", boxArgs("Oil", "50.0", 50));
        ext(control(l, "high", 460, 20, 200, 100), "Basic Box", boxArgs("Oil", "120.0", 120));
        // No title (empty: the separator on the top edge), left-aligned value.
        ext(control(l, "notitle", 20, 140, 200, 80), "Basic Box",
            with(boxArgs("", "7", 50), "alignment", "1"));
        ext(control(l, "right", 240, 140, 200, 100), "Basic Box",
            with(boxArgs("Water temperature", "88", 50), "alignment", "3"));
        // Hidden: alpha 0 and rotated.
        ext(control(l, "alpha0", 460, 140, 100, 60), "Basic Box",
            with(boxArgs("X", "X", 50), "alpha", "0"));
        ext(control(l, "rot", 580, 140, 100, 60), "Basic Box",
            with(boxArgs("X", "X", 50), "rotation", "45"));
    };
    render("widgets_basic_boxes");
}

TEST(WidgetsGolden, LabelAlignmentsAndOrientations) {
    g_page = [](hm_layer_t* l) {
        // Lays the nine alignments out in a 3 x 3 grid that mirrors their meaning. Controls of 130
        // x 70 on a pitch of 140 x 80 leave gaps of 10 pixels. Alignment 1 also gets two lines.
        for (int a = 1; a <= 9; ++a) {
            const int i = a - 1;
            hm_control_t* c = control(l, ("a" + std::to_string(a)).c_str(), 10 + (i % 3) * 140,
                                      10 + (i / 3) * 80, 130, 70);
            // The rectangle shows the control's area, so the picture tells where the text sits
            // within it.
            ext(c, "rectangle", {{"color", "0xFF404850"}});
            ext(c, "Label",
                {{"render_text", a == 1 ? "one<br>two" : "A" + std::to_string(a)},
                 {"font", kFont},
                 {"font_size", "18"},
                 {"alignment", std::to_string(a)},
                 {"color_text", col(0xFFF0F0F0)},
                 {"lower_text", col(0xFFF0F0F0)}});
        }
        // The controls are higher than wide, which gives the text room when orientations 1 and 3
        // turn it upright.
        for (int o = 0; o < 4; ++o) {
            hm_control_t* c =
                control(l, ("o" + std::to_string(o)).c_str(), 450 + o * 100, 10, 90, 150);
            ext(c, "rectangle", {{"color", "0xFF404850"}});
            ext(c, "Label",
                {{"render_text", "Turn " + std::to_string(o)},
                 {"font", kFont},
                 {"font_size", "18"},
                 {"alignment", "1"},
                 {"orientation", std::to_string(o)},
                 {"color_text", col(0xFF60E060)}});
        }
        hm_control_t* menu = control(l, "menu", 450, 200, 200, 120);
        ext(menu, "rectangle", {{"color", "0xFF404850"}});
        // Two breaks in a row make an empty line between the entries, which has to keep its
        // height.
        ext(menu, "Menu Label",
            {{"text", "Lap times<br><br>Sectors"},
             {"font", kFont},
             {"font_size", "20"},
             {"alignment", "2"},
             {"color", "0xFFFFC040"}});
        // The same control size and offset are used with a text that fits and one that does not,
        // so the two cases can be compared in the picture.
        for (int k = 0; k < 2; ++k) {
            hm_control_t* sc = control(l, k == 0 ? "s0" : "s1", 450, 340 + k * 40, 200, 30);
            ext(sc, "rectangle", {{"color", "0xFF404850"}});
            ext(sc, "Scroll Label",
                {{"text", k == 0 ? "Fits" : "A text far wider than the control"},
                 {"font", kFont},
                 {"font_size", "20"},
                 {"alignment", "3"},
                 {"offset", "-10"},
                 {"color", "0xFF80C0FF"}});
        }
    };
    render("widgets_labels");
}

TEST(WidgetsGolden, BarsInBlockAndFilledStyle) {
    // The images have to exist before render() creates the widgets that load them.
    writeBarImages("green", 0xFF30D030u);
    writeBarImages("yellow", 0xFFE0C000u);
    writeBarImages("red", 0xFFE02020u);
    g_page = [](hm_layer_t* l) {
        // The limits 40 and 80 put the values 0, 50 and 100 into the lower, normal and upper area.
        // No hysteresis is given.
        auto bar = [](float value, int style, const char* title) {
            return Args{{"value", std::to_string(value)},
                        {"render_title", title},
                        {"font", kFont},
                        {"tick_pos", "2"},
                        {"tick_mode", "0"},
                        {"ticks", ";0;0|;50;50|;100;100"},
                        {"subsections", "5"},
                        {"style", std::to_string(style)},
                        {"title_alignment", "2"},
                        {"lower_bar", "5"},
                        {"color_bar", "3"},
                        {"upper_bar", "2"},
                        {"lower_tick", "1"},
                        {"color_tick", "3"},
                        {"upper_tick", "2"},
                        {"lower_title", col(0xFFFFFFFF)},
                        {"color_title", col(0xFFFFFFFF)},
                        {"upper_title", col(0xFFFFFFFF)},
                        {"lower_limit", "1"},
                        {"upper_limit", "1"},
                        {"lower_value", "40"},
                        {"upper_value", "80"},
                        {"value_min", "0"},
                        {"value_max", "100"}};
        };
        const float values[3] = {0, 50, 100};
        int n = 0;
        for (int style = 0; style < 2; ++style) {
            // n runs on over both styles, from 0 to 5, and keeps the control names distinct. The
            // horizontal bars form one column per style.
            for (int i = 0; i < 3; ++i, ++n) {
                const std::string name = "h" + std::to_string(n);
                ext(control(l, name.c_str(), 10 + style * 290, 10 + i * 120, 280, 110),
                    "Common Horizontal Bar",
                    bar(values[i], style, style == 0 ? "Blocks" : "Filled"));
                const std::string vname = "v" + std::to_string(n);
                // Upright bars stand 45 pixels apart at a width of 44; the last one ends at 590 +
                // 225 + 44 = 859, inside the 867 of the display. They go without ticks and title,
                // and just the last one, filled at 100, has orientation 1.
                ext(control(l, vname.c_str(), 590 + n * 45, 10, 44, 300), "Common Vertical Bar",
                    with(with(bar(values[i], style, ""), "tick_pos", "0"), "orientation",
                         n == 5 ? "1" : "0"));
            }
        }
    };
    render("widgets_bars");
}

TEST(WidgetsGolden, ImageBoxesInThreeColourAreas) {
    // The colour number in an attribute selects a file by colour name, so these files must exist
    // in both folders. The two widgets number the same colours differently.
    writeBoxImages("ClassicBox", "red", 0xFFE02020u);
    writeBoxImages("ClassicBox", "green", 0xFF30D030u);
    writeBoxImages("ClassicBox", "blue", 0xFF3080F0u);
    writeBoxImages("ModernBox", "red", 0xFFE02020u);
    writeBoxImages("ModernBox", "green", 0xFF30D030u);
    writeBoxImages("ModernBox", "blue", 0xFF3080F0u);
    g_page = [](hm_layer_t* l) {
        const float values[3] = {5, 50, 120};
        for (int i = 0; i < 3; ++i) {
            // Going through int makes the text "5"; std::to_string() of the float would give
            // "5.000000".
            const std::string text = std::to_string(static_cast<int>(values[i]));
            // Classic numbers: 3 red, 6 green, 7 blue; modern: 2 red, 5 green, 6 blue.
            Args classic =
                with(with(with(boxArgs("Oil", text.c_str(), values[i]), "lower_box", "7"),
                          "color_box", "6"),
                     "upper_box", "3");
            ext(control(l, ("c" + std::to_string(i)).c_str(), 20 + i * 220, 20, 200, 100),
                "Classic Box", classic);
            Args modern = with(with(with(boxArgs("Oil", text.c_str(), values[i]), "lower_box", "6"),
                                    "color_box", "5"),
                               "upper_box", "2");
            ext(control(l, ("m" + std::to_string(i)).c_str(), 20 + i * 220, 140, 200, 100),
                "Modern Box", modern);
        }
        // Without title; and a colour number outside the table (nothing drawn).
        ext(control(l, "cn", 20, 260, 200, 80), "Classic Box",
            with(with(boxArgs("", "42", 50), "color_box", "6"), "alignment", "1"));
        ext(control(l, "mn", 240, 260, 200, 80), "Modern Box",
            with(with(boxArgs("", "42", 50), "color_box", "5"), "alignment", "3"));
        ext(control(l, "bad", 460, 260, 200, 80), "Classic Box",
            with(boxArgs("X", "X", 50), "color_box", "12"));
    };
    render("widgets_image_boxes");
}

// A dial face (a ring of the colour on dark grey) and a needle, under images/ClassicGauge/.
void writeGaugeImages() {
    // Both dial sizes get the same 64 x 64 image, although the controls measure 440, 240 and 200
    // pixels.
    const std::string dir = gDir + "/images/ClassicGauge/";
    fs::create_directories(dir);
    const int n = 64;
    for (const auto& [name, colour] : std::vector<std::pair<std::string, uint32_t>>{
             {"green", 0xFF30D030u}, {"red", 0xFFE02020u}}) {
        std::vector<uint32_t> px(n * n, 0);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                // The centre lies between pixels 31 and 32. Below a radius of 27 the pixel is dark
                // grey, up to 30 it belongs to the coloured ring, and beyond that it is
                // transparent: (31, 2) has radius 29.5 and is ring, (0, 0) has 44.5 and is empty.
                const float r = std::hypot(x - 31.5f, y - 31.5f);
                px[y * n + x] = r < 30 ? (r > 27 ? colour : 0xFF202428u) : 0;
            }
        }
        for (const char* suffix : {"_bg_large.png", "_bg_small.png"}) {
            ASSERT_TRUE(gfxWritePng((dir + name + suffix).c_str(), px.data(), n, n, n));
        }
    }
    std::vector<uint32_t> needle(8 * 64, 0xFFFF6020u);
    for (const char* file : {"needle_large.png", "needle_small.png"}) {
        ASSERT_TRUE(gfxWritePng((dir + file).c_str(), needle.data(), 8, 64, 8));
    }
}

TEST(WidgetsGolden, ClassicGaugesAtFixedValues) {
    writeGaugeImages();
    g_page = [](hm_layer_t* l) {
        // Just the upper limit, 80, is set, so 0 and 50 stay normal and 120 is upper. Since 120 is
        // also off the scale, its needle stops one degree past the end.
        auto gauge = [](float value) {
            return Args{{"value", std::to_string(value)},
                        {"font", kFont},
                        {"ticks", ";0;0|;25;|;50;50|;75;|;100;100"},
                        {"subsections", "5"},
                        {"tick_pos", "1"},
                        {"tick_mode", "0"},
                        {"lower_gauge", "5"},
                        {"color_gauge", "5"},
                        {"upper_gauge", "2"},
                        {"lower_tick", col(0xFFFFFFFF)},
                        {"color_tick", col(0xFFFFFFFF)},
                        {"upper_tick", col(0xFFFF4040)},
                        {"upper_limit", "1"},
                        {"upper_value", "80"},
                        {"angle_start", "45"},
                        {"angle_span", "270"},
                        {"value_min", "0"},
                        {"value_max", "100"}};
        };
        ext(control(l, "large", 10, 10, 440, 440), "Classic Gauge Large", gauge(50));
        ext(control(l, "small", 460, 10, 240, 240), "Classic Gauge Small", gauge(120));
        ext(control(l, "small0", 460, 250, 200, 200), "Classic Gauge Small", gauge(0));
    };
    render("widgets_classic_gauges");
}

// The application's resource manager with a count of the references held through it.
class CountingResources : public hm_resourcemgr_t {
  public:
    // The wrapped manager is not owned; it must outlive this object.
    explicit CountingResources(hm_resourcemgr_t* inner) : inner_(inner) {}
    // init() and fini() are not passed on, because the wrapped manager is already running and its
    // own life is left to the application.
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    hm_resource_ref_t* get_ref(const char* pool, const char* name,
                               const hm_resource_args_t* args) override {
        hm_resource_ref_t* r = inner_->get_ref(pool, name, args);
        // Adds 1 for a reference and 0 for null, as a failed request leaves nothing to release.
        held += r != nullptr;
        return r;
    }
    int release_ref(hm_resource_ref_t* ref) override {
        // Each release counts, also of a reference taken before the wrapper was put in place, so
        // it has to be installed before the drawing starts.
        --held;
        return inner_->release_ref(ref);
    }
    void* get_data(hm_resource_ref_t* ref) override { return inner_->get_data(ref); }
    uint8_t* get_file_in_memory(const char* path, size_t* size) override {
        return inner_->get_file_in_memory(path, size);
    }
    char* resolve_filename(const char* name) override { return inner_->resolve_filename(name); }
    int held = 0;

  private:
    hm_resourcemgr_t* inner_;
};

// Every font a widget takes for drawing goes back after it: frames leave no reference behind.
TEST(WidgetsGolden, FontReferencesAreReleasedAfterDrawing) {
    g_page = [](hm_layer_t* l) {
        ext(control(l, "box", 20, 20, 200, 100), "Basic Box", boxArgs("Oil", "50", 50));
        ext(control(l, "label", 20, 140, 200, 40), "Label",
            {{"render_text", "Lap"},
             {"font", kFont},
             {"font_size", "18"},
             {"color_text", col(0xFFFFFFFF)}});
        ext(control(l, "menu", 20, 200, 200, 60), "Menu Label",
            {{"text", "a<br>b"}, {"font", kFont}, {"font_size", "18"}, {"color", "0xFFFFFFFF"}});
    };
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    hm_resourcemgr_t* own = app->managers->resource;
    CountingResources counting(own);
    // Installed after the page is built and before the screen is attached, so the count starts
    // with what attaching and drawing take.
    app->managers->resource = &counting;
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
        // Checked after each frame and not just at the end, so that a reference kept by one frame
        // and returned by the next is noticed as well.
        EXPECT_EQ(counting.held, 0) << "frame " << i;
    }
    hm_screen_detach(rm, g_screen);
    // The wrapper lives on this function's stack. The application's own manager has to be back
    // before stopping and freeing, which may still use it.
    app->managers->resource = own;
    stopWidgets(app);
    hm_application_free(app);
}

// Writes the float's bits at an offset of a chunk.
void putf(std::vector<uint8_t>& v, size_t at, float f) {
    uint32_t bits;
    // memcpy() takes the bits unchanged; a cast to an integer would convert the value, and 2.5
    // would become 2.
    memcpy(&bits, &f, sizeof bits);
    put32(v, at, bits);
}

// The same page once from attributes and once from chunks of "display.bin" (with only what a
// chunk never carries given as attributes): the same picture.
TEST(WidgetsGolden, ChunksDrawWhatAttributesDraw) {
    // Text block: NUL, then the font file name at offset 1.
    const std::string texts = std::string(1, '\0') + kFont + std::string(1, '\0');
    // The box chunk repeats boxArgs(): font at 4, alignment at 8, colours from 12 and title size
    // at 60. The font size is not part of it and comes as an attribute.
    std::vector<uint8_t> box(80, 0);
    put32(box, 4, 1);
    box[8] = 2;
    // Four groups of lower, normal and upper colour: text, title, frame and background. 12 colours
    // of 4 bytes from offset 12 end at 60, where the title size follows.
    const uint32_t boxColours[12] = {0xFF80C0FF, 0xFFFFFFFF, 0xFFFFE000, 0xFF80C0FF,
                                     0xFFC0C0C0, 0xFFFFE000, 0xFF3060C0, 0xFF808080,
                                     0xFFE02020, 0xFF102040, 0x80303030, 0xFF601010};
    for (int i = 0; i < 12; ++i) {
        put32(box, 12 + 4 * i, boxColours[i]);
    }
    box[60] = 16;
    // Switches both limits on. The four floats from 64 are lower value, upper value, lower
    // hysteresis and upper hysteresis, and end exactly at byte 80.
    box[61] = 1;
    box[62] = 1;
    putf(box, 64, 10);
    putf(box, 68, 100);
    putf(box, 72, 2);
    putf(box, 76, 5);
    std::vector<uint8_t> label = labelChunk(1, 18, 5, 0xFFF0F0F0u);
    loadBin({box, label}, texts);
    // Returns a page function for either source. The inner lambda captures the flag by value
    // because it is run later, when this call has long returned.
    auto page = [](bool chunks) {
        return [chunks](hm_layer_t* l) {
            const float values[3] = {5, 50, 120};
            for (int i = 0; i < 3; ++i) {
                const std::string name = "b" + std::to_string(i);
                const std::string text = std::to_string(static_cast<int>(values[i]));
                Args a = chunks ? Args{{"value", std::to_string(values[i])},
                                       {"render_title", "Oil"},
                                       {"render_text", text},
                                       {"font_size", "28"},
                                       {"cfg", "1"}}
                                : boxArgs("Oil", text.c_str(), values[i]);
                ext(control(l, name.c_str(), 20 + i * 220, 20, 200, 100), "Basic Box", a);
            }
            Args la = chunks ? Args{{"render_text", "Centred"}, {"cfg", "2"}}
                             : Args{{"render_text", "Centred"},
                                    {"font", kFont},
                                    {"font_size", "18"},
                                    {"alignment", "5"},
                                    {"lower_text", col(0xFFF0F0F0)},
                                    {"color_text", col(0xFFF0F0F0)},
                                    {"upper_text", col(0xFFF0F0F0)}};
            ext(control(l, "label", 20, 140, 300, 80), "Label", la);
        };
    };
    g_page = page(false);
    render("widgets_cfg_page");
    g_page = page(true);
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    // The first render may write the golden anew when this variable is set. The second one has to
    // be compared with that picture, so the variable is taken away for it; otherwise the chunk
    // page could replace the golden instead of being checked.
    unsetenv("GFX_UPDATE_GOLDEN");
    render("widgets_cfg_page");
    if (update != nullptr) {
        setenv("GFX_UPDATE_GOLDEN", update, 1);
    }
    bindata_hdl_unload();
}

// Nine boxes bound to one channel swept through both thresholds: the colours switch at the
// threshold and switch back only beyond the hysteresis.
TEST(WidgetsGolden, BoxesFollowASweepWithHysteresis) {
    g_page = [](hm_layer_t* l) {
        for (int i = 0; i < 9; ++i) {
            const std::string name = "s" + std::to_string(i);
            ext(control(l, name.c_str(), 10 + (i % 3) * 210, 10 + (i / 3) * 110, 200, 100),
                "Basic Box",
                with(with(boxArgs("Channel", "", 0), "value", "${app:sweep}"), "render_text",
                     "${app:sweep_text}"));
        }
    };
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    // Each step hands newly allocated memory to the application and does not free it here. The
    // text is cut to five characters: 12.5 gives "12.50" and 100 gives "100.0".
    auto set = [&](float v) {
        auto* p = static_cast<float*>(malloc(sizeof(float)));
        *p = v;
        hm_application_set_data(app, "sweep", "4f1", p);
        char* t = strdup(std::to_string(v).substr(0, 5).c_str());
        hm_application_set_data(app, "sweep_text", "1s0", t);
    };
    // Points of the sweep and the picture each must give.
    const struct {
        float value;
        const char* golden;  // nullptr: not compared
    } steps[] = {
        {11, "widgets_sweep_lower"},  // starts lower, stays lower inside the band
        {12.5f, "widgets_sweep_normal"},
        {100, "widgets_sweep_upper"},  // at the threshold itself
        {96, "widgets_sweep_upper"},   // inside the band: still upper
        {94.9f, nullptr},
        {50, "widgets_sweep_normal"},
    };
    bool first = true;
    // The frames share one set of widgets, so the order of the steps is part of the test. 11 comes
    // first because it is lower just for a box that is already lower, and 96 follows 100 for the
    // same reason. 94.9 is drawn without a comparison, as it still moves the boxes back to normal.
    for (const auto& st : steps) {
        set(st.value);
        hm_screen_render_frame(rm, g_screen, first ? 2 : 0);
        first = false;
        // The value times ten is added to the name, so each compared step has its own file: 12.5
        // uses "widgets_sweep_normal_125" and 50 uses "widgets_sweep_normal_500".
        if (st.golden != nullptr) {
            // The text differs per step; only the first frame of each golden writes it.
            expectDisplayGolden(
                (std::string(st.golden) + "_" + std::to_string(static_cast<int>(st.value * 10)))
                    .c_str());
        }
    }
    hm_screen_detach(rm, g_screen);
    stopWidgets(app);
    hm_application_free(app);
}

}  // namespace
