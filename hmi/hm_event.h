// The engine's event record, handed to every listener and action.
#pragma once

#include <cstdint>

struct _hm_event {
    const char* name;    // interned by the queue
    const char* target;  // screen, layer or control name, or null
    const char* format;  // payload format, or null
    uint32_t reserved;   // dispatch time (ms since the application start), set by the loop
    uint32_t size;       // payload bytes
    void* data;          // packed payload (read through hm_value_load), or null
};
using hm_event_t = _hm_event;
