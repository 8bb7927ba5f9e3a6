/*
 * Routes user interface events to the actions attached to controls, layers, screens and the
 * application, and calls the handler registered for each action's type. Events enter through the
 * listener set in init and reach dispatch, which hit-tests pointer events and sends the others to
 * a named target or the focus. Both ways end in run_list, which picks the actions whose event name
 * matches and passes them to invoke. Hover and press state lives in the application object and
 * carries over from one event to the next. Handlers may delete controls while a list runs, so
 * controls are looked up again by key or cell position, and deleted records are freed only when
 * the outermost list has ended.
 */
#include "hmi/hm_actionmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_table.h"

namespace {

// One table entry. It comes from malloc and is released with free, so it must stay a plain struct
// without a constructor or destructor.
struct handler_record {
    hm_action_handler_t handler;
    void* user_data;
};

// Tests by order: the control kinds must hold the numbers up to HM_OBJ_GROUP, because callers cast
// whatever passes to hm_control_t.
bool is_control_kind(uint32_t t) {
    return t <= HM_OBJ_GROUP;
}

// How a hit control is found again after actions that may have deleted it.
struct refind {
    bool cell;
    hm_control_t* table;
    int32_t row, col;
    std::string fqn;
};

// A cell is remembered by its table and position, since the table can rebuild it in place; other
// controls are remembered by their data key.
refind remember(hm_control_t* c) {
    refind r{false, nullptr, 0, 0, {}};
    if (c->type == HM_OBJ_TABLE_CELL) {
        r.cell = true;
        r.table = c->parent;
        r.row = c->cell_row;
        r.col = c->cell_col;
        return r;
    }
    // The first call, without a buffer, only yields the length. The second writes into n + 1 bytes
    // to have room for the terminator, which the last resize drops again.
    int n = hm_create_control_data_key(c, nullptr, nullptr, 0);
    if (n > 0) {
        r.fqn.assign(static_cast<size_t>(n) + 1, '\0');
        hm_create_control_data_key(c, nullptr, r.fqn.data(), r.fqn.size());
        r.fqn.resize(static_cast<size_t>(n));
    }
    return r;
}

// Gives the object that now stands at the remembered place, which may be a different record than
// before, or null when the key no longer leads to a control.
hm_control_t* find_again(hm_application_t* app, const refind& r) {
    if (r.cell)
        return hm_table_get_cell(r.table, r.row, r.col);
    void* o = hm_application_find_object(app, r.fqn.c_str(), 0);
    return is_control_kind(hm_object_type(o)) ? static_cast<hm_control_t*>(o) : nullptr;
}

hm_action_t* actions_of(void* o) {
    switch (hm_object_type(o)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_TABLE_CELL:
        case HM_OBJ_GROUP:
            return static_cast<hm_control_t*>(o)->actions;
        case HM_OBJ_LAYER:
            return static_cast<hm_layer_t*>(o)->actions;
        case HM_OBJ_LAYER_INSTANCE:
            return static_cast<hm_layer_instance_t*>(o)->actions;
        case HM_OBJ_SCREEN:
            return static_cast<hm_screen_t*>(o)->actions;
        case HM_OBJ_APPLICATION:
            return static_cast<hm_application_t*>(o)->actions;
        default:
            return nullptr;
    }
}

const char* name_of(void* o) {
    switch (hm_object_type(o)) {
        case HM_OBJ_CONTROL:
        case HM_OBJ_TABLE:
        case HM_OBJ_TABLE_CELL:
        case HM_OBJ_GROUP:
            return static_cast<hm_control_t*>(o)->name;
        case HM_OBJ_LAYER:
            return static_cast<hm_layer_t*>(o)->name;
        case HM_OBJ_LAYER_INSTANCE: {
            auto* li = static_cast<hm_layer_instance_t*>(o);
            // An instance has no name of its own here and shows its layer's. The result can be
            // null, so callers need a substitute text.
            return li->layer ? li->layer->name : nullptr;
        }
        case HM_OBJ_SCREEN:
            return static_cast<hm_screen_t*>(o)->name;
        case HM_OBJ_APPLICATION:
            return static_cast<hm_application_t*>(o)->name;
        default:
            return nullptr;
    }
}

// The handler table owns its records; the fallback array holds plain function pointers by value.
class actionmgr final : public hm_actionmgr_t {
  public:
    actionmgr() {
        table_ = hm_string_map_create(10);
        fallbacks_ = hm_darray_create(sizeof(hm_action_fallback_t), 5, nullptr);
    }
    ~actionmgr() override {
        hm_string_map_destroy(table_, hm_string_map_cb_free, nullptr);
        hm_darray_free(fallbacks_);
    }
    int init(hm_application_t* app, const char* options) override;
    void fini() override {}
    hm_action_handler_t add_action(const char* type, hm_action_handler_t handler,
                                   void* user_data) override;
    int rem_action(const char* type) override {
        // Storing null hands back the former record, whose memory is released here.
        if (type)
            free(hm_string_map_set(table_, type, nullptr));
        return 0;
    }
    void invoke(hm_action_context_t* ctx, const char* type, hm_arg_map_t* args) override;
    // The array copies the pointer itself, hence the address of h. invoke calls the entry at index
    // 0 and no other.
    void add_unknown_handler(hm_action_fallback_t h) override {
        if (h)
            hm_darray_add(fallbacks_, &h, -1);
    }
    void rem_unknown_handler(hm_action_fallback_t h) override {
        if (h)
            hm_darray_rem(fallbacks_, &h);
    }

