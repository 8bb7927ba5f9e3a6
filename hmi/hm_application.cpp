/*
 * Creates an application from a model, runs its event loop and takes it down again, with entry
 * points for data, events, debug settings, time and option texts. Creation builds the record,
 * makes the managers from the factory table, initialises them in order, loads the plug-ins and
 * then the model; a failure at any stage unwinds through fail_free. Freeing starts with the model,
 * since its parts still need the managers, and goes on to plug-ins, animations, managers and the
 * record. Factories and the plug-in table are process-wide and guarded by g_config_mutex, and the
 * debug maps by g_debug_mutex.
 */
#include "hmi/hm_application.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_logger.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_shapes.h"
#include "platform/rtos/rtos.h"

// The token last found by hm_getsubopt, pointing into the caller's text; null when no token was
// left.
thread_local const char* hm_suboptarg = nullptr;

namespace {

// The two null entries are the renderer and the screen manager. Creation fails without them, so
// hm_application_set_manager_factories has to supply both first.
const hm_manager_factories_t kDefaultFactories = {
    hm_datamgr_create,     hm_modelmgr_create,  hm_iomgr_create, hm_timermgr_create,
    hm_fiomgr_create_file, hm_actionmgr_create, nullptr,         nullptr,
    hm_resourcemgr_create,
};

// In the order of the display's static table (which adds the script plug-in after "poly").
const hm_plugin_entry_t kEnginePlugins[] = {
    hme_plugin_animate, hme_plugin_circle, hme_plugin_hmio, hme_plugin_logger,
    hme_plugin_poly,    hme_plugin_timer,  nullptr};

std::mutex g_config_mutex;
hm_manager_factories_t g_factories = kDefaultFactories;
// Null means that no plug-ins are loaded; even the engine's own table has to be set explicitly.
const hm_plugin_entry_t* g_plugins = nullptr;
// The debug map is written on the engine thread and read from others (channel look-ups).
std::mutex g_debug_mutex;

char* dup_or_null(const char* s) {
    return s ? strdup(s) : nullptr;
}

// Carries an application callback through the io manager's listener interface. The same block is
// the listener's user data and the handle returned to the caller.
struct listener_handle {
    hm_app_listener_t cb;
    hm_application_t* app;
    void* user_data;
};

void forward_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* h = static_cast<listener_handle*>(data);
    h->cb(h->app, ev, h->user_data);
}

int destroy_layer_cb(const char*, void* value, void*) {
    hm_layer_free(static_cast<hm_layer_t*>(value));
    return 0;
}

void free_replaced_layers(hm_application_t* app) {
    for (int32_t i = 0; i < hm_darray_size(app->replaced_layers); ++i)
        hm_layer_free(*static_cast<hm_layer_t**>(hm_darray_item(app->replaced_layers, i)));
    hm_darray_free(app->replaced_layers);
    app->replaced_layers = nullptr;
}

int destroy_animation_cb(const char*, void* value, void*) {
    hm_animation_free(static_cast<hm_animation_t*>(value));
    return 0;
}

// Screens are freed by the screen manager, so they are left alone when creation failed before
// there was one.
int destroy_screen_cb(const char*, void* value, void* data) {
    auto* app = static_cast<hm_application_t*>(data);
    if (app->managers && app->managers->screen) {
        app->managers->screen->screen_free(static_cast<hm_screen_t*>(value));
    }
    return 0;
}

// Init of one manager: "Initialize %s [%s]" and init(manager, application, options).
int init_manager(hm_application_t* app, hm_manager_t* m, const char* option_name,
                 const char* msg_name, const char* const* argv, int argc) {
    // A manager that is absent or has no init counts as initialised. The options text is freed
    // right after init, so a manager must copy what it wants to keep.
    if (!m || !m->has_init())
        return 0;
    char* options = hm_application_get_options(argv, argc, option_name);
    hme_app_log(app, 2, "Initialize %s [%s]", msg_name, options ? options : "");
    int r = m->init(app, options ? options : "");
    free(options);
    return r;
}

void fini_manager(hm_application_t* app, hm_manager_t* m, const char* msg_name) {
    if (!m || !m->has_fini())
        return;
    hme_app_log(app, 5, "Finalize %s", msg_name);
    m->fini();
}

