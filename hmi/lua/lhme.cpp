// The module "hme": its function table and end, environment, log and time, data variables,
// attributes of layers, groups, controls and tables, moving and sending events.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_animation_internal.h"
#include "hmi/lua/lhme_events_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/lua/lhme_objects_internal.h"
#include "hmi/lua/lhme_points_internal.h"
#include "hmi/lua/lhme_resources_internal.h"
#include "hmi/lua/lhme_threads_internal.h"
#include "hmi/lua/lhme_timers_internal.h"
#include "hmi/model/hm_model.h"

using hmlua::app_of;
using hmlua::report;

hm_application_t* lhme_need_app(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app)
        report(L, "Invalid argument, no application pointer");
    return app;
}

hm_application_t* lhme_need_app_and_name(lua_State* L, int min_args, const char* count_error,
                                         const char* name_error) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return nullptr;
    if (lua_gettop(L) < min_args) {
        report(L, "%s", count_error);
        return nullptr;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "%s", name_error);
        return nullptr;
    }
    return app;
}

int32_t lhme_read_int(hm_application_t* app, const std::string& key, bool* found) {
    void* value = nullptr;
    char* fmt = nullptr;
    uint32_t size = 0;
    int32_t v = 0;
    *found = app->managers->data->copy_data(key.c_str(), &value, &fmt, &size) == 0 && value &&
             fmt && hm_format_make_int(fmt, value, &v) == 0;
    free(value);
    free(fmt);
    return v;
}

void lhme_store_int(hm_datamgr_t* dm, const std::string& key, int32_t value) {
    auto* block = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    if (!block)
        return;
    *block = value;
    dm->set_data(key.c_str(), block, HM_DATA_POLICY_FREE, nullptr);
}

namespace {

// ---- environment, log and time -----------------------------------------------------------

void push_env(lua_State* L, hm_application_t* app, const char* name) {
    if (!app || !name) {
        lua_pushnil(L);
        return;
    }
    std::string n(name);
    hm_rendermgr_t* rm = app->managers ? app->managers->render : nullptr;
    if (n == "target_os") {
        lua_pushstring(L, "vxworks");
    } else if (n == "target_cpu") {
        lua_pushstring(L, "armle");
    } else if (n == "renderer") {
        lua_pushstring(L, rm && rm->name && *rm->name ? rm->name : "unknown");
    } else if (n == "version") {
        char v[48];
        snprintf(v, sizeof v, "%d.%d.%d.%d", app->runtime_version[0], app->runtime_version[1],
                 app->runtime_version[2], app->runtime_version[3]);
        lua_pushstring(L, v);
    } else if (n == "screen_width" || n == "display_width") {
        lua_pushinteger(L, app->width);
    } else if (n == "screen_height" || n == "display_height") {
        lua_pushinteger(L, app->height);
    } else if (n == "active_screen") {
        hm_screenmgr_t* sm = app->managers ? app->managers->screen : nullptr;
        hm_screen_t* s = sm ? sm->screen_get_current_screen() : nullptr;
        if (s && s->name)
            lua_pushstring(L, s->name);
        else
            lua_pushnil(L);
    } else if (n == "mem_stats") {
        lua_newtable(L);
        long pages = 0, resident = 0;
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            fclose(f);
        }
        lua_pushnumber(L, static_cast<lua_Number>(resident) * sysconf(_SC_PAGESIZE));
        lua_setfield(L, -2, "process_used");
        lua_pushnumber(L, static_cast<lua_Number>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024);
        lua_setfield(L, -2, "heap_used");
    } else {
        lua_pushnil(L);
    }
}

int l_env(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (lua_type(L, 1) == LUA_TSTRING) {
        push_env(L, app, lua_tostring(L, 1));
        return 1;
    }
    if (!lua_istable(L, 1))
        return 0;
    lua_newtable(L);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, 1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) == LUA_TSTRING) {
            push_env(L, app, lua_tostring(L, -1));
            lua_settable(L, -3);
        } else {
            lua_pop(L, 1);
        }
    }
    return 1;
}

int l_log(lua_State* L) {
    int level = static_cast<int>(lua_tointeger(L, 1));
    const char* text = lua_tostring(L, 2);
    hme_app_log(app_of(L), level, "%s", text ? text : "");
    return 0;
}

int l_perflog(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (app)
        perf_log(app, luaL_optstring(L, 1, ""), luaL_optstring(L, 2, ""), lua_tonumber(L, 3),
                 luaL_optstring(L, 4, ""));
    return 0;
}

