// The module "hme" animations: creating, stepping and driving them, their completion functions, and
// tweens written in Lua.
#include "hmi/lua/lhme_animation_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_tween.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/lua/hm_lua_internal.h"
#include "hmi/lua/lhme_internal.h"
#include "hmi/model/hm_model.h"

using hmlua::app_of;
using hmlua::report;

// ---- Lua tweens --------------------------------------------------------------------------

namespace {

// The function is kept in the registry of the main state: a tween made inside a thread must
// outlive that thread's own stack.
struct lua_tween {
    // The model manager is given the address of this member, so the record must stay at its place
    // until tween_rem has been called. Its data pointer leads back to the whole record, which is
    // how tween_eval finds the Lua function.
    hm_tween_t tween;
    int ref;
    char* name;
    hm_application_t* app;
};

// Calls the script's function with the four numbers and returns its result. Each failure, be it no
// interpreter, no function, a Lua error or a result that is not a number, yields c, so the
// animation still gets a usable value.
float tween_eval(int32_t t, float b, float c, int32_t d, void* data) {
    auto* rec = static_cast<lua_tween*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return c;
    // Entered before the first use of the stack, because this call comes from the animation's tick
    // and not from a running script.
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
        // The message is read before the pop, since the string may be collected once it has left
        // the stack.
        hme_app_log(rec->app, 1, "Problem with tween callback: %s", lua_tostring(L, -1));
        lua_pop(L, 1);
        return c;
    }
    float v = lua_isnumber(L, -1) ? static_cast<float>(lua_tonumber(L, -1)) : c;
    lua_pop(L, 1);
    return v;
}

}  // namespace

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
    // Without a model manager there is nowhere to register the tween, so the call ends before
    // anything is allocated.
    hm_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
    if (!mm)
        return 0;
    // The name must be new. Adding the same tween name twice is reported, and the first function
    // stays in use.
    if (mm->tween_get(lua_tostring(L, 1))) {
        report(L, "Animation tween already exists");
        return 0;
    }
    auto* rec = static_cast<lua_tween*>(calloc(1, sizeof(lua_tween)));
    if (!rec)
        return 0;
    rec->name = strdup(lua_tostring(L, 1));
    rec->app = app;
    lua_State* main = hm_lua_state() ? hm_lua_state() : L;
    lua_pushvalue(L, 2);
    // luaL_ref takes its value from the top of the stack it is given, so the function is first
    // moved from the calling thread to the main state. When both are the same state, lua_xmove
    // does nothing and the value is already in place.
    lua_xmove(L, main, 1);
    rec->ref = luaL_ref(main, LUA_REGISTRYINDEX);
    rec->tween = hm_tween_t{rec->name, tween_eval, rec};
    // The table maps the record's address to its function. lhme_animation_close later walks the
    // keys to find each record again.
    hmlua::handle_table(L, "hme_lua_tweens");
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

// Source of the animation ids: the first animation is called "0", the next "1". The value after
// the increment is kept for the next call, even if this creation then fails.
int g_animation_counter = 0;

// The application when the call may go on: there is one, the argument count suits (count_ok)
// and, with a name_error, the first argument is a text; null after reporting what is wrong.
hm_application_t* animation_app(lua_State* L, const char* who, bool count_ok,
                                const char* name_error) {
    hm_application_t* app = app_of(L);
    if (!app) {
        report(L, "No application for %s", who);
        return nullptr;
    }
    // The caller does the counting because the rules differ: adding a step needs exactly two
    // arguments, destroying exactly one, and the others at least one.
    if (!count_ok) {
        report(L, "%s: Invalid number of arguments", who);
        return nullptr;
    }
    if (name_error && lua_type(L, 1) != LUA_TSTRING) {
        report(L, "%s: %s", who, name_error);
        return nullptr;
    }
    return app;
}

// Ties an animation to the script function to be called at its end. name is the record's own copy
// of the id, ref holds the function in the registry, and the two event names are what
// completion_listener is registered for.
struct completion {
    hm_application_t* app;
    char* name;
    int ref;
    int auto_destroy;
    std::string complete_event, stop_event;
};

