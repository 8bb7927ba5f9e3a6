// The module "hme" animations and Lua tweens.
#pragma once

struct lua_State;

int lhme_animation_create(lua_State* L);
int lhme_animation_add_step(lua_State* L);
int lhme_animation_destroy(lua_State* L);
int lhme_animation_trigger(lua_State* L);
int lhme_animation_stop(lua_State* L);
int lhme_animation_pause(lua_State* L);
int lhme_animation_resume(lua_State* L);
int lhme_animation_create_tween(lua_State* L);
// Frees the completion listeners and takes the Lua tweens out of the model manager's registry.
void lhme_animation_close(lua_State* L);