int l_mstime(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (lua_toboolean(L, 1) && app)
        lua_pushnumber(L, static_cast<lua_Number>(hm_snapshot_app_time(app)));
    else
        lua_pushnumber(L, static_cast<lua_Number>(hm_snapshot_time()));
    return 1;
}

// ---- data variables ----------------------------------------------------------------------

struct held {
    hm_datamgr_t* dm;
    explicit held(hm_datamgr_t* d) : dm(d) { dm->hold_listener(); }
    ~held() { dm->release_listener(); }
};

hm_datamgr_t* dm_of(hm_application_t* app) {
    return app && app->managers ? app->managers->data : nullptr;
}

// The default screen, the object of "${screen:"-style references in keys: looked up once per
// call, and only when a key is such a reference.
class default_screen {
  public:
    explicit default_screen(hm_application_t* app) : app_(app) {}
    hm_screen_t* for_key(const char* key) {
        if (!looked_ && key && key[0] == '$') {
            looked_ = true;
            screen_ = app_->default_screen ? hm_application_find_screen(app_, app_->default_screen)
                                           : nullptr;
        }
        return screen_;
    }

  private:
    hm_application_t* app_;
    bool looked_ = false;
    hm_screen_t* screen_ = nullptr;
};

int32_t scalar_into_format(const char* format, void* out, uint32_t capacity, void* data) {
    return hmlua::scalar_into(format, *static_cast<const hmlua::scalar*>(data), out, capacity);
}

// One key = value pair into an existing variable in one pass through the data manager: numbers
// and booleans for numeric variables, the common case of scripts. False when the slower way
// must do it (a missing variable, a text variable or value, a fraction for an integer).
bool store_in_place(lua_State* L, hm_datamgr_t* dm, const char* key, int type, int value_idx) {
    if (type != LUA_TNUMBER && type != LUA_TBOOLEAN)
        return false;
    hmlua::scalar s = hmlua::read_scalar(L, value_idx);
    return dm->set_in_place(key, scalar_into_format, &s) == 0;
}

// One key = value pair: the text key at key_idx, the value at value_idx.
void store_entry(lua_State* L, hm_application_t* app, default_screen& screen, int key_idx,
                 int value_idx) {
    hm_datamgr_t* dm = dm_of(app);
    const char* text = lua_tostring(L, key_idx);
    int type = lua_type(L, value_idx);
    if (type != LUA_TSTRING && type != LUA_TNUMBER && type != LUA_TBOOLEAN && type != LUA_TTABLE)
        return;
    char* key = resolve_data_key(app, screen.for_key(text), nullptr, text);
    if (store_in_place(L, dm, key, type, value_idx)) {
        if (key != text)
            free(key);
        return;
    }
    const char* fmt = dm->get_format(key);
    if (!fmt) {
        dm->create_data_entry(key, type == LUA_TSTRING ? "1s0" : "4s1", HM_DATA_OWNED, nullptr);
        fmt = dm->get_format(key);
    }
    uint32_t size = 0;
    void* value = hmlua::to_format(L, value_idx, fmt, &size);
    if (!value)
        hme_app_log(app, 1, "Conversion failure Lua:%d to SB:%s Key %s", type, fmt ? fmt : " ",
                    key ? key : " ");
    else
        dm->set_data(key, value, HM_DATA_POLICY_FREE, nullptr);
    if (key != text)
        free(key);
}

// Without an application the table goes out as "hmio.iodata_set" events on the default channel.
void send_table_out(lua_State* L, int table);

void set_table(lua_State* L, int table) {
    hm_application_t* app = app_of(L);
    if (!app) {
        send_table_out(L, table);
        return;
    }
    held h(dm_of(app));
    default_screen screen(app);
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING)
            store_entry(L, app, screen, lua_gettop(L) - 1, lua_gettop(L));
        lua_pop(L, 1);
    }
}

