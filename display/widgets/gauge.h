// Classic gauges: "Classic Gauge Large" and "Classic Gauge Small", a round dial with a
// background image per colour area, a trailing arc, tick marks and labels on a linear or
// piecewise scale, and a needle image turned to the value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "display/widgets/scale.h"
#include "display/widgets/widget.h"

struct hm_plugin_t;
struct GaugeCache;

struct GaugeState {
    float value;
    int32_t area;
    int32_t level;
    float lower, upper;  // effective thresholds
    int16_t lw, lh, dial;
    GaugeCache* cache;  // scale, marks and images (the instance's own)
    int32_t cfg;
    char* font;
    char* ticks;
    uint8_t subsections, tick_pos, tick_mode;
    int32_t gauge_color[3];
    uint32_t tick_color[3];
    widget::ColorRange range;
    float angle_start;  // screen angle: configured + 90
    float angle_span, value_min, value_max;
};

// The needle geometry of a dial (dial coordinates).
struct Needle {
    float scale;
    int w, h;
    float x, y;    // top-left corner
    float cx, cy;  // rotation centre in the image
    float arc;     // trailing arc diameter
};
Needle gauge_needle(bool large, int dial);
// The screen angle of the needle for a value.
float gauge_angle(const GaugeState& s, const widget::Scale& scale, float value);
// The effective thresholds: a threshold beyond its end of the scale is not in force.
void gauge_limits(const GaugeState& s, float* lower, float* upper);

// The dial machinery that the modern gauges share.
// The start of a dial's render: false when there is nothing to draw. A change of the box's size
// asks for a new layout; build() makes it when asked or missing (false: nothing to draw).
template <typename State, typename Build>
bool dial_frame(State* s, hm_rendermgr_t* rm, const hm_control_t* control,
                const hm_renderext_t* rext, widget::Frame* f, Build build) {
    if (s == nullptr || !f->begin(rm, control, rext)) {
        return false;
    }
    if (s->lw != f->w || s->lh != f->h) {
        s->lw = static_cast<int16_t>(f->w);
        s->lh = static_cast<int16_t>(f->h);
        s->dial = static_cast<int16_t>(std::min(f->w, f->h));
        s->level = widget::kLayout;
    }
    return (s->level != widget::kLayout && s->cache != nullptr) || build();
}
// The colour area the next draw shows: the value's among the effective thresholds, once a
// change asks for a new one.
template <typename State>
int32_t dial_next_area(const State& s) {
    if (s.level > widget::kRedraw) {
        return s.area;
    }
    widget::ColorRange r = s.range;
    r.lower_limit = std::isfinite(s.lower) ? 1 : 0;
    r.upper_limit = std::isfinite(s.upper) ? 1 : 0;
    r.lower_value = s.lower;
    r.upper_value = s.upper;
    return widget::update_color_area(s.area, s.value, r);
}
// The box of a dial of size d at the frame's corner.
inline hm_rect_t dial_box(const widget::Frame& f, int d) {
    return widget::rect(f.x, f.y, f.x + d - 1, f.y + d - 1);
}
// The scale of a dial: from start (screen degrees) over span, linear or (tick mode 3)
// piecewise through the ticks' angles.
widget::ScaleLayout dial_scale_layout(float value_min, float value_max, float lower, float upper,
                                      uint8_t tick_mode, float start, float span);
// Radii of a dial's tick marks from its centre.
struct DialMarks {
    float major_from, major_to, minor_from, minor_to;
};
// The segments (four floats each, dial coordinates) of the major marks of the scale's ticks and
// of the minor marks between them, per colour area of their values.
void dial_build_marks(const widget::Scale& scale, uint8_t subsections, float lower, float upper,
                      float centre, const DialMarks& radii, std::vector<float> marks[3]);
// Draws the marks in their area's colour and, with labels, each tick's label centred above the
// point at radius round the centre of the dial at (x1, y1).
void dial_draw_ticks(hm_rendermgr_t* rm, hm_control_t* control, const char* widget,
                     const widget::Scale& scale, const std::vector<float> marks[3],
                     const uint32_t colour[3], const char* font, bool labels, float centre,
                     float radius, int x1, int y1);
// Draws the needle image at (x, y) in a box of w x h turned by degrees about (cx, cy) of the
// image.
void dial_draw_needle(hm_rendermgr_t* rm, void* needle, float x, float y, int w, int h, float cx,
                      float cy, float degrees);
// The image file (relative to the application's directory) shown at w x h, loaded into *slot
// when it is empty; null when it cannot be had. *owner becomes the manager that holds it.
void* dial_load_image(hm_rendermgr_t* rm, hm_application_t* app, const std::string& file, int w,
                      int h, hm_rendermgr_t** owner, void** slot);

int hme_plugin_classic_gauge_large(hm_plugin_t* descriptor);
int hme_plugin_classic_gauge_small(hm_plugin_t* descriptor);

extern const hm_renderext_handler_t gauge_large_handler, gauge_small_handler;
extern const widget::Layout &gauge_large_layout, &gauge_small_layout;