    // The constructor cannot return a failure, so hm_actionmgr_create asks here whether both
    // containers were allocated.
    bool ok() const { return table_ && fallbacks_; }

  private:
    static void on_event(hm_iomgr_t* io, _hm_event* ev, void* data);
    void dispatch(_hm_event* ev);
    void run_list(hm_action_t* list, hm_action_context_t* ctx, void* owner);
    void run_control(hm_control_t* c, hm_screen_t* s, _hm_event* ev);
    void run_derived(void* object, hm_screen_t* s, _hm_event* ev, const char* name);
    void run_all_layers(hm_screen_t* s, hm_control_t* c, _hm_event* ev);
    void run_screen_app(hm_screen_t* s, _hm_event* ev);
    void handle_single(hm_screen_t* s, _hm_event* ev);
    void handle_mt(hm_screen_t* s, _hm_event* ev);
    void handle_event(hm_screen_t* s, _hm_event* ev, int x, int y);

    hm_application_t* app_ = nullptr;
    hm_string_map* table_ = nullptr;
    hm_darray* fallbacks_ = nullptr;
    // Number of run_list calls now on the stack; the deletion list may be freed only when it is
    // back at 0.
    int32_t depth_ = 0;
};

// Returns the handler that was replaced. Null means a new type, but also a missing argument or no
// memory, so it does not prove success.
hm_action_handler_t actionmgr::add_action(const char* type, hm_action_handler_t handler,
                                          void* user_data) {
    if (!type || !handler)
        return nullptr;
    auto* rec = static_cast<handler_record*>(malloc(sizeof(handler_record)));
    if (!rec) {
        hme_app_log(app_, 0, "ACTION: Failed to add action [%s] due to out of memory condition ",
                    type);
        return nullptr;
    }
    *rec = handler_record{handler, user_data};
    auto* old = static_cast<handler_record*>(hm_string_map_set(table_, type, rec));
    // Read before the old record is freed below.
    hm_action_handler_t prev = old ? old->handler : nullptr;
    if (old) {
        hme_app_log(app_, 4, "ACTION: Action handler overwrite [%s] @ 0x%x", type,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(prev)));
        free(old);
    }
    return prev;
}

