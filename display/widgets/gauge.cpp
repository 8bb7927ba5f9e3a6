/*
 * Draws the large and the small dial gauge from one body of code, with a Variant for what differs.
 * render has dial_frame run layout when one is due; layout builds the scale in degrees and the
 * tick marks and drops the old images, which render then loads as needed before it draws the face,
 * ring, ticks and needle. The cache with images and marks belongs to one instance. cover tells,
 * ahead of a draw and without changing anything, which area an opaque face will hide, and so must
 * pick the same colour area as render. The functions starting with dial_ take all they need as
 * parameters.
 */
#include "display/widgets/gauge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/display.h"
#include "display/widgets/widget_plugin.h"
#include "hmi/hme_log.h"

using namespace widget;

struct GaugeCache {
    Scale scale;
    std::vector<float> marks[3];  // segments (4 floats each) per colour area
    // One face per colour area, loaded when that area first comes up, so a value moving between
    // areas does not reload files.
    void* bg[3] = {};
    void* needle = nullptr;
    // The render manager the images came from; they have to be closed through the same one.
    hm_rendermgr_t* owner = nullptr;
};

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const char* const kFolder = "images/ClassicGauge/";
const char* const kNames[7] = {"white", "red", "yellow", "orange", "green", "blue", "violet"};

struct Variant {
    const char* name;
    // Picks the set of needle and arc proportions in gauge_needle.
    bool large;
    const char* bg_suffix;
    const char* needle_file;
    uint32_t arc_colour;
};

constexpr Variant kLarge = {"Classic Gauge Large", true, "_bg_large.png", "needle_large.png",
                            0x808080};
constexpr Variant kSmall = {"Classic Gauge Small", false, "_bg_small.png", "needle_small.png",
                            0x4D4D4D};

std::atomic<uint8_t> g_largeFlood{0}, g_smallFlood{0};

// Byte offset of a GaugeState field for the two tables below.
#define GS(m) static_cast<uint32_t>(offsetof(GaugeState, m))

// Indices 12 and 13 (through "cfg") stay under optimized boot.
constexpr Row kRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, GS(value)},
    {13, "cfg", "4s1", Kind::Cfg, kLayout, GS(cfg)},
    {14, "font", "1s0", Kind::Text, kRedraw, GS(font)},
    {15, "ticks", "1s0", Kind::Text, kLayout, GS(ticks)},
    {16, "subsections", "1u1", Kind::U8, kLayout, GS(subsections)},
    {17, "tick_pos", "1u1", Kind::U8, kLayout, GS(tick_pos)},
    {18, "tick_mode", "1u1", Kind::U8, kLayout, GS(tick_mode)},
    {19, "lower_gauge", "4s1", Kind::S32, kLayout, GS(gauge_color[0])},
    {20, "color_gauge", "4s1", Kind::S32, kLayout, GS(gauge_color[1])},
    {21, "upper_gauge", "4s1", Kind::S32, kLayout, GS(gauge_color[2])},
    {22, "lower_tick", "4s1", Kind::S32, kRedraw, GS(tick_color[0])},
    {23, "color_tick", "4s1", Kind::S32, kRedraw, GS(tick_color[1])},
    {24, "upper_tick", "4s1", Kind::S32, kRedraw, GS(tick_color[2])},
    {25, "lower_limit", "1u1", Kind::U8, kLayout, GS(range.lower_limit)},
    {26, "upper_limit", "1u1", Kind::U8, kLayout, GS(range.upper_limit)},
    {27, "lower_value", "4f1", Kind::F32, kLayout, GS(range.lower_value)},
    {28, "upper_value", "4f1", Kind::F32, kLayout, GS(range.upper_value)},
    {29, "lower_hyst", "4f1", Kind::F32, kLayout, GS(range.lower_hyst)},
    {30, "upper_hyst", "4f1", Kind::F32, kLayout, GS(range.upper_hyst)},
    {31, "angle_start", "4f1", Kind::Angle, kLayout, GS(angle_start)},
    {32, "angle_span", "4f1", Kind::F32, kLayout, GS(angle_span)},
    {33, "value_min", "4f1", Kind::F32, kLayout, GS(value_min)},
    {34, "value_max", "4f1", Kind::F32, kLayout, GS(value_max)},
};

