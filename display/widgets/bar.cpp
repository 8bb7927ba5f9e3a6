/*
 * Draws a bar graph, horizontal or vertical, from one body of code; a Variant supplies what
 * differs between the two. New argument values land in BarState and raise its level, and the next
 * barRender has ensureLayout rebuild whatever that level asks for before the title, the tick band
 * and the bar are drawn in that order. The rebuild has a fixed order too: the bands give the
 * length, the length gives the scale, and the scale gives the blocks and tick marks. Block and
 * strip images are shared by all instances of a widget and need start to have run, while the shine
 * images belong to one instance and go with its cache.
 */
#include "display/widgets/bar.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/display.h"
#include "display/widgets/widget_plugin.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_renderext_builtin.h"

using namespace widget;

namespace {

constexpr const char* kHorz = "Common Horizontal Bar";
constexpr const char* kVert = "Common Vertical Bar";
constexpr float kInf = std::numeric_limits<float>::infinity();

// Indexed by colour number minus 1; the word becomes the first part of an image file name in
// loadImage, so it has to match the files under images/CommonBar.
const char* const kColourNames[7] = {"white", "red", "yellow", "orange", "green", "blue", "violet"};
// Plain RGB by colour number minus 1. The label font takes the value with 0xFF000000 added, the
// line drawing takes it as it is.
constexpr uint32_t kTickColor[7] = {0xFFFFFF, 0xFF0000, 0xFFDE00, 0xFF7200,
                                    0x4EEC00, 0x00B4FF, 0xBA0065};
// Dark shades for the cells that are not lit, by colour number minus 1; drawBar adds the opaque
// alpha byte when it fills a cell.
constexpr uint32_t kBlockColor[7] = {0x2C2C2C, 0x370303, 0x2C2802, 0x2C1C02,
                                     0x082208, 0x0A1E2C, 0x220817};

// Guards the tables above, which are read at n - 1. A number outside 1 to 7, such as 0, leads the
// callers to leave the part undrawn.
bool valid(int32_t n) {
    return n >= 1 && n <= 7;
}

// The per-instance results of a layout.
struct BarCacheBody {
    Scale scale;
    BarLayout layout;
    std::vector<float> marks[3];  // line segments (4 floats each) of each colour area
    // Source and target pieces of one lit cell, worked out from the first cell image drawn after a
    // layout and then used for the other cells as well.
    NinePatch tiles{};
    bool tiles_valid = false;
    void* shine[3] = {};  // frame shine per colour area, loaded at the bar's size
    // The render manager that made the shine images; dropCache closes them through it.
    hm_rendermgr_t* owner = nullptr;
};

// Module-level images of one widget: lit block, last lit block and filled strip per colour.
struct Images {
    // Set by start and cleared by stop. While it is null, loadImage finds no resource manager and
    // can return nothing but images that are already in a slot.
    hm_application_t* app = nullptr;
    hm_rendermgr_t* owner = nullptr;  // the render manager that made them
    void* block[7] = {};
    void* mark[7] = {};
    void* fill[7] = {};
};

// What tells the two widgets apart: the name, the direction, the image file endings and the shared
// state each one points to.
struct Variant {
    const char* name;
    bool vertical;
    const char* block_suffix;
    const char* mark_suffix;
    const char* fill_suffix;
    const char* shine_suffix;
    Images* images;
    std::atomic<uint8_t>* flood;
};

Images g_horzImages, g_vertImages;
std::atomic<uint8_t> g_horzFlood{0}, g_vertFlood{0};
// The file endings are crossed over: the horizontal bar takes its blocks from "_fill" and its
// strip from "_fill_v", and the vertical bar does the reverse.
constexpr Variant kHorzV = {kHorz,         false,           "_fill.9.png",
                            "_mark.9.png", "_fill_v.9.png", "_shine_top.png",
                            &g_horzImages, &g_horzFlood};
constexpr Variant kVertV = {kVert,           true,          "_fill_v.9.png",
                            "_mark_v.9.png", "_fill.9.png", "_shine_left.png",
                            &g_vertImages,   &g_vertFlood};

// Byte offset of a BarState field, used by both tables below, so fields of the struct can move
// without the tables being edited.
#define BS(m) static_cast<uint32_t>(offsetof(BarState, m))

// Indices 12 to 16 (through "cfg") stay under optimized boot.
constexpr Row kRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, BS(value)},
    {13, "render_title", "1s0", Kind::Text, kLayout, BS(title)},
    {14, "tick_pos", "1u1", Kind::U8, kLayout, BS(tick_pos)},
    {15, "tick_mode", "1u1", Kind::U8, kLayout, BS(tick_mode)},
    {16, "cfg", "4s1", Kind::Cfg, kLayout, BS(cfg)},
    {17, "font", "1s0", Kind::Text, kRedraw, BS(font)},
    {18, "ticks", "1s0", Kind::Text, kLayout, BS(ticks)},
    {19, "is_modern", "1u1", Kind::U8, kLayout, BS(is_modern)},
    {20, "subsections", "1u1", Kind::U8, kLayout, BS(subsections)},
    {21, "style", "1u1", Kind::U8, kLayout, BS(style)},
    {22, "orientation", "1u1", Kind::U8, kLayout, BS(orientation)},
    {23, "title_alignment", "1u1", Kind::U8, kRedraw, BS(title_alignment)},
    {24, "lower_bar", "4s1", Kind::S32, kLayout, BS(bar_color[0])},
    {25, "color_bar", "4s1", Kind::S32, kLayout, BS(bar_color[1])},
    {26, "upper_bar", "4s1", Kind::S32, kLayout, BS(bar_color[2])},
    {27, "lower_tick", "4s1", Kind::S32, kRedraw, BS(tick_color[0])},
    {28, "color_tick", "4s1", Kind::S32, kRedraw, BS(tick_color[1])},
    {29, "upper_tick", "4s1", Kind::S32, kRedraw, BS(tick_color[2])},
    {30, "lower_title", "4s1", Kind::S32, kRedraw, BS(title_color[0])},
    {31, "color_title", "4s1", Kind::S32, kRedraw, BS(title_color[1])},
    {32, "upper_title", "4s1", Kind::S32, kRedraw, BS(title_color[2])},
    {33, "lower_limit", "1u1", Kind::U8, kLayout, BS(range.lower_limit)},
    {34, "upper_limit", "1u1", Kind::U8, kLayout, BS(range.upper_limit)},
    {35, "lower_value", "4f1", Kind::F32, kLayout, BS(range.lower_value)},
    {36, "upper_value", "4f1", Kind::F32, kLayout, BS(range.upper_value)},
    {37, "lower_hyst", "4f1", Kind::F32, kLayout, BS(range.lower_hyst)},
    {38, "upper_hyst", "4f1", Kind::F32, kLayout, BS(range.upper_hyst)},
    {39, "value_min", "4f1", Kind::F32, kLayout, BS(value_min)},
    {40, "value_max", "4f1", Kind::F32, kLayout, BS(value_max)},
};

