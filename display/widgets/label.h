// Text widgets: "Label" (a text coloured by the colour area of a value, nine-way alignment,
// quarter turns), "Menu Label" (lines split at "<br>" in the control's colour) and
// "Scroll Label" (one line shifted by an offset).
#pragma once

#include <cstdint>

#include "display/widgets/widget.h"

struct hm_plugin_t;

struct LabelState {
    float value;
    char* text;
    uint32_t text_len;
    int32_t area;
    int32_t level;
    int32_t cfg;
    char* font;
    int16_t font_size;
    uint8_t alignment;
    uint32_t text_color[3];
    widget::ColorRange range;
    int32_t orientation;
};

struct MenuLabelState {
    char* text;
    char* font;
    int16_t font_size;
    uint8_t alignment;
    int16_t offset;  // "Scroll Label" only
    uint32_t text_len;
};

int hme_plugin_basic_label(hm_plugin_t* descriptor);
int hme_plugin_menu_label(hm_plugin_t* descriptor);
int hme_plugin_scroll_label(hm_plugin_t* descriptor);

// Where line i of a "Label" goes: the line box (tw x fh, swapped for quarter turns) placed in
// a w x h rectangle by alignment; the offsets from the rectangle's corner.
void label_place(int alignment, int orientation, int w, int h, int tw, int fh, int line, int* dx,
                 int* dy);

extern const widget::Layout label_layout;
extern const widget::Layout &menu_label_layout, &scroll_label_layout;
extern const hm_renderext_handler_t label_handler, menu_label_handler, scroll_label_handler;