// The settings behind "cfg" by position. Single bytes sit at 12 to 14 and the next four-byte field
// at 16; the last one at 72 ends at 76, the size given to chunked_layout.
constexpr ChunkField kChunk[] = {
    {4, Kind::Text, GS(font)},
    {8, Kind::Text, GS(ticks)},
    {12, Kind::U8, GS(subsections)},
    {13, Kind::U8, GS(tick_pos)},
    {14, Kind::U8, GS(tick_mode)},
    {16, Kind::S32, GS(gauge_color[0])},
    {20, Kind::S32, GS(gauge_color[1])},
    {24, Kind::S32, GS(gauge_color[2])},
    {28, Kind::S32, GS(tick_color[0])},
    {32, Kind::S32, GS(tick_color[1])},
    {36, Kind::S32, GS(tick_color[2])},
    {40, Kind::U8, GS(range.lower_limit)},
    {41, Kind::U8, GS(range.upper_limit)},
    {44, Kind::F32, GS(range.lower_value)},
    {48, Kind::F32, GS(range.upper_value)},
    {52, Kind::F32, GS(range.lower_hyst)},
    {56, Kind::F32, GS(range.upper_hyst)},
    {60, Kind::Angle, GS(angle_start)},
    {64, Kind::F32, GS(angle_span)},
    {68, Kind::F32, GS(value_min)},
    {72, Kind::F32, GS(value_max)},
};

constinit auto g_largeArgs = arg_table(kRows);
constinit auto g_smallArgs = arg_table(kRows);
constinit ArgCut g_largeCut(g_largeArgs.data(), cut_behind_cfg(kRows)),
    g_smallCut(g_smallArgs.data(), cut_behind_cfg(kRows));

// Every value of the widget's rows counts as a change (the needle follows each pass).
const Layout kLargeLayout =
    chunked_layout(kLarge.name, kRows, GS(level), kChunk, 76, true, &g_largeFlood);
const Layout kSmallLayout =
    chunked_layout(kSmall.name, kRows, GS(level), kChunk, 76, true, &g_smallFlood);

// Closes what is loaded and empties the slots. An empty slot is what makes dial_load_image read a
// file again, so this is also the way to get new images after a change of colour or size.
void releaseImages(GaugeCache* c) {
    for (void** slot : {&c->bg[0], &c->bg[1], &c->bg[2], &c->needle}) {
        if (*slot != nullptr && c->owner != nullptr) {
            c->owner->image_close(*slot);
        }
        *slot = nullptr;
    }
}

// Rebuilds everything that depends on settings or size. The cache object itself is kept from one
// layout to the next, so its old contents are replaced piece by piece. Needs s->dial to hold the
// current diameter.
bool layout(GaugeState* s, const Variant& v, hm_application_t* app) {
    if (s->cache == nullptr) {
        s->cache = new (std::nothrow) GaugeCache;
        if (s->cache == nullptr) {
            hme_app_log(app, 0, "%s: Failed to allocate tick memory!", v.name);
            return false;
        }
    }
    GaugeCache* c = s->cache;
    // The slots go by colour area and the images carry a display size, so a new gauge colour or
    // dial size would otherwise go on showing the old picture.
    releaseImages(c);
    // Must come before the scale and the marks, both of which read the limits stored here.
    gauge_limits(*s, &s->lower, &s->upper);
    c->scale.build(dial_scale_layout(s->value_min, s->value_max, s->lower, s->upper, s->tick_mode,
                                     s->angle_start, s->angle_span),
                   s->ticks, v.name, app);
    // Marks start 25 pixels inside the rim; long ones end 10 from it and short ones 17.5. For a
    // dial of 240 that is 95 to 110 and 95 to 102.5 from the centre.
    const float centre = static_cast<float>(s->dial) * 0.5f;
    dial_build_marks(c->scale, s->subsections, s->lower, s->upper, centre,
                     DialMarks{centre - 25.0f, centre - 10.0f, centre - 25.0f, centre - 17.5f},
                     c->marks);
    return true;
}

// The dial's place (drawing coordinates) and the images of the next draw, when it is known
// without laying the gauge out anew or loading an image.
struct NextDial {
    hm_rect_t dial;
    void* bg;
    int x, y, d;
};

