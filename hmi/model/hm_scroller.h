// The scroller: drags the contents of a table or a layer instance with the pointer, lets them
// coast with friction after release and springs them back when pulled past an edge. It only
// writes the owner's requested scroll offset ("grd_xoffset", "grd_yoffset").
#pragma once

#include <pthread.h>

#include <cstdint>

#include "hmi/hm_managers.h"

struct hm_timer_t;

enum hm_scroller_state_t : uint32_t {
    HM_SCROLL_IDLE = 0,
    HM_SCROLL_PRESSED1 = 1,
    HM_SCROLL_PRESSED = 2,
    HM_SCROLL_COASTING = 3,
    HM_SCROLL_SPRING = 4,
    HM_SCROLL_DRAGGING = 5,
};

struct hm_scroller_t {
    hm_application_t* app;
    void* owner;  // the table or the layer instance
    uint64_t coast_start, last_time;
    uint32_t state;
    float vx, vy;
    // Limits and sizes in 32 bits: a long table's content height does not fit 16 bits.
    int32_t min_x, min_y, max_x, max_y;
    int16_t last_x, last_y;
    int16_t spring_x, spring_y;
    int16_t* current;    // the owner's current offset (x, y)
    int16_t* requested;  // the owner's requested offset (x, y)
    int32_t content_w, content_h;
    int16_t* owner_size;  // the owner's visible size (w, h)
    pthread_mutex_t mutex;
    uint32_t flags;  // bit 0 a coasting step is queued, bit 6 scrollable
    float friction;
    int32_t hscroll, vscroll, bounce, decay;
    hm_timer_t* timer;
    hm_arg_map_t* args;
};

// A zeroed scroller over the owner's offsets (friction 0.95); takes the argument map.
hm_scroller_t* hm_scroller_create(hm_application_t* app, void* owner, int16_t* current,
                                  int16_t* requested, int16_t* owner_size, hm_arg_map_t* args);
void hm_scroller_free(hm_scroller_t* s);
void hm_scroller_parse_args(hm_scroller_t* s);
void hm_scroller_add_actions(hm_application_t* app);
// The scroller of a layer instance (tables keep theirs in the table record).
hm_scroller_t* hm_layer_instance_scroller(const void* instance);
