/*
 * Draws three text widgets and registers each as a plugin. For each widget, tables of rows link
 * numbered arguments to members of a state struct, and its render function later reads that state
 * through rext->data, measures the text and draws it clipped to the widget's box. "Label" keeps
 * its text length and colour area in the state between draws and renews them when its level asks
 * for it. The other two share one state type and one render function, have no level and measure
 * their text on every draw.
 */
#include "display/widgets/label.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "display/display.h"
#include "display/widgets/widget_plugin.h"

using namespace widget;

namespace {

constexpr const char* kLabel = "Label";
constexpr const char* kMenu = "Menu Label";
constexpr const char* kScroll = "Scroll Label";

std::atomic<uint8_t> g_labelSizeFlood{0};

// These offsets tell the tables which state member a row belongs to, so a row's Kind has to match
// the member's type and not the argument's signature: font_size arrives as "4s1" but is stored as
// S16, because the member is an int16_t.
#define LB(m) static_cast<uint32_t>(offsetof(LabelState, m))
#define ML(m) static_cast<uint32_t>(offsetof(MenuLabelState, m))

// Indices 12 to 14 (through "cfg") stay under optimized boot.
constexpr Row kLabelRows[] = {
    {12, "value", "4f1", Kind::F32, kRedraw, LB(value)},
    {13, "render_text", "1s0", Kind::Text, kRedraw, LB(text)},
    {14, "cfg", "4s1", Kind::Cfg, kLayout, LB(cfg)},
    {15, "font", "1s0", Kind::Text, kRedraw, LB(font)},
    {16, "font_size", "4s1", Kind::S16, kLayout, LB(font_size)},
    {17, "alignment", "4s1", Kind::U8, kRedraw, LB(alignment)},
    {18, "lower_text", "4s1", Kind::S32, kRedraw, LB(text_color[0])},
    {19, "color_text", "4s1", Kind::S32, kRedraw, LB(text_color[1])},
    {20, "upper_text", "4s1", Kind::S32, kRedraw, LB(text_color[2])},
    {21, "lower_limit", "1u1", Kind::U8, kRedraw, LB(range.lower_limit)},
    {22, "upper_limit", "1u1", Kind::U8, kRedraw, LB(range.upper_limit)},
    {23, "lower_value", "4f1", Kind::F32, kRedraw, LB(range.lower_value)},
    {24, "upper_value", "4f1", Kind::F32, kRedraw, LB(range.upper_value)},
    {25, "lower_hyst", "4f1", Kind::F32, kRedraw, LB(range.lower_hyst)},
    {26, "upper_hyst", "4f1", Kind::F32, kRedraw, LB(range.upper_hyst)},
    {27, "orientation", "4s1", Kind::S32, kRedraw, LB(orientation)},
};

// The same members as rows 15 to 27, in the same order, each with its byte offset in the chunk.
// The last one starts at 44 and takes four bytes, which gives the 48 passed to chunked_layout. A
// setting added behind "cfg" needs an entry in both tables.
constexpr ChunkField kLabelChunk[] = {
    {4, Kind::Text, LB(font)},
    {8, Kind::S16, LB(font_size)},
    {10, Kind::U8, LB(alignment)},
    {12, Kind::S32, LB(text_color[0])},
    {16, Kind::S32, LB(text_color[1])},
    {20, Kind::S32, LB(text_color[2])},
    {24, Kind::U8, LB(range.lower_limit)},
    {25, Kind::U8, LB(range.upper_limit)},
    {28, Kind::F32, LB(range.lower_value)},
    {32, Kind::F32, LB(range.upper_value)},
    {36, Kind::F32, LB(range.lower_hyst)},
    {40, Kind::F32, LB(range.upper_hyst)},
    {44, Kind::S32, LB(orientation)},
};

// Not const, unlike the menu tables: g_labelCut gets a pointer into this array, and label_handler
// points at the same storage.
constinit auto g_labelArgs = arg_table(kLabelRows);
constinit ArgCut g_labelCut(g_labelArgs.data(), cut_behind_cfg(kLabelRows));

// "Menu Label" knows the first four rows, "Scroll Label" all five.
constexpr Row kMenuRows[] = {
    {12, "text", "1s0", Kind::Text, kRedraw, ML(text)},
    {13, "font", "1s0", Kind::Text, kRedraw, ML(font)},
    {14, "font_size", "4s1", Kind::S16, kRedraw, ML(font_size)},
    {15, "alignment", "4s1", Kind::U8, kRedraw, ML(alignment)},
    {16, "offset", "4s1", Kind::S16, kRedraw, ML(offset)},
};

// The 4 has to agree with row_count in kMenuLayout; it leaves out "offset", which menuRender reads
// only when scrolling.
constexpr auto kMenuArgs = arg_table_of<4>(kMenuRows);
constexpr auto kScrollArgs = arg_table(kMenuRows);

const Layout kMenuLayout = {.name = kMenu,
                            .rows = kMenuRows,
                            .row_count = 4,
                            .level_offset = kNoLevel,
                            .count_equal = true};
const Layout kScrollLayout = {.name = kScroll,
                              .rows = kMenuRows,
                              .row_count = std::size(kMenuRows),
                              .level_offset = kNoLevel,
                              .count_equal = true};

constexpr const char kBr[] = "<br>";

// The length of the line starting at text (up to "<br>" or the end) and where the next begins
// (null at the end).
int lineAt(const char* text, const char* end, const char** next) {
    // The search is bounded by end, not by a terminator. For "a<br>b" the length is 1 and the next
    // line starts at "b". A text ending in "<br>" yields one more line of length 0, since next
    // then equals end and is not null.
    const char* br =
        static_cast<const char*>(memmem(text, static_cast<size_t>(end - text), kBr, 4));
    if (br == nullptr) {
        *next = nullptr;
        return static_cast<int>(end - text);
    }
    *next = br + 4;
    return static_cast<int>(br - text);
}

// Returning early leaves rext->changes as it was; once the frame has begun, it is cleared even if
// the text is empty or no font could be had.
void labelRender(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<LabelState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    // The label's rectangle reaches one pixel beyond the control's box.
    const int W = f.w, H = f.h;
    // The previous area goes into the update because the range carries hysteresis values, so the
    // result can depend on where the value was before.
    if (s->level <= kRedraw) {
        s->level = kDone;
        s->area = update_color_area(s->area, s->value, s->range);
        s->text_len = update_strlen(s->text);
    }
    Font font;
    if (s->text_len > 0 &&
        font.acquire(rm, control, kLabel, s->font, static_cast<uint32_t>(s->font_size),
                     pick(s->text_color, s->area))) {
        PartClip clip{rm, rect(f.x, f.y, f.x + W, f.y + H)};
        const bool split = s->orientation == 0 && s->alignment == 1;
        const char* end = s->text + s->text_len;
        const char* p = s->text;
        const int fh = font.height(rm);
        for (int i = 0; clip && p != nullptr; ++i) {
            const char* next = nullptr;
            const int len = split ? lineAt(p, end, &next) : static_cast<int>(end - p);
            const int tw = font.width(rm, p, len);
            int dx = 0, dy = 0;
            label_place(s->alignment, s->orientation, W, H, tw, fh, i, &dx, &dy);
            const int o = s->orientation;
            int x = f.x + dx, y = f.y + dy;
            if (o == 0) {
                rm->draw_text(x, y, p, len, font.style());
            } else {
                // x and y are still the top-left corner of the turned box here. The shift moves
                // them to the point where the turned text has to start, which differs for each
                // orientation.
                if (o == 2) {
                    x += tw;
                } else if (o == 1 || o == 3) {
                    y += o == 3 ? tw : 0;
                } else {
                    y += fh;
                    x += tw - fh;
                }
                rm->set_rotation(static_cast<float>(o) * 90.0f);
                rm->draw_text(x, y, p, len, font.style());
                // The rotation stays set in the render manager, so without this reset the next
                // text would be drawn turned as well.
                rm->set_rotation(0.0f);
            }
            p = next;
        }
    }
    rext->changes = 0;
}

// "Menu Label" and "Scroll Label" share their state and their text drawing.
// scroll: the "Scroll Label", whose text starts at its offset.
void menuRender(bool scroll, hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext) {
    auto* s = static_cast<MenuLabelState*>(rext->data);
    Frame f;
    if (s == nullptr || !f.begin(rm, control, rext)) {
        return;
    }
    s->text_len = update_strlen(s->text);
    Font font;
    if (s->text_len > 0 && font.acquire(rm, control, scroll ? kScroll : kMenu, s->font,
                                        static_cast<uint32_t>(s->font_size), rext->color)) {
        PartClip clip{rm, rect(f.x, f.y, f.x + f.w, f.y + f.h)};
        const char* end = s->text + s->text_len;
        if (clip && scroll) {
            const int tw = font.width(rm, s->text, static_cast<int>(s->text_len));
            // Alignment 3 sets the text flush right only while it fits: in a box 100 wide, a text
            // of 60 starts at 40 plus the offset. A wider text starts at the left edge plus the
            // offset, so that its beginning can be seen at offset 0.
            const int x =
                s->alignment == 3 && tw <= f.w ? f.x + f.w - tw + s->offset : f.x + s->offset;
            rm->draw_text(x, f.y, s->text, static_cast<int>(s->text_len), font.style());
        }
        int y = f.y;
        const int fh = font.height(rm);
        for (const char* p = s->text; clip && !scroll && p != nullptr;) {
            const char* next = nullptr;
            const int len = lineAt(p, end, &next);
            const int tw = font.width(rm, p, len);
            // A line wider than the box gets a negative shift when centred or set right, and the
            // clip cuts what sticks out: 120 in a box of 100, centred, starts at -10.
            const int x = s->alignment == 1   ? f.x
                          : s->alignment == 2 ? f.x + (f.w - tw) / 2
                                              : f.x + f.w - tw;
            // An empty line draws nothing but still moves y on, so "A<br><br>B" leaves a blank
            // line between the two.
            if (len > 0) {
                rm->draw_text(x, y, p, len, font.style());
            }
            y += fh;
            p = next;
        }
    }
    rext->changes = 0;
}

// Named objects, because the handler template takes this argument by reference, as it does
// label_layout for the "Label"; a plain true or false could not be bound.
constexpr bool kMenuScrolls = false, kScrollScrolls = true;

}  // namespace