bool next_dial(hm_rendermgr_t* rm, const hm_control_t* control, const hm_renderext_t* rext,
               NextDial* out) {
    const auto* s = static_cast<const GaugeState*>(rext->data);
    Frame f;
    // A pending layout or a box of another size would replace the images and the diameter, so
    // nothing can be said about the next draw yet.
    if (s == nullptr || s->cache == nullptr || s->level == kLayout || !f.begin(rm, control, rext) ||
        s->lw != f.w || s->lh != f.h) {
        return false;
    }
    // The same choice render will make. Using s->area here would give the face of the last draw
    // instead of the next.
    const int32_t area = dial_next_area(*s);
    const int32_t k = s->gauge_color[area];
    if (k < 1 || k > 7 || s->cache->bg[area] == nullptr || s->cache->needle == nullptr) {
        return false;
    }
    const int d = s->dial;
    *out = NextDial{dial_box(f, d), s->cache->bg[area], f.x, f.y, d};
    return true;
}

// An opaque dial face hides whatever lies beneath the dial.
bool cover(hm_rendermgr_t* rm, const hm_control_t* control, const hm_renderext_t* rext,
           hm_rect_t* out) {
    // Only the Dave2D render manager can tell which part of an image is opaque; with any other the
    // gauge reports no cover.
    auto* d2 = dynamic_cast<dave2d_rendermgr_t*>(rm);
    NextDial n{};
    if (d2 == nullptr || !next_dial(rm, control, rext, &n)) {
        return false;
    }
    hm_rect_t face{};
    if (!d2->image_cover(static_cast<const dave2d_rendermgr_t::image_t*>(n.bg),
                         static_cast<float>(n.x), static_cast<float>(n.y), n.d, n.d, &face)) {
        return false;
    }
    // The dial box is in drawing coordinates and gets the translation added before it is
    // intersected with the face. The result is thus no larger than what the clip in render lets
    // through.
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    hm_rect_t dial = n.dial;
    hm_translate_rect(&dial, tx, ty);
    return hm_rect_clip(&face, &dial, out) != 0;
}

// Draws from back to front. Each early return leaves rext->changes untouched, so the gauge is not
// marked as drawn until the needle is on it.
void render(const Variant& v, hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<GaugeState*>(rext->data);
    hm_application_t* app = control->application;
    Frame f;
    if (!dial_frame(s, rm, control, rext, &f, [&] { return layout(s, v, app); })) {
        return;
    }
    // Stored now because the hysteresis of the next choice starts from it, and because it selects
    // the face below.
    s->area = dial_next_area(*s);
    s->level = kDone;
    GaugeCache* c = s->cache;
    const float angle = gauge_angle(*s, c->scale, s->value);
    const int d = s->dial;
    const Needle n = gauge_needle(v.large, d);
    PartClip clip{rm, dial_box(f, d)};
    if (!clip) {
        return;
    }
    // The gauge colour is a number from 1 to 7 that selects a file, unlike the tick colours, which
    // are handed on as colour values.
    const int32_t k = s->gauge_color[s->area];
    if (k < 1 || k > 7) {
        return;
    }
    void* bg = dial_load_image(rm, app, std::string(kFolder) + kNames[k - 1] + v.bg_suffix, d, d,
                               &c->owner, &c->bg[s->area]);
    void* needle = dial_load_image(rm, app, std::string(kFolder) + v.needle_file, n.w, n.h,
                                   &c->owner, &c->needle);
    // Both images must be there before anything is painted, so a dial without a needle does not
    // appear.
    if (bg == nullptr || needle == nullptr) {
        return;
    }
    rm->image_draw(bg, static_cast<float>(f.x), static_cast<float>(f.y), d, d, 0.0f, 0.0f);
    // The ring runs from the start angle to the needle. This call gets its centre with the
    // translation added by hand, where image_draw takes plain drawing coordinates. n.arc is a
    // diameter, hence the half.
    if (auto* d2 = dynamic_cast<dave2d_rendermgr_t*>(rm)) {
        int tx = 0, ty = 0;
        rm->get_translation(&tx, &ty);
        dave2d_draw_circle_center_radius(
            d2, static_cast<float>(tx + f.x) + d * 0.5f, static_cast<float>(ty + f.y) + d * 0.5f,
            n.arc * 0.5f, v.arc_colour, DAVE2D_CIRCLE_RING, s->angle_start, angle, 2);
    }
    if (s->tick_pos == 1) {
        const float centre = static_cast<float>(d) * 0.5f;
        // Labels sit on a circle 15 pixels inside the start of the marks, and tick mode 1 leaves
        // them out.
        dial_draw_ticks(rm, control, v.name, c->scale, c->marks, s->tick_color, s->font,
                        s->tick_mode != 1, centre, centre - 40.0f, f.x, f.y);
    }
    // Unturned, the needle hangs straight down from the centre, which is 90 degrees on the dial;
    // hence the 90 taken off.
    dial_draw_needle(rm, needle, static_cast<float>(f.x) + n.x, static_cast<float>(f.y) + n.y, n.w,
                     n.h, n.cx, n.cy, angle - 90.0f);
    rext->changes = 0;
}