void free_record(hm_application_t* app) {
    hm_managers_t* ms = app->managers;
    if (ms) {
        // Goes through the capacity, not the count: a rejected plug-in can leave its name in the
        // slot just past the last loaded one.
        for (int32_t i = 0; i < ms->plugin_capacity; ++i)
            free(ms->plugins[i].plugin.name);
        free(ms->plugins);
        delete ms->resource;
        delete ms->screen;
        delete ms->render;
        delete ms->action;
        delete ms->fio;
        delete ms->timer;
        delete ms->io;
        delete ms->model;
        delete ms->data;
        free(ms);
    }
    // Null by now if teardown has already destroyed the animations.
    hm_string_map_destroy(app->animation_map, destroy_animation_cb, nullptr);
    {
        std::lock_guard<std::mutex> l(g_debug_mutex);
        hm_string_map_destroy(app->debug_map, hm_string_map_cb_free, nullptr);
    }
    for (hm_action_t* a = app->actions; a;) {
        hm_action_t* next = a->next;
        hm_action_free(a);
        a = next;
    }
    free(app->name);
    free(app->directory);
    free(app->user_lib_path);
    free(app->default_screen);
    free(app->press_list);
    // Frees the handles that were not removed by their owners. The io manager, which passes them
    // to forward_event, has been deleted above.
    for (int32_t i = 0; i < hm_darray_size(app->listener_handles); ++i) {
        free(*static_cast<void**>(hm_darray_item(app->listener_handles, i)));
    }
    hm_darray_free(app->listener_handles);
    delete app;
}

// Finalises plug-ins and managers (when they were initialised) and frees the record.
void teardown(hm_application_t* app, bool finalise) {
    // finalise is false when creation stopped before any manager was initialised; then the fini
    // calls are skipped and just the memory goes.
    hm_managers_t* ms = app->managers;
    if (ms && finalise) {
        for (int32_t i = 0; i < ms->plugin_count; ++i) {
            hm_plugin_slot_t& s = ms->plugins[i];
            if (s.loaded && s.plugin.fini) {
                hme_app_log(app, 2, "Finalize %s", s.plugin.name ? s.plugin.name : "<noname>");
                s.plugin.fini(app, s.plugin.user_data);
            }
        }
        // Animations go after the plug-ins: the animate plug-in still ends its running
        // instances (which point at their animations) in its fini.
        hm_string_map_destroy(app->animation_map, destroy_animation_cb, nullptr);
        app->animation_map = nullptr;
        fini_manager(app, ms->resource, "Resource Manager");
        fini_manager(app, ms->screen, "Screen Manager");
        fini_manager(app, ms->render, "Render Manager");
        fini_manager(app, ms->action, "Action Manager");
        fini_manager(app, ms->fio, "File IO Manager");
        fini_manager(app, ms->timer, "Timer Manager");
        fini_manager(app, ms->io, "IO Manager");
        fini_manager(app, ms->data, "Data Manager");
        ms->plugin_count = 0;
    }
    free_record(app);
}

// Frees, when asked, the controls waiting for deletion, then screens and layers (with their
// controls). Every control takes its variables with it: the data manager closes up its name
// space once for all of them, not once per variable.
void free_model(hm_application_t* app, bool deletion_list) {
    hm_datamgr_t* dm = app->managers ? app->managers->data : nullptr;
    // Pairs with release_removals at the end; the controls, screens and layers are freed between
    // the two.
    if (dm)
        dm->hold_removals();
    // Controls freed late go first, while what they name still lives (the old cells of a
    // rebuilt table name their table) and before their data manager goes.
    if (deletion_list && app->managers && app->managers->model)
        app->managers->model->free_deletion_list();
    if (app->screen_map)
        hm_string_map_destroy(app->screen_map, destroy_screen_cb, app);
    hm_string_map_destroy(app->layer_map, destroy_layer_cb, nullptr);
    app->screen_map = app->layer_map = nullptr;
    free_replaced_layers(app);
    if (dm)
        dm->release_removals();
}

