/*
 * Builds and frees animation records and plays them as an engine plug-in. animate_init registers
 * four actions and creates a timer; hma.animate turns an animation into an instance in the running
 * map and arms the timer. On a tick, on_tick takes one time snapshot and step_instance moves the
 * instances on, writing tweened values into data variables, until end_instance queues a complete
 * or stop event and deletes the instance. The shared anim_state holds the map, the timer and the
 * current time; its mutex must be held, and st->now refreshed, before an instance is stepped,
 * changed or ended.
 */
#include "hmi/hm_animation.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"

// Takes over the three texts at once: on failure they are freed here, so the caller must not free
// them in either case.
hm_animation_t* hm_animation_create(hm_application_t* app, char* name, int32_t fps, char* duration,
                                    char* iterations, uint32_t flags) {
    auto* a = static_cast<hm_animation_t*>(calloc(1, sizeof(hm_animation_t)));
    if (!a) {
        hme_app_log(app, 0, "Unable to allocate animation: name=%s errno=%d", name ? name : "",
                    errno);
        free(name);
        free(duration);
        free(iterations);
        return nullptr;
    }
    a->name = name;
    // Raised to 1 to keep the division below valid. The period is cut to whole milliseconds: 60
    // fps gives 1000 / 60 = 16 ms.
    a->fps = fps < 1 ? 1 : fps;
    a->period = 1000 / a->fps;
    a->duration = duration;
    a->iterations = iterations;
    a->flags = flags;
    return a;
}

// The key is copied, so the caller keeps its own text. The other texts start out null, which eval
// reads as 0 and tween_of as "linear".
hm_animation_task_t* hm_animation_task_create(hm_application_t* app, const char* key,
                                              uint32_t kind) {
    auto* t = static_cast<hm_animation_task_t*>(calloc(1, sizeof(hm_animation_task_t)));
    char* copy = (t && key) ? strdup(key) : nullptr;
    if (!t || (key && !copy)) {
        hme_app_log(app, 0, "Unable to allocate animation task: key=%s errno=%d", key ? key : "",
                    errno);
        free(t);
        return nullptr;
    }
    t->kind = kind;
    t->key = copy;
    return t;
}

// The kind is the index into the three lists, hence the range check. Once listed, the task is
// freed by hm_animation_free.
int hm_animation_add_task(hm_animation_t* a, hm_animation_task_t* t) {
    if (!a || !t || t->kind > HM_ANIM_END)
        return -1;
    hm_darray*& list = a->tasks[t->kind];
    if (!list)
        list = hm_darray_create(sizeof(hm_animation_task_t*), 2, nullptr);
    return list ? hm_darray_add(list, &t, -1) : -1;
}

void hm_animation_task_free(hm_animation_task_t* t) {
    if (!t)
        return;
    // The tween is not freed with the texts: tween_of gets it from the model manager and merely
    // caches it in the task.
    for (char* s : {t->key, t->from, t->to, t->todelta, t->offset, t->duration, t->format, t->rate})
        free(s);
    free(t);
}

// No instance may still point at the animation here, because its step records refer to the tasks
// freed below.
void hm_animation_free(hm_animation_t* a) {
    if (!a)
        return;
    for (hm_darray* list : a->tasks) {
        for (int32_t i = 0; i < hm_darray_size(list); ++i)
            hm_animation_task_free(*static_cast<hm_animation_task_t**>(hm_darray_item(list, i)));
        hm_darray_free(list);
    }
    free(a->duration);
    free(a->iterations);
    free(a->name);
    free(a);
}

// ------------------------------------------------------------------------------------------------
// The "animate" plug-in

