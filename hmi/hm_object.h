// Model object records as far as the engine core uses them (type word, actions, names and the
// links that data keys are built from). Every model record begins with its type word.
#pragma once

#include <cstdint>

#include "hmi/model/hm_rect.h"

struct hm_action_t;
struct hm_renderext_t;
struct hm_darray;
struct hm_darray_iterator;
struct hm_application_t;
struct hm_layer_t;
struct hm_screen_t;

enum hm_object_type_t : uint32_t {
    HM_OBJ_CONTROL = 0,
    HM_OBJ_TABLE = 1,
    HM_OBJ_TABLE_CELL = 2,
    HM_OBJ_GROUP = 3,
    HM_OBJ_LAYER = 4,
    HM_OBJ_LAYER_INSTANCE = 5,
    HM_OBJ_SCREEN = 6,
    HM_OBJ_APPLICATION = 7,
};

// Control, table, table cell or group (a cell's parent is its table).
struct hm_control_t {
    uint32_t type;
    hm_action_t* actions;
    char* name;
    uint32_t hidden, active, opaque, alpha, flags, focus_index;
    int32_t cell_row, cell_col;
    hm_rect_t damage, rect, requested;
    int16_t width, height, requested_width, requested_height;
    uint32_t zindex, creation_order;
    hm_layer_t* layer;
    hm_control_t* parent;
    hm_application_t* application;
    hm_renderext_t* renderexts;
    hm_darray* children;  // groups only
    hm_darray_iterator* iterator;
};

struct hm_layer_t {
    uint32_t type;
    hm_action_t* actions;
    int16_t width, height, requested_width, requested_height;
    hm_rect_t viewport;
    uint32_t flags;
    char* name;
    uint32_t clear_color, color_key, render_format;
    hm_application_t* application;
    hm_dirty_list_t dirty;
    hm_darray* focus_list;  // hm_control_t*, made on demand
    hm_darray* controls;    // hm_control_t*
    hm_darray_iterator* iterator;
};

struct hm_layer_instance_t {
    uint32_t type;
    hm_action_t* actions;
    uint32_t requested_alpha, alpha, hidden;
    int16_t requested_x, requested_y;
    hm_layer_t* layer;
    hm_screen_t* screen;
    void* render_layer;  // the render manager's layer once attached
    uint32_t flags;      // bit 0 hidden, 1 translucent, 2 colour key, 3 opaque
    int32_t index, hw_index;
    int32_t x, y;
    int16_t xoffset, yoffset, requested_xoffset, requested_yoffset;
    void* scroller;
};

struct hm_screen_t {
    uint32_t type;
    hm_action_t* actions;
    char* name;
    uint32_t flags;
    hm_application_t* application;
    hm_darray* instances;  // hm_layer_instance_t*, in stacking order (last on top)
};

inline uint32_t hm_object_type(const void* object) {
    return object ? *static_cast<const uint32_t*>(object) : UINT32_MAX;
}
