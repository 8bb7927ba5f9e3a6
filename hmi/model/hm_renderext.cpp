#include "hmi/model/hm_renderext.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_table.h"

namespace {

hm_application_t* app_of(const hm_renderext_t* r) {
    return r->control ? r->control->application : nullptr;
}

hm_modelmgr_t* mm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->model : nullptr;
}

template <typename T>
void store(T* field, T value, hm_renderext_t* r) {
    if (*field != value) {
        *field = value;
        ++r->changes;
    }
}

int control_w(const hm_control_t* c) {
    return c->rect.x2 - c->rect.x1 + 1;
}
int control_h(const hm_control_t* c) {
    return c->rect.y2 - c->rect.y1 + 1;
}

int box_w(const hm_renderext_t* r, const hm_control_t* c) {
    return r->width == HM_REXT_FOLLOW ? control_w(c) : static_cast<int>(r->width);
}
int box_h(const hm_renderext_t* r, const hm_control_t* c) {
    return r->height == HM_REXT_FOLLOW ? control_h(c) : static_cast<int>(r->height);
}

void parse_cb(uint32_t index, void* value, void* data) {
    auto* r = static_cast<hm_renderext_t*>(data);
    r->handler->parse(index, value, r);
}

void apply_args(hm_renderext_t* r, uint32_t flags) {
    if (!r->args || !r->handler)
        return;
    hm_parse_context_t ctx{app_of(r), r->control};
    hm_argmap_parse(&ctx, r->args, flags, r->handler->args, parse_cb, r);
}

int free_value(const char*, void* value, void*) {
    free(value);
    return 0;
}

}  // namespace

hm_renderext_t* hm_renderext_create(hm_control_t* control, const char* name, hm_arg_map* args) {
    if (!name)
        return nullptr;
    auto* r = static_cast<hm_renderext_t*>(calloc(1, sizeof(hm_renderext_t)));
    char* copy = r ? strdup(name) : nullptr;
    if (!copy) {
        hme_app_log(control ? control->application : nullptr, 0,
                    "Unable to allocate action: name=%s errno=%d", name, errno);
        free(r);
        return nullptr;
    }
    r->changes = 1;
    r->alpha = 255;
    r->width = r->height = HM_REXT_FOLLOW;
    r->rot_center_x = r->rot_center_y = HM_REXT_NO_CENTRE;
    r->name = copy;
    r->args = args;
    r->control = control;
    return r;
}

int hm_renderext_validate(hm_renderext_t* r) {
    if (!r)
        return -1;
    if (r->handler)
        return 0;
    hm_modelmgr_t* mm = mm_of(app_of(r));
    auto* h = mm ? static_cast<const hm_renderext_handler_t*>(mm->rext_find(r->name)) : nullptr;
    if (!h)
        return -1;
    r->handler = h;
    if (h->size != 0) {
        r->data = calloc(1, h->size);
        if (!r->data)
            hme_app_log(app_of(r), 0, "Out of memory [%s]", "hm_renderext_validate");
    }
    apply_args(r, HM_ARGS_PLAIN | HM_ARGS_CONSUME);
    return 0;
}

void hm_renderext_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    memcpy(dst, src, offsetof(hm_renderext_t, name));
    if (dst->handler && dst->handler->copy && dst->data && src->data)
        dst->handler->copy(dst, src);
}

void hm_renderext_free(hm_renderext_t* r) {
    if (!r)
        return;
    hm_arg_map_destroy(r->args, free_value, nullptr);
    if (r->data) {
        if (r->handler && r->handler->free)
            r->handler->free(r);
        free(r->data);
    }
    free(const_cast<char*>(r->name));
    free(r);
}

