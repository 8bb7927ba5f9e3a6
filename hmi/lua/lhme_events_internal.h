// The module "hme" receiving events, and the end of its channels.
#pragma once

struct lua_State;

int lhme_receive_event(lua_State* L);
// Closes the interpreter's send and receive channels and frees its buffers.
void lhme_events_close(lua_State* L);
