// Tables: a control showing a grid of cells, each a control duplicated from a column template,
// with a window (top row, left column) that wraps, scrolls at once or animated, an active cell
// with focus events, and the table actions of the model.
#pragma once

#include <cstdint>

#include "hmi/hm_managers.h"
#include "hmi/hm_object.h"

struct hm_tween_t;
struct hm_timer_t;
struct hm_scroller_t;

// Table flag bits.
inline constexpr uint32_t HM_TABLE_WRAP = 1u << 0;
inline constexpr uint32_t HM_TABLE_COLWRAP = 1u << 1;
inline constexpr uint32_t HM_TABLE_SNAP = 1u << 2;
inline constexpr uint32_t HM_TABLE_LAID_OUT = 1u << 3;
inline constexpr uint32_t HM_TABLE_ANIMATING = 1u << 4;

// Largest grid the engine builds (rows × cols cells, each a control).
inline constexpr int32_t HM_TABLE_MAX_CELLS = 65536;

// The table record: a control followed by the table's own fields.
struct hm_table_t {
    hm_control_t control;
    uint32_t table_flags;
    int32_t rows, cols;
    int32_t visible_rows, visible_cols;
    int32_t top_row, left_col;
    int32_t target_row, target_col;
    int32_t frames, frame;
    int32_t row_distance, col_distance;
    int32_t anim_y, anim_x;
    int32_t start_y, start_x;
    int32_t row_height;
    int32_t cell_count;
    int32_t template_capacity;
    int32_t cell_rows, cell_cols;
    int32_t active_col, active_row;
    hm_control_t** templates;  // template_capacity + 1 entries, index 0 the default
    hm_control_t* active_cell;
    hm_tween_t* tween;
    hm_timer_t* timer;
    hm_control_t*** cells;  // cell_rows arrays of cell_cols cells
    int16_t xoffset, yoffset;
    int16_t requested_xoffset, requested_yoffset;
    hm_scroller_t* scroller;
};

inline hm_table_t* hm_table_of(hm_control_t* c) {
    return (c && c->type == HM_OBJ_TABLE) ? reinterpret_cast<hm_table_t*>(c) : nullptr;
}

// Bytes of the record hm_control_create allocates for a control of this type.
size_t hm_control_record_size(uint32_t type);
// The table's own "grd_*" keys (the control's key prefix with its ".").
void hm_table_create_data(hm_datamgr_t* dm, hm_control_t* table, const char* prefix);
// Frees cells, templates, timer and scroller (the control itself is freed by the caller).
void hm_table_free_parts(hm_control_t* table, bool cell_keys_gone = false);

void hm_table_set_layout(hm_control_t* table, int top_row, int left_col, int rows, int cols);
void hm_table_set_flags(hm_control_t* table, uint32_t value, uint32_t mask);
void hm_table_setup_scroll(hm_control_t* table);
int hm_table_finalize(hm_control_t* table);
void hm_table_layout(hm_control_t* table);
hm_control_t* hm_table_get_cell(hm_control_t* table, int row, int col);
// True for an old cell whose place a rebuild gave to a new cell of the same name: the data keys
// under that name are the new cell's now.
bool hm_table_cell_replaced(hm_control_t* cell);
int hm_table_scroll(hm_control_t* table, int col, int row, int direction, int duration, int fps,
                    const char* tween);
int hm_table_animate(hm_timer_t* timer, void* table, uint32_t dropped);
void hm_table_animate_complete(hm_control_t* table);
void hm_table_set_offset(hm_control_t* table);
int hm_table_resize(hm_application_t* app, hm_control_t* table, int rows, int cols);
void hm_table_dirty(hm_control_t* table, int resized);
// The cells' part of the layer's dirty pass (the table already ran its own).
void hm_table_cells_dirty(hm_layer_instance_t* li, hm_control_t* table, int all);
void hm_table_set_activecell(hm_control_t* table, int row, int col);
void hm_table_clear_activecell(hm_control_t* table);
void hm_table_cell_update(hm_control_t* table, int row, int col);
void hm_table_viewport_update(hm_control_t* table);
void hm_table_ensure_visible(hm_control_t* table, int row, int col, int* row_delta, int* col_delta,
                             int direction);
void hm_table_realize(hm_rendermgr_t* rm, hm_control_t* table);
void hm_table_unrealize(hm_rendermgr_t* rm, hm_control_t* table);
hm_control_t* hm_table_hit(hm_control_t* table, const char* event, int x, int y, int offset);
int hm_table_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* table, const hm_rect_t* clip);
void hm_table_argmap_modify(hm_arg_map_t* map, int row, int col);
char* hm_table_arg_modify(const char* text, int row, int col);

// Registers "hma.table.scroll", "hma.table.navigate" and "hma.table.resize".
void hm_table_add_actions(hm_application_t* app);