void hm_renderext_common_parse(uint32_t index, void* value, hm_renderext_t* r) {
    uint32_t u;
    int32_t s;
    float f;
    switch (index) {
        case 0:
        case 1:
            memcpy(&s, value, 4);
            store(index == 0 ? &r->x : &r->y, s, r);
            break;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 8: {
            memcpy(&u, value, 4);
            uint32_t* fields[] = {&r->width, &r->height, &r->color, &r->valign, &r->halign};
            store(index == 8 ? &r->linewidth : fields[index - 2], u, r);
            break;
        }
        case 7:
            memcpy(&f, value, 4);
            f = f < 0 ? 360.0f - std::fmod(-f, 360.0f) : std::fmod(f, 360.0f);
            store(&r->rotation, f, r);
            break;
        case 9:
            memcpy(&u, value, 4);
            store(&r->alpha, u, r);
            r->flags =
                u != 255 ? (r->flags | HM_REXT_TRANSLUCENT) : (r->flags & ~HM_REXT_TRANSLUCENT);
            break;
        case 10:
        case 11:
            memcpy(&f, value, 4);
            store(index == 10 ? &r->rot_center_x : &r->rot_center_y, f, r);
            break;
        default:
            break;
    }
}

int hm_renderext_calc_valign(uint32_t code, int start, int size, int available) {
    if (code == 2)
        return start + ((available - size) >> 1);
    if (code == 3)
        return start + available - size;
    return start;
}

int hm_renderext_calc_halign(uint32_t code, int start, int size, int available) {
    return hm_renderext_calc_valign(code, start, size, available);
}

float hm_renderext_calc_valign_f(uint32_t code, float start, float size, float available) {
    if (code == 2)
        return start + (available - size) * 0.5f;
    if (code == 3)
        return start + available - size;
    return start;
}

float hm_renderext_calc_halign_f(uint32_t code, float start, float size, float available) {
    return hm_renderext_calc_valign_f(code, start, size, available);
}

void hm_control_add_renderext(hm_control_t* c, hm_renderext_t* r) {
    if (!c || !r)
        return;
    r->next = nullptr;
    hm_renderext_t** p = &c->renderexts;
    while (*p)
        p = &(*p)->next;
    *p = r;
    hm_control_damage(c, nullptr);
}

int hm_control_remove_renderext(hm_control_t* c, hm_renderext_t* r) {
    if (!c || !r)
        return -1;
    for (hm_renderext_t** p = &c->renderexts; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            r->next = nullptr;
            hm_control_damage(c, nullptr);
            return 0;
        }
    }
    return -1;
}

void hm_control_duplicate_renderext(hm_control_t* src, hm_control_t* dst) {
    if (!src || !dst)
        return;
    for (hm_renderext_t* s = src->renderexts; s; s = s->next) {
        hm_arg_map* map = hm_arg_map_create(4);
        if (!map)
            return;
        struct fill {
            static int cb(const char* key, void* value, void* data) {
                hm_arg_map_set(static_cast<hm_arg_map*>(data), key,
                               strdup(static_cast<const char*>(value)));
                return 0;
            }
        };
        if (s->args)
            hm_arg_map_traverse(s->args, fill::cb, map, 1);
        hm_renderext_t* d = hm_renderext_create(dst, s->name, map);
        if (!d) {
            hm_arg_map_destroy(map, free_value, nullptr);
            return;
        }
        hm_renderext_validate(s);
        hm_renderext_validate(d);
        hm_renderext_copy(d, s);
        hm_control_add_renderext(dst, d);
    }
}

void hm_control_free_renderexts(hm_control_t* c) {
    if (!c)
        return;
    hm_renderext_t* r = c->renderexts;
    c->renderexts = nullptr;
    while (r) {
        hm_renderext_t* next = r->next;
        hm_renderext_free(r);
        r = next;
    }
}

void hm_control_realize(hm_rendermgr_t* rm, hm_control_t* c) {
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) == 0 && r->handler->realize)
            r->handler->realize(rm, c, r);
    }
    c->flags |= HM_CTL_REALIZED;
    if (c->type == HM_OBJ_TABLE)
        hm_table_realize(rm, c);
}

