// Value boxes: a framed box with an optional title line above a ready-formatted value text,
// coloured by the colour area of the value ("Basic Box": filled and outlined rectangles).
#pragma once

#include <cstdint>

#include "display/widgets/widget.h"

struct hm_plugin_t;

struct BasicBoxState {
    float value;
    char* title;
    char* text;
    int16_t font_size;
    uint32_t title_len, text_len;
    int32_t area;
    int32_t level;
    int32_t cfg;
    char* font;
    uint8_t alignment;
    uint32_t text_color[3], title_color[3], box_color[3], bg_color[3];
    widget::ColorRange range;
    uint8_t title_size;
};

struct ImageBoxCache;

// "Classic Box" and "Modern Box": the same members, drawn from nine-patch images of named
// colours (the box attributes are colour numbers).
struct ImageBoxState {
    float value;
    char* title;
    char* text;
    int16_t font_size;
    uint32_t title_len, text_len;
    int32_t area;
    int32_t level;
    int16_t cw, ch;        // control size of the last layout
    ImageBoxCache* cache;  // tiles and per-instance images (the instance's own)
    int32_t cfg;
    char* font;
    uint8_t alignment;
    uint32_t text_color[3], title_color[3];
    int32_t box_color[3];
    uint8_t title_size;
    widget::ColorRange range;
};

int hme_plugin_basic_box(hm_plugin_t* descriptor);
int hme_plugin_classic_box(hm_plugin_t* descriptor);
int hme_plugin_modern_box(hm_plugin_t* descriptor);

// The attribute table, the shared description and the handler (for tests).
extern const widget::Layout basic_box_layout;
extern const widget::Layout &classic_box_layout, &modern_box_layout;
extern const hm_renderext_handler_t basic_box_handler, classic_box_handler, modern_box_handler;
