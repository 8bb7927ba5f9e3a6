// Every widget kind of the display, once: its plug-in entry, its handler record and its
// description. The display's static plug-in table registers the widgets in this order (that of
// their entry names); the widget description test finds a template's widget here by the name of
// its handler.
#pragma once

#include "display/widgets/alarm_box.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/modern_gauge.h"
#include "display/widgets/value_box.h"

// X(entry, handler, layout) for each widget kind.
#define DISPLAY_WIDGETS(X)                                                      \
    X(hme_plugin_basic_box, basic_box_handler, basic_box_layout)                \
    X(hme_plugin_basic_label, label_handler, label_layout)                      \
    X(hme_plugin_classic_alarm, classic_alarm_handler, classic_alarm_layout)    \
    X(hme_plugin_classic_box, classic_box_handler, classic_box_layout)          \
    X(hme_plugin_classic_gauge_large, gauge_large_handler, gauge_large_layout)  \
    X(hme_plugin_classic_gauge_small, gauge_small_handler, gauge_small_layout)  \
    X(hme_plugin_common_bar_horz, bar_horz_handler, bar_horz_layout)            \
    X(hme_plugin_common_bar_vert, bar_vert_handler, bar_vert_layout)            \
    X(hme_plugin_menu_label, menu_label_handler, menu_label_layout)             \
    X(hme_plugin_modern_alarm, modern_alarm_handler, modern_alarm_layout)       \
    X(hme_plugin_modern_box, modern_box_handler, modern_box_layout)             \
    X(hme_plugin_modern_gauge_large, modern_large_handler, modern_large_layout) \
    X(hme_plugin_modern_gauge_small, modern_small_handler, modern_small_layout) \
    X(hme_plugin_scroll_label, scroll_label_handler, scroll_label_layout)