void hm_control_unrealize(hm_rendermgr_t* rm, hm_control_t* c) {
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) == 0 && r->handler->unrealize)
            r->handler->unrealize(rm, c, r);
    }
    if (c->type == HM_OBJ_TABLE)
        hm_table_unrealize(rm, c);
    c->flags &= ~HM_CTL_REALIZED;
}

void hm_control_renderexts_dirty(hm_control_t* c, int resized) {
    if (!c || c->hidden)
        return;
    bool damage = false;
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) != 0)
            continue;
        if (resized && (r->width == HM_REXT_FOLLOW || r->height == HM_REXT_FOLLOW))
            ++r->resizes;
        apply_args(r, HM_ARGS_REFS);
        if (r->handler->update)
            r->handler->update(c->application ? c->application->managers->render : nullptr, c, r);
        damage = damage || r->changes != 0;
    }
    if (damage)
        hm_control_damage(c, nullptr);
}

void hm_control_clear_damage(hm_control_t* c) {
    c->flags &= ~HM_CTL_DAMAGED;
    c->damage = hm_rect_t{0, 0, 0, 0};
}

void hm_control_clear_dirty(hm_control_t* c) {
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (r->handler)
            r->changes = 0;
    }
    hm_control_clear_damage(c);
}

int hm_control_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* c, const hm_rect_t* clip) {
    hm_application_t* app = c->application;
    if (clip)
        hme_app_log(app, 6, "CONTROL RENDER: %s (%dx%d %dx%d)", c->name ? c->name : "", clip->x1,
                    clip->y1, clip->x2, clip->y2);
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) != 0)
            continue;
        const bool rotate = r->rotation != 0;
        const bool line = r->linewidth > 1;
        const bool alpha = (r->flags & HM_REXT_TRANSLUCENT) && r->alpha != 255;
        if (rotate)
            rm->set_rotation(r->rotation);
        if (line)
            rm->set_line_width(r->linewidth);
        if (alpha)
            rm->set_alpha(static_cast<uint8_t>(r->alpha));
        if (!(alpha && r->alpha == 0) && !nodraw)
            r->handler->render(rm, c, r);
        r->changes = 0;
        if (alpha)
            rm->set_alpha(255);
        if (rotate)
            rm->set_rotation(0);
        if (line)
            rm->set_line_width(1);
    }
    // A table draws its visible cells over its own extensions.
    if (c->type == HM_OBJ_TABLE)
        hm_table_render(rm, nodraw, c, clip);
    hm_control_clear_damage(c);
    return 0;
}

int hm_control_hit(const hm_control_t* c, const char*, int x, int y, int dx, int dy) {
    hm_rect_t r = c->rect;
    hm_translate_rect(&r, dx, dy);
    return hm_point_in_rect(x, y, &r) ? 1 : 0;
}

void hm_control_hide(hm_control_t* c) {
    c->hidden = 1;
    c->flags |= HM_CTL_HIDDEN;
}

void hm_control_show(hm_control_t* c) {
    c->hidden = 0;
    c->flags &= ~HM_CTL_HIDDEN;
}

// ---------------------------------------------------------------------------------------------
// Built-in handlers

namespace {

const hm_arg_desc_t kCommonArgs[] = {HM_REXT_COMMON_ARGS, {0, nullptr, nullptr}};

void rect_common(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r, bool fill) {
    const int w = box_w(r, c), h = box_h(r, c);
    if (w <= 0 || h <= 0)
        return;
    const int x = hm_renderext_calc_halign(r->halign, r->x, w, control_w(c)) + c->rect.x1;
    const int y = hm_renderext_calc_valign(r->valign, r->y, h, control_h(c)) + c->rect.y1;
    // Boxes are drawn axis-aligned; the rotation set for the control does not apply to them.
    rm->set_rotation(0);
    const hm_rect_t box{static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<int16_t>(x + w - 1), static_cast<int16_t>(y + h - 1)};
    if (fill)
        rm->draw_fill(&box, r->color);
    else
        rm->draw_rect(&box, r->color);
    r->changes = 0;
}

void fill_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    rect_common(rm, c, r, true);
}
void rect_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    rect_common(rm, c, r, false);
}