// The layouts themselves are local to this file; these references make them reachable from
// outside.
const Layout& menu_label_layout = kMenuLayout;
const Layout& scroll_label_layout = kScrollLayout;

// Alignment counts through a 3 x 3 grid from 1 at the top left to 9 at the bottom right. For a 30
// x 10 text in a 100 x 40 box, alignment 5 gives (35, 15) upright and (45, 5) after a quarter
// turn, where width and height swap. Only the top row uses line; the bottom row adds 1 because the
// label's rectangle includes one more pixel.
void label_place(int alignment, int orientation, int w, int h, int tw, int fh, int line, int* dx,
                 int* dy) {
    const bool swap = orientation == 1 || orientation == 3;
    const int bw = swap ? fh : tw, bh = swap ? tw : fh;
    int col = (alignment - 1) % 3;
    // The remainder of a negative number is negative in C++, so alignment 0 gives -1 here; it ends
    // up in the right column, and in the top row because -1 / 3 is 0.
    if (col < 0) {
        col = 2;
    }
    const int row = (alignment - 1) / 3;
    *dx = col == 0 ? 0 : col == 1 ? (w - bw) / 2 : w - bw;
    *dy = row <= 0 ? fh * line : row == 1 ? (h - bh) / 2 : h - bh + 1;
}