void dropCache(GaugeState* s) {
    if (s->cache != nullptr) {
        releaseImages(s->cache);
        delete s->cache;
        s->cache = nullptr;
    }
}

// The copy starts without the source's images and ticks.
void detach(GaugeState* s) {
    // A shared pointer would be deleted by both instances. The zeroed size matches no real box, so
    // the copy is laid out anew.
    s->cache = nullptr;
    s->lw = s->lh = 0;
}

}  // namespace

void dial_draw_needle(hm_rendermgr_t* rm, void* needle, float x, float y, int w, int h, float cx,
                      float cy, float degrees) {
    // The turned image covers no more than the box round its four corners (turned about the
    // whole pixel of the centre, as the render manager turns it); a clip of that box keeps the
    // drawing's working area small.
    const double r = degrees * 0.017453293, c = std::cos(r), sn = std::sin(r);
    // Cut to whole pixels like the turning itself; with the fraction kept, the box could lie up to
    // a pixel away from the image.
    const double ccx = static_cast<int>(cx), ccy = static_cast<int>(cy);
    double x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9;
    // Turns the four corners about the centre and keeps the extremes. A 10 x 87 needle with its
    // centre at (5, -100), turned by 90 degrees, takes a box 87 wide and 10 high.
    for (const auto& [px, py] : {std::pair<double, double>{0, 0}, {w, 0}, {w, h}, {0, h}}) {
        const double qx = (px - ccx) * c - (py - ccy) * sn + ccx + x;
        const double qy = (px - ccx) * sn + (py - ccy) * c + ccy + y;
        x1 = std::min(x1, qx);
        y1 = std::min(y1, qy);
        x2 = std::max(x2, qx);
        y2 = std::max(y2, qy);
    }
    // Rounded outwards with two pixels to spare, so that the edges of the turned image are not cut
    // off.
    const hm_rect_t box =
        rect(static_cast<int>(std::floor(x1)) - 2, static_cast<int>(std::floor(y1)) - 2,
             static_cast<int>(std::ceil(x2)) + 2, static_cast<int>(std::ceil(y2)) + 2);
    PartClip clip{rm, box};
    if (!clip) {
        return;
    }
    rm->set_rotation(degrees);
    rm->image_draw(needle, x, y, w, h, cx, cy);
    // Put back because the rotation would otherwise apply to whatever is drawn next.
    rm->set_rotation(0.0f);
}

// Describes a scale whose positions are angles in degrees: it begins at the start angle and is as
// long as the span, which is negative for a dial running the other way.
ScaleLayout dial_scale_layout(float value_min, float value_max, float lower, float upper,
                              uint8_t tick_mode, float start, float span) {
    ScaleLayout layout;
    layout.value_min = value_min;
    layout.value_max = value_max;
    layout.lower = lower;
    layout.upper = upper;
    layout.tick_mode = tick_mode;
    layout.origin = start;
    layout.length = span;
    layout.end_inset = 0;
    layout.empty_value_zero = true;
    // A span of 250 degrees gives 0.4; a span of 0 is caught so that nothing is divided by it.
    layout.placed_percent = span != 0.0f ? 100.0f / span : 0.0f;
    return layout;
}

// Returns the slot's image or loads the file into it. A filled slot is returned without comparing
// file name or size, so the caller has to empty it when either changes. On failure the slot stays
// null and the next call tries again.
void* dial_load_image(hm_rendermgr_t* rm, hm_application_t* app, const std::string& file, int w,
                      int h, hm_rendermgr_t** owner, void** slot) {
    if (*slot != nullptr) {
        return *slot;
    }
    const std::string path =
        std::string(app != nullptr && app->directory ? app->directory : ".") + "/" + file;
    hm_resourcemgr_t* res = app != nullptr && app->managers ? app->managers->resource : nullptr;
    size_t size = 0;
    uint8_t* data = res != nullptr ? res->get_file_in_memory(path.c_str(), &size) : nullptr;
    if (data == nullptr) {
        return nullptr;
    }
    *owner = rm;
    *slot = rm->image_open(data, size);
    free(data);
    if (*slot != nullptr) {
        rm->image_set_display_size(*slot, w, h);
    }
    return *slot;
}

