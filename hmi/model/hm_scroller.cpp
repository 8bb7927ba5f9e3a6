/*
 * Turns press, motion and release actions into scroll offsets for a table or a layer instance. A
 * press records the pointer, a motion past the threshold starts a drag and fixes its limits, and a
 * release either rests or arms a timer for coasting and the spring back. The timer callback moves
 * nothing itself but queues auto_scroll_cb through the io manager, with one step pending at a
 * time. The state field decides what an action or step may do, and last_x and last_y change
 * meaning with it: pointer position during a drag, starting offset during a spring.
 */
#include "hmi/model/hm_scroller.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_table.h"

namespace {

// Set under the mutex by scroll_trigger_cb when it queues a step, and cleared under it by
// auto_scroll_cb when that step starts.
constexpr uint32_t kQueued = 1u << 0;
constexpr uint32_t kScrollable = 1u << 6;
constexpr int kTick = 16;           // ms between coasting steps
constexpr int kSpringMs = 200;      // length of the spring back
// The test is a strict greater-than, so a move of 9 pixels is still a press and 10 start the drag.
constexpr int kDragThreshold = 9;   // pixels before a press becomes a drag
constexpr float kMinSpeed = 0.15f;  // pixels per 1/60 s below which coasting ends

bool is_table(const hm_scroller_t* s) {
    return hm_object_type(s->owner) == HM_OBJ_TABLE;
}

const char* owner_name(const hm_scroller_t* s) {
    if (is_table(s))
        return static_cast<hm_control_t*>(s->owner)->name;
    auto* li = static_cast<hm_layer_instance_t*>(s->owner);
    return li->layer ? li->layer->name : "";
}

// Sends one of the two events, chosen by the owner's type, with the owner's name as payload. A
// layer instance is addressed by that name, a table by its data key. Without an application or io
// manager the event is dropped silently.
void emit(hm_scroller_t* s, const char* table_event, const char* layer_event) {
    hm_application_t* app = s->app;
    if (!app || !app->managers || !app->managers->io)
        return;
    const char* name = owner_name(s);
    if (!name)
        name = "";
    std::string target = name;
    if (is_table(s)) {
        auto* c = static_cast<hm_control_t*>(s->owner);
        // The first call has no buffer and yields the key's length; the second fills a buffer one
        // byte longer for the terminator, which the resize then cuts off. A negative length leaves
        // the plain name as the target.
        int n = hm_create_control_data_key(c, "", nullptr, 0);
        if (n >= 0) {
            target.assign(static_cast<size_t>(n) + 1, '\0');
            hm_create_control_data_key(c, "", target.data(), target.size());
            target.resize(static_cast<size_t>(n));
            while (!target.empty() && target.back() == '.')
                target.pop_back();
        }
    }
    std::vector<char> data(name, name + strlen(name) + 1);
    _hm_event ev{is_table(s) ? table_event : layer_event, target.c_str(), "1s0 name", 0,
                 static_cast<uint32_t>(data.size()),      data.data()};
    app->managers->io->trigger_event(&ev);
}

// Axis 0 is x and axis 1 is y, as in the other helpers here. The value is clamped because offsets
// are 16 bits wide: 40000 would otherwise wrap to -25536 instead of stopping at 32767.
void write_offset(hm_scroller_t* s, int axis, int32_t value) {
    if (value < -32768)
        value = -32768;
    if (value > 32767)
        value = 32767;
    hm_datamgr_t* dm = s->app && s->app->managers ? s->app->managers->data : nullptr;
    // Without a data manager, or when it reports an error, the requested offset is written
    // directly, so that the next step still starts from the moved position.
    if (!dm || hm_dmgr_set_object_attr_int(dm, s->owner, axis ? "grd_yoffset" : "grd_xoffset",
                                           value) != 0) {
        s->requested[axis] = static_cast<int16_t>(value);
    }
}

// Where the contents are: the offset last requested, which the owner applies at its next dirty
// pass (before that its current offset may still lag behind).
const int16_t* offset(const hm_scroller_t* s) {
    return s->requested;
}

void damage_owner(hm_scroller_t* s) {
    if (is_table(s))
        hm_control_damage(static_cast<hm_control_t*>(s->owner), nullptr);
}

int32_t owner_dim(const hm_scroller_t* s, int axis) {
    return s->owner_size ? s->owner_size[axis] : 0;
}

int32_t content_dim(const hm_scroller_t* s, int axis) {
    return axis ? s->content_h : s->content_w;
}

// The lowest offset at which the contents still fill the owner; contents smaller than the owner
// rest at 0.
int32_t low_edge(const hm_scroller_t* s, int axis) {
    // An owner of 100 with contents of 300 gives -200. With contents of 80 the difference is +20,
    // which becomes 0.
    const int32_t lo = owner_dim(s, axis) - content_dim(s, axis);
    return lo < 0 ? lo : 0;
}

bool scrolls(const hm_scroller_t* s, int axis) {
    return axis ? s->vscroll != 0 : s->hscroll != 0;
}

void disarm(hm_scroller_t* s) {
    if (s->timer)
        hm_timer_set(s->timer, 0, 0);
}

void auto_scroll_cb(hm_iomgr_t*, void* arg);

// If the previous step has not run yet, no second one is queued, so slow steps do not pile up. The
// coasting and spring steps measure the time passed themselves, which makes up for skipped ticks.
int scroll_trigger_cb(hm_timer_t*, void* data, uint32_t) {
    auto* s = static_cast<hm_scroller_t*>(data);
    if (s->state == HM_SCROLL_IDLE)
        return 1;
    pthread_mutex_lock(&s->mutex);
    bool queue = !(s->flags & kQueued);
    s->flags |= kQueued;
    pthread_mutex_unlock(&s->mutex);
    if (queue && s->app && s->app->managers && s->app->managers->io)
        s->app->managers->io->trigger_callback(auto_scroll_cb, s);
    return 0;
}

// Takes over last_x and last_y as the offsets the spring starts from and coast_start as its
// starting time. The caller sets the targets spring_x and spring_y first.
void start_spring(hm_scroller_t* s, uint64_t now) {
    s->last_x = offset(s)[0];
    s->last_y = offset(s)[1];
    s->coast_start = now;
    s->state = HM_SCROLL_SPRING;
}

void auto_scroll_cb(hm_iomgr_t*, void* arg) {
    auto* s = static_cast<hm_scroller_t*>(arg);
    pthread_mutex_lock(&s->mutex);
    // Cleared before the step does its work, so a tick that arrives meanwhile can queue the next
    // one.
    s->flags &= ~kQueued;
    pthread_mutex_unlock(&s->mutex);
    // A press may have ended the coasting while this step was waiting in the queue.
    if (s->state != HM_SCROLL_COASTING && s->state != HM_SCROLL_SPRING)
        return;
    const uint64_t now = hm_snapshot_app_time(s->app);
    const uint64_t elapsed = now - s->coast_start;
    // With both directions enabled the vertical one decides whether coasting goes on; the
    // horizontal speed and sizes are not looked at.
    const int main = s->vscroll ? 1 : 0;
    const float speed = std::fabs(main ? s->vy : s->vx);
    // True when the contents are at least as large as the owner; smaller contents have nowhere to
    // coast to.
    const bool fits = content_dim(s, main) >= owner_dim(s, main);
    // The decay is the longest coasting time in milliseconds. A decay of 0 ends the coasting on
    // its first step, since the unsigned elapsed time cannot be below 0.
    const bool moving = s->state == HM_SCROLL_COASTING &&
                        elapsed < static_cast<uint64_t>(s->decay) && speed > kMinSpeed && fits;
    if (!moving && s->state != HM_SCROLL_SPRING) {
        // Past an edge: spring back; else the scroll ends here.
        bool spring = false;
        if (s->vscroll) {
            const int32_t lo = low_edge(s, 1);
            if (offset(s)[1] >= 0) {
                s->spring_y = 0;
                spring = true;
            } else if (offset(s)[1] < lo) {
                s->spring_y = static_cast<int16_t>(lo);
                spring = true;
            }
            // The axis at rest gets its present offset as target. start_spring records the same
            // value as its start, so the spring steps see no distance there and leave it alone.
            s->spring_x = offset(s)[0];
        }
        if (!spring && s->hscroll) {
            const int32_t lo = low_edge(s, 0);
            if (offset(s)[0] > 0) {
                s->spring_x = 0;
                spring = true;
            } else if (offset(s)[0] < lo) {
                s->spring_x = static_cast<int16_t>(lo);
                spring = true;
            }
            s->spring_y = offset(s)[1];
        }
        if (spring) {
            start_spring(s, now);
            return;
        }
        s->state = HM_SCROLL_IDLE;
        emit(s, "hme.table.scroll_stop", "hme.scroll.stop");
        disarm(s);
        return;
    }
    int32_t next[2] = {offset(s)[0], offset(s)[1]};
    if (s->state == HM_SCROLL_SPRING) {
        const int16_t target[2] = {s->spring_x, s->spring_y};
        const int16_t from[2] = {s->last_x, s->last_y};
        for (int axis = 0; axis < 2; ++axis) {
            // The end is noticed one step after the target was written, because this test runs
            // before the offset is moved. An axis whose start equals its target is left out, or it
            // would end the spring at once.
            if (scrolls(s, axis) && offset(s)[axis] == target[axis] && from[axis] != target[axis]) {
                s->state = HM_SCROLL_IDLE;
                emit(s, "hme.table.scroll_stop", "hme.scroll.stop");
                disarm(s);
                return;
            }
        }
        bool any = false;
        hm_modelmgr_t* mm = s->app && s->app->managers ? s->app->managers->model : nullptr;
        const hm_tween_t* ease = mm ? mm->tween_get("easein") : nullptr;
        // Capped at the spring's length, so a late step at 230 ms is computed as 200 ms and does
        // not run past the end.
        const int32_t t =
            elapsed > static_cast<uint64_t>(kSpringMs) ? kSpringMs : static_cast<int32_t>(elapsed);
        for (int axis = 0; axis < 2; ++axis) {
            if (!scrolls(s, axis) || from[axis] == target[axis])
                continue;
            any = true;
            next[axis] = static_cast<int32_t>(
                std::lround(hm_animation_tween(t, from[axis], target[axis], kSpringMs, ease)));
        }
        // There is no distance to cover, for example when coasting ended with the vertical offset
        // exactly at 0, so the scroll finishes without a move.
        if (!any) {
            s->state = HM_SCROLL_IDLE;
            emit(s, "hme.table.scroll_stop", "hme.scroll.stop");
            disarm(s);
            return;
        }
    } else {
        // Elapsed time in units of 1/60 s, at least 1. A 40 ms gap gives 2.4, so a velocity of 12
        // moves the offset by 28 after truncation, while friction counts 2 whole units: 0.95
        // squared, or 0.9025.
        double n = static_cast<double>(now - s->last_time) * 0.06;
        if (n < 1)
            n = 1;
        const float v[2] = {s->vx, s->vy};
        for (int axis = 0; axis < 2; ++axis) {
            if (scrolls(s, axis))
                next[axis] = offset(s)[axis] + static_cast<int32_t>(v[axis] * n);
        }
        const float f = std::pow(s->friction, static_cast<float>(static_cast<int>(n)));
        s->vx *= f;
        s->vy *= f;
        const int32_t lim_lo[2] = {s->min_x, s->min_y}, lim_hi[2] = {s->max_x, s->max_y};
        for (int axis = 0; axis < 2; ++axis) {
            if (!scrolls(s, axis))
                continue;
            // Crossing a limit holds the contents there and starts the spring to the real edge.
            // With an owner of 100, contents of 300 and a bounce of 40 they stop at 40 or -240,
            // then spring to 0 or -200.
            if (next[axis] > lim_hi[axis] || next[axis] < lim_lo[axis]) {
                const bool high = next[axis] > lim_hi[axis];
                next[axis] = high ? lim_hi[axis] : lim_lo[axis];
                const int32_t target = high ? 0 : low_edge(s, axis);
                s->state = HM_SCROLL_SPRING;
                s->coast_start = now;
                if (axis) {
                    s->last_y = static_cast<int16_t>(next[1]);
                    s->spring_y = static_cast<int16_t>(target);
                    s->last_x = static_cast<int16_t>(next[0]);
                    s->spring_x = static_cast<int16_t>(next[0]);
                } else {
                    s->last_x = static_cast<int16_t>(next[0]);
                    s->spring_x = static_cast<int16_t>(target);
                    s->last_y = static_cast<int16_t>(next[1]);
                    s->spring_y = static_cast<int16_t>(next[1]);
                }
            }
        }
    }
    bool wrote = false;
    for (int axis = 0; axis < 2; ++axis) {
        if (!scrolls(s, axis))
            continue;
        // Also reached when the state has just become the spring, so the contents are placed at
        // the limit before they start back.
        write_offset(s, axis, next[axis]);
        wrote = true;
    }
    if (wrote)
        damage_owner(s);
    s->last_time = now;
}

// The scroller of the action's context: the table's, or the layer instance's.
hm_scroller_t* context_scroller(hm_action_context_t* ctx, const char* what) {
    if (!ctx || (!ctx->control && !ctx->instance)) {
        hme_app_log(ctx ? ctx->app : nullptr, 0, "%s with no control/layer/context (%p)", what,
                    static_cast<void*>(ctx));
        return nullptr;
    }
    hm_scroller_t* s = nullptr;
    void* owner = nullptr;
    // A table in the context takes precedence: if it has no scroller the result is null, even when
    // the layer instance has one.
    if (hm_table_t* t = hm_table_of(ctx->control)) {
        s = t->scroller;
        owner = t;
    } else if (ctx->instance) {
        s = static_cast<hm_scroller_t*>(ctx->instance->scroller);
        owner = ctx->instance;
    }
    if (!s)
        hme_app_log(ctx->app, 0, "No Scroll Info allocated (%p)", owner);
    return s;
}

// The pointer position of the event (its x and y).
bool pointer(hm_action_context_t* ctx, int16_t* x, int16_t* y) {
    _hm_event* ev = ctx->event;
    // The packed pointer event needs at least 20 bytes. On failure x and y keep what the caller
    // put there, which the release action relies on.
    if (!ev || !ev->data || ev->size < 20)
        return false;
    hm_pointer_event_t p{};
    hm_pointer_event_unpack(static_cast<const unsigned char*>(ev->data), &p);
    *x = p.x;
    *y = p.y;
    return true;
}

// Starts a press, or stops a coasting scroll and then starts one. During a spring or a drag the
// press changes nothing. The timer is created on the first press and kept, but stays unarmed until
// a release.
int action_scroller_press(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_scroller_t* s = context_scroller(ctx, "scroller_press");
    if (!s)
        return 0;
    if (!s->timer && s->app && s->app->managers && s->app->managers->timer)
        s->timer = hm_timer_create(s->app->managers->timer, scroll_trigger_cb, nullptr, s);
    int16_t x = 0, y = 0;
    pointer(ctx, &x, &y);
    switch (s->state) {
        case HM_SCROLL_COASTING:
            emit(s, "hme.table.scroll_cancel", "hme.scroll.cancel");
            // The velocity is zeroed because the drag blends part of the old value into the new
            // one.
            s->vx = s->vy = 0;
            disarm(s);
            [[fallthrough]];
        case HM_SCROLL_IDLE:
        case HM_SCROLL_PRESSED1:
        case HM_SCROLL_PRESSED:
            s->state = HM_SCROLL_PRESSED;
            s->last_time = hm_snapshot_app_time(s->app);
            s->last_x = x;
            s->last_y = y;
            break;
        default:
            break;
    }
    return 0;
}

// The motion that passes the threshold starts the drag but moves nothing, and its position becomes
// the reference, so the contents do not jump by the threshold. Later motions shift the contents by
// the distance since the previous one. In other states the motion is ignored.
int action_scroller_motion(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_scroller_t* s = context_scroller(ctx, "scroller_motion");
    if (!s)
        return 0;
    int16_t x = 0, y = 0;
    if (!pointer(ctx, &x, &y))
        return 0;
    const uint64_t now = hm_snapshot_app_time(s->app);
    const int16_t pos[2] = {x, y};
    const int16_t last[2] = {s->last_x, s->last_y};
    if (s->state == HM_SCROLL_PRESSED1 || s->state == HM_SCROLL_PRESSED) {
        bool drag = false;
        // Disabled directions do not count, so a list that scrolls vertically is not dragged by a
        // sideways move of 30 pixels.
        for (int axis = 0; axis < 2; ++axis)
            drag = drag || (scrolls(s, axis) && std::abs(pos[axis] - last[axis]) > kDragThreshold);
        if (!drag)
            return 0;
        s->state = HM_SCROLL_DRAGGING;
        // The time stays the press's: the first drag step's velocity spans the whole wait.
        s->last_x = x;
        s->last_y = y;
        emit(s, "hme.table.drag_start", "hme.drag.start");
        int32_t mins[2], maxs[2];
        for (int axis = 0; axis < 2; ++axis) {
            // These limits hold for the drag and for the coasting after it. An owner of 100,
            // contents of 300 and a bounce of 40 give -240 to 40; contents smaller than the owner
            // give 0 to 40.
            maxs[axis] = s->bounce;
            mins[axis] = content_dim(s, axis) < owner_dim(s, axis)
                             ? 0
                             : owner_dim(s, axis) - content_dim(s, axis) - s->bounce;
        }
        if (s->hscroll) {
            s->min_x = mins[0];
            s->max_x = maxs[0];
        }
        if (s->vscroll) {
            s->min_y = mins[1];
            s->max_y = maxs[1];
        }
        return 0;
    }
    if (s->state != HM_SCROLL_DRAGGING)
        return 0;
    float dt = static_cast<float>(now - s->last_time) * 0.06f;
    // The lower bound of 1 also keeps two motions in the same millisecond from dividing by zero.
    if (dt < 1)
        dt = 1;
    s->last_time = now;
    bool moved = false;
    const int32_t lo[2] = {s->min_x, s->min_y}, hi[2] = {s->max_x, s->max_y};
    float* vel[2] = {&s->vx, &s->vy};
    for (int axis = 0; axis < 2; ++axis) {
        if (!scrolls(s, axis))
            continue;
        // The velocity takes four fifths of the new speed and one fifth of the old, which evens
        // out jitter. For 12 pixels in 32 ms dt is 1.92 and the new speed 6.25, so from rest the
        // velocity becomes 5.
        const int d = pos[axis] - last[axis];
        *vel[axis] = 0.8f * static_cast<float>(d) / dt + 0.2f * *vel[axis];
        int32_t off = offset(s)[axis] + d;
        if (off < lo[axis])
            off = lo[axis];
        if (off > hi[axis])
            off = hi[axis];
        write_offset(s, axis, off);
        moved = moved || d != 0;
    }
    s->last_x = x;
    s->last_y = y;
    if (moved)
        damage_owner(s);
    return 0;
}

// A press that never became a drag ends without an event. A drag reports its stop and then either
// rests at once or arms the timer for the steps in auto_scroll_cb.
int action_scroller_release(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_scroller_t* s = context_scroller(ctx, "scroller_release");
    if (!s)
        return 0;
    if (s->state == HM_SCROLL_PRESSED1 || s->state == HM_SCROLL_PRESSED) {
        s->state = HM_SCROLL_IDLE;
        return 0;
    }
    if (s->state != HM_SCROLL_DRAGGING)
        return 0;
    s->state = HM_SCROLL_COASTING;
    emit(s, "hme.table.drag_stop", "hme.drag.stop");
    const uint64_t now = hm_snapshot_app_time(s->app);
    // Preset with the last motion's position, so an event without pointer data counts as a release
    // at that place.
    int16_t x = s->last_x, y = s->last_y;
    pointer(ctx, &x, &y);
    const int16_t pos[2] = {x, y}, last[2] = {s->last_x, s->last_y};
    // A pointer that stood still for more than 200 ms, within 2 pixels on the scrolled axes, puts
    // the contents down instead of throwing them.
    bool rested = now - s->last_time > 200;
    // Without a bounce the drag limits are the edges themselves, so there is nothing to spring
    // back from.
    bool inside = s->bounce == 0;
    for (int axis = 0; axis < 2; ++axis) {
        if (!scrolls(s, axis))
            continue;
        rested = rested && std::abs(pos[axis] - last[axis]) <= 2;
        const int32_t lo = low_edge(s, axis);
        inside = inside || (offset(s)[axis] <= 0 && offset(s)[axis] >= lo);
    }
    // Ends without a scroll start or stop event. Otherwise the timer has to run even for a pointer
    // at rest, because it is a coasting step that starts the spring.
    if (rested && inside) {
        s->state = HM_SCROLL_IDLE;
        return 0;
    }
    emit(s, "hme.table.scroll_start", "hme.scroll.start");
    s->coast_start = s->last_time = now;
    if (s->timer)
        hm_timer_set(s->timer, kTick, kTick);
    return 0;
}

}  // namespace

