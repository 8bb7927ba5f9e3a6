// The timer manager: one task ("Heap Timer") waits for the earliest deadline and hands one
// callback event to the event loop, where the due timers' callbacks run. Times come from the
// platform's monotonic clock, so tests step timers in virtual time. The "timer" plug-in gives the
// model the action "hma.timer".
#pragma once

#include <cstdint>

#include "hmi/hm_managers.h"

struct hm_plugin_t;

struct hm_timer_t {
    hm_timermgr_t* manager;
    hm_timer_t* next;  // armed or due list
    hm_timer_cb_t callback;
    hm_timer_free_cb_t free_callback;
    void* data;
    uint32_t timeout;   // ms; 0 = not armed
    uint32_t interval;  // ms; 0 = once
    uint32_t flags;     // bit 0 destroy requested, bit 1 callback running
    int32_t fire_sec, fire_nsec;
    int32_t base_sec, base_nsec;
};

hm_timermgr_t* hm_timermgr_create();
hm_timer_t* hm_timer_create(hm_timermgr_t* manager, hm_timer_cb_t cb, hm_timer_free_cb_t free_cb,
                            void* data);
void hm_timer_set(hm_timer_t* timer, uint32_t timeout, uint32_t interval);
void hm_timer_reset(hm_timer_t* timer, uint32_t timeout, uint32_t interval, int destroy);
void hm_timer_destroy(hm_timer_t* timer);
void* hm_timer_get_args(hm_timer_t* timer);

int hme_plugin_timer(hm_plugin_t* descriptor);
