// Integer rectangles with inclusive edges, sizes, and the dirty-rectangle lists in which layers
// and screens collect what must be redrawn.
#pragma once

#include <cstdint>

struct hm_rect_t {
    int16_t x1, y1, x2, y2;
};

struct hm_size_t {
    uint16_t width, height;
};

struct hm_dirty_list_t {
    hm_rect_t* rects;
    uint32_t capacity;  // 0: never created, or its creation failed
    uint32_t count;
    hm_rect_t bounds;  // only x2 and y2 are used; the origin is 0, 0
};

void hm_translate_rect(hm_rect_t* r, int dx, int dy);
void hm_rect_to_size(const hm_rect_t* r, hm_size_t* size);
void hm_size_to_rect(hm_rect_t* r, const hm_size_t* size);
int hm_point_in_rect(int x, int y, const hm_rect_t* r);
void hm_rect_combine(hm_rect_t* dst, const hm_rect_t* src);
int hm_rect_clip(const hm_rect_t* a, const hm_rect_t* b, hm_rect_t* result);
int hm_rect_in_rect(const hm_rect_t* outer, const hm_rect_t* inner);
int hm_rect_intersect(const hm_rect_t* r, hm_rect_t* list, uint32_t count, int merge);
void hm_rect_bounds(hm_rect_t* result, const hm_rect_t* list, uint32_t count);
int hm_rect_create_dirty(hm_dirty_list_t* list, const hm_rect_t* bounds, uint32_t capacity);
void hm_rect_add_dirty(hm_dirty_list_t* list, const hm_rect_t* r);
void hm_rect_free_dirty(hm_dirty_list_t* list);
void hm_rect_rotate(const hm_rect_t* r, hm_size_t* size, float angle);
void hm_rect_rotate_f(const hm_rect_t* r, float* width, float* height, float angle);
