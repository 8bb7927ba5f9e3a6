// The module "hme" on the attributes of layers, groups, controls, tables and table cells, and on
// moving layers and controls.
#include "hmi/lua/lhme_attrs_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_object.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/lua/lhme_objects_internal.h"
#include "hmi/model/hm_model.h"

using hmlua::app_of;
using hmlua::report;
using lhme::dm_of;
using lhme::held;

namespace {

// ---- attributes --------------------------------------------------------------------------

const char* const kControlAttrs[] = {"x",      "y",      "width",  "height", "hidden",
                                     "active", "zindex", "findex", "effect", nullptr};

// The names a script uses are also the ends of the variable names: "alpha" is stored as
// ".grd_alpha" behind the layer's prefix. The same list serves reading and writing, except that
// store_attrs passes over geometry and effect. The null at the end stops the loops.
const char* const kLayerAttrs[] = {"x",        "y",      "alpha",  "hidden",  "active",
                                   "zindex",   "width",  "height", "xoffset", "yoffset",
                                   "geometry", "effect", nullptr};

// Read in addition to the control names. When a table is written, only xoffset and yoffset of
// these are stored directly, while rows and cols go through table_resize.
const char* const kTableRead[] = {"rows",    "cols",    "visible_rows", "visible_cols",
                                  "row",     "col",     "active_row",   "active_col",
                                  "xoffset", "yoffset", nullptr};

// Controls and tables are looked up in the same way; the kind decides which names are read or
// written and whether a resize follows. Groups come in as KIND_CONTROL.
enum obj_kind { KIND_CONTROL, KIND_TABLE, KIND_LAYER };

// The key prefix of a named object ("" when it does not resolve).
std::string object_prefix(hm_application_t* app, const char* name, obj_kind kind,
                          void** object_out) {
    if (object_out)
        *object_out = nullptr;
    if (!app || !name)
        return "";
    // A name that starts with "$" is resolved as a data key and gives a prefix only. object_out
    // stays null, so callers cannot count on an object just because the prefix is not empty.
    if (name[0] == '$') {
        char* key = resolve_data_key(app, nullptr, nullptr, name);
        // Getting the same pointer back counts as not resolved. The text is copied before key is
        // freed on the next line.
        std::string out = key && key != name ? key : "";
        if (key != name)
            free(key);
        return out;
    }
    char buf[512];
    if (kind == KIND_LAYER) {
        hm_screenmgr_t* sm = app->managers->screen;
        hm_screen_t* s = sm ? sm->screen_get_current_screen() : nullptr;
        // Only a layer the current screen shows has attribute variables of that screen.
        hm_layer_instance_t* li = s ? hm_application_find_layer_instance(app, name) : nullptr;
        if (!li || li->screen != s || !li->layer)
            return "";
        if (object_out)
            *object_out = li->layer;
        // Layer variables exist per screen, so layer "Header" on screen "Main" gives
        // "Main.Header".
        return std::string(s->name) + "." + li->layer->name;
    }
    void* object = hm_application_find_control(app, name, nullptr);
    if (!object) {
        // Second try, for names the control search does not know. This search can return other
        // kinds of object, so all but controls, tables and groups are dropped.
        object = hm_application_find_object(app, name, strlen(name));
        uint32_t t = hm_object_type(object);
        if (t != HM_OBJ_CONTROL && t != HM_OBJ_TABLE && t != HM_OBJ_GROUP)
            object = nullptr;
    }
    // A negative result means that no key could be built in buf, and the object then counts as not
    // resolved.
    if (!object || hm_create_control_data_key(object, nullptr, buf, sizeof buf) < 0)
        return "";
    if (object_out)
        *object_out = object;
    return buf;
}

void push_attrs(lua_State* L, hm_application_t* app, const std::string& prefix, int first_name,
                const char* const* list_a, const char* const* list_b) {
    // Leaves one new table on the stack. It holds either the attributes named by the script or,
    // when no names were given, those of both lists.
    lua_newtable(L);
    auto one = [&](const char* attr) {
        bool found = false;
        // A variable that does not exist leaves its field out, so the script sees nil and can tell
        // it from a stored 0.
        int32_t v = lhme_read_int(app, prefix + ".grd_" + attr, &found);
        if (found) {
            lua_pushinteger(L, v);
            lua_setfield(L, -2, attr);
        }
    };
    // The new table is on top and is not an argument, hence the minus one. For ("btn", "x", "y") n
    // is 3 and arguments 2 and 3 are read; for ("btn") n is 1, below first_name, and the lists are
    // used. An argument that is not a string is skipped but still keeps the lists from being used.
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
    // Set by object_prefix when the name leads to an object, and used below to find out whether it
    // is a table.
    void* object = nullptr;
    std::string prefix = object_prefix(app, lua_tostring(L, 1), kind, &object);
    if (prefix.empty()) {
        report(L, "Can't resolve %s", lua_tostring(L, 1));
        return 0;
    }
    // The object's own type counts as well as the function called, so get_control_attrs on a table
    // also returns the table's names.
    bool table = hm_object_type(object) == HM_OBJ_TABLE || kind == KIND_TABLE;
    if (kind == KIND_LAYER)
        push_attrs(L, app, prefix, 2, kLayerAttrs, nullptr);
    else
        push_attrs(L, app, prefix, 2, kControlAttrs, table ? kTableRead : nullptr);
    return 1;
}

// The attributes of the table at idx stored as 4-byte integers under prefix.
void store_attrs(lua_State* L, hm_application_t* app, const std::string& prefix, int idx,
                 const char* const* list) {
    hm_datamgr_t* dm = dm_of(app);
    for (const char* const* a = list; *a; ++a) {
        // These two can be read but are not written, as this function stores nothing but integers.
        // A script that passes them back in a table it has read gets no error.
        if (!strcmp(*a, "geometry") || !strcmp(*a, "effect"))
            continue;
        lua_getfield(L, idx, *a);
        int type = lua_type(L, -1);
        // Other types, including a missing field, leave the stored value as it is, so a script can
        // pass only what it wants to change. true is stored as 1 and false as 0: hidden = true
        // writes 1 to ".grd_hidden".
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

// Reads the wanted size from the script's table, where a missing field counts as 0. One positive
// number is enough: rows = 5 alone is passed on as 5 and 0. With neither, as when only x is set,
// nothing is resized and a line is logged.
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
    // The global form goes on without a prefix, because the layer need not be on the current
    // screen; its name is then searched on the other screens.
    if (prefix.empty() && !w->global) {
        report(L, "Can't resolve %s", lua_tostring(L, 1));
        return;
    }
    // h lives until the function returns, so all stores of one call, and a table's resize, fall
    // within its scope.
    held h(dm_of(app));
    if (w->kind == KIND_LAYER && w->global) {
        hm_layer_t* layer = static_cast<hm_layer_t*>(object);
        // Uses the found layer's own name, or the script's text when the current screen does not
        // show the layer.
        std::string name = layer ? layer->name : lua_tostring(L, 1);
        hm_string_map* screens = app->screen_map;
        // Looks through the instances of each screen and writes one set of variables for each
        // screen that has the layer. If "Header" is on screens "A" and "B", x goes to
        // "A.Header.grd_x" and "B.Header.grd_x". A layer found on no screen writes nothing and is
        // not reported.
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
    // The position and size in pixels and the offsets are stored first, then the number of rows
    // and columns is changed.
    if (w->kind == KIND_TABLE) {
        store_attrs(L, app, prefix, 2, kControlAttrs);
        static const char* const offsets[] = {"xoffset", "yoffset", nullptr};
        store_attrs(L, app, prefix, 2, offsets);
        table_resize(L, app, prefix);
        return;
    }
    store_attrs(L, app, prefix, 2, kControlAttrs);
}

// The arguments are checked before the work goes to the loop, so set_attrs_work can take a text at
// 1 and a table at 2 for granted. Whether the name resolves is found out only there.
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
    // Lives on this stack frame and points at L, so the work must be done before run_on_loop
    // returns.
    attr_work w{L, kind, global};
    hmlua::run_on_loop(app, set_attrs_work, &w);
    return 0;
}

// ---- moving ------------------------------------------------------------------------------

struct move_work {
    // Only the state and the kind are passed on; move_work_fn reads the distances from L's stack.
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
    // Both coordinates must be readable, even when just one is to change; otherwise nothing moves
    // and nothing is reported.
    if (!fx || !fy)
        return;
    // Arguments 2 and 3 are distances, 4 and 5 an optional starting point that replaces the
    // current position. With x at 100, a distance of 10 gives 110; with 50 as argument 4 it gives
    // 60. A starting value that is not a number falls back to the current one, and four arguments
    // are treated like three.
    bool absolute = lua_gettop(L) >= 5;
    int32_t nx = (absolute && lua_isnumber(L, 4) ? static_cast<int32_t>(lua_tointeger(L, 4)) : x) +
                 static_cast<int32_t>(lua_tointeger(L, 2));
    int32_t ny = (absolute && lua_isnumber(L, 5) ? static_cast<int32_t>(lua_tointeger(L, 5)) : y) +
                 static_cast<int32_t>(lua_tointeger(L, 3));
    held h(dm_of(app));

    // A coordinate that stays the same is not stored, so no write reaches the data manager for it.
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
    // lua_isnumber also accepts a text that reads as a number, so "10" works as a distance.
    if (!lua_isnumber(L, 2) || !lua_isnumber(L, 3)) {
        report(L, "Argument must be an integer");
        return 0;
    }
    move_work w{L, kind};
    hmlua::run_on_loop(app, move_work_fn, &w);
    return 0;
}

}  // namespace

int lhme_get_control_attrs(lua_State* L) {
    return get_attrs(L, KIND_CONTROL);
}

int lhme_get_table_attrs(lua_State* L) {
    return get_attrs(L, KIND_TABLE);
}

int lhme_get_layer_attrs(lua_State* L) {
    return get_attrs(L, KIND_LAYER);
}

int lhme_set_control_attrs(lua_State* L) {
    return set_attrs(L, KIND_CONTROL, false);
}

int lhme_set_table_attrs(lua_State* L) {
    return set_attrs(L, KIND_TABLE, false);
}

// By plain name this reaches only a layer on the current screen; for the others there is
// lhme_set_layer_attrs_global.
int lhme_set_layer_attrs(lua_State* L) {
    return set_attrs(L, KIND_LAYER, false);
}

int lhme_set_layer_attrs_global(lua_State* L) {
    return set_attrs(L, KIND_LAYER, true);
}

int lhme_get_table_cell_attrs(lua_State* L) {
    hm_application_t* app =
        lhme_need_app_and_name(L, 3, "Invalid argument: control, row, col must be provided",
                               "Invalid argument, no key provided");
    if (!app)
        return 0;
    void* object = nullptr;
    // Only the object is wanted; the prefix is dropped, because cell values come from the cell
    // itself and not from variables.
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
    // Rows and columns count from 1. In a table of 10 rows, row 11 ends here, while row 0 or a
    // negative one passes and is caught by the null cell below, with the same message.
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
    // The fixed index of the result, needed because values are pushed on top of it while the
    // fields are set.
    int result = lua_gettop(L);
    struct field {
        const char* name;
        int value;
    } fields[] = {{"x", cell->rect.x1},
                  {"y", cell->rect.y1},
                  {"width", cell->width},
                  {"height", cell->height},
                  {"hidden", hm_control_visible(cell) ? 0 : 1}};
    // The number of arguments without the result table. Names start at argument 4, so with three
    // arguments each field is returned, and with ("t", 2, 3, "x") n is 4 and only x is. An unknown
    // name adds nothing.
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

int lhme_move_control(lua_State* L) {
    return move(L, KIND_CONTROL);
}

// As object_prefix does the lookup, a layer given by plain name must be on the current screen, and
// its position changes for that screen only.
int lhme_move_layer(lua_State* L) {
    return move(L, KIND_LAYER);
}
