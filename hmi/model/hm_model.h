// The model: controls, tables, groups, layers, layer instances and screens with their geometry,
// flags, actions and data keys; the redraw bookkeeping that turns a change into a dirty area; the
// lookups by name and fully qualified name; the application's registries; the model manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hmi/hm_managers.h"
#include "hmi/hm_object.h"
#include "hmi/hm_string_map.h"

// One action of a list: its type and trigger event (interned), its arguments (owned heap texts).
struct hm_action_t {
    const char* type;
    const char* event;
    hm_arg_map* args;
    hm_action_t* next;
};

// Which objects a data reference or an action runs against.
struct hm_model_context_t {
    hm_application_t* app;
    hm_screen_t* screen;
    hm_control_t* control;
    void* reserved[2];
    hm_layer_t* layer;
    hm_layer_instance_t* instance;
};

// Control flag bits.
inline constexpr uint32_t HM_CTL_HIDDEN = 1u << 0;
inline constexpr uint32_t HM_CTL_OPAQUE = 1u << 2;
inline constexpr uint32_t HM_CTL_ACTIVE = 1u << 3;
inline constexpr uint32_t HM_CTL_FOCUSABLE = 1u << 4;
inline constexpr uint32_t HM_CTL_DAMAGED = 1u << 5;
inline constexpr uint32_t HM_CTL_DUPLICATE = 1u << 6;
inline constexpr uint32_t HM_CTL_REALIZED = 1u << 7;
inline constexpr uint32_t HM_CTL_DELETED = 1u << 9;
// Layer flag bits.
inline constexpr uint32_t HM_LAYER_COLORKEY = 1u << 2;
inline constexpr uint32_t HM_LAYER_REALIZED = 1u << 4;
inline constexpr uint32_t HM_LAYER_DIRTY = 1u << 5;
// Layer instance flag bits.
inline constexpr uint32_t HM_LI_HIDDEN = 1u << 0;
inline constexpr uint32_t HM_LI_TRANSLUCENT = 1u << 1;

// Controls.
hm_control_t* hm_control_create(const char* name, hm_layer_t* layer, uint32_t type);
void hm_control_free(hm_control_t* control);
// Frees a control whose data keys were removed already (with those of the table that owns it).
void hm_control_free_without_data(hm_control_t* control);
void hm_control_set_flags(hm_control_t* control, uint32_t value, uint32_t mask);
void hm_control_set_pos(hm_control_t* control, int x, int y);
void hm_control_set_size(hm_control_t* control, int width, int height);
void hm_control_set_focus_index(hm_control_t* control, uint32_t index);
int hm_control_visible(const hm_control_t* control);
int hm_control_displayed(const hm_control_t* control);
void hm_control_get_screen_rect(hm_screenmgr_t* sm, const hm_control_t* control, hm_rect_t* out);
// Damage: the area (control coordinates; null: the whole control) waits to be redrawn.
void hm_control_damage(hm_control_t* control, const hm_rect_t* area);
// The control's own dirty pass: applies the requested geometry and flags written through its
// data keys; 1 with the area to redraw (layer coordinates) when it was damaged.
int hm_control_check_dirty(hm_control_t* control, hm_rect_t* out);
int hm_control_mark_for_deletion(hm_control_t* control);
void hm_model_free_deletion_list(hm_modelmgr_t* mm);
void hm_control_create_data(hm_datamgr_t* dm, hm_control_t* control);
void hm_control_free_data(hm_datamgr_t* dm, hm_control_t* control);
hm_control_t* hm_control_duplicate(hm_control_t* templ, void* parent, const char* name,
                                   uint32_t type);
hm_control_t* hm_group_duplicate(hm_control_t* templ, void* parent, const char* name);
void hm_control_duplicate_variables(hm_control_t* src, hm_control_t* dst);
// 1 when duplicating the control would copy variables of its (any under its key but its own
// "grd_*" keys), else 0.
int hm_control_has_variables(hm_control_t* src);
// Where a table's cells come from as it makes them: their records are carved from shared
// blocks (a block is freed when the last of its cells is), so a table of many cells costs a few
// allocations rather than one a cell. Zero-initialised before the first cell; ended with
// hm_cell_slots_end once the last cell is made.
struct hm_cell_block;
struct hm_cell_slots {
    int32_t wanted;        // cells still to make (sizes the next block)
    size_t longest_name;   // the longest cell name (without its NUL)
    hm_cell_block* block;  // the block slots are carved from
};
// A cell (HM_OBJ_TABLE_CELL) duplicated from templ in layer; variables false when the template
// has none to copy (hm_control_has_variables 0): the copy then does not look for them.
hm_control_t* hm_control_duplicate_cell(hm_control_t* templ, hm_layer_t* layer, const char* name,
                                        bool variables, hm_cell_slots* slots);
void hm_cell_slots_end(hm_cell_slots* slots);
void hm_control_duplicate_actions(hm_control_t* src, hm_control_t* dst);
int hm_group_add_control(hm_control_t* group, hm_control_t* control);
void hm_group_remove_control(hm_control_t* control);

