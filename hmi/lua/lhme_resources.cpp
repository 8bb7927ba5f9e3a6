// The module "hme" on the resource manager: loading, dumping and walking pools, and measuring texts
// in a font.
#include "hmi/lua/lhme_resources_internal.h"

#include <cstring>

#include "hmi/hm_application.h"
#include "hmi/hm_freetype.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"

using hmlua::app_of;
using hmlua::report;

// ---- resources ---------------------------------------------------------------------------

namespace {

hm_resourcemgr_t* resources_of(hm_application_t* app) {
    return app && app->managers ? app->managers->resource : nullptr;
}

// Options from arguments first.. or from a table at first with the given keys.
int option(lua_State* L, int first, int index, const char* key, int dflt) {
    // A table at first answers for all options by key; otherwise each has its own position. With
    // first 3 and index 1, the option is argument 4. A boolean becomes 1 or 0, and a value that is
    // neither nil, boolean nor convertible to a number gives 0 and not the default.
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
    // Without a resource manager the load is skipped silently.
    hm_resourcemgr_t* rm = resources_of(app);
    if (!rm)
        return;
    hm_resource_args_t args;
    args.render = app->managers->render;
    // Declared out here because args.font points to it until get_ref has returned.
    hm_font_style_t style{};
    if (!strcmp(pool, "image")) {
        args.width = option(L, options, 0, "w", 0);
        args.height = option(L, options, 1, "h", 0);
        // A background image is only requested: no reference comes back, so there is none to
        // release.
        if (option(L, options, 2, "background", 0)) {
            hmlua::Release unlocked;
            rm->async_request(pool, name, &args);
            return;
        }
    } else if (!strcmp(pool, "font")) {
        style.size = static_cast<uint32_t>(option(L, options, 0, "size", 18));
        // Both false and a negative number turn antialiasing off; without the option it is on.
        style.antialias = option(L, options, 1, "aa", 1) > 0 ? 1 : 0;
        args.font = &style;
    }
    hm_resource_ref_t* ref;
    {
        // The Lua lock is given up for the load, so other Lua code can run meanwhile. The name is
        // a Lua string that the caller keeps on its stack, which holds it alive until the lock is
        // back.
        hmlua::Release unlocked;
        ref = rm->get_ref(pool, name, &args);
    }
    if (ref)
        rm->release_ref(ref);
}

// Checks the leading arguments for the callers and reports the first problem. The type must be
// exactly a string: a number is refused although Lua could convert it.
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

// Expects the result table on top of the stack and leaves it there. After the push the table is at
// -2, and setting the field takes the size off again.
void walk_cb(hm_resourcemgr_t*, const char* name, uint32_t size, void* data) {
    auto* L = static_cast<lua_State*>(data);
    lua_pushinteger(L, static_cast<lua_Integer>(size));
    lua_setfield(L, -2, name);
}

}  // namespace

// Options begin at argument 3: for an image that is width, height and background in 3, 4 and 5,
// for a font size and antialiasing in 3 and 4.
int lhme_load_resource(lua_State* L) {
    if (!pool_and_name(L, true))
        return 0;
    load_one(L, app_of(L), lua_tostring(L, 1), lua_tostring(L, 2), 3);
    return 0;
}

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
        // Each text in the list is loaded with the same options and other values are passed over.
        // The value stays on the stack during the load and is popped afterwards, so that lua_next
        // finds its key.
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
    if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TSTRING) {
        report(L, "Invalid argument, no resource name provided");
        return 0;
    }
    hm_resourcemgr_t* rm = resources_of(app_of(L));
    if (!rm)
        return 0;
    // The list ends with a null. Without argument 2 the first entry is null as well, and a null
    // list is passed instead of an empty one.
    const char* names[2] = {lua_tostring(L, 2), nullptr};
    rm->dump_ref(lua_tostring(L, 1), names[0] ? names : nullptr);
    return 0;
}

int lhme_walk_pool(lua_State* L) {
    if (lua_gettop(L) >= 1 && !lua_isnil(L, 1) && lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no pool name provided");
        return 0;
    }
    // Made before the manager is looked up, so a script gets an empty table when there is none. It
    // must be on top of the stack during the walk, because walk_cb writes into it.
    lua_newtable(L);
    hm_resourcemgr_t* rm = resources_of(app_of(L));
    if (rm)
        rm->walk_pool(lua_tostring(L, 1), walk_cb, L);
    return 1;
}

int lhme_get_string_size(lua_State* L) {
    if (lua_gettop(L) < 1) {
        report(L, "Invalid argument, no key provided");
        return 0;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        report(L, "Invalid argument, no font name provided");
        return 0;
    }
    // lua_isnumber lets a numeric text such as "18" pass too, unlike the exact string tests around
    // it.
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
    // The resource's data is the place where the font pointer is kept, so it is read through once.
    // A missing place and an empty one end the same way, with the reference given back.
    auto* font = static_cast<void**>(rm->get_data(ref));
    style.font = font ? *font : nullptr;
    if (!style.font) {
        rm->release_ref(ref);
        report(L, "Invalid argument, unable to find font");
        return 0;
    }
    size_t len = 0;
    const char* text = lua_tolstring(L, 3, &len);
    lua_Integer bytes = luaL_optinteger(L, 4, 0);
    int length = bytes > 0 ? static_cast<int>(bytes) : static_cast<int>(len);
    // Goes in with the value of argument 5, or 0, in the first element and comes back with the
    // width and the height, both as 16-bit numbers.
    int16_t extent[2] = {static_cast<int16_t>(luaL_optinteger(L, 5, 0)), 0};
    int measured = render->extent_text(text, length, &style, extent);
    int line = render->font_line_height(style.font);
    // The font came from this reference, so it is given back after both the measuring and the line
    // height.
    rm->release_ref(ref);
    lua_newtable(L);
    lua_pushinteger(L, line);
    lua_setfield(L, -2, "line_height");
    lua_pushinteger(L, measured);
    lua_setfield(L, -2, "num_bytes");
    // The same count again under a second key.
    lua_pushinteger(L, measured);
    lua_setfield(L, -2, "nbytes");
    lua_pushinteger(L, extent[0]);
    lua_setfield(L, -2, "width");
    lua_pushinteger(L, extent[1]);
    lua_setfield(L, -2, "height");
    return 1;
}
