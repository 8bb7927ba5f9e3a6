/*
 * Computes easing curves between two values. A curve maps time t out of d to b plus a share of the
 * change c, with the share going from 0 to 1, and doesn't clamp. hm_animation_tween hands the
 * curve an increasing, non-negative run, clamps the result and turns it back into the caller's
 * range and direction.
 */
#include "hmi/hm_tween.h"

#include <cmath>

#include "hmi/hm_managers.h"

namespace {

float pow5(float v) {
    return v * v * v * v * v;
}

// p = t / d; a duration of 0 counts as finished (the value is the end value).
float progress(int32_t t, int32_t d) {
    return d > 0 ? static_cast<float>(t) / static_cast<float>(d) : 1.0f;
}

hm_tween_t kBuiltins[] = {
    {"easein", hm_tween_easein, nullptr},       {"easeout", hm_tween_easeout, nullptr},
    {"easeinout", hm_tween_easeinout, nullptr}, {"bounce", hm_tween_bounce, nullptr},
    {"linear", hm_tween_linear, nullptr},
};

}  // namespace

float hm_tween_linear(int32_t t, float b, float c, int32_t d, void*) {
    return b + c * progress(t, d);
}

float hm_tween_easein(int32_t t, float b, float c, int32_t d, void*) {
    return b + c * pow5(progress(t, d));
}

float hm_tween_easeout(int32_t t, float b, float c, int32_t d, void*) {
    return b + c * (pow5(progress(t, d) - 1.0f) + 1.0f);
}

float hm_tween_easeinout(int32_t t, float b, float c, int32_t d, void*) {
    // The half duration is truncated; a duration of 0 or 1 has no first half (h = 0), so the
    // run is already at its end instead of dividing by zero.
    int32_t h = d / 2;
    if (h <= 0)
        return b + c;
    // q runs from 0 to about 2. With d = 5, h is 2 and t = 5 gives q = 2.5, a share of 1.015625;
    // hm_animation_tween clamps this overshoot.
    float q = static_cast<float>(t) / static_cast<float>(h);
    if (q < 1.0f)
        return b + c / 2.0f * pow5(q);
    return b + c / 2.0f * (pow5(q - 2.0f) + 2.0f);
}

float hm_tween_bounce(int32_t t, float b, float c, int32_t d, void*) {
    float p = progress(t, d);
    // Four arcs, joined where each reaches the full change: at p = 4/11, 7.5625 * p * p is 1.
    if (p < 0.36363637f)
        return b + c * (7.5625f * p * p);
    if (p < 0.72727275f) {
        p -= 0.54545456f;
        return b + c * (7.5625f * p * p + 0.75f);
    }
    if (static_cast<double>(p) < 0.9090909090909091) {
        p -= 0.8181818f;
        return b + c * (7.5625f * p * p + 0.9375f);
    }
    p -= 0.95454544f;
    return b + c * (7.5625f * p * p + 0.984375f);
}

float hm_tween_cubic_bezier(int32_t t, float b, float c, int32_t d, void* data) {
    auto* r = static_cast<hm_cubic_bezier_t*>(data);
    if (!r || d <= 0)
        return b + c;
    // Worked out once; a caller that changes the control points later must clear bit 0.
    if (!(r->computed & 1u)) {
        r->cx = 3.0f * r->x0;
        r->bx = 3.0f * (r->x1 - r->x0) - r->cx;
        r->ax = 1.0f - r->cx - r->bx;
        r->cy = 3.0f * r->y0;
        r->by = 3.0f * (r->y1 - r->y0) - r->cy;
        r->ay = 1.0f - r->cy - r->by;
        r->computed |= 1u;
    }
    auto X = [r](float s) { return ((r->ax * s + r->bx) * s + r->cx) * s; };
    auto dX = [r](float s) { return (3.0f * r->ax * s + 2.0f * r->bx) * s + r->cx; };
    auto Y = [r](float s) { return ((r->ay * s + r->by) * s + r->cy) * s; };
    float x = static_cast<float>(t) / static_cast<float>(d);
    // The tolerance shrinks as the duration grows: 0.005 for 1000 ms, 0.02 for 250 ms.
    double epsilon = 1.0 / (200.0 * d * 0.001);
    float s = x;
    bool found = false;
    // Newton's method looks for the curve parameter s at which X(s) equals the time share x. A
    // nearly flat slope, or eight steps without success, leads to the bisection below.
    for (int i = 0; i < 8; ++i) {
        float err = X(s) - x;
        if (std::fabs(err) < epsilon) {
            found = true;
            break;
        }
        float der = dX(s);
        if (std::fabs(der) < 1e-6f)
            break;
        s -= err / der;
    }
    if (!found) {
        if (x < 0.0f) {
            s = 0.0f;
        } else if (x > 1.0f) {
            s = 1.0f;
        } else {
            float lo = 0.0f, hi = 1.0f;
            s = x;
            while (lo < hi) {
                float v = X(s);
                if (std::fabs(v - x) < epsilon)
                    break;
                // Relies on X rising between 0 and 1: a value below x moves the lower bound up.
                if (x > v) {
                    lo = s;
                } else {
                    hi = s;
                }
                float next = lo + (hi - lo) * 0.5f;
                if (next == s)
                    break;  // no representable point left between the bounds
                s = next;
            }
        }
    }
    return b + c * Y(s);
}

float hm_animation_tween(int32_t t, float from, float to, int32_t duration,
                         const hm_tween_t* tween) {
    float lo = from < to ? from : to;
    float hi = from < to ? to : from;
    bool reversed = from > to;
    float shift = 0.0f;
    if (lo < 0.0f) {
        shift = -lo;
        hi += shift;
        lo = 0.0f;
    }
    float v = (tween && tween->fn) ? tween->fn(t, lo, hi - lo, duration, tween->data) : hi;
    // Written as a negation so that NaN also becomes lo.
    if (!(v >= lo))
        v = lo;
    if (v > hi)
        v = hi;
    if (t == duration)
        v = hi;
    v -= shift;
    // For a run from 100 to 20 the curve went from 20 to 100; its value 40 is mirrored to 100 -
    // (40 - 20) = 80.
    if (reversed)
        v = from - (v - to);
    return v;
}

void hm_animation_reg_tweens(hm_modelmgr_t* mm) {
    if (!mm)
        return;
    for (hm_tween_t& t : kBuiltins)
        mm->tween_add(&t);
}
