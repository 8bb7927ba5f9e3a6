// Bar graphs: "Common Horizontal Bar" and "Common Vertical Bar", one design with the axes
// exchanged: title band, tick band on a linear or piecewise scale, framed bar drawn as blocks lit
// up to the value or as a filled strip.
#pragma once

#include <cstdint>

#include "display/widgets/scale.h"
#include "display/widgets/widget.h"

struct hm_plugin_t;

// What a layout derives (rebuilt at every layout).
struct BarLayout {
    int th = 0, tick_off = 0, tb = 0, bar_off = 0, bb = 0, len = 0, inner_off = 0, ib = 0;
    int blocks[3] = {0, 0, 0};  // cells of each colour area from the scale's start
    int total = 0;
};

struct BarCache;

struct BarState {
    float value;
    char* title;
    uint8_t tick_pos, tick_mode;
    uint32_t title_len;
    int32_t area;
    int32_t level;
    int16_t cw, ch;  // size of the last layout
    BarCache* cache;
    int32_t cfg;
    char* font;
    char* ticks;
    uint8_t is_modern, subsections, style, orientation, title_alignment;
    int32_t bar_color[3], tick_color[3];
    uint32_t title_color[3];
    widget::ColorRange range;
    float value_min, value_max;
};

int hme_plugin_common_bar_horz(hm_plugin_t* descriptor);
int hme_plugin_common_bar_vert(hm_plugin_t* descriptor);

// The bands of a bar of w x h (horizontal: length along x).
void bar_layout(const BarState& s, bool vertical, int w, int h, BarLayout* out);
// The scale the bar's ticks and value are placed on.
widget::ScaleLayout bar_scale_spec(const BarState& s, const BarLayout& l);
// The cells of each colour area along the bar.
void bar_blocks(const BarState& s, const widget::Scale& scale, BarLayout* out);
// Lit cells for the value.
int bar_lit(const BarState& s, const BarLayout& l, const widget::Scale& scale);

extern const hm_renderext_handler_t bar_horz_handler, bar_vert_handler;
extern const widget::Layout &bar_horz_layout, &bar_vert_layout;
