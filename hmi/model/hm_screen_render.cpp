#include "hmi/model/hm_screen_render.h"

#include <algorithm>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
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
        if (!li->layer || !shown(li))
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

// Redraws the area (screen coordinates) from the shown instances first..last, bottom first; with
// background the lowest of them lays its clear colour under the area first. What an opaque
// control above covers is not drawn, only brought up to date as drawn.
void draw_area(hm_rendermgr_t* rm, hm_screen_t* s, const hm_rect_t& area, int32_t first,
               int32_t last, uint32_t flags, bool background) {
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
        hm_perf_report(s->application, "hm_Layer", "render", li->layer->name, started);
    }
    rm->remove_clip();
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
                           const hm_rect_t* extra, uint32_t extra_count) {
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
        draw_area(rm, s, area, 0, hm_darray_size(s->instances) - 1, flags, true);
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
    draw_area(rm, s, whole, first, last, 0, background);
    return rm->draw_end();
}