// The same settings as the rows behind "cfg", given by position. The numbers step by field size:
// single bytes at 12 to 16, the next four-byte field at 20, and the last at 80 ends at 84, the
// size handed to chunked_layout. A new field has to keep these in step.
constexpr ChunkField kChunk[] = {
    {4, Kind::Text, BS(font)},
    {8, Kind::Text, BS(ticks)},
    {12, Kind::U8, BS(is_modern)},
    {13, Kind::U8, BS(subsections)},
    {14, Kind::U8, BS(style)},
    {15, Kind::U8, BS(orientation)},
    {16, Kind::U8, BS(title_alignment)},
    {20, Kind::S32, BS(bar_color[0])},
    {24, Kind::S32, BS(bar_color[1])},
    {28, Kind::S32, BS(bar_color[2])},
    {32, Kind::S32, BS(tick_color[0])},
    {36, Kind::S32, BS(tick_color[1])},
    {40, Kind::S32, BS(tick_color[2])},
    {44, Kind::S32, BS(title_color[0])},
    {48, Kind::S32, BS(title_color[1])},
    {52, Kind::S32, BS(title_color[2])},
    {56, Kind::U8, BS(range.lower_limit)},
    {57, Kind::U8, BS(range.upper_limit)},
    {60, Kind::F32, BS(range.lower_value)},
    {64, Kind::F32, BS(range.upper_value)},
    {68, Kind::F32, BS(range.lower_hyst)},
    {72, Kind::F32, BS(range.upper_hyst)},
    {76, Kind::F32, BS(value_min)},
    {80, Kind::F32, BS(value_max)},
};

// The widgets share the rows but not the table built from them, because each ArgCut below is bound
// to the table of its own widget.
constinit auto g_horzArgs = arg_table(kRows);
constinit auto g_vertArgs = arg_table(kRows);
constinit ArgCut g_horzCut(g_horzArgs.data(), cut_behind_cfg(kRows)),
    g_vertCut(g_vertArgs.data(), cut_behind_cfg(kRows));

const Layout kHorzLayout = chunked_layout(kHorz, kRows, BS(level), kChunk, 84, false, &g_horzFlood);
const Layout kVertLayout = chunked_layout(kVert, kRows, BS(level), kChunk, 84, false, &g_vertFlood);

// A limit that is switched off becomes minus infinity, so no finite value can lie below it.
float effectiveLower(const BarState& s) {
    return s.range.lower_limit != 0 ? s.range.lower_value : -kInf;
}
// The counterpart for the upper limit: switched off, it is plus infinity and no finite value
// reaches it.
float effectiveUpper(const BarState& s) {
    return s.range.upper_limit != 0 ? s.range.upper_value : kInf;
}