// The pairs key, value, ... of the arguments; a last key without value is ignored.
void set_pairs(lua_State* L) {
    hm_application_t* app = app_of(L);
    int n = lua_gettop(L);
    if (!app) {
        lua_newtable(L);
        for (int i = 1; i + 1 <= n; i += 2) {
            lua_pushvalue(L, i);
            lua_pushvalue(L, i + 1);
            lua_settable(L, -3);
        }
        send_table_out(L, lua_gettop(L));
        lua_pop(L, 1);
        return;
    }
    held h(dm_of(app));
    default_screen screen(app);
    // The interpreter keeps one copy of each text, so equal text keys have the same address.
    const size_t pairs = static_cast<size_t>(n / 2);
    const char* few[16];
    std::vector<const char*> many(pairs > std::size(few) ? pairs : 0);
    const char** keys = many.empty() ? few : many.data();
    for (size_t k = 0; k < pairs; ++k) {
        const int i = static_cast<int>(2 * k + 1);
        keys[k] = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr;
    }
    for (size_t k = 0; k < pairs; ++k) {
        // As in a table built from the pairs, a key given again later takes the later value.
        if (keys[k] && std::find(keys + k + 1, keys + pairs, keys[k]) == keys + pairs)
            store_entry(L, app, screen, static_cast<int>(2 * k + 1), static_cast<int>(2 * k + 2));
    }
}

void set_pairs_on_loop(void* arg) {
    set_pairs(static_cast<lua_State*>(arg));
}

struct set_work {
    lua_State* L;
    int table;
};

void set_table_on_loop(void* arg) {
    auto* w = static_cast<set_work*>(arg);
    set_table(w->L, w->table);
}

int l_set_data(lua_State* L) {
    int last = lua_gettop(L);
    if (last < 1 || !lua_istable(L, last)) {
        report(L, "Argument must be a table");
        return 0;
    }
    set_work w{L, last};
    hmlua::run_on_loop(app_of(L), set_table_on_loop, &w);
    return 0;
}

int l_set_value(lua_State* L) {
    hmlua::run_on_loop(app_of(L), set_pairs_on_loop, L);
    return 0;
}

// The value of a variable as get_data gives it, pushed (nil when missing or unconvertible).
void push_variable(lua_State* L, hm_application_t* app, const char* key) {
    hm_datamgr_t* dm = dm_of(app);
    void* value = nullptr;
    char* fmt = nullptr;
    uint32_t size = 0;
    if (!dm || dm->copy_data(key, &value, &fmt, &size) != 0 || !value || !fmt) {
        free(value);
        free(fmt);
        lua_pushnil(L);
        return;
    }
    int32_t i = 0;
    if (strcmp(fmt, "1s0") == 0)
        lua_pushstring(L, static_cast<const char*>(value));
    else if (strcmp(fmt, "4f1") == 0)
        lua_pushnumber(L, hm_value_load<float>(value));
    else if (hm_format_make_int(fmt, value, &i) == 0)
        lua_pushinteger(L, i);
    else
        lua_pushnil(L);
    free(value);
    free(fmt);
}

int l_get_data(lua_State* L) {
    hm_application_t* app = app_of(L);
    int n = lua_gettop(L);
    lua_newtable(L);
    for (int i = 1; i <= n; ++i) {
        if (lua_type(L, i) != LUA_TSTRING)
            continue;
        lua_pushvalue(L, i);
        push_variable(L, app, lua_tostring(L, i));
        lua_settable(L, -3);
    }
    return 1;
}

int l_get_value(lua_State* L) {
    hm_application_t* app = app_of(L);
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        if (lua_type(L, i) == LUA_TSTRING)
            push_variable(L, app, lua_tostring(L, i));
        else
            lua_pushnil(L);
    }
    return n;
}

int l_resolve_data_key(lua_State* L) {
    hm_application_t* app = app_of(L);
    int n = lua_gettop(L);
    lua_newtable(L);
    for (int i = 1; i <= n; ++i) {
        if (lua_type(L, i) != LUA_TSTRING)
            continue;
        const char* text = lua_tostring(L, i);
        char* key = app ? resolve_data_key(app, nullptr, nullptr, text) : const_cast<char*>(text);
        lua_pushvalue(L, i);
        lua_pushstring(L, key);
        lua_settable(L, -3);
        if (key != text)
            free(key);
    }
    return 1;
}

// ---- attributes --------------------------------------------------------------------------

const char* const kControlAttrs[] = {"x",      "y",      "width",  "height", "hidden",
                                     "active", "zindex", "findex", "effect", nullptr};
const char* const kLayerAttrs[] = {"x",        "y",      "alpha",  "hidden",  "active",
                                   "zindex",   "width",  "height", "xoffset", "yoffset",
                                   "geometry", "effect", nullptr};
const char* const kTableRead[] = {"rows",    "cols",    "visible_rows", "visible_cols",
                                  "row",     "col",     "active_row",   "active_col",
                                  "xoffset", "yoffset", nullptr};

enum obj_kind { KIND_CONTROL, KIND_TABLE, KIND_LAYER };

