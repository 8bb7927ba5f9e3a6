// The module "hme", second half: receiving events, cloning and deleting objects, resources,
// timers, animations and Lua tweens, points texts and threads.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_darray.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_freetype.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_table.h"

using hmlua::app_of;
using hmlua::report;

// ---- tables ------------------------------------------------------------------------------

void lhme_table_size(hm_control_t* table, int* rows, int* cols) {
    // Rows and columns are read from the table behind the control; when there is none, both come
    // out as 0.
    hm_table_t* t = hm_table_of(table);
    *rows = t ? t->rows : 0;
    *cols = t ? t->cols : 0;
}

// Splits off the control name, looks it up and accepts it if its own key is the whole prefix
// again. Returns 0 after the resize and -1 when no table has that key.
int lhme_table_resize(hm_application_t* app, const char* prefix, int rows, int cols) {
    // The table whose key prefix ("layer.table" or "layer.group.table") this is.
    std::string key(prefix);
    size_t dot = key.rfind('.');
    hm_control_t* table = nullptr;
    if (dot != std::string::npos) {
        std::string name = key.substr(dot + 1);
        hm_control_t* c = hm_application_find_control(app, name.c_str(), nullptr);
        char buf[512];
        // Tests in an order that matters: the pointer before the type, and buf is compared after
        // it was filled without an error.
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

namespace {

// ---- receiving events --------------------------------------------------------------------

}  // namespace

// Waits for one event on a named channel and returns it as a table. The reader is opened at the
// first call for a name and kept in the handle table, so later calls use the same one; lhme_close
// closes it.
int lhme_receive_event(lua_State* L) {
    const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    // Leaves the table on the stack, where the lookup and the store below expect it; the pop
    // before the error test takes it off on all paths.
    hmlua::handle_table(L, "hm_hmio_receive_handle_table");
    hme_io_t* io = nullptr;
    if (name && *name) {
        lua_getfield(L, -1, name);
        io = static_cast<hme_io_t*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        if (!io) {
            io = hme_io_open(name, HME_IO_READER);
            if (io) {
                hme_app_log(app_of(L), 5, "Receive Channel Opened: channel_name = [%s]", name);
                // Kept as a bare pointer: Lua won't close it on collection, and the entry is how
                // lhme_close finds it.
                lua_pushlightuserdata(L, io);
                lua_setfield(L, -2, name);
            }
        }
    }
    lua_pop(L, 1);
    if (!io) {
        report(L, "Can't open receive channel [%s]", name ? name : "");
        return 0;
    }
    hme_io_buffer_t* buffer = nullptr;
    int rc;
    {
        // Receiving may take long, so the Lua lock is given up around it. In this block just the
        // local io and buffer are used, not the Lua state.
        hmlua::Release unlocked;
        rc = hme_io_receive(io, &buffer);
    }
    const char *target = nullptr, *ev_name = nullptr, *format = nullptr;
    const void* payload = nullptr;
    // A failed receive and a missing buffer become size -1, so one test below handles them
    // together with a message that can't be unpacked.
    int32_t size =
        rc > 0 && buffer ? hme_io_unserialize(buffer, &target, &ev_name, &format, &payload) : -1;
    if (size < 0 || !ev_name) {
        hme_io_free_buffer(buffer);
        report(L, "Problem receiving data on channel [%s]", name);
        return 0;
    }
    lua_newtable(L);
    lua_pushstring(L, ev_name);
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, size);
    lua_setfield(L, -2, "nbytes");
    if (target && *target) {
        lua_pushstring(L, target);
        lua_setfield(L, -2, "target");
    }
    // With a format the payload is unpacked into data. Without one, its bytes go into raw_data as
    // a string of the given length, zero bytes included. An event with neither format nor bytes
    // has neither field.
    if (format && *format) {
        lua_pushstring(L, format);
        lua_setfield(L, -2, "format");
        hmlua::push_payload(L, format, payload, static_cast<uint32_t>(size), true);
        lua_setfield(L, -2, "data");
    } else if (size > 0) {
        lua_pushlstring(L, static_cast<const char*>(payload), static_cast<size_t>(size));
        lua_setfield(L, -2, "raw_data");
    }
    // The texts and the payload were unpacked from this buffer, so it is freed after Lua has its
    // own copies.
    hme_io_free_buffer(buffer);
    return 1;
}

// ---- cloning and deleting ----------------------------------------------------------------

namespace {

// Does nothing for a control without a layer, on a layer not realized or on one with flag bit 0
// set. Otherwise the control is damaged first and then the redraw event goes out for the full
// width and height of the application.
void damage_displayed(hm_application_t* app, hm_control_t* c) {
    hm_layer_t* layer = c->layer;
    if (!layer || !(layer->flags & HM_LAYER_REALIZED) || (layer->flags & 1u))
        return;
    hm_control_damage(c, nullptr);
    int32_t area[4] = {0, 0, app->width, app->height};
    hm_application_send_event(app, nullptr, "hme.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", area,
                              sizeof area);
}

// Carries the Lua state through the single pointer that run_on_loop passes on.
struct clone_work {
    lua_State* L;
};

// Takes its arguments from the Lua stack: reference, new name, parent and an optional table of
// values. All checks come before the duplication, so a reported problem leaves no half-made copy.
void clone_fn(void* arg) {
    lua_State* L = static_cast<clone_work*>(arg)->L;
    hm_application_t* app = app_of(L);
    const char* ref = lua_tostring(L, 1);
    // Model objects go before controls: when a name fits both, the model object is taken, and the
    // type test below may then refuse it.
    void* templ = hm_application_find_object(app, ref, strlen(ref));
    if (!templ)
        templ = hm_application_find_control(app, ref, nullptr);
    if (!templ) {
        report(L, "Unable to find reference %s to clone", ref);
        return;
    }
    uint32_t t = hm_object_type(templ);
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
    // A group has its own duplicate function, while the one for controls is told the type. The
    // copy still has to be added to its parent below.
    hm_control_t* copy = t == HM_OBJ_GROUP
                             ? hm_group_duplicate(src, parent, lua_tostring(L, 2))
                             : hm_control_duplicate(src, parent, lua_tostring(L, 2), t);
    if (!copy) {
        report(L, "Unable to create new control");
        return;
    }
    // pt was settled together with parent above, including the second lookup by layer, so it tells
    // which cast is right.
    if (pt == HM_OBJ_GROUP)
        hm_group_add_control(static_cast<hm_control_t*>(parent), copy);
    else
        hm_layer_add_control(static_cast<hm_layer_t*>(parent), copy);
    if (lua_istable(L, 4)) {
        hm_datamgr_t* dm = app->managers->data;
        // Held across the whole loop and released once after it, also when no key could be built.
        dm->hold_listener();
        char prefix[512];
        if (hm_create_control_data_key(copy, nullptr, prefix, sizeof prefix) >= 0) {
            lua_pushnil(L);
            while (lua_next(L, 4) != 0) {
                // With {width = 80, 5} the first entry is stored as grd_width and the second is
                // skipped, because its key is the number 1.
                if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
                    lhme_store_int(dm, std::string(prefix) + ".grd_" + lua_tostring(L, -2),
                                   static_cast<int32_t>(lua_tointeger(L, -1)));
                }
                lua_pop(L, 1);
            }
        }
        dm->release_listener();
    }
    // Comes after the values are stored, so the repaint is asked for with the copy's final
    // variables.
    damage_displayed(app, copy);
}

// Deletes clones and nothing else: the name may lead to any object, but one without the duplicate
// flag is reported and kept.
void delete_fn(void* arg) {
    lua_State* L = static_cast<clone_work*>(arg)->L;
    hm_application_t* app = app_of(L);
    const char* name = lua_tostring(L, 1);
    void* object = hm_application_find_object(app, name, strlen(name));
    if (!object)
        object = hm_application_find_control(app, name, nullptr);
    if (!object) {
        report(L, "Unable to find model object: %s", name);
        return;
    }
    uint32_t t = hm_object_type(object);
    auto* c = static_cast<hm_control_t*>(object);
    if ((t != HM_OBJ_CONTROL && t != HM_OBJ_GROUP) || !(c->flags & HM_CTL_DUPLICATE)) {
        report(L, "Model object can't be deleted %s", name);
        return;
    }
    damage_displayed(app, c);
    // A control in a group is taken out of that group's list, any other out of its layer's, and
    // then it is marked for deletion.
    if (c->parent && c->parent->type == HM_OBJ_GROUP)
        hm_group_remove_control(c);
    else
        hm_layer_remove_control(c);
    hm_control_mark_for_deletion(c);
}

}  // namespace