// Turns the ticks into line segments around the centre, sorted by colour area. The segments hold
// no colour, so new tick colours need no rebuild.
void dial_build_marks(const Scale& scale, uint8_t subsections, float lower, float upper,
                      float centre, const DialMarks& r, std::vector<float> marks[3]) {
    // The vectors come from a cache that outlives a layout, so the marks of the previous one have
    // to go first.
    for (int a = 0; a < 3; ++a) {
        marks[a].clear();
    }
    const int sub = subsections;
    auto add = [&](float deg, float from, float to, int area) {
        // Degrees to radians. With y pointing down, 0 is to the right and growing angles turn
        // clockwise.
        const float t = deg * 0.017453292f;
        marks[area].insert(marks[area].end(),
                           {centre + from * std::cos(t), centre + from * std::sin(t),
                            centre + to * std::cos(t), centre + to * std::sin(t)});
    };
    const std::vector<Tick>& t = scale.ticks();
    // A value exactly on a limit belongs to the outer area, and the upper limit is tested first. A
    // missing limit is infinite and matches no finite value.
    auto areaOf = [&](float v) { return v >= upper ? 2 : v <= lower ? 0 : 1; };
    for (size_t i = 0; i < t.size(); ++i) {
        // There is no stretch before the first tick, and 0 or 1 subsections give no short marks.
        // Position and value are interpolated side by side: between ticks of value 0 and 10 with 5
        // sections, the second short mark stands for 4, and that value decides its area.
        for (int j = 1; i > 0 && j < sub; ++j) {
            add(t[i - 1].pos +
                    static_cast<float>(j) * (t[i].pos - t[i - 1].pos) / static_cast<float>(sub),
                r.minor_from, r.minor_to,
                areaOf(t[i - 1].value + (t[i].value - t[i - 1].value) / static_cast<float>(sub) *
                                            static_cast<float>(j)));
        }
        add(t[i].pos, r.major_from, r.major_to, t[i].area);
    }
}

void dial_draw_ticks(hm_rendermgr_t* rm, hm_control_t* control, const char* widget,
                     const Scale& scale, const std::vector<float> marks[3],
                     const uint32_t colour[3], const char* fontName, bool labels, float centre,
                     float radius, int x1, int y1) {
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    rm->set_translation(tx + x1, ty + y1);
    auto* d2 = dynamic_cast<dave2d_rendermgr_t*>(rm);
    for (int a = 0; a < 3 && d2 != nullptr; ++a) {
        if (!marks[a].empty()) {
            dave2d_draw_lines(d2, marks[a].data(), static_cast<uint32_t>(marks[a].size() / 4), 2.0f,
                              colour[a], 255);
        }
    }
    const std::vector<Tick>& ticks = scale.ticks();
    size_t next = 0;
    // One font per colour area, with next running on through the passes, so the ticks have to be
    // in order of area. If a font cannot be had, its labels are left for the next area's pass and
    // appear in that colour.
    for (int a = 0; labels && a < 3 && next < ticks.size(); ++a) {
        Font font;
        if (!font.acquire(rm, control, widget, fontName, 16, colour[a])) {
            continue;
        }
        for (; next < ticks.size() && ticks[next].area <= a; ++next) {
            const char* label = ticks[next].label;
            if (label == nullptr || label[0] == '\0') {
                continue;
            }
            const int len = static_cast<int>(strlen(label));
            int eh = 0;
            // A failed measurement counts as width 0, which lets the label start at its point
            // instead of shifting it by a negative width.
            const int ew = std::max(0, font.width(rm, label, len, &eh));
            const float t = ticks[next].pos * 0.017453292f;
            // Centred sideways on the point of the circle and placed the text's height above it;
            // 0.5 rounds to the nearest pixel before the cast.
            rm->draw_text(static_cast<int>(centre + radius * std::cos(t) - ew * 0.5f + 0.5f),
                          static_cast<int>(centre + radius * std::sin(t) - eh + 0.5f), label, len,
                          font.style());
        }
    }
    // Undoes the shift to the dial's corner; the needle is drawn after this with the corner added
    // to its own position.
    rm->set_translation(tx, ty);
}