// The type may be redirected to another key, and the handler is looked up under that key but is
// still given the type as written in the action. The key is copied because the log and the timing
// callback read it after the handler has run.
void actionmgr::invoke(hm_action_context_t* ctx, const char* type, hm_arg_map_t* args) {
    hm_perf_cb_t perf = app_ ? app_->perf_cb.load() : nullptr;
    uint64_t start = perf ? hm_snapshot_time() : 0;
    const char* resolved = redirect_data_key(app_, ctx ? ctx->control : nullptr,
                                             ctx ? ctx->layer : nullptr, type, nullptr);
    std::string used = resolved ? resolved : "";
    auto* rec = static_cast<handler_record*>(hm_string_map_get(table_, used.c_str()));
    if (rec) {
        // The record is not read after this call, so a handler can replace or remove its own type
        // while it runs.
        rec->handler(ctx, type, args, rec->user_data);
    } else {
        if (hm_darray_size(fallbacks_) > 0) {
            // The pointer is copied out first, so the fallback may change the array it came from.
            // The log line below appears whether or not a fallback ran.
            auto fb = *static_cast<hm_action_fallback_t*>(hm_darray_item(fallbacks_, 0));
            fb(ctx, type, args);
        }
        hme_app_log(app_, 1, "ACTION: Missing action handler [%s] ... missing a plugin?",
                    used.c_str());
    }
    if (perf)
        perf(app_, "hm_Action", "func", used.c_str(), hm_snapshot_time() - start);
}

// Runs the actions of one list that match the event's name, in list order. The context is shared
// by these actions and may be passed on to a further list, so a target set once stays until a
// handler clears it.
void actionmgr::run_list(hm_action_t* list, hm_action_context_t* ctx, void* owner) {
    hm_control_t* remembered = ctx->control;
    ++depth_;
    for (hm_action_t* a = list; a;) {
        // Taken before the action runs, so that the step onward does not read this entry again.
        hm_action_t* next = a->next;
        if (!a->event || !ctx->event->name || strcmp(a->event, ctx->event->name) != 0) {
            a = next;
            continue;
        }
        // An empty target is filled with the owner of the list, and the control is put back in
        // case a handler changed it.
        if (!ctx->target) {
            ctx->control = remembered;
            ctx->target = owner;
        }
        // Reached when the owner is null too, as for an instance without a layer. The most
        // specific object of the context is used: control, layer, screen, then application.
        if (!ctx->target) {
            hme_app_log(app_, 1, "ACTION: No target found for action [%s] using context", a->type);
            ctx->target = ctx->control  ? static_cast<void*>(ctx->control)
                          : ctx->layer  ? static_cast<void*>(ctx->layer)
                          : ctx->screen ? static_cast<void*>(ctx->screen)
                                        : static_cast<void*>(ctx->app);
        }
        // The level is tested here so that the names are only collected when the line will be
        // logged.
        if (app_ && app_->verbosity && app_->verbosity->load() >= 4) {
            const char* kind = ctx->target == ctx->control  ? "control"
                               : ctx->target == ctx->layer  ? "layer"
                               : ctx->target == ctx->screen ? "screen"
                               : ctx->target == ctx->app    ? "app"
                                                            : "??";
            const char* tn = name_of(ctx->target);
            hme_app_log(app_, 4, "ACTION: Invoke [%s]->[%s] on %s [%s]", ctx->event->name, a->type,
                        kind, tn ? tn : "??");
        }
        hm_control_t* before = ctx->control;
        // The control's key is taken before the action runs: a deleted control keeps its
        // record until the deletion list is freed, but not its place in the model.
        refind r{};
        if (before)
            r = remember(before);
        invoke(ctx, a->type, a->args);
        // If the action deleted the control but a successor stands at its place, the rest of the
        // list goes on with that one. With no successor the rest is dropped: when the first of
        // three matching actions deletes the control for good, the other two do not run.
        if (before && (before->flags & HM_CTL_DELETED)) {
            hm_control_t* found = find_again(app_, r);
            ctx->control = remembered = found;
            if (ctx->target == before)
                ctx->target = found;
            if (!found)
                break;
        }
        a = next;
    }
    // A handler can lead to another run_list. The inner call then goes from 2 to 1 and leaves the
    // list alone; the outer one reaches 0 and frees it. Freeing earlier would pull records from
    // under the outer loop, which still reads the flags of its control.
    if (--depth_ == 0 && app_ && app_->managers && app_->managers->model)
        app_->managers->model->free_deletion_list();
    ctx->control = remembered;
}