const hm_renderext_handler_t kRectangle = {
    "rectangle", 0,       kCommonArgs, hm_renderext_common_parse, rect_render, nullptr, nullptr,
    nullptr,     nullptr, nullptr,     {nullptr, nullptr}};
const hm_renderext_handler_t kFill = {
    "fill",  0,       kCommonArgs, hm_renderext_common_parse, fill_render, nullptr, nullptr,
    nullptr, nullptr, nullptr,     {nullptr, nullptr}};

// Image private state: the file name and the flags scale (bit 0), aspect (1), tile (2) and
// loadscaled (4).
struct image_state {
    char* name;
    uint32_t flags;
};

const hm_arg_desc_t kImageArgs[] = {
    HM_REXT_COMMON_ARGS, {12, "name", "1s0"},       {13, "scale", "4u1"}, {14, "aspect", "4u1"},
    {15, "tile", "4u1"}, {16, "loadscaled", "4u1"}, {0, nullptr, nullptr}};

void store_text(char** field, const char* value, hm_renderext_t* r);

void image_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* im = static_cast<image_state*>(r->data);
    if (index < 12 || !im) {
        hm_renderext_common_parse(index, value, r);
        return;
    }
    if (index == 12) {
        store_text(&im->name, static_cast<const char*>(value), r);
        return;
    }
    uint32_t u;
    memcpy(&u, value, 4);
    static const uint32_t bits[] = {1u << 0, 1u << 1, 1u << 2, 1u << 4};
    const uint32_t bit = bits[index - 13];
    store(&im->flags, u ? (im->flags | bit) : (im->flags & ~bit), r);
}

// The natural image, or the image scaled into the box (keeping its proportions with "aspect").
void image_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* im = static_cast<image_state*>(r->data);
    r->changes = 0;
    if (!im || !im->name || !*im->name)
        return;
    void* image = hm_image_pool_get(rm, im->name);
    if (!image)
        return;
    int iw = 0, ih = 0;
    if (rm->image_size(image, &iw, &ih) != 0 || iw <= 0 || ih <= 0) {
        hm_image_pool_release(rm, image);
        return;
    }
    const bool scale = (im->flags & 1u) != 0, aspect = (im->flags & 2u) != 0;
    int W = r->width == HM_REXT_FOLLOW ? (scale ? control_w(c) : iw) : static_cast<int>(r->width);
    int H = r->height == HM_REXT_FOLLOW ? (scale ? control_h(c) : ih) : static_cast<int>(r->height);
    int dw = iw, dh = ih;
    if (scale) {
        dw = W;
        dh = H;
        if (aspect) {
            dh = ih * W / iw;
            if (dh > H) {
                dw = iw * H / ih;
                dh = H;
            }
            W = dw;
            H = dh;
        }
    }
    if (W > 0 && H > 0) {
        rm->image_set_display_size(image, scale && (dw != iw || dh != ih) ? dw : 0,
                                   scale && (dw != iw || dh != ih) ? dh : 0);
        const float x =
            hm_renderext_calc_halign_f(r->halign, static_cast<float>(r->x), static_cast<float>(W),
                                       static_cast<float>(control_w(c))) +
            c->rect.x1;
        const float y =
            hm_renderext_calc_valign_f(r->valign, static_cast<float>(r->y), static_cast<float>(H),
                                       static_cast<float>(control_h(c))) +
            c->rect.y1;
        rm->image_draw(image, x, y, W, H, HM_REXT_NO_CENTRE, HM_REXT_NO_CENTRE);
    }
    hm_image_pool_release(rm, image);
}

