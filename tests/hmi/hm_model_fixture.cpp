/*
 * Builds an application from the engine's own managers and a few in-memory doubles, then lets a
 * test drive its loop. hmf_create stores the builder in a global and points the model loader and
 * the factory table at this file for the length of the creation call. The screen double, the
 * builder and the tests share one global screen record, which hmf_create resets. HmfLoop then runs
 * the application on a task, and its send and drain block until the loop has caught up, so a test
 * can read results straight after them.
 */
#include "tests/hmi/hm_model_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hmi/hm_darray_internal.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_timermgr.h"

namespace {

// Guards g_builder, which hmf_create writes and run_builder copies.
std::mutex g_mutex;
HmfBuilder g_builder;
// One record for the whole process. It holds raw pointers that outlive hm_application_free, so
// don't follow them until the next hmf_create has reset it.
HmfScreen g_screen;

class ScreenDouble final : public hm_screenmgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    void screen_free(hm_screen_t* s) override { hm_screen_free(s); }
    hm_screen_t* screen_get_current_screen() override { return g_screen.current; }
    // The result is the length of the list, so entries already in hits on entry are counted too.
    int screen_hit_test(hm_screen_t* s, int x, int y, hm_darray* hits, const char*) override {
        hmf_hit_test(s, x, y, hits);
        return hm_darray_size(hits);
    }
    hm_control_t* screen_get_focus() override { return g_screen.focus; }
    int screen_set_focus(hm_control_t* c) override {
        g_screen.focus = c;
        return 0;
    }
    // The rectangle is copied, so the caller's may be a local. Entries stay in call order until
    // hmf_create or a test clears them.
    void screen_add_dirty(hm_screen_t*, const hm_rect_t* r) override {
        g_screen.damage.push_back(*r);
    }
    void screen_set_flags(hm_screen_t*, uint32_t) override { ++g_screen.set_flags_calls; }
};

class RenderDouble final : public hm_rendermgr_t {
  public:
    RenderDouble() { name = "recording"; }
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    // A panel of its own size, unlike the models' (scripts see both).
    int display_get_info(int32_t info[7]) override {
        const int32_t panel[7] = {1, 320, 240, 320, 240, 0, 0};
        std::copy(panel, panel + 7, info);
        return 0;
    }
};

class FioDouble final : public hm_fiomgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
};

// The builder is copied under the lock and called after it is released, so a builder may take its
// time or call hmf_create without blocking on g_mutex. With no builder set the load fails with -1.
int run_builder(hm_application_t* app, int, const char*) {
    HmfBuilder b;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        b = g_builder;
    }
    return b ? b(app) : -1;
}

// Walks the list backwards, so later entries are found first. dx and dy are the summed origins of
// the enclosing groups and tables: a child at x 12 in a group at x 20 is tested at x 32.
void hit_controls(hm_darray* list, int x, int y, int dx, int dy, hm_darray* hits) {
    for (int32_t i = hm_darray_size(list) - 1; i >= 0; --i) {
        auto* c = *static_cast<hm_control_t**>(hm_darray_item(list, i));
        // Skipping a hidden group or table here also skips its children.
        if (c->hidden)
            continue;
        // A table without cells falls through to the plain rectangle test below.
        if (c->type == HM_OBJ_GROUP || (c->type == HM_OBJ_TABLE && hm_darray_size(c->children))) {
            size_t before = static_cast<size_t>(hm_darray_size(hits));
            hit_controls(c->children, x, y, dx + c->rect.x1, dy + c->rect.y1, hits);
            hm_rect_t own = c->rect;
            hm_translate_rect(&own, dx, dy);
            // A table counts as hit by its own rectangle, even between its cells. A group is hit
            // only through a child, so a gap between its children lets the point through to what
            // lies behind.
            bool table_hit = c->type == HM_OBJ_TABLE && hm_point_in_rect(x, y, &own);
            if (static_cast<size_t>(hm_darray_size(hits)) > before || table_hit) {
                void* g = c;
                hm_darray_add(hits, &g, -1);
            }
            continue;
        }
        hm_rect_t r = c->rect;
        hm_translate_rect(&r, dx, dy);
        if (hm_point_in_rect(x, y, &r)) {
            void* o = c;
            hm_darray_add(hits, &o, -1);
        }
    }
}

}  // namespace

HmfScreen& hmf_screen() {
    return g_screen;
}

void hmf_hit_test(hm_screen_t* s, int x, int y, hm_darray* hits) {
    // With a null screen the size is asked of a null array, and the loop depends on that being 0.
    for (int32_t i = hm_darray_size(s ? s->instances : nullptr) - 1; i >= 0; --i) {
        auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, i));
        if (li->flags & HM_LI_HIDDEN)
            continue;
        hm_rect_t r;
        hm_layer_instance_get_rect(li, &r);
        // The instance rectangle gates its controls: a control reaching outside it can't be hit
        // there.
        if (!hm_point_in_rect(x, y, &r))
            continue;
        // Controls are placed in layer coordinates, so the instance's position is taken off first:
        // with an instance at x 10, screen x 45 becomes layer x 35.
        hit_controls(li->layer->controls, x - li->x, y - li->y, 0, 0, hits);
        void* o = li;
        hm_darray_add(hits, &o, -1);
    }
}

