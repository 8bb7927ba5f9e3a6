// Dashboard widgets, their tables: colour areas with hysteresis, nine-patch tiles, "Label"
// placement, bar, tick-list, gauge and modern gauge geometry, configuration chunks of
// "display.bin" (sizes, flood guard, texts, re-application without leaks), the plug-in table and
// the change counting of the parse.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "display/bindata_hdl.h"
#include "display/dave2d_rendermgr.h"
#include "display/display_app_internal.h"
#include "display/scrndrv.h"
#include "display/widgets/alarm_box.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/modern_gauge.h"
#include "display/widgets/scale.h"
#include "display/widgets/value_box.h"
#include "display/widgets/widget.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_logger.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_shapes.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_golden.h"
#include "tests/display/widget_fixture.h"
#include "tests/hmi/hm_model_fixture.h"

namespace fs = std::filesystem;
using namespace widget;

namespace {

// Registration happens while this namespace-scope constant is initialised, before any test body
// runs. The variable exists to make that call take place; googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new WidgetUnitEnv("widgets_geometry_test"));

// Rows are single steps of a small state machine: the area held before, the new value and the area
// expected after. The band lies on the inner side of a threshold. With 10 and a hysteresis of 2,
// the lower area is entered at 10, still held at 12 and left at 12.5. With 100 and 5, the upper
// area is entered at 100, still held at 96 and left at 94.9.
TEST(Widgets, ColorAreaHysteresis) {
    ColorRange lower;
    lower.lower_limit = 1;
    lower.lower_value = 10;
    lower.lower_hyst = 2;
    ColorRange upper;
    upper.upper_limit = 1;
    upper.upper_value = 100;
    upper.upper_hyst = 5;
    // NaN compares false with every number, so both NaN rows start in an outer area: an
    // implementation that fell through its comparisons to the normal area would show up as a
    // change.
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
        // The previous area goes in as an argument and the new one comes back, with no state kept
        // in the range, so the rows do not depend on each other's order.
        EXPECT_EQ(update_color_area(r.from, r.value, *r.range), r.want) << r.from << " " << r.value;
    }
}

TEST(Widgets, NinePatchTiles) {
    // A 30 x 20 image stretching columns 10..19 and rows 5..14, into 100 x 50.
    NinePatch t{};
    // The pairs 10, 10 and 5, 10 are the first stretching column or row and their count. What the
    // corners leave over goes to the middle: 100 - 10 - 10 = 80 columns, 10 to 89, and 50 - 5 - 5
    // = 40 rows, 5 to 44.
    gen_nine_patch_tiles(30, 20, 10, 10, 5, 10, 100, 50, &t);
    // Tiles run row by row from the top left, and both ends of a rectangle are inclusive: {10, 0,
    // 19, 4} is ten columns by five rows. An exclusive end would make neighbouring tiles overlap
    // by a column or row.
    const hm_rect_t src[9] = {{0, 0, 9, 4},   {10, 0, 19, 4},   {20, 0, 29, 4},
                              {0, 5, 9, 14},  {10, 5, 19, 14},  {20, 5, 29, 14},
                              {0, 15, 9, 19}, {10, 15, 19, 19}, {20, 15, 29, 19}};
    const hm_rect_t dst[9] = {{0, 0, 9, 4},   {10, 0, 89, 4},   {90, 0, 99, 4},
                              {0, 5, 9, 44},  {10, 5, 89, 44},  {90, 5, 99, 44},
                              {0, 45, 9, 49}, {10, 45, 89, 49}, {90, 45, 99, 49}};
    for (int i = 0; i < 9; ++i) {
        // Comparing bytes checks the four coordinates at once. It relies on hm_rect_t having no
        // padding, since padding bytes could differ between equal rectangles.
        EXPECT_EQ(memcmp(&t.src[i], &src[i], sizeof(hm_rect_t)), 0) << "src " << i;
        EXPECT_EQ(memcmp(&t.dst[i], &dst[i], sizeof(hm_rect_t)), 0) << "dst " << i;
    }
}

