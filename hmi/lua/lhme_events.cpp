// The module "hme" receiving events on a channel, and the channels and buffers of an interpreter at
// its end.
#include "hmi/lua/lhme_events_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "platform/rtos/rtos.h"

using hmlua::app_of;
using hmlua::report;

namespace {

// ---- sending events ----------------------------------------------------------------------

// How long a send waits on a full channel before the event is reported as not sent: 1 s.
int sendWaitTicks() {
    // sysClkRateGet gives the ticks per second, so the wait is the same at whatever rate the clock
    // runs.
    return sysClkRateGet();
}

// The default channel: the script's "HMIONAME", the engine's own receive channel, the process
// environment; empty when none is known.
std::string default_channel(lua_State* L, hm_application_t* app) {
    lua_getglobal(L, "HMIONAME");
    // The text is copied before the pop, since Lua may collect a string that is no longer on the
    // stack.
    std::string name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    if (name.empty() && app) {
        char* own = hm_application_debug_get(app, "hmio_channels");
        if (own)
            name = own;
        // The engine's answer belongs to the caller and is freed once copied; free accepts null.
        free(own);
    }
    if (name.empty()) {
        const char* env = getenv("HMIONAME");
        if (env)
            name = env;
    }
    return name;
}

// Compares the name with the whole "hmio_channels" text; without an application no channel counts
// as the engine's own.
bool is_own_channel(hm_application_t* app, const std::string& name) {
    if (!app)
        return false;
    char* own = hm_application_debug_get(app, "hmio_channels");
    bool same = own && name == own;
    free(own);
    return same;
}

// Argument 1 is the key code, 0 when absent, and argument 2 may name a channel. The code fills the
// first 4 of the 8 bytes; key and modifiers, 2 bytes each, stay 0.
int send_key(lua_State* L, const char* name) {
    unsigned char data[8] = {};
    uint32_t code = static_cast<uint32_t>(luaL_optinteger(L, 1, 0));
    memcpy(data, &code, 4);
    lhme_send(L, name, nullptr, "4u1 code 2u1 key 2u1 modifiers", data, 8, 2);
    return 0;
}

}  // namespace

// An event takes one of two routes: straight to the engine's io manager, or serialized into a
// buffer and written to a channel. Writer handles and buffers are kept by channel name in two Lua
// tables, so later sends to the same channel reuse them. Each path leaves the Lua stack as it was,
// which callers inside a lua_next loop depend on.
int lhme_send(lua_State* L, const char* name, const char* target, const char* format,
              const void* data, uint32_t size, int channel_arg) {
    hm_application_t* app = app_of(L);
    std::string channel = channel_arg > 0 && lua_type(L, channel_arg) == LUA_TSTRING
                              ? lua_tostring(L, channel_arg)
                              : default_channel(L, app);
    // This check also protects the branch below: with an empty channel, app is not null there, and
    // is_own_channel is false without an application.
    if (channel.empty() && !app) {
        report(L, "No channel specified to send event on.");
        return -1;
    }
    if (channel.empty() || is_own_channel(app, channel)) {
        _hm_event ev{name, target, format, 0, size, const_cast<void*>(data)};
        // A script thread of its own returns once the loop has handled the event, so what it
        // reads next already shows it; the loop may need the interpreter meanwhile. Any other
        // thread only queues: on the loop the event waits its turn behind the running call, and
        // a host task that runs a script may be one the loop itself is waiting for.
        hm_iomgr_t* io = app->managers->io;
        // The lock is given up until this scope ends, after the call in the return statement has
        // finished. No Lua function may be called in between.
        hmlua::Release unlocked;
        return hmlua::off_loop() ? io->trigger_event(&ev) : io->queue_event(&ev);
    }
    global_handles(L, "hm_hmio_handle_table");
    lua_getfield(L, -1, channel.c_str());
    auto* io = static_cast<hme_io_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!io) {
        io = hme_io_open(channel.c_str(), HME_IO_WRITER);
        if (!io) {
            lua_pop(L, 1);
            report(L, "Can't open hmio channel %s", channel.c_str());
            return -1;
        }
        // Lua does not close what a light userdata points to. The handle stays open until
        // lhme_hmio_disconnect or lhme_events_close closes it.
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
    // Serializing may return a different buffer from the one passed in, so the returned pointer is
    // the one to keep. When it fails, the former buffer stays in the table for the next send.
    if (filled)
        buffer = filled;
    // The pointer may be null when no buffer could be made. It then reads back as null, and the
    // next send tries to create one again.
    lua_pushlightuserdata(L, buffer);
    lua_setfield(L, -2, channel.c_str());
    lua_pop(L, 1);
    // On a full channel the send waits for its reader, so a burst is not lost to a reader that
    // lags; but only for a while, since the script lock is held and the reader may be gone.
    int rc = filled ? hme_io_send_within(io, filled, sendWaitTicks()) : -1;
    if (rc != 0) {
        report(L, "Can't send on hmio channel %s, error %d", channel.c_str(), io->last_errno);
        return -1;
    }
    return 0;
}