// Keeps errno as it was at the failure, whatever the clean-up calls do to it.
void fail_free(hm_application_t* app, bool finalise) {
    int saved = errno;
    free_model(app, false);
    teardown(app, finalise);
    errno = saved;
}

int load_plugins(hm_application_t* app, const char* const* argv, int argc) {
    hm_managers_t* ms = app->managers;
    const hm_plugin_entry_t* table = hm_application_get_plugins();
    for (const hm_plugin_entry_t* e = table; e && *e; ++e) {
        // The array grows by one slot at a time. If that fails, the old array stays in use and
        // this plug-in is skipped.
        if (ms->plugin_count >= ms->plugin_capacity) {
            int32_t want = ms->plugin_count + 1;
            auto* fresh = static_cast<hm_plugin_slot_t*>(
                realloc(ms->plugins, sizeof(hm_plugin_slot_t) * static_cast<size_t>(want)));
            if (!fresh) {
                hme_app_log(app, 0, "Can't allocate memory for internal plugins");
            } else {
                // realloc leaves the new slot undefined, and the free of its name below needs a
                // null there.
                memset(fresh + ms->plugin_capacity, 0,
                       sizeof(hm_plugin_slot_t) * static_cast<size_t>(want - ms->plugin_capacity));
                ms->plugins = fresh;
                ms->plugin_capacity = want;
            }
        }
        if (ms->plugin_count >= ms->plugin_capacity)
            continue;
        // The count rises only after a successful init, so a rejected plug-in's slot is used
        // again. Its name is freed before the slot is wiped.
        hm_plugin_slot_t& slot = ms->plugins[ms->plugin_count];
        free(slot.plugin.name);
        memset(&slot, 0, sizeof slot);
        if ((*e)(&slot.plugin) != 0)
            continue;
        if (!slot.plugin.name) {
            hme_app_log(app, 1, "Invalid plugin: missing %s", "name");
            continue;
        }
        if (!slot.plugin.init) {
            hme_app_log(app, 1, "Invalid plugin: missing %s", "init function");
            continue;
        }
        char* options = hm_application_get_options(argv, argc, slot.plugin.name);
        const uint16_t* v = slot.plugin.version;
        hme_app_log(app, 2, "Initialize plugin: [%s (%d.%d.%d.%d)] [%s]", slot.plugin.name, v[0],
                    v[1], v[2], v[3], options ? options : "");
        int r = slot.plugin.init(app, options, slot.plugin.user_data);
        free(options);
        // A plug-in with an incomplete description is just skipped, but a failed init makes the
        // whole creation fail.
        if (r != 0)
            return -1;
        slot.loaded = 1;
        ++ms->plugin_count;
    }
    return 0;
}

// A template because each manager has its own type. A null factory and a factory that returns null
// are both reported as failure.
template <typename M>
bool create_one(hm_application_t* app, M** out, M* (*create)(), const char* option_name) {
    hme_app_log(app, 5, "Manager: %s Internal: 0x%x", option_name,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(create)));
    *out = create ? create() : nullptr;
    if (!*out) {
        hme_app_log(app, 0, "Unable to allocate render: name=%s", option_name);
        return false;
    }
    return true;
}

void write_sysinfo(hm_application_t* app) {
    hmeal_utsname u;
    hmeal_uname(&u);
    // hmeal_uname fills in only sysname, so version and CPU print as "unknown" and the HWINFO line
    // is left out.
    auto or_unknown = [](const char* s) { return *s ? s : "unknown"; };
    const uint16_t* v = app->runtime_version;
    hme_app_log(app, 2, "SYSINFO:BUILD_DATE=%s,BUILD_VERSION=%d.%d.%d.%d", "Jul 26 2017", v[0],
                v[1], v[2], v[3]);
    const char* renderer = (app->managers && app->managers->render && app->managers->render->name)
                               ? app->managers->render->name
                               : "";
    hme_app_log(app, 2, "SYSINFO:OS=%s,VERSION=%s,CPU=%s,TOOLCHAIN=%s,RENDERER=%s",
                or_unknown(u.sysname), or_unknown(u.release), or_unknown(u.machine), "diab",
                renderer);
    if (u.nodename[0])
        hme_app_log(app, 2, "SYSINFO:HWINFO=%s", u.nodename);
    if (app->managers) {
        for (int32_t i = 0; i < app->managers->plugin_count; ++i) {
            const hm_plugin_slot_t& s = app->managers->plugins[i];
            if (!s.loaded)
                continue;
            const uint16_t* pv = s.plugin.version;
            hme_app_log(app, 2, "SYSINFO:PLUGIN=%s,PLUGIN_VERSION=%d.%d.%d.%d", s.plugin.name,
                        pv[0], pv[1], pv[2], pv[3]);
        }
    }
    hme_app_log(app, 2, "SYSINFO:APPNAME=%s,BUNDLE_VERSION=%d.%d", app->name ? app->name : "",
                app->bundle_major, app->bundle_minor);
}

}  // namespace