// A rectangle of the bar given along (a1..a2) and across (c1..c2), in widget coordinates.
hm_rect_t axes(bool vertical, int x, int y, int a1, int c1, int a2, int c2) {
    // Along is y for a vertical bar and x for a horizontal one. With a1 = 10 and c1 = 32 the first
    // corner is (x + 32, y + 10) when vertical and (x + 10, y + 32) when horizontal. Both corners
    // belong to the rectangle.
    return vertical ? rect(x + c1, y + a1, x + c2, y + a2) : rect(x + a1, y + c1, x + a2, y + c2);
}

// Returns the image in the slot, or loads it there on first use. The colour has to be checked with
// valid() first, since it indexes the name table. When the file cannot be read the slot stays
// null, so the next draw tries again.
void* loadImage(hm_rendermgr_t* rm, const Variant& v, int colour, const char* suffix, void** slot) {
    if (*slot != nullptr) {
        return *slot;
    }
    hm_application_t* app = v.images->app;
    hm_resourcemgr_t* res = app != nullptr && app->managers ? app->managers->resource : nullptr;
    const std::string path = std::string(app != nullptr && app->directory ? app->directory : ".") +
                             "/images/CommonBar/" + kColourNames[colour - 1] + suffix;
    size_t size = 0;
    uint8_t* data = res != nullptr ? res->get_file_in_memory(path.c_str(), &size) : nullptr;
    if (data == nullptr) {
        return nullptr;
    }
    v.images->owner = rm;
    *slot = hm_is_nine_patch_name(path.c_str()) ? rm->image_open_ninepatch(data, size)
                                                : rm->image_open(data, size);
    // The file's bytes were handed over to this function, so they are released here whether or not
    // the image could be opened.
    free(data);
    return *slot;
}

// Closes the shared images through the render manager that made them. The slots are emptied in any
// case, so a second call finds nothing left to close.
void freeImages(Images* images) {
    hm_rendermgr_t* rm = images->owner;
    for (void** table : {images->block, images->mark, images->fill}) {
        for (int i = 0; i < 7; ++i) {
            if (table[i] != nullptr && rm != nullptr) {
                rm->image_close(table[i]);
            }
            table[i] = nullptr;
        }
    }
}

// The header only declares BarCache, which keeps the layout's types out of it. The pointer really
// holds a BarCacheBody, and this cast undoes the one made in ensureLayout.
BarCacheBody* body(BarState* s) {
    return reinterpret_cast<BarCacheBody*>(s->cache);
}

// Closes the instance's shine images before the memory that holds their handles goes away. The
// block and strip images stay, as other instances may be drawing with them. An instance without a
// cache passes through unchanged.
void dropCache(BarState* s) {
    if (BarCacheBody* b = body(s)) {
        for (void*& img : b->shine) {
            if (img != nullptr && b->owner != nullptr) {
                b->owner->image_close(img);
            }
            img = nullptr;
        }
    }
    delete body(s);
    s->cache = nullptr;
}

// The tick marks of each colour area as line segments along the band (bar coordinates).
void buildMarks(const BarState& s, bool vertical, const BarLayout& l, const Scale& scale, float pl,
                float pu, std::vector<float> out[3]) {
    const bool rev = s.orientation != 0;
    const int sub = std::max<int>(1, s.subsections);  // no sections means one
    // Adds one mark that touches the edge of the band next to the bar. With the band before the
    // bar (tick_pos 1), 30 pixels deep, a mark of 12 runs from 18 to 30; with the band behind the
    // bar it runs from 0 to 12.
    auto add = [&](float p, float length) {
        const float c1 = s.tick_pos == 1 ? static_cast<float>(l.tb) - length : 0.0f;
        const float c2 = s.tick_pos == 1 ? static_cast<float>(l.tb) : length;
        // The mark is sorted by its position against the positions of the two limits, not by
        // value; that is why the reversed direction has to be passed along.
        std::vector<float>& v = out[mark_area(p, pl, pu, rev)];
        if (vertical) {
            v.insert(v.end(), {c1, p, c2, p});
        } else {
            v.insert(v.end(), {p, c1, p, c2});
        }
    };
    const std::vector<Tick>& t = scale.ticks();
    for (size_t i = 0; i < t.size(); ++i) {
        if (i > 0) {
            // Minor marks divide the stretch between two neighbouring ticks evenly. Ticks at 0 and
            // 100 with 5 sections give marks at 20, 40, 60 and 80; one section gives none.
            for (int k = 1; k < sub; ++k) {
                add(t[i - 1].pos +
                        (t[i].pos - t[i - 1].pos) * static_cast<float>(k) / static_cast<float>(sub),
                    5.5f);
            }
        }
        add(t[i].pos, 12.0f);
    }
}