// The key prefix of a named object ("" when it does not resolve).
std::string object_prefix(hm_application_t* app, const char* name, obj_kind kind,
                          void** object_out) {
    if (object_out)
        *object_out = nullptr;
    if (!app || !name)
        return "";
    if (name[0] == '$') {
        char* key = resolve_data_key(app, nullptr, nullptr, name);
        std::string out = key && key != name ? key : "";
        if (key != name)
            free(key);
        return out;
    }
    char buf[512];
    if (kind == KIND_LAYER) {
        hm_screenmgr_t* sm = app->managers->screen;
        hm_screen_t* s = sm ? sm->screen_get_current_screen() : nullptr;
        hm_layer_t* layer = hm_application_find_layer(app, name);
        if (!s || !layer)
            return "";
        if (object_out)
            *object_out = layer;
        return std::string(s->name) + "." + layer->name;
    }
    void* object = hm_application_find_control(app, name, nullptr);
    if (!object) {
        object = hm_application_find_object(app, name, strlen(name));
        uint32_t t = hm_object_type(object);
        if (t != HM_OBJ_CONTROL && t != HM_OBJ_TABLE && t != HM_OBJ_GROUP)
            object = nullptr;
    }
    if (!object || hm_create_control_data_key(object, nullptr, buf, sizeof buf) < 0)
        return "";
    if (object_out)
        *object_out = object;
    return buf;
}

void push_attrs(lua_State* L, hm_application_t* app, const std::string& prefix, int first_name,
                const char* const* list_a, const char* const* list_b) {
    lua_newtable(L);
    auto one = [&](const char* attr) {
        bool found = false;
        int32_t v = lhme_read_int(app, prefix + ".grd_" + attr, &found);
        if (found) {
            lua_pushinteger(L, v);
            lua_setfield(L, -2, attr);
        }
    };
    int n = lua_gettop(L) - 1;
    if (n >= first_name) {
        for (int i = first_name; i <= n; ++i)
            if (lua_type(L, i) == LUA_TSTRING)
                one(lua_tostring(L, i));
        return;
    }
    for (const char* const* a = list_a; a && *a; ++a)
        one(*a);
    for (const char* const* a = list_b; a && *a; ++a)
        one(*a);
}

int get_attrs(lua_State* L, obj_kind kind) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return 0;
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no key provided");
        return 0;
    }
    void* object = nullptr;
    std::string prefix = object_prefix(app, lua_tostring(L, 1), kind, &object);
    if (prefix.empty()) {
        report(L, "Can't resolve %s", lua_tostring(L, 1));
        return 0;
    }
    bool table = hm_object_type(object) == HM_OBJ_TABLE || kind == KIND_TABLE;
    if (kind == KIND_LAYER)
        push_attrs(L, app, prefix, 2, kLayerAttrs, nullptr);
    else
        push_attrs(L, app, prefix, 2, kControlAttrs, table ? kTableRead : nullptr);
    return 1;
}

int l_get_control_attrs(lua_State* L) {
    return get_attrs(L, KIND_CONTROL);
}
int l_get_table_attrs(lua_State* L) {
    return get_attrs(L, KIND_TABLE);
}
int l_get_layer_attrs(lua_State* L) {
    return get_attrs(L, KIND_LAYER);
}

// The attributes of the table at idx stored as 4-byte integers under prefix.
void store_attrs(lua_State* L, hm_application_t* app, const std::string& prefix, int idx,
                 const char* const* list) {
    hm_datamgr_t* dm = dm_of(app);
    for (const char* const* a = list; *a; ++a) {
        if (!strcmp(*a, "geometry") || !strcmp(*a, "effect"))
            continue;
        lua_getfield(L, idx, *a);
        int type = lua_type(L, -1);
        if (type == LUA_TNUMBER || type == LUA_TBOOLEAN) {
            int32_t v = type == LUA_TBOOLEAN ? lua_toboolean(L, -1)
                                             : static_cast<int32_t>(lua_tointeger(L, -1));
            lhme_store_int(dm, prefix + ".grd_" + *a, v);
        }
        lua_pop(L, 1);
    }
}

struct attr_work {
    lua_State* L;
    obj_kind kind;
    bool global;
};

void table_resize(lua_State* L, hm_application_t* app, const std::string& prefix) {
    lua_getfield(L, 2, "rows");
    lua_getfield(L, 2, "cols");
    int rows = static_cast<int>(lua_tointeger(L, -2));
    int cols = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    if (rows > 0 || cols >= 1) {
        if (lhme_table_resize(app, prefix.c_str(), rows, cols) != 0)
            hme_app_log(app, 4, "Table Resize: Can't find table [%s]", prefix.c_str());
    } else {
        hme_app_log(app, 4, "Lua Table Resize: invalid rows/cols: %dx%d", rows, cols);
    }
}