// The table is copied, and null brings back the defaults. Applications that already have their
// managers are not affected.
void hm_application_set_manager_factories(const hm_manager_factories_t* factories) {
    std::lock_guard<std::mutex> l(g_config_mutex);
    g_factories = factories ? *factories : kDefaultFactories;
}

const hm_manager_factories_t& hm_application_get_manager_factories() {
    std::lock_guard<std::mutex> l(g_config_mutex);
    return g_factories;
}

// Only the pointer is stored, so the table must stay valid while applications are created. A null
// entry ends it.
void hm_application_set_plugins(const hm_plugin_entry_t* table) {
    std::lock_guard<std::mutex> l(g_config_mutex);
    g_plugins = table;
}

const hm_plugin_entry_t* hm_application_engine_plugins() {
    return kEnginePlugins;
}

const hm_plugin_entry_t* hm_application_get_plugins() {
    std::lock_guard<std::mutex> l(g_config_mutex);
    return g_plugins;
}

// argv holds pairs of a name and an option text. Texts given for the same name are joined with
// commas: "timer_mgr" "a=1" "timer_mgr" "b=2" gives "a=1,b=2". The result is the caller's to free,
// or null when the name does not occur.
char* hm_application_get_options(const char* const* argv, int argc, const char* name) {
    if (!argv || argc < 2 || !name)
        return nullptr;
    char* joined = nullptr;
    size_t len = 0;
    for (int i = 0; i + 1 < argc && argv[i] && argv[i + 1]; i += 2) {
        if (strcmp(argv[i], name) != 0)
            continue;
        size_t add = strlen(argv[i + 1]);
        // Two bytes more than the texts: one for the comma and one for the closing zero.
        char* fresh = static_cast<char*>(realloc(joined, len + add + 2));
        if (!fresh) {
            hme_app_log(nullptr, 1, "Unable to grow option list [%s]", "get_plugin_options");
            free(joined);
            return nullptr;
        }
        joined = fresh;
        if (len)
            joined[len++] = ',';
        memcpy(joined + len, argv[i + 1], add + 1);
        len += add;
    }
    return joined;
}

// Looks at one key per option text and takes everything after the first '=' as its value. In
// "a=1,b=2" the key "a" gives "1,b=2" and "b" is not found. The first match wins, as a copy the
// caller frees.
char* hm_application_get_option_value(const char* const* argv, int argc, const char* name,
                                      const char* key) {
    if (!argv || !name || !key)
        return nullptr;
    size_t klen = strlen(key);
    for (int i = 0; i + 1 < argc && argv[i] && argv[i + 1]; i += 2) {
        if (strcmp(argv[i], name) != 0)
            continue;
        const char* opt = argv[i + 1];
        const char* eq = strchr(opt, '=');
        // Comparing the lengths too keeps a key such as "mem" from matching "mem_stats".
        if (eq && static_cast<size_t>(eq - opt) == klen && strncmp(opt, key, klen) == 0) {
            return strdup(eq + 1);
        }
    }
    return nullptr;
}