// The application, the count and the first argument are checked here on the calling side. clone_fn
// checks the rest and reports its own problems, so this call returns no value in either case.
int lhme_clone_control(lua_State* L) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return 0;
    if (lua_gettop(L) < 3) {
        report(L, "clone_control must have at least 3 arguments");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid reference name: Argument must be a string");
        return 0;
    }
    clone_work w{L};
    hmlua::run_on_loop(app, clone_fn, &w);
    return 0;
}

// The argument count comes before the application test, so an empty call returns without a report.
int lhme_delete_control(lua_State* L) {
    hm_application_t* app = app_of(L);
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

// ---- resources ---------------------------------------------------------------------------

namespace {

// Covers a missing application and missing managers in one test; callers check the result for
// null.
hm_resourcemgr_t* resources_of(hm_application_t* app) {
    return app && app->managers ? app->managers->resource : nullptr;
}

// Options from arguments first.. or from a table at first with the given keys.
int option(lua_State* L, int first, int index, const char* key, int dflt) {
    // The form is chosen by the type at first. With first 2, {h = 40} gives h as 40 and the others
    // their defaults, while the plain arguments 30, 40 give w from position 2 and h from position
    // 3.
    if (lua_istable(L, first)) {
        lua_getfield(L, first, key);
        int v = lua_isnil(L, -1)       ? dflt
                : lua_isboolean(L, -1) ? lua_toboolean(L, -1)
                                       : static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        return v;
    }
    int i = first + index;
    if (lua_isnoneornil(L, i))
        return dflt;
    return lua_isboolean(L, i) ? lua_toboolean(L, i) : static_cast<int>(lua_tointeger(L, i));
}

// Loads name into pool (a reference taken and given back, so the resource stays in the pool).
void load_one(lua_State* L, hm_application_t* app, const char* pool, const char* name,
              int options) {
    // Fills the request by pool: sizes for an image, a style for a font. For another pool name the
    // options are not read and just the render manager is set.
    hm_resourcemgr_t* rm = resources_of(app);
    if (!rm)
        return;
    hm_resource_args_t args;
    args.render = app->managers->render;
    hm_font_style_t style{};
    if (!strcmp(pool, "image")) {
        args.width = option(L, options, 0, "w", 0);
        args.height = option(L, options, 1, "h", 0);
        if (option(L, options, 2, "background", 0)) {
            hmlua::Release unlocked;
            rm->async_request(pool, name, &args);
            return;
        }
    } else if (!strcmp(pool, "font")) {
        // A font without options is loaded at size 18 with antialiasing.
        style.size = static_cast<uint32_t>(option(L, options, 0, "size", 18));
        style.antialias = option(L, options, 1, "aa", 1) > 0 ? 1 : 0;
        args.font = &style;
    }
    hm_resource_ref_t* ref;
    {
        // The inner block ends the unlocked stretch before the reference is given back, so
        // release_ref runs with the Lua lock held again.
        hmlua::Release unlocked;
        ref = rm->get_ref(pool, name, &args);
    }
    if (ref)
        rm->release_ref(ref);
}

// With name_needed false one argument is enough and the second is left unchecked, so
// lhme_dump_resource tests it itself.
bool pool_and_name(lua_State* L, bool name_needed) {
    if (lua_gettop(L) < (name_needed ? 2 : 1)) {
        report(L, "Invalid arguments");
        return false;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no pool name provided");
        return false;
    }
    if (name_needed && lua_type(L, 2) != LUA_TSTRING) {
        report(L, "Invalid argument, no resource name provided");
        return false;
    }
    return true;
}

// Called for each resource during lhme_walk_pool, with the Lua state as its data. A name that
// comes twice keeps the later size.
void walk_cb(hm_resourcemgr_t*, const char* name, uint32_t size, void* data) {
    auto* L = static_cast<lua_State*>(data);
    lua_pushinteger(L, static_cast<lua_Integer>(size));
    lua_setfield(L, -2, name);
}

}  // namespace

// A font at size 24 without antialiasing is "font", name, 24, 0, or "font", name, {size = 24, aa =
// 0}.
int lhme_load_resource(lua_State* L) {
    if (!pool_and_name(L, true))
        return 0;
    load_one(L, app_of(L), lua_tostring(L, 1), lua_tostring(L, 2), 3);
    return 0;
}

// Argument 1 is one name or a table of names, and the options begin at argument 2. A table at 2 is
// read by its keys w, h and background.
int lhme_load_image(lua_State* L) {
    if (lua_gettop(L) < 1) {
        report(L, "Invalid arguments");
        return 0;
    }
    hm_application_t* app = app_of(L);
    int options = lua_istable(L, 2) ? 2 : 0;
    if (lua_type(L, 1) == LUA_TSTRING) {
        load_one(L, app, "image", lua_tostring(L, 1), options ? options : 2);
    } else if (lua_istable(L, 1)) {
        lua_pushnil(L);
        // The keys are not looked at, so a list and a table with named entries both work; the
        // order is that of lua_next.
        while (lua_next(L, 1) != 0) {
            if (lua_type(L, -1) == LUA_TSTRING)
                load_one(L, app, "image", lua_tostring(L, -1), options ? options : 2);
            lua_pop(L, 1);
        }
    } else {
        report(L, "Invalid argument, no resource name provided");
    }
    return 0;
}

int lhme_dump_resource(lua_State* L) {
    if (!pool_and_name(L, false))
        return 0;
    // The name may be left out or nil, but a number or a table in its place is reported.
    if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TSTRING) {
        report(L, "Invalid argument, no resource name provided");
        return 0;
    }
    hm_resourcemgr_t* rm = resources_of(app_of(L));
    if (!rm)
        return 0;
    const char* names[2] = {lua_tostring(L, 2), nullptr};
    // lua_tostring gave null when there is no second argument, and then the dump is asked for
    // without a list of names.
    rm->dump_ref(lua_tostring(L, 1), names[0] ? names : nullptr);
    return 0;
}

