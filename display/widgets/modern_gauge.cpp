/*
 * Draws two round gauges from one state type and one render function, with a Variant telling them
 * apart. The row and chunk tables tie configuration arguments to members of ModernGaugeState and
 * give each a change class. A layout pass rebuilds thresholds, scale, geometry and printf format;
 * each pass then turns the value into an angle and paints rings, needle and text over one another.
 * Scale, marks and needle image live in a cache owned by one instance, and the needle has to be
 * closed through its render manager before that cache is deleted.
 */
#include "display/widgets/modern_gauge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/display.h"
#include "display/widgets/gauge.h"
#include "display/widgets/widget_plugin.h"
#include "hmi/hme_log.h"

using namespace widget;

// Deleting this does not close the needle, a bare handle with no destructor behind it, so
// releaseNeedle() has to run first.
struct ModernCache {
    Scale scale;
    std::vector<float> marks[3];  // segments (4 floats each) per colour area
    ModernGeometry geo{};
    // Null means that render() has to load the image before drawing it.
    void* needle = nullptr;
    hm_rendermgr_t* owner = nullptr;
};

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kRingDark = 0x121212;
// Matched byte for byte, brackets and case included.
constexpr const char* kPlaceholder = "<channel value>";

// Separates the two gauges at run time: large switches geometry, tick marks, needle file and
// drawing order, while name goes into the layout and the log messages.
struct Variant {
    const char* name;
    bool large;
};

constexpr Variant kLarge = {"Modern Gauge Large", true};
constexpr Variant kSmall = {"Modern Gauge Small", false};

std::atomic<uint8_t> g_largeFlood{0}, g_smallFlood{0};

// Gives a bare number, so the compiler cannot notice a row whose Kind does not suit the member it
// names.
#define MS(m) static_cast<uint32_t>(offsetof(ModernGaugeState, m))

