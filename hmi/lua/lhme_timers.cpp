// The module "hme" timers: a Lua function called after a timeout or at an interval.
#include "hmi/lua/lhme_timers_internal.h"

#include <atomic>
#include <cstdlib>

#include "hmi/hm_application.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"

using hmlua::app_of;
using hmlua::report;

// ---- timers ------------------------------------------------------------------------------

namespace {

// State of one timer, handed to timer_expired as its data. It is allocated with calloc, so
// timer_free releases it with free.
struct lua_timer {
    hm_application_t* app;
    hm_timer_t* timer;
    uint32_t flags;  // bit 0 periodic, bit 1 finished
    // Callbacks of this timer now running. While it is above zero the timer must not be destroyed,
    // as timer_expired still uses this record.
    uint32_t pending;
};

// Looks up or removes the Lua function stored under the timer's address. With remove the stack
// ends as it began; otherwise the function, or nil if there is none, is left on top for the caller
// to pop or call.
void timer_function(lua_State* L, hm_timer_t* timer, bool remove) {
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushlightuserdata(L, timer);
    if (remove) {
        lua_pushnil(L);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    } else {
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
}

// Timers of the scripts alive now: each is the engine's memory and a place in its timer list.
constexpr int kMaxTimers = 1000;
std::atomic<int> g_timers{0};

void timer_free(void* data) {
    free(data);
    --g_timers;
}

// Calls the timer's function and then retires the timer if it is finished. A one-shot becomes
// finished after its call, while a periodic timer does so only through lhme_timer_clear.
int timer_expired(hm_timer_t* timer, void* data, uint32_t) {
    auto* rec = static_cast<lua_timer*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return 1;
    hmlua::Entry entry;
    if (!(rec->flags & 2u)) {
        ++rec->pending;
        timer_function(L, timer, false);
        if (lua_isfunction(L, -1)) {
            if (hmlua::pcall(L, 0, 0) != 0) {
                hme_app_log(rec->app, 1, "Problem with timer callback: %s", lua_tostring(L, -1));
                lua_pop(L, 1);
            }
        } else {
            lua_pop(L, 1);
        }
        --rec->pending;
        if (!(rec->flags & 1u) && rec->pending == 0)
            rec->flags |= 2u;
    }
    // Also catches a callback that cleared its own timer: clear saw pending at 1 and only set bit
    // 1, so the destruction is done here once pending is back to 0. The table entry goes first, so
    // the id is no longer known when the timer dies.
    if ((rec->flags & 2u) && rec->pending == 0) {
        timer_function(L, timer, true);
        hm_timer_destroy(timer);
    }
    return 0;
}

// Shared by interval and timeout. Returns the timer's address to Lua as a light userdata id, or
// nothing when the arguments are refused or creation fails.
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
    if (ms == 0) {
        report(L, "Timeout interval must be > 0");
        return 0;
    }
    if (!lua_isfunction(L, 1)) {
        report(L, "Invalid argument, function provided is not a valid function");
        return 0;
    }
    if (g_timers.load() >= kMaxTimers) {
        report(L, "Timer creation failed -- more than %d timers", kMaxTimers);
        return luaL_error(L, "script stopped: it holds too many timers");
    }
    hm_timermgr_t* tm = app && app->managers ? app->managers->timer : nullptr;
    auto* rec = static_cast<lua_timer*>(calloc(1, sizeof(lua_timer)));
    // Stays null if either the record or the timer manager is missing, so one check below covers
    // every failure. The record is then freed by hand, as no timer took it over.
    hm_timer_t* timer = rec && tm ? tm->create(timer_expired, timer_free, rec) : nullptr;
    if (timer)
        ++g_timers;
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
    // Storing the function under the timer's address keeps it from being collected and lets
    // lhme_timer_clear recognise the id. This and the record are complete before the timer is
    // armed.
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushlightuserdata(L, timer);
    lua_pushvalue(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    uint32_t t = static_cast<uint32_t>(ms);
    // The last argument is the repeat time: an interval of 500 passes 500 and 500, a timeout of
    // 500 passes 500 and 0.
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

int lhme_timer_clear(lua_State* L) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "Timer not available, no application pointer");
        return 0;
    }
    // Clearing nil is tolerated and logged at level 5, whereas an unknown id below is logged at
    // level 1.
    if (lua_gettop(L) < 1 || lua_isnil(L, 1)) {
        hme_app_log(app, 5, "nil timer id provided to clear");
        return 0;
    }
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    // The id is a raw pointer supplied by the script, so it is used as a timer only if the table
    // still holds a function for it.
    bool known = lua_isfunction(L, -1) && lua_islightuserdata(L, 1);
    lua_pop(L, 2);
    if (!known) {
        hme_app_log(app, 1, "Invalid or expired timer provided to clear");
        return 0;
    }
    auto* timer = static_cast<hm_timer_t*>(lua_touserdata(L, 1));
    auto* rec = static_cast<lua_timer*>(hm_timer_get_args(timer));
    hm_timer_set(timer, 0, 0);
    rec->flags |= 2u;
    // When called from the timer's own callback, pending is not 0 and timer_expired does the
    // removal after the callback returns.
    if (rec->pending == 0) {
        timer_function(L, timer, true);
        hm_timer_destroy(timer);
    }
    return 0;
}

// Destroys each timer still in the table, so it has to run while L is still usable.
void lhme_timers_close(lua_State* L) {
    // Timers still armed: their functions go with the interpreter.
    hmlua::handle_table(L, "hme_lua_timer_table");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // Pops only the value: the key must stay on the stack, both to be read as the timer and
        // for lua_next to continue from.
        lua_pop(L, 1);
        auto* timer = static_cast<hm_timer_t*>(lua_touserdata(L, -1));
        if (timer)
            hm_timer_destroy(timer);
    }
    lua_pop(L, 1);
}