int lhme_walk_pool(lua_State* L) {
    // Nothing and nil both pass, and lua_tostring then hands a null pool name to the walk.
    if (lua_gettop(L) >= 1 && !lua_isnil(L, 1) && lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no pool name provided");
        return 0;
    }
    lua_newtable(L);
    hm_resourcemgr_t* rm = resources_of(app_of(L));
    if (rm)
        rm->walk_pool(lua_tostring(L, 1), walk_cb, L);
    return 1;
}

// Borrows a font for the time of one measurement. Arguments 1 to 3 are required: font name, size
// and text. The optional ones are a byte count in 4, a start value for the extent in 5 and the
// option word in 6.
int lhme_get_string_size(lua_State* L) {
    if (lua_gettop(L) < 1) {
        report(L, "Invalid argument, no key provided");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no font name provided");
        return 0;
    }
    if (!lua_isnumber(L, 2)) {
        report(L, "Invalid argument, no font size provided");
        return 0;
    }
    if (lua_type(L, 3) != LUA_TSTRING) {
        report(L, "Invalid argument, no string provided");
        return 0;
    }
    hm_application_t* app = app_of(L);
    hm_resourcemgr_t* rm = resources_of(app);
    hm_rendermgr_t* render = app ? app->managers->render : nullptr;
    hm_font_style_t style{};
    style.antialias = 1;
    style.size = static_cast<uint32_t>(lua_tointeger(L, 2));
    // The option word rides in the request's fifth word.
    style.letterSpacing = static_cast<int32_t>(luaL_optinteger(L, 6, 0));
    hm_resource_args_t args;
    args.font = &style;
    args.render = render;
    hm_resource_ref_t* ref = rm ? rm->get_ref("font", lua_tostring(L, 1), &args) : nullptr;
    if (!ref) {
        report(L, "Invalid argument, unable to find reference to font");
        return 0;
    }
    auto* font = static_cast<void**>(rm->get_data(ref));
    // The style is used twice: first to ask for the font, then, with the font pointer filled in,
    // to measure with it.
    style.font = font ? *font : nullptr;
    if (!style.font) {
        rm->release_ref(ref);
        report(L, "Invalid argument, unable to find font");
        return 0;
    }
    size_t len = 0;
    const char* text = lua_tolstring(L, 3, &len);
    lua_Integer bytes = luaL_optinteger(L, 4, 0);
    // A missing count, 0 or a negative one means the whole text. Its length comes from Lua, so a
    // zero byte inside doesn't cut it short.
    int length = bytes > 0 ? static_cast<int>(bytes) : static_cast<int>(len);
    int16_t extent[2] = {static_cast<int16_t>(luaL_optinteger(L, 5, 0)), 0};
    int measured = render->extent_text(text, length, &style, extent);
    int line = render->font_line_height(style.font);
    // line and measured are plain numbers by now, so building the table needs the font no longer.
    rm->release_ref(ref);
    lua_newtable(L);
    lua_pushinteger(L, line);
    lua_setfield(L, -2, "line_height");
    lua_pushinteger(L, measured);
    lua_setfield(L, -2, "num_bytes");
    lua_pushinteger(L, measured);
    lua_setfield(L, -2, "nbytes");
    lua_pushinteger(L, extent[0]);
    lua_setfield(L, -2, "width");
    lua_pushinteger(L, extent[1]);
    lua_setfield(L, -2, "height");
    return 1;
}

// ---- timers ------------------------------------------------------------------------------

