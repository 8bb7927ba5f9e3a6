/*
 * Keeps the render extensions of a control, a linked list of drawing pieces that each delegate to
 * a handler found by name in the model manager. An instance starts unbound; the first successful
 * hm_renderext_validate binds it, gives it private state and applies its plain arguments. The
 * dirty pass then applies the reference arguments, lets the handler update, and damages the
 * control if an instance has changes; rendering draws the list in order and clears both marks.
 * Groups and tables build on the same path, and a small lock-free table tells which handlers can
 * report the area they cover.
 */
#include "hmi/model/hm_renderext.h"

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_string_internal.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext_internal.h"
#include "hmi/model/hm_table.h"

using hm_rext::box_h;
using hm_rext::box_w;
using hm_rext::store;

namespace {

hm_application_t* app_of(const hm_renderext_t* r) {
    return r->control ? r->control->application : nullptr;
}

hm_modelmgr_t* mm_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->model : nullptr;
}

// Hands one parsed argument to the handler; data is the instance that apply_args passed along.
void parse_cb(uint32_t index, void* value, void* data) {
    auto* r = static_cast<hm_renderext_t*>(data);
    r->handler->parse(index, value, r);
}

// The flags choose which arguments are handled: plain ones once at binding, references on each
// dirty pass. An unbound instance has no argument description to parse against, so nothing
// happens.
void apply_args(hm_renderext_t* r, uint32_t flags) {
    if (!r->args || !r->handler)
        return;
    hm_parse_context_t ctx{app_of(r), r->control};
    hm_argmap_parse(&ctx, r->args, flags, r->handler->args, parse_cb, r);
}

}  // namespace

namespace {

// A new unbound instance named by a text of the string pool (the reference is the instance's).
// The defaults of an instance in zeroed room r, named by a text of the string pool (the
// reference is the instance's).
hm_renderext_t* init_renderext(hm_renderext_t* r, hm_control_t* control, const char* pooled,
                               hm_arg_map* args) {
    // Nonzero, so that a new instance counts as changed in its first dirty pass. Fields not set
    // here rely on the room being zeroed.
    r->changes = 1;
    r->alpha = 255;
    r->width = r->height = HM_REXT_FOLLOW;
    r->rot_center_x = r->rot_center_y = HM_REXT_NO_CENTRE;
    r->name = pooled;
    r->args = args;
    r->control = control;
    return r;
}

// A new unbound instance named by a text of the string pool (the reference is the instance's).
hm_renderext_t* new_renderext(hm_control_t* control, const char* pooled, const char* name,
                              hm_arg_map* args) {
    auto* r = pooled ? static_cast<hm_renderext_t*>(calloc(1, sizeof(hm_renderext_t))) : nullptr;
    if (!r) {
        hme_app_log(control ? control->application : nullptr, 0,
                    "Unable to allocate action: name=%s errno=%d", name, errno);
        // The name reference was handed over by the caller, so it is given back on failure; args
        // are left untouched.
        hm_str_free(nullptr, pooled);
        return nullptr;
    }
    return init_renderext(r, control, pooled, args);
}

}  // namespace

// On success the instance owns args and a pool reference to its name, and hm_renderext_free
// releases both.
hm_renderext_t* hm_renderext_create(hm_control_t* control, const char* name, hm_arg_map* args) {
    if (!name)
        return nullptr;
    return new_renderext(control, hm_str_get(nullptr, name), name, args);
}

namespace {

// Binds an unbound instance to its handler: its private state (zeroed room the caller made for
// it, or a block of its own), and the plain arguments applied.
int bind_handler(hm_renderext_t* r, const hm_renderext_handler_t* h, void* room = nullptr) {
    r->handler = h;
    if (h->size != 0) {
        // Room from the caller belongs to a larger block. hm_renderext_free tells the two cases
        // apart by asking the argument map whether it holds the address.
        r->data = room ? room : calloc(1, h->size);
        if (!r->data)
            hme_app_log(app_of(r), 0, "Out of memory [%s]", "hm_renderext_validate");
    }
    // Comes last because apply_args does nothing without a handler, and the handler's parse should
    // find the private state in place.
    apply_args(r, HM_ARGS_PLAIN | HM_ARGS_CONSUME);
    return 0;
}

}  // namespace

