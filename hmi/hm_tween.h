// Tweens: named easing functions kept in the model manager's registry, and the evaluation of a
// tween between two values.
#pragma once

#include <cstdint>

class hm_modelmgr_t;

// (t: ms since the step's start, b: start value, c: change, d: duration in ms, user data).
using hm_tween_fn_t = float (*)(int32_t t, float b, float c, int32_t d, void* data);

struct hm_tween_t {
    const char* name;
    hm_tween_fn_t fn;
    void* data;
};

// The inner control points of a cubic-bezier tween (the curve runs from (0,0) to (1,1)) and its
// polynomial coefficients, computed at first use (bit 0 of computed).
struct hm_cubic_bezier_t {
    float x0, y0, x1, y1;
    float ax, ay, bx, by, cx, cy;
    uint32_t computed;
};

float hm_tween_linear(int32_t t, float b, float c, int32_t d, void* data);
float hm_tween_easein(int32_t t, float b, float c, int32_t d, void* data);
float hm_tween_easeout(int32_t t, float b, float c, int32_t d, void* data);
float hm_tween_easeinout(int32_t t, float b, float c, int32_t d, void* data);
float hm_tween_bounce(int32_t t, float b, float c, int32_t d, void* data);
float hm_tween_cubic_bezier(int32_t t, float b, float c, int32_t d, void* data);

// The tween's value from `from` to `to`: clamped, exactly `to` at t == duration, and a
// decreasing run is the mirror image of the increasing one.
float hm_animation_tween(int32_t t, float from, float to, int32_t duration,
                         const hm_tween_t* tween);
// Registers "easein", "easeout", "easeinout", "bounce" and "linear".
void hm_animation_reg_tweens(hm_modelmgr_t* mm);