// In mode 0 model is a path, in mode 1 the model text itself; any other mode fails at the load.
// Returns null on failure, with everything built so far freed again.
hm_application_t* hm_application_create_args(const char* model, int mode, const char* const* argv,
                                             int argc) {
    if (!model)
        return nullptr;
    auto* app = new (std::nothrow) hm_application_t{};
    hm_managers_t* ms =
        app ? static_cast<hm_managers_t*>(calloc(1, sizeof(hm_managers_t))) : nullptr;
    if (app) {
        app->kind = 7;  // the application among the model objects
        app->managers = ms;
        app->runtime_version[0] = 5;
        app->screen_map = hm_string_map_create(1);
        app->layer_map = hm_string_map_create(1);
        app->animation_map = hm_string_map_create(1);
        app->debug_map = hm_string_map_create(1);
        // Needed before the plug-ins load: animate_init works out its tick from it, here 1000 / 60
        // = 16 ms.
        app->frame_rate = 60;
        app->log_writer.store(hme_default_log_writer);
        app->log_writer_data.store(nullptr);
    }
    // One check for all the allocations above. fail_free copes with a record that is only partly
    // filled, and without a record there is nothing to free.
    if (!app || !ms || !app->screen_map || !app->layer_map || !app->animation_map ||
        !app->debug_map) {
        hme_app_log(nullptr, 0, "Unable to allocate application: name=%s errno=%d", model, errno);
        if (app)
            fail_free(app, false);
        return nullptr;
    }
    // The mere presence of the key sets the flag; its value is thrown away, so "mem_stats=0" sets
    // it as well.
    if (char* v = hm_application_get_option_value(argv, argc, "model_mgr", "mem_stats")) {
        app->flags |= 1;
        free(v);
    }
    app->user_lib_path = hm_application_get_option_value(argv, argc, "model_mgr", "user_lib_path");
    ms->application = app;
    app->verbosity = &hme_engine_verbosity();
    // The zero point for hm_snapshot_app_time.
    app->start_time = hm_snapshot_time();

    if (mode == 0) {
        // Splits at the last '/', or at the last backslash if there is no '/'. "/a/b/ui" gives
        // directory "/a/b" and name "ui"; a bare name belongs to the current directory.
        const char* sep = strrchr(model, '/');
        if (!sep)
            sep = strrchr(model, '\\');
        if (sep) {
            app->directory = strndup(model, static_cast<size_t>(sep - model));
            app->name = strdup(sep + 1);
        } else {
            app->name = strdup(model);
            char cwd[200];
            if (getcwd(cwd, sizeof cwd)) {
                app->directory = strdup(cwd);
            } else {
                hme_app_log(app, 1, "Can't determine the current directory");
                app->directory = strdup("");
            }
        }
    } else {
        app->directory = strdup("");
        app->name = strdup("hmengine");
    }

    // A copy, so that a later change of the factories does not mix two sets in one application.
    const hm_manager_factories_t f = hm_application_get_manager_factories();
    const char* stop = nullptr;
    if (!create_one(app, &ms->data, f.data, "data_mgr")) {
        stop = "Unable to load data manager";
    } else if (!create_one(app, &ms->model, f.model, "model_mgr")) {
        stop = "Unable to load model manager";
    } else if (!create_one(app, &ms->io, f.io, "io_mgr")) {
        stop = "Unable to load io manager";
    } else if (!create_one(app, &ms->timer, f.timer, "timer_mgr")) {
        stop = "Unable to load timer manager";
    } else if (!create_one(app, &ms->fio, f.fio, "fio_mgr")) {
        stop = "Unable to load file io manager";
    } else if (!create_one(app, &ms->action, f.action, "action_mgr")) {
        stop = "Unable to load action manager";
    } else if (!create_one(app, &ms->render, f.render, "render_mgr")) {
        stop = "Unable to load a renderer";
    } else if (!create_one(app, &ms->screen, f.screen, "screen_mgr")) {
        stop = "Unable to load a screen manager";
    } else {
        // The resource manager is the one manager an application can do without.
        hme_app_log(app, 5, "Manager: %s Internal: 0x%x", "resource_mgr",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(f.resource)));
        ms->resource = f.resource ? f.resource() : nullptr;
        if (!ms->resource)
            hme_app_log(app, 5, "No resource manager loaded");
    }
    if (stop) {
        hme_app_log(app, 0, "%s", stop);
        hme_app_log(nullptr, 0, "Unable to Load Manager Plugins: name=%s errno=%d", model, errno);
        // The managers exist at most as objects here, so none of them is finalised.
        fail_free(app, false);
        return nullptr;
    }

    struct step {
        hm_manager_t* m;
        const char* option;
        const char* name;
    };
    // The order of initialisation: the data manager comes first, and the screen and resource
    // managers follow separately below.
    const step group[] = {
        {ms->data, "data_mgr", "Data Manager"},
        {ms->model, "model_mgr", "Model Manager"},
        {ms->io, "io_mgr", "IO Manager"},
        {ms->timer, "timer_mgr", "Timer Manager"},
        {ms->fio, "fio_mgr", "File IO Manager"},
        {ms->action, "action_mgr", "Action Manager"},
        {ms->render, "render_mgr", "Render Manager"},
    };
    int r = 0;
    for (const step& s : group) {
        r = init_manager(app, s.m, s.option, s.name, argv, argc);
        if (r != 0)
            break;
    }
    // A renderer that did not store the application in its init gets it here, before the screen
    // manager is initialised.
    if (!ms->render->application)
        ms->render->application = app;
    if (r == 0)
        r = init_manager(app, ms->screen, "screen_mgr", "Screen Manager", argv, argc);
    if (r == 0) {
        r = init_manager(app, ms->resource, "resource_mgr", "Resource Manager", argv, argc);
    }
    if (r != 0) {
        hme_app_log(nullptr, 0, "Unable to Initialize Manager Plugins: name=%s errno=%d", model,
                    errno);
        // Finalises the managers even if only some were initialised, so a manager's fini must cope
        // with its init not having run.
        fail_free(app, true);
        return nullptr;
    }

    // Loaded before the model, so that the plug-ins' actions and listeners are already registered
    // when it is read.
    if (load_plugins(app, argv, argc) != 0) {
        fail_free(app, true);
        return nullptr;
    }

    int lr = (mode == 0 || mode == 1) ? ms->model->load(mode, model) : -1;
    if (lr != 0) {
        hme_app_log(app, 0, "Can't load model from [%s]: %d", mode == 0 ? model : "string", lr);
        fail_free(app, true);
        return nullptr;
    }
    return app;
}