namespace {

// Run state of one task, kept outside the task because instances with different ids can play the
// same animation at the same time.
struct step_rec {
    uint32_t flags;  // bit 0 finished, bit 1 start and end values computed
    float from, to, offset, duration;
    hm_animation_task_t* task;
};

struct anim_state;

struct instance {
    hm_animation_t* anim;
    anim_state* st;
    hm_application_t* app;
    hm_model_context_t ctx;
    // Null when the instance was started without an id; its key in the running map is then the
    // animation's name.
    char* id;
    // Application times in ms. start moves on resume and on each repeat, so it marks the current
    // stretch of running.
    uint64_t start, end, next;
    // elapsed is paused_offset plus the time since start. frame counts from 1, and frame_base is
    // its value at the last resume, so that due times are counted from the new start.
    int32_t elapsed, paused_offset, frame, frame_base, duration, iterations;
    uint32_t paused;
    std::vector<step_rec> recs[3];
    char* target;
};

struct anim_state {
    hm_application_t* app;
    hm_datamgr_t* dm;
    hm_string_map* running;
    std::recursive_mutex mutex;
    hm_timer_t* timer;
    // Taken once per tick or action, so instances stepped in the same tick work with the same
    // time.
    uint64_t now;
    int32_t tick;
    uint32_t quit;
    bool active;
    // Both "hme.quit" and animate_fini call cleanup; this lets only the first call do the work.
    bool cleaned;
};

const void* ctx_object(const instance* in) {
    if (in->ctx.control)
        return in->ctx.control;
    if (in->ctx.instance)
        return in->ctx.instance;
    if (in->ctx.layer)
        return in->ctx.layer;
    return in->ctx.screen;
}

// A value text: "$..." names a variable (its value as a float, 0 when missing); anything else
// is a decimal number; no text is 0.
float eval(const instance* in, const char* text) {
    if (!text)
        return 0.0f;
    if (text[0] != '$')
        return strtof(text, nullptr);
    hm_datamgr_t* dm = in->st->dm;
    char* key = resolve_data_key(in->app, ctx_object(in), in->ctx.layer, text);
    float v = 0.0f;
    const char* fmt = dm->get_format(key);
    void* value = fmt ? dm->get_data(key, nullptr) : nullptr;
    if (!value || hm_format_make_float(fmt, value, &v) != 0)
        v = 0.0f;
    // resolve_data_key can hand back the text it was given; any other pointer is ours to free.
    if (key != text)
        free(key);
    return v;
}

// Writes a float (text null) or a text into the task's variable in that variable's format.
void write_value(instance* in, const hm_animation_task_t* task, const float* f, const char* text) {
    hm_datamgr_t* dm = in->st->dm;
    char* key = resolve_data_key(in->app, ctx_object(in), in->ctx.layer, task->key);
    const char* fmt = key ? dm->get_format(key) : nullptr;
    if (fmt) {
        // Copied first, so that the conversions and set_data below do not depend on a pointer
        // owned by the data manager.
        std::string format = fmt;
        void* v = nullptr;
        if (!text) {
            v = hm_format_type_to_type("4f1", format.c_str(), f);
            if (!v)
                hme_app_log(in->app, 1, "Can't allocate animation data");
        } else if (text[0] == '$' && text[1] == '{') {
            void* src = nullptr;
            int copied = coerce_data_key_into_formatted_value(in->app, ctx_object(in),
                                                              format.c_str(), text, &src, nullptr);
            if (src && copied) {
                v = src;  // a converted copy, ours to hand on
            } else if (src) {
                // Without the copied flag the bytes still belong to the source variable. set_data
                // gets the free policy, so it needs a copy of its own; the size is at least 1
                // because malloc(0) may return null.
                int32_t n = hm_format_calculate_size(format.c_str(), src);
                v = malloc(n > 0 ? static_cast<size_t>(n) : 1);
                if (v)
                    memcpy(v, src, n > 0 ? static_cast<size_t>(n) : 0);
            }
        } else {
            v = hm_format_str_to_type(format.c_str(), text);
        }
        // On success the data manager owns the buffer; on failure it is still ours.
        if (v && dm->set_data(key, v, HM_DATA_POLICY_FREE, nullptr) != 0)
            free(v);
    }
    if (key != task->key)
        free(key);
}

// Without a from text the run starts at the variable's present value, and without a to text it
// ends at start plus todelta. With the variable at 40 and todelta "10" the values run from 40 to
// 50.
void compute_values(instance* in, step_rec* r) {
    const hm_animation_task_t* t = r->task;
    r->from = t->from ? eval(in, t->from) : eval(in, t->key);
    r->to = t->to ? eval(in, t->to) : r->from + eval(in, t->todelta);
    r->flags |= 2u;
}

// Looked up once and kept in the task. A rate the model manager does not know falls back to
// "linear"; the result is null only if that is unknown too.
hm_tween_t* tween_of(instance* in, hm_animation_task_t* t) {
    if (!t->tween) {
        hm_modelmgr_t* mm = in->app->managers->model;
        t->tween = t->rate ? mm->tween_get(t->rate) : nullptr;
        if (!t->tween)
            t->tween = mm->tween_get("linear");
    }
    return t->tween;
}

// Runs at the start and again before each repeat, because offsets, durations and end values may
// name variables that have changed since.
void setup_run(instance* in) {
    float longest = 0.0f;
    for (int k = 0; k < 3; ++k) {
        hm_darray* list = in->anim->tasks[k];
        float len = 0.0f;
        for (int32_t i = 0; i < hm_darray_size(list); ++i) {
            step_rec& r = in->recs[k][static_cast<size_t>(i)];
            // Filled in on the first run only: act_animate then sorts the step records by offset,
            // so on a repeat index i no longer matches the task list.
            if (!r.task)
                r.task = *static_cast<hm_animation_task_t**>(hm_darray_item(list, i));
            r.offset = eval(in, r.task->offset);
            r.duration = eval(in, r.task->duration);
            r.flags &= ~3u;
            // A task with an offset and a duration waits until step_instance reaches it, and so
            // starts from the value its variable has then.
            if (r.offset == 0.0f || r.duration == 0.0f)
                compute_values(in, &r);
            if (r.offset + r.duration > len)
                len = r.offset + r.duration;
        }
        if (len > longest)
            longest = len;
    }
    // The animation's own duration replaces the longest task end, even when shorter. With a task
    // at offset 200 lasting 300 the run takes 500 ms; a duration of "300" ends it at 300, and that
    // task jumps to its end value.
    in->duration = static_cast<int32_t>(longest);
    if (in->anim->duration)
        in->duration = static_cast<int32_t>(eval(in, in->anim->duration));
}

// Start and end tasks are written together as texts, without tween or offset. A to text wins over
// todelta, and a task with neither writes nothing.
void write_edge_tasks(instance* in, int kind) {
    for (step_rec& r : in->recs[kind]) {
        const char* text = r.task->to ? r.task->to : r.task->todelta;
        if (text)
            write_value(in, r.task, nullptr, text);
    }
}

enum end_kind { END_SILENT, END_COMPLETED, END_STOPPED };

// Deletes the instance, so the caller must not use it afterwards. END_SILENT skips the variables,
// the log and the event; it serves a restart under the same key.
void end_instance(anim_state* st, instance* in, end_kind how) {
    hm_application_t* app = st->app;
    const char* name = in->anim->name ? in->anim->name : "";
    if (how != END_SILENT) {
        const char* prefix = how == END_COMPLETED ? "hme.animate.complete." : "hme.animate.stop.";
        std::string event = std::string(prefix) + name;
        uint64_t ran = st->now - in->start;
        hm_datamgr_t* dm = st->dm;
        dm->set_data("grd.animation.name", strdup(name), HM_DATA_POLICY_FREE, nullptr);
        auto* frames = static_cast<int32_t*>(malloc(4));
        auto* duration = static_cast<int32_t*>(malloc(4));
        if (frames && duration) {
            *frames = in->frame;
            *duration = static_cast<int32_t>(ran);
            if (dm->set_data("grd.animation.frames", frames, HM_DATA_POLICY_FREE, nullptr) != 0)
                free(frames);
            if (dm->set_data("grd.animation.duration", duration, HM_DATA_POLICY_FREE, nullptr) != 0)
                free(duration);
        } else {
            free(frames);
            free(duration);
        }
        // An instance that ends within its first millisecond has no rate to report.
        double fps = ran ? in->frame * 1000.0 / static_cast<double>(ran) : 0.0;
        hme_app_log(app, 5, "Animation Time: %lld/%d (%.2f fps) Frames: %d/%d",
                    static_cast<long long>(ran), static_cast<int>(in->anim->expected), fps,
                    in->frame, static_cast<int>(in->anim->expected));
        hme_app_log(app, 4,
                    how == END_COMPLETED ? "Animation Completed: [%s]->[%s%s]"
                                         : "Animation Stopped: [%s]->[%s%s]",
                    name, prefix, name);
        const char* key = in->id ? in->id : name;
        // The event borrows the texts, so it is queued before in->id and in->target are freed
        // below. Its size counts the closing zero of the id.
        _hm_event ev{event.c_str(),
                     in->target && *in->target ? in->target : nullptr,
                     "1s0 id",
                     0,
                     static_cast<uint32_t>(strlen(key) + 1),
                     const_cast<char*>(key)};
        app->managers->io->queue_event(&ev);
    }
    // Done while the key text still exists. all_running skips entries whose value is null.
    hm_string_map_set(st->running, in->id ? in->id : name, nullptr);
    free(in->id);
    free(in->target);
    // name points into the animation, so the application is called with it before the record
    // itself is freed.
    if (in->anim->flags & HM_ANIM_AUTO_DESTROY) {
        hm_application_free_animation(app, name);
        hm_animation_free(in->anim);
    }
    delete in;
}

// Steps one instance; false when it ended.
bool step_instance(anim_state* st, instance* in) {
    uint64_t now = st->now;
    // Ticks follow the application's frame rate, steps the animation's. With 16 ms ticks and a 33
    // ms period the first step falls on the tick at 48 ms.
    if (in->paused || now < in->next)
        return true;
    in->elapsed = in->paused_offset + static_cast<int32_t>(now - in->start);
    // Decided before the tasks are stepped, so that the last step writes exact end values instead
    // of a tweened one.
    bool done = now >= in->end;
    // Start tasks are written with the first step of a run, not when the action starts it; a
    // repeat sets frame back to 1 and so writes them again.
    if (in->frame == 1)
        write_edge_tasks(in, HM_ANIM_START);
    for (step_rec& r : in->recs[HM_ANIM_STEP]) {
        if ((r.flags & 1u) || static_cast<float>(in->elapsed) < r.offset)
            continue;
        if (!(r.flags & 2u))
            compute_values(in, &r);
        hm_tween_t* tw = tween_of(in, r.task);
        if (!tw)
            continue;
        int32_t off = static_cast<int32_t>(r.offset), dur = static_cast<int32_t>(r.duration);
        // With offset 200, duration 300 and 350 ms elapsed, the tween is asked for position 150 of
        // 300. From 500 ms on, the end value is written once and the task is marked finished.
        if (!done && static_cast<float>(in->elapsed) < r.offset + r.duration) {
            float v = hm_animation_tween(in->elapsed - off, r.from, r.to, dur, tw);
            write_value(in, r.task, &v, nullptr);
        } else {
            // Without a duration the to text itself is written, so a variable that is not a number
            // can be set as well.
            if (dur == 0 && r.task->to)
                write_value(in, r.task, nullptr, r.task->to);
            else
                write_value(in, r.task, &r.to, nullptr);
            r.flags |= 1u;
        }
    }
    if (done) {
        write_edge_tasks(in, HM_ANIM_END);
        // iterations counts the runs left including this one: 3 gives two repeats, while 1 or less
        // ends here.
        if (in->iterations > 1) {
            --in->iterations;
            in->start = now;
            in->paused_offset = 0;
            in->frame_base = 0;
            in->frame = 1;
            setup_run(in);
            in->end = now + static_cast<uint64_t>(in->duration > 0 ? in->duration : 0);
            in->next = in->start + static_cast<uint64_t>(in->anim->period) *
                                       static_cast<uint64_t>(in->frame - in->frame_base);
            return true;
        }
    }
    ++in->frame;
    if (done) {
        end_instance(st, in, END_COMPLETED);
        return false;
    }
    // Counted from start and not from now, so one late tick does not push back the frames after
    // it.
    in->next = in->start + static_cast<uint64_t>(in->anim->period) *
                               static_cast<uint64_t>(in->frame - in->frame_base);
    return true;
}

// Returns a copy of the pointers, because ending an instance changes the map while the caller is
// still looping.
std::vector<instance*> all_running(anim_state* st) {
    std::vector<instance*> out;
    for (int32_t i = 0; st->running && i < st->running->count; ++i) {
        if (st->running->entries[i].value)
            out.push_back(static_cast<instance*>(st->running->entries[i].value));
    }
    return out;
}

int on_tick(hm_timer_t*, void* data, uint32_t) {
    auto* st = static_cast<anim_state*>(data);
    std::lock_guard<std::recursive_mutex> l(st->mutex);
    std::vector<instance*> list = all_running(st);
    if (st->quit || list.empty())
        return 1;
    st->now = hm_snapshot_app_time(st->app);
    // The writes of one tick go between hold and release. Nothing in between may return early, or
    // the release would be skipped.
    st->dm->hold_listener();
    for (instance* in : list)
        step_instance(st, in);
    st->dm->release_listener();
    return 0;
}

struct anim_args {
    std::vector<std::string> names;
    std::string id;
};

void parse_args(hm_action_context_t* ctx, hm_arg_map_t* args, anim_args* out) {
    static const hm_arg_desc_t table[] = {
        {0, "name", "1s0"}, {1, "id", "1s0"}, {0, nullptr, nullptr}};
    hm_parse_context_t pc{ctx->app, ctx->control ? static_cast<const void*>(ctx->control)
                                                 : static_cast<const void*>(ctx->layer)};
    hm_argmap_parse(
        &pc, args, 7, table,
        [](uint32_t index, void* value, void* data) {
            auto* a = static_cast<anim_args*>(data);
            const char* v = static_cast<const char*>(value);
            // An empty argument counts as not given. Several names are collected in order, while a
            // later id replaces an earlier one.
            if (!v || !*v)
                return;
            if (index == 0)
                a->names.emplace_back(v);
            else
                a->id = v;
        },
        out);
}

// Plays the first of the given names that the application knows. An unknown name or an animation
// without tasks is ignored, and the action still returns 0.
int act_animate(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void* user) {
    auto* st = static_cast<anim_state*>(user);
    anim_args a;
    parse_args(ctx, args, &a);
    hm_animation_t* anim = nullptr;
    for (const std::string& n : a.names) {
        anim = static_cast<hm_animation_t*>(hm_application_find_animation(ctx->app, n.c_str()));
        if (anim)
            break;
    }
    if (!anim || (!hm_darray_size(anim->tasks[0]) && !hm_darray_size(anim->tasks[1]) &&
                  !hm_darray_size(anim->tasks[2]))) {
        return 0;
    }
    std::string key = a.id.empty() ? std::string(anim->name ? anim->name : "") : a.id;
    std::lock_guard<std::recursive_mutex> l(st->mutex);
    st->now = hm_snapshot_app_time(st->app);
    // A second start under the same key replaces the running instance. If ending that one
    // destroyed its animation, anim may be the record just freed, so nothing new is started. The
    // flag is read first because old is gone after the call.
    if (auto* old = static_cast<instance*>(hm_string_map_get(st->running, key.c_str()))) {
        bool destroyed = (old->anim->flags & HM_ANIM_AUTO_DESTROY) != 0;
        end_instance(st, old, END_SILENT);
        if (destroyed)
            return 0;
    }
    auto* in = new (std::nothrow) instance{};
    if (!in)
        return 0;
    in->anim = anim;
    in->st = st;
    in->app = ctx->app;
    void* object = ctx->control    ? static_cast<void*>(ctx->control)
                   : ctx->instance ? static_cast<void*>(ctx->instance)
                   : ctx->layer    ? static_cast<void*>(ctx->layer)
                   : ctx->screen   ? static_cast<void*>(ctx->screen)
                                   : static_cast<void*>(ctx->app);
    hm_assign_model_context(object, &in->ctx);
    if (!in->ctx.app)
        in->ctx.app = ctx->app;
    in->id = a.id.empty() ? nullptr : strdup(a.id.c_str());
    in->start = st->now;
    in->frame = 1;
    in->target = hm_model_context_to_fqn(&in->ctx, nullptr, 0);
    // setup_run indexes these records by task, so they must have their full size before it is
    // called.
    for (int k = 0; k < 3; ++k)
        in->recs[k].assign(static_cast<size_t>(hm_darray_size(anim->tasks[k])), step_rec{});
    setup_run(in);
    // Sorted after setup_run, which works out the offsets. The stable sort leaves tasks with equal
    // offsets in their listed order, so a later one writes last.
    std::stable_sort(in->recs[1].begin(), in->recs[1].end(),
                     [](const step_rec& x, const step_rec& y) {
                         return static_cast<int32_t>(x.offset - y.offset) < 0;
                     });
    in->iterations = anim->iterations ? static_cast<int32_t>(eval(in, anim->iterations)) : 1;
    in->end = in->start + static_cast<uint64_t>(in->duration > 0 ? in->duration : 0);
    in->next = in->start + static_cast<uint64_t>(anim->period);
    hm_string_map_set(st->running, key.c_str(), in);
    hme_app_log(ctx->app, 4, "Animation Start: [%s]", anim->name ? anim->name : "");
    // Armed at every start, because on_tick returns 1 once nothing is running.
    hm_timer_set(st->timer, static_cast<uint32_t>(st->tick), static_cast<uint32_t>(st->tick));
    return 0;
}

enum select_op { OP_STOP, OP_PAUSE, OP_RESUME };

// Pausing 400 ms into a 1000 ms run stores 400 in paused_offset; resuming sets the end 600 ms
// ahead, and elapsed goes on from 400. Pausing twice or resuming a running instance does nothing.
void apply(anim_state* st, instance* in, select_op op) {
    if (op == OP_STOP) {
        end_instance(st, in, END_STOPPED);
    } else if (op == OP_PAUSE && !in->paused) {
        in->paused_offset += static_cast<int32_t>(st->now - in->start);
        in->elapsed = in->paused_offset;
        in->paused = 1;
    } else if (op == OP_RESUME && in->paused) {
        in->start = st->now;
        in->end = st->now + static_cast<uint64_t>(in->duration - in->paused_offset);
        in->frame_base = in->frame;
        in->paused = 0;
        in->next = st->now + static_cast<uint64_t>(in->anim->period);
    }
}

// A matching id settles it and the names are not looked at. Otherwise each name is used as a key,
// which finds instances started without an id.
int act_select(hm_action_context_t* ctx, hm_arg_map_t* args, anim_state* st, select_op op) {
    anim_args a;
    parse_args(ctx, args, &a);
    std::lock_guard<std::recursive_mutex> l(st->mutex);
    st->now = hm_snapshot_app_time(st->app);
    if (!a.id.empty()) {
        if (auto* in = static_cast<instance*>(hm_string_map_get(st->running, a.id.c_str()))) {
            apply(st, in, op);
            return 0;
        }
    }
    for (const std::string& n : a.names) {
        if (auto* in = static_cast<instance*>(hm_string_map_get(st->running, n.c_str())))
            apply(st, in, op);
    }
    return 0;
}

int act_stop(hm_action_context_t* c, const char*, hm_arg_map_t* a, void* u) {
    return act_select(c, a, static_cast<anim_state*>(u), OP_STOP);
}
int act_pause(hm_action_context_t* c, const char*, hm_arg_map_t* a, void* u) {
    return act_select(c, a, static_cast<anim_state*>(u), OP_PAUSE);
}
int act_resume(hm_action_context_t* c, const char*, hm_arg_map_t* a, void* u) {
    return act_select(c, a, static_cast<anim_state*>(u), OP_RESUME);
}

// In the order of the handlers array in animate_init, which pairs the two by index.
const char* const kActions[] = {"hma.animate", "hma.animate.stop", "hma.animate.pause",
                                "hma.animate.resume"};

// The actions go first so that no new instance can be started. quit then turns away a tick still
// waiting for the mutex, and what is running ends as completed, with its event.
void cleanup(anim_state* st) {
    if (!st->active || st->cleaned)
        return;
    st->cleaned = true;
    hm_actionmgr_t* am = st->app->managers->action;
    for (const char* a : kActions)
        am->rem_action(a);
    std::lock_guard<std::recursive_mutex> l(st->mutex);
    st->quit = 1;
    hm_timer_set(st->timer, 0, 0);
    st->now = hm_snapshot_app_time(st->app);
    for (instance* in : all_running(st))
        end_instance(st, in, END_COMPLETED);
}

void on_quit(hm_iomgr_t*, _hm_event*, void* data) {
    cleanup(static_cast<anim_state*>(data));
}

int animate_init(hm_application_t* app, const char*, void* data) {
    auto* st = static_cast<anim_state*>(data);
    st->app = app;
    st->dm = app->managers->data;
    if (app->frame_rate <= 0)
        return 0;  // no frame rate: the plug-in stays inactive
    st->running = hm_string_map_create(5);
    // Above 1000 frames per second the tick would be 0 ms, which never arms: 1 ms at least.
    st->tick = 1000 / app->frame_rate;
    if (st->tick < 1)
        st->tick = 1;
    hm_timermgr_t* tm = app->managers->timer;
    st->timer = (tm && st->running) ? tm->create(on_tick, nullptr, st) : nullptr;
    if (!st->timer)
        return -1;
    hm_action_handler_t handlers[] = {act_animate, act_stop, act_pause, act_resume};
    for (int i = 0; i < 4; ++i)
        app->managers->action->add_action(kActions[i], handlers[i], st);
    app->managers->io->add_listener("hme.quit", on_quit, st);
    st->active = true;
    return 0;
}

// cleanup still needs the timer and the map, so both are destroyed after it. When the plug-in
// stayed inactive there is no listener or timer to remove.
void animate_fini(hm_application_t* app, void* data) {
    auto* st = static_cast<anim_state*>(data);
    cleanup(st);
    if (st->active) {
        app->managers->io->rem_listener(on_quit, st);
        hm_timer_destroy(st->timer);
    }
    hm_string_map_destroy(st->running, nullptr, nullptr);
    delete st;
}

}  // namespace

// The state travels as the plug-in's user data: animate_init fills it in and animate_fini deletes
// it.
int hme_plugin_animate(hm_plugin_t* d) {
    auto* st = new (std::nothrow) anim_state{};
    if (!st)
        return -1;
    hm_plugin_describe(d, "animate", st, animate_init, animate_fini);
    return 0;
}
