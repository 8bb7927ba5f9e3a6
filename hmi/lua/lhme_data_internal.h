// The module "hme" on data variables.
#pragma once

struct lua_State;

int lhme_set_data(lua_State* L);
int lhme_set_value(lua_State* L);
int lhme_get_data(lua_State* L);
int lhme_get_value(lua_State* L);
int lhme_resolve_data_key(lua_State* L);
