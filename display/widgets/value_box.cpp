/*
 * Draws three box widgets with a title above a value text, coloured by the area the value falls
 * in. Each render function takes the frame, has refresh() bring lengths and area up to date,
 * measures with boxTexts() and then paints background, title and value. Basic Box uses fills and
 * lines; the other two blit images that all instances of a widget share, while the tiles cut to an
 * instance's size are kept in its own cache and become stale with each layout pass.
 */
#include "display/widgets/value_box.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "display/display.h"
#include "display/widgets/widget_plugin.h"
#include "hmi/hme_log.h"

using namespace widget;

// Modern Box uses only index 0 of valid and tiles, plus plate; Classic Box uses all three indices
// and leaves plate alone. Deleting the cache does not close the line images, so releaseLines() has
// to come first.
struct ImageBoxCache {
    bool valid[3] = {false, false, false};  // "Classic Box": per colour area
    NinePatch tiles[3]{};
    NinePatch plate{};
    void* line[3] = {};  // "Classic Box": the separator of each area
};

namespace {

constexpr const char* kBasic = "Basic Box";

std::atomic<uint8_t> g_basicSizeFlood{0};

#define BB(m) static_cast<uint32_t>(offsetof(BasicBoxState, m))

// Indices 12 to 16 (through "cfg") stay under optimized boot.
constexpr Row kBasicRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, BB(value)},
    {13, "render_title", "1s0", Kind::Text, kLayout, BB(title)},
    {14, "render_text", "1s0", Kind::Text, kRedraw, BB(text)},
    {15, "font_size", "4s1", Kind::S16, kLayout, BB(font_size)},
    {16, "cfg", "4s1", Kind::Cfg, kLayout, BB(cfg)},
    {17, "font", "1s0", Kind::Text, kRedraw, BB(font)},
    {18, "alignment", "4s1", Kind::U8, kRedraw, BB(alignment)},
    {19, "lower_text", "4s1", Kind::S32, kRedraw, BB(text_color[0])},
    {20, "color_text", "4s1", Kind::S32, kRedraw, BB(text_color[1])},
    {21, "upper_text", "4s1", Kind::S32, kRedraw, BB(text_color[2])},
    {22, "lower_title", "4s1", Kind::S32, kRedraw, BB(title_color[0])},
    {23, "color_title", "4s1", Kind::S32, kRedraw, BB(title_color[1])},
    {24, "upper_title", "4s1", Kind::S32, kRedraw, BB(title_color[2])},
    {25, "lower_box", "4s1", Kind::S32, kRedraw, BB(box_color[0])},
    {26, "color_box", "4s1", Kind::S32, kRedraw, BB(box_color[1])},
    {27, "upper_box", "4s1", Kind::S32, kRedraw, BB(box_color[2])},
    {28, "lower_bg", "4s1", Kind::S32, kRedraw, BB(bg_color[0])},
    {29, "color_bg", "4s1", Kind::S32, kRedraw, BB(bg_color[1])},
    {30, "upper_bg", "4s1", Kind::S32, kRedraw, BB(bg_color[2])},
    {31, "lower_limit", "1u1", Kind::U8, kRedraw, BB(range.lower_limit)},
    {32, "upper_limit", "1u1", Kind::U8, kRedraw, BB(range.upper_limit)},
    {33, "lower_value", "4f1", Kind::F32, kRedraw, BB(range.lower_value)},
    {34, "upper_value", "4f1", Kind::F32, kRedraw, BB(range.upper_value)},
    {35, "lower_hyst", "4f1", Kind::F32, kRedraw, BB(range.lower_hyst)},
    {36, "upper_hyst", "4f1", Kind::F32, kRedraw, BB(range.upper_hyst)},
    {37, "title_size", "4s1", Kind::U8, kLayout, BB(title_size)},
};