namespace {

// One record per Lua timer, handed to the timer as its data. The function itself is not here but
// in the table "hme_lua_timer_table" under the timer's address.
struct lua_timer {
    hm_application_t* app;
    hm_timer_t* timer;
    uint32_t flags;  // bit 0 periodic, bit 1 finished
    // How many runs of the callback are under way. While it isn't 0 the timer must not be
    // destroyed, since timer_expired still uses this record after the callback.
    uint32_t pending;
};

// With remove false, one value is left on the stack: the function, or nil when the timer has no
// entry. With remove true the entry is deleted and the stack is as before. Callers have to pop
// accordingly.
void timer_function(lua_State* L, hm_timer_t* timer, bool remove) {
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushlightuserdata(L, timer);
    if (remove) {
        lua_pushnil(L);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    } else {
        lua_rawget(L, -2);
        // Takes the table out from below the value, so the caller finds the value alone.
        lua_remove(L, -2);
    }
}

// Matches the calloc in timer_set; the record holds no memory of its own.
void timer_free(void* data) {
    free(data);
}

// Runs the Lua function and then decides whether the timer is over. A one-shot timer starts with
// flags 0, gets 2 after its callback and is destroyed; a periodic one stays at 1 until
// lhme_timer_clear makes it 3. Without an interpreter nothing is run and 1 is returned.
int timer_expired(hm_timer_t* timer, void* data, uint32_t) {
    auto* rec = static_cast<lua_timer*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return 1;
    hmlua::Entry entry;
    if (!(rec->flags & 2u)) {
        // Counted up before the call because the function may clear its own timer.
        // lhme_timer_clear then sees 1, just sets the finished bit and leaves the destruction to
        // the end of this function.
        ++rec->pending;
        timer_function(L, timer, false);
        if (lua_isfunction(L, -1)) {
            // An error in the callback is logged and its message popped. The timer goes on as if
            // the call had worked, so a periodic one fires again.
            if (hmlua::pcall(L, 0, 0) != 0) {
                hme_app_log(rec->app, 1, "Problem with timer callback: %s", lua_tostring(L, -1));
                lua_pop(L, 1);
            }
        } else {
            lua_pop(L, 1);
        }
        --rec->pending;
        // Requires that no other run of the callback is open: an inner run of a one-shot timer
        // leaves the finishing to the outer one.
        if (!(rec->flags & 1u) && rec->pending == 0)
            rec->flags |= 2u;
    }
    // True for a one-shot timer that has run and for a timer cleared during its callback. The
    // function leaves the table first, so the id is unknown to lhme_timer_clear afterwards;
    // neither timer nor record may be used after the destroy.
    if ((rec->flags & 2u) && rec->pending == 0) {
        timer_function(L, timer, true);
        hm_timer_destroy(timer);
    }
    return 0;
}

// Shared by interval and timeout. All arguments are checked before anything is allocated; on
// success the timer's address is returned as a light userdata, which is the id that
// lhme_timer_clear expects.
int timer_set(lua_State* L, bool periodic) {
    hm_application_t* app = app_of(L);
    if (lua_gettop(L) != 2) {
        report(L, "Invalid number of arguments (Need function, timeout)");
        return 0;
    }
    if (!lua_isnumber(L, 2)) {
        report(L, "Invalid argument, timeout provided is not a number");
        return 0;
    }
    lua_Integer ms = lua_tointeger(L, 2);
    // Also catches a fraction that becomes 0 as an integer, such as 0.2.
    if (ms == 0) {
        report(L, "Timeout interval must be > 0");
        return 0;
    }
    if (!lua_isfunction(L, 1)) {
        report(L, "Invalid argument, function provided is not a valid function");
        return 0;
    }
    hm_timermgr_t* tm = app && app->managers ? app->managers->timer : nullptr;
    // Zeroed memory, so pending starts at 0.
    auto* rec = static_cast<lua_timer*>(calloc(1, sizeof(lua_timer)));
    hm_timer_t* timer = rec && tm ? tm->create(timer_expired, timer_free, rec) : nullptr;
    // The record is still owned here when no timer was made, so it is freed by hand; after a
    // successful create it goes with the timer through timer_free.
    if (!timer) {
        if (!rec)
            report(L, "Timer creation failed -- no memory");
        free(rec);
        report(L, "Timer creation failed");
        return 0;
    }
    rec->app = app;
    rec->timer = timer;
    rec->flags = periodic ? 1u : 0u;
    // The record is filled and the function stored before the timer is armed, so an expiry finds
    // both. The table entry also keeps the function from being collected while the script holds no
    // reference.
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushlightuserdata(L, timer);
    lua_pushvalue(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    uint32_t t = static_cast<uint32_t>(ms);
    // The last value is the repeat: 500 gives 500 and 500 for an interval, 500 and 0 for a
    // timeout.
    hm_timer_set(timer, t, periodic ? t : 0);
    lua_pushlightuserdata(L, timer);
    return 1;
}

}  // namespace

int lhme_timer_set_interval(lua_State* L) {
    return timer_set(L, true);
}

int lhme_timer_set_timeout(lua_State* L) {
    return timer_set(L, false);
}

// Stops a timer by its id. Whether it is destroyed at once or at the end of its running callback
// depends on pending.
int lhme_timer_clear(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "Timer not available, no application pointer");
        return 0;
    }
    // A nil id is logged at level 5 and not reported, so a script may clear a variable that was
    // not set.
    if (lua_gettop(L) < 1 || lua_isnil(L, 1)) {
        hme_app_log(app, 5, "nil timer id provided to clear");
        return 0;
    }
    // The id is looked up as a key before it is used as a pointer. Timers that ended have lost
    // their entry, so their old id stops here and no freed memory is read.
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    bool known = lua_isfunction(L, -1) && lua_islightuserdata(L, 1);
    lua_pop(L, 2);
    if (!known) {
        hme_app_log(app, 1, "Invalid or expired timer provided to clear");
        return 0;
    }
    auto* timer = static_cast<hm_timer_t*>(lua_touserdata(L, 1));
    auto* rec = static_cast<lua_timer*>(hm_timer_get_args(timer));
    // Disarmed before the flag is set, so no new expiry is due while the callback may still be
    // running.
    hm_timer_set(timer, 0, 0);
    rec->flags |= 2u;
    // When this call comes out of the timer's own callback, pending is 1 and the block is skipped;
    // timer_expired sees the finished bit on return and does the same two steps.
    if (rec->pending == 0) {
        timer_function(L, timer, true);
        hm_timer_destroy(timer);
    }
    return 0;
}

// ---- Lua tweens --------------------------------------------------------------------------

