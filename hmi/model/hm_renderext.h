// Render extensions: what a control shows. Each control carries a list of instances of
// registered handlers; literal arguments are applied once when an instance is bound, data-bound
// ones ("${...}") on every dirty pass.
#pragma once

#include <cstdint>

#include "hmi/hm_argmap.h"
#include "hmi/hm_freetype.h"
#include "hmi/hm_managers.h"
#include "hmi/hm_object.h"

struct hm_renderext_t;

using hm_rext_parse_t = void (*)(uint32_t index, void* value, hm_renderext_t* rext);
using hm_rext_op_t = void (*)(hm_rendermgr_t* rm, hm_control_t* control, hm_renderext_t* rext);

struct hm_renderext_handler_t {
    const char* name;
    uint32_t size;  // bytes of private state per instance
    const hm_arg_desc_t* args;
    hm_rext_parse_t parse;
    hm_rext_op_t render;
    hm_rext_op_t realize;
    hm_rext_op_t unrealize;
    void (*copy)(hm_renderext_t* dst, const hm_renderext_t* src);
    void (*free)(hm_renderext_t* rext);
    hm_rext_op_t update;
    void* reserved[2];
};

inline constexpr float HM_REXT_NO_CENTRE = 9876543.0f;
inline constexpr uint32_t HM_REXT_FOLLOW = 0xFFFFFFFFu;  // width or height of the control
inline constexpr uint32_t HM_REXT_TRANSLUCENT = 1u;

struct hm_renderext_t {
    // The common block (copied as a whole).
    uint32_t valign, halign, alpha, width, height, color;
    float rotation;
    uint32_t linewidth, changes, resizes, flags;
    int32_t x, y;
    float rot_center_x, rot_center_y;
    // Identity and state.
    const char* name;  // interned
    hm_arg_map* args;  // remaining (data-bound) arguments, owned
    void* data;        // private state, owned
    const hm_renderext_handler_t* handler;
    hm_control_t* control;
    hm_renderext_t* next;
};

// The twelve common arguments every handler table starts with (indices 0 to 11).
// clang-format off
#define HM_REXT_COMMON_ARGS \
    {0, "x", "4s1"}, {1, "y", "4s1"}, {2, "width", "4u1"}, {3, "height", "4u1"}, \
    {4, "color", "4u1"}, {5, "valign", "4u1"}, {6, "halign", "4u1"}, {7, "rotation", "4f1"}, \
    {8, "linewidth", "4u1"}, {9, "alpha", "4u1"}, {10, "rot_center_x", "4f1"}, \
    {11, "rot_center_y", "4f1"}
// clang-format on

hm_renderext_t* hm_renderext_create(hm_control_t* control, const char* name, hm_arg_map* args);
int hm_renderext_validate(hm_renderext_t* rext);
void hm_renderext_copy(hm_renderext_t* dst, const hm_renderext_t* src);
void hm_renderext_free(hm_renderext_t* rext);
void hm_renderext_common_parse(uint32_t index, void* value, hm_renderext_t* rext);
int hm_renderext_calc_valign(uint32_t code, int start, int size, int available);
int hm_renderext_calc_halign(uint32_t code, int start, int size, int available);
float hm_renderext_calc_valign_f(uint32_t code, float start, float size, float available);
float hm_renderext_calc_halign_f(uint32_t code, float start, float size, float available);

void hm_control_add_renderext(hm_control_t* control, hm_renderext_t* rext);
int hm_control_remove_renderext(hm_control_t* control, hm_renderext_t* rext);
void hm_control_duplicate_renderext(hm_control_t* src, hm_control_t* dst);
void hm_control_free_renderexts(hm_control_t* control);
void hm_control_realize(hm_rendermgr_t* rm, hm_control_t* control);
void hm_control_unrealize(hm_rendermgr_t* rm, hm_control_t* control);
// The extensions' part of the control's dirty pass: re-applies the data-bound arguments and
// damages the control when any of them changed what is drawn.
void hm_control_renderexts_dirty(hm_control_t* control, int resized);
void hm_control_clear_dirty(hm_control_t* control);
void hm_control_clear_damage(hm_control_t* control);
// Draws the control's instances (the clip is already set); 0.
int hm_control_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* control, const hm_rect_t* clip);

// What an instance's next render paints opaque whatever lies beneath it, under the render
// manager's translation and clip in force: a rectangle in screen coordinates (true), or nothing
// it can vouch for (false). A render pass need not draw what lies beneath such a rectangle.
using hm_rext_cover_t = bool (*)(hm_rendermgr_t* rm, const hm_control_t* control,
                                 const hm_renderext_t* rext, hm_rect_t* cover);
// Gives the handler its cover query (a handler without one covers nothing); false when no more
// queries can be held.
bool hm_renderext_set_cover(const hm_renderext_handler_t* handler, hm_rext_cover_t cover);
// True when the control's next render paints every pixel of area (screen coordinates) opaque,
// under the translation and clip in force.
bool hm_control_covers(hm_rendermgr_t* rm, hm_control_t* control, const hm_rect_t& area);

// Profiling: the start time when the application has a profiling hook (else 0), and the report
// of (category, operation, name) with the milliseconds since that start.
uint64_t hm_perf_start(hm_application_t* app);
void hm_perf_report(hm_application_t* app, const char* category, const char* operation,
                    const char* name, uint64_t start);
// Draws the group's visible children, each clipped to its part of the clip rectangle (screen
// coordinates); 1.
int hm_group_render(hm_rendermgr_t* rm, int nodraw, hm_control_t* group, const hm_rect_t* clip);
int hm_control_hit(const hm_control_t* control, const char* event, int x, int y, int dx, int dy);
// The instance's box in the control (its width and height, or the control's), drawing
// coordinates.
hm_rect_t hm_renderext_area(const hm_renderext_t* rext, const hm_control_t* control);
// Narrows the render manager's clip to area (drawing coordinates); false, with the clip left as
// it was, when nothing of the area is inside it. pop restores what push saved (under the same
// translation).
struct hm_clip_save_t {
    hm_rect_t rect;
    bool had;
};
bool hm_renderext_push_clip(hm_rendermgr_t* rm, hm_rect_t area, hm_clip_save_t* saved);
void hm_renderext_pop_clip(hm_rendermgr_t* rm, const hm_clip_save_t* saved);
void hm_control_hide(hm_control_t* control);
void hm_control_show(hm_control_t* control);
