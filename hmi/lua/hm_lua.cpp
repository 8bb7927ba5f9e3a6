// The script plug-in "lua": interpreter set-up, the lock at the binding layer, the file reads of
// scripts through the drive map, the loading of the bundle's "scripts" folder, and the action
// "hma.lua".
#include "hmi/lua/hm_lua.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_fiomgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/model/hm_model.h"
#include "platform/rtos/rtos.h"

namespace {

// Process-wide state of the plug-in (one interpreter per process).
struct lua_plugin {
    lua_State* state = nullptr;
    hm_application_t* app = nullptr;
    int hold_changes = 1;
    int collect_after = 0;
    std::string debugger;
    // Registry reference of the table of the names every action call sets (anchor_action_names).
    int names_ref = LUA_NOREF;
};
lua_plugin g_plugin;

// The script lock: a mutex of the platform (recursive, as a script's call may call in again),
// since its holder may wait in the platform layer (a send on a full channel) and a task waiting
// for the lock then has to count as idle for the virtual clock.
SEM_ID g_lock = nullptr;
std::mutex g_lock_init;
thread_local int t_depth = 0;
thread_local bool t_off_loop = false;

// The limits of a script. One call from the engine into Lua (an action, a timer, a listener, a
// thread's run up to its next blocking call) may run this many instructions; the interpreter
// may hold this many bytes.
constexpr uint64_t kInstructionLimit = 50000000;
constexpr int kHookEvery = 1000;
constexpr size_t kMemoryBudget = 64u << 20;
// Host work outside a protected call (pushing a call's arguments) may go this far past the
// budget: a memory error there would be unprotected and end the process.
constexpr size_t kHostReserve = 4u << 20;
thread_local uint64_t t_instructions = 0;
thread_local bool t_stop_logged = false;
thread_local int t_protected = 0;

// The allocator of an interpreter with its budget; used under the Lua lock only. Each state has
// its own (a state left open under a script thread that never ended keeps its own accounts).
struct lua_budget {
    size_t used = 0;
    size_t limit = kMemoryBudget;
    bool refused = false;  // an allocation was refused since the last collection
    lua_State* state = nullptr;
    hm_application_t* app = nullptr;
    // What the script made the engine hold (variables and their values, clones), by what holds
    // it; refused past kEngineBudget.
    size_t engine_used = 0;
    std::unordered_map<std::string, size_t> engine_held;
    bool engine_refused = false;  // since the binding last asked
};
constexpr size_t kEngineBudget = 16u << 20;
lua_budget* g_budget = nullptr;  // of the current interpreter

// Asynchronous calls and "hme" threads still inside the interpreter. The end waits for the
// last of them on a semaphore of the platform, given when the count drops to 0, so that the
// virtual clock sees the waiting task idle.
std::mutex g_threads_mutex;
SEM_ID g_threads_done = nullptr;
int g_threads = 0;

SEM_ID lock_object() {
    std::lock_guard<std::mutex> l(g_lock_init);
    if (!g_lock)
        g_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (!g_lock) {
        // Without the lock no script may run at all: two tasks in one interpreter corrupt it.
        fprintf(stderr, "Lua: the script lock cannot be made\n");
        abort();
    }
    return g_lock;
}

}  // namespace