// Brings the instance up to date for a draw in a box of w by h. It returns false only when the
// cache cannot be allocated; the cache is then null, so the next draw starts the layout again.
bool ensureLayout(BarState* s, const Variant& v, hm_application_t* app, int w, int h) {
    // Band sizes, cell counts and the shine's display size all depend on the box, so a new size
    // calls for a full layout even if no argument has changed.
    if (s->cw != w || s->ch != h) {
        s->cw = static_cast<int16_t>(w);
        s->ch = static_cast<int16_t>(h);
        s->level = kLayout;
    }
    // The test for a missing cache also covers a fresh copy, whose pointer detach has cleared
    // whatever its level says.
    if (s->level == kLayout || s->cache == nullptr) {
        dropCache(s);
        auto* b = new (std::nothrow) BarCacheBody;
        if (b == nullptr) {
            hme_app_log(app, 0, "%s: Failed to allocate tick memory!", v.name);
            return false;
        }
        s->cache = reinterpret_cast<BarCache*>(b);
        s->title_len = update_strlen(s->title);
        // These three steps build on one another: bar_layout sets the length the scale is built
        // with, and bar_blocks needs the finished scale to place the limits.
        bar_layout(*s, v.vertical, w, h, &b->layout);
        b->scale.build(bar_scale_spec(*s, b->layout), s->ticks, v.name, app);
        bar_blocks(*s, b->scale, &b->layout);
        float pl = b->scale.position(effectiveLower(*s));
        float pu = b->scale.position(effectiveUpper(*s));
        const bool rev = s->orientation != 0;
        // A missing limit has to lie beyond the end its area would start from. On a reversed scale
        // higher values have smaller positions, so a missing upper limit goes to minus infinity
        // there and a missing lower one to plus infinity.
        if (s->range.upper_limit == 0) {
            pu = rev ? -kInf : kInf;
        }
        if (s->range.lower_limit == 0) {
            pl = rev ? kInf : -kInf;
        }
        if (s->tick_pos != 0) {
            buildMarks(*s, v.vertical, b->layout, b->scale, pl, pu, b->marks);
        }
    }
    // The colour area is worked out from the previous area as well as from the value and the
    // range, so s->area must survive from one draw to the next.
    if (s->level <= kRedraw) {
        s->area = update_color_area(s->area, s->value, s->range);
    }
    // Set last, so a layout that failed above keeps its level and is repeated.
    s->level = kDone;
    return true;
}

void drawTitle(hm_rendermgr_t* rm, hm_control_t* c, const Variant& v, const BarState* s,
               const Frame& f, int th) {
    Font font;
    // A height of 0 means there is no title band. The font is fetched at each draw in the colour
    // of the current area, which is why a new title colour needs no layout.
    if (th == 0 || !font.acquire(rm, c, v.name, s->font, 20, pick(s->title_color, s->area))) {
        return;
    }
    const int len = static_cast<int>(s->title_len);
    const int tw = font.width(rm, s->title, len);
    if (tw < 0) {
        hme_app_log(c->application, 0, "Failed to get text extent for %s title %s", v.name,
                    s->title);
        return;
    }
    if (!v.vertical) {
        const hm_rect_t box = rect(f.x + 10, f.y, f.x + f.w - 11, f.y + th - 1);
        const int bw = box.x2 - box.x1 + 1;
        const int a = s->title_alignment;
        // Alignment 1 is left, 2 is centred and any other value is right. For a box of 280 and a
        // text of 100 the offsets are 0, 90 and 180.
        const int dx = a == 1 ? 0 : a == 2 ? (bw - tw) / 2 : bw - tw;
        if (PartClip clip{rm, box}) {
            rm->draw_text(box.x1 + dx, box.y1, s->title, len, font.style());
        }
        return;
    }
    const hm_rect_t box = rect(f.x, f.y + 10, f.x + th - 1, f.y + f.h - 11);
    const int bh = box.y2 - box.y1 + 1;
    const int a = s->title_alignment;
    // Text turned by 270 degrees runs upwards, so dy is where it begins at its lower end. For a
    // box of 180 and a text of 80, alignment 1 gives 80 (ends at the top), 4 gives 130 (centred)
    // and the rest 180 (starts at the bottom). The centre code differs from the horizontal one.
    const int dy = a == 1 ? tw : a == 4 ? (bh + tw) / 2 : bh;
    if (PartClip clip{rm, box}) {
        rm->set_rotation(270.0f);
        rm->draw_text(box.x1, box.y1 + dy, s->title, len, font.style());
        // The rotation belongs to the render manager and would turn whatever is drawn next if it
        // were left set.
        rm->set_rotation(0.0f);
    }
}