namespace {

// The function is kept in the registry of the main state: a tween made inside a thread must
// outlive that thread's own stack.
struct lua_tween {
    // The model manager is given the address of this member, so the record must stay where it is
    // until tween_rem has been called for it.
    hm_tween_t tween;
    int ref;
    char* name;
    hm_application_t* app;
};

// Computes a tween value by calling the Lua function with t, b, c and d. Each failure, from a
// missing interpreter to a result that is no number, gives c, so the animation gets a usable
// value.
float tween_eval(int32_t t, float b, float c, int32_t d, void* data) {
    auto* rec = static_cast<lua_tween*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return c;
    // The evaluation comes from the animation's tick and not from Lua, so the Lua lock is taken
    // here for the whole call.
    hmlua::Entry entry;
    lua_rawgeti(L, LUA_REGISTRYINDEX, rec->ref);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return c;
    }
    lua_pushnumber(L, t);
    lua_pushnumber(L, b);
    lua_pushnumber(L, c);
    lua_pushnumber(L, d);
    if (hmlua::pcall(L, 4, 1) != 0) {
        hme_app_log(rec->app, 1, "Problem with tween callback: %s", lua_tostring(L, -1));
        lua_pop(L, 1);
        // The error was logged and its message popped, which leaves the stack as it was found.
        return c;
    }
    float v = lua_isnumber(L, -1) ? static_cast<float>(lua_tonumber(L, -1)) : c;
    lua_pop(L, 1);
    return v;
}

}  // namespace

// Registers a Lua function as a tween under a name. The record is complete before the manager
// learns of it, and it lives until lhme_close.
int lhme_animation_create_tween(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (lua_gettop(L) != 2) {
        report(L, "Invalid number of arguments: name, function)");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Missing function name");
        return 0;
    }
    if (!lua_isfunction(L, 2)) {
        report(L, "Missing function callback");
        return 0;
    }
    hm_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
    if (!mm)
        return 0;
    // Asked before anything is allocated, so a second tween of the same name leaves the first one
    // as it is.
    if (mm->tween_get(lua_tostring(L, 1))) {
        report(L, "Animation tween already exists");
        return 0;
    }
    auto* rec = static_cast<lua_tween*>(calloc(1, sizeof(lua_tween)));
    if (!rec)
        return 0;
    // A copy, because the Lua string may be collected once the call is over. The tween uses this
    // same copy as its name.
    rec->name = strdup(lua_tostring(L, 1));
    rec->app = app;
    lua_State* main = hm_lua_state() ? hm_lua_state() : L;
    // Pushed on the calling stack and moved to the main one, from where luaL_ref pops it into the
    // registry. tween_eval reads it back by this number.
    lua_pushvalue(L, 2);
    lua_xmove(L, main, 1);
    rec->ref = luaL_ref(main, LUA_REGISTRYINDEX);
    rec->tween = hm_tween_t{rec->name, tween_eval, rec};
    hmlua::handle_table(L, "hme_lua_tweens");
    // Here the record is the key and the function the value. lhme_close walks these keys to find
    // the records; the calls themselves go by ref.
    lua_pushlightuserdata(L, rec);
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    mm->tween_add(&rec->tween);
    return 0;
}

// ---- animations --------------------------------------------------------------------------

void completion_listener(hm_iomgr_t*, _hm_event* ev, void* data);

namespace {

// Gives each animation a new name: "0", "1" and so on. It is counted up before the animation
// exists, so a failed creation leaves a gap and no name is handed out twice until the counter
// wraps.
int g_animation_counter = 0;

// Ties a Lua function to the end of one animation. It is made with new and freed with delete
// because of the strings, while name comes from strdup and is freed by itself.
struct completion {
    hm_application_t* app;
    char* name;
    int ref;
    int auto_destroy;
    std::string complete_event, stop_event;
};

// The listener is withdrawn before the memory goes, as the record is the listener's data. The
// registry reference can be given back only while there is an interpreter.
void completion_free(lua_State* L, completion* rec) {
    hm_iomgr_t* io = rec->app->managers->io;
    io->rem_listener(completion_listener, rec);
    if (L)
        luaL_unref(L, LUA_REGISTRYINDEX, rec->ref);
    free(rec->name);
    delete rec;
}

}  // namespace