namespace {

// The handler the instance is or would be bound to, or null when none is registered by its name.
const hm_renderext_handler_t* handler_of(const hm_renderext_t* r) {
    if (r->handler)
        return r->handler;
    // The manager is reached through the control, so an instance without a control finds no
    // handler.
    hm_modelmgr_t* mm = mm_of(app_of(r));
    return mm ? static_cast<const hm_renderext_handler_t*>(mm->rext_find(r->name)) : nullptr;
}

}  // namespace

// Cheap to repeat: a bound instance returns 0 at once. An unknown name returns -1 but leaves the
// instance unbound, so a handler registered later is picked up by the next call.
int hm_renderext_validate(hm_renderext_t* r) {
    if (!r)
        return -1;
    if (r->handler)
        return 0;
    const hm_renderext_handler_t* h = handler_of(r);
    return h ? bind_handler(r, h) : -1;
}

void hm_renderext_copy(hm_renderext_t* dst, const hm_renderext_t* src) {
    // Copies as bytes the fields laid out before name; name and what follows it stay dst's own.
    // Where a field stands in the struct thus decides whether it is copied. Private state is left
    // to the handler's copy, which runs only if both sides have some.
    memcpy(dst, src, offsetof(hm_renderext_t, name));
    if (dst->handler && dst->handler->copy && dst->data && src->data)
        dst->handler->copy(dst, src);
}

void hm_renderext_free(hm_renderext_t* r) {
    if (!r)
        return;
    // A copy's record and private state live in its argument map's block and go with the map,
    // so the map is given up last.
    hm_arg_map* args = r->args;
    if (r->data) {
        // The handler releases what its state refers to while the state and the record still
        // exist.
        if (r->handler && r->handler->free)
            r->handler->free(r);
        if (!hm_arg_map_holds(args, r->data))
            free(r->data);
    }
    hm_str_free(nullptr, r->name);
    if (!hm_arg_map_holds(args, r))
        free(r);
    hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
}

// Stores one of the common arguments by its index, 0 to 11; others are ignored. Values arrive as
// raw 32-bit data, so they are copied out rather than read through a cast pointer.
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
            // The order follows the indexes 2 to 6, so index 5 picks fields[3], the valign. Index
            // 8 is not next to them and is chosen separately.
            uint32_t* fields[] = {&r->width, &r->height, &r->color, &r->valign, &r->halign};
            store(index == 8 ? &r->linewidth : fields[index - 2], u, r);
            break;
        }
        case 7:
            memcpy(&f, value, 4);
            // Folds the angle into one turn: 450 becomes 90 and -90 becomes 270. The sign is taken
            // out first because fmod keeps it.
            f = f < 0 ? 360.0f - std::fmod(-f, 360.0f) : std::fmod(f, 360.0f);
            store(&r->rotation, f, r);
            break;
        case 9:
            memcpy(&u, value, 4);
            store(&r->alpha, u, r);
            // The flag follows the alpha value, as with_instance_state looks at the flag before it
            // applies any alpha.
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

// Code 2 centres, 3 aligns to the far end, and anything else keeps the start. With start 10, size
// 20 and 50 available, the results are 25, 40 and 10. A size of 60 centres at 5, before the start.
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

// Keeps the half that the integer form drops: 51 available and size 20 centre at 15.5 from the
// start instead of 15.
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

// Appends at the tail because the list is also the drawing order: later extensions paint over
// earlier ones. The instance must not be in another list, since its next link is overwritten.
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