// The rows behind cfg in an 80-byte block, in another order than the row table: title_size is the
// last row, yet sits at 60, in front of the limits. Byte 63 is a gap that brings lower_value to a
// multiple of four.
constexpr ChunkField kBasicChunk[] = {
    {4, Kind::Text, BB(font)},
    {8, Kind::U8, BB(alignment)},
    {12, Kind::S32, BB(text_color[0])},
    {16, Kind::S32, BB(text_color[1])},
    {20, Kind::S32, BB(text_color[2])},
    {24, Kind::S32, BB(title_color[0])},
    {28, Kind::S32, BB(title_color[1])},
    {32, Kind::S32, BB(title_color[2])},
    {36, Kind::S32, BB(box_color[0])},
    {40, Kind::S32, BB(box_color[1])},
    {44, Kind::S32, BB(box_color[2])},
    {48, Kind::S32, BB(bg_color[0])},
    {52, Kind::S32, BB(bg_color[1])},
    {56, Kind::S32, BB(bg_color[2])},
    {60, Kind::U8, BB(title_size)},
    {61, Kind::U8, BB(range.lower_limit)},
    {62, Kind::U8, BB(range.upper_limit)},
    {64, Kind::F32, BB(range.lower_value)},
    {68, Kind::F32, BB(range.upper_value)},
    {72, Kind::F32, BB(range.lower_hyst)},
    {76, Kind::F32, BB(range.upper_hyst)},
};

constinit auto g_basicArgs = arg_table(kBasicRows);
constinit ArgCut g_basicCut(g_basicArgs.data(), cut_behind_cfg(kBasicRows));

// The title and value texts of a box in their colours: level work, fonts and extents.
struct BoxTexts {
    // Held here and not inside boxTexts(), because the draw calls that follow still use their
    // style().
    Font title, value;
    bool has_title = false, has_value = false;
    // tw and th measure the title, vw and fh the value; use them only while the matching has_ flag
    // is set.
    int tw = 0, th = 0, vw = 0, fh = 0;
};

// A layout pass also does the redraw work. The title is measured only at layout because its row is
// of that class. The function ends at kDone, so a caller that wants a layout has to set level
// before this call.
template <typename State>
void refresh(State* s) {
    if (s->level == kLayout) {
        s->title_len = update_strlen(s->title);
    }
    if (s->level <= kRedraw) {
        // The thresholds are read here on each redraw, which is why the limit rows need no layout
        // class.
        s->area = update_color_area(s->area, s->value, s->range);
        s->text_len = update_strlen(s->text);
    }
    s->level = kDone;
}

// False when the title font cannot be had (the box then draws nothing).
bool boxTexts(hm_rendermgr_t* rm, const hm_control_t* c, const char* widget, const char* font,
              const char* title, uint32_t title_len, uint32_t title_size, uint32_t title_colour,
              const char* text, uint32_t text_len, uint32_t font_size, uint32_t text_colour,
              BoxTexts* t) {
    // The two fonts are not treated alike: without the title font the caller gives up, without the
    // value font only the value is missing.
    if (title_len > 0) {
        if (!t->title.acquire(rm, c, widget, font, title_size, title_colour)) {
            return false;
        }
        t->tw = t->title.width(rm, title, static_cast<int>(title_len), &t->th);
        // A negative width means that measuring failed; the box is then laid out as if it had no
        // title.
        t->has_title = t->tw >= 0;
        // The font's own height goes before the measured extent, which is kept only when the font
        // reports none.
        t->th = t->title.height(rm) > 0 ? t->title.height(rm) : t->th;
    }
    if (text_len > 0 && t->value.acquire(rm, c, widget, font, font_size, text_colour)) {
        t->vw = t->value.width(rm, text, static_cast<int>(text_len));
        t->fh = t->value.height(rm);
        t->has_value = t->vw >= 0;
    }
    return true;
}

void basicRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<BasicBoxState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    refresh(s);
    const int32_t a = s->area;
    BoxTexts t;
    if (!boxTexts(rm, control, kBasic, s->font, s->title, s->title_len, s->title_size,
                  pick(s->title_color, a), s->text, s->text_len,
                  static_cast<uint32_t>(s->font_size), pick(s->text_color, a), &t)) {
        return;
    }
    // Distance from the top of the box to the separator: a title 20 high gives 41. Without a title
    // it is 0 and the value gets the whole box.
    const int tb = t.has_title ? t.th + 21 : 0;
    // Larger titles start higher: size 20 gives 17 - 8 = 9, size 30 gives 5.
    const int ty = 17 - static_cast<int>(s->title_size * 0.4f);
    // One pixel inside the frame on each side: a frame 100 wide at x 0 gives 1 to 98.
    const hm_rect_t b = rect(f.x + 1, f.y + 1, f.x + f.w - 2, f.y + f.h - 2);
    const uint32_t bg = pick(s->bg_color, a), box = pick(s->box_color, a);
    rm->set_line_width(1);
    if (PartClip clip{rm, b}) {
        with_alpha(rm, bg, [&] { return rm->draw_fill(&b, bg); });
        with_alpha(rm, box, [&] {
            rm->draw_rect(&b, box);
            // Tests the pointer, not has_title: with an empty title tb is 0 and the separator
            // falls on the top edge of the rectangle.
            if (s->title != nullptr) {
                const hm_rect_t sep = rect(b.x1 + 1, b.y1 + tb, b.x2 - 1, b.y1 + tb);
                rm->draw_fill(&sep, box);
            }
            return 0;
        });
    }
    if (t.has_title) {
        if (PartClip clip{rm, rect(b.x1 + 1, b.y1 + 1, b.x2 - 1, b.y1 + tb - 1)}) {
            rm->draw_text(b.x1 + 1 + ((b.x2 - 1) - (b.x1 + 1) - t.tw) / 2, b.y1 + 1 + ty, s->title,
                          static_cast<int>(s->title_len), t.title.style());
        }
    }
    const hm_rect_t v = rect(b.x1 + 1, b.y1 + tb + 1, b.x2 - 1, b.y2 - 1);
    // A tall title can leave no room: in a frame 40 high at y 0, a title of 20 puts v.y1 at 43 and
    // v.y2 at 37, and the value is skipped.
    if (t.has_value && v.y1 <= v.y2) {
        const int span = v.x2 - v.x1;
        // Left and right keep a margin of 5, centred has none: with v from 2 to 97 and a text 40
        // wide, x is 7, 29 or 52.
        const int x = s->alignment == 1   ? v.x1 + 5
                      : s->alignment == 2 ? v.x1 + (span - t.vw) / 2
                                          : v.x1 + span - t.vw - 5;
        if (PartClip clip{rm, v}) {
            rm->draw_text(x, v.y1 + ((v.y2 - v.y1) - t.fh) / 2, s->text,
                          static_cast<int>(s->text_len), t.value.style());
        }
    }
    // Not reached after an early return, which leaves changes as it was.
    rext->changes = 0;
}

// ---- "Classic Box" and "Modern Box" ----------------------------------------------------------

constexpr const char* kClassic = "Classic Box";
constexpr const char* kModern = "Modern Box";

// The index is the colour number minus one, and the name becomes part of the image's file name.
// Inserting a colour in the middle would give configured numbers another picture.
const char* const kClassicNames[11] = {"white1", "white2", "red",  "yellow", "orange", "green",
                                       "blue",   "violet", "grey", "black1", "black2"};
// Numbered on its own: 2 is red here but white2 on the Classic Box.
const char* const kModernNames[9] = {"white", "red",    "yellow", "orange", "green",
                                     "blue",  "violet", "grey",   "black"};

// Module-level images of one widget, per colour number.
struct BoxImages {
    hm_application_t* app = nullptr;
    // The one manager through which stopImages() closes all images of the widget.
    hm_rendermgr_t* owner = nullptr;
    // Sized for the 11 colours of Classic Box; Modern Box fills only the first 9.
    void* box[11] = {};
    void* title[11] = {};
};

// Shared by all instances of a widget, so freeing one instance must leave these images open.
BoxImages g_classicImages, g_modernImages;

#define IB(m) static_cast<uint32_t>(offsetof(ImageBoxState, m))

