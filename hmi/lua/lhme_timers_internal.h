// The module "hme" timers.
#pragma once

struct lua_State;

int lhme_timer_set_interval(lua_State* L);
int lhme_timer_set_timeout(lua_State* L);
int lhme_timer_clear(lua_State* L);
// Destroys the timers still armed: their functions go with the interpreter.
void lhme_timers_close(lua_State* L);