// The target is left null, so run_list sets it to c.
void actionmgr::run_control(hm_control_t* c, hm_screen_t* s, _hm_event* ev) {
    hm_action_context_t ctx{app_, s, c, nullptr, ev, c->layer, nullptr};
    run_list(c->actions, &ctx, c);
}

// Runs an object's actions for another event name with the payload of the original event. The name
// is changed in a copy, because the caller goes on using its own event.
void actionmgr::run_derived(void* object, hm_screen_t* s, _hm_event* ev, const char* name) {
    _hm_event d = *ev;
    d.name = name;
    d.target = nullptr;
    uint32_t t = hm_object_type(object);
    if (is_control_kind(t)) {
        run_control(static_cast<hm_control_t*>(object), s, &d);
        return;
    }
    hm_action_context_t ctx{app_, s, nullptr, nullptr, &d, nullptr, nullptr};
    if (t == HM_OBJ_LAYER_INSTANCE) {
        ctx.instance = static_cast<hm_layer_instance_t*>(object);
        ctx.layer = ctx.instance->layer;
    } else if (t == HM_OBJ_LAYER) {
        ctx.layer = static_cast<hm_layer_t*>(object);
    }
    // For an instance only its own list runs, not that of its layer, yet the actions get the layer
    // as target.
    run_list(actions_of(object), &ctx, ctx.layer ? static_cast<void*>(ctx.layer) : object);
}

// Walks the instances from last to first. The control c takes its turn just before the instance
// that shows its layer, so it gets nothing when that layer is hidden or not on this screen.
void actionmgr::run_all_layers(hm_screen_t* s, hm_control_t* c, _hm_event* ev) {
    if (!s)
        return;
    for (int32_t i = hm_darray_size(s->instances) - 1; i >= 0; --i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (li->flags & HM_LI_HIDDEN)
            continue;
        if (c && c->layer == li->layer)
            run_control(c, s, ev);
        hm_action_context_t ctx{app_, s, nullptr, nullptr, ev, li->layer, li};
        run_list(li->actions, &ctx, li->layer);
        if (li->layer)
            run_list(li->layer->actions, &ctx, li->layer);
    }
}

// The screen answers before the application; without a screen only the application's list runs.
void actionmgr::run_screen_app(hm_screen_t* s, _hm_event* ev) {
    hm_action_context_t ctx{app_, s, nullptr, nullptr, ev, nullptr, nullptr};
    if (s)
        run_list(s->actions, &ctx, s);
    run_list(app_->actions, &ctx, app_);
}

void actionmgr::on_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    // The data pointer is the manager that init passed to add_listener.
    static_cast<actionmgr*>(data)->dispatch(ev);
}