// Indices 12 and 13 (through "cfg") stay under optimized boot.
constexpr Row kLargeRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, MS(value)},
    {13, "cfg", "4s1", Kind::Cfg, kLayout, MS(cfg)},
    {14, "text", "1s0", Kind::Text, kLayout, MS(text)},
    {15, "font", "1s0", Kind::Text, kRedraw, MS(font)},
    {16, "ticks", "1s0", Kind::Text, kLayout, MS(ticks)},
    {17, "font_size", "1u1", Kind::U8, kRedraw, MS(font_size)},
    {18, "alignment", "1u1", Kind::U8, kRedraw, MS(alignment)},
    {19, "decimals", "1u1", Kind::U8, kLayout, MS(decimals)},
    {20, "tick_mode", "1u1", Kind::U8, kLayout, MS(tick_mode)},
    {21, "subsections", "1u1", Kind::U8, kLayout, MS(subsections)},
    {22, "lower_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[0])},
    {23, "color_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[1])},
    {24, "upper_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[2])},
    {25, "lower_text", "4s1", Kind::S32, kRedraw, MS(text_color[0])},
    {26, "color_text", "4s1", Kind::S32, kRedraw, MS(text_color[1])},
    {27, "upper_text", "4s1", Kind::S32, kRedraw, MS(text_color[2])},
    {28, "lower_tick", "4s1", Kind::S32, kRedraw, MS(tick_color[0])},
    {29, "color_tick", "4s1", Kind::S32, kRedraw, MS(tick_color[1])},
    {30, "upper_tick", "4s1", Kind::S32, kRedraw, MS(tick_color[2])},
    {31, "lower_limit", "1u1", Kind::U8, kLayout, MS(range.lower_limit)},
    {32, "upper_limit", "1u1", Kind::U8, kLayout, MS(range.upper_limit)},
    {33, "lower_value", "4f1", Kind::F32, kLayout, MS(range.lower_value)},
    {34, "upper_value", "4f1", Kind::F32, kLayout, MS(range.upper_value)},
    {35, "lower_hyst", "4f1", Kind::F32, kLayout, MS(range.lower_hyst)},
    {36, "upper_hyst", "4f1", Kind::F32, kLayout, MS(range.upper_hyst)},
    {37, "angle_start", "4f1", Kind::Angle, kLayout, MS(angle_start)},
    {38, "angle_span", "4f1", Kind::F32, kLayout, MS(angle_span)},
    {39, "value_min", "4f1", Kind::F32, kLayout, MS(value_min)},
    {40, "value_max", "4f1", Kind::F32, kLayout, MS(value_max)},
};

// The large gauge's rows without ticks, tick_mode, subsections and the tick colours, so the
// indices differ: decimals is 19 there and 18 here. The limits are of layout class in both tables
// because layout() derives lower, upper and the scale from them, while colours and font are read
// afresh on each draw.
constexpr Row kSmallRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, MS(value)},
    {13, "cfg", "4s1", Kind::Cfg, kLayout, MS(cfg)},
    {14, "text", "1s0", Kind::Text, kLayout, MS(text)},
    {15, "font", "1s0", Kind::Text, kRedraw, MS(font)},
    {16, "font_size", "1u1", Kind::U8, kRedraw, MS(font_size)},
    {17, "alignment", "1u1", Kind::U8, kRedraw, MS(alignment)},
    {18, "decimals", "1u1", Kind::U8, kLayout, MS(decimals)},
    {19, "lower_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[0])},
    {20, "color_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[1])},
    {21, "upper_gauge", "4s1", Kind::S32, kRedraw, MS(gauge_color[2])},
    {22, "lower_text", "4s1", Kind::S32, kRedraw, MS(text_color[0])},
    {23, "color_text", "4s1", Kind::S32, kRedraw, MS(text_color[1])},
    {24, "upper_text", "4s1", Kind::S32, kRedraw, MS(text_color[2])},
    {25, "lower_limit", "1u1", Kind::U8, kLayout, MS(range.lower_limit)},
    {26, "upper_limit", "1u1", Kind::U8, kLayout, MS(range.upper_limit)},
    {27, "lower_value", "4f1", Kind::F32, kLayout, MS(range.lower_value)},
    {28, "upper_value", "4f1", Kind::F32, kLayout, MS(range.upper_value)},
    {29, "lower_hyst", "4f1", Kind::F32, kLayout, MS(range.lower_hyst)},
    {30, "upper_hyst", "4f1", Kind::F32, kLayout, MS(range.upper_hyst)},
    {31, "angle_start", "4f1", Kind::Angle, kLayout, MS(angle_start)},
    {32, "angle_span", "4f1", Kind::F32, kLayout, MS(angle_span)},
    {33, "value_min", "4f1", Kind::F32, kLayout, MS(value_min)},
    {34, "value_max", "4f1", Kind::F32, kLayout, MS(value_max)},
};

// Byte offsets of the rows behind cfg in a 96-byte block. Four-byte fields sit on multiples of
// four, which leaves gaps: subsections is at 20 and the first colour at 24, upper_limit at 61 and
// lower_value at 64.
constexpr ChunkField kLargeChunk[] = {
    {4, Kind::Text, MS(text)},
    {8, Kind::Text, MS(font)},
    {12, Kind::Text, MS(ticks)},
    {16, Kind::U8, MS(font_size)},
    {17, Kind::U8, MS(alignment)},
    {18, Kind::U8, MS(decimals)},
    {19, Kind::U8, MS(tick_mode)},
    {20, Kind::U8, MS(subsections)},
    {24, Kind::S32, MS(gauge_color[0])},
    {28, Kind::S32, MS(gauge_color[1])},
    {32, Kind::S32, MS(gauge_color[2])},
    {36, Kind::S32, MS(text_color[0])},
    {40, Kind::S32, MS(text_color[1])},
    {44, Kind::S32, MS(text_color[2])},
    {48, Kind::S32, MS(tick_color[0])},
    {52, Kind::S32, MS(tick_color[1])},
    {56, Kind::S32, MS(tick_color[2])},
    {60, Kind::U8, MS(range.lower_limit)},
    {61, Kind::U8, MS(range.upper_limit)},
    {64, Kind::F32, MS(range.lower_value)},
    {68, Kind::F32, MS(range.upper_value)},
    {72, Kind::F32, MS(range.lower_hyst)},
    {76, Kind::F32, MS(range.upper_hyst)},
    {80, Kind::Angle, MS(angle_start)},
    {84, Kind::F32, MS(angle_span)},
    {88, Kind::F32, MS(value_min)},
    {92, Kind::F32, MS(value_max)},
};

// Without the tick fields everything from font_size on lies lower than in the large block; the
// last field starts at 72, hence the 76 bytes given to the layout.
constexpr ChunkField kSmallChunk[] = {
    {4, Kind::Text, MS(text)},
    {8, Kind::Text, MS(font)},
    {12, Kind::U8, MS(font_size)},
    {13, Kind::U8, MS(alignment)},
    {14, Kind::U8, MS(decimals)},
    {16, Kind::S32, MS(gauge_color[0])},
    {20, Kind::S32, MS(gauge_color[1])},
    {24, Kind::S32, MS(gauge_color[2])},
    {28, Kind::S32, MS(text_color[0])},
    {32, Kind::S32, MS(text_color[1])},
    {36, Kind::S32, MS(text_color[2])},
    {40, Kind::U8, MS(range.lower_limit)},
    {41, Kind::U8, MS(range.upper_limit)},
    {44, Kind::F32, MS(range.lower_value)},
    {48, Kind::F32, MS(range.upper_value)},
    {52, Kind::F32, MS(range.lower_hyst)},
    {56, Kind::F32, MS(range.upper_hyst)},
    {60, Kind::Angle, MS(angle_start)},
    {64, Kind::F32, MS(angle_span)},
    {68, Kind::F32, MS(value_min)},
    {72, Kind::F32, MS(value_max)},
};

// constinit makes the compiler reject an initializer that would have to run at start-up, so the
// tables are ready before any dynamic initialization.
constinit auto g_largeArgs = arg_table(kLargeRows);
constinit auto g_smallArgs = arg_table(kSmallRows);
// Each cut points into the argument table of its own gauge and takes its bound from the same rows;
// the two must be changed as a pair.
constinit ArgCut g_largeCut(g_largeArgs.data(), cut_behind_cfg(kLargeRows)),
    g_smallCut(g_smallArgs.data(), cut_behind_cfg(kSmallRows));

// Every value of the widget's rows counts as a change (the needle follows each pass).
const Layout kLargeLayout =
    chunked_layout(kLarge.name, kLargeRows, MS(level), kLargeChunk, 96, true, &g_largeFlood);
const Layout kSmallLayout =
    chunked_layout(kSmall.name, kSmallRows, MS(level), kSmallChunk, 76, true, &g_smallFlood);

// Closes the image through its owner and forgets it. A second call does nothing, as needle is null
// by then.
void releaseNeedle(ModernCache* c) {
    if (c->needle != nullptr && c->owner != nullptr) {
        c->owner->image_close(c->needle);
    }
    c->needle = nullptr;
}

// Level 0: thresholds, scale (and marks), geometry and format; false when there is nothing to
// draw from (no text, or no memory).
bool layout(ModernGaugeState* s, const Variant& v, hm_application_t* app) {
    // Created on the first layout and kept for later ones; nothrow turns a lack of memory into a
    // plain false.
    if (s->cache == nullptr) {
        s->cache = new (std::nothrow) ModernCache;
        if (s->cache == nullptr) {
            return false;
        }
    }
    ModernCache* c = s->cache;
    // The needle's size comes from the dial and the small gauge's file from the sign of
    // angle_span. Both may have changed, so the old image cannot stay.
    releaseNeedle(c);
    // First, because the scale and the marks below take lower and upper from the state.
    modern_limits(*s, &s->lower, &s->upper);
    c->geo = modern_geometry(v.large, s->dial, s->angle_span < 0);
    const float centre = static_cast<float>(s->dial) * 0.5f;
    if (v.large) {
        c->scale.build(dial_scale_layout(s->value_min, s->value_max, s->lower, s->upper,
                                         s->tick_mode, s->angle_start, s->angle_span),
                       s->ticks, v.name, app);
        // Needs the scale just built. Both pairs of radii lie around centre - 30: on a dial of 440
        // they are 185 to 195 and 187.5 to 192.5, and 185 is also the radius of the white arc.
        dial_build_marks(c->scale, s->subsections, s->lower, s->upper, centre,
                         DialMarks{centre - 35.0f, centre - 25.0f, centre - 32.5f, centre - 27.5f},
                         c->marks);
    } else {
        // One linear range over the whole scale.
        c->scale.build(dial_scale_layout(s->value_min, s->value_max, s->lower, s->upper, 0,
                                         s->angle_start, s->angle_span),
                       nullptr, v.name, app);
    }
    replace_text(&s->format, modern_format(s->text, s->decimals));
    if (s->format == nullptr) {
        // A null text is a normal case and stays silent; with a text present, a null format means
        // that no memory was to be had.
        if (s->text != nullptr) {
            hme_app_log(app, 0, "Failed to allocate format string memory");
        }
        return false;
    }
    return true;
}

// A ring of the diameter (lying inside it) between two screen angles, about the centre.
void ring(dave2d_rendermgr_t* d2, float cx, float cy, float diameter, float width, uint32_t colour,
          float from, float to) {
    // The circle call takes a radius and a whole width, hence the half diameter and the rounding:
    // a width of 33.5 becomes 34.
    dave2d_draw_circle_center_radius(d2, cx, cy, diameter * 0.5f, colour, DAVE2D_CIRCLE_RING, from,
                                     to, static_cast<uint32_t>(width + 0.5f));
}

// Paints from back to front. Early returns leave rext->changes as it was; only a pass that gets to
// the end sets it to 0.
void render(const Variant& v, hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<ModernGaugeState*>(rext->data);
    hm_application_t* app = control->application;
    Frame f;
    if (!dial_frame(s, rm, control, rext, &f, [&] { return layout(s, v, app); })) {
        return;
    }
    s->area = dial_next_area(*s);
    // Covers a layout pass too, in which the format is new and the old text no longer belongs to
    // it.
    if (s->level <= kRedraw) {
        s->text_length = modern_render_text(s->format, s->value, s->render_text);
    }
    // Set before drawing: a later failure does not cause the text to be printed again, and a
    // missing needle is found by its own null test.
    s->level = kDone;
    ModernCache* c = s->cache;
    const ModernGeometry& g = c->geo;
    const float angle = modern_angle(*s, c->scale, s->value);
    const int d = s->dial;
    const float centre = static_cast<float>(d) * 0.5f;
    // A named object, since the clip is to last until render() returns; a temporary would be gone
    // at the end of its statement.
    PartClip clip{rm, dial_box(f, d)};
    if (!clip) {
        return;
    }
    // Null with any other kind of render manager. The rings are then left out, while ticks, needle
    // and text are still drawn.
    auto* d2 = dynamic_cast<dave2d_rendermgr_t*>(rm);
    int tx = 0, ty = 0;
    // The rings are given coordinates with the translation added; needle, ticks and text get frame
    // coordinates without it.
    rm->get_translation(&tx, &ty);
    const float cx = static_cast<float>(tx + f.x) + centre;
    const float cy = static_cast<float>(ty + f.y) + centre;
    const float sign = s->angle_span < 0 ? -1.0f : 1.0f;
    const float start = s->angle_start;
    if (v.large) {
        dial_draw_ticks(rm, control, v.name, c->scale, c->marks, s->tick_color, s->font,
                        s->tick_mode != 1, centre, centre - 15.0f, f.x, f.y);
    }
    if (d2 != nullptr) {
        // The dark rest of the ring, then the filled part up to the needle.
        rm->set_alpha(160);
        // Both arcs end at the needle. With start 135, a positive span and the needle at 270, the
        // dark one goes from 495 back to 270, which is 225 degrees, and the filled one from 135 to
        // 270. Together they close the circle, the gap outside the scale included. A negative span
        // mirrors this through sign.
        ring(d2, cx, cy, g.ring, g.ring_width, kRingDark, start + 360.0f * sign, angle);
        rm->set_alpha(255);
        ring(d2, cx, cy, g.ring, g.ring_width, pick(s->gauge_color, s->area), start, angle);
        if (v.large) {
            // Same ends as the filled part but five pixels further out, as the arc's diameter is
            // the ring's plus 10.
            ring(d2, cx, cy, g.arc, 2.0f, 0xFFFFFF, start, angle);
            rm->set_alpha(38);
            ring(d2, cx, cy, g.shadow, g.shadow_width, 0x000000, 0.0f, 360.0f);
            rm->set_alpha(255);
        }
    }
    if (c->needle == nullptr) {
        // Only the small gauge has a file for each direction, matching the two placements in
        // modern_geometry().
        const std::string file = v.large             ? "images/ModernGauge/needle_large.png"
                                 : s->angle_span < 0 ? "images/ModernGauge/needle_ccw.png"
                                                     : "images/ModernGauge/needle_cw.png";
        if (dial_load_image(rm, app, file, g.w, g.h, &c->owner, &c->needle) == nullptr) {
            return;
        }
    }
    dial_draw_needle(rm, c->needle, static_cast<float>(f.x) + g.x, static_cast<float>(f.y) + g.y,
                     g.w, g.h, g.cx, g.cy, angle);
    // Comes after the needle because it has to cover part of it. With start 135 and span 270 the
    // mask runs from 495 to 405, the 90 degrees without a scale. The shadow follows so that it
    // lies over the mask too.
    if (!v.large && d2 != nullptr) {
        // The ring outside the scale covers whatever the needle drew there.
        ring(d2, cx, cy, g.ring, g.ring_width, kRingDark, start + 360.0f * sign,
             start + s->angle_span);
        rm->set_alpha(38);
        ring(d2, cx, cy, g.shadow, g.shadow_width, 0x000000, 0.0f, 360.0f);
        rm->set_alpha(255);
    }
    Font font;
    // An empty text asks for no font. A font that cannot be had costs only the text; the pass
    // still counts as complete.
    if (s->text_length != 0 &&
        font.acquire(rm, control, v.name, s->font, s->font_size, pick(s->text_color, s->area))) {
        const int in = g.inset;
        // Both corners belong to the box, hence the -1 here and the +1 for bw. With d 440 and
        // inset 95 it goes from 95 to 344 and is 250 wide, the inner diameter of the ring.
        const hm_rect_t box = rect(f.x + in, f.y + in, f.x + d - 1 - in, f.y + d - 1 - in);
        PartClip textClip{rm, box};
        if (textClip) {
            const int length = static_cast<int>(s->text_length);
            const int ew = font.width(rm, s->render_text, length);
            if (ew < 0) {
                hme_app_log(app, 0, "Failed to get text extent for %s title %s", v.name,
                            s->render_text);
                return;
            }
            const int bw = box.x2 - box.x1 + 1, bh = box.y2 - box.y1 + 1;
            // 1 is left, 2 centred, anything else right: with bw 250 and ew 100, dx is 0, 75 or
            // 150. A text wider than the box gets a negative dx in the last two cases and is cut
            // by textClip.
            const int dx = s->alignment == 1 ? 0 : s->alignment == 2 ? (bw - ew) / 2 : bw - ew;
            const int dy = (bh - font.height(rm)) / 2;
            rm->draw_text(box.x1 + dx, box.y1 + dy, s->render_text, length, font.style());
        }
    }
    rext->changes = 0;
}

// Gives up what layout() built, the needle before the cache that knows its owner. A second call
// finds only null pointers.
void releaseDerived(ModernGaugeState* s) {
    if (s->cache != nullptr) {
        releaseNeedle(s->cache);
        delete s->cache;
        s->cache = nullptr;
    }
    replace_text(&s->format, nullptr);
}

// The copy starts without the source's scale, needle and format.
void detach(ModernGaugeState* s) {
    // Forgotten, not freed: after the copy both states hold the same pointers, and the source goes
    // on using them.
    s->cache = nullptr;
    s->format = nullptr;
    s->render_text[0] = '\0';
    s->text_length = 0;
    s->lw = s->lh = 0;
}

}  // namespace

const Layout& modern_large_layout = kLargeLayout;
const Layout& modern_small_layout = kSmallLayout;

// Margins are fixed pixels, the rest grows with scale. For the large gauge scale is 1 at a dial of
// 440: ring 360, ring width 55, needle 110 by 6 at x 295 and y 217, inset 95. For the small one it
// is 1 at 240, with a ring of 230.
ModernGeometry modern_geometry(bool large, int dial, bool anticlockwise) {
    ModernGeometry g{};
    const float d = static_cast<float>(dial), c = d * 0.5f;
    if (large) {
        g.scale = (d - 80.0f) * 0.0027777778f;
        g.w = static_cast<int>(g.scale * 110.0f + 0.5f);
        g.h = static_cast<int>(g.scale * 6.0f + 0.5f);
        g.x = d - static_cast<float>(g.w) - 35.0f;
        g.y = (d - static_cast<float>(g.h)) * 0.5f;
        g.cy = static_cast<float>(g.h) * 0.5f - 0.5f;
        g.ring = d - 80.0f;
        g.ring_width = g.scale * 55.0f;
        g.shadow = g.scale * 317.0f;
        g.arc = g.ring + 10.0f;
        g.inset = static_cast<int>(g.scale * 55.0f + 40.5f);
    } else {
        g.scale = (d - 10.0f) * 0.0043478259f;
        g.w = static_cast<int>(g.scale * 57.5f + 0.5f);
        g.h = static_cast<int>(g.scale * 102.86111f + 0.5f);
        g.x = d - static_cast<float>(g.w) - 6.0f;
        // t is the distance of the pivot from the image's edge, about 1.9 for h 103. Anticlockwise
        // the pivot lies near the top edge and y is c - 1.9; clockwise it lies near the bottom
        // edge and y is c - 101.1.
        const float h = static_cast<float>(g.h), t = h * 0.01863354f;
        g.y = anticlockwise ? c - t : c - (h - t);
        g.cy = anticlockwise ? t : h - t - 0.5f;
        g.ring = d - 10.0f;
        g.ring_width = g.scale * 35.0f;
        g.shadow = g.scale * 202.0f;
        g.inset = static_cast<int>(g.scale * 35.0f + 5.5f);
    }
    // The dial centre seen from the image's left edge. It may lie outside the image: on the large
    // dial of 440 it is 220 - 295 - 0.5 = -75.5.
    g.cx = c - g.x - 0.5f;
    // Lets the shadow end at the ring's inner edge: ring 360 and ring_width 55 leave an inner
    // diameter of 250, and a shadow of 317 needs (317 - 250) / 2 = 33.5.
    g.shadow_width = (g.shadow - (g.ring - 2.0f * g.ring_width)) * 0.5f;
    return g;
}

// With decimals 2, a template made of "Load ", the placeholder and " %" becomes "Load %.2f %%".
// The doubling keeps a percent sign of the template from being read as a conversion that has no
// argument.
char* modern_format(const char* text, uint8_t decimals) {
    if (text == nullptr) {
        return nullptr;
    }
    std::string out;
    bool replaced = false;
    const size_t n = strlen(kPlaceholder);
    for (const char* p = text; *p != '\0';) {
        // snprintf() gets a single value, so only one placeholder may become a conversion; later
        // ones are copied as plain text.
        if (!replaced && strncmp(p, kPlaceholder, n) == 0) {
            // More than nine digits would put a character other than a digit after the point,
            // and with it another conversion, into the format.
            out += "%.";
            out += static_cast<char>('0' + std::min<uint8_t>(decimals, 9));
            out += 'f';
            p += n;
            replaced = true;
            continue;
        }
        if (*p == '%') {
            out += '%';
        }
        out += *p++;
    }
    return strdup(out.c_str());
}

uint32_t modern_render_text(const char* format, float value, char* out) {
    out[0] = '\0';
    if (format == nullptr) {
        return 0;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format holds at most one conversion, a "%.<digit>f" of its own making.
    const int n = snprintf(out, kModernTextSize - 1, format, static_cast<double>(value));
#pragma GCC diagnostic pop
    // snprintf() returns the length the full text would have had: 25 is brought down to 18, the
    // characters really in out.
    return n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), kModernTextSize - 2);
}