void set_attrs_work(void* arg) {
    auto* w = static_cast<attr_work*>(arg);
    lua_State* L = w->L;
    hm_application_t* app = app_of(L);
    void* object = nullptr;
    std::string prefix = object_prefix(app, lua_tostring(L, 1), w->kind, &object);
    if (prefix.empty() && !w->global) {
        report(L, "Can't resolve %s", lua_tostring(L, 1));
        return;
    }
    held h(dm_of(app));
    if (w->kind == KIND_LAYER && w->global) {
        hm_layer_t* layer = static_cast<hm_layer_t*>(object);
        std::string name = layer ? layer->name : lua_tostring(L, 1);
        hm_string_map* screens = app->screen_map;
        for (int32_t i = 0; screens && i < screens->count; ++i) {
            auto* s = static_cast<hm_screen_t*>(screens->entries[i].value);
            bool shows = false;
            for (int32_t k = 0; s && s->instances && k < hm_darray_size(s->instances); ++k) {
                auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, k));
                if (li && li->layer && name == li->layer->name)
                    shows = true;
            }
            if (shows)
                store_attrs(L, app, std::string(s->name) + "." + name, 2, kLayerAttrs);
        }
        return;
    }
    if (w->kind == KIND_LAYER) {
        store_attrs(L, app, prefix, 2, kLayerAttrs);
        return;
    }
    if (w->kind == KIND_TABLE) {
        store_attrs(L, app, prefix, 2, kControlAttrs);
        static const char* const offsets[] = {"xoffset", "yoffset", nullptr};
        store_attrs(L, app, prefix, 2, offsets);
        table_resize(L, app, prefix);
        return;
    }
    store_attrs(L, app, prefix, 2, kControlAttrs);
}

int set_attrs(lua_State* L, obj_kind kind, bool global) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return 0;
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no key provided");
        return 0;
    }
    if (!lua_istable(L, 2)) {
        report(L, "Argument must be a table");
        return 0;
    }
    attr_work w{L, kind, global};
    hmlua::run_on_loop(app, set_attrs_work, &w);
    return 0;
}

int l_set_control_attrs(lua_State* L) {
    return set_attrs(L, KIND_CONTROL, false);
}
int l_set_table_attrs(lua_State* L) {
    return set_attrs(L, KIND_TABLE, false);
}
int l_set_layer_attrs(lua_State* L) {
    return set_attrs(L, KIND_LAYER, false);
}
int l_set_layer_attrs_global(lua_State* L) {
    return set_attrs(L, KIND_LAYER, true);
}

int l_get_table_cell_attrs(lua_State* L) {
    hm_application_t* app =
        lhme_need_app_and_name(L, 3, "Invalid argument: control, row, col must be provided",
                               "Invalid argument, no key provided");
    if (!app)
        return 0;
    void* object = nullptr;
    object_prefix(app, lua_tostring(L, 1), KIND_TABLE, &object);
    if (hm_object_type(object) != HM_OBJ_TABLE) {
        report(L, "Not a table");
        return 0;
    }
    if (!lua_isnumber(L, 2) || !lua_isnumber(L, 3)) {
        report(L, "Argument must be an integer");
        return 0;
    }
    int row = static_cast<int>(lua_tointeger(L, 2));
    int col = static_cast<int>(lua_tointeger(L, 3));
    auto* table = static_cast<hm_control_t*>(object);
    int rows = 0, cols = 0;
    lhme_table_size(table, &rows, &cols);
    if (row > rows || col > cols) {
        report(L, "row/col greater than table size");
        return 0;
    }
    hm_control_t* cell = row >= 1 && col >= 1 ? hm_table_get_cell(table, row, col) : nullptr;
    if (!cell) {
        report(L, "row/col greater than table size");
        return 0;
    }
    lua_newtable(L);
    int result = lua_gettop(L);
    struct field {
        const char* name;
        int value;
    } fields[] = {{"x", cell->rect.x1},
                  {"y", cell->rect.y1},
                  {"width", cell->width},
                  {"height", cell->height},
                  {"hidden", hm_control_visible(cell) ? 0 : 1}};
    int n = result - 1;
    for (const field& f : fields) {
        bool wanted = n < 4;
        for (int i = 4; i <= n && !wanted; ++i)
            wanted = lua_type(L, i) == LUA_TSTRING && !strcmp(lua_tostring(L, i), f.name);
        if (!wanted)
            continue;
        lua_pushinteger(L, f.value);
        lua_setfield(L, result, f.name);
    }
    return 1;
}