// Alignments 1 to 9 walk the box like a keypad, left to right and top to bottom. Centring gives
// (200 - 60) / 2 = 70 and (100 - 20) / 2 = 40, while the bottom row expects 81, one more than 100
// - 20. Alignment 0 expects the same place as 3. With orientation 1 or 3 the line's sides change
// places, so alignment 5 gives (200 - 20) / 2 = 90 and (100 - 60) / 2 = 20.
TEST(Widgets, LabelPlacement) {
    // Box 200 x 100, line 60 x 20.
    const struct {
        // The line field is the index of a text line: index 1 moves down by one line height, from
        // dy 0 to 20.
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

// Starting from a value-initialised state gives the fields a test does not set a fixed value, so a
// row of a table depends on nothing but what it names.
BarState barState(float vmin, float vmax) {
    BarState s{};
    s.value_min = vmin;
    s.value_max = vmax;
    s.subsections = 1;
    return s;
}

// The height is shared out from the outside in: what title (th) and tick band (tb) leave is bb,
// and ib is 14 less. For the first row that is 60 - 25 - 30 = 5 and 5 - 14 = -9, so ib may go
// negative in a low widget. The length is the width less 20, and one cell takes 20 pixels: 200
// gives 10 cells, 10 gives none.
TEST(Widgets, BarLayoutTable) {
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
        // BarState holds a mutable pointer, hence the cast. The literal is borrowed, so this state
        // must not be passed to anything that frees its texts.
        s.title = const_cast<char*>(r.title);
        s.tick_pos = r.tick_pos;
        s.tick_mode = r.tick_mode;
        s.orientation = r.orientation;
        s.value = r.value;
        BarLayout l;
        // The four steps depend on each other: the layout supplies the length, the scale is built
        // from state and layout, bar_blocks divides the cells with that scale, and bar_lit reads
        // both results. Building the scale before the layout would give it no length to work with.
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
        // The number of lit cells follows the value's share of the scale, 50 giving 5 of 10, and
        // stops at the total for 150. Reversing the orientation leaves the number alone, since it
        // changes the end the cells are lit from and not how many there are.
        EXPECT_EQ(bar_lit(s, l, scale), r.lit) << r.value << " o" << int(r.orientation);
        // Vertical: the same with the axes exchanged.
        BarLayout v;
        // Width and height are passed exchanged, so the long side is again 220 and the same length
        // and bb must come out.
        bar_layout(s, true, r.h, r.w, &v);
        EXPECT_EQ(v.len, l.len);
        EXPECT_EQ(v.bb, l.bb);
    }
}

// A threshold becomes a whole number of cells through its pixel position: 30 lies at 60 pixels, or
// 3 cells, and 70 at 140 pixels, or 7 cells, leaving 4 between them and 3 above. In every row the
// three counts add up to the 10 cells of the bar.
TEST(Widgets, BarBlockAreas) {
    // 200 pixels, 10 cells; thresholds 30 and 70 on 0..100.
    const struct {
        uint8_t lower_limit, upper_limit, orientation;
        int b0, b1, b2;
    } rows[] = {{1, 1, 0, 3, 4, 3},
                {0, 1, 0, 0, 7, 3},
                {1, 0, 0, 3, 7, 0},
                {0, 0, 0, 0, 10, 0},
                {1, 1, 1, 3, 4, 3},
                // Reversed: a limit that is not set has no area, as for the ticks.
                {1, 0, 1, 3, 7, 0},
                {0, 1, 1, 0, 7, 3},
                {0, 0, 1, 0, 10, 0}};
    for (const auto& r : rows) {
        BarState s = barState(0, 100);
        s.range.lower_limit = r.lower_limit;
        s.range.upper_limit = r.upper_limit;
        // Both threshold values are set even where their flags are 0, so the rows prove that the
        // flag alone decides whether an area gets cells.
        s.range.lower_value = 30;
        s.range.upper_value = 70;
        s.orientation = r.orientation;
        BarLayout l;
        bar_layout(s, false, 220, 100, &l);
        Scale scale;
        scale.build(bar_scale_spec(s, l), nullptr, "bar", nullptr);
        bar_blocks(s, scale, &l);
        // The index names the colour area, not the place along the bar: with the lower limit
        // alone, blocks[0] is 3 in both orientations.
        EXPECT_EQ(l.blocks[0], r.b0)
            << int(r.lower_limit) << int(r.upper_limit) << int(r.orientation);
        EXPECT_EQ(l.blocks[1], r.b1)
            << int(r.lower_limit) << int(r.upper_limit) << int(r.orientation);
        EXPECT_EQ(l.blocks[2], r.b2)
            << int(r.lower_limit) << int(r.upper_limit) << int(r.orientation);
    }
}

// An entry reads position;value;text, and entries are separated by a bar character. The result is
// ordered by value, keeps one tick for a repeated value and drops 120, which lies outside the 0 to
// 100 that the expected positions show. In tick mode 3 the first field places the tick, so 80;50
// stands at 160 of 200 pixels; in mode 0 it is passed over and 50 stands at 100.
TEST(Widgets, TickListTable) {
    // Builds 51 entries with distinct values inside the range, so that the limit on the number of
    // ticks is the reason for the shorter result, not duplicates or the range.
    std::string fiftyOne;
    for (int i = 0; i <= 50; ++i) {
        fiftyOne += (i ? "|" : "") + std::string(";") + std::to_string(i) + ";";
    }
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
        layout.tick_mode = r.tick_mode;
        layout.length = 200;
        // Infinite thresholds put every finite tick value between them, which keeps the colour
        // areas out of this table.
        layout.lower = -INFINITY;
        layout.upper = INFINITY;
        Scale scale;
        drainLog();
        scale.build(layout, r.list, "Common Horizontal Bar", nullptr);
        // The row is recognised by its pointer, which stays valid because the string is not
        // changed after the table is built. It carries no expected values, so the comparison below
        // must be skipped for it.
        if (r.list == fiftyOne.c_str()) {
            EXPECT_EQ(scale.ticks().size(), kMaxTicks);
            continue;
        }
        // The size is asserted before the loop because the loop indexes ticks() by the expected
        // count and would otherwise read past a shorter list.
        ASSERT_EQ(scale.ticks().size(), r.values.size()) << r.list;
        for (size_t i = 0; i < r.values.size(); ++i) {
            EXPECT_EQ(scale.ticks()[i].value, r.values[i]) << r.list;
            EXPECT_FLOAT_EQ(scale.ticks()[i].pos, r.pixels[i]) << r.list;
        }
    }
    // The piecewise scale through (0 %, 0), (80 %, 50), (100 %, 100).
    ScaleLayout layout;
    layout.tick_mode = 3;
    layout.length = 200;
    Scale scale;
    scale.build(layout, "0;0|80;50|100;100", "bar", nullptr);
    // Values are interpolated between the two neighbouring points: 25 is half way from 0 to 50 and
    // so half way to 80 %, and 75 is half way from 50 to 100 and so half way from 80 % to 100 %.
    EXPECT_FLOAT_EQ(scale.position(25), 80);   // 40 %
    EXPECT_FLOAT_EQ(scale.position(75), 180);  // 90 %
    // Beyond either end the position is an infinity whose sign tells the side, which leaves it to
    // the caller to clamp or overshoot. NaN belongs to neither side and is placed at the start.
    EXPECT_EQ(scale.position(-1), -INFINITY);
    EXPECT_EQ(scale.position(101), INFINITY);
    EXPECT_FLOAT_EQ(scale.position(NAN), 0);
}

