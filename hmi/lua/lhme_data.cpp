// The module "hme" on data variables: setting and getting them, and resolving their keys.
#include "hmi/lua/lhme_data_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_object.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_events_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/model/hm_model.h"

using hmlua::app_of;
using hmlua::report;
using lhme::dm_of;
using lhme::held;

namespace {

// What a variable costs the engine beside its name and value (its entry, format, listeners).
constexpr size_t kEntryBytes = 96;

// ---- data variables ----------------------------------------------------------------------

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
    // The engine holds the variable (its entry and name) and its value: the script's budget.
    const std::string held_as = std::string("var ") + (key ? key : "");
    const size_t entry_bytes = kEntryBytes + (key ? strlen(key) : 0);
    const char* fmt = dm->get_format(key);
    if (!fmt) {
        const size_t first = type == LUA_TSTRING ? lua_objlen(L, value_idx) + 1 : sizeof(int32_t);
        if (!hmlua::engine_hold(L, held_as, entry_bytes + first)) {
            if (key != text)
                free(key);
            return;
        }
        dm->create_data_entry(key, type == LUA_TSTRING ? "1s0" : "4s1", HM_DATA_OWNED, nullptr);
        fmt = dm->get_format(key);
    }
    uint32_t size = 0;
    void* value = hmlua::to_format(L, value_idx, fmt, &size);
    if (!value) {
        hme_app_log(app, 1, "Conversion failure Lua:%d to SB:%s Key %s", type, fmt ? fmt : " ",
                    key ? key : " ");
    } else if (!hmlua::engine_hold(L, held_as, entry_bytes + size)) {
        free(value);
    } else {
        dm->set_data(key, value, HM_DATA_POLICY_FREE, nullptr);
    }
    if (key != text)
        free(key);
}

void set_table(lua_State* L, int table) {
    hm_application_t* app = app_of(L);
    if (!app) {
        lhme_send_table_out(L, table);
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
        lhme_send_table_out(L, lua_gettop(L));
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

}  // namespace

int lhme_set_data(lua_State* L) {
    int last = lua_gettop(L);
    if (last < 1 || !lua_istable(L, last)) {
        report(L, "Argument must be a table");
        return 0;
    }
    set_work w{L, last};
    hmlua::run_on_loop(app_of(L), set_table_on_loop, &w);
    return hmlua::stop_if_engine_refused(L);
}

int lhme_set_value(lua_State* L) {
    hmlua::run_on_loop(app_of(L), set_pairs_on_loop, L);
    return hmlua::stop_if_engine_refused(L);
}

int lhme_get_data(lua_State* L) {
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

int lhme_get_value(lua_State* L) {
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

int lhme_resolve_data_key(lua_State* L) {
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