// Actions.
hm_action_t* hm_action_create(hm_application_t* app, const char* type, hm_arg_map* args,
                              const char* event);
void hm_action_free(hm_action_t* action);
// Appends to the action list that follows an object's type word (any model object).
void hm_object_add_action(void* object, hm_action_t* action);
void hm_control_add_action(hm_control_t* control, hm_action_t* action);

// Layers.
hm_layer_t* hm_layer_create(const char* name, hm_application_t* app);
void hm_layer_free(hm_layer_t* layer);
int hm_layer_add_control(hm_layer_t* layer, hm_control_t* control);
void hm_layer_remove_control(hm_control_t* control);
void hm_layer_set_size(hm_layer_t* layer, int width, int height);
void hm_layer_get_size(const hm_layer_t* layer, int* width, int* height);
void hm_layer_set_format(hm_layer_t* layer, uint32_t format);
void hm_layer_set_clearcolor(hm_layer_t* layer, uint32_t color);
void hm_layer_set_colorkey(hm_layer_t* layer, uint32_t color);
void hm_layer_add_dirty(hm_layer_t* layer, const hm_rect_t* area);
void hm_layer_mark_dirty(hm_layer_t* layer, const hm_rect_t* area);
void hm_layer_clear_dirty(hm_layer_t* layer);
int hm_layer_dirty(const hm_layer_t* layer);
hm_dirty_list_t* hm_layer_get_dirty(hm_layer_t* layer);
int hm_layer_check_dirty(hm_layer_instance_t* instance, hm_rect_t* out, uint32_t flags);
hm_control_t* hm_layer_find_control(hm_layer_t* layer, const char* name);

// Layer instances and screens.
hm_layer_instance_t* hm_layer_instance_create(hm_layer_t* layer, hm_screen_t* screen, int index,
                                              int hw_index);
void hm_layer_instance_free(hm_layer_instance_t* instance);
void hm_layer_instance_set_pos(hm_layer_instance_t* li, int x, int y);
void hm_layer_instance_set_size(hm_layer_instance_t* li);
int hm_layer_instance_set_flags(hm_layer_instance_t* li, uint32_t value, uint32_t mask);
void hm_layer_instance_set_alpha(hm_layer_instance_t* li, uint32_t alpha);
int hm_layer_instance_check_dirty(hm_layer_instance_t* li);
void hm_layer_set_dlist_bounds(hm_layer_instance_t* li);
void hm_layer_instance_get_rect(const hm_layer_instance_t* li, hm_rect_t* out);
int hm_layer_instance_get_brect(const hm_layer_instance_t* li, hm_rect_t* out);
// A screen record with an empty instance list (the screen manager owns its life).
hm_screen_t* hm_screen_create(const char* name, hm_application_t* app, uint32_t flags);
int hm_screen_add_instance(hm_screen_t* screen, hm_layer_instance_t* li);
// Frees the screen's instances and the record.
void hm_screen_free(hm_screen_t* screen);
hm_control_t* hm_screen_find_control(hm_screen_t* screen, const char* name);

// Lookup and registries.
void* hm_application_find_object(hm_application_t* app, const char* path, size_t length);
hm_control_t* hm_application_find_control(hm_application_t* app, const char* name,
                                          hm_layer_t** layer);
hm_layer_instance_t* hm_application_find_layer_instance(hm_application_t* app, const char* name);
void hm_assign_model_context(void* object, hm_model_context_t* ctx);
char* hm_model_context_to_fqn(const hm_model_context_t* ctx, char* buf, size_t size);
void* hm_fqn_to_model_context(hm_application_t* app, const char* name, hm_model_context_t* ctx);
// For a key with a ".": the object named by the text before the last "." and its owner (the
// layer of a control, table or group; a layer itself; the layer of an instance). 0 or -1.
int find_internal_key_owner(hm_application_t* app, const char* key, void** owner, void** object);
void hm_application_set_attributes(hm_application_t* app, int width, int height, uint32_t format);
int hm_application_add_screen(hm_application_t* app, hm_screen_t* screen);
int hm_application_add_layer(hm_application_t* app, hm_layer_t* layer);
// The animation's first word is its name.
int hm_application_add_animation(hm_application_t* app, void* animation);
hm_screen_t* hm_application_find_screen(hm_application_t* app, const char* name);
hm_layer_t* hm_application_find_layer(hm_application_t* app, const char* name);
void* hm_application_find_animation(hm_application_t* app, const char* name);
void hm_application_free_animation(hm_application_t* app, const char* name);

// The table cell at (row, column) of a table (1-based), or null. Tables keep their cells in
// their children array until the table module lands.
hm_control_t* hm_table_get_cell(hm_control_t* table, int row, int col);

// The model manager. Loading goes to the model loader registered here (mode 0 file, 1 text); a
// build without a loader refuses every load with -1.
using hm_model_loader_t = int (*)(hm_application_t* app, int mode, const char* source);
void hm_modelmgr_set_loader(hm_model_loader_t loader);
hm_modelmgr_t* hm_modelmgr_create();