// Scales the needle from a reference dial of 440 (large) or 240 (small). At those sizes the large
// needle is 10 x 87 at y = 320 with cy = -100, and the small one 32 x 115 at y = 97 with cy = 23.
// In both cases y + cy is the middle of the dial, which must hold for any change to these figures.
Needle gauge_needle(bool large, int dial) {
    Needle n{};
    const float d = static_cast<float>(dial);
    n.scale = large ? d * 0.0022727272f : d * 0.0041666669f;
    n.w = static_cast<int>(n.scale * (large ? 10.0f : 32.0f) + 0.5f);
    n.h = static_cast<int>(n.scale * (large ? 87.0f : 115.0f) + 0.5f);
    n.x = (d - static_cast<float>(n.w)) * 0.5f;
    n.y = large ? d * 0.5f + n.scale * 100.0f : d * 0.5f - 0.71875f * static_cast<float>(n.w);
    n.cx = static_cast<float>(n.w) * 0.5f;
    n.cy = large ? n.scale * -100.0f : 0.71875f * static_cast<float>(n.w);
    n.arc = n.scale * (large ? 389.0f : 180.0f);
    return n;
}

// A limit outside its own end of the scale is treated as missing: on a scale of 0 to 100, an upper
// limit of 120 becomes infinite, while one of exactly 100 stays.
void gauge_limits(const GaugeState& s, float* lower, float* upper) {
    *upper =
        s.range.upper_limit != 0 && s.range.upper_value <= s.value_max ? s.range.upper_value : kInf;
    *lower = s.range.lower_limit != 0 && s.range.lower_value >= s.value_min ? s.range.lower_value
                                                                            : -kInf;
}

float gauge_angle(const GaugeState& s, const Scale& scale, float value) {
    // A NaN value has no angle of its own: the needle rests at the scale's start.
    if (std::isnan(value)) {
        value = s.value_min;
    }
    // Out of range, the needle rests one degree past the end, in the direction the scale runs.
    // With start 135 and span 270, too high a value gives 406 and too low a value 134.
    const float sign = s.angle_span < 0 ? -1.0f : 1.0f;
    if (value > s.value_max) {
        return s.angle_start + s.angle_span + sign;
    }
    if (value < s.value_min) {
        return s.angle_start - sign;
    }
    const float p = scale.position(value);
    // A scale that yields no finite position leaves the needle at the start, so no infinite angle
    // reaches the drawing.
    return std::isfinite(p) ? p : s.angle_start;
}

constinit const hm_renderext_handler_t gauge_large_handler =
    widget_handler<GaugeState, kLargeLayout, kLarge, render,
                   copy_owning<GaugeState, dropCache, detach>, free_owning<GaugeState, dropCache>>(
        kLarge.name, g_largeArgs.data());
constinit const hm_renderext_handler_t gauge_small_handler =
    widget_handler<GaugeState, kSmallLayout, kSmall, render,
                   copy_owning<GaugeState, dropCache, detach>, free_owning<GaugeState, dropCache>>(
        kSmall.name, g_smallArgs.data());

namespace {

// An opaque dial face hides whatever lies beneath the dial.
template <const hm_renderext_handler_t& H>
void startCover(hm_application_t*) {
    // The cover function is registered for one handler; as a template parameter the handler need
    // not be passed, which leaves a start hook taking just the application.
    hm_renderext_set_cover(&H, cover);
}

}  // namespace

const Layout& gauge_large_layout = kLargeLayout;
const Layout& gauge_small_layout = kSmallLayout;

// There is a start hook but no stop hook: the images belong to the instances and are closed by
// dropCache when one is freed.
int hme_plugin_classic_gauge_large(hm_plugin_t* d) {
    return widget_plugin<kLarge, gauge_large_handler, &g_largeCut, startCover<gauge_large_handler>>(
        d);
}

int hme_plugin_classic_gauge_small(hm_plugin_t* d) {
    return widget_plugin<kSmall, gauge_small_handler, &g_smallCut, startCover<gauge_small_handler>>(
        d);
}