// In each row x + cx and y + cy give half the dial, so the needle turns about the dial's centre:
// 215 + 5 = 220 for 440. The 300 row is the 440 one scaled by 300 / 440: 320 becomes 218.18, 389
// becomes 265.23, and the sizes are rounded to whole pixels, 6.8 to 7 and 59.3 to 59.
TEST(Widgets, GaugeNeedleGeometry) {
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

GaugeState gaugeState(float start, float span, uint8_t mode) {
    GaugeState s{};
    // The state stores the start with 90 added to the configured degrees, so expectations in
    // configured degrees have to subtract 90 again. A negative span runs anticlockwise.
    s.angle_start = start + 90;
    s.angle_span = span;
    s.value_min = 0;
    s.value_max = 100;
    s.tick_mode = mode;
    return s;
}

// Lays the scale out in degrees instead of pixels: the origin is the start angle and the length is
// the span, so a position on the scale is already a needle angle.
void gaugeScale(const GaugeState& s, const char* ticks, Scale* scale) {
    ScaleLayout layout;
    layout.value_min = s.value_min;
    layout.value_max = s.value_max;
    layout.tick_mode = s.tick_mode;
    layout.origin = s.angle_start;
    layout.length = s.angle_span;
    layout.end_inset = 0;
    layout.empty_value_zero = true;
    // Turns the first field of a tick from percent into degrees: one degree is 100 / span percent.
    // With a span of 270, the entry 200;50;50 stands at 74.07 % of the scale, which is again 200
    // degrees from the start.
    layout.placed_percent = 100.0f / s.angle_span;
    scale->build(layout, ticks, "gauge", nullptr);
}

// A row of a needle angle table: the scale's span, tick mode and ticks, the value shown and
// where the needle then points.
struct AngleRow {
    float span;
    uint8_t mode;
    const char* ticks;
    float value;
    float turned;  // configured degrees (screen angle - 90)
};

// A value half way turns the needle half the span, 45 + 135 = 180. Outside the scale it rests one
// degree past the end, so 120 gives 45 + 270 + 1 = 316, -5 gives 44 and the negative span gives
// -226. With the placed ticks, 25 is half way to 200 degrees, 45 + 100 = 145, and 75 is half way
// from 200 to 270, 45 + 235 = 280.
TEST(Widgets, GaugeAngleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AngleRow rows[] = {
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
        EXPECT_NEAR(gauge_angle(s, scale, r.value) - 90.0f, r.turned, 0.01)
            << r.span << " " << r.value;
    }
}

TEST(Widgets, GaugeThresholdTable) {
    // Classic gauges take a threshold beyond its end of the scale out of force; modern ones keep
    // every threshold whose flag is set.
    const struct {
        // A threshold out of force is reported as an infinity on its own side, so later
        // comparisons need no flag. A threshold equal to the end, such as 100 on 0 to 100, stays
        // in force. The last row shows that values without their flags count for nothing.
        uint8_t lower_limit, upper_limit;
        float lower_value, upper_value;
        float want_lower, want_upper;
        float modern_lower, modern_upper;
    } rows[] = {
        {0, 1, 0, 120, -INFINITY, INFINITY, -INFINITY, 120},
        {0, 1, 0, 80, -INFINITY, 80, -INFINITY, 80},
        {1, 0, -5, 0, -INFINITY, INFINITY, -5, INFINITY},
        {1, 1, 10, 100, 10, 100, 10, 100},
        {0, 0, 10, 50, -INFINITY, INFINITY, -INFINITY, INFINITY},
    };
    for (const auto& r : rows) {
        GaugeState s = gaugeState(45, 270, 0);
        s.range.lower_limit = r.lower_limit;
        s.range.upper_limit = r.upper_limit;
        s.range.lower_value = r.lower_value;
        s.range.upper_value = r.upper_value;
        float lo = 0, up = 0;
        // The same two variables receive the classic limits and then the modern ones, so the
        // classic expectations have to stand before the second call.
        gauge_limits(s, &lo, &up);
        EXPECT_EQ(lo, r.want_lower);
        EXPECT_EQ(up, r.want_upper);
        ModernGaugeState m{};
        m.value_min = 0;
        m.value_max = 100;
        m.range = s.range;
        modern_limits(m, &lo, &up);
        EXPECT_EQ(lo, r.modern_lower);
        EXPECT_EQ(up, r.modern_upper);
    }
}

// The large geometry follows the ring, which is the dial less 80. For a dial of 240 the ring is
// 160 against 360, a factor of 4/9: the width goes from 110 to 48.9, rounded to 49, ring_width
// from 55 to 24.444 and shadow from 317 to 140.889. Scaling by the dial itself, 240 / 440, would
// give other numbers.
TEST(Widgets, ModernGaugeGeometry) {
    const struct {
        bool large, ccw;
        int dial, w, h;
        float x, y, cx, cy, ring, ring_width, shadow, shadow_width, arc;
        int inset;
    } rows[] = {
        {true, false, 440, 110, 6, 295, 217, -75.5f, 2.5f, 360, 55, 317, 33.5f, 370, 95},
        // Small: the needle above the centre line (clockwise) or below it (anticlockwise); the
        // factor 0.0043478259 lies just below 1/230, so 57.5 + 0.5 stays below 58.
        {false, false, 240, 57, 103, 177, 18.919f, -57.5f, 100.581f, 230, 35, 202, 21, 0, 40},
        {false, true, 240, 57, 103, 177, 118.081f, -57.5f, 1.919f, 230, 35, 202, 21, 0, 40},
        {true, false, 240, 49, 3, 156, 118.5f, -36.5f, 1, 160, 24.444f, 140.889f, 14.889f, 170, 64},
    };
    for (const auto& r : rows) {
        const ModernGeometry g = modern_geometry(r.large, r.dial, r.ccw);
        EXPECT_EQ(g.w, r.w) << r.dial;
        EXPECT_EQ(g.h, r.h) << r.dial;
        EXPECT_NEAR(g.x, r.x, 0.01) << r.dial;
        EXPECT_NEAR(g.y, r.y, 0.01) << r.dial;
        EXPECT_NEAR(g.cx, r.cx, 0.01) << r.dial;
        EXPECT_NEAR(g.cy, r.cy, 0.01) << r.dial;
        EXPECT_NEAR(g.ring, r.ring, 0.01) << r.dial;
        EXPECT_NEAR(g.ring_width, r.ring_width, 0.01) << r.dial;
        EXPECT_NEAR(g.shadow, r.shadow, 0.01) << r.dial;
        EXPECT_NEAR(g.shadow_width, r.shadow_width, 0.01) << r.dial;
        EXPECT_NEAR(g.arc, r.arc, 0.01) << r.dial;
        EXPECT_EQ(g.inset, r.inset) << r.dial;
        // The needle turns about the dial's centre.
        EXPECT_NEAR(g.x + g.cx + 0.5f, r.dial * 0.5f, 0.01);
    }
}

// Differs from the classic table at the ends: a value outside the scale stops exactly at the end,
// without the extra degree, so 150 and 100 give the same angle and -5 gives the start.
TEST(Widgets, ModernGaugeAngleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const AngleRow rows[] = {
        {270, 0, nullptr, 50, 180},
        {270, 0, nullptr, 0, 45},
        {270, 0, nullptr, 150, 315},  // held to the scale: exactly its end
        {270, 0, nullptr, 100, 315},
        {270, 0, nullptr, -5, 45},
        {-270, 0, nullptr, 50, -90},
        {-270, 0, nullptr, 120, -225},
        {270, 3, "0;0;0|200;50;50|270;100;100", 25, 145},
        {270, 3, "0;0;0|200;50;50|270;100;100", 75, 280},
        {270, 0, nullptr, nan, 45},
    };
    for (const auto& r : rows) {
        ModernGaugeState s{};
        s.angle_start = 45 + 90;
        s.angle_span = r.span;
        s.value_min = 0;
        s.value_max = 100;
        s.tick_mode = r.mode;
        Scale scale;
        // dial_scale_layout supplies the degree-based layout that gaugeScale fills in by hand for
        // the classic gauges; the placed ticks therefore give the same 145 and 280.
        scale.build(dial_scale_layout(0, 100, -INFINITY, INFINITY, r.mode, s.angle_start, r.span),
                    r.ticks, "gauge", nullptr);
        EXPECT_NEAR(modern_angle(s, scale, r.value) - 90.0f, r.turned, 0.01)
            << r.span << " " << r.value;
    }
}

// The template is turned into a printf format once and rendered with the value later. Percent
// signs of the template must be doubled: left as they are, %s or %n would make printf fetch
// arguments that are not passed. The value 88.25 is exact in binary, so one decimal rounds the tie
// to the even digit, 88.2.
TEST(Widgets, ModernGaugeFormatTable) {
    const struct {
        const char* text;
        uint8_t decimals;
        float value;
        const char* format;
        const char* shown;
    } rows[] = {
        {"<channel value> km/h", 1, 123.456f, "%.1f km/h", "123.5 km/h"},
        {"Oil <channel value> %", 0, 87.6f, "Oil %.0f %%", "Oil 88 %"},
        {"No value", 2, 5, "No value", "No value"},
        {"", 2, 5, "", ""},
        // Only the first placeholder is replaced.
        {"<channel value>/<channel value>", 0, 3, "%.0f/<channel value>", "3/<channel value>"},
        // Cut to 18 characters.
        {"Temperature <channel value> C", 1, 88.25f, "Temperature %.1f C", "Temperature 88.2 C"},
        {"Long text <channel value> units", 3, 1234.5f, "Long text %.3f units",
         "Long text 1234.500"},
        // Above nine digits the format would carry another conversion: held to nine.
        {"<channel value>", 10, 1.5f, "%.9f", "1.500000000"},
        {"<channel value>", 62, 1.5f, "%.9f", "1.500000000"},
        {"<channel value>", 67, 1.5f, "%.9f", "1.500000000"},
        {"<channel value>", 255, 1.5f, "%.9f", "1.500000000"},
        {"%s%n <channel value>", 0, 2, "%%s%%n %.0f", "%s%n 2"},
    };
    for (const auto& r : rows) {
        char* format = modern_format(r.text, r.decimals);
        ASSERT_NE(format, nullptr) << r.text;
        EXPECT_STREQ(format, r.format) << r.text;
        char out[kModernTextSize];
        // Filling the buffer with a visible character means that a missing terminator cannot be
        // hidden by zeros that happened to be there.
        memset(out, 'x', sizeof out);
        // Returns the length after cutting: "Long text 1234.500" has exactly 18 characters, and
        // the rest of the template, " units", is gone.
        const uint32_t n = modern_render_text(format, r.value, out);
        EXPECT_STREQ(out, r.shown) << r.text;
        EXPECT_EQ(n, strlen(r.shown)) << r.text;
        EXPECT_LE(n, 18u);
        // modern_format returns an allocated string that belongs to the caller, so each row frees
        // its own.
        free(format);
    }
    // A missing template gives no format, and a missing format renders as length 0, so a gauge
    // without a text can pass through both calls without a check in between.
    EXPECT_EQ(modern_format(nullptr, 1), nullptr);
    char out[kModernTextSize];
    EXPECT_EQ(modern_render_text(nullptr, 1, out), 0u);
}

// ---- display.bin ---------------------------------------------------------------------------

TEST(Widgets, ChunkApplication) {
    // The explicit length is needed because the block starts with NUL: the constructor from a
    // plain pointer would stop there and give an empty string. The two names start at offsets 1
    // and 13.
    const std::string texts("\0fonts/a.otf\0fonts/b.otf\0", 25);
    loadBin({labelChunk(1, 22, 5, 0xFF112233u), labelChunk(13, 30, 9, 0xFF445566u),
             std::vector<uint8_t>(47, 0), labelChunk(0, 18, 1, 0xFF000000u),
             labelChunk(999, 18, 1, 0xFF000000u)},
            texts);
    drainLog();
    Instance in(label_handler);
    // Taken once and used throughout: the test relies on set() changing the state in place.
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
    // The rows form a sequence on one instance, not independent cases: steps that change nothing
    // are recognised by the font and size left by the row before. Configuration numbers start at
    // 1, so number n selects chunk n - 1.
    for (const auto& r : rows) {
        // The counter runs on for the life of the instance, so the change of a step is measured as
        // a difference.
        const uint32_t before = in.rext.changes;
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
    // Of all the steps, the wrong size alone writes to the log; unknown and negative numbers stay
    // silent. The message counts chunks from 0, so configuration number 3 appears as cfg(2).
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Label: cfg(2) size not matching! 47 != 48"), std::string::npos)
        << log[0];
    // A later attribute overrides what the chunk set.
    in.set(16, int32_t{40});
    EXPECT_EQ(s->font_size, 40);
    // The loaded chunks are shared by all widgets of the process, so they are unloaded here before
    // another test loads its own.
    bindata_hdl_unload();
}

TEST(Widgets, SizeMessagesAreFloodGuarded) {
    loadBin({std::vector<uint8_t>(79, 0), std::vector<uint8_t>(81, 0)}, std::string("x\0", 2));
    drainLog();
    for (int i = 0; i < 20; ++i) {
        // A fresh instance in each turn starts with no configuration applied, so every one of the
        // 20 attempts reaches the size check.
        Instance in(basic_box_handler);
        in.set(16, int32_t{1 + i % 2});
        EXPECT_EQ(static_cast<BasicBoxState*>(in.rext.data)->cfg, 0);
    }
    const std::vector<std::string> log = drainLog();
    // The 20 attempts alternate between two different messages and still share one budget: 13 of
    // them in total get through, not 13 of each kind.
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
    // Two box chunks that differ in their font offset alone, so that switching between them
    // replaces a text in each round.
    std::vector<uint8_t> box(80, 0);
    put32(box, 4, 1);
    std::vector<uint8_t> box2 = box;
    put32(box2, 4, 13);
    loadBin({labelChunk(1, 22, 5, 0xFF112233u), labelChunk(13, 30, 9, 0xFF445566u), box, box2},
            texts);
    Instance label(label_handler), basic(basic_box_handler);
    // Periods of 2 and 3 run against each other, so over six rounds each chunk is followed by a
    // font attribute that is set and by one that is cleared. The next chunk thus has to replace a
    // chunk's text, an attribute's text and no text.
    for (int i = 0; i < 200; ++i) {
        label.set(14, int32_t{1 + i % 2});
        label.set(15, i % 3 == 0 ? "fonts/c.otf" : nullptr);
        label.set(13, i % 2 == 0 ? "one" : "two");
        basic.set(16, int32_t{3 + i % 2});
        basic.set(13, "title");
        basic.set(14, i % 2 == 0 ? "1" : "2");
        // The copy goes out of scope in every round while the original lives on. Different font
        // pointers show that the copy holds its own string, so dropping it cannot take the
        // original's text with it.
        Instance copy(basic_box_handler);
        basic_box_handler.copy(&copy.rext, &basic.rext);
        EXPECT_NE(static_cast<BasicBoxState*>(copy.rext.data)->font,
                  static_cast<BasicBoxState*>(basic.rext.data)->font);
        EXPECT_EQ(static_cast<BasicBoxState*>(copy.rext.data)->level, kLayout);
    }
    bindata_hdl_unload();
}

// A chunk of "Modern Gauge Large" (96 bytes) or "Modern Gauge Small" (76) with these texts and
// fixed values in every other field.
std::vector<uint8_t> modernChunk(bool large, uint32_t text, uint32_t font, uint32_t ticks) {
    // The sizes follow from the fields: 4 bytes of tick list, 12 bytes for three tick colours and
    // 4 bytes more for the small numbers make the large chunk 20 bytes longer.
    std::vector<uint8_t> c(large ? 96 : 76, 0);
    put32(c, 4, text);
    put32(c, 8, font);
    const size_t o = large ? 16 : 12;  // the small chunk has no tick list
    if (large) {
        put32(c, 12, ticks);
    }
    c[o] = 24;
    c[o + 1] = 2;
    c[o + 2] = 1;
    if (large) {
        c[19] = 3;
        c[20] = 4;
    }
    // The colours are numbered upwards, so a field read from the wrong offset gives itself away:
    // the sixth colour is 0xFF000015 and the ninth, found in the large chunk alone, 0xFF000018.
    const size_t colours = large ? 24 : 16, n = large ? 9 : 6;
    for (size_t i = 0; i < n; ++i) {
        put32(c, colours + 4 * i, 0xFF000010u + static_cast<uint32_t>(i));
    }
    // Two flag bytes are followed by two zero bytes, so the floats start on a multiple of four.
    // Eight floats from offset 64 or 44 end exactly at the chunk size, 96 or 76.
    const size_t lim = large ? 60 : 40;
    c[lim] = 1;
    c[lim + 1] = 1;
    const float f[8] = {10, 90, 2, 5, 45, 270, 0, 100};
    for (size_t i = 0; i < 8; ++i) {
        putf(c, lim + 4 + 4 * i, f[i]);
    }
    return c;
}

// The static plug-in table holds every plug-in in its place: the engine's, the background ones,
// then the widgets in the order of their entry names.
TEST(Widgets, StaticPluginTableOrder) {
    const auto* table = static_cast<const hm_plugin_entry_t*>(display_plugin_table());
    // The engine's plug-ins (their entries make state that only an application frees) are
    // compared as entries, the display's by the names their descriptors carry.
    const hm_plugin_entry_t engine[] = {
        hme_plugin_animate, hme_plugin_circle,     hme_plugin_hmio, hme_plugin_logger,
        hme_plugin_poly,    hme_plugin_script_lua, hme_plugin_timer};
    // The counter is declared outside the loops because the second loop carries on where the
    // engine's entries end and runs to the null entry closing the table.
    size_t n = 0;
    for (; n < std::size(engine); ++n) {
        ASSERT_NE(table[n], nullptr);
        EXPECT_EQ(table[n], engine[n]) << n;
    }
    std::vector<std::string> names;
    for (; table[n] != nullptr; ++n) {
        hm_plugin_t d{};
        // Calling an entry fills the descriptor with an allocated name, which is copied into the
        // list and then freed here.
        ASSERT_EQ(table[n](&d), 0);
        EXPECT_EQ(d.user_data, nullptr);
        names.emplace_back(d.name != nullptr ? d.name : "");
        free(d.name);
    }
    // The order follows the entry functions and not the shown names: "Label" stands straight after
    // "Basic Box" because its entry is hme_plugin_basic_label.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "tbg", "BootLogo", "Basic Box", "Label", "Classic Alarm", "Classic Box",
                         "Classic Gauge Large", "Classic Gauge Small", "Common Horizontal Bar",
                         "Common Vertical Bar", "Menu Label", "Modern Alarm", "Modern Box",
                         "Modern Gauge Large", "Modern Gauge Small", "Scroll Label"}));
}