// ---- moving ------------------------------------------------------------------------------

struct move_work {
    lua_State* L;
    obj_kind kind;
};

void move_work_fn(void* arg) {
    auto* w = static_cast<move_work*>(arg);
    lua_State* L = w->L;
    hm_application_t* app = app_of(L);
    std::string prefix = object_prefix(app, lua_tostring(L, 1), w->kind, nullptr);
    if (prefix.empty()) {
        report(L, "Can't resolve %s", lua_tostring(L, 1));
        return;
    }
    std::string kx = prefix + ".grd_x", ky = prefix + ".grd_y";
    bool fx = false, fy = false;
    int32_t x = lhme_read_int(app, kx, &fx), y = lhme_read_int(app, ky, &fy);
    if (!fx || !fy)
        return;
    bool absolute = lua_gettop(L) >= 5;
    int32_t nx = (absolute && lua_isnumber(L, 4) ? static_cast<int32_t>(lua_tointeger(L, 4)) : x) +
                 static_cast<int32_t>(lua_tointeger(L, 2));
    int32_t ny = (absolute && lua_isnumber(L, 5) ? static_cast<int32_t>(lua_tointeger(L, 5)) : y) +
                 static_cast<int32_t>(lua_tointeger(L, 3));
    held h(dm_of(app));

    if (nx != x)
        lhme_store_int(dm_of(app), kx, nx);
    if (ny != y)
        lhme_store_int(dm_of(app), ky, ny);
}

int move(lua_State* L, obj_kind kind) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return 0;
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Argument must be a string");
        return 0;
    }
    if (!lua_isnumber(L, 2) || !lua_isnumber(L, 3)) {
        report(L, "Argument must be an integer");
        return 0;
    }
    move_work w{L, kind};
    hmlua::run_on_loop(app, move_work_fn, &w);
    return 0;
}

int l_move_control(lua_State* L) {
    return move(L, KIND_CONTROL);
}
int l_move_layer(lua_State* L) {
    return move(L, KIND_LAYER);
}

// ---- sending events ----------------------------------------------------------------------

// The default channel: the script's "HMIONAME", the engine's own receive channel, the process
// environment; empty when none is known.
std::string default_channel(lua_State* L, hm_application_t* app) {
    lua_getglobal(L, "HMIONAME");
    std::string name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    if (name.empty() && app) {
        char* own = hm_application_debug_get(app, "hmio_channels");
        if (own)
            name = own;
        free(own);
    }
    if (name.empty()) {
        const char* env = getenv("HMIONAME");
        if (env)
            name = env;
    }
    return name;
}

bool is_own_channel(hm_application_t* app, const std::string& name) {
    if (!app)
        return false;
    char* own = hm_application_debug_get(app, "hmio_channels");
    bool same = own && name == own;
    free(own);
    return same;
}

}  // namespace

int lhme_send(lua_State* L, const char* name, const char* target, const char* format,
              const void* data, uint32_t size, int channel_arg) {
    hm_application_t* app = app_of(L);
    std::string channel = channel_arg > 0 && lua_type(L, channel_arg) == LUA_TSTRING
                              ? lua_tostring(L, channel_arg)
                              : default_channel(L, app);
    if (channel.empty() && !app) {
        report(L, "No channel specified to send event on.");
        return -1;
    }
    if (channel.empty() || is_own_channel(app, channel)) {
        _hm_event ev{name, target, format, 0, size, const_cast<void*>(data)};
        hmlua::Release unlocked;
        return app->managers->io->queue_event(&ev);
    }
    global_handles(L, "hm_hmio_handle_table");
    lua_getfield(L, -1, channel.c_str());
    auto* io = static_cast<hme_io_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!io) {
        io = hme_io_open(channel.c_str(), HME_IO_WRITER | HME_IO_NONBLOCK);
        if (!io) {
            lua_pop(L, 1);
            report(L, "Can't open hmio channel %s", channel.c_str());
            return -1;
        }
        lua_pushlightuserdata(L, io);
        lua_setfield(L, -2, channel.c_str());
    }
    lua_pop(L, 1);
    global_handles(L, "hm_hmio_buffer_table");
    lua_getfield(L, -1, channel.c_str());
    auto* buffer = static_cast<hme_io_buffer_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!buffer)
        buffer = hme_io_size_buffer(nullptr, 100);
    hme_io_buffer_t* filled =
        buffer ? hme_io_serialize(buffer, target, name, format, data, size) : nullptr;
    if (filled)
        buffer = filled;
    lua_pushlightuserdata(L, buffer);
    lua_setfield(L, -2, channel.c_str());
    lua_pop(L, 1);
    int rc = filled ? hme_io_send(io, filled) : -1;
    if (rc != 0) {
        report(L, "Can't send on hmio channel %s, error %d", channel.c_str(), io->last_errno);
        return -1;
    }
    return 0;
}

