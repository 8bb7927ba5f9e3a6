// The module "hme" points texts.
#pragma once

struct lua_State;

int lhme_poly_string(lua_State* L);