void global_handles(lua_State* L, const char* name) {
    hmlua::handle_table(L, name);
}

// Argument 1 is the event name and argument 2 an optional channel. Without a name nothing is sent
// and nothing is reported.
int lhme_send_event(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    if (!name)
        return 0;
    lhme_send(L, name, nullptr, nullptr, nullptr, 0, 2);
    return 0;
}

int lhme_send_event_target(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    if (!name)
        return 0;
    // A target that is not a string, such as nil, means no target, so a script can still give a
    // channel as argument 3.
    const char* target = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    lhme_send(L, name, target, nullptr, nullptr, 0, 3);
    return 0;
}

int lhme_quit(lua_State* L) {
    lhme_send(L, "hme.quit", nullptr, nullptr, nullptr, 0, 1);
    return 0;
}

int lhme_key_up(lua_State* L) {
    return send_key(L, "hme.keyup");
}

int lhme_key_down(lua_State* L) {
    return send_key(L, "hme.keydown");
}

int lhme_key_repeat(lua_State* L) {
    return send_key(L, "hme.keyrepeat");
}

// Arguments 1 to 4 are x, y, width and height, each 0 when absent; argument 5 may name a channel.
// The four 4-byte values make up the 16 bytes that the format describes.
int lhme_redraw(lua_State* L) {
    int32_t v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<int32_t>(luaL_optinteger(L, i + 1, 0));
    lhme_send(L, "hme.redraw", nullptr, "4s1 x 4s1 y 4u1 width 4u1 height", v, 16, 5);
    return 0;
}

// Sends a press and then a release at the same point, both with the same 20 packed bytes. Only x
// and y are filled in from the arguments; the other fields of the pointer event stay zero.
// Argument 3 may name a channel.
int lhme_touch(lua_State* L) {
    hm_pointer_event_t p{};
    p.x = static_cast<int16_t>(luaL_optinteger(L, 1, 0));
    p.y = static_cast<int16_t>(luaL_optinteger(L, 2, 0));
    unsigned char data[20];
    hm_pointer_event_pack(&p, data);
    lhme_send(L, "hme.press", nullptr, HM_POINTER_FORMAT, data, 20, 3);
    {
        // Other threads can use the interpreter during the 100 ms between press and release. The
        // inner braces take the lock back before the next lhme_send, which works on the Lua stack
        // again.
        hmlua::Release unlocked;
        usleep(100 * 1000);
    }
    lhme_send(L, "hme.release", nullptr, HM_POINTER_FORMAT, data, 20, 3);
    return 0;
}

// Builds the payload from the table in argument 3, with the format in argument 2 deciding which
// fields are taken and in what order. The order of the table itself does not matter. Argument 4
// may name a channel.
int lhme_send_event_data(lua_State* L) {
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
    // A first pass only walks the format to its end, so a malformed one is refused before a value
    // is converted or an event is sent.
    const char* check = format;
    int pair;
    while ((pair = hm_format_next_pair(&check, nullptr)) == 1) {
    }
    // An end result other than 0 is a syntax error; an unmoved cursor means that the format held
    // no pair at all.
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
        // Rebuilds the format of this single field for to_format: size 4, type u and count 1 give
        // "4u1".
        snprintf(field_format, sizeof field_format, "%d%c%d", field.size, field.type, field.count);
        // The name is given by pointer and length, while lua_getfield needs a terminated string,
        // hence the copy.
        const std::string key(field.name, field.name_length);
        lua_getfield(L, 3, key.c_str());
        uint32_t size = 0;
        void* value =
            lua_isnil(L, -1) ? nullptr : hmlua::to_format(L, lua_gettop(L), field_format, &size);
        // The converted value is a separate allocation, so the Lua value can go first. The
        // allocation is freed once its bytes are in the payload.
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

// Argument 1 names the channel; a true argument 2 selects its receive handle instead of its send
// handle. A channel that is not open is passed over silently.
int lhme_hmio_disconnect(lua_State* L) {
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
        // Clearing the entry makes the next use of the channel open it anew and keeps
        // lhme_events_close from closing the same handle twice.
        lua_pushnil(L);
        lua_setfield(L, -2, name);
        hme_app_log(app_of(L), 5, "%s Channel Closed [%s]", receive ? "Receive" : "Send", name);
    }
    lua_pop(L, 1);
    return 0;
}