hm_application_t* hmf_create(const HmfBuilder& build, const std::vector<const char*>& argv) {
    {
        std::lock_guard<std::mutex> l(g_mutex);
        g_builder = build;
    }
    // Must come before the creation, because the builder runs inside it and may set the current
    // screen.
    g_screen = HmfScreen{};
    hm_modelmgr_set_loader(run_builder);
    hm_manager_factories_t f = {
        hm_datamgr_create,
        hm_modelmgr_create,
        hm_iomgr_create,
        hm_timermgr_create,
        []() -> hm_fiomgr_t* { return new FioDouble; },
        hm_actionmgr_create,
        []() -> hm_rendermgr_t* { return new RenderDouble; },
        []() -> hm_screenmgr_t* { return new ScreenDouble; },
        hm_resourcemgr_create,
    };
    hm_application_set_manager_factories(&f);
    hm_application_t* app = hm_application_create_args(
        "<model/>", 1, argv.empty() ? nullptr : argv.data(), static_cast<int>(argv.size()));
    // f is a local, so its address must not stay installed after the return; the loader is cleared
    // with it so that later creations don't run this builder.
    hm_application_set_manager_factories(nullptr);
    hm_modelmgr_set_loader(nullptr);
    return app;
}

void hmf_init_plugins(hm_application_t* app, std::initializer_list<hm_plugin_entry_t> entries) {
    for (hm_plugin_entry_t entry : entries) {
        // A fresh zeroed descriptor for each entry keeps an earlier plug-in's init from being
        // called again.
        hm_plugin_t d{};
        if (entry(&d) != 0)
            continue;
        if (d.init)
            d.init(app, "", d.user_data);
        // An entry that succeeds must leave the name null or allocated with malloc.
        free(d.name);
    }
}

hm_control_t* hmf_control(hm_layer_t* layer, const char* name, int x, int y, int w, int h,
                          uint32_t type) {
    hm_control_t* c = hm_control_create(name, layer, type);
    hm_control_set_size(c, w, h);
    hm_control_set_pos(c, x, y);
    // Sizing and placing mark the control as damaged; clearing the flag leaves a test to see just
    // its own damage. The caller still has to add the control to a layer or group.
    c->flags &= ~HM_CTL_DAMAGED;
    return c;
}

void hmf_show_layer(hm_application_t* app, hm_layer_t* layer) {
    hm_application_add_layer(app, layer);
    hm_screen_t* s = hm_screen_create("S", app, 1);
    hm_screen_add_instance(s, hm_layer_instance_create(layer, s, 0, 0));
    hm_application_add_screen(app, s);
    hmf_screen().current = s;
}

hm_layer_t* hmf_one_control_screen(hm_application_t* app, int width, int height,
                                   hm_control_t** control) {
    hm_application_set_attributes(app, width, height, 0);
    hm_layer_t* layer = hm_layer_create("L", app);
    *control = hmf_control(layer, "K", 0, 0, 10, 10);
    hm_layer_add_control(layer, *control);
    hmf_show_layer(app, layer);
    return layer;
}

void hmf_action(void* object, const char* type, const char* event,
                const std::vector<std::pair<const char*, const char*>>& args) {
    hm_arg_map* map = hm_arg_map_create(4);
    // The map gets heap copies of the values but the keys as they are. Keep the keys distinct, as
    // the value returned by the setter is dropped here.
    for (const auto& [k, v] : args)
        hm_arg_map_set(map, k, strdup(v));
    hm_object_add_action(object, hm_action_create(nullptr, type, map, event));
}

HmfLoop::HmfLoop(hm_application_t* app) : app_(app) {
    started_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID started = started_;
    // The listener has to be in place before the task starts, or the init event could pass unseen
    // and the wait below would never end.
    hm_application_add_event_listener(
        app, "hme.internalinit",
        [](hm_application_t*, _hm_event*, void* d) { semGive(static_cast<SEM_ID>(d)); }, started);
    task_ = taskSpawn("r_HMEngine", 128, VX_FP_TASK, 100000, [app] { hm_application_run(app); });
    semTake(started, WAIT_FOREVER);
}

HmfLoop::~HmfLoop() {
    // The listener holds the semaphore, so the task has to be gone before it is deleted.
    stop();
    semDelete(started_);
}

void HmfLoop::send(const char* target, const char* name, const char* format, const void* data,
                   uint32_t size) {
    // The event starts with its name, while the parameters start with the target. It borrows the
    // caller's data, which works because the call waits for the dispatch. Null data forces the
    // size to 0.
    _hm_event ev{name, target, format, 0, data ? size : 0, const_cast<void*>(data)};
    app_->managers->io->trigger_event(&ev);
}

void HmfLoop::drain() {
    // The empty callback queues behind earlier events, so its completion shows that they have been
    // dispatched.
    app_->managers->io->trigger_callback([](hm_iomgr_t*, void*) {}, nullptr);
}

void HmfLoop::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!task_)
        return;
    hm_application_quit(app_);
    taskWait(task_, WAIT_FOREVER);
    task_ = nullptr;
}
