#include "hmi/model/hm_screen_render.h"

#include <algorithm>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"

namespace {

template <typename T>
T* item(hm_darray* a, int32_t i) {
    return *static_cast<T**>(hm_darray_item(a, i));
}

bool shown(const hm_layer_instance_t* li) {
    return !(li->flags & HM_LI_HIDDEN) && li->alpha != 0;
}

template <typename F>
void each_control(hm_screen_t* s, F f) {
    for (int32_t i = 0; i < hm_darray_size(s->instances); ++i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(s->instances, i);
        for (int32_t k = 0; li->layer && k < hm_darray_size(li->layer->controls); ++k)
            f(li, item<hm_control_t>(li->layer->controls, k));
    }
}

// A control's place in the drawing order: its layer instance and its index in the layer.
struct place_t {
    int32_t instance = -1, control = -1;
    bool beneath(int32_t i, int32_t k) const {
        return i < instance || (i == instance && k < control);
    }
};

// The topmost control of the shown instances first..last that paints the whole area (screen
// coordinates) opaque; none (-1) when no control does. Whatever lies beneath it there, the
// background included, ends under its pixels.
place_t top_cover(hm_rendermgr_t* rm, hm_screen_t* s, const hm_rect_t& area, int32_t first,
                  int32_t last) {
    place_t top;
    for (int32_t i = std::min(last, hm_darray_size(s->instances) - 1);
         i >= std::max(first, 0) && top.instance < 0; --i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(s->instances, i);
        // What a translucent layer draws lets the layers beneath show through.
        if (!li->layer || !shown(li) || li->alpha < 255)
            continue;
        const int dx = li->x - li->xoffset, dy = li->y - li->yoffset;
        rm->set_translation(dx, dy);
        for (int32_t k = hm_darray_size(li->layer->controls) - 1; k >= 0; --k) {
            hm_control_t* c = item<hm_control_t>(li->layer->controls, k);
            hm_rect_t r = c->rect, overlap{};
            hm_translate_rect(&r, dx, dy);
            if (hm_control_visible(c) && hm_rect_clip(&r, &area, &overlap) &&
                hm_control_covers(rm, c, area)) {
                top = place_t{i, k};
                break;
            }
        }
    }
    rm->set_translation(0, 0);
    return top;
}

// The controls of the instance that meet the area (screen coordinates), drawn under the
// translation (dx, dy) from layer to area coordinates; those beneath the top cover only brought
// up to date.
void draw_controls(hm_rendermgr_t* rm, hm_layer_instance_t* li, const hm_rect_t& area, int dx,
                   int dy, int32_t i, const place_t& top) {
    rm->set_translation(dx, dy);
    for (int32_t k = 0; k < hm_darray_size(li->layer->controls); ++k) {
        hm_control_t* c = item<hm_control_t>(li->layer->controls, k);
        hm_rect_t r = c->rect, overlap{};
        hm_translate_rect(&r, dx, dy);
        if (!hm_control_visible(c) || !hm_rect_clip(&r, &area, &overlap))
            continue;
        const int covered = top.beneath(i, k) ? 1 : 0;
        if (c->type == HM_OBJ_GROUP)
            hm_group_render(rm, covered, c, &overlap);
        else
            hm_control_render(rm, covered, c, &overlap);
    }
    rm->set_translation(0, 0);
}

// A translucent instance the render manager cannot blend as a whole: its part of the area drawn
// into a surface of the layer's size (the instance's own coordinates) and blended from there
// with the instance's alpha onto the target (null: the screen). False when no surface can be
// made.
bool draw_composed(hm_rendermgr_t* rm, hm_surface_t* target, hm_layer_instance_t* li,
                   const hm_rect_t& area, int32_t i, const place_t& top) {
    hm_layer_t* l = li->layer;
    hm_surface_t* surface = rm->surface_create(HM_FORMAT_ARGB8888, l->width, l->height, 0, 5);
    if (!surface) {
        hme_app_log(l->application, 0,
                    "screen_mgr: error: could not create surface for layer: rot=%d shader=%d "
                    "alpha=%d",
                    0, 0, 1);
        return false;
    }
    const hm_rect_t whole{0, 0, static_cast<int16_t>(l->width - 1),
                          static_cast<int16_t>(l->height - 1)};
    hm_rect_t local = area, part{};
    hm_translate_rect(&local, -li->x, -li->y);
    if (hm_rect_clip(&local, &whole, &part)) {
        rm->remove_clip();
        rm->draw_begin(surface);
        rm->set_translation(0, 0);
        rm->add_clip(&part);
        draw_controls(rm, li, part, -li->xoffset, -li->yoffset, i, top);
        rm->remove_clip();
        rm->draw_end();
        rm->draw_begin(target);
        rm->add_clip(&area);
        hm_rect_t onto = part;
        hm_translate_rect(&onto, li->x, li->y);
        rm->set_alpha(static_cast<uint8_t>(li->alpha));
        rm->draw_blit(surface, &part, nullptr, &onto);
        rm->set_alpha(255);
    }
    rm->surface_free(surface);
    return true;
}

// Redraws the area (screen coordinates) from the shown instances first..last, bottom first; with
// background the lowest of them lays its clear colour under the area first. What an opaque
// control above covers is not drawn, only brought up to date as drawn.
void draw_area(hm_rendermgr_t* rm, hm_surface_t* target, hm_screen_t* s, const hm_rect_t& area,
               int32_t first, int32_t last, uint32_t flags, bool background) {
    rm->set_translation(0, 0);
    rm->add_clip(&area);
    const place_t top = top_cover(rm, s, area, first, last);
    bool bottom = background && top.instance < 0;
    for (int32_t i = std::max(first, 0); i <= last && i < hm_darray_size(s->instances); ++i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(s->instances, i);
        if (!li->layer || !shown(li))
            continue;
        const int dx = li->x - li->xoffset, dy = li->y - li->yoffset;
        const uint64_t started = hm_perf_start(s->application);
        if (bottom) {
            // The lowest layer's clear colour is the background of every area.
            if (flags & HM_RENDER_OVERLAY)
                rm->clear(&area);
            rm->draw_fill(&area, li->layer->clear_color);
            bottom = false;
        }
        if (li->alpha >= 255 || i < top.instance) {
            draw_controls(rm, li, area, dx, dy, i, top);
        } else if (rm->set_layer_alpha(static_cast<uint8_t>(li->alpha)) == 0) {
            draw_controls(rm, li, area, dx, dy, i, top);
            rm->set_layer_alpha(255);
        } else if (!draw_composed(rm, target, li, area, i, top)) {
            draw_controls(rm, li, area, dx, dy, i, top);
        }
        hm_perf_report(s->application, "hm_Layer", "render", li->layer->name, started);
    }
    rm->remove_clip();
}

// Over whatever the frame drew: the picture stays on top wherever the model was redrawn
// beneath it.
void draw_sprite(hm_rendermgr_t* rm, const hm_application_t* app, const hm_screen_sprite_t& sp) {
    const hm_rect_t model{0, 0, static_cast<int16_t>(app->width - 1),
                          static_cast<int16_t>(app->height - 1)};
    if (rm->draw_begin(nullptr) != 0)
        return;
    rm->set_translation(0, 0);
    rm->set_alpha(255);
    rm->add_clip(&model);
    rm->draw_blit(sp.surface, nullptr, nullptr, &sp.rect);
    rm->remove_clip();
    rm->draw_end();
}

}  // namespace

