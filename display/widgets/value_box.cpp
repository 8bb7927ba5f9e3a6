#include "display/widgets/value_box.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "hmi/hme_log.h"

using namespace widget;

namespace {

constexpr const char* kBasic = "Basic Box";

std::atomic<uint8_t> g_basicSizeFlood{0};

#define BB(m) static_cast<uint32_t>(offsetof(BasicBoxState, m))

const Row kBasicRows[] = {
    {12, Kind::F32, kRedraw, BB(value)},
    {13, Kind::Text, kLayout, BB(title)},
    {14, Kind::Text, kRedraw, BB(text)},
    {15, Kind::S16, kLayout, BB(font_size)},
    {17, Kind::Text, kRedraw, BB(font)},
    {18, Kind::U8, kRedraw, BB(alignment)},
    {19, Kind::S32, kRedraw, BB(text_color[0])},
    {20, Kind::S32, kRedraw, BB(text_color[1])},
    {21, Kind::S32, kRedraw, BB(text_color[2])},
    {22, Kind::S32, kRedraw, BB(title_color[0])},
    {23, Kind::S32, kRedraw, BB(title_color[1])},
    {24, Kind::S32, kRedraw, BB(title_color[2])},
    {25, Kind::S32, kRedraw, BB(box_color[0])},
    {26, Kind::S32, kRedraw, BB(box_color[1])},
    {27, Kind::S32, kRedraw, BB(box_color[2])},
    {28, Kind::S32, kRedraw, BB(bg_color[0])},
    {29, Kind::S32, kRedraw, BB(bg_color[1])},
    {30, Kind::S32, kRedraw, BB(bg_color[2])},
    {31, Kind::U8, kRedraw, BB(range.lower_limit)},
    {32, Kind::U8, kRedraw, BB(range.upper_limit)},
    {33, Kind::F32, kRedraw, BB(range.lower_value)},
    {34, Kind::F32, kRedraw, BB(range.upper_value)},
    {35, Kind::F32, kRedraw, BB(range.lower_hyst)},
    {36, Kind::F32, kRedraw, BB(range.upper_hyst)},
    {37, Kind::U8, kLayout, BB(title_size)},
};

const ChunkField kBasicChunk[] = {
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

ArgCut g_basicCut(basic_box_args, 17);

void basicParse(uint32_t index, void* value, hm_renderext_t* rext) {
    parse_row(basic_box_layout, index, value, rext);
}

// The title and value texts of a box in their colours: level work, fonts and extents.
struct BoxTexts {
    Font title, value;
    bool has_title = false, has_value = false;
    int tw = 0, th = 0, vw = 0, fh = 0;
};

void refresh(BasicBoxState* s) {
    if (s->level == kLayout) {
        s->title_len = update_strlen(s->title);
    }
    if (s->level <= kRedraw) {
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
    if (title_len > 0) {
        if (!t->title.acquire(rm, c, widget, font, title_size, title_colour)) {
            return false;
        }
        t->tw = t->title.width(rm, title, static_cast<int>(title_len), &t->th);
        t->has_title = t->tw >= 0;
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
    const int tb = t.has_title ? t.th + 21 : 0;
    const int ty = 17 - static_cast<int>(s->title_size * 0.4f);
    const hm_rect_t b = rect(f.x + 1, f.y + 1, f.x + f.w - 2, f.y + f.h - 2);
    const uint32_t bg = pick(s->bg_color, a), box = pick(s->box_color, a);
    rm->set_line_width(1);
    if (PartClip clip{rm, b}) {
        with_alpha(rm, bg, [&] { return rm->draw_fill(&b, bg); });
        with_alpha(rm, box, [&] {
            rm->draw_rect(&b, box);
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
    if (t.has_value && v.y1 <= v.y2) {
        const int span = v.x2 - v.x1;
        const int x = s->alignment == 1   ? v.x1 + 5
                      : s->alignment == 2 ? v.x1 + (span - t.vw) / 2
                                          : v.x1 + span - t.vw - 5;
        if (PartClip clip{rm, v}) {
            rm->draw_text(x, v.y1 + ((v.y2 - v.y1) - t.fh) / 2, s->text,
                          static_cast<int>(s->text_len), t.value.style());
        }
    }
    rext->changes = 0;
}

void basicCopy(hm_renderext_t* dst, const hm_renderext_t* src) {
    copy_state(basic_box_layout, sizeof(BasicBoxState), dst, src);
}

void basicFree(hm_renderext_t* rext) {
    free_texts(basic_box_layout, rext->data);
}

}  // namespace

hm_arg_desc_t basic_box_args[] = {
    HM_REXT_COMMON_ARGS,        {12, "value", "4f1"},       {13, "render_title", "1s0"},
    {14, "render_text", "1s0"}, {15, "font_size", "4s1"},   {16, "cfg", "4s1"},
    {17, "font", "1s0"},        {18, "alignment", "4s1"},   {19, "lower_text", "4s1"},
    {20, "color_text", "4s1"},  {21, "upper_text", "4s1"},  {22, "lower_title", "4s1"},
    {23, "color_title", "4s1"}, {24, "upper_title", "4s1"}, {25, "lower_box", "4s1"},
    {26, "color_box", "4s1"},   {27, "upper_box", "4s1"},   {28, "lower_bg", "4s1"},
    {29, "color_bg", "4s1"},    {30, "upper_bg", "4s1"},    {31, "lower_limit", "1u1"},
    {32, "upper_limit", "1u1"}, {33, "lower_value", "4f1"}, {34, "upper_value", "4f1"},
    {35, "lower_hyst", "4f1"},  {36, "upper_hyst", "4f1"},  {37, "title_size", "4s1"},
    {0, nullptr, nullptr}};

const Layout basic_box_layout = {
    kBasic,           kBasicRows,  sizeof kBasicRows / sizeof kBasicRows[0],   16, BB(cfg),
    BB(level),        kBasicChunk, sizeof kBasicChunk / sizeof kBasicChunk[0], 80, false,
    &g_basicSizeFlood};

const hm_renderext_handler_t basic_box_handler = {kBasic,
                                                  sizeof(BasicBoxState),
                                                  basic_box_args,
                                                  basicParse,
                                                  basicRender,
                                                  noop_op,
                                                  noop_op,
                                                  basicCopy,
                                                  basicFree,
                                                  nullptr,
                                                  {nullptr, nullptr}};

int hme_plugin_basic_box(hm_plugin_t* d) {
    return fill_plugin(
        d, kBasic,
        [](hm_application_t* app, const char*, void*) {
            g_basicCut.apply(displayIsOptimizedBootEnabled() != 0);
            return register_handler(app, &basic_box_handler);
        },
        [](hm_application_t*, void*) { g_basicCut.restore(); });
}