const Layout label_layout =
    chunked_layout(kLabel, kLabelRows, LB(level), kLabelChunk, 48, false, &g_labelSizeFlood);

constinit const hm_renderext_handler_t label_handler =
    widget_handler<LabelState, label_layout, label_layout, labelRender>(kLabel, g_labelArgs.data());
constinit const hm_renderext_handler_t menu_label_handler =
    widget_handler<MenuLabelState, kMenuLayout, kMenuScrolls, menuRender>(kMenu, kMenuArgs.data());
constinit const hm_renderext_handler_t scroll_label_handler =
    widget_handler<MenuLabelState, kScrollLayout, kScrollScrolls, menuRender>(kScroll,
                                                                              kScrollArgs.data());

// The only one of the three plugins that passes an argument cut; the menu widgets pass nullptr and
// keep their full tables.
int hme_plugin_basic_label(hm_plugin_t* d) {
    return widget_plugin<label_layout, label_handler, &g_labelCut>(d);
}

int hme_plugin_menu_label(hm_plugin_t* d) {
    return widget_plugin<kMenuLayout, menu_label_handler, nullptr>(d);
}

int hme_plugin_scroll_label(hm_plugin_t* d) {
    return widget_plugin<kScrollLayout, scroll_label_handler, nullptr>(d);
}
