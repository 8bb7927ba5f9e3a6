// The module "hme" on attributes and moving.
#pragma once

// Lua C functions that read and set attributes of controls, tables and layers or move controls and
// layers, exchanging arguments and results on the interpreter's stack.
struct lua_State;

int lhme_get_control_attrs(lua_State* L);
int lhme_get_table_attrs(lua_State* L);
int lhme_get_layer_attrs(lua_State* L);
int lhme_set_control_attrs(lua_State* L);
int lhme_set_table_attrs(lua_State* L);
int lhme_set_layer_attrs(lua_State* L);
int lhme_set_layer_attrs_global(lua_State* L);
int lhme_get_table_cell_attrs(lua_State* L);
int lhme_move_control(lua_State* L);
int lhme_move_layer(lua_State* L);