// Only unlinks the instance; freeing it is left to the caller. Returns -1 when it is not in this
// control's list.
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
        // The copy has the template's name, so the template's handler (when it has one) is its.
        const hm_renderext_handler_t* h = handler_of(s);
        // The copy's record and private state live in its argument map's block: a table copies
        // its templates' instances for every cell, and one allocation serves all three.
        constexpr size_t kAlign = alignof(std::max_align_t);
        // Rounds the record up so that the state behind it is aligned for any type: with an
        // alignment of 16, a record of 100 bytes takes 112.
        const size_t head = (sizeof(hm_renderext_t) + kAlign - 1) & ~(kAlign - 1);
        const size_t state = h ? h->size : 0;
        void* record = nullptr;
        hm_arg_map* map = hm_arg_map_copy_with(s->args, 4, head + state, &record);
        // Copies already added to dst stay there; only the remaining ones are not made.
        if (!map)
            return;
        // The copy shares the pooled name (s->name is never null: every instance has one).
        hm_str_ref(nullptr, s->name);
        hm_renderext_t* d = init_renderext(static_cast<hm_renderext_t*>(record), dst, s->name, map);
        // Binds the template too, so that it has state and parsed values for hm_renderext_copy to
        // take.
        hm_renderext_validate(s);
        if (h)
            bind_handler(d, h, state ? static_cast<char*>(record) + head : nullptr);
        else
            hm_renderext_validate(d);
        // Must follow the binding: the template's present values then replace those just parsed
        // from the copied arguments.
        hm_renderext_copy(d, s);
        hm_control_add_renderext(dst, d);
    }
}

void hm_control_free_renderexts(hm_control_t* c) {
    if (!c)
        return;
    hm_renderext_t* r = c->renderexts;
    // The list is detached first, so a handler's free that looks at the control does not meet
    // instances being destroyed.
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
    // Set before the table is realized and cleared after it is unrealized, so the table's code
    // sees the flag set both times.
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

// The pass that finds out whether a visible control needs redrawing. It visits the whole list even
// once damage is known, since each bound instance must have its references read and its handler
// updated.
void hm_control_renderexts_dirty(hm_control_t* c, int resized) {
    if (!c || c->hidden)
        return;
    bool damage = false;
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) != 0)
            continue;
        // Only an instance that takes a dimension from the control is affected by the control's
        // new size; one with both dimensions fixed is not counted.
        if (resized && (r->width == HM_REXT_FOLLOW || r->height == HM_REXT_FOLLOW))
            ++r->resizes;
        // Ahead of update, so the handler works with the current values, and ahead of the test of
        // changes below.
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
        // An unbound instance keeps its mark, so it still causes a redraw once its handler turns
        // up.
        if (r->handler)
            r->changes = 0;
    }
    hm_control_clear_damage(c);
}

// The clock is read only when somebody listens; without a callback the cost is one atomic load.
uint64_t hm_perf_start(hm_application_t* app) {
    return app && app->perf_cb.load() ? hm_snapshot_time() : 0;
}

void hm_perf_report(hm_application_t* app, const char* category, const char* operation,
                    const char* name, uint64_t start) {
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // changes it in between.
    hm_perf_cb_t perf = app ? app->perf_cb.load() : nullptr;
    if (perf)
        perf(app, category, operation, name ? name : "", hm_snapshot_time() - start);
}

namespace {

// Runs f with the render manager in the state the instance is drawn in (rotation, line width
// and its own alpha), and restores the defaults after it; f is not run for an instance whose
// alpha hides it.
template <typename F>
void with_instance_state(hm_rendermgr_t* rm, const hm_renderext_t* r, F f) {
    // Decided before f runs and reused afterwards, so what was set is what gets reset even if a
    // handler alters the instance while drawing. The reset goes to fixed defaults, not to the
    // earlier values, so these calls must not be nested.
    const bool rotate = r->rotation != 0;
    const bool line = r->linewidth > 1;
    const bool alpha = (r->flags & HM_REXT_TRANSLUCENT) && r->alpha != 255;
    if (rotate)
        rm->set_rotation(r->rotation);
    if (line)
        rm->set_line_width(r->linewidth);
    if (alpha)
        rm->set_alpha(static_cast<uint8_t>(r->alpha));
    if (!(alpha && r->alpha == 0))
        f();
    if (alpha)
        rm->set_alpha(255);
    if (rotate)
        rm->set_rotation(0);
    if (line)
        rm->set_line_width(1);
}

// A slot of the cover table. Slots are filled in order under the lock and are not removed, so
// readers can scan them without locking.
struct cover_entry_t {
    std::atomic<const hm_renderext_handler_t*> handler{nullptr};
    std::atomic<hm_rext_cover_t> cover{nullptr};
};
constexpr size_t kCoversMax = 16;
cover_entry_t g_covers[kCoversMax];
std::atomic<size_t> g_coverCount{0};
std::mutex g_coverLock;

hm_rext_cover_t cover_of(const hm_renderext_handler_t* h) {
    // Pairs with the release store in hm_renderext_set_cover: each slot below n is seen completely
    // written.
    const size_t n = g_coverCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
        if (g_covers[i].handler.load(std::memory_order_relaxed) == h)
            return g_covers[i].cover.load(std::memory_order_relaxed);
    return nullptr;
}

}  // namespace