// The listener goes first, so the io manager no longer holds rec when it is deleted. The record
// must also be out of hme_lua_animation_table, or the table must be about to go, because the table
// stores only the bare pointer.
void completion_free(lua_State* L, completion* rec) {
    hm_iomgr_t* io = rec->app->managers->io;
    io->rem_listener(completion_listener, rec);
    if (L)
        luaL_unref(L, LUA_REGISTRYINDEX, rec->ref);
    free(rec->name);
    delete rec;
}

}  // namespace

void completion_listener(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* rec = static_cast<completion*>(data);
    lua_State* L = hm_lua_state();
    if (!L)
        return;
    hmlua::Entry entry;
    hmlua::handle_table(L, "hme_lua_animation_table");
    // The entry is cleared before the script function runs. If that function destroys the same
    // animation, lhme_animation_destroy finds no record and leaves this one alone, so rec is still
    // valid below.
    lua_pushnil(L);
    lua_setfield(L, -2, rec->name);
    lua_pop(L, 1);
    // Both events end here, but only completion calls the function. A stop just clears the entry
    // and, with auto_destroy, frees the record.
    if (ev->name && rec->complete_event == ev->name) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, rec->ref);
        int args = 0;
        if (ev->data && ev->size > 0) {
            // The payload is passed as text up to its first zero byte, or up to ev->size when
            // there is none, so it need not be terminated. An empty payload means a call without
            // arguments.
            lua_pushlstring(L, static_cast<const char*>(ev->data),
                            strnlen(static_cast<const char*>(ev->data), ev->size));
            args = 1;
        }
        if (hmlua::pcall(L, args, 0) != 0) {
            hme_app_log(rec->app, 1, "Problem with animation complete: %s", lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    if (rec->auto_destroy)
        completion_free(L, rec);
}

// Arguments are the frame rate, an optional auto destroy value and an optional completion
// function. The result is the id as text, which the other animation functions expect as their
// first argument.
int lhme_animation_create(lua_State* L) {
    hm_application_t* app = animation_app(L, "animation_create", lua_gettop(L) >= 1, nullptr);
    if (!app)
        return 0;
    if (!lua_isnumber(L, 1)) {
        report(L, "aniation_create: fps should be a number");
        return 0;
    }
    int t2 = lua_type(L, 2);
    if (t2 != LUA_TNONE && t2 != LUA_TNIL && t2 != LUA_TBOOLEAN && t2 != LUA_TNUMBER) {
        report(L, "animation_create: auto destroy should be a number, boolean or nil");
        return 0;
    }
    // true and any number but 0 switch it on; false, 0, nil and a missing argument leave it off.
    // Texts were refused above, so "1" does not count as a number here.
    int auto_destroy = (t2 == LUA_TBOOLEAN && lua_toboolean(L, 2)) ||
                       (t2 == LUA_TNUMBER && lua_tonumber(L, 2) != 0);
    int fps = static_cast<int>(lua_tointeger(L, 1));
    if (fps < 1)
        fps = 1;  // an animation needs at least one frame per second
    // The longest int has 11 characters and needs 12 bytes with its end, so the id is not cut.
    char text[16];
    snprintf(text, sizeof text, "%d", g_animation_counter++);
    char* name = strdup(text);
    if (!name) {
        report(L, "animation_create: unable to create a unique animation id");
        return 0;
    }
    hm_animation_t* a = hm_animation_create(app, name, fps, nullptr, nullptr,
                                            auto_destroy ? HM_ANIM_AUTO_DESTROY : 0);
    if (!a || hm_application_add_animation(app, a) != 0) {
        if (a)
            hm_animation_free(a);
        report(L, "animation_create: unable to create a unique animation id");
        return 0;
    }
    if (lua_gettop(L) >= 3 && !lua_isnil(L, 3)) {
        // By now the animation exists. A wrong third argument is reported, but the id is still
        // returned and the animation can be used without a completion function.
        if (!lua_isfunction(L, 3)) {
            report(L,
                   "animation_set_callback: Invalid argument, function provided is not a valid "
                   "function");
        } else {
            // Animation 7 listens to "hme.animate.complete.7" and "hme.animate.stop.7". The id is
            // copied again because completion_free frees this name on its own.
            auto* rec = new completion{app,
                                       strdup(text),
                                       LUA_NOREF,
                                       auto_destroy,
                                       std::string("hme.animate.complete.") + text,
                                       std::string("hme.animate.stop.") + text};
            lua_pushvalue(L, 3);
            rec->ref = luaL_ref(L, LUA_REGISTRYINDEX);
            hmlua::handle_table(L, "hme_lua_animation_table");
            lua_pushlightuserdata(L, rec);
            lua_setfield(L, -2, text);
            lua_pop(L, 1);
            // Listener registration belongs to the loop (dispatch walks the list unlocked).
            hmlua::run_on_loop(
                app,
                [](void* arg) {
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

int lhme_animation_add_step(lua_State* L) {
    hm_application_t* app = animation_app(L, "animation_add_step", lua_gettop(L) == 2,
                                          "Invalid argument, name provided is not a string");
    if (!app)
        return 0;
    auto* a = static_cast<hm_animation_t*>(hm_application_find_animation(app, lua_tostring(L, 1)));
    if (!a) {
        report(L, "animation_add_step: Unable to find animation");
        return 0;
    }
    if (!lua_istable(L, 2)) {
        report(L, "animation_add_step: Second argument must be a table");
        return 0;
    }
    // Gives a heap copy of a text or number field, and null for a missing field or another type.
    // The copy is needed because the Lua value is popped before the lambda returns.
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
    // A plain key is placed in the application's scope: "speed" becomes "${app:speed}". A key that
    // already starts with "${" is used as it is.
    std::string full = strncmp(key, "${", 2) == 0 ? key : std::string("${app:") + key + "}";
    free(key);
    hm_animation_task_t* task = hm_animation_task_create(app, full.c_str(), HM_ANIM_STEP);
    if (!task) {
        report(L, "animation_add_step: Unable to allocate animation step");
        return 0;
    }
    task->rate = field("rate");
    task->duration = field("duration");
    task->offset = field("offset");
    task->from = field("from");
    task->to = field("to");
    task->todelta = field("delta");
    // After success the animation has the task, and it must not be freed here. After a failure it
    // is still this function's to free.
    if (hm_animation_add_task(a, task) != 0) {
        hm_animation_task_free(task);
        report(L, "animation_add_step: Unable to allocate animation step");
    }
    return 0;
}

namespace {

// Carries the call over to the loop. The script's arguments are not copied; invoke_fn reads them
// from L's stack, so they must stay there until it has finished.
struct invoke_work {
    lua_State* L;
    const char* action;
};

void invoke_fn(void* arg) {
    auto* w = static_cast<invoke_work*>(arg);
    lua_State* L = w->L;
    hm_application_t* app = app_of(L);
    hm_arg_map* args = hm_arg_map_create(2);
    if (!args)
        return;
    // The map gets heap copies, and hm_arg_map_destroy receives hm_arg_map_cb_free for them at the
    // end.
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
            // resolve_data_key may hand back the pointer it was given, which belongs to Lua; only
            // a different pointer is freed. The string stays on the stack until fqn is no longer
            // needed.
            char* key = resolve_data_key(app, nullptr, nullptr, fqn);
            have_context = hm_fqn_to_model_context(app, key, &mc) != nullptr;
            if (key != fqn)
                free(key);
        }
        lua_pop(L, 1);
    }
    hm_action_context_t ctx{};
    ctx.app = app;
    if (have_context) {
        ctx.screen = mc.screen;
        ctx.control = mc.control;
        ctx.layer = mc.layer;
        ctx.instance = mc.instance;
    } else {
        // Without a usable context the action runs on the current screen, with no control, layer
        // or instance set. This is also the path for lhme_animation_destroy, which accepts no
        // second argument.
        hm_screenmgr_t* sm = app->managers->screen;
        ctx.screen = sm ? sm->screen_get_current_screen() : nullptr;
    }
    // The action is given an event although none has arrived. It lives on this stack frame, which
    // lasts beyond invoke.
    _hm_event ev{"hme.null", nullptr, nullptr, static_cast<uint32_t>(hm_snapshot_app_time(app)),
                 0,          nullptr};
    ctx.event = &ev;
    {
        // The action takes the animation's own lock, and the animation's tick takes the Lua lock
        // for a Lua tween: the Lua lock is given up meanwhile so the two never nest the other way.
        hmlua::Release unlocked;
        app->managers->action->invoke(&ctx, w->action, args);
    }
    hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
}

// Shared by trigger, stop, pause and resume, which differ only in the action name. An optional
// second argument, a table with id and context, is read later by invoke_fn.
int animation_action(lua_State* L, const char* action) {
    hm_application_t* app =
        animation_app(L, "animation", lua_gettop(L) >= 1, "Invalid animation argument");
    if (!app)
        return 0;
    if (!hm_application_find_animation(app, lua_tostring(L, 1))) {
        report(L, "animation: Animation (%s) not active", lua_tostring(L, 1));
        return 0;
    }
    // The work record is a local variable, so run_on_loop has to finish invoke_fn before it
    // returns.
    invoke_work w{L, action};
    hmlua::run_on_loop(app, invoke_fn, &w);
    return 0;
}

}  // namespace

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

int lhme_animation_destroy(lua_State* L) {
    hm_application_t* app =
        animation_app(L, "animation_destroy", lua_gettop(L) == 1, "Invalid animation argument");
    if (!app)
        return 0;
    const char* name = lua_tostring(L, 1);
    auto* a = static_cast<hm_animation_t*>(hm_application_find_animation(app, name));
    if (!a) {
        hme_app_log(app, 5, "animation_destroy: Animation (%s) not active", name);
        return 0;
    }
    // The stop comes before the record and the animation are given up, because the action looks
    // the animation up by its name.
    invoke_work w{L, "hma.animate.stop"};
    hmlua::run_on_loop(app, invoke_fn, &w);
    hmlua::handle_table(L, "hme_lua_animation_table");
    lua_getfield(L, -1, name);
    auto* rec = static_cast<completion*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    // With the entry gone, lhme_animation_close cannot free the same record a second time. The
    // record itself is not freed here: the mark set below lets completion_listener do it when an
    // event next arrives.
    lua_pushnil(L);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
    if (rec)
        rec->auto_destroy = 1;
    if (!(a->flags & HM_ANIM_AUTO_DESTROY))
        hm_application_free_animation(app, name);
    return 0;
}

void lhme_animation_close(lua_State* L) {
    // Completion listeners and send/receive channels.
    hmlua::handle_table(L, "hme_lua_animation_table");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        auto* rec = static_cast<completion*>(lua_touserdata(L, -1));
        // Only the value is popped; the key has to stay for the next lua_next. completion_free
        // does not change this table, so the walk remains valid.
        lua_pop(L, 1);
        if (rec)
            completion_free(L, rec);
    }
    lua_pop(L, 1);
    // Lua tweens leave the model manager's registry.
    hmlua::handle_table(L, "hme_lua_tweens");
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        // Here the key is the record and the value the function, the reverse of the loop above.
        // The tween leaves the model manager before its memory is freed, since the manager was
        // given a pointer into the record.
        auto* rec = static_cast<lua_tween*>(lua_touserdata(L, -1));
        hm_application_t* app = app_of(L);
        if (rec && app && app->managers && app->managers->model)
            app->managers->model->tween_rem(&rec->tween);
        if (rec) {
            free(rec->name);
            free(rec);
        }
    }
    lua_pop(L, 1);
}
