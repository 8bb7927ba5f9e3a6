// The module "hme" threads: a Lua function run on a thread of its own.
#include "hmi/lua/lhme_threads_internal.h"

#include <new>

#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"

using hmlua::app_of;
using hmlua::report;

// ---- threads -----------------------------------------------------------------------------

namespace {

// Handed from lhme_thread_create to thread_main. Once the host thread has started, that thread
// owns it and deletes it.
struct thread_start {
    lua_State* thread;
    hm_application_t* app;
};

// Runs the function waiting on T's stack with no arguments and drops its results. An error is
// logged, since no caller is left to receive it.
void* thread_main(void* arg) {
    auto* start = static_cast<thread_start*>(arg);
    hmlua::set_off_loop(true);
    {
        hmlua::Entry entry;
        lua_State* T = start->thread;
        if (hmlua::pcall(T, 0, 0) != 0) {
            hme_app_log(start->app, 1, "Failed async lua function call: %s", lua_tostring(T, -1));
            lua_pop(T, 1);
        }
        // T pushes itself on its own stack and is moved to L to serve as the table key. Setting
        // that key to nil drops the reference that kept T from being collected, so T must not be
        // used afterwards. With no interpreter left there is no table to tidy.
        if (lua_State* L = hm_lua_state()) {
            hmlua::handle_table(L, "hme_lua_thread_table");
            lua_pushthread(T);
            lua_xmove(T, L, 1);
            lua_pushnil(L);
            lua_rawset(L, -3);
            lua_pop(L, 1);
        }
    }
    delete start;
    hmlua::thread_ended();
    return nullptr;
}

}  // namespace

namespace {
constexpr int kMaxThreads = 16;
}  // namespace

int lhme_thread_create(lua_State* L) {
    if (lua_gettop(L) != 1) {
        report(L, "thread_create: Invalid number of arguments");
        return 0;
    }
    if (!lua_isfunction(L, 1)) {
        report(L, "thread_create: Argument must be a function");
        return 0;
    }
    // Each thread holds a host thread and its stack: a script has a few at most.
    if (hmlua::threads_running() >= kMaxThreads) {
        // With 15 running, one more may start; with 16 this raises a Lua error, while the other
        // refusals just return no value.
        report(L, "thread_create: more than %d threads at once", kMaxThreads);
        return luaL_error(L, "script stopped: it runs too many threads");
    }
    lua_State* T = lua_newthread(L);
    hmlua::handle_table(L, "hme_lua_thread_table");
    // The table entry keeps T alive after the pop below removes it from L's stack; otherwise the
    // collector could free it while it runs.
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 2);
    lua_pushvalue(L, 1);
    lua_xmove(L, T, 1);
    auto* start = new (std::nothrow) thread_start{T, app_of(L)};
    if (!start) {
        report(L, "thread_create: Can' allocate thread context");
        return 0;
    }
    void* handle = nullptr;
    // Counted before the thread exists, because it may finish and call thread_ended before the
    // create call even returns. A failed start takes the count back.
    hmlua::thread_started();
    if (hmeal_pthread_create(&handle, nullptr, thread_main, start, "hmeLua") != 0) {
        hmlua::thread_ended();
        delete start;
        report(L, "thread_create: Can't create thread");
        return 0;
    }
    lua_pushboolean(L, 1);
    return 1;
}