void image_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<image_state*>(dst->data);
    auto* s = static_cast<const image_state*>(src->data);
    free(d->name);
    d->name = s->name ? strdup(s->name) : nullptr;
    d->flags = s->flags;
}

void image_free(hm_renderext_t* r) {
    free(static_cast<image_state*>(r->data)->name);
}

const hm_renderext_handler_t kImage = {
    "image", sizeof(image_state), kImageArgs, image_parse, image_render,      nullptr,
    nullptr, image_copy,          image_free, nullptr,     {nullptr, nullptr}};

// Text private state.
struct text_state {
    char* text;
    char* font;
    hm_font_style_t style;
};

const hm_arg_desc_t kTextArgs[] = {
    HM_REXT_COMMON_ARGS,         {12, "text", "1s0"},        {13, "font", "1s0"},
    {14, "size", "4u1"},         {15, "style", "4u1"},       {16, "letter-spacing", "4s1"},
    {17, "word-spacing", "4s1"}, {18, "line-height", "4u1"}, {19, "outline-color", "4u1"},
    {20, "wrap", "4u1"},         {21, "underline", "4u1"},   {22, "cursor", "4u1"},
    {23, "kerning", "4u1"},      {0, nullptr, nullptr}};

void store_text(char** field, const char* value, hm_renderext_t* r) {
    if (*field && strcmp(*field, value) == 0)
        return;
    char* copy = strdup(value);
    if (!copy)
        return;
    free(*field);
    *field = copy;
    ++r->changes;
}

void text_parse(uint32_t index, void* value, hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    if (index < 12 || !t) {
        hm_renderext_common_parse(index, value, r);
        return;
    }
    uint32_t u;
    int32_t s;
    switch (index) {
        case 12:
            store_text(&t->text, static_cast<const char*>(value), r);
            break;
        case 13:
            store_text(&t->font, static_cast<const char*>(value), r);
            break;
        case 14:
            memcpy(&u, value, 4);
            store(&t->style.size, u, r);
            break;
        case 16:
        case 17:
            memcpy(&s, value, 4);
            store(index == 16 ? &t->style.letterSpacing : &t->style.wordSpacing, s, r);
            break;
        case 18:
            memcpy(&u, value, 4);
            store(&t->style.lineHeight, u, r);
            break;
        case 19:
            memcpy(&u, value, 4);
            store(&t->style.outlineColor, u, r);
            break;
        case 20:
        case 21:
        case 22:
        case 23: {
            memcpy(&u, value, 4);
            static const uint32_t bits[] = {1u << 1, HM_TEXT_UNDERLINE, HM_TEXT_CURSOR, 1u << 5};
            const uint32_t bit = bits[index - 20];
            store(&t->style.flags, u ? (t->style.flags | bit) : (t->style.flags & ~bit), r);
            break;
        }
        default:  // "style" is accepted and has no effect
            break;
    }
}

void text_cursor(hm_rendermgr_t* rm, int x, int y, uint32_t colour) {
    const hm_rect_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + 5),
                      static_cast<int16_t>(y + 1)};
    rm->draw_fill(&r, colour);
}

