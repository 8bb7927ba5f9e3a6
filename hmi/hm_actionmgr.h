// The action manager: the table from action type to handler, and the dispatch of every event to
// the action lists of controls, layers, layer instances, screens and the application, with the
// pointer handling (hit tests, "hme.inbound", "hme.outbound", "hme.touch").
#pragma once

#include <cstdint>

#include "hmi/hm_event.h"
#include "hmi/hm_managers.h"

struct hm_layer_instance_t;

struct hm_action_context_t {
    hm_application_t* app;
    hm_screen_t* screen;
    hm_control_t* control;
    void* target;  // the object the running action applies to
    _hm_event* event;
    hm_layer_t* layer;
    hm_layer_instance_t* instance;
};

hm_actionmgr_t* hm_actionmgr_create();

// Multi-touch payloads: timestamp (u32), point count n (i16), then six arrays of n i16 (x, y, z,
// id, state, spare).
int32_t hm_mt_get_event_data_size(int32_t points);
void hm_mt_get_point_data(int16_t out[6], const void* data, int32_t index);
void hm_mt_set_point_element(void* data, int16_t value, int32_t element, int32_t index);
char* hm_mt_get_event_fmt_string(hm_application_t* app, int32_t points);

// The single-pointer payload (20 bytes, little-endian).
struct hm_pointer_event_t {
    uint32_t button, timestamp;
    uint16_t subtype;
    int16_t x, y, z, id, state;
};
inline constexpr const char* HM_POINTER_FORMAT =
    "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
void hm_pointer_event_pack(const hm_pointer_event_t* p, unsigned char out[20]);
void hm_pointer_event_unpack(const unsigned char in[20], hm_pointer_event_t* p);