// Registers a handler's cover function or replaces the one it has. Returns false only when the
// handler is new and all 16 slots are taken.
bool hm_renderext_set_cover(const hm_renderext_handler_t* h, hm_rext_cover_t cover) {
    std::lock_guard<std::mutex> lock(g_coverLock);
    const size_t n = g_coverCount.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        if (g_covers[i].handler.load(std::memory_order_relaxed) == h) {
            g_covers[i].cover.store(cover, std::memory_order_relaxed);
            return true;
        }
    }
    if (n == kCoversMax)
        return false;
    g_covers[n].handler.store(h, std::memory_order_relaxed);
    g_covers[n].cover.store(cover, std::memory_order_relaxed);
    // Published last; a reader that sees the new count also sees the handler and function stored
    // above.
    g_coverCount.store(n + 1, std::memory_order_release);
    return true;
}

// True when one extension alone covers the area; two that cover it only together do not count.
// Unbound extensions and those without a cover function are passed over.
bool hm_control_covers(hm_rendermgr_t* rm, hm_control_t* c, const hm_rect_t& area) {
    // A group draws only its children, each under a clip of its own.
    if (!rm || !c || c->type == HM_OBJ_GROUP || !hm_control_visible(c))
        return false;
    for (const hm_renderext_t* r = c->renderexts; r; r = r->next) {
        const hm_rext_cover_t op = r->handler ? cover_of(r->handler) : nullptr;
        if (!op)
            continue;
        bool covers = false;
        // Asked under the same state as drawing, so the answer can take rotation and alpha into
        // account. With alpha 0 the function is not run and covers stays false.
        with_instance_state(rm, r, [&] {
            hm_rect_t got{};
            covers = op(rm, c, r, &got) && got.x1 <= area.x1 && got.y1 <= area.y1 &&
                     got.x2 >= area.x2 && got.y2 >= area.y2;
        });
        if (covers)
            return true;
    }
    return false;
}

// With nodraw set, extensions are not drawn but still count as drawn: their changes and the
// control's damage are cleared. Extensions are not given clip; they draw under the clip already in
// force in the render manager.
int hm_control_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* c, const hm_rect_t* clip) {
    hm_application_t* app = c->application;
    const uint64_t started = hm_perf_start(app);
    if (clip)
        hme_app_log(app, 6, "CONTROL RENDER: %s (%dx%d %dx%d)", c->name ? c->name : "", clip->x1,
                    clip->y1, clip->x2, clip->y2);
    for (hm_renderext_t* r = c->renderexts; r; r = r->next) {
        if (hm_renderext_validate(r) != 0)
            continue;
        if (!nodraw) {
            with_instance_state(rm, r, [&] {
                const uint64_t t = hm_perf_start(app);
                r->handler->render(rm, c, r);
                hm_perf_report(app, "hm_RenderExtension", "render", r->handler->name, t);
            });
        }
        r->changes = 0;
    }
    // A table draws its visible cells over its own extensions.
    if (c->type == HM_OBJ_TABLE)
        hm_table_render(rm, nodraw, c, clip);
    hm_control_clear_damage(c);
    hm_perf_report(app, "hm_Control", "render", c->name, started);
    return 0;
}