// Where a tick label of width w is centred along a scale of length `axis`: on its tick at p
// while the tick band's clip (the whole widget, 10 pixels beyond both ends of the scale) leaves
// it whole; a label that the clip would cut is kept on the scale instead.
int labelCentre(int p, int w, int axis) {
    // With a label 40 wide on a scale of 200, a tick at 10 gives a start of -10 and keeps its
    // place, while a tick at 5 gives -15 and moves on to the clamp below, which centres the label
    // at 20.
    const int start = p - w / 2;
    if (start >= -10 && start + w <= axis + 10) {
        return p;
    }
    // std::clamp needs its lower bound to be no greater than its upper one. The inner max sees to
    // that for a label longer than the scale: 60 on 40 gives the bounds 30 and 30 instead of 30
    // and 10.
    return std::clamp(p, w / 2, std::max(w / 2, axis - (w - w / 2)));
}

void drawTicks(hm_rendermgr_t* rm, hm_control_t* c, const Variant& v, const BarState* s,
               const Frame& f, BarCacheBody* b) {
    const BarLayout& l = b->layout;
    if (l.tb == 0) {
        return;
    }
    // The clip spans the whole widget along the bar, not just the scale, so end labels may reach
    // 10 pixels past either end; labelCentre counts on this.
    PartClip clip{rm, axes(v.vertical, f.x, f.y, 0, l.tick_off, (v.vertical ? f.h : f.w) - 1,
                           l.tick_off + l.tb - 1)};
    if (!clip) {
        return;
    }
    int tx = 0, ty = 0;
    // The origin moves to the start of the scale at the band's edge, the coordinates the marks
    // were built in. The old translation is kept and put back at the end.
    rm->get_translation(&tx, &ty);
    const int ox = v.vertical ? f.x + l.tick_off : f.x + 10;
    const int oy = v.vertical ? f.y + 10 : f.y + l.tick_off;
    rm->set_translation(tx + ox, ty + oy);
    // Lines can be drawn only on the Dave2D render manager; with another one the marks are left
    // out and the labels still appear.
    auto* d2 = dynamic_cast<dave2d_rendermgr_t*>(rm);
    for (int a = 0; a < 3 && d2 != nullptr; ++a) {
        if (valid(s->tick_color[a]) && !b->marks[a].empty()) {
            dave2d_draw_lines(d2, b->marks[a].data(), static_cast<uint32_t>(b->marks[a].size() / 4),
                              2.0f, kTickColor[s->tick_color[a] - 1], 255);
        }
    }
    // Tick mode 1 means marks without labels, for which bar_layout reserves a band of 15 pixels
    // instead of 30.
    if (s->tick_mode != 1) {
        const std::vector<Tick>& ticks = b->scale.ticks();
        // Labels are drawn in one pass per colour area so that a font is acquired once per colour.
        // A label whose own area has no valid colour or font is picked up by a later pass, and
        // this list prevents it from being drawn twice.
        std::vector<bool> done(ticks.size(), false);
        // Places the labels on the side of the marks away from the bar: at 0 when the marks end at
        // the bar, at 11 when they start there.
        const int across = s->tick_pos == 1 ? 0 : 11;
        for (int a = 0; a < 3; ++a) {
            Font font;
            if (!valid(s->tick_color[a]) ||
                !font.acquire(rm, c, v.name, s->font, 16,
                              0xFF000000u | kTickColor[s->tick_color[a] - 1])) {
                continue;
            }
            for (size_t i = 0; i < ticks.size(); ++i) {
                if (done[i] || ticks[i].area > a) {
                    continue;
                }
                done[i] = true;
                const char* label = ticks[i].label;
                if (label == nullptr || label[0] == '\0') {
                    continue;
                }
                const int len = static_cast<int>(strlen(label));
                const int w = std::max(0, font.width(rm, label, len));
                const int p = labelCentre(static_cast<int>(ticks[i].pos), w,
                                          static_cast<int>(b->scale.layout().length));
                if (v.vertical) {
                    rm->set_rotation(270.0f);
                    // Upward text starts at its lower end, hence half the width is added here and
                    // subtracted in the horizontal case.
                    rm->draw_text(across, p + w / 2, label, len, font.style());
                    rm->set_rotation(0.0f);
                } else {
                    rm->draw_text(p - w / 2, across, label, len, font.style());
                }
            }
        }
    }
    rm->set_translation(tx, ty);
}