// Called for the animation's complete and stop events alike. Both drop the table entry, the
// complete event alone calls the Lua function, and auto_destroy decides whether the record ends
// here.
void completion_listener(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* rec = static_cast<completion*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return;
    // Taken before the first use of the Lua stack, because the event comes from the engine's
    // dispatch.
    hmlua::Entry entry;
    hmlua::handle_table(L, "hme_lua_animation_table");
    // Dropped before the record may be freed below, so lhme_close and lhme_animation_destroy find
    // no pointer to it under this name.
    lua_pushnil(L);
    lua_setfield(L, -2, rec->name);
    lua_pop(L, 1);
    if (ev->name && rec->complete_event == ev->name) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, rec->ref);
        int args = 0;
        // The event's data becomes the function's one argument. strnlen stops at the first zero
        // byte or at size, so a text without an end mark is not read past its bytes; an event
        // without data calls the function with no argument.
        if (ev->data && ev->size > 0) {
            lua_pushlstring(L, static_cast<const char*>(ev->data),
                            strnlen(static_cast<const char*>(ev->data), ev->size));
            args = 1;
        }
        if (hmlua::pcall(L, args, 0) != 0) {
            hme_app_log(rec->app, 1, "Problem with animation complete: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    // Must stay the last step, since the record is gone afterwards.
    if (rec->auto_destroy)
        completion_free(L, rec);
}

// Makes an empty animation and returns its name, which the other animation calls take. Steps come
// from lhme_animation_add_step, and lhme_animation_trigger starts it.
int lhme_animation_create(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "No application for animation_create");
        return 0;
    }
    if (lua_gettop(L) < 1) {
        report(L, "animation_create: Invalid number of arguments");
        return 0;
    }
    if (!lua_isnumber(L, 1)) {
        report(L, "aniation_create: fps should be a number");
        return 0;
    }
    int t2 = lua_type(L, 2);
    // Strings are refused here, so "1" doesn't count as true although Lua could convert it. A
    // missing value, nil, false and 0 all mean no automatic destruction.
    if (t2 != LUA_TNONE && t2 != LUA_TNIL && t2 != LUA_TBOOLEAN && t2 != LUA_TNUMBER) {
        report(L, "animation_create: auto destroy should be a number, boolean or nil");
        return 0;
    }
    int auto_destroy = (t2 == LUA_TBOOLEAN && lua_toboolean(L, 2)) ||
                       (t2 == LUA_TNUMBER && lua_tonumber(L, 2) != 0);
    int fps = static_cast<int>(lua_tointeger(L, 1));
    if (fps < 1)
        fps = 1;  // an animation needs at least one frame per second
    char text[16];
    snprintf(text, sizeof text, "%d", g_animation_counter++);
    char* name = strdup(text);
    if (!name) {
        report(L, "animation_create: unable to create a unique animation id");
        return 0;
    }
    hm_animation_t* a = hm_animation_create(app, name, fps, nullptr, nullptr,
                                            auto_destroy ? HM_ANIM_AUTO_DESTROY : 0);
    // An animation that was created but not accepted by the application still belongs to this call
    // and is freed.
    if (!a || hm_application_add_animation(app, a) != 0) {
        if (a)
            hm_animation_free(a);
        report(L, "animation_create: unable to create a unique animation id");
        return 0;
    }
    // A third argument that is no function is reported, but the animation stays and its name is
    // returned; it just has no callback.
    if (lua_gettop(L) >= 3 && !lua_isnil(L, 3)) {
        if (!lua_isfunction(L, 3)) {
            report(L,
                   "animation_set_callback: Invalid argument, function provided is not a valid "
                   "function");
        } else {
            // For the animation "7" the events listened for are "hme.animate.complete.7" and
            // "hme.animate.stop.7". The function is referenced afterwards, so ref starts as
            // LUA_NOREF.
            auto* rec = new completion{app,
                                       strdup(text),
                                       LUA_NOREF,
                                       auto_destroy,
                                       std::string("hme.animate.complete.") + text,
                                       std::string("hme.animate.stop.") + text};
            lua_pushvalue(L, 3);
            // The registry is common to all threads of the interpreter, so the callback still
            // works when a script thread that made the animation has ended.
            rec->ref = luaL_ref(L, LUA_REGISTRYINDEX);
            hmlua::handle_table(L, "hme_lua_animation_table");
            // Under the name, unlike timers and tweens, whose address is the key:
            // lhme_animation_destroy has just the name to look by.
            lua_pushlightuserdata(L, rec);
            lua_setfield(L, -2, text);
            lua_pop(L, 1);
            // Listener registration belongs to the loop (dispatch walks the list unlocked).
            hmlua::run_on_loop(
                app,
                [](void* arg) {
                    // The record is on the heap and passed directly, so it stays valid as the
                    // listener's data after this call.
                    auto* r = static_cast<completion*>(arg);
                    hm_iomgr_t* io = r->app->managers->io;
                    io->add_listener(r->complete_event.c_str(), completion_listener, r);
                    io->add_listener(r->stop_event.c_str(), completion_listener, r);
                },
                rec);
        }
    }
    lua_pushstring(L, text);
    return 1;
}

// Adds one step, described by a table, to an existing animation. The key is required, and a table
// without it is refused before a task is made.
int lhme_animation_add_step(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "No application for animation_add_step");
        return 0;
    }
    if (lua_gettop(L) != 2) {
        report(L, "animation_add_step: Invalid number of arguments");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "animation_add_step: Invalid argument, name provided is not a string");
        return 0;
    }
    auto* a = static_cast<hm_animation_t*>(hm_application_find_animation(app, lua_tostring(L, 1)));
    if (!a) {
        report(L, "animation_add_step: Unable to find animation");
        return 0;
    }
    if (!lua_istable(L, 2)) {
        report(L, "animation_add_step: Second argument must be a table");
        return 0;
    }
    // Returns a heap copy of a text or number field, or null for a missing one or another type;
    // the caller owns it. A number is turned into text on the stack copy, so to = 100 gives "100"
    // and the script's table is unchanged.
    auto field = [&](const char* k) -> char* {
        lua_getfield(L, 2, k);
        char* v = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                      ? strdup(lua_tostring(L, -1))
                      : nullptr;
        lua_pop(L, 1);
        return v;
    };
    char* key = field("key");
    if (!key) {
        report(L, "animation_add_step: A data key must be provided");
        return 0;
    }
    // A plain key is wrapped as an application variable: "main.box.grd_x" becomes
    // "${app:main.box.grd_x}". A key that already begins with "${" is taken as written.
    std::string full = strncmp(key, "${", 2) == 0 ? key : std::string("${app:") + key + "}";
    free(key);
    hm_animation_task_t* task = hm_animation_task_create(app, full.c_str(), HM_ANIM_STEP);
    if (!task) {
        report(L, "animation_add_step: Unable to allocate animation step");
        return 0;
    }
    // The copies go to the task from here on. Fields the script left out stay null.
    task->rate = field("rate");
    task->duration = field("duration");
    task->offset = field("offset");
    task->from = field("from");
    task->to = field("to");
    task->todelta = field("delta");
    // A task the animation didn't take is still owned here and is freed; one it took must not be
    // touched again.
    if (hm_animation_add_task(a, task) != 0) {
        hm_animation_task_free(task);
        report(L, "animation_add_step: Unable to allocate animation step");
    }
    return 0;
}

