// The module "hme" threads.
#pragma once

struct lua_State;

int lhme_thread_create(lua_State* L);