// A threshold that is off becomes infinite, which no finite value reaches, so later comparisons
// need no flag.
void modern_limits(const ModernGaugeState& s, float* lower, float* upper) {
    *upper = s.range.upper_limit != 0 ? s.range.upper_value : kInf;
    *lower = s.range.lower_limit != 0 ? s.range.lower_value : -kInf;
}

// position() answers with an infinity outside the scale, so the value is clamped first. Swapped
// limits still get there: with value_min 100 and value_max 0 every value ends as 0, which is below
// value_min, and the result falls back to angle_start.
float modern_angle(const ModernGaugeState& s, const Scale& scale, float value) {
    // A NaN value has no angle of its own: the needle rests at the scale's start.
    if (std::isnan(value) || value < s.value_min) {
        value = s.value_min;
    }
    if (value > s.value_max) {
        value = s.value_max;
    }
    const float p = scale.position(value);
    return std::isfinite(p) ? p : s.angle_start;
}

// Both gauges share the state type and render(), so a layout, variant or argument table of the
// other gauge put here would go unnoticed.
constinit const hm_renderext_handler_t modern_large_handler =
    widget_handler<ModernGaugeState, kLargeLayout, kLarge, render,
                   copy_owning<ModernGaugeState, releaseDerived, detach>,
                   free_owning<ModernGaugeState, releaseDerived>>(kLarge.name, g_largeArgs.data());
constinit const hm_renderext_handler_t modern_small_handler =
    widget_handler<ModernGaugeState, kSmallLayout, kSmall, render,
                   copy_owning<ModernGaugeState, releaseDerived, detach>,
                   free_owning<ModernGaugeState, releaseDerived>>(kSmall.name, g_smallArgs.data());

// The cut has to be the one built on the handler's own argument table.
int hme_plugin_modern_gauge_large(hm_plugin_t* d) {
    return widget_plugin<kLarge, modern_large_handler, &g_largeCut>(d);
}

int hme_plugin_modern_gauge_small(hm_plugin_t* d) {
    return widget_plugin<kSmall, modern_small_handler, &g_smallCut>(d);
}
