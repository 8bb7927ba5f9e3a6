// The script plug-in "lua": one Lua 5.1 interpreter per process, the model's "scripts" folder
// loaded with require, and the action "hma.lua" that calls a global Lua function on the event
// loop or on a thread of its own. The module "hme" (lhme.h) is the scripts' way into the engine.
#pragma once

struct hm_application_t;
struct hm_plugin_t;
struct lua_State;

// The plug-in entry "lua" (version 5.0.0.0).
int hme_plugin_script_lua(hm_plugin_t* descriptor);

// Loads every script of the bundle's "scripts" folder: 0, or -1 when one failed to load.
int hm_script_engine_load_scripts(lua_State* state, hm_application_t* app);
// Runs the debugger file found under the scripts root.
void hm_script_engine_load_debugger(hm_application_t* app, lua_State* state, const char* file);

// The interpreter lock: taken around every entry into Lua. A null state releases and then
// retires the lock (at the plug-in's end).
void hm_lua_lock(lua_State* state);
void hm_lua_unlock(lua_State* state);

// The interpreter of the running plug-in, or null.
lua_State* hm_lua_state();