namespace {

// Stands on the stack of the Lua call, like clone_work; the action is one of the fixed texts
// passed by the callers.
struct invoke_work {
    lua_State* L;
    const char* action;
};

// Turns the Lua arguments into an action call: the animation's name, and from an optional table
// the id and the context. Used by trigger, stop, pause, resume and destroy.
void invoke_fn(void* arg) {
    auto* w = static_cast<invoke_work*>(arg);
    lua_State* L = w->L;
    hm_application_t* app = app_of(L);
    hm_arg_map* args = hm_arg_map_create(2);
    if (!args)
        return;
    // Heap copies, because the map is destroyed with a callback that frees its values; a Lua
    // string put in directly would be freed by the wrong owner.
    hm_arg_map_set(args, "name", strdup(lua_tostring(L, 1)));
    hm_model_context_t mc{};
    bool have_context = false;
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "id");
        if (lua_isstring(L, -1))
            hm_arg_map_set(args, "id", strdup(lua_tostring(L, -1)));
        lua_pop(L, 1);
        lua_getfield(L, 2, "context");
        if (lua_type(L, -1) == LUA_TSTRING) {
            const char* fqn = lua_tostring(L, -1);
            // The resolved key may be the very text passed in, which belongs to Lua, or a new one.
            // The comparison below frees only the new one.
            char* key = resolve_data_key(app, nullptr, nullptr, fqn);
            have_context = hm_fqn_to_model_context(app, key, &mc) != nullptr;
            if (key != fqn)
                free(key);
        }
        // Not popped earlier, since fqn points into this string until the context has been looked
        // up.
        lua_pop(L, 1);
    }
    hm_action_context_t ctx{};
    ctx.app = app;
    // A context that could be resolved sets screen, control, layer and instance. Without one, or
    // when the text leads nowhere, the action gets the current screen and the other three stay
    // null.
    if (have_context) {
        ctx.screen = mc.screen;
        ctx.control = mc.control;
        ctx.layer = mc.layer;
        ctx.instance = mc.instance;
    } else {
        hm_screenmgr_t* sm = app->managers->screen;
        ctx.screen = sm ? sm->screen_get_current_screen() : nullptr;
    }
    // The action expects an event in its context, so a local one without data is made with the
    // current application time. It lives as long as this function, which covers the call.
    _hm_event ev{"hme.null", nullptr, nullptr, static_cast<uint32_t>(hm_snapshot_app_time(app)),
                 0,          nullptr};
    ctx.event = &ev;
    {
        // The action takes the animation's own lock, and the animation's tick takes the Lua lock
        // for a Lua tween: the Lua lock is given up meanwhile so the two never nest the other way.
        hmlua::Release unlocked;
        app->managers->action->invoke(&ctx, w->action, args);
    }
    // After the action has returned and the Lua lock is back, the map and its copies go together.
    hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
}

// Common path of the four calls below: checks the name, makes sure such an animation exists and
// runs invoke_fn through run_on_loop. Further arguments are read by invoke_fn from the same Lua
// stack.
int animation_action(lua_State* L, const char* action) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "No application for animation");
        return 0;
    }
    if (lua_gettop(L) < 1) {
        report(L, "animation: Invalid number of arguments");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "animation: Invalid animation argument");
        return 0;
    }
    if (!hm_application_find_animation(app, lua_tostring(L, 1))) {
        report(L, "animation: Animation (%s) not active", lua_tostring(L, 1));
        return 0;
    }
    invoke_work w{L, action};
    hmlua::run_on_loop(app, invoke_fn, &w);
    return 0;
}

}  // namespace

// This call and the next three differ in the action's name alone; each takes the animation's name
// and an optional table with id and context.
int lhme_animation_trigger(lua_State* L) {
    return animation_action(L, "hma.animate");
}
int lhme_animation_stop(lua_State* L) {
    return animation_action(L, "hma.animate.stop");
}
int lhme_animation_pause(lua_State* L) {
    return animation_action(L, "hma.animate.pause");
}
int lhme_animation_resume(lua_State* L) {
    return animation_action(L, "hma.animate.resume");
}

// Stops the animation first and then clears what belongs to it on the Lua side. Unlike the other
// calls it accepts just the name.
int lhme_animation_destroy(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "No application for animation_destroy");
        return 0;
    }
    if (lua_gettop(L) != 1) {
        report(L, "animation_destroy: Invalid number of arguments");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "animation_destroy: Invalid animation argument");
        return 0;
    }
    const char* name = lua_tostring(L, 1);
    auto* a = static_cast<hm_animation_t*>(hm_application_find_animation(app, name));
    // Logged at level 5 and not reported: an animation made with automatic destruction may have
    // ended by itself.
    if (!a) {
        hme_app_log(app, 5, "animation_destroy: Animation (%s) not active", name);
        return 0;
    }
    invoke_work w{L, "hma.animate.stop"};
    hmlua::run_on_loop(app, invoke_fn, &w);
    hmlua::handle_table(L, "hme_lua_animation_table");
    lua_getfield(L, -1, name);
    // Read after the stop. If the stop event has already reached completion_listener, the entry is
    // nil, lua_touserdata gives null and the record is not touched.
    auto* rec = static_cast<completion*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
    // The listener hasn't run yet in this case; the mark makes it free the record when the event
    // arrives.
    if (rec)
        rec->auto_destroy = 1;
    if (!(a->flags & HM_ANIM_AUTO_DESTROY))
        hm_application_free_animation(app, name);
    return 0;
}

// ---- points texts ------------------------------------------------------------------------

namespace {
// The remainder is taken before the sign is joined on: 20015 gives "15" without leading zeros, and
// -10000 gives "-0".
void append_coordinate(std::string& out, lua_Number v) {
    long long n = static_cast<long long>(v);
    bool negative = n < 0;
    long long m = negative ? -n : n;
    m %= 10000;  // a larger magnitude keeps only its last four digits
    if (negative)
        out += '-';
    out += std::to_string(m);
}
}  // namespace

// The number of arguments chooses the form: one table of points with x and y, or a table of x
// values and one of y values. Another count or type returns nothing, without a report.
int lhme_poly_string(lua_State* L) {
    std::string out;
    int n = lua_gettop(L);
    if (n == 1 && lua_istable(L, 1)) {
        size_t count = lua_objlen(L, 1);
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, static_cast<int>(i));
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                return 0;
            }
            lua_getfield(L, -1, "x");
            lua_getfield(L, -2, "y");
            // Numeric texts pass as well. On a failure three values are popped: the point, x and
            // y.
            if (!lua_isnumber(L, -2) || !lua_isnumber(L, -1)) {
                lua_pop(L, 3);
                return 0;
            }
            append_coordinate(out, lua_tonumber(L, -2));
            out += ':';
            append_coordinate(out, lua_tonumber(L, -1));
            out += ' ';
            lua_pop(L, 3);
        }
    } else if (n == 2 && lua_istable(L, 1) && lua_istable(L, 2)) {
        size_t count = lua_objlen(L, 1);
        // lua_objlen gives the lengths, so both lists should be without gaps; a nil inside the
        // counted range fails the number test below.
        if (count != lua_objlen(L, 2))
            return 0;
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 1, static_cast<int>(i));
            lua_rawgeti(L, 2, static_cast<int>(i));
            if (!lua_isnumber(L, -2) || !lua_isnumber(L, -1)) {
                lua_pop(L, 2);
                return 0;
            }
            append_coordinate(out, lua_tonumber(L, -2));
            out += ':';
            append_coordinate(out, lua_tonumber(L, -1));
            out += ' ';
            lua_pop(L, 2);
        }
    } else {
        return 0;
    }
    lua_pushstring(L, out.c_str());
    return 1;
}