// Returns false when an image could not be loaded.
bool drawBar(hm_rendermgr_t* rm, const Variant& v, BarState* s, const Frame& f, BarCacheBody* b) {
    const BarLayout& l = b->layout;
    const bool vert = v.vertical;
    if (PartClip clip{rm,
                      axes(vert, f.x, f.y, 10, l.bar_off, 10 + l.len - 1, l.bar_off + l.bb - 1)}) {
        // The classic frame is two white lines, two pixels thick, along the long edges of the bar;
        // the short ends stay open.
        if (s->is_modern == 0) {
            const hm_rect_t e1 = axes(vert, f.x, f.y, 10, l.bar_off, 10 + l.len - 1, l.bar_off + 1);
            const hm_rect_t e2 = axes(vert, f.x, f.y, 10, l.bar_off + l.bb - 2, 10 + l.len - 1,
                                      l.bar_off + l.bb - 1);
            rm->draw_fill(&e1, 0xFFFFFFFFu);
            rm->draw_fill(&e2, 0xFFFFFFFFu);
        } else {
            // The shine along one long edge, and turned about its middle along the other.
            const int32_t n = s->bar_color[s->area < 0 || s->area > 2 ? 1 : s->area];
            // The slot goes by area and not by colour, so a new bar colour must drop the cached
            // image. It does, because the bar colour rows ask for a layout. An area outside 0 to 2
            // counts as the middle one.
            void** slot = &b->shine[s->area < 0 || s->area > 2 ? 1 : s->area];
            const int sw = vert ? 11 : l.len, sh = vert ? l.len : 11;
            void* img = valid(n) ? loadImage(rm, v, n, v.shine_suffix, slot) : nullptr;
            if (img == nullptr) {
                return false;
            }
            b->owner = rm;
            rm->image_set_display_size(img, sw, sh);
            // Only the first corner of these two rectangles is used; axes serves to exchange the
            // coordinates for a vertical bar.
            const hm_rect_t e1 = axes(vert, f.x, f.y, 10, l.bar_off, 10, l.bar_off);
            const hm_rect_t e2 = axes(vert, f.x, f.y, 10, l.bar_off + l.bb - 11, 10, 0);
            rm->image_draw(img, static_cast<float>(e1.x1), static_cast<float>(e1.y1), sw, sh, 0.0f,
                           0.0f);
            rm->set_rotation(180.0f);
            rm->image_draw(img, static_cast<float>(e2.x1), static_cast<float>(e2.y1), sw, sh,
                           sw * 0.5f, sh * 0.5f);
            rm->set_rotation(0.0f);
        }
    }
    // The frame takes 7 pixels on either side, so a bar up to 14 pixels thick has no inside. That
    // is no failure, and the draw counts as complete.
    if (l.ib < 1) {
        return true;
    }
    const int lit = bar_lit(*s, l, b->scale);
    const bool rev = s->orientation != 0;
    // Cell k along the bar (pixels from the bar's start).
    auto cellStart = [&](int k) { return rev ? l.len - 1 - 20 * k - 13 : 20 * k; };
    // Cells are numbered from the scale's start, so the counts add up in order: with blocks 4, 6
    // and 4, cells 0 to 3 are lower, 4 to 9 middle and 10 to 13 upper.
    auto cellArea = [&](int k) {
        return k < l.blocks[0] ? 0 : k < l.blocks[0] + l.blocks[1] ? 1 : 2;
    };
    PartClip clip{rm,
                  axes(vert, f.x, f.y, 10, l.inner_off, 10 + l.len - 1, l.inner_off + l.ib - 1)};
    if (!clip) {
        return true;
    }
    // The dark cells are filled in both styles. A cell is 14 pixels long at a pitch of 20; on a
    // reversed bar of 280, cell 0 covers 266 to 279.
    for (int k = l.total - 1; k >= lit; --k) {
        const int32_t n = s->bar_color[cellArea(k)];
        if (valid(n)) {
            const int a0 = 10 + cellStart(k);
            const hm_rect_t r =
                axes(vert, f.x, f.y, a0, l.inner_off, a0 + 13, l.inner_off + l.ib - 1);
            rm->draw_fill(&r, 0xFF000000u | kBlockColor[n - 1]);
        }
    }
    if (s->style == 0) {
        for (int k = 0; k < lit && k < l.total; ++k) {
            const int32_t n = s->bar_color[cellArea(k)];
            if (!valid(n)) {
                continue;
            }
            Images* im = v.images;
            // The last lit cell gets the mark image, which shows where the value stands; the cells
            // before it get the plain block.
            void* img = k == lit - 1 ? loadImage(rm, v, n, v.mark_suffix, &im->mark[n - 1])
                                     : loadImage(rm, v, n, v.block_suffix, &im->block[n - 1]);
            if (img == nullptr) {
                return false;
            }
            // The pieces are computed once per layout, from whichever cell image comes first. The
            // block and mark images of a widget therefore need the same size and the same stretch
            // borders in every colour.
            if (!b->tiles_valid) {
                int w = 0, h = 0;
                int32_t g[4] = {0, 0, 0, 0};
                rm->image_size(img, &w, &h);
                rm->image_ninepatch(img, g);
                gen_nine_patch_tiles(w, h, g[0], g[1], g[2], g[3], vert ? l.ib : 14,
                                     vert ? 14 : l.ib, &b->tiles);
                b->tiles_valid = true;
            }
            const int a0 = 10 + cellStart(k);
            const int ox = vert ? f.x + l.inner_off : f.x + a0;
            const int oy = vert ? f.y + a0 : f.y + l.inner_off;
            for (int i = 0; i < 9; ++i) {
                const hm_rect_t& sr = b->tiles.src[i];
                const hm_rect_t& dr = b->tiles.dst[i];
                // A nine-patch piece can be empty when the cell leaves no room for it or the image
                // has no such border; there is nothing to copy then.
                if (sr.x2 < sr.x1 || sr.y2 < sr.y1 || dr.x2 < dr.x1 || dr.y2 < dr.y1) {
                    continue;
                }
                rm->image_blit(img, sr.x1, sr.y1, sr.x2 - sr.x1 + 1, sr.y2 - sr.y1 + 1,
                               static_cast<float>(ox + dr.x1), static_cast<float>(oy + dr.y1),
                               dr.x2 - dr.x1 + 1, dr.y2 - dr.y1 + 1);
            }
        }
        return true;
    }
    // Filled: the inner bar from the scale's start to the value.
    float p = b->scale.position(std::clamp(s->value, s->value_min, s->value_max));
    // Clamping passes NaN through, so the strip is placed at the scale's minimum instead.
    if (std::isnan(s->value)) {
        p = b->scale.position(s->value_min);
    }
    // A position that is not finite must not be cast to int: plus infinity becomes the full
    // length, anything else 0.
    const int pp = std::isfinite(p) ? static_cast<int>(p) : (p > 0 ? l.len : 0);
    // For a bar of 280 and a position of 100, the strip covers 10 to 109, or 110 to 289 when
    // reversed, where it grows from the far end.
    const int a1 = rev ? 10 + std::max(pp, 0) : 10, a2 = rev ? 10 + l.len - 1 : 10 + pp - 1;
    if (a2 < a1) {
        return true;
    }
    const int32_t n = s->bar_color[s->area];
    if (!valid(n)) {
        return false;
    }
    void* img = loadImage(rm, v, n, v.fill_suffix, &v.images->fill[n - 1]);
    if (img == nullptr) {
        return false;
    }
    int w = 0, h = 0;
    rm->image_size(img, &w, &h);
    // The clip follows the value while the image is stretched over the whole inner bar, so a
    // changing value uncovers more or less of a picture that itself stands still.
    if (PartClip part{rm, axes(vert, f.x, f.y, a1, l.inner_off, a2, l.inner_off + l.ib - 1)}) {
        const hm_rect_t inner =
            axes(vert, f.x, f.y, 10, l.inner_off, 10 + l.len - 1, l.inner_off + l.ib - 1);
        // Takes up to 88 source pixels along the bar and a single one across it, starting one
        // pixel inside the image.
        const int sw = vert ? 1 : std::min(88, w - 1), sh = vert ? std::min(88, h - 1) : 1;
        rm->image_blit(img, std::min(1, w - 1), std::min(1, h - 1), sw, sh,
                       static_cast<float>(inner.x1), static_cast<float>(inner.y1),
                       inner.x2 - inner.x1 + 1, inner.y2 - inner.y1 + 1);
    }
    return true;
}

