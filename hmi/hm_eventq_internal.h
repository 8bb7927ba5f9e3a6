// The engine's event queue: one contiguous ring of packed items per generation. Items hold
// offsets within themselves, never addresses, so a buffer may move when it grows. Any thread
// may add; one thread (the loop) takes.
//
// Item layout (64-bit host), sizes as on the unit: a 32-byte header {u32 item size, u32 data
// size, name, target, format (interned)}; an item with payload has 8 more bytes {u32 payload
// offset within the item, u32 reserved} and then the payload. The item size is header plus
// payload rounded up to the next multiple of 8 (a multiple of 8 gains 8 more). A null item
// (name null) fills the tail of a buffer before the write position wraps.
#pragma once

#include <cstdint>

#include "hmi/hm_event.h"

struct hm_application_t;
struct hm_event_queue;

inline constexpr uint32_t HM_EQ_HEADER = 32;
inline constexpr uint32_t HM_EQ_HEADER_DATA = 40;

// Item size of an event with a payload of data_size bytes (0: none).
uint32_t eq_item_size(uint32_t data_size);

hm_event_queue* eq_create(uint32_t size, bool growable);
// 1 added, 0 merged into the last item (compress), -1 dropped (logged). With seq, an added
// event gets its place among all named events ever added (1, 2, ...), taken under the queue
// mutex so that it matches the order in which the reader takes them.
int add_event_to_eq(hm_application_t* app, hm_event_queue* q, const _hm_event* event, bool compress,
                    uint32_t* seq = nullptr);
// Blocks until an item is there; 0 with the item's event (valid until pop), -1 once terminated
// and empty.
int get_event_from_eq(hm_event_queue* q, _hm_event* event);
void pop_event_from_eq(hm_event_queue* q);
int32_t get_event_count(hm_event_queue* q);
void eq_terminate(hm_event_queue* q);
void eq_free(hm_event_queue* q);

// Sizes of the active and the pending buffer (0 when none); for tests and metrics.
uint32_t eq_buffer_size(hm_event_queue* q, bool pending);
