// Alarm pop-ups: a frame of nine-patch images in the colour of the value's colour area, an
// optional symbol icon at the left, the alarm text and, for an alarm that can be reset, a small
// reset symbol at the top right. "Classic Alarm" draws one frame image, "Modern Alarm" a left
// cap, a middle part and a right cap.
#pragma once

#include <cstdint>

#include "display/widgets/widget.h"

struct hm_plugin_t;

struct AlarmBoxState {
    float value;
    char* render_text;
    int32_t text_len;
    int32_t area;
    int32_t level;
    uint8_t valid[3];  // tile sets of each colour area
    // Per colour area: "Classic Alarm" the frame in [0]; "Modern Alarm" left cap, middle part,
    // right cap.
    widget::NinePatch tiles[3][3];
    void* icon;  // the instance's own icon image
    int16_t cw, ch;
    int32_t icon_w, icon_h;
    int32_t reset_margin;  // "Classic Alarm" only
    int32_t cfg;
    char* font;
    int16_t font_size;
    uint8_t text_alignment;
    uint8_t reset_mode;
    uint32_t text_color[3];
    int32_t box_color[3];
    int16_t icon_idx;
    int16_t icon_color;
    widget::ColorRange range;
};

int hme_plugin_classic_alarm(hm_plugin_t* descriptor);
int hme_plugin_modern_alarm(hm_plugin_t* descriptor);

// The icon table: name and nominal size of icon numbers 1..22.
struct AlarmIcon {
    const char* name;
    int32_t w, h;
};
inline constexpr int kAlarmIcons = 22;
extern const AlarmIcon alarm_icons[kAlarmIcons];

// Where the parts of an alarm box go for its box (x, y, w, h) and control size (cw, ch); the
// figures render computes, for tests.
struct AlarmPlacement {
    float icon_dw, icon_dh, icon_x, icon_y, margin;
    hm_rect_t text;  // inclusive
    int reset_x, reset_y;
};
AlarmPlacement alarm_placement(bool classic, int x, int y, int w, int h, int icon_w, int icon_h,
                               bool reset);

extern const hm_renderext_handler_t classic_alarm_handler, modern_alarm_handler;
extern const widget::Layout &classic_alarm_layout, &modern_alarm_layout;