hm_application_t* hm_application_create(const char* model) {
    return hm_application_create_args(model, 0, nullptr, 0);
}

int hm_application_run(hm_application_t* app) {
    if (!app || !app->managers || !app->managers->io)
        return -1;
    // A model has to name the screen to start with; without one the event loop is not entered.
    if (!app->default_screen) {
        hme_app_log(app, 1, "No default screen in application file");
        return -1;
    }
    // Memory snapshots ("pre_run", "post_run") report nothing on this platform: it supplies no
    // process or heap figures.
    _hm_event init{"hme.internalinit", nullptr, nullptr, 0, 0, nullptr};
    // Blocks until the event loop returns; the loop is handed this event to begin with.
    app->managers->io->event_loop(&init);
    return 0;
}

// Only queues the event and returns. The animate plug-in, for one, ends its running animations
// when it arrives.
int hm_application_quit(hm_application_t* app) {
    if (!app || !app->managers || !app->managers->io)
        return -1;
    _hm_event ev{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
    app->managers->io->queue_event(&ev);
    return 0;
}

// Must wait until hm_application_run has returned, as the io manager whose loop it runs is deleted
// here. Unlike the failure path, this also frees the controls waiting for deletion.
void hm_application_free(hm_application_t* app) {
    if (!app)
        return;
    free_model(app, true);
    teardown(app, true);
}

namespace {

int set_data_common(hm_application_t* app, const char* key, const char* format, void* value,
                    bool owned) {
    if (!app || !key || !format || !app->managers || !app->managers->data)
        return -1;
    hm_datamgr_t* dm = app->managers->data;
    const char* existing = dm->get_format(key);
    int policy = owned ? HM_DATA_POLICY_FREE : HM_DATA_POLICY_KEEP;
    // An unknown key gets an entry in the caller's format; an existing entry keeps its own format
    // and the value has to fit.
    if (!existing) {
        if (dm->create_data_entry(key, format, HM_DATA_OWNED, nullptr) < 0)
            return -1;
        return dm->set_data(key, value, policy, nullptr);
    }
    if (hm_format_compare(format, existing) != 0) {
        // Converting makes a new buffer, which cannot stand in for memory the caller keeps, so a
        // static value must match the format.
        if (!owned) {
            hme_app_log(app, 0,
                        "hm_application_set_data_static: format: %s does not match format %s "
                        "for key %s",
                        format, existing, key);
            return -1;
        }
        // The converted copy takes the place of the original, which is freed whether or not the
        // conversion worked.
        void* converted = hm_format_type_to_type(format, existing, value);
        free(value);
        if (!converted)
            return -1;
        return dm->set_data(key, converted, HM_DATA_POLICY_FREE, nullptr);
    }
    return dm->set_data(key, value, policy, nullptr);
}

}  // namespace

// The value has to come from malloc, because it is released with free() when its format must be
// converted.
int hm_application_set_data(hm_application_t* app, const char* key, const char* format,
                            void* value) {
    return set_data_common(app, key, format, value, true);
}

int hm_application_set_data_static(hm_application_t* app, const char* key, const char* format,
                                   void* value) {
    return set_data_common(app, key, format, value, false);
}

int hm_application_get_data(hm_application_t* app, const char* key, void** value, char** format) {
    if (!app || !key || !value || !format || !app->managers || !app->managers->data)
        return -1;
    return app->managers->data->copy_data(key, value, format, nullptr);
}

// Returns a handle for hm_application_rem_event_listener, or null. Handles are also kept in
// listener_handles, so those left over are freed with the application.
void* hm_application_add_event_listener(hm_application_t* app, const char* pattern,
                                        hm_app_listener_t cb, void* user_data) {
    if (!app || !app->managers || !app->managers->io || !cb)
        return nullptr;
    auto* h = static_cast<listener_handle*>(malloc(sizeof(listener_handle)));
    if (!h) {
        hme_app_log(app, 0, "Out of memory [%s]", "hm_application_add_event_listener");
        return nullptr;
    }
    *h = listener_handle{cb, app, user_data};
    if (!app->listener_handles)
        app->listener_handles = hm_darray_create(sizeof(void*), 4, nullptr);
    // Recorded before it is registered, so a failure here leaves no listener behind that would
    // point at freed memory.
    if (!app->listener_handles || hm_darray_add(app->listener_handles, &h, -1) != 0) {
        hme_app_log(app, 0, "Out of memory [%s]", "hm_application_add_event_listener");
        free(h);
        return nullptr;
    }
    app->managers->io->add_listener(pattern, forward_event, h);
    return h;
}

int hm_application_rem_event_listener(hm_application_t* app, void* handle) {
    if (!app || !handle || !app->managers || !app->managers->io)
        return -1;
    // Unregistered first, so that no event can be forwarded through the handle once it is freed.
    app->managers->io->rem_listener(forward_event, handle);
    hm_darray_rem(app->listener_handles, &handle);
    free(handle);
    return 0;
}

int hm_application_send_event(hm_application_t* app, const char* target, const char* name,
                              const char* format, const void* data, uint32_t size) {
    if (!app || !name || !app->managers || !app->managers->io)
        return -1;
    // Null data or a size of 0 gives an event without payload.
    _hm_event ev{name, target,          format,
                 0,    data ? size : 0, (data && size >= 1) ? const_cast<void*>(data) : nullptr};
    return app->managers->io->queue_event(&ev);
}

int32_t hm_application_debug(hm_application_t* app, int mode, const void* a, const void* b) {
    switch (mode) {
        case 0: {
            // The new level is the pointer value of a itself, not something it points to, and the
            // old level is returned. create_args points every application at the engine's one
            // level, so the change applies to them all.
            std::atomic<int32_t>* v =
                (app && app->verbosity) ? app->verbosity : &hme_engine_verbosity();
            return v->exchange(static_cast<int32_t>(reinterpret_cast<intptr_t>(a)));
        }
        case 1:
        case 4:
            if (!app)
                return 0;
            write_sysinfo(app);
            return 0;
        case 5: {
            if (!app || !a)
                return 0;
            char* value = dup_or_null(static_cast<const char*>(b));
            std::lock_guard<std::mutex> l(g_debug_mutex);
            // Stores a copy of b under the key a and frees the text it replaces. A null b stores
            // null, which hm_application_debug_get reports as no value.
            free(hm_string_map_set(app->debug_map, static_cast<const char*>(a), value));
            return 0;
        }
        default:
            return 0;
    }
}

// Returns a copy for the caller to free: once the lock is released, another thread may replace and
// free the stored text.
char* hm_application_debug_get(hm_application_t* app, const char* key) {
    if (!app || !key)
        return nullptr;
    std::lock_guard<std::mutex> l(g_debug_mutex);
    return dup_or_null(static_cast<const char*>(hm_string_map_get(app->debug_map, key)));
}

uint64_t hm_snapshot_time() {
    // The unit's calendar clock (virtual in tests): a script's hme.mstime() is wall time.
    timespec ts{};
    if (rtosClockGettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    // Whole milliseconds: 5 s and 250000000 ns give 5250. The seconds are widened first so that
    // the product does not overflow 32 bits.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t hm_snapshot_app_time(const hm_application_t* app) {
    if (!app)
        return 0;
    // The calendar may be set back (a time sync): the application time then starts at 0 again
    // instead of wrapping.
    const uint64_t now = hm_snapshot_time();
    // With a start time of 1000, a clock at 1500 gives 500 and one set back to 900 gives 0.
    return now > app->start_time ? now - app->start_time : 0;
}

int hmeal_uname(hmeal_utsname* info) {
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    snprintf(info->sysname, sizeof info->sysname, "%s", "vxworks");
    return 0;
}

int hmeal_pthread_create(void** thread, const void*, void* (*start)(void*), void* arg,
                         const char* name) {
    // Room for nine characters and the closing zero; a longer name is cut.
    char task_name[10];
    snprintf(task_name, sizeof task_name, "%s", name ? name : "hmthread");
    // start and arg are captured by value, since the task may outlive this call. The result of
    // start is dropped, and the attributes are ignored. VX_FP_TASK lets the task use floating
    // point.
    TASK_ID t = taskSpawn(task_name, 128, VX_FP_TASK, 100000, [start, arg] { start(arg); });
    if (thread)
        *thread = t;
    return t ? 0 : EAGAIN;
}

// Cuts the next token out of the text in place, so the text must be writable, and returns its
// index in tokens. With tokens "verbose" and "fps", the text "fps=30,verbose" gives 1 with value
// "30", then 0 without a value. Both the end of the text and an unknown token give -1;
// hm_suboptarg is null only at the end.
int hm_getsubopt(char** option_text, const char* const* tokens, char** value) {
    if (value)
        *value = nullptr;
    hm_suboptarg = nullptr;
    if (!option_text || !*option_text)
        return -1;
    char* p = *option_text;
    while (*p == ',' || *p == ' ' || *p == '\t')
        ++p;
    if (!*p) {
        *option_text = p;
        return -1;
    }
    char* token = p;
    while (*p && *p != ',' && *p != '=' && *p != ' ' && *p != '\t')
        ++p;
    // A value runs up to the next comma, so unlike a name it may contain spaces.
    if (*p == '=') {
        *p++ = '\0';
        if (value)
            *value = p;
        while (*p && *p != ',')
            ++p;
    }
    if (*p == ',' || *p == ' ' || *p == '\t')
        *p++ = '\0';
    // Skips empty items, so that the next call starts at a token.
    while (*p == ',')
        ++p;
    *option_text = p;
    // Set before the look-up, so that the caller can still name a token that is not in the list.
    hm_suboptarg = token;
    for (int i = 0; tokens && tokens[i]; ++i) {
        if (strcmp(tokens[i], token) == 0)
            return i;
    }
    return -1;
}

void hm_plugin_describe(hm_plugin_t* d, const char* name, void* user_data,
                        int (*init)(hm_application_t*, const char*, void*),
                        void (*fini)(hm_application_t*, void*)) {
    // The copy is freed with the plug-in's slot. If it fails the name stays null, and load_plugins
    // rejects the plug-in as having no name.
    d->name = strdup(name);
    d->user_data = user_data;
    d->init = init;
    d->fini = fini;
    d->version[0] = 5;
    d->version[1] = d->version[2] = d->version[3] = 0;
}