// Lines split at "\n" (and "\r\n"), each as tall as the measured line times the line height.
void text_render(hm_rendermgr_t* rm, hm_control_t* c, hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    r->changes = 0;
    if (!t || !t->font)
        return;
    const bool cursor = (t->style.flags & HM_TEXT_CURSOR) != 0;
    if ((!t->text || !*t->text) && !cursor)
        return;
    t->style.color = r->color;
    t->style.antialias = 1;
    if (!hm_font_pool_get(rm, t->font, &t->style))
        return;
    struct line {
        const char* text;
        int length, width, height;
    };
    std::vector<line> lines;
    const char* text = t->text ? t->text : "";
    const uint32_t lh = t->style.lineHeight < 1 ? 100 : t->style.lineHeight;
    int widest = 0, total = 0;
    int line_px = rm->font_line_height(t->style.font);
    if (line_px <= 0) {
        int16_t space[2] = {0, 0};
        rm->extent_text(" ", 1, &t->style, space);
        line_px = space[1];
    }
    for (const char* p = text;;) {
        const char* end = strchr(p, '\n');
        int len = end ? static_cast<int>(end - p) : static_cast<int>(strlen(p));
        int shown = len > 0 && p[len - 1] == '\r' ? len - 1 : len;
        int16_t ext[2] = {0, 0};
        if (shown > 0)
            rm->extent_text(p, shown, &t->style, ext);
        const int height = line_px * static_cast<int>(lh) / 100;
        lines.push_back({p, shown, shown > 0 ? ext[0] : 1, height});
        widest = std::max(widest, lines.back().width);
        total += height;
        if (!end)
            break;
        p = end + 1;
    }
    // The last line keeps the font's own height below its base line.
    total += line_px * (100 - static_cast<int>(lh)) / 100;
    const int bw =
        std::min(r->width == HM_REXT_FOLLOW ? widest : static_cast<int>(r->width), widest);
    const int bh =
        std::min(r->height == HM_REXT_FOLLOW ? total : static_cast<int>(r->height), total);
    const int x0 = hm_renderext_calc_halign(r->halign, r->x, bw, control_w(c)) + c->rect.x1;
    const int y0 = hm_renderext_calc_valign(r->valign, r->y, bh, control_h(c)) + c->rect.y1;
    hm_rect_t before{};
    const bool had_clip = rm->get_clip(&before) == 0;
    hm_rect_t area{static_cast<int16_t>(c->rect.x1 + r->x), static_cast<int16_t>(c->rect.y1 + r->y),
                   static_cast<int16_t>(c->rect.x1 + r->x + box_w(r, c) - 1),
                   static_cast<int16_t>(c->rect.y1 + r->y + box_h(r, c) - 1)};
    // The clip in force is in screen coordinates, the area in the translated ones.
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    hm_translate_rect(&area, tx, ty);
    if (had_clip && !hm_rect_clip(&area, &before, &area)) {
        hm_font_pool_release(rm, t->style.font);
        return;
    }
    hm_translate_rect(&area, -tx, -ty);
    hm_translate_rect(&before, -tx, -ty);
    rm->add_clip(&area);
    int y = y0, lx = 0;
    for (const line& l : lines) {
        lx = hm_renderext_calc_halign(r->halign, 0, l.width, bw);
        if (l.length > 0)
            rm->draw_text(x0 + lx, y, l.text, l.length, &t->style);
        y += l.height;
    }
    if (had_clip)
        rm->add_clip(&before);
    else
        rm->remove_clip();
    if (cursor)
        text_cursor(rm, x0 + lx + (lines.back().length > 0 ? lines.back().width : 0) - 1, y - 1,
                    r->color);
    hm_font_pool_release(rm, t->style.font);
}

void text_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    auto* d = static_cast<text_state*>(dst->data);
    auto* s = static_cast<const text_state*>(src->data);
    free(d->text);
    free(d->font);
    d->style = s->style;
    d->text = s->text ? strdup(s->text) : nullptr;
    d->font = s->font ? strdup(s->font) : nullptr;
}

void text_free(hm_renderext_t* r) {
    auto* t = static_cast<text_state*>(r->data);
    free(t->text);
    free(t->font);
}

const hm_renderext_handler_t kText = {
    "text",  sizeof(text_state), kTextArgs, text_parse, text_render,       nullptr,
    nullptr, text_copy,          text_free, nullptr,    {nullptr, nullptr}};

// ---------------------------------------------------------------------------------------------
// Resource pool

enum res_kind { RES_FONT, RES_IMAGE };

struct res_entry {
    hm_rendermgr_t* rm;
    res_kind kind;
    std::vector<uint8_t> bytes;  // a font reads its file image as long as it lives
    void* handle;
    uint32_t refs;
};

