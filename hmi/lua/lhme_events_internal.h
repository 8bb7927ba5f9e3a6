// The module "hme" on events: sending, receiving, and the end of its channels.
#pragma once

#include <cstdint>

struct lua_State;

// Sends one event on the channel named by argument channel_arg (0: none given) or the default
// channel; into the engine itself when no channel is known or it is the engine's own. 0 or -1.
int lhme_send(lua_State* L, const char* name, const char* target, const char* format,
              const void* data, uint32_t size, int channel_arg);
// The globals table of channel handles or buffers, left on the stack.
void global_handles(lua_State* L, const char* name);
// Without an application a table of variables goes out as "hmio.iodata_set" events on the
// default channel.
void lhme_send_table_out(lua_State* L, int table);

int lhme_send_event(lua_State* L);
int lhme_send_event_target(lua_State* L);
int lhme_send_event_data(lua_State* L);
int lhme_quit(lua_State* L);
int lhme_key_up(lua_State* L);
int lhme_key_down(lua_State* L);
int lhme_key_repeat(lua_State* L);
int lhme_redraw(lua_State* L);
int lhme_touch(lua_State* L);
int lhme_hmio_disconnect(lua_State* L);

int lhme_receive_event(lua_State* L);
// Closes the interpreter's send and receive channels and frees its buffers.
void lhme_events_close(lua_State* L);
