// The module "hme": its function table and end, the checks and integer variables its files share,
// and the environment, log and time.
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
#include "hmi/lua/lhme_attrs_internal.h"
#include "hmi/lua/lhme_data_internal.h"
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

// Gives the application behind L, or null once the problem has been reported. report returns to
// its caller, so whoever gets null has to leave by itself, as the module's functions do by
// returning 0 results to the script.
hm_application_t* lhme_need_app(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app)
        report(L, "Invalid argument, no application pointer");
    return app;
}

// Checks in a fixed order, application, argument count, then name, and reports just the first
// check that fails. After a non-null result the caller may use lua_tostring(L, 1) without a
// further test.
hm_application_t* lhme_need_app_and_name(lua_State* L, int min_args, const char* count_error,
                                         const char* name_error) {
    hm_application_t* app = lhme_need_app(L);
    if (!app)
        return nullptr;
    if (lua_gettop(L) < min_args) {
        // The caller's text goes through "%s", so a percent sign in it is printed and not read as
        // a format.
        report(L, "%s", count_error);
        return nullptr;
    }
    // lua_type is stricter than lua_isstring, which would also accept a number; a name such as 12
    // is refused here.
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "%s", name_error);
        return nullptr;
    }
    return app;
}

// Reads the variable through its own format, so the stored type need not be a 4-byte integer as
// long as hm_format_make_int can convert it. Callers must look at found before using the result,
// because 0 is also a valid stored value.
int32_t lhme_read_int(hm_application_t* app, const std::string& key, bool* found) {
    void* value = nullptr;
    char* fmt = nullptr;
    uint32_t size = 0;
    int32_t v = 0;
    *found = app->managers->data->copy_data(key.c_str(), &value, &fmt, &size) == 0 && value &&
             fmt && hm_format_make_int(fmt, value, &v) == 0;
    // Both copies belong to this function. They start as null, so these calls also hold when
    // copy_data fails before it sets them.
    free(value);
    free(fmt);
    return v;
}

// Stores value as a heap block of four bytes. HM_DATA_POLICY_FREE hands the block over to the data
// manager, so it must not be freed or reused here. When memory runs out, nothing is stored and the
// old value stays.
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
    // Each path through this function leaves exactly one value on the stack, nil for an unknown
    // name or a missing application. l_env depends on this when it pairs the value with its name.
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
        // A missing render manager, a null name and an empty name all end as "unknown", so a
        // script gets a text here in each case.
        lua_pushstring(L, rm && rm->name && *rm->name ? rm->name : "unknown");
    } else if (n == "version") {
        // Four ints of at most 11 characters each, three dots and the closing zero make 44 + 3 + 1
        // = 48, so the longest possible version just fits.
        char v[48];
        snprintf(v, sizeof v, "%d.%d.%d.%d", app->runtime_version[0], app->runtime_version[1],
                 app->runtime_version[2], app->runtime_version[3]);
        lua_pushstring(L, v);
    } else if (n == "screen_width") {
        lua_pushinteger(L, app->width);
    } else if (n == "screen_height") {
        lua_pushinteger(L, app->height);
    } else if (n == "display_width" || n == "display_height") {
        // The width is taken from index 1 and the height from index 2. If the query fails the
        // script gets nil and not the zeros set here.
        int32_t info[7] = {};
        if (rm && rm->display_get_info(info) == 0)
            lua_pushinteger(L, n == "display_width" ? info[1] : info[2]);
        else
            lua_pushnil(L);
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
            // The second field of statm is the resident size in pages. Unless both numbers can be
            // read, it is put back to 0 and process_used becomes 0.
            if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            fclose(f);
        }
        // The cast comes before the multiplication, so the product is formed as a lua_Number and
        // cannot overflow a long. With 2500 pages of 4096 bytes the result is 10240000.
        lua_pushnumber(L, static_cast<lua_Number>(resident) * sysconf(_SC_PAGESIZE));
        lua_setfield(L, -2, "process_used");
        // LUA_GCCOUNT counts whole kilobytes, so 300 becomes 307200 bytes and a remainder below
        // one kilobyte is lost.
        lua_pushnumber(L, static_cast<lua_Number>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024);
        lua_setfield(L, -2, "heap_used");
    } else {
        lua_pushnil(L);
    }
}

