// Modern gauges: "Modern Gauge Large" and "Modern Gauge Small", a ring filled from the start of
// the scale to the needle in the colour of the value's area, a translucent shadow, a needle image
// and a value text made from a template; the large one adds tick marks and labels and a white
// arc, the small one masks the ring outside its scale.
#pragma once

#include <cstdint>

#include "display/widgets/scale.h"
#include "display/widgets/widget.h"

struct hm_plugin_t;
struct ModernCache;

inline constexpr uint32_t kModernTextSize = 20;  // render text buffer, at most 18 characters

struct ModernGaugeState {
    float value;
    char* format;  // owned: the printf format built from "text"
    char render_text[kModernTextSize];
    uint32_t text_length;
    int32_t area;
    int32_t level;
    float lower, upper;  // effective thresholds
    int16_t lw, lh, dial;
    ModernCache* cache;  // scale, marks and needle image (the instance's own)
    int32_t cfg;
    char* text;
    char* font;
    char* ticks;
    uint8_t font_size, alignment, decimals, tick_mode, subsections;
    uint32_t gauge_color[3], text_color[3], tick_color[3];
    widget::ColorRange range;
    float angle_start;  // screen angle: configured + 90
    float angle_span, value_min, value_max;
};

// The geometry of a dial of size d (dial coordinates).
struct ModernGeometry {
    float scale;
    int w, h;      // needle
    float x, y;    // needle top-left corner
    float cx, cy;  // needle rotation centre in the image
    float ring, ring_width;
    float shadow, shadow_width;
    float arc;  // white arc diameter (large), 0 for none
    int inset;  // text box inset
};
ModernGeometry modern_geometry(bool large, int dial, bool anticlockwise);

// The printf format of a text template: every "%" doubled, the first "<channel value>" replaced
// by a fixed-point conversion with decimals digits (held to 0..9). A heap text, null for a null
// template.
char* modern_format(const char* text, uint8_t decimals);
// Prints value with the format into out (kModernTextSize bytes); the characters kept (<= 18).
uint32_t modern_render_text(const char* format, float value, char* out);
// The screen angle of the needle: the value held to the scale first (NaN: its start).
float modern_angle(const ModernGaugeState& s, const widget::Scale& scale, float value);
// The effective thresholds: a threshold is in force whenever its flag is set.
void modern_limits(const ModernGaugeState& s, float* lower, float* upper);

int hme_plugin_modern_gauge_large(hm_plugin_t* descriptor);
int hme_plugin_modern_gauge_small(hm_plugin_t* descriptor);

extern const hm_renderext_handler_t modern_large_handler, modern_small_handler;
extern const widget::Layout &modern_large_layout, &modern_small_layout;