std::mutex g_res_mutex;
std::map<std::string, res_entry*> g_res;
uint32_t g_res_reads = 0;

bool read_file(hm_rendermgr_t* rm, const char* file, std::vector<uint8_t>* out) {
    FILE* f = fopen(file, "rb");
    if (!f) {
        hme_app_log(rm->application, 1, "Unable to open resource file [%s]", file);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    fclose(f);
    ++g_res_reads;
    return true;
}

// The shared entry of the key, made on first use; its handle (null when it cannot be made).
template <typename Open>
void* res_get(hm_rendermgr_t* rm, res_kind kind, const std::string& key, const char* file,
              Open open) {
    std::lock_guard<std::mutex> l(g_res_mutex);
    auto it = g_res.find(key);
    if (it == g_res.end()) {
        auto* e = new res_entry{rm, kind, {}, nullptr, 0};
        if (read_file(rm, file, &e->bytes))
            e->handle = open(e->bytes);
        if (!e->handle) {
            delete e;
            return nullptr;
        }
        if (kind == RES_IMAGE)
            std::vector<uint8_t>().swap(e->bytes);
        it = g_res.emplace(key, e).first;
    }
    ++it->second->refs;
    return it->second->handle;
}

void res_release(hm_rendermgr_t* rm, void* handle) {
    std::lock_guard<std::mutex> l(g_res_mutex);
    for (auto& [key, e] : g_res) {
        if (e->handle == handle && e->rm == rm) {
            // Unused entries stay loaded for the next frame; they go with the render manager.
            if (e->refs > 0)
                --e->refs;
            return;
        }
    }
}

}  // namespace

void hm_renderext_reg_builtins(hm_modelmgr_t* mm) {
    if (!mm)
        return;
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kRectangle));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kFill));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kImage));
    mm->rext_add(const_cast<hm_renderext_handler_t*>(&kText));
}

std::string res_key(const char* kind, const char* file, uint32_t size, hm_rendermgr_t* rm) {
    char tail[48];
    snprintf(tail, sizeof tail, "@%u@%p", size, static_cast<void*>(rm));
    return std::string(kind) + ":" + file + tail;
}

void* hm_font_pool_get(hm_rendermgr_t* rm, const char* file, hm_font_style_t* style) {
    if (!rm || !file || !style)
        return nullptr;
    void* font =
        res_get(rm, RES_FONT, res_key("font", file, style->size, rm), file,
                [&](const std::vector<uint8_t>& b) {
                    return rm->font_open(b.data(), static_cast<uint32_t>(b.size()), file, style);
                });
    if (font)
        style->font = font;
    return font;
}

void hm_font_pool_release(hm_rendermgr_t* rm, void* font) {
    res_release(rm, font);
}

void* hm_image_pool_get(hm_rendermgr_t* rm, const char* file) {
    if (!rm || !file || !*file)
        return nullptr;
    return res_get(
        rm, RES_IMAGE, res_key("image", file, 0, rm), file,
        [&](const std::vector<uint8_t>& b) { return rm->image_open(b.data(), b.size()); });
}

void hm_image_pool_release(hm_rendermgr_t* rm, void* image) {
    res_release(rm, image);
}

void hm_resource_pool_flush(hm_rendermgr_t* rm) {
    std::lock_guard<std::mutex> l(g_res_mutex);
    for (auto it = g_res.begin(); it != g_res.end();) {
        res_entry* e = it->second;
        if (e->rm == rm) {
            if (e->kind == RES_FONT)
                rm->font_close(e->handle);
            else
                rm->image_close(e->handle);
            delete e;
            it = g_res.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t hm_resource_pool_entries() {
    std::lock_guard<std::mutex> l(g_res_mutex);
    return static_cast<uint32_t>(g_res.size());
}

uint32_t hm_resource_pool_reads() {
    std::lock_guard<std::mutex> l(g_res_mutex);
    return g_res_reads;
}