// Takes one name and returns its value, or takes an array of names and returns a table keyed by
// them. Other arguments give no result at all.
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
        // The walk starts at 1 and ends at the first nil, so names behind a gap in the array are
        // not seen. Entries that are not strings are skipped: {"screen_width", 5, "screen_height"}
        // yields two fields.
        lua_rawgeti(L, 1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) == LUA_TSTRING) {
            push_env(L, app, lua_tostring(L, -1));
            // The name is still on the stack below the value, so it serves as the key, and
            // settable removes both. A nil value leaves the field absent.
            lua_settable(L, -3);
        } else {
            lua_pop(L, 1);
        }
    }
    return 1;
}

// One line of the engine log: a line break or another control character of the script's text
// would start a line of the unit's own (or move the terminal), so each becomes a blank.
int l_log(lua_State* L) {
    int level = static_cast<int>(lua_tointeger(L, 1));
    size_t size = 0;
    const char* text = lua_tolstring(L, 2, &size);
    {
        // The text is built with its length, so a zero byte inside it is kept and then turned into
        // a blank by the loop. Without that, "%s" would end the line at that byte. The cast to
        // unsigned char keeps bytes from 0x80 up, as in UTF-8, from counting as negative and being
        // blanked too.
        std::string line(text ? text : "", text ? size : 0);
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = ' ';
        hme_app_log(app_of(L), level, "%s", line.c_str());
    }
    return 0;
}

// Missing texts become "" and a missing number becomes 0. The arguments are read only when there
// is an application; luaL_optstring then raises a Lua error for a value that is neither text,
// number nor nil.
int l_perflog(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (app)
        perf_log(app, luaL_optstring(L, 1, ""), luaL_optstring(L, 2, ""), lua_tonumber(L, 3),
                 luaL_optstring(L, 4, ""));
    return 0;
}

// A true first argument asks for the application's time. Without an application that request falls
// back to hm_snapshot_time, so the script still gets a number.
int l_mstime(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (lua_toboolean(L, 1) && app)
        lua_pushnumber(L, static_cast<lua_Number>(hm_snapshot_app_time(app)));
    else
        lua_pushnumber(L, static_cast<lua_Number>(hm_snapshot_time()));
    return 1;
}

}  // namespace

// ---- the function table ------------------------------------------------------------------

extern "C" int luaopen_lhme(lua_State* L) {
    // Several names share one function: the group calls are the control calls, clone_object and
    // delete_object are the control versions, and both timer_clear names lead to lhme_timer_clear.
    // A change to one of these functions changes each script name bound to it.
    const luaL_Reg functions[] = {{"env", l_env},
                                  {"log", l_log},
                                  {"perflog", l_perflog},
                                  {"mstime", l_mstime},
                                  {"set_data", lhme_set_data},
                                  {"get_data", lhme_get_data},
                                  {"set_value", lhme_set_value},
                                  {"get_value", lhme_get_value},
                                  {"resolve_data_key", lhme_resolve_data_key},
                                  {"get_layer_attrs", lhme_get_layer_attrs},
                                  {"set_layer_attrs", lhme_set_layer_attrs},
                                  {"set_layer_attrs_global", lhme_set_layer_attrs_global},
                                  {"get_group_attrs", lhme_get_control_attrs},
                                  {"set_group_attrs", lhme_set_control_attrs},
                                  {"get_control_attrs", lhme_get_control_attrs},
                                  {"set_control_attrs", lhme_set_control_attrs},
                                  {"get_table_attrs", lhme_get_table_attrs},
                                  {"set_table_attrs", lhme_set_table_attrs},
                                  {"get_table_cell_attrs", lhme_get_table_cell_attrs},
                                  {"move_layer", lhme_move_layer},
                                  {"move_control", lhme_move_control},
                                  {"send_event", lhme_send_event},
                                  {"send_event_data", lhme_send_event_data},
                                  {"send_event_target", lhme_send_event_target},
                                  {"receive_event", lhme_receive_event},
                                  {"hmio_disconnect", lhme_hmio_disconnect},
                                  {"touch", lhme_touch},
                                  {"key_up", lhme_key_up},
                                  {"key_down", lhme_key_down},
                                  {"key_repeat", lhme_key_repeat},
                                  {"redraw", lhme_redraw},
                                  {"quit", lhme_quit},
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
    // luaL_register reads entries until the null pair, which has to stay last, and leaves the
    // module table on the stack as the one result.
    luaL_register(L, "hme", functions);
    return 1;
}

// ---- end of an interpreter ---------------------------------------------------------------

void lhme_close(lua_State* L) {
    // Has to run while L and the application's managers still exist: the animation part reads
    // tables through L, releases registry references and removes listeners from the io manager.
    lhme_timers_close(L);
    lhme_animation_close(L);
    lhme_events_close(L);
}
