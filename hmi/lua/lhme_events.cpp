// The module "hme" receiving events on a channel, and the channels and buffers of an interpreter at
// its end.
#include "hmi/lua/lhme_events_internal.h"

#include "hmi/hm_application.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"

using hmlua::app_of;
using hmlua::report;

int lhme_receive_event(lua_State* L) {
    const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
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
        hmlua::Release unlocked;
        rc = hme_io_receive(io, &buffer);
    }
    const char *target = nullptr, *ev_name = nullptr, *format = nullptr;
    const void* payload = nullptr;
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
    if (format && *format) {
        lua_pushstring(L, format);
        lua_setfield(L, -2, "format");
        hmlua::push_payload(L, format, payload, static_cast<uint32_t>(size), true);
        lua_setfield(L, -2, "data");
    } else if (size > 0) {
        lua_pushlstring(L, static_cast<const char*>(payload), static_cast<size_t>(size));
        lua_setfield(L, -2, "raw_data");
    }
    hme_io_free_buffer(buffer);
    return 1;
}

void lhme_events_close(lua_State* L) {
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
    while (lua_next(L, -2) != 0) {
        if (auto* b = static_cast<hme_io_buffer_t*>(lua_touserdata(L, -1)))
            hme_io_free_buffer(b);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}