void lhme_send_table_out(lua_State* L, int table) {
    // Without an application only the script's "HMIONAME" and the environment can name the
    // channel. Checking here gives one report instead of one for each variable.
    std::string channel = default_channel(L, nullptr);
    if (channel.empty()) {
        report(L, "Can't establish hmio connection");
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // The key's type is tested before lua_tostring, which would change a number key in place
        // and confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            std::string key = lua_tostring(L, -2);
            if (lua_type(L, -1) == LUA_TNUMBER) {
                // Numbers travel as 4 unsigned bytes, so -1 goes out as 4294967295. Values other
                // than numbers and strings are skipped.
                uint32_t v = static_cast<uint32_t>(lua_tointeger(L, -1));
                lhme_send(L, "hmio.iodata_set", key.c_str(), "4u1", &v, 4, 0);
            } else if (lua_type(L, -1) == LUA_TSTRING) {
                size_t len = 0;
                const char* s = lua_tolstring(L, -1, &len);
                // The length includes the terminating zero, so "abc" is sent as 4 bytes.
                lhme_send(L, "hmio.iodata_set", key.c_str(), "1s0", s,
                          static_cast<uint32_t>(len + 1), 0);
            }
        }
        lua_pop(L, 1);
    }
}

// Waits for one event on the channel named by argument 1 and returns it as a table with "name" and
// "nbytes", plus "target", "format" and "data" or "raw_data" where they apply. On failure it
// reports the problem and returns nothing.
int lhme_receive_event(lua_State* L) {
    const char* name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    hmlua::handle_table(L, "hm_hmio_receive_handle_table");
    hme_io_t* io = nullptr;
    if (name && *name) {
        lua_getfield(L, -1, name);
        io = static_cast<hme_io_t*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        // The first receive opens the channel for reading and later ones reuse the handle. Readers
        // have their own table, so one channel can be open in both directions.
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
        // On the engine loop a channel nobody writes would stop the panel for good: the wait
        // ends after as long as a send waits. A script thread waits as the channel was opened.
        const int ticks = hmlua::off_loop() ? WAIT_FOREVER : sendWaitTicks();
        // The wait runs without the script lock, so other threads can use the interpreter. The
        // lock is back at the closing brace, before the result table is built.
        hmlua::Release unlocked;
        rc = hme_io_receive_within(io, &buffer, ticks);
    }
    const char *target = nullptr, *ev_name = nullptr, *format = nullptr;
    const void* payload = nullptr;
    int32_t size =
        rc > 0 && buffer ? hme_io_unserialize(buffer, &target, &ev_name, &format, &payload) : -1;
    // A failed receive ends here too, through the size of -1. A size of 0 is valid: an event may
    // carry no payload.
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
        // Without a format the bytes are handed over as they are; a Lua string may contain zeros.
        lua_pushlstring(L, static_cast<const char*>(payload), static_cast<size_t>(size));
        lua_setfield(L, -2, "raw_data");
    }
    // Freed only after the last push, as the texts and payload come from unpacking this buffer.
    // Lua has its own copies by then.
    hme_io_free_buffer(buffer);
    return 1;
}

// Must run while the interpreter still exists, since the handles are found through its tables. The
// entries are not cleared, so nothing may send or receive on this interpreter afterwards.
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
        // An entry can hold a null pointer after a send that got no buffer, hence the test.
        if (auto* b = static_cast<hme_io_buffer_t*>(lua_touserdata(L, -1)))
            hme_io_free_buffer(b);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}