// The layout has to succeed first, since the drawing steps read the cache without checking it. On
// a failure rext->changes is left as it was, and only a complete draw clears it.
void barRender(const Variant& v, hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* rext) {
    auto* s = static_cast<BarState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, c, rext)) {
        return;
    }
    if (!ensureLayout(s, v, c->application, f.w, f.h)) {
        return;
    }
    BarCacheBody* b = body(s);
    drawTitle(rm, c, v, s, f, b->layout.th);
    drawTicks(rm, c, v, s, f, b);
    if (!drawBar(rm, v, s, f, b)) {
        return;
    }
    rext->changes = 0;
}

// The copy starts without the source's layout and images.
void detach(BarState* s) {
    // With the pointer kept, the copy and its source would both delete the same cache; cleared,
    // the first draw of the copy builds its own.
    s->cache = nullptr;
}

// The widget's images start anew with each start of the engine.
void start(const Variant& v, hm_application_t* app) {
    *v.images = Images{};
    v.images->app = app;
}

// Clearing the application after closing the images keeps a later draw from loading them again
// until start has run.
void stop(const Variant& v) {
    freeImages(v.images);
    v.images->app = nullptr;
}

}  // namespace

const Layout& bar_horz_layout = kHorzLayout;
const Layout& bar_vert_layout = kVertLayout;