// The offset and size arrays are borrowed and must stay valid as long as the scroller; the
// argument map is freed with it. calloc leaves the state idle, the timer unset and the decay 0.
// Friction gets its default before the parsing so that an argument can override it.
hm_scroller_t* hm_scroller_create(hm_application_t* app, void* owner, int16_t* current,
                                  int16_t* requested, int16_t* owner_size, hm_arg_map_t* args) {
    auto* s = static_cast<hm_scroller_t*>(calloc(1, sizeof(hm_scroller_t)));
    if (!s)
        return nullptr;
    pthread_mutex_init(&s->mutex, nullptr);
    s->app = app;
    s->owner = owner;
    s->current = current;
    s->requested = requested;
    s->owner_size = owner_size;
    s->friction = 0.95f;
    s->args = args;
    hm_scroller_parse_args(s);
    return s;
}

void hm_scroller_free(hm_scroller_t* s) {
    if (!s)
        return;
    // The timer goes first, since its callback uses the mutex and the scroller itself.
    if (s->timer)
        hm_timer_destroy(s->timer);
    hm_arg_map_destroy(s->args, hm_arg_map_cb_free, nullptr);
    pthread_mutex_destroy(&s->mutex);
    free(s);
}

// May be called again: settings that the arguments do not name keep their values.
void hm_scroller_parse_args(hm_scroller_t* s) {
    if (!s)
        return;
    if (hm_object_type(s->owner) == HM_OBJ_LAYER_INSTANCE) {
        // A layer instance scrolls over its layer's viewport (what its controls cover).
        auto* li = static_cast<hm_layer_instance_t*>(s->owner);
        if (li->layer) {
            // x2 is the last covered pixel, so 799 means a width of 800. The contents are measured
            // from 0, not from the viewport's left edge.
            s->content_w = li->layer->viewport.x2 + 1;
            s->content_h = li->layer->viewport.y2 + 1;
        }
    }
    if (!s->args)
        return;
    static const hm_arg_desc_t table[] = {
        {0, "scrollable", "4s1"}, {1, "bounce", "4s1"},  {2, "decay", "4s1"},
        {3, "vscroll", "4s1"},    {4, "hscroll", "4s1"}, {5, "friction", "4s1"},
        {0, nullptr, nullptr},
    };
    const void* object = hm_object_type(s->owner) == HM_OBJ_TABLE ? s->owner : nullptr;
    hm_parse_context_t pc{s->app, object};
    hm_argmap_parse(
        &pc, s->args, HM_ARGS_PLAIN | HM_ARGS_REFS, table,
        [](uint32_t index, void* value, void* data) {
            auto* sc = static_cast<hm_scroller_t*>(data);
            int32_t v = *static_cast<int32_t*>(value);
            switch (index) {
                case 0:
                    if (v)
                        sc->flags |= kScrollable;
                    else
                        sc->flags &= ~kScrollable;
                    break;
                case 1:
                    sc->bounce = v < 0 ? 0 : v;
                    break;
                case 2:
                    sc->decay = v < 0 ? 0 : v;
                    break;
                case 3:
                    sc->vscroll = v;
                    break;
                case 4:
                    sc->hscroll = v;
                    break;
                case 5: {
                    // Half the percentage is taken from 1: 0 gives 1.0 and no slowing, 10 gives
                    // the default 0.95 and 100 gives 0.5. The clamp keeps the factor in that
                    // range, so friction cannot speed the contents up.
                    int32_t f = v < 0 ? 0 : (v > 100 ? 100 : v);
                    sc->friction = 1.0f - static_cast<float>(f) / 100.0f / 2.0f;
                    break;
                }
                default:
                    break;
            }
        },
        s);
}

void hm_scroller_add_actions(hm_application_t* app) {
    if (!app || !app->managers || !app->managers->action)
        return;
    hm_actionmgr_t* am = app->managers->action;
    am->add_action("hma.table.press", action_scroller_press, nullptr);
    am->add_action("hma.table.release", action_scroller_release, nullptr);
    am->add_action("hma.table.motion", action_scroller_motion, nullptr);
    // Shares the release handler: whichever of the two comes second finds no press or drag left
    // and does nothing.
    am->add_action("hma.table.outbound", action_scroller_release, nullptr);
}

// The type is checked before the cast, so other objects, tables included, give null.
hm_scroller_t* hm_layer_instance_scroller(const void* instance) {
    return hm_object_type(instance) == HM_OBJ_LAYER_INSTANCE
               ? static_cast<hm_scroller_t*>(
                     static_cast<const hm_layer_instance_t*>(instance)->scroller)
               : nullptr;
}