// The widgets stand in the plug-in table in the order of their entry names.
TEST(Widgets, ModernGaugesStandInThePluginTableAtTheirPlace) {
    const auto* table = static_cast<const hm_plugin_entry_t*>(display_plugin_table());
    std::vector<hm_plugin_entry_t> entries;
    for (const hm_plugin_entry_t* e = table; *e != nullptr; ++e) {
        entries.push_back(*e);
    }
    // An entry that is not in the table gives the table's size as its index, so the assertion
    // below has to confirm the first one before its neighbours are derived from it.
    auto at = [&](hm_plugin_entry_t entry) {
        return std::find(entries.begin(), entries.end(), entry) - entries.begin();
    };
    const long box = at(hme_plugin_modern_box);
    ASSERT_LT(box, static_cast<long>(entries.size()));
    EXPECT_EQ(at(hme_plugin_modern_gauge_large), box + 1);
    EXPECT_EQ(at(hme_plugin_modern_gauge_small), box + 2);
    EXPECT_EQ(at(hme_plugin_scroll_label), box + 3);
    hm_plugin_t d{};
    ASSERT_EQ(hme_plugin_modern_gauge_small(&d), 0);
    EXPECT_STREQ(d.name, "Modern Gauge Small");
    EXPECT_EQ(d.version[0], 5);
    EXPECT_EQ(d.user_data, nullptr);
    free(d.name);
}