// Pointer events go to the objects under their position. Any other event goes to its named target,
// or to the focus if none is found, and then to the screen and the application.
void actionmgr::dispatch(_hm_event* ev) {
    if (!ev || !ev->name || !app_ || !app_->managers)
        return;
    hm_perf_cb_t perf = app_->perf_cb.load();
    uint64_t start = perf ? hm_snapshot_time() : 0;
    hm_screenmgr_t* sm = app_->managers->screen;
    hm_iomgr_t* io = app_->managers->io;
    hm_screen_t* current = sm ? sm->screen_get_current_screen() : nullptr;
    if (io && io->is_pointer_event(ev->name)) {
        if (strcmp(ev->name, "hme.mtevent") == 0) {
            handle_mt(current, ev);
        } else {
            handle_single(current, ev);
        }
    } else {
        hm_screen_t* ts = nullptr;
        hm_layer_t* tl = nullptr;
        hm_control_t* tc = nullptr;
        // Names are tried as screen, then layer, then control, and the first match wins. A name
        // that matches nothing leaves all three null and is handled like an event without a
        // target.
        if (ev->target) {
            ts = hm_application_find_screen(app_, ev->target);
            if (!ts)
                tl = hm_application_find_layer(app_, ev->target);
            if (!ts && !tl) {
                void* o = hm_application_find_object(app_, ev->target, 0);
                if (is_control_kind(hm_object_type(o)))
                    tc = static_cast<hm_control_t*>(o);
            }
        }
        hm_screen_t* s = ts ? ts : current;
        hm_control_t* focus = sm ? sm->screen_get_focus() : nullptr;
        if (!ts && !tl && !tc)
            tc = focus;
        if (tc) {
            // The cell the table stands at answers before the table and its layers.
            if (hm_table_t* t = hm_table_of(tc); t && t->active_cell)
                run_control(t->active_cell, s, ev);
            // The focused control is run inside the walk over the layers, so their actions answer
            // too. A control that was merely named runs alone.
            if (tc == focus) {
                run_all_layers(s, tc, ev);
            } else {
                run_control(tc, s, ev);
            }
        } else if (tl) {
            hm_action_context_t ctx{app_, s, nullptr, nullptr, ev, tl, nullptr};
            run_list(tl->actions, &ctx, tl);
        } else {
            run_all_layers(s, nullptr, ev);
        }
        run_screen_app(s, ev);
    }
    if (perf)
        perf(app_, "hm_Event", "dispatch", ev->name, hm_snapshot_time() - start);
}

// Expects the 20-byte layout of hm_pointer_event_pack: subtype at byte 8, x at 10, y at 12. The
// subtype is cleared in a copy, so the sender's payload stays unchanged, and bytes beyond 20 are
// cut off.
void actionmgr::handle_single(hm_screen_t* s, _hm_event* ev) {
    if (!ev->data || ev->size < 20) {
        hme_app_log(app_, 1, "Event [%s] ignored (size mismatch)", ev->name);
        return;
    }
    unsigned char copy[20];
    memcpy(copy, ev->data, 20);
    hm_value_store<uint16_t>(copy + 8, 0);
    _hm_event e = *ev;
    e.data = copy;
    e.size = 20;
    handle_event(s, &e, hm_value_load<int16_t>(copy + 10), hm_value_load<int16_t>(copy + 12));
}

void actionmgr::handle_mt(hm_screen_t* s, _hm_event* ev) {
    // The point count sits in the payload: it needs the 6-byte head, and a negative count is
    // no count at all.
    int16_t n = (ev->data && ev->size >= 6)
                    ? hm_value_load<int16_t>(static_cast<unsigned char*>(ev->data) + 4)
                    : -1;
    // The sign is tested first, since a negative count would make the computed size meaningless.
    // Two points need 12 * 2 + 6 = 30 bytes.
    if (n < 0 || ev->size < static_cast<uint32_t>(hm_mt_get_event_data_size(n))) {
        hme_app_log(app_, 1, "Event [%s] ignored (size mismatch)", ev->name);
        return;
    }
    // Screen and application see the multi-touch event itself first, and afterwards one generated
    // event per point.
    run_screen_app(s, ev);
    for (int32_t i = 0; i < n; ++i) {
        int16_t p[6];
        hm_mt_get_point_data(p, ev->data, i);
        // Element 4 is the point's state. Other values than 1, 2 and 3 generate nothing.
        const char* name = p[4] == 1   ? "hme.mtpress"
                           : p[4] == 2 ? "hme.mtmotion"
                           : p[4] == 3 ? "hme.mtrelease"
                                       : nullptr;
        if (!name)
            continue;
        hme_app_log(app_, 7, "Generate [%s]", name);
        // Only x, y, z and id are taken from the point; button, time stamp, subtype and state are
        // 0 in the generated event.
        hm_pointer_event_t pe{0, 0, 0, p[0], p[1], p[2], p[3], 0};
        unsigned char payload[20];
        hm_pointer_event_pack(&pe, payload);
        _hm_event e{name, nullptr, HM_POINTER_FORMAT, ev->reserved, 20, payload};
        handle_event(s, &e, p[0], p[1]);
    }
}