int hm_screen_attach(hm_rendermgr_t* rm, hm_screen_t* s) {
    if (!s || hm_darray_size(s->instances) == 0)
        return -1;
    each_control(s, [rm](hm_layer_instance_t* li, hm_control_t* c) {
        hm_control_realize(rm, c);
        li->layer->flags |= HM_LAYER_REALIZED;
    });
    return 0;
}

void hm_screen_detach(hm_rendermgr_t* rm, hm_screen_t* s) {
    if (!s)
        return;
    each_control(s, [rm](hm_layer_instance_t* li, hm_control_t* c) {
        hm_control_unrealize(rm, c);
        li->layer->flags &= ~HM_LAYER_REALIZED;
    });
}

int hm_screen_render_frame(hm_rendermgr_t* rm, hm_screen_t* s, uint32_t flags,
                           const hm_rect_t* extra, uint32_t extra_count,
                           const hm_screen_sprite_t* sprite) {
    if (!rm || !s || hm_darray_size(s->instances) == 0)
        return -1;
    hm_application_t* app = s->application;
    const uint64_t started = hm_perf_start(app);
    // Collect the dirty areas of every shown instance in screen coordinates.
    std::vector<hm_rect_t> dirty(extra, extra + (extra ? extra_count : 0));
    for (int32_t i = 0; i < hm_darray_size(s->instances); ++i) {
        hm_layer_instance_t* li = item<hm_layer_instance_t>(s->instances, i);
        const int changed = hm_layer_instance_check_dirty(li);
        if (!li->layer)
            continue;
        if (shown(li)) {
            hm_rect_t bounds{};
            hm_layer_check_dirty(li, &bounds, (flags & 2) | (changed ? 2 : 0));
            hm_dirty_list_t* list = hm_layer_get_dirty(li->layer);
            for (uint32_t k = 0; list && k < list->count; ++k) {
                hm_rect_t r = list->rects[k];
                hm_translate_rect(&r, li->x - li->xoffset, li->y - li->yoffset);
                dirty.push_back(r);
            }
        }
        hm_layer_clear_dirty(li->layer);
    }
    hm_perf_report(app, "hm_Screen", "render", "size", started);
    if (dirty.empty())
        return 0;
    const bool frame = (flags & HM_RENDER_NO_FRAME) == 0;
    if (frame && rm->display_start() < 0)
        return -1;
    const uint64_t drawn = hm_perf_start(app);
    for (const hm_rect_t& area : dirty)
        draw_area(rm, nullptr, s, area, 0, hm_darray_size(s->instances) - 1, flags, true);
    if (sprite && sprite->surface)
        draw_sprite(rm, app, *sprite);
    hm_perf_report(app, "hm_Screen", "render", s->name, drawn);
    if (frame) {
        const uint64_t shown = hm_perf_start(app);
        rm->display_update();
        hm_perf_report(app, "hm_Screen", "render", "display_update", shown);
    }
    return 1;
}

int hm_screen_flatten(hm_rendermgr_t* rm, hm_screen_t* s, hm_surface_t* target, int32_t first,
                      int32_t last, bool background) {
    if (!rm || !s || !target || !s->application || hm_darray_size(s->instances) == 0)
        return -1;
    if (rm->draw_begin(target) != 0)
        return -1;
    const hm_application_t* app = s->application;
    const hm_rect_t whole{0, 0, static_cast<int16_t>(app->width - 1),
                          static_cast<int16_t>(app->height - 1)};
    draw_area(rm, target, s, whole, first, last, 0, background);
    return rm->draw_end();
}