TEST(Widgets, ModernGaugeChunks) {
    // Texts: template at 1, font at 22, tick list at 34, a second template at 48.
    const std::string texts =
        std::string("\0<channel value> km/h\0fonts/a.otf\0;0;0|;100;100\0", 48) +
        std::string("Oil <channel value>\0", 20);
    // The offsets in the chunks are counted by hand, so two of them are checked here first; a
    // miscounted text would otherwise look like a fault in reading the chunk.
    ASSERT_EQ(texts.substr(22, 11), "fonts/a.otf");
    ASSERT_EQ(texts.substr(34, 13), ";0;0|;100;100");
    loadBin(
        {modernChunk(true, 1, 22, 34), modernChunk(true, 48, 0, 0), modernChunk(false, 1, 22, 0),
         std::vector<uint8_t>(95, 0), std::vector<uint8_t>(96, 0)},
        texts);
    drainLog();
    Instance large(modern_large_handler), small(modern_small_handler);
    large.set(13, int32_t{1});
    small.set(13, int32_t{3});
    for (const Instance* in : {&large, &small}) {
        const auto* s = static_cast<const ModernGaugeState*>(in->rext.data);
        const bool isLarge = in == &large;
        SCOPED_TRACE(in->handler.name);
        // A whole chunk counts as one change, however many fields it sets.
        EXPECT_EQ(in->rext.changes, 1u);
        ASSERT_NE(s->text, nullptr);
        EXPECT_STREQ(s->text, "<channel value> km/h");
        ASSERT_NE(s->font, nullptr);
        EXPECT_STREQ(s->font, "fonts/a.otf");
        if (isLarge) {
            ASSERT_NE(s->ticks, nullptr);
            EXPECT_STREQ(s->ticks, ";0;0|;100;100");
            EXPECT_EQ(s->tick_mode, 3);
            EXPECT_EQ(s->subsections, 4);
            EXPECT_EQ(s->tick_color[2], 0xFF000018u);
        }
        EXPECT_EQ(s->font_size, 24);
        EXPECT_EQ(s->alignment, 2);
        EXPECT_EQ(s->decimals, 1);
        EXPECT_EQ(s->gauge_color[0], 0xFF000010u);
        EXPECT_EQ(s->text_color[2], 0xFF000015u);
        EXPECT_EQ(s->range.lower_limit, 1);
        EXPECT_EQ(s->range.upper_limit, 1);
        EXPECT_EQ(s->range.lower_value, 10);
        EXPECT_EQ(s->range.upper_value, 90);
        EXPECT_EQ(s->range.lower_hyst, 2);
        EXPECT_EQ(s->range.upper_hyst, 5);
        EXPECT_EQ(s->angle_start, 135);  // 90 added
        EXPECT_EQ(s->angle_span, 270);
        EXPECT_EQ(s->value_min, 0);
        EXPECT_EQ(s->value_max, 100);
        EXPECT_EQ(s->level, kLayout);
    }
    // Each handler is given a chunk of a wrong size. The 96 bytes of number 5 would suit the large
    // gauge, which shows that the size is checked against the handler in use.
    large.set(13, int32_t{4});
    small.set(13, int32_t{5});
    const std::vector<std::string> log = drainLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("Modern Gauge Large: cfg(3) size not matching! 95 != 96"),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("Modern Gauge Small: cfg(4) size not matching! 96 != 76"),
              std::string::npos)
        << log[1];
    // Chunk changes, texts and copies over and over: LeakSanitizer finds what is not freed.
    for (int i = 0; i < 200; ++i) {
        large.set(13, int32_t{1 + i % 2});
        large.set(16, i % 3 == 0 ? ";0;0|;50;50" : nullptr);
        small.set(14, i % 2 == 0 ? "<channel value>" : nullptr);
        Instance copy(modern_large_handler);
        modern_large_handler.copy(&copy.rext, &large.rext);
        const auto* c = static_cast<const ModernGaugeState*>(copy.rext.data);
        EXPECT_NE(c->text, static_cast<const ModernGaugeState*>(large.rext.data)->text);
        // The format and the cache are not taken over by a copy. A shared format would have two
        // owners, and the second one to free it would free memory already released.
        EXPECT_EQ(c->format, nullptr);
        EXPECT_EQ(c->cache, nullptr);
        EXPECT_EQ(c->level, kLayout);
    }
    // The last round has i = 199 and thus applied chunk 2, whose template is the second text.
    EXPECT_STREQ(static_cast<const ModernGaugeState*>(large.rext.data)->text,
                 "Oil <channel value>");
    // A copy over an instance that built its format frees that format first.
    Instance built(modern_large_handler);
    // Plants an allocated format, as the first drawing would leave it, in an instance that is then
    // copied over; losing the pointer without freeing it would be reported as a leak.
    static_cast<ModernGaugeState*>(built.rext.data)->format = strdup("%.1f");
    modern_large_handler.copy(&built.rext, &large.rext);
    EXPECT_EQ(static_cast<const ModernGaugeState*>(built.rext.data)->format, nullptr);
    bindata_hdl_unload();
}

// For a label and a box the second, equal text is no change and causes no new drawing. The menu
// and scroll labels count each assignment, so two equal ones give 2.
TEST(Widgets, EqualValuesCountOnceExceptMenuAndScrollLabels) {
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
    // The two changes are the first 5 and the first NaN. NaN is unequal to itself, so a plain
    // comparison would have counted the second NaN as a third change.
    EXPECT_EQ(box.rext.changes, 2u);
}

}  // namespace
