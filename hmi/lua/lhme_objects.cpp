// The module "hme" on model objects: resizing tables, cloning and deleting controls and groups.
#include "hmi/lua/lhme_objects_internal.h"

#include <cstring>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_object.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_table.h"

using hmlua::app_of;
using hmlua::report;

// ---- tables ------------------------------------------------------------------------------

void lhme_table_size(hm_control_t* table, int* rows, int* cols) {
    // A control that hm_table_of finds no table behind counts as 0 by 0, so both results are set
    // on either path.
    hm_table_t* t = hm_table_of(table);
    *rows = t ? t->rows : 0;
    *cols = t ? t->cols : 0;
}

// Works from the end of the key: the last part names the control, and the key rebuilt from the
// found control must equal the text given. A prefix without a dot, an unknown name, a control that
// is no table or a key that differs gives -1, and nothing is resized.
int lhme_table_resize(hm_application_t* app, const char* prefix, int rows, int cols) {
    // The table whose key prefix ("layer.table" or "layer.group.table") this is.
    std::string key(prefix);
    size_t dot = key.rfind('.');
    hm_control_t* table = nullptr;
    if (dot != std::string::npos) {
        // For "main.panel.grid" the last dot stands before "grid", so "grid" is the name looked
        // up; the layer and group in front are left to the key comparison.
        std::string name = key.substr(dot + 1);
        hm_control_t* c = hm_application_find_control(app, name.c_str(), nullptr);
        char buf[512];
        // The lookup goes by the bare name and may land on a control of the same name in another
        // layer. Asked for "a.grid" and finding the one in b, the rebuilt key is "b.grid", the
        // comparison fails and that table is left alone.
        if (c && c->type == HM_OBJ_TABLE &&
            hm_create_control_data_key(c, nullptr, buf, sizeof buf) >= 0 && key == buf)
            table = c;
    }
    if (!table)
        return -1;
    hm_table_t* t = hm_table_of(table);
    // Counts below 1 keep the current one (a negative count would size a grid from garbage).
    hm_table_resize(app, table, rows > 0 ? rows : t->rows, cols > 0 ? cols : t->cols);
    return 0;
}

// ---- cloning and deleting ----------------------------------------------------------------

namespace {

// Asks for a repaint on behalf of a control whose layer is realized and has flag bit 0 clear; in
// other cases nothing is sent. clone_fn calls it after the copy is in its parent, delete_fn before
// the control is taken out, so the layer is read while the control is attached.
void damage_displayed(hm_application_t* app, hm_control_t* c) {
    hm_layer_t* layer = c->layer;
    if (!layer || !(layer->flags & HM_LAYER_REALIZED) || (layer->flags & 1u))
        return;
    hm_control_damage(c, nullptr);
    // Four 4-byte integers in the order of the format text: x, y, width, height. The area is the
    // whole application and not the control's own rectangle.
    int32_t area[4] = {0, 0, app->width, app->height};
    hm_application_send_event(app, nullptr, "hme.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", area,
                              sizeof area);
}

// What a clone costs the engine: its objects, their variables and the group's members.
constexpr size_t kCloneBytes = 8u << 10;

// Lives on the stack of the Lua call and leads back to its arguments, so run_on_loop must be done
// with it before that call returns.
struct clone_work {
    lua_State* L;
};

// The model object of that name, else the control of that name; null when neither exists.
void* named_object(hm_application_t* app, const char* name) {
    void* object = hm_application_find_object(app, name, strlen(name));
    return object ? object : hm_application_find_control(app, name, nullptr);
}

// Does the cloning in the function given to run_on_loop. The caller has checked argument 1;
// arguments 2 and 3 are checked here, before anything is made, so each early return leaves the
// model as it was.
void clone_fn(void* arg) {
    lua_State* L = static_cast<clone_work*>(arg)->L;
    hm_application_t* app = app_of(L);
    const char* ref = lua_tostring(L, 1);
    void* templ = named_object(app, ref);
    if (!templ) {
        report(L, "Unable to find reference %s to clone", ref);
        return;
    }
    uint32_t t = hm_object_type(templ);
    // The type test is exact: a table has the type HM_OBJ_TABLE and is refused here like a layer
    // or a screen.
    if (t != HM_OBJ_CONTROL && t != HM_OBJ_GROUP) {
        report(L, "Unclonable reference %s", ref);
        return;
    }
    if (lua_type(L, 2) != LUA_TSTRING) {
        report(L, "Invalid control name: Argument must be a string");
        return;
    }
    if (lua_type(L, 3) != LUA_TSTRING) {
        report(L, "Invalid parent name: Argument must be a string");
        return;
    }
    const char* parent_name = lua_tostring(L, 3);
    void* parent = hm_application_find_object(app, parent_name, strlen(parent_name));
    uint32_t pt = hm_object_type(parent);
    if (pt != HM_OBJ_LAYER && pt != HM_OBJ_GROUP) {
        // A screen may carry the layer's name: the layer is the parent meant.
        parent = hm_application_find_layer(app, parent_name);
        pt = hm_object_type(parent);
    }
    if (!parent || (pt != HM_OBJ_LAYER && pt != HM_OBJ_GROUP)) {
        report(L, "Parent object %s does not exist", parent_name);
        return;
    }
    auto* src = static_cast<hm_control_t*>(templ);
    // A clone is the engine's memory that the script holds until it deletes it.
    const std::string held_as = std::string("clone ") + lua_tostring(L, 2);
    // The hold of 8192 bytes is asked for before the copy is made, so a refusal leaves nothing to
    // undo. If the duplication then fails, the hold is set back to 0 under the same text.
    if (!hmlua::engine_hold(L, held_as, kCloneBytes))
        return;
    hm_control_t* copy = t == HM_OBJ_GROUP
                             ? hm_group_duplicate(src, parent, lua_tostring(L, 2))
                             : hm_control_duplicate(src, parent, lua_tostring(L, 2), t);
    if (!copy) {
        hmlua::engine_hold(L, held_as, 0);
        report(L, "Unable to create new control");
        return;
    }
    if (pt == HM_OBJ_GROUP)
        hm_group_add_control(static_cast<hm_control_t*>(parent), copy);
    else
        hm_layer_add_control(static_cast<hm_layer_t*>(parent), copy);
    // Optional start values: with {x = 10} and a copy whose key is "main.copy", 10 goes into
    // "main.copy.grd_x". If no key can be built, the values are skipped and the clone stays.
    if (lua_istable(L, 4)) {
        hm_datamgr_t* dm = app->managers->data;
        dm->hold_listener();
        char prefix[512];
        if (hm_create_control_data_key(copy, nullptr, prefix, sizeof prefix) >= 0) {
            lua_pushnil(L);
            while (lua_next(L, 4) != 0) {
                // Both types are tested exactly. Calling lua_tostring on a numeric key would turn
                // it into a text in place, and the next lua_next would lose its position.
                if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
                    lhme_store_int(dm, std::string(prefix) + ".grd_" + lua_tostring(L, -2),
                                   static_cast<int32_t>(lua_tointeger(L, -1)));
                }
                // Drops the value and leaves the key, from which lua_next goes on.
                lua_pop(L, 1);
            }
        }
        dm->release_listener();
    }
    damage_displayed(app, copy);
}

