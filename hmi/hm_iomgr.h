// The IO manager: the engine's event queue and event loop. Any thread may queue events; one
// thread at a time runs the loop and dispatches each event to the listeners whose name pattern
// matches. "hme.quit" ends the loop.
#pragma once

#include <cstdint>

#include "hmi/hm_event.h"
#include "hmi/hm_managers.h"

class hm_iomgr_t;
using hm_io_listener_t = void (*)(hm_iomgr_t* io, _hm_event* event, void* data);
using hm_io_callback_t = void (*)(hm_iomgr_t* io, void* arg);

// Name and format of callback events; the payload is {function, argument}, each 8 bytes.
inline constexpr const char* HM_IO_CB_EVENT = "_hme._io_cb";
inline constexpr const char* HM_IO_CB_FORMAT = "8u1 func 8u1 data";

class hm_iomgr_t : public hm_manager_t {
  public:
    hm_iomgr_t() : hm_manager_t(56) {}
    // Slot 1 init (options: "queue_size=N"), slot 2 fini.
    virtual int add_listener(const char* pattern, hm_io_listener_t cb, void* data) = 0;  // 3
    virtual void rem_listener(hm_io_listener_t cb, void* data) = 0;                      // 4
    virtual int trigger_event(const _hm_event* event) = 0;                               // 5
    virtual int trigger_callback(hm_io_callback_t fn, void* arg) = 0;                    // 6
    virtual int queue_event(const _hm_event* event) = 0;                                 // 7
    virtual int queue_compress_event(const _hm_event* event) = 0;                        // 8
    virtual int queue_callback(hm_io_callback_t fn, void* arg) = 0;                      // 9
    virtual void event_loop(const _hm_event* initial) = 0;                               // 10
    virtual void add_pointer_event(const char* name) = 0;                                // 11
    virtual void rem_pointer_event(const char* name) = 0;                                // 12
    virtual int is_pointer_event(const char* name) = 0;                                  // 13

    // Counters (events put into the queue, named events taken off it) and queue sizes.
    virtual uint32_t queued_count() = 0;
    virtual uint32_t processed_count() = 0;
    virtual uint32_t queue_buffer_size(bool pending) = 0;
    virtual int32_t listener_count() = 0;
};

hm_iomgr_t* hm_iomgr_create();