void global_handles(lua_State* L, const char* name) {
    hmlua::handle_table(L, name);
}

namespace {

int l_send_event(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    if (!name)
        return 0;
    lhme_send(L, name, nullptr, nullptr, nullptr, 0, 2);
    return 0;
}

int l_send_event_target(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    if (!name)
        return 0;
    const char* target = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    lhme_send(L, name, target, nullptr, nullptr, 0, 3);
    return 0;
}

int l_quit(lua_State* L) {
    lhme_send(L, "hme.quit", nullptr, nullptr, nullptr, 0, 1);
    return 0;
}

int send_key(lua_State* L, const char* name) {
    unsigned char data[8] = {};
    uint32_t code = static_cast<uint32_t>(luaL_optinteger(L, 1, 0));
    memcpy(data, &code, 4);
    lhme_send(L, name, nullptr, "4u1 code 2u1 key 2u1 modifiers", data, 8, 2);
    return 0;
}

int l_key_up(lua_State* L) {
    return send_key(L, "hme.keyup");
}
int l_key_down(lua_State* L) {
    return send_key(L, "hme.keydown");
}
int l_key_repeat(lua_State* L) {
    return send_key(L, "hme.keyrepeat");
}

int l_redraw(lua_State* L) {
    int32_t v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<int32_t>(luaL_optinteger(L, i + 1, 0));
    lhme_send(L, "hme.redraw", nullptr, "4s1 x 4s1 y 4u1 width 4u1 height", v, 16, 5);
    return 0;
}

int l_touch(lua_State* L) {
    hm_pointer_event_t p{};
    p.x = static_cast<int16_t>(luaL_optinteger(L, 1, 0));
    p.y = static_cast<int16_t>(luaL_optinteger(L, 2, 0));
    unsigned char data[20];
    hm_pointer_event_pack(&p, data);
    lhme_send(L, "hme.press", nullptr, HM_POINTER_FORMAT, data, 20, 3);
    {
        hmlua::Release unlocked;
        usleep(100 * 1000);
    }
    lhme_send(L, "hme.release", nullptr, HM_POINTER_FORMAT, data, 20, 3);
    return 0;
}

int l_send_event_data(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    const char* format = luaL_optstring(L, 2, nullptr);
    if (!name || !format)
        return 0;
    if (!lua_istable(L, 3)) {
        report(L, "Argument must be a table");
        return 0;
    }
    std::vector<unsigned char> payload;
    payload.reserve(128);
    const char* check = format;
    int pair;
    while ((pair = hm_format_next_pair(&check, nullptr)) == 1) {
    }
    if (pair != 0 || check == format) {
        report(L, "Format token string failure");
        return 0;
    }
    const char* cursor = format;
    hm_format_field_t field;
    while (hm_format_next_pair(&cursor, &field) == 1) {
        if (field.name_length == 0)
            continue;
        char field_format[16];
        snprintf(field_format, sizeof field_format, "%d%c%d", field.size, field.type, field.count);
        const std::string key(field.name, field.name_length);
        lua_getfield(L, 3, key.c_str());
        uint32_t size = 0;
        void* value =
            lua_isnil(L, -1) ? nullptr : hmlua::to_format(L, lua_gettop(L), field_format, &size);
        lua_pop(L, 1);
        if (value) {
            auto* b = static_cast<unsigned char*>(value);
            payload.insert(payload.end(), b, b + size);
            free(value);
        }
    }
    lhme_send(L, name, nullptr, format, payload.empty() ? nullptr : payload.data(),
              static_cast<uint32_t>(payload.size()), 4);
    return 0;
}

int l_hmio_disconnect(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING)
        return 0;
    const char* name = lua_tostring(L, 1);
    bool receive = lua_toboolean(L, 2) != 0;
    const char* table = receive ? "hm_hmio_receive_handle_table" : "hm_hmio_handle_table";
    hmlua::handle_table(L, table);
    lua_getfield(L, -1, name);
    auto* io = static_cast<hme_io_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (io) {
        hme_io_close(io);
        lua_pushnil(L);
        lua_setfield(L, -2, name);
        hme_app_log(app_of(L), 5, "%s Channel Closed [%s]", receive ? "Receive" : "Send", name);
    }
    lua_pop(L, 1);
    return 0;
}

}  // namespace

