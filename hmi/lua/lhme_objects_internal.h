// The module "hme" on model objects: tables, cloning and deleting.
#pragma once

struct lua_State;
struct hm_application_t;
struct hm_control_t;

// Tables: size from the cells, and resizing by the table's key prefix (0, or -1 without one).
void lhme_table_size(hm_control_t* table, int* rows, int* cols);
int lhme_table_resize(hm_application_t* app, const char* prefix, int rows, int cols);

int lhme_clone_control(lua_State* L);
int lhme_delete_control(lua_State* L);