// Runs a pointer event on everything under (x, y) and derives further events from it: inbound and
// outbound when the object under the pointer changes, touch when a release meets a control that
// was also pressed. Press and release are known by exact name, so the generated multi-touch names
// do not touch the press list.
void actionmgr::handle_event(hm_screen_t* s, _hm_event* ev, int x, int y) {
    hm_screenmgr_t* sm = app_->managers->screen;
    hm_iomgr_t* io = app_->managers->io;
    hm_darray* hits = hm_darray_create(sizeof(void*), 8, nullptr);
    if (!hits) {
        hme_app_log(app_, 0, "Out of memory [%s]", "handle_event");
        return;
    }
    if (sm)
        sm->screen_hit_test(s, x, y, hits, ev->name);
    const char* n = ev->name;
    bool pointer = io && io->is_pointer_event(n);
    bool press = strcmp(n, "hme.press") == 0;
    bool release = strcmp(n, "hme.release") == 0;
    int32_t count = hm_darray_size(hits);
    if (count == 0) {
        if (hm_control_t* in = app_->inbound_control) {
            // Cleared before the actions run, so that they already see the control as left.
            app_->inbound_control = nullptr;
            app_->inbound_table = nullptr;
            run_derived(in, s, ev, "hme.outbound");
        }
        hm_darray_free(hits);
        run_screen_app(s, ev);
        return;
    }
    // A press starts a new list. It has one slot per hit, which is enough because each hit adds at
    // most one entry.
    if (press) {
        free(app_->press_list);
        app_->press_count = 0;
        app_->press_list =
            static_cast<hm_control_t**>(calloc(static_cast<size_t>(count), sizeof(hm_control_t*)));
        if (!app_->press_list) {
            hme_app_log(app_, 0, "Out of memory [%s]", "handle_event");
            hm_darray_free(hits);
            return;
        }
    }
    // Only the first control and the first layer among the hits take part in inbound and outbound;
    // the hits behind them just get the event.
    bool first_control = true, first_layer = true;
    for (int32_t i = 0; i < count; ++i) {
        void* h = *static_cast<void**>(hm_darray_item(hits, i));
        uint32_t t = hm_object_type(h);
        if (t == HM_OBJ_CONTROL || t == HM_OBJ_TABLE || t == HM_OBJ_TABLE_CELL) {
            auto* c = static_cast<hm_control_t*>(h);
            // Taken before the derived events, because their actions may already delete the
            // control.
            refind r = remember(c);
            hm_control_t* table = t == HM_OBJ_TABLE_CELL ? c->parent : nullptr;
            if (first_control && pointer) {
                first_control = false;
                hm_control_t* in = app_->inbound_control;
                if (in && in != c) {
                    // Moving from a table onto one of its cells does not leave the table. Moving
                    // between two cells of a table sends outbound to the old cell only, while
                    // moving from a cell to a control elsewhere sends it to the cell and then to
                    // its table.
                    bool table_of_c = in->type == HM_OBJ_TABLE && table == in;
                    if (!table_of_c)
                        run_derived(in, s, ev, "hme.outbound");
                    if (in->type == HM_OBJ_TABLE_CELL && in->parent && in->parent != table &&
                        in->parent != c) {
                        run_derived(in->parent, s, ev, "hme.outbound");
                    }
                    // The new state is stored before the inbound actions run, so they find it in
                    // place.
                    app_->inbound_control = c;
                    app_->inbound_table = table;
                    run_derived(c, s, ev, "hme.inbound");
                } else if (!in) {
                    app_->inbound_control = c;
                    app_->inbound_table = table;
                    run_derived(c, s, ev, "hme.inbound");
                }
            }
            if (press) {
                if (sm && sm->screen_set_focus(c) == 0)
                    app_->press_focus = c;
                if (app_->press_list)
                    app_->press_list[app_->press_count++] = c;
            }
            if (release) {
                for (int32_t k = 0; app_->press_list && k < app_->press_count; ++k) {
                    if (app_->press_list[k] == c) {
                        // The slot is cleared before the actions run, which gives one touch per
                        // press. If a press hit two controls and the release hits only the second,
                        // only the second is touched.
                        app_->press_list[k] = nullptr;
                        run_derived(c, s, ev, "hme.touch");
                    }
                }
                // A release ends the hover, so the next pointer event on the same control sends
                // inbound again.
                if (app_->inbound_control == c) {
                    app_->inbound_control = nullptr;
                } else if (app_->inbound_table == c) {
                    app_->inbound_table = nullptr;
                }
            }
            // The event itself comes after the derived ones, on whatever control is now found at
            // the remembered place; if there is none, it is skipped.
            if (hm_control_t* again = find_again(app_, r))
                run_control(again, s, ev);
        } else if (t == HM_OBJ_GROUP) {
            run_control(static_cast<hm_control_t*>(h), s, ev);
        } else if (t == HM_OBJ_LAYER || t == HM_OBJ_LAYER_INSTANCE) {
            if (first_layer && pointer) {
                first_layer = false;
                void* in = app_->inbound_instance;
                if (in && in != h) {
                    app_->inbound_instance = nullptr;
                    run_derived(in, s, ev, "hme.outbound");
                }
                // Still set when the pointer stayed on the same instance, in which case no second
                // inbound is sent.
                if (!app_->inbound_instance) {
                    app_->inbound_instance = static_cast<hm_layer_instance_t*>(h);
                    run_derived(h, s, ev, "hme.inbound");
                }
            }
            // Keeps the name; run_derived is used because it builds the context with layer and
            // instance.
            run_derived(h, s, ev, ev->name);
            if (release && app_->inbound_instance == h)
                app_->inbound_instance = nullptr;
        }
    }
    if (release) {
        free(app_->press_list);
        app_->press_list = nullptr;
        app_->press_count = 0;
    }
    hm_darray_free(hits);
    run_screen_app(s, ev);
}