namespace {
void send_table_out(lua_State* L, int table) {
    std::string channel = default_channel(L, nullptr);
    if (channel.empty()) {
        report(L, "Can't establish hmio connection");
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            std::string key = lua_tostring(L, -2);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                uint32_t v = static_cast<uint32_t>(lua_tointeger(L, -1));
                lhme_send(L, "hmio.iodata_set", key.c_str(), "4u1", &v, 4, 0);
            } else if (lua_type(L, -1) == LUA_TSTRING) {
                size_t len = 0;
                const char* s = lua_tolstring(L, -1, &len);
                lhme_send(L, "hmio.iodata_set", key.c_str(), "1s0", s,
                          static_cast<uint32_t>(len + 1), 0);
            }
        }
        lua_pop(L, 1);
    }
}
}  // namespace

// ---- the function table ------------------------------------------------------------------

extern "C" int luaopen_lhme(lua_State* L) {
    const luaL_Reg functions[] = {{"env", l_env},
                                  {"log", l_log},
                                  {"perflog", l_perflog},
                                  {"mstime", l_mstime},
                                  {"set_data", l_set_data},
                                  {"get_data", l_get_data},
                                  {"set_value", l_set_value},
                                  {"get_value", l_get_value},
                                  {"resolve_data_key", l_resolve_data_key},
                                  {"get_layer_attrs", l_get_layer_attrs},
                                  {"set_layer_attrs", l_set_layer_attrs},
                                  {"set_layer_attrs_global", l_set_layer_attrs_global},
                                  {"get_group_attrs", l_get_control_attrs},
                                  {"set_group_attrs", l_set_control_attrs},
                                  {"get_control_attrs", l_get_control_attrs},
                                  {"set_control_attrs", l_set_control_attrs},
                                  {"get_table_attrs", l_get_table_attrs},
                                  {"set_table_attrs", l_set_table_attrs},
                                  {"get_table_cell_attrs", l_get_table_cell_attrs},
                                  {"move_layer", l_move_layer},
                                  {"move_control", l_move_control},
                                  {"send_event", l_send_event},
                                  {"send_event_data", l_send_event_data},
                                  {"send_event_target", l_send_event_target},
                                  {"receive_event", lhme_receive_event},
                                  {"hmio_disconnect", l_hmio_disconnect},
                                  {"touch", l_touch},
                                  {"key_up", l_key_up},
                                  {"key_down", l_key_down},
                                  {"key_repeat", l_key_repeat},
                                  {"redraw", l_redraw},
                                  {"quit", l_quit},
                                  {"clone_object", lhme_clone_control},
                                  {"delete_object", lhme_delete_control},
                                  {"clone_control", lhme_clone_control},
                                  {"delete_control", lhme_delete_control},
                                  {"load_resource", lhme_load_resource},
                                  {"load_image", lhme_load_image},
                                  {"dump_resource", lhme_dump_resource},
                                  {"walk_pool", lhme_walk_pool},
                                  {"timer_set_interval", lhme_timer_set_interval},
                                  {"timer_set_timeout", lhme_timer_set_timeout},
                                  {"timer_clear_interval", lhme_timer_clear},
                                  {"timer_clear_timeout", lhme_timer_clear},
                                  {"animation_create", lhme_animation_create},
                                  {"animation_add_step", lhme_animation_add_step},
                                  {"animation_destroy", lhme_animation_destroy},
                                  {"animation_trigger", lhme_animation_trigger},
                                  {"animation_stop", lhme_animation_stop},
                                  {"animation_pause", lhme_animation_pause},
                                  {"animation_resume", lhme_animation_resume},
                                  {"animation_create_tween", lhme_animation_create_tween},
                                  {"get_string_size", lhme_get_string_size},
                                  {"poly_string", lhme_poly_string},
                                  {"thread_create", lhme_thread_create},
                                  {nullptr, nullptr}};
    luaL_register(L, "hme", functions);
    return 1;
}

// ---- end of an interpreter ---------------------------------------------------------------

void lhme_close(lua_State* L) {
    lhme_timers_close(L);
    lhme_animation_close(L);
    lhme_events_close(L);
}