namespace hmlua {

void lock() {
    if (semTake(lock_object(), WAIT_FOREVER) != OK) {
        fprintf(stderr, "Lua: the script lock cannot be taken\n");
        abort();
    }
    if (t_depth++ == 0) {
        // A new call from the engine: a fresh instruction budget.
        t_instructions = 0;
        t_stop_logged = false;
    }
}

void unlock() {
    if (t_depth == 1 && g_budget && g_budget->refused && g_budget->state) {
        // A script that stopped the collector and ran out of its budget: its garbage goes, so
        // that the next call has its memory again.
        g_budget->refused = false;
        collect_protected(g_budget->state, true);
    }
    --t_depth;
    (void)semGive(lock_object());
}

namespace {

int collect(lua_State* L) {
    if (lua_toboolean(L, 1))
        lua_gc(L, LUA_GCRESTART, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

}  // namespace

void collect_protected(lua_State* L, bool restart) {
    lua_pushcfunction(L, collect);
    lua_pushboolean(L, restart);
    if (pcall(L, 1, 0) != 0) {
        hme_app_log(app_of(L), 0, "Lua: script stopped, its collection failed: %s",
                    lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)");
        lua_pop(L, 1);
    }
}

Release::Release() : depth_(t_depth), instructions_(t_instructions) {
    for (int i = 0; i < depth_; ++i)
        unlock();
}

Release::~Release() {
    for (int i = 0; i < depth_; ++i)
        lock();
    // Still the same call: a script cannot renew its budget by calling into the engine.
    t_instructions = instructions_;
}

// The registry holds what the binding trusts; scripts reach the globals, not the registry.
const char kAppKey[] = "hme.application";

hm_application_t* app_of(lua_State* L) {
    // Keyed by address, not by text: every "hme" call asks, and no string is hashed for it.
    lua_pushlightuserdata(L, const_cast<char*>(kAppKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto* app = static_cast<hm_application_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return app;
}

void report(lua_State* L, const char* fmt, ...) {
    char text[101];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    hme_app_log(app_of(L), 1, "%s", text);
}

void handle_table(lua_State* L, const char* name) {
    lua_getfield(L, LUA_REGISTRYINDEX, name);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, name);
}

int pcall(lua_State* L, int nargs, int nresults) {
    ++t_protected;
    const int rc = lua_pcall(L, nargs, nresults, 0);
    --t_protected;
    return rc;
}

int load_text(lua_State* L, const char* text, size_t size, const char* chunkname) {
    if (size > 0 && text[0] == LUA_SIGNATURE[0]) {
        lua_pushfstring(L, "%s: binary chunks are not loaded", chunkname ? chunkname : "?");
        return LUA_ERRSYNTAX;
    }
    return luaL_loadbuffer(L, text, size, chunkname);
}

void set_off_loop(bool off) {
    t_off_loop = off;
}

bool off_loop() {
    return t_off_loop;
}

namespace {
struct loop_call {
    void (*fn)(void*);
    void* arg;
};
void loop_trampoline(hm_iomgr_t*, void* arg) {
    auto* c = static_cast<loop_call*>(arg);
    // The work reads the caller's Lua values: the interpreter lock is the loop's meanwhile.
    Entry entry;
    c->fn(c->arg);
}
}  // namespace

void run_on_loop(hm_application_t* app, void (*fn)(void*), void* arg) {
    hm_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
    if (!t_off_loop || !io) {
        fn(arg);
        return;
    }
    loop_call call{fn, arg};
    // trigger_callback waits until the loop ran it; with no loop running it only queues, so
    // the work is done here instead (nothing else walks the model then).
    Release unlocked;
    if (io->trigger_callback(loop_trampoline, &call) != 0)
        fn(arg);
}

void thread_started() {
    std::lock_guard<std::mutex> l(g_threads_mutex);
    ++g_threads;
}

void thread_ended() {
    std::lock_guard<std::mutex> l(g_threads_mutex);
    if (--g_threads == 0 && g_threads_done)
        semGive(g_threads_done);
}

std::string resolve(hm_application_t* app, const char* name) {
    hm_resourcemgr_t* rm = app && app->managers ? app->managers->resource : nullptr;
    char* path = rm ? rm->resolve_filename(name) : nullptr;
    if (path) {
        std::string out(path);
        free(path);
        return out;
    }
    std::string dir = app && app->directory ? app->directory : "";
    return dir.empty() ? std::string(name) : dir + "/" + name;
}

bool read_file(hm_application_t* app, const char* path, std::string* text) {
    hm_fiomgr_t* fio = hm_get_fio_mgr(app);
    const std::string host = hm_fio_bundle_path(app, path);
    hm_fio_handle_t* h = fio && !host.empty() ? fio->open(host.c_str(), "rb") : nullptr;
    if (!h)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fio->read(buf, 1, sizeof buf, h)) > 0)
        text->append(buf, n);
    bool ok = fio->error(h) == 0;
    fio->close(h);
    return ok;
}

bool file_exists(hm_application_t* app, const char* path) {
    hm_fiomgr_t* fio = hm_get_fio_mgr(app);
    const std::string host = hm_fio_bundle_path(app, path);
    hm_fio_handle_t* h = fio && !host.empty() ? fio->open(host.c_str(), "r") : nullptr;
    if (!h)
        return false;
    fio->close(h);
    return true;
}

}  // namespace hmlua

void hm_lua_lock(lua_State*) {
    hmlua::lock();
}

void hm_lua_unlock(lua_State* state) {
    hmlua::unlock();
    if (!state) {
        std::lock_guard<std::mutex> l(g_lock_init);
        if (t_depth == 0 && g_lock) {
            semDelete(g_lock);
            g_lock = nullptr;
        }
    }
}

lua_State* hm_lua_state() {
    return g_plugin.state;
}

namespace {

using hmlua::app_of;

// ---- loading the scripts ---------------------------------------------------------------

bool is_core_module(const std::string& m) {
    for (const char* c : {"coroutine", "debug", "file", "io", "os", "package", "string", "table"})
        if (m == c)
            return true;
    return false;
}

int require_one(lua_State* L, hm_application_t* app, const char* file, const std::string& module) {
    lua_getglobal(L, "require");
    if (!lua_iscfunction(L, -1)) {
        lua_pop(L, 1);
        hme_app_log(app, 0, "Problem loading Lua script [%s] %s", file,
                    "Missing require loader for Lua");
        return -1;
    }
    hme_app_log(app, 4, "Loading Lua script [%s]", file);
    lua_pushstring(L, module.c_str());
    if (hmlua::pcall(L, 1, 0) != 0) {
        hme_app_log(app, 0, "Problem loading Lua script [%s] %s", file, lua_tostring(L, -1));
        lua_pop(L, 1);
        return -1;
    }
    return 0;
}

std::string scripts_dir(hm_application_t* app) {
    return hmlua::resolve(app, "scripts");
}

}  // namespace

int hm_script_engine_load_scripts(lua_State* L, hm_application_t* app) {
    std::string dir = hm_fio_host_path(scripts_dir(app).c_str());
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) {
        hme_app_log(app, 5, "Lua script directory doesn't exist[%s]: errno=%d", "scripts", errno);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    hmlua::Entry entry;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.')
            continue;
        size_t at = name.find(".lua");
        if (at == std::string::npos)
            at = name.find(".LUA");
        if (at == std::string::npos)
            continue;
        std::string module = name.substr(0, at);
        if (is_core_module(module))
            hme_app_log(app, 1, "File %s.lua collides with Lua core module name", module.c_str());
        if (require_one(L, app, name.c_str(), module) != 0)
            return -1;
    }
    return 0;
}