// Indices 12 to 16 (through "cfg") stay under optimized boot; the box colours are of class
// boxClass.
#define IMAGE_BOX_ROWS(boxClass)                                               \
    {12, "value", "4f1", Kind::F32, kRedraw, IB(value)},                       \
        {13, "render_title", "1s0", Kind::Text, kLayout, IB(title)},           \
        {14, "render_text", "1s0", Kind::Text, kRedraw, IB(text)},             \
        {15, "font_size", "4s1", Kind::S16, kLayout, IB(font_size)},           \
        {16, "cfg", "4s1", Kind::Cfg, kLayout, IB(cfg)},                       \
        {17, "font", "1s0", Kind::Text, kRedraw, IB(font)},                    \
        {18, "alignment", "4s1", Kind::U8, kRedraw, IB(alignment)},            \
        {19, "lower_text", "4s1", Kind::S32, kRedraw, IB(text_color[0])},      \
        {20, "color_text", "4s1", Kind::S32, kRedraw, IB(text_color[1])},      \
        {21, "upper_text", "4s1", Kind::S32, kRedraw, IB(text_color[2])},      \
        {22, "lower_title", "4s1", Kind::S32, kRedraw, IB(title_color[0])},    \
        {23, "color_title", "4s1", Kind::S32, kRedraw, IB(title_color[1])},    \
        {24, "upper_title", "4s1", Kind::S32, kRedraw, IB(title_color[2])},    \
        {25, "lower_box", "4s1", Kind::S32, boxClass, IB(box_color[0])},       \
        {26, "color_box", "4s1", Kind::S32, boxClass, IB(box_color[1])},       \
        {27, "upper_box", "4s1", Kind::S32, boxClass, IB(box_color[2])},       \
        {28, "lower_limit", "1u1", Kind::U8, kRedraw, IB(range.lower_limit)},  \
        {29, "upper_limit", "1u1", Kind::U8, kRedraw, IB(range.upper_limit)},  \
        {30, "lower_value", "4f1", Kind::F32, kRedraw, IB(range.lower_value)}, \
        {31, "upper_value", "4f1", Kind::F32, kRedraw, IB(range.upper_value)}, \
        {32, "lower_hyst", "4f1", Kind::F32, kRedraw, IB(range.lower_hyst)},   \
        {33, "upper_hyst", "4f1", Kind::F32, kRedraw, IB(range.upper_hyst)}, { \
        34, "title_size", "4s1", Kind::U8, kLayout, IB(title_size)             \
    }

// The box colours differ in class. Classic Box caches tiles and separator per area, so a new
// colour has to go through a layout that drops them; Modern Box only redraws and keeps the tiles
// it has.
constexpr Row kClassicRows[] = {IMAGE_BOX_ROWS(kLayout)};
constexpr Row kModernRows[] = {IMAGE_BOX_ROWS(kRedraw)};

// Serves both image boxes, whose rows differ only in class. The last field starts at 64, hence the
// 68 bytes given to both layouts.
constexpr ChunkField kImageChunk[] = {
    {4, Kind::Text, IB(font)},
    {8, Kind::U8, IB(alignment)},
    {12, Kind::S32, IB(text_color[0])},
    {16, Kind::S32, IB(text_color[1])},
    {20, Kind::S32, IB(text_color[2])},
    {24, Kind::S32, IB(title_color[0])},
    {28, Kind::S32, IB(title_color[1])},
    {32, Kind::S32, IB(title_color[2])},
    {36, Kind::S32, IB(box_color[0])},
    {40, Kind::S32, IB(box_color[1])},
    {44, Kind::S32, IB(box_color[2])},
    {48, Kind::U8, IB(title_size)},
    {49, Kind::U8, IB(range.lower_limit)},
    {50, Kind::U8, IB(range.upper_limit)},
    {52, Kind::F32, IB(range.lower_value)},
    {56, Kind::F32, IB(range.upper_value)},
    {60, Kind::F32, IB(range.lower_hyst)},
    {64, Kind::F32, IB(range.upper_hyst)},
};

constinit auto g_classicArgs = arg_table(kClassicRows);
constinit auto g_modernArgs = arg_table(kModernRows);
constinit ArgCut g_classicCut(g_classicArgs.data(), cut_behind_cfg(kClassicRows)),
    g_modernCut(g_modernArgs.data(), cut_behind_cfg(kModernRows));
std::atomic<uint8_t> g_classicFlood{0}, g_modernFlood{0};

const Layout kClassicLayout =
    chunked_layout(kClassic, kClassicRows, IB(level), kImageChunk, 68, false, &g_classicFlood);
const Layout kModernLayout =
    chunked_layout(kModern, kModernRows, IB(level), kImageChunk, 68, false, &g_modernFlood);

// Loads "<application directory>/<folder><colour><suffix>" into *slot (kept there).
void* loadBoxImage(hm_rendermgr_t* rm, hm_application_t* app, const char* widget,
                   const char* folder, const char* colour, const char* suffix, void** slot,
                   hm_rendermgr_t** owner) {
    // For the red separator the path ends in images/ClassicBox/red_line.png. The joined string is
    // a temporary, so its pointer is good for this call only.
    return load_image(rm, app, widget, (std::string(folder) + colour + suffix).c_str(), slot,
                      owner);
}