// ------------------------------------------------------------------------------------------------
// Built-in actions

int act_datachange(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    hm_datamgr_t* dm = ctx->app->managers->data;
    // The listener is held while all assignments are made and let go after the last one; the two
    // calls must stay paired.
    dm->hold_listener();
    // The control is the context for the names only when it is the action's own target; for a
    // layer or screen action it is null.
    hm_parse_context_t pc{ctx->app, ctx->target == ctx->control && ctx->control
                                        ? static_cast<const void*>(ctx->control)
                                        : nullptr};
    hm_argmap_parse(&pc, args, HM_ARGS_ASSIGN, nullptr, nullptr, nullptr);
    dm->release_listener();
    return 0;
}

int act_log(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    // Stays when the target is a layer, which is not among the cases below.
    const char* target = "??";
    if (ctx->target == ctx->app) {
        target = ctx->app->name;
    } else if (ctx->target && ctx->target == ctx->screen) {
        target = ctx->screen->name;
    } else if (ctx->target && ctx->target == ctx->control) {
        target = ctx->control->name;
    }
    char* text = hm_argmap_concat(args, " ", " ");
    hme_app_log(ctx->app, -1, "Target [%s] Message: [%s]", target ? target : "??",
                text ? text : "No Log Data");
    // The joined text belongs to this function.
    free(text);
    return 0;
}

int act_sendevent(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    const char* name = hm_arg_map_get(args, "event");
    if (!name)
        return 0;
    const char* ev = redirect_data_key(ctx->app, ctx->control, ctx->layer, name, nullptr);
    // The redirected name is copied before the event is sent, so sending does not depend on the
    // looked-up string.
    std::string copy = ev ? ev : "";
    hm_application_send_event(ctx->app, nullptr, copy.c_str(), nullptr, nullptr, 0);
    return 0;
}

// app_ is set first, since dispatch drops events and add_action logs without an application until
// then. Without an io manager no events arrive, but the built-in handlers are still registered for
// invoke.
int actionmgr::init(hm_application_t* app, const char*) {
    app_ = app;
    if (app && app->managers && app->managers->io)
        app->managers->io->add_listener(nullptr, on_event, this);
    add_action("hma.datachange", act_datachange, app);
    add_action("hma.log", act_log, app);
    add_action("hma.sendevent", act_sendevent, app);
    return 0;
}

}  // namespace