void hm_script_engine_load_debugger(hm_application_t* app, lua_State* L, const char* file) {
    hmlua::Entry entry;
    lua_getglobal(L, "hme");
    lua_getfield(L, -1, "SCRIPT_ROOT");
    std::string root = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 2);
    if (root.empty()) {
        hme_app_log(app, 1, "Could not determine scripts root directory");
        return;
    }
    int top = lua_gettop(L);
    std::string chunk = std::string("@") + file;
    if (hmlua::load_through_drive_map(L, file, chunk.c_str()) != 0 ||
        hmlua::pcall(L, 0, LUA_MULTRET) != 0) {
        hme_app_log(app, 1, "Problem loading Lua script [%s] %s", file, lua_tostring(L, -1));
        lua_settop(L, top);
        return;
    }
    if (lua_gettop(L) > top && lua_isfunction(L, -1)) {
        for (int i = 0; i < 5; ++i)
            lua_pushnil(L);
        lua_pushstring(L, root.c_str());
        if (hmlua::pcall(L, 6, 0) != 0)
            hme_app_log(app, 1, "Problem loading Lua script [%s] %s", file, lua_tostring(L, -1));
    }
    lua_settop(L, top);
}

namespace {

// ---- the action "hma.lua" --------------------------------------------------------------

struct arg_fill {
    lua_State* L;
    hm_action_context_t* ctx;
};

int copy_argument(const char* name, void* value, void* data) {
    auto* f = static_cast<arg_fill*>(data);
    const char* text = static_cast<const char*>(value);
    if (!text)
        return 0;
    hm_application_t* app = f->ctx->app;
    char* last = nullptr;
    const char* resolved = redirect_data_key(app, f->ctx->control, f->ctx->layer, text, &last);
    if (!last) {
        lua_pushstring(f->L, text);
        lua_setfield(f->L, -2, name);
        return 0;
    }
    hm_datamgr_t* dm = app->managers->data;
    const char* fmt = dm->get_format(last);
    if (fmt && strncmp(fmt, "1s0", 3) == 0) {
        lua_pushstring(f->L, resolved);
        lua_setfield(f->L, -2, name);
    } else if (fmt) {
        int32_t v = 0;
        if (hm_format_make_int(fmt, dm->get_data(last, nullptr), &v) == 0)
            lua_pushinteger(f->L, v);
        else
            lua_pushnil(f->L);
        lua_setfield(f->L, -2, name);
    }
    free(last);
    return 0;
}

const char kDeprecated[] = "DEPRECATED: Use table keys instead";

// The names every action call sets, in the table of anchor_action_names, by position.
enum action_name : int {
    kEmpty = 1,
    kContextApp,
    kContextRow,
    kContextCol,
    kContextGroup,
    kContextControl,
    kContextLayer,
    kContextScreen,
    kContextTarget,
    kContextEvent,
    kContextEventData,
    kDeprecatedText,
};
const char* const kActionNames[] = {"",
                                    "context_app",
                                    "context_row",
                                    "context_col",
                                    "context_group",
                                    "context_control",
                                    "context_layer",
                                    "context_screen",
                                    "context_target",
                                    "context_event",
                                    "context_event_data",
                                    kDeprecated};

// The names stay referenced from the registry: the collector would otherwise free them with each
// call's garbage and the next call make them again; and a call takes them from the table by
// position, so no name is hashed and looked up among the interpreter's texts each time.
void anchor_action_names(lua_State* L) {
    lua_createtable(L, static_cast<int>(std::size(kActionNames)), 0);
    for (size_t i = 0; i < std::size(kActionNames); ++i) {
        lua_pushstring(L, kActionNames[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    g_plugin.names_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

// The table of an action call being filled, and the names' table, both by absolute index.
struct call_table {
    lua_State* L;
    int table;
    int names;
    void push_name(action_name n) const { lua_rawgeti(L, names, n); }
    // table[name] = the value on top of the stack (a new table has no metatable to ask).
    void set(action_name n) const {
        push_name(n);
        lua_insert(L, -2);
        lua_rawset(L, table);
    }
};

void set_prefix(const call_table& t, action_name field, const void* object) {
    char buf[512];
    if (object && hm_create_control_data_key(object, nullptr, buf, sizeof buf) >= 0) {
        lua_pushstring(t.L, buf);
        t.set(field);
    }
}

void add_context(const call_table& t, hm_action_context_t* ctx) {
    lua_State* L = t.L;
    hm_control_t* obj = ctx->control;
    t.push_name(kEmpty);
    t.set(kContextApp);
    action_name target = kContextApp;
    if (obj) {
        uint32_t type = obj->type;
        if (type == HM_OBJ_TABLE_CELL) {
            lua_pushinteger(L, obj->cell_row);
            t.set(kContextRow);
            lua_pushinteger(L, obj->cell_col);
            t.set(kContextCol);
        }
        const hm_control_t* group = nullptr;
        if (type == HM_OBJ_GROUP)
            group = obj;
        else if (type == HM_OBJ_TABLE_CELL && obj->parent && obj->parent->parent &&
                 obj->parent->parent->type == HM_OBJ_GROUP)
            group = obj->parent->parent;
        else if (type != HM_OBJ_TABLE_CELL && obj->parent && obj->parent->type == HM_OBJ_GROUP)
            group = obj->parent;
        set_prefix(t, kContextGroup, group);
        if (type == HM_OBJ_TABLE_CELL)
            set_prefix(t, kContextControl, obj->parent);
        else if (type != HM_OBJ_GROUP)
            set_prefix(t, kContextControl, obj);
        target = kContextControl;
    }
    hm_layer_t* layer = ctx->layer ? ctx->layer : (obj ? obj->layer : nullptr);
    if (layer && layer->name) {
        lua_pushstring(L, layer->name);
        t.set(kContextLayer);
    }
    if (ctx->screen && ctx->screen->name) {
        lua_pushstring(L, ctx->screen->name);
        t.set(kContextScreen);
        if (!obj)
            target = kContextScreen;
    }
    t.push_name(target);
    t.set(kContextTarget);
    if (ctx->event && ctx->event->name) {
        lua_pushstring(L, ctx->event->name);
        t.set(kContextEvent);
        hmlua::push_payload(L, ctx->event->format, ctx->event->data, ctx->event->size, false);
        t.set(kContextEventData);
    }
}

struct async_call {
    lua_State* thread;
    std::string script;
};

// The Lua thread of an asynchronous call stays referenced from "hme_lua_thread_table" while it
// runs, so the collector leaves it alone.
void thread_table_set(lua_State* L, lua_State* thread, bool present) {
    hmlua::handle_table(L, "hme_lua_thread_table");
    lua_pushthread(thread);
    lua_xmove(thread, L, 1);
    if (present)
        lua_pushboolean(L, 1);
    else
        lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

void* run_async(void* arg) {
    auto* call = static_cast<async_call*>(arg);
    hmlua::set_off_loop(true);
    {
        hmlua::Entry entry;
        lua_State* T = call->thread;
        if (hmlua::pcall(T, 2, 0) != 0) {
            printf("Failed async lua call\n");
            lua_pop(T, 1);
        }
        if (g_plugin.state)
            thread_table_set(g_plugin.state, T, false);
    }
    delete call;
    hmlua::thread_ended();
    return nullptr;
}

int act_lua(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    lua_State* L = g_plugin.state;
    const char* script_arg = args ? hm_arg_map_get(args, "script") : nullptr;
    if (!L || !script_arg)
        return 0;
    hm_application_t* app = ctx->app;
    std::string script =
        redirect_data_key(app, ctx->control, ctx->layer, script_arg, nullptr) ?: script_arg;
    hme_app_log(app, 4, "Lua: [%s]", script.c_str());
    bool async = hm_arg_map_get(args, "async") != nullptr;

    hmlua::Entry entry;
    lua_State* T = L;
    if (async) {
        T = lua_newthread(L);
        hmlua::handle_table(L, "hme_lua_thread_table");
        lua_pushvalue(L, -2);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
        lua_pop(L, 2);
    }
    lua_getglobal(T, script.c_str());
    // Room for the arguments and the context fields at once (application, target, screen,
    // layer, event and its data; row, column, group and control with an object): the table is
    // not rehashed while it fills.
    lua_createtable(T, 0, hm_arg_map_get_size(args) + 6 + (ctx->control ? 4 : 0));
    const int table = lua_gettop(T);
    arg_fill fill{T, ctx};
    hm_arg_map_traverse(args, copy_argument, &fill, 0);
    lua_rawgeti(T, LUA_REGISTRYINDEX, g_plugin.names_ref);
    const call_table names{T, table, lua_gettop(T)};
    add_context(names, ctx);
    // The names' table gives way to the second argument.
    names.push_name(kDeprecatedText);
    lua_replace(T, names.names);

    if (async) {
        auto* call = new async_call{T, script};
        void* thread = nullptr;
        hmlua::thread_started();
        if (hmeal_pthread_create(&thread, nullptr, run_async, call, "Lua Function") != 0) {
            hmlua::thread_ended();
            lua_settop(T, 0);
            thread_table_set(L, T, false);
            delete call;
            hme_app_log(app, 0, "LUA script failure (entry function: %s): %s", script.c_str(),
                        "thread not started");
        }
        return 0;
    }
    hm_datamgr_t* dm = app->managers->data;
    if (g_plugin.hold_changes)
        dm->hold_listener();
    hm_perf_cb_t perf = app->perf_cb.load();
    auto started =
        perf ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    int rc = hmlua::pcall(T, 2, 0);
    if (perf) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
        perf(app, "hm_Lua", "func", script.c_str(), static_cast<uint64_t>(us));
    }
    if (g_plugin.collect_after)
        hmlua::collect_protected(T, false);
    if (rc != 0) {
        hme_app_log(app, 0, "LUA script failure (entry function: %s): %s", script.c_str(),
                    lua_tostring(T, -1));
        lua_pop(T, 1);
    }
    if (g_plugin.hold_changes)
        dm->release_listener();
    return 0;
}

// ---- plug-in start and end -------------------------------------------------------------

void parse_options(hm_application_t* app, const char* options) {
    std::string text = options ? options : "";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "dbg")
            g_plugin.debugger = value;
        else if (key == "hold")
            g_plugin.hold_changes = (eq == std::string::npos || atoi(value.c_str()) != 0) ? 1 : 0;
        else if (key == "gc")
            g_plugin.collect_after = 1;
        else
            hme_app_log(app, 0, "Unknown Lua plugin option [%s]", key.c_str());
    }
}

// The interpreter's memory within its budget: a refused allocation is the script's memory error
// (the call ends with "not enough memory"), never the process's.
void* budget_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* b = static_cast<lua_budget*>(ud);
    if (nsize == 0) {
        free(ptr);
        b->used -= osize;
        return nullptr;
    }
    const size_t limit = t_protected > 0 ? b->limit : b->limit + kHostReserve;
    if (nsize > osize && b->used + (nsize - osize) > limit) {
        if (!t_stop_logged)
            hme_app_log(b->app, 0,
                        "Lua: script stopped, it needs more than its %zu bytes of memory",
                        b->limit);
        t_stop_logged = true;
        b->refused = true;
        return nullptr;
    }
    void* p = realloc(ptr, nsize);
    if (p)
        b->used = b->used - osize + nsize;
    return p;
}

// A call past its instruction budget: said once per call, ended with a Lua error.
int stop_long_call(lua_State* L) {
    if (!t_stop_logged)
        hme_app_log(g_budget ? g_budget->app : nullptr, 0,
                    "Lua: script stopped, it ran more than %llu instructions in one call",
                    static_cast<unsigned long long>(kInstructionLimit));
    t_stop_logged = true;
    return luaL_error(L, "script stopped: it ran too long in one call");
}

// Every kHookEvery instructions: a call past its budget is ended with a Lua error (again at each
// later count, so a script that catches the error still ends).
void count_hook(lua_State* L, lua_Debug*) {
    const bool every = lua_gethookcount(L) == 1;
    if (t_instructions <= kInstructionLimit) {
        if (every)  // a new call of a state that was stopped before
            lua_sethook(L, count_hook, LUA_MASKCOUNT, kHookEvery);
        t_instructions += kHookEvery;
        return;
    }
    // From now on at every instruction: a script that catches the error in an inner function
    // is stopped in its outer one.
    if (!every)
        lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
    stop_long_call(L);
}

lua_budget* budget_of(lua_State* L) {
    void* ud = nullptr;
    return lua_getallocf(L, &ud) == budget_alloc ? static_cast<lua_budget*>(ud) : nullptr;
}

}  // namespace

bool hmlua::engine_hold(lua_State* L, const std::string& what, size_t bytes) {
    lua_budget* b = budget_of(L);
    if (!b)
        return true;
    auto it = b->engine_held.find(what);
    const size_t old = it == b->engine_held.end() ? 0 : it->second;
    if (bytes > old && b->engine_used + (bytes - old) > kEngineBudget) {
        if (!t_stop_logged)
            hme_app_log(b->app, 0,
                        "Lua: script stopped, it makes the engine hold more than its %zu bytes",
                        kEngineBudget);
        t_stop_logged = true;
        b->engine_refused = true;
        return false;
    }
    b->engine_used = b->engine_used - old + bytes;
    if (bytes == 0) {
        if (it != b->engine_held.end())
            b->engine_held.erase(it);
    } else if (it != b->engine_held.end()) {
        it->second = bytes;
    } else {
        b->engine_held.emplace(what, bytes);
    }
    return true;
}

int hmlua::stop_if_engine_refused(lua_State* L) {
    lua_budget* b = budget_of(L);
    if (!b || !b->engine_refused)
        return 0;
    b->engine_refused = false;
    return luaL_error(L, "script stopped: it makes the engine hold too much memory");
}

int hmlua::threads_running() {
    std::lock_guard<std::mutex> l(g_threads_mutex);
    return g_threads;
}

void hmlua::charge(lua_State* L, uint64_t n) {
    t_instructions += n;
    if (t_instructions > kInstructionLimit)
        stop_long_call(L);
}

namespace {

lua_State* new_state(hm_application_t* app) {
    auto* budget = new (std::nothrow) lua_budget;
    if (!budget)
        return nullptr;
    budget->app = app;
    lua_State* L = lua_newstate(budget_alloc, budget);
    if (!L) {
        delete budget;
        return nullptr;
    }
    lua_atpanic(L, [](lua_State* S) -> int {
        hme_app_log(g_budget ? g_budget->app : nullptr, 0, "Lua: unprotected error: %s",
                    lua_tostring(S, -1));
        return 0;
    });
    // Threads made from the state (asynchronous calls, "hme" threads, coroutines) inherit it.
    lua_sethook(L, count_hook, LUA_MASKCOUNT, kHookEvery);
    budget->state = L;
    g_budget = budget;
    return L;
}

void close_state(lua_State* L) {
    void* budget = nullptr;
    lua_getallocf(L, &budget);
    lua_close(L);
    if (g_budget == budget)
        g_budget = nullptr;
    delete static_cast<lua_budget*>(budget);
}

int lua_init(hm_application_t* app, const char* options, void*) {
    g_plugin.state = nullptr;
    g_plugin.hold_changes = 1;
    g_plugin.collect_after = 0;
    g_plugin.debugger.clear();
    g_plugin.names_ref = LUA_NOREF;
    parse_options(app, options);
    lua_State* L = new_state(app);
    if (!L)
        return -1;
    {
        hmlua::Entry entry;
        hmlua::open_libraries(L);
        lua_pushlightuserdata(L, const_cast<char*>(hmlua::kAppKey));
        lua_pushlightuserdata(L, app);
        lua_rawset(L, LUA_REGISTRYINDEX);
        anchor_action_names(L);
        // Scripts may see the application; the binding reads it from the registry only.
        lua_pushlightuserdata(L, app);
        lua_setglobal(L, "hm_application_t");
        // Modules come from the bundle alone (not from the host's Lua folders).
        lua_getglobal(L, "package");
        lua_pushnil(L);
        lua_setfield(L, -2, "path");
        lua_pop(L, 1);
        std::string pattern = hmlua::resolve(app, "scripts/?.lua");
        hmlua::prepend_global(L, app, "package.path", pattern.c_str(), ";");
        hmlua::prepend_global(L, app, "hm_bundle_path", pattern.c_str(), ";");
        hmlua::prepend_global(L, app, "hme.SCRIPT_ROOT",
                              pattern.substr(0, pattern.rfind('/')).c_str(), ";");
        if (app->user_lib_path)
            hmlua::prepend_global(L, app, "hme.EXTRA_LIB_ROOT", app->user_lib_path, ";");
    }
    g_plugin.app = app;
    if (!g_plugin.debugger.empty())
        hm_script_engine_load_debugger(app, L, g_plugin.debugger.c_str());
    if (hm_script_engine_load_scripts(L, app) != 0) {
        hme_app_log(app, 0, "LUA failed to load all scripts");
        {
            hmlua::Entry entry;
            lhme_close(L);
        }
        close_state(L);
        g_plugin.app = nullptr;
        return -1;
    }
    g_plugin.state = L;
    char text[32];
    snprintf(text, sizeof text, "%p", static_cast<void*>(L));
    hm_application_debug(app, 5, "luastate", text);
    app->managers->action->add_action("hma.lua", act_lua, nullptr);
    return 0;
}

void lua_fini(hm_application_t* app, void*) {
    lua_State* L = g_plugin.state;
    if (!L)
        return;
    app->managers->action->rem_action("hma.lua");
    // Calls and threads still inside the interpreter end before it closes (a closed state under
    // a running thread is a use after free); a script that never returns is left after 2 s.
    {
        SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        bool wait;
        {
            std::lock_guard<std::mutex> l(g_threads_mutex);
            wait = g_threads != 0 && done;
            g_threads_done = done;
        }
        if (wait)
            (void)semTake(done, 2 * sysClkRateGet());
        std::lock_guard<std::mutex> l(g_threads_mutex);
        g_threads_done = nullptr;
        if (done)
            semDelete(done);
        if (g_threads != 0)
            hme_app_log(app, 0, "Lua: %d script threads still running at the end", g_threads);
    }
    bool idle;
    {
        std::lock_guard<std::mutex> l(g_threads_mutex);
        idle = g_threads == 0;
    }
    {
        hmlua::Entry entry;
        lhme_close(L);
        g_plugin.state = nullptr;
    }
    hm_application_debug(app, 5, "luastate", nullptr);
    if (idle)
        close_state(L);
    g_plugin.app = nullptr;
}

}  // namespace

int hme_plugin_script_lua(hm_plugin_t* d) {
    hm_plugin_describe(d, "lua", nullptr, lua_init, lua_fini);
    return d->name ? 0 : -1;
}