void delete_fn(void* arg) {
    lua_State* L = static_cast<clone_work*>(arg)->L;
    hm_application_t* app = app_of(L);
    const char* name = lua_tostring(L, 1);
    void* object = named_object(app, name);
    if (!object) {
        report(L, "Unable to find model object: %s", name);
        return;
    }
    uint32_t t = hm_object_type(object);
    auto* c = static_cast<hm_control_t*>(object);
    // The flags are read after the type is known to be a control or a group, because the cast
    // above is made for any object. Without HM_CTL_DUPLICATE the object belongs to the model
    // itself and stays.
    if ((t != HM_OBJ_CONTROL && t != HM_OBJ_GROUP) || !(c->flags & HM_CTL_DUPLICATE)) {
        report(L, "Model object can't be deleted %s", name);
        return;
    }
    damage_displayed(app, c);
    // Gives up what clone_fn held, under the text "clone " and the name.
    hmlua::engine_hold(L, std::string("clone ") + name, 0);
    if (c->parent && c->parent->type == HM_OBJ_GROUP)
        hm_group_remove_control(c);
    else
        hm_layer_remove_control(c);
    // Comes last: the control is out of its group or layer before it is marked.
    hm_control_mark_for_deletion(c);
}

}  // namespace

// The helper makes sure of three arguments and a text at the first, which clone_fn passes to
// strlen unchecked. clone_fn can't return a value, so the result of the call comes from
// stop_if_engine_refused afterwards.
int lhme_clone_control(lua_State* L) {
    hm_application_t* app =
        lhme_need_app_and_name(L, 3, "clone_control must have at least 3 arguments",
                               "Invalid reference name: Argument must be a string");
    if (!app)
        return 0;
    clone_work w{L};
    hmlua::run_on_loop(app, clone_fn, &w);
    return hmlua::stop_if_engine_refused(L);
}

int lhme_delete_control(lua_State* L) {
    hm_application_t* app = app_of(L);
    // A call without arguments ends silently, even when there is no application to report.
    if (lua_gettop(L) < 1)
        return 0;
    if (!app) {
        report(L, "Invalid argument, no application pointer");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid template name: Argument must be a string");
        return 0;
    }
    clone_work w{L};
    hmlua::run_on_loop(app, delete_fn, &w);
    return 0;
}