// With a null rm the handles are dropped without being closed. The loop takes references because
// the entries of the array itself are to become null.
void releaseLines(ImageBoxCache* c, hm_rendermgr_t* rm) {
    for (void*& line : c->line) {
        if (line != nullptr && rm != nullptr) {
            rm->image_close(line);
        }
        line = nullptr;
    }
}

ImageBoxCache* cacheOf(ImageBoxState* s) {
    // Made on an instance's first render; a null result tells the caller to draw nothing.
    if (s->cache == nullptr) {
        s->cache = new (std::nothrow) ImageBoxCache;
    }
    return s->cache;
}

// spare is the margin at the left or right side and plays no part when centred: from 2 to 97 with
// w 40 and spare 3, x is 5, 29 or 54.
int alignedX(uint8_t alignment, int x1, int x2, int w, int spare) {
    return alignment == 1 ? x1 + spare : alignment == 2 ? x1 + ((x2 - x1) - w) / 2 : x2 - w - spare;
}

// The order at the top matters: the size check may set level, the level check drops what is stale,
// and only then may refresh() run, which sets level to kDone and so hides that a layout was due.
void classicRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<ImageBoxState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    ImageBoxCache* c = cacheOf(s);
    if (c == nullptr) {
        return;
    }
    // cw and ch are the size the tiles were cut to, 2 less than the frame.
    if (s->cw != f.w - 2 || s->ch != f.h - 2) {
        s->cw = static_cast<int16_t>(f.w - 2);
        s->ch = static_cast<int16_t>(f.h - 2);
        s->level = kLayout;
    }
    if (s->level == kLayout) {
        releaseLines(c, rm);
        // All three at once, since the area may change later on a mere redraw and would then meet
        // tiles of the old size.
        c->valid[0] = c->valid[1] = c->valid[2] = false;
    }
    refresh(s);
    const int32_t a = s->area;
    const int32_t n = s->box_color[a];
    // box_color holds a number from 1 to 11 here, not a colour value; with any other number
    // nothing is drawn.
    if (n < 1 || n > 11) {
        return;
    }
    BoxTexts t;
    if (!boxTexts(rm, control, kClassic, s->font, s->title, s->title_len, s->title_size,
                  pick(s->title_color, a), s->text, s->text_len,
                  static_cast<uint32_t>(s->font_size), pick(s->text_color, a), &t)) {
        return;
    }
    // Without a title, 4 pixels are still kept free above the value.
    const int tb = t.has_title ? t.th + 21 : 4;
    const int ty = t.has_title ? 16 - static_cast<int>(s->title_size * 0.4f) : 0;
    // The separator spans 86.5 percent of the inner width, cut to whole pixels: 100 gives 86.
    const int lw = static_cast<int>((f.w - 2.0) * 0.865);
    hm_application_t* app = control->application;
    BoxImages& im = g_classicImages;
    // The separator is kept per instance because a display size that follows this instance's width
    // is set on it further down; the box image is shared by colour.
    if (t.has_title && loadBoxImage(rm, app, kClassic, "images/ClassicBox/", kClassicNames[n - 1],
                                    "_line.png", &c->line[a], &im.owner) == nullptr) {
        return;
    }
    void* box = loadBoxImage(rm, app, kClassic, "images/ClassicBox/", kClassicNames[n - 1],
                             "_box.9.png", &im.box[n - 1], &im.owner);
    if (box == nullptr) {
        return;
    }
    // Tiles are cut when an area first shows after a layout. valid is set only on success, so a
    // failure is tried again.
    if (!c->valid[a]) {
        if (!image_tiles(rm, box, s->cw, s->ch, &c->tiles[a])) {
            return;
        }
        c->valid[a] = true;
    }
    // b.x2 - b.x1 equals cw, one more than the same distance on the Basic Box, so title and value
    // areas end at b.x2 - 2 and not at b.x2 - 1.
    const hm_rect_t b = rect(f.x + 1, f.y + 1, f.x + f.w - 1, f.y + f.h - 1);
    if (PartClip clip{rm, b}) {
        blit_tiles(rm, box, c->tiles[a], b.x1, b.y1);
    }
    if (t.has_title) {
        rm->image_set_display_size(c->line[a], lw, 1);
        rm->image_draw(c->line[a], b.x1 + (b.x2 - b.x1 - lw) * 0.5f, static_cast<float>(b.y1 + tb),
                       lw, 1, HM_REXT_NO_CENTRE, HM_REXT_NO_CENTRE);
        if (PartClip clip{rm, rect(b.x1 + 1, b.y1 + 1, b.x2 - 2, b.y1 + tb - 1)}) {
            rm->draw_text(b.x1 + 1 + ((b.x2 - 2) - (b.x1 + 1) - t.tw) / 2, b.y1 + 1 + ty, s->title,
                          static_cast<int>(s->title_len), t.title.style());
        }
    }
    const hm_rect_t v = rect(b.x1 + 1, b.y1 + tb + 1, b.x2 - 2, b.y2 - 2);
    if (t.has_value && v.y1 <= v.y2) {
        if (PartClip clip{rm, v}) {
            rm->draw_text(alignedX(s->alignment, v.x1, v.x2, t.vw, 3),
                          v.y1 + ((v.y2 - v.y1) - t.fh) / 2, s->text, static_cast<int>(s->text_len),
                          t.value.style());
        }
    }
    rext->changes = 0;
}

void modernRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<ImageBoxState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    ImageBoxCache* c = cacheOf(s);
    if (c == nullptr) {
        return;
    }
    // The tiles cover the whole frame here, so the size is taken without a margin.
    if (s->cw != f.w || s->ch != f.h) {
        s->cw = static_cast<int16_t>(f.w);
        s->ch = static_cast<int16_t>(f.h);
        s->level = kLayout;
    }
    if (s->level == kLayout) {
        // One flag stands for box and plate alike, as both are cut in the same pass.
        c->valid[0] = false;
    }
    refresh(s);
    const int32_t a = s->area;
    const int32_t n = s->box_color[a];
    if (n < 1 || n > 9) {
        return;
    }
    BoxTexts t;
    if (!boxTexts(rm, control, kModern, s->font, s->title, s->title_len, s->title_size,
                  pick(s->title_color, a), s->text, s->text_len,
                  static_cast<uint32_t>(s->font_size), pick(s->text_color, a), &t)) {
        return;
    }
    const int tb = t.has_title ? t.th + 22 : 4;
    // The title sits on a plate 16 pixels narrower than the box. For a frame 200 wide and a title
    // 20 high, pw is 184, px 7, ph 35 and tb 42: the plate covers rows 8 to 42 of the frame and
    // the value area begins at row 43.
    const int ph = t.has_title ? t.th + 15 : -1;
    const int pw = t.has_title ? s->cw - 16 : -1;
    const int px = t.has_title ? (s->cw - pw) / 2 - 1 : 0;
    const int ty = t.has_title ? 16 - static_cast<int>(s->title_size * 0.4f) : 0;
    hm_application_t* app = control->application;
    BoxImages& im = g_modernImages;
    void* plate = nullptr;
    // pw is -1 without a title and not above 0 on a frame up to 16 wide; no plate is loaded then.
    if (pw > 0) {
        plate = loadBoxImage(rm, app, kModern, "images/ModernBox/", kModernNames[n - 1],
                             "_title.9.png", &im.title[n - 1], &im.owner);
        // image_tiles() runs only while the tiles are stale. If it fails, here or for the box
        // below, valid[0] stays false and both sets are cut again on the next try.
        if (plate == nullptr || (!c->valid[0] && !image_tiles(rm, plate, pw, ph, &c->plate))) {
            return;
        }
    }
    void* box = loadBoxImage(rm, app, kModern, "images/ModernBox/", kModernNames[n - 1],
                             "_box.9.png", &im.box[n - 1], &im.owner);
    if (box == nullptr || (!c->valid[0] && !image_tiles(rm, box, s->cw, s->ch, &c->tiles[0]))) {
        return;
    }
    // The tiles stay those of the colour in force now until the next layout.
    c->valid[0] = true;
    if (PartClip clip{rm, rect(f.x, f.y, f.x + f.w, f.y + f.h)}) {
        // The box goes first, as the plate lies on top of it.
        blit_tiles(rm, box, c->tiles[0], f.x, f.y);
        if (plate != nullptr) {
            blit_tiles(rm, plate, c->plate, f.x + px, f.y + 8);
        }
    }
    if (t.has_title) {
        const hm_rect_t tr = rect(f.x + 1 + px, f.y + 2, f.x + 1 + px + pw - 3, f.y + tb);
        if (PartClip clip{rm, tr}) {
            rm->draw_text(tr.x1 + ((tr.x2 - tr.x1) - t.tw + 1) / 2, tr.y1 + ty, s->title,
                          static_cast<int>(s->title_len), t.title.style());
        }
    }
    const hm_rect_t v = rect(f.x + 2, f.y + 1 + tb, f.x + f.w - 3, f.y + f.h - 4);
    if (t.has_value && v.y1 <= v.y2) {
        if (PartClip clip{rm, v}) {
            rm->draw_text(alignedX(s->alignment, v.x1, v.x2, t.vw, 2),
                          v.y1 + ((v.y2 - v.y1) - t.fh + 1) / 2, s->text,
                          static_cast<int>(s->text_len), t.value.style());
        }
    }
    rext->changes = 0;
}