// Example: a horizontal bar of 300 x 100 with a title, ticks before the bar and labels has th 25,
// tb 30, len 280 and bb 45; tick_off is 25, bar_off 55, inner_off 62 and ib 31. A small box can
// make len, bb and ib zero or negative, so users test them first.
void bar_layout(const BarState& s, bool vertical, int w, int h, BarLayout* out) {
    BarLayout& l = *out;
    l = BarLayout{};
    l.th = update_strlen(s.title) > 0 ? 25 : 0;
    l.tb = s.tick_pos == 0 ? 0 : s.tick_mode == 1 ? 15 : 30;
    l.len = (vertical ? h : w) - 20;
    l.bb = (vertical ? w : h) - l.th - l.tb;
    if (s.tick_pos == 0) {
        l.bar_off = l.th;
    } else if (s.tick_pos == 1) {
        l.tick_off = l.th;
        l.bar_off = l.th + l.tb;
    } else {
        l.bar_off = l.th;
        l.tick_off = l.th + l.bb;
    }
    l.inner_off = l.bar_off + 7;
    l.ib = l.bb - 14;
}

ScaleLayout bar_scale_spec(const BarState& s, const BarLayout& l) {
    ScaleLayout layout;
    layout.value_min = s.value_min;
    layout.value_max = s.value_max;
    layout.lower = effectiveLower(s);
    layout.upper = effectiveUpper(s);
    layout.tick_mode = s.tick_mode;
    layout.length = static_cast<float>(l.len);
    layout.reversed = s.orientation != 0;
    return layout;
}

void bar_blocks(const BarState& s, const Scale& scale, BarLayout* out) {
    BarLayout& l = *out;
    // Blocks of each colour area.
    if (l.len <= 13) {
        return;
    }
    // A cell needs 14 pixels and each further one 20, so n cells need 20n - 6: a length of 280
    // gives 286 / 20 = 14. A length up to 13 has returned above with no cells.
    l.total = (l.len + 6) / 20;
    float pl = scale.position(effectiveLower(s));
    float pu = scale.position(effectiveUpper(s));
    if (s.range.upper_limit == 0 && pu == -kInf) {
        pu = kInf;
    }
    // Cells count from the scale's start, which lies at the far end of a reversed bar, so the
    // limit positions are turned into distances from that end.
    if (s.orientation != 0) {
        pl = static_cast<float>(l.len - 1) - pl;
        pu = static_cast<float>(l.len - 1) - pu;
        if (s.range.lower_limit == 0) {
            pl = -kInf;
        }
        // Mirrored, a missing upper limit would light every block in the upper area, where the
        // ticks (coloured by value) have none: the blocks follow the ticks.
        if (s.range.upper_limit == 0) {
            pu = kInf;
        }
    }
    if (pu == -kInf) {
        l.blocks[2] = l.total;
        return;
    }
    // A cell lies below the limit if it ends before it. With 14 cells, pu = 200 gives 206 / 20 =
    // 10 cells below and 4 in the upper area.
    if (pu < static_cast<float>(l.len - 1)) {
        l.blocks[2] = l.total - static_cast<int>((pu + 6.0f) / 20.0f);
    }
    // Below 14 not even one cell fits under the lower limit. The minimum lets the upper area win
    // where the limits overlap, so the middle count cannot become negative.
    if (pl >= 14.0f) {
        l.blocks[0] = std::min(static_cast<int>((pl + 6.0f) / 20.0f), l.total - l.blocks[2]);
    }
    l.blocks[1] = l.total - l.blocks[2] - l.blocks[0];
}

int bar_lit(const BarState& s, const BarLayout& l, const Scale& scale) {
    const float v =
        std::isnan(s.value) ? s.value_min : std::clamp(s.value, s.value_min, s.value_max);
    const float pf = scale.position(v);
    if (!std::isfinite(pf)) {
        return 0;
    }
    const int p = static_cast<int>(pf);
    // A cell lights up once the value reaches its last pixel: cell 6 covers 120 to 133, and p =
    // 133 gives 140 / 20 = 7 lit cells, p = 132 only 6. The reversed form does the same from the
    // other end: on 280 pixels, p = 146 gives 7.
    const int n = s.orientation != 0 ? ((l.len - p) + 6) / 20 : (p + 7) / 20;
    return std::clamp(n, 0, l.total);
}

constinit const hm_renderext_handler_t bar_horz_handler =
    widget_handler<BarState, kHorzLayout, kHorzV, barRender,
                   copy_owning<BarState, dropCache, detach>, free_owning<BarState, dropCache>>(
        kHorz, g_horzArgs.data());
constinit const hm_renderext_handler_t bar_vert_handler =
    widget_handler<BarState, kVertLayout, kVertV, barRender,
                   copy_owning<BarState, dropCache, detach>, free_owning<BarState, dropCache>>(
        kVert, g_vertArgs.data());

int hme_plugin_common_bar_horz(hm_plugin_t* d) {
    return widget_plugin<kHorzV, bar_horz_handler, &g_horzCut, start, stop>(d);
}

int hme_plugin_common_bar_vert(hm_plugin_t* d) {
    return widget_plugin<kVertV, bar_vert_handler, &g_vertCut, start, stop>(d);
}