hm_actionmgr_t* hm_actionmgr_create() {
    auto* m = new (std::nothrow) actionmgr;
    // Catches a failed object as well as a failed container; delete accepts null.
    if (!m || !m->ok()) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_actionmgr_create");
        delete m;
        return nullptr;
    }
    return m;
}

// The head has 6 bytes, a 4-byte time stamp and a 2-byte count, and each point has six 2-byte
// elements.
int32_t hm_mt_get_event_data_size(int32_t points) {
    return 12 * points + 6;
}

// Values are stored element by element: all x, then all y, and so on. With 3 points, y of point 2
// is at 6 + 2 * (1 * 3 + 2) = 16. An index out of range gives zeros. The payload's size is not
// known here, so the caller must check it first, as handle_mt does.
void hm_mt_get_point_data(int16_t out[6], const void* data, int32_t index) {
    const auto* p = static_cast<const unsigned char*>(data);
    int16_t n = hm_value_load<int16_t>(p + 4);
    for (int e = 0; e < 6; ++e) {
        out[e] = (index >= 0 && index < n) ? hm_value_load<int16_t>(p + 6 + 2 * (e * n + index))
                                           : static_cast<int16_t>(0);
    }
}

// Uses the same layout, so the count must already be in the head; an element or index out of range
// writes nothing.
void hm_mt_set_point_element(void* data, int16_t value, int32_t element, int32_t index) {
    auto* p = static_cast<unsigned char*>(data);
    int16_t n = hm_value_load<int16_t>(p + 4);
    if (index >= 0 && index < n && element >= 0 && element < 6)
        hm_value_store<int16_t>(p + 6 + 2 * (element * n + index), value);
}

// The caller frees the string. Even with six counts of 11 characters the text has 130, so the
// buffer holds it whole.
char* hm_mt_get_event_fmt_string(hm_application_t* app, int32_t points) {
    char buf[160];
    int n = snprintf(buf, sizeof buf,
                     "4u1 timestamp 2s1 npoints 2s%d x 2s%d y 2s%d z 2s%d id 2s%d state 2s%d spare",
                     points, points, points, points, points, points);
    char* s = n > 0 ? strdup(buf) : nullptr;
    if (!s)
        hme_app_log(app, 0, "Out of memory: Could not obtain format string");
    return s;
}

// Writes each field at a fixed offset, independent of how the struct is laid out in memory.
// handle_single reads bytes 8, 10 and 12 directly, so a change here must be made there and in the
// unpacking too.
void hm_pointer_event_pack(const hm_pointer_event_t* p, unsigned char out[20]) {
    hm_value_store<uint32_t>(out, p->button);
    hm_value_store<uint32_t>(out + 4, p->timestamp);
    hm_value_store<uint16_t>(out + 8, p->subtype);
    hm_value_store<int16_t>(out + 10, p->x);
    hm_value_store<int16_t>(out + 12, p->y);
    hm_value_store<int16_t>(out + 14, p->z);
    hm_value_store<int16_t>(out + 16, p->id);
    hm_value_store<int16_t>(out + 18, p->state);
}

// Reverses the packing with the same offsets and widths; it reads all 20 bytes without a size
// check.
void hm_pointer_event_unpack(const unsigned char in[20], hm_pointer_event_t* p) {
    p->button = hm_value_load<uint32_t>(in);
    p->timestamp = hm_value_load<uint32_t>(in + 4);
    p->subtype = hm_value_load<uint16_t>(in + 8);
    p->x = hm_value_load<int16_t>(in + 10);
    p->y = hm_value_load<int16_t>(in + 12);
    p->z = hm_value_load<int16_t>(in + 14);
    p->id = hm_value_load<int16_t>(in + 16);
    p->state = hm_value_load<int16_t>(in + 18);
}
