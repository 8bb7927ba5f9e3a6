// Classic gauges: "Classic Gauge Large" and "Classic Gauge Small", a round dial with a
// background image per colour area, a trailing arc, tick marks and labels on a linear or
// piecewise scale, and a needle image turned to the value.
#pragma once

#include <cstdint>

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

int hme_plugin_classic_gauge_large(hm_plugin_t* descriptor);
int hme_plugin_classic_gauge_small(hm_plugin_t* descriptor);

extern const hm_renderext_handler_t gauge_large_handler, gauge_small_handler;
