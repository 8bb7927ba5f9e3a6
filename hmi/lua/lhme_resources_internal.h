// The module "hme" on resources and text extents.
#pragma once

struct lua_State;

int lhme_load_resource(lua_State* L);
int lhme_load_image(lua_State* L);
int lhme_dump_resource(lua_State* L);
int lhme_walk_pool(lua_State* L);
int lhme_get_string_size(lua_State* L);
