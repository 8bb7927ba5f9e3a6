// The module "hme" across its files: the sender of events, and the functions of the second
// half (receiving, resources, timers, animations, tweens, points texts, threads).
#pragma once

#include <cstdint>

struct lua_State;
struct hm_application_t;
struct hm_control_t;

// Sends one event on the channel named by argument channel_arg (0: none given) or the default
// channel; into the engine itself when no channel is known or it is the engine's own. 0 or -1.
int lhme_send(lua_State* L, const char* name, const char* target, const char* format,
              const void* data, uint32_t size, int channel_arg);
// The globals table of channel handles or buffers, left on the stack.
void global_handles(lua_State* L, const char* name);

// Tables: size from the cells, and resizing by the table's key prefix (0, or -1 without one).
void lhme_table_size(hm_control_t* table, int* rows, int* cols);
int lhme_table_resize(hm_application_t* app, const char* prefix, int rows, int cols);

int lhme_receive_event(lua_State* L);
int lhme_clone_control(lua_State* L);
int lhme_delete_control(lua_State* L);
int lhme_load_resource(lua_State* L);
int lhme_load_image(lua_State* L);
int lhme_dump_resource(lua_State* L);
int lhme_walk_pool(lua_State* L);
int lhme_timer_set_interval(lua_State* L);
int lhme_timer_set_timeout(lua_State* L);
int lhme_timer_clear(lua_State* L);
int lhme_animation_create(lua_State* L);
int lhme_animation_add_step(lua_State* L);
int lhme_animation_destroy(lua_State* L);
int lhme_animation_trigger(lua_State* L);
int lhme_animation_stop(lua_State* L);
int lhme_animation_pause(lua_State* L);
int lhme_animation_resume(lua_State* L);
int lhme_animation_create_tween(lua_State* L);
int lhme_get_string_size(lua_State* L);
int lhme_poly_string(lua_State* L);
int lhme_thread_create(lua_State* L);