// ---- threads -----------------------------------------------------------------------------

namespace {

// On the heap because lhme_thread_create may have returned before the new thread reads it;
// thread_main deletes it.
struct thread_start {
    lua_State* thread;
    hm_application_t* app;
};

// Body of the new thread: calls the function waiting on the stack of its Lua thread, unties that
// Lua thread from the table and reports its end.
void* thread_main(void* arg) {
    auto* start = static_cast<thread_start*>(arg);
    // Set before any Lua code runs, so calls made by the function already find this thread marked.
    hmlua::set_off_loop(true);
    {
        // The inner block limits the Lua lock: it is released before the start record is deleted
        // and thread_ended is called.
        hmlua::Entry entry;
        lua_State* T = start->thread;
        // The function was moved onto this stack by lhme_thread_create, so nothing is pushed
        // first. An error is logged and ends the thread like a normal return.
        if (hmlua::pcall(T, 0, 0) != 0) {
            hme_app_log(start->app, 1, "Failed async lua function call: %s", lua_tostring(T, -1));
            lua_pop(T, 1);
        }
        if (lua_State* L = hm_lua_state()) {
            hmlua::handle_table(L, "hme_lua_thread_table");
            // A Lua thread can push only itself, so it is pushed on its own stack and moved to the
            // main one to serve as the key. Once the entry is nil it may be collected, and it
            // isn't used after that.
            lua_pushthread(T);
            lua_xmove(T, L, 1);
            lua_pushnil(L);
            lua_rawset(L, -3);
            lua_pop(L, 1);
        }
    }
    delete start;
    // The counterpart of thread_started in lhme_thread_create, after the last use of Lua and of
    // the record.
    hmlua::thread_ended();
    return nullptr;
}

}  // namespace

// Gives the function a Lua thread with its own stack and a system thread to run it. Returns true
// when the thread was started and nothing on a failure.
int lhme_thread_create(lua_State* L) {
    if (lua_gettop(L) != 1) {
        report(L, "thread_create: Invalid number of arguments");
        return 0;
    }
    if (!lua_isfunction(L, 1)) {
        report(L, "thread_create: Argument must be a function");
        return 0;
    }
    lua_State* T = lua_newthread(L);
    hmlua::handle_table(L, "hme_lua_thread_table");
    // The table holds the Lua thread as a key because the stack entry is popped below; without it
    // the collector could take the thread while it runs.
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 2);
    // A copy of the function is moved across and is the single value on the new stack, as
    // thread_main expects.
    lua_pushvalue(L, 1);
    lua_xmove(L, T, 1);
    auto* start = new (std::nothrow) thread_start{T, app_of(L)};
    if (!start) {
        report(L, "thread_create: Can' allocate thread context");
        return 0;
    }
    void* handle = nullptr;
    // Counted before the thread exists: a short function could otherwise reach thread_ended before
    // its start was counted. When creation fails, the count is taken back by hand.
    hmlua::thread_started();
    if (hmeal_pthread_create(&handle, nullptr, thread_main, start, "hmeLua") != 0) {
        hmlua::thread_ended();
        // No thread took it over, so it is still owned here.
        delete start;
        report(L, "thread_create: Can't create thread");
        return 0;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// ---- end of an interpreter ---------------------------------------------------------------

void lhme_close(lua_State* L) {
    // Timers still armed: their functions go with the interpreter.
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushnil(L);
    // In this table the timer is the key and the function the value. The value is popped first,
    // which leaves the key for the next step and makes it the one read at -1.
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        auto* timer = static_cast<hm_timer_t*>(lua_touserdata(L, -1));
        if (timer)
            hm_timer_destroy(timer);
    }
    lua_pop(L, 1);
    // Completion listeners and send/receive channels.
    hmlua::handle_table(L, "hme_lua_animation_table");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // Here the record is the value, under the animation's name. The pointer is taken before
        // the pop, and completion_free withdraws the listener and the function's reference.
        auto* rec = static_cast<completion*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        if (rec)
            completion_free(L, rec);
    }
    lua_pop(L, 1);
    // Both tables map a channel name to its open handle, so one loop closes them. The entries stay
    // in the tables, and lua_next goes on from an unchanged key.
    for (const char* t : {"hm_hmio_handle_table", "hm_hmio_receive_handle_table"}) {
        hmlua::handle_table(L, t);
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            if (auto* io = static_cast<hme_io_t*>(lua_touserdata(L, -1)))
                hme_io_close(io);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    hmlua::handle_table(L, "hm_hmio_buffer_table");
    lua_pushnil(L);
    // Buffers that a script still held when the interpreter ends; the values are the pointers.
    while (lua_next(L, -2) != 0) {
        if (auto* b = static_cast<hme_io_buffer_t*>(lua_touserdata(L, -1)))
            hme_io_free_buffer(b);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // Lua tweens leave the model manager's registry.
    hmlua::handle_table(L, "hme_lua_tweens");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        // The record is the key again, as with the timers, and stays on the stack as a bare
        // address after it is freed; lua_next compares the address and doesn't follow it.
        auto* rec = static_cast<lua_tween*>(lua_touserdata(L, -1));
        hm_application_t* app = app_of(L);
        // The manager holds a pointer into the record, so the tween is removed before the record
        // is freed. Without a model manager there is nothing to remove, and just the memory goes.
        if (rec && app && app->managers && app->managers->model)
            app->managers->model->tween_rem(&rec->tween);
        if (rec) {
            // The tween's name is this same copy, which is why it too must wait until the manager
            // has let go.
            free(rec->name);
            free(rec);
        }
    }
    lua_pop(L, 1);
}