int hm_group_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* group, const hm_rect_t* clip) {
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    // Children are placed relative to the group's corner. With a translation of 20, 0 and a group
    // at 100, 50, a child at x 5 lands at 125.
    rm->set_translation(tx + group->rect.x1, ty + group->rect.y1);
    for (int32_t i = 0; group->children && i < hm_darray_size(group->children); ++i) {
        hm_control_t* c = *static_cast<hm_control_t**>(hm_darray_item(group->children, i));
        if (!hm_control_visible(c))
            continue;
        int gx = 0, gy = 0;
        rm->get_translation(&gx, &gy);
        hm_rect_t r = c->rect, overlap{};
        // Now in the same coordinates as clip, which already includes the translation.
        hm_translate_rect(&r, gx, gy);
        if (clip && !hm_rect_clip(&r, clip, &overlap))
            continue;
        if (!clip)
            overlap = r;
        hm_clip_save_t saved{};
        // The clip is set relative to the translation, so the overlap is moved back for the push
        // and forward again for the child's render call.
        hm_translate_rect(&overlap, -gx, -gy);
        // Nothing of the child remains visible. No clip was set, so there must be no pop either.
        if (!hm_renderext_push_clip(rm, overlap, &saved))
            continue;
        hm_translate_rect(&overlap, gx, gy);
        if (c->type == HM_OBJ_GROUP)
            hm_group_render(rm, nodraw, c, &overlap);
        else
            hm_control_render(rm, nodraw, c, &overlap);
        hm_renderext_pop_clip(rm, &saved);
    }
    hm_control_clear_damage(group);
    rm->set_translation(tx, ty);
    return 1;
}

// Tests the control's rectangle, shifted by dx, dy, and not the shape its extensions draw.
// Visibility is not considered.
int hm_control_hit(const hm_control_t* c, const char*, int x, int y, int dx, int dy) {
    hm_rect_t r = c->rect;
    hm_translate_rect(&r, dx, dy);
    return hm_point_in_rect(x, y, &r) ? 1 : 0;
}

// The area is in the coordinates of the control's own rectangle, with inclusive edges: a control
// at 100, an offset of 10 and a box 50 wide give 110..159.
hm_rect_t hm_renderext_area(const hm_renderext_t* r, const hm_control_t* c) {
    return hm_rect_t{static_cast<int16_t>(c->rect.x1 + r->x),
                     static_cast<int16_t>(c->rect.y1 + r->y),
                     static_cast<int16_t>(c->rect.x1 + r->x + box_w(r, c) - 1),
                     static_cast<int16_t>(c->rect.y1 + r->y + box_h(r, c) - 1)};
}

// Narrows the clip to the part of area inside the one in force. On false the clip is unchanged and
// hm_renderext_pop_clip must not be called; on true it must be, with the same saved record, and
// nested pushes are undone in reverse order.
bool hm_renderext_push_clip(hm_rendermgr_t* rm, hm_rect_t area, hm_clip_save_t* saved) {
    // The clip in force and the area are both relative to the current translation.
    saved->had = rm->get_clip(&saved->rect) == 0;
    if (saved->had && !hm_rect_clip(&area, &saved->rect, &area))
        return false;
    rm->add_clip(&area);
    return true;
}

void hm_renderext_pop_clip(hm_rendermgr_t* rm, const hm_clip_save_t* saved) {
    if (saved->had)
        rm->add_clip(&saved->rect);
    else
        rm->remove_clip();
}

// The field and the flag say the same thing and must change together; hm_control_renderexts_dirty,
// for one, reads the field. Neither this nor hm_control_show marks damage.
void hm_control_hide(hm_control_t* c) {
    c->hidden = 1;
    c->flags |= HM_CTL_HIDDEN;
}

void hm_control_show(hm_control_t* c) {
    c->hidden = 0;
    c->flags &= ~HM_CTL_HIDDEN;
}