// The copy starts without the source's tiles and lines.
void detach(ImageBoxState* s) {
    s->cache = nullptr;
    // A size of 0 does not match an ordinary frame, so the copy's first render goes through a
    // layout and cuts tiles of its own.
    s->cw = s->ch = 0;
}

void dropCache(ImageBoxState* s) {
    if (s->cache != nullptr) {
        // Serves both image boxes. Modern Box loads no separators, so for it the loop meets only
        // null entries and the owner is not used.
        releaseLines(s->cache, g_classicImages.owner);
        delete s->cache;
        s->cache = nullptr;
    }
}

// The widget's images start anew with each start of the engine.
template <BoxImages* Im>
void startImages(hm_application_t* app) {
    *Im = BoxImages{};
    // The assignment above forgets old handles without closing them, so stopImages() has to run
    // before another start.
    Im->app = app;
}

template <BoxImages* Im>
void stopImages() {
    // Goes over all 11 places of both tables; those a widget does not fill are null and skipped.
    // Closed entries become null, so a second call closes nothing twice.
    for (void** table : {Im->box, Im->title}) {
        for (int i = 0; i < 11; ++i) {
            if (table[i] != nullptr && Im->owner != nullptr) {
                Im->owner->image_close(table[i]);
            }
            table[i] = nullptr;
        }
    }
}

}  // namespace

const Layout& classic_box_layout = kClassicLayout;
const Layout& modern_box_layout = kModernLayout;

const Layout basic_box_layout =
    chunked_layout(kBasic, kBasicRows, BB(level), kBasicChunk, 80, false, &g_basicSizeFlood);

// No copy or free function is named: basicRender() leaves only lengths, area and level behind in
// the state, nothing that would have to be released.
constinit const hm_renderext_handler_t basic_box_handler =
    widget_handler<BasicBoxState, basic_box_layout, basic_box_layout, basicRender>(
        kBasic, g_basicArgs.data());

int hme_plugin_basic_box(hm_plugin_t* d) {
    return widget_plugin<basic_box_layout, basic_box_handler, &g_basicCut>(d);
}

// The two functions split the ownership of the cache: detach() makes a copy forget it, dropCache()
// destroys it with its instance.
constinit const hm_renderext_handler_t classic_box_handler =
    widget_handler<ImageBoxState, kClassicLayout, kClassicLayout, classicRender,
                   copy_owning<ImageBoxState, nullptr, detach>,
                   free_owning<ImageBoxState, dropCache>>(kClassic, g_classicArgs.data());

constinit const hm_renderext_handler_t modern_box_handler =
    widget_handler<ImageBoxState, kModernLayout, kModernLayout, modernRender,
                   copy_owning<ImageBoxState, nullptr, detach>,
                   free_owning<ImageBoxState, dropCache>>(kModern, g_modernArgs.data());

// Start and stop have to name the table that classicRender() loads into, or its images would stay
// open.
int hme_plugin_classic_box(hm_plugin_t* d) {
    return widget_plugin<kClassicLayout, classic_box_handler, &g_classicCut,
                         startImages<&g_classicImages>, stopImages<&g_classicImages>>(d);
}

int hme_plugin_modern_box(hm_plugin_t* d) {
    return widget_plugin<kModernLayout, modern_box_handler, &g_modernCut,
                         startImages<&g_modernImages>, stopImages<&g_modernImages>>(d);
}
