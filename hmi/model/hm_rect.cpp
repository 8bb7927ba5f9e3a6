/*
 * Does the arithmetic on 16-bit rectangles whose right and bottom edges belong to them, and keeps
 * the list of areas waiting to be redrawn. An area given to hm_rect_add_dirty is first cut to the
 * list's bounds, then offered to hm_rect_intersect in merge mode, and takes a slot of its own only
 * when it touches no entry already there. Entries therefore do not overlap each other. A list has
 * to be created before areas are added, and freed before it can be created again.
 */
#include "hmi/model/hm_rect.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hmi/hme_log.h"

namespace {

// Both edges count: x1 = 10 and x2 = 19 make a width of 10, and x2 = x1 - 1 makes 0.
int16_t width_of(const hm_rect_t* r) {
    return static_cast<int16_t>(r->x2 - r->x1 + 1);
}
int16_t height_of(const hm_rect_t* r) {
    return static_cast<int16_t>(r->y2 - r->y1 + 1);
}

// Sharing one pixel is enough, but touching is not: 0..9 and 10..19 stay separate.
bool overlaps(const hm_rect_t& a, const hm_rect_t& b) {
    return b.x1 <= a.x2 && a.x1 <= b.x2 && b.y1 <= a.y2 && a.y1 <= b.y2;
}

}  // namespace

void hm_translate_rect(hm_rect_t* r, int dx, int dy) {
    r->x1 = static_cast<int16_t>(r->x1 + dx);
    r->x2 = static_cast<int16_t>(r->x2 + dx);
    r->y1 = static_cast<int16_t>(r->y1 + dy);
    r->y2 = static_cast<int16_t>(r->y2 + dy);
}

void hm_rect_to_size(const hm_rect_t* r, hm_size_t* size) {
    size->width = static_cast<uint16_t>(width_of(r));
    size->height = static_cast<uint16_t>(height_of(r));
}

// Keeps the corner x1, y1 that r already has and moves only the far edges. A size of 0 gives x2 =
// x1 - 1, which width_of reads back as 0.
void hm_size_to_rect(hm_rect_t* r, const hm_size_t* size) {
    r->x2 = static_cast<int16_t>(r->x1 + size->width - 1);
    r->y2 = static_cast<int16_t>(r->y1 + size->height - 1);
}

int hm_point_in_rect(int x, int y, const hm_rect_t* r) {
    return (r->x1 <= x && x <= r->x2 && r->y1 <= y && y <= r->y2) ? 1 : 0;
}

void hm_rect_combine(hm_rect_t* dst, const hm_rect_t* src) {
    if (src->x1 < dst->x1)
        dst->x1 = src->x1;
    if (src->y1 < dst->y1)
        dst->y1 = src->y1;
    if (src->x2 > dst->x2)
        dst->x2 = src->x2;
    if (src->y2 > dst->y2)
        dst->y2 = src->y2;
}

// The result is written only when 1 is returned. It may be the same object as a or b, because the
// overlap is built in a local first; hm_renderext_push_clip depends on that.
int hm_rect_clip(const hm_rect_t* a, const hm_rect_t* b, hm_rect_t* result) {
    // An empty b can still pass the overlap test (5..4 against 0..9 does), so it is turned away
    // first.
    if (width_of(b) == 0 || height_of(b) == 0)
        return 0;
    if (!overlaps(*a, *b))
        return 0;
    hm_rect_t r;
    r.x1 = a->x1 > b->x1 ? a->x1 : b->x1;
    r.y1 = a->y1 > b->y1 ? a->y1 : b->y1;
    r.x2 = a->x2 < b->x2 ? a->x2 : b->x2;
    r.y2 = a->y2 < b->y2 ? a->y2 : b->y2;
    *result = r;
    return 1;
}

int hm_rect_in_rect(const hm_rect_t* outer, const hm_rect_t* inner) {
    return (inner->x1 >= outer->x1 && inner->y1 >= outer->y1 && inner->x2 <= outer->x2 &&
            inner->y2 <= outer->y2)
               ? 1
               : 0;
}

// Without merge this only answers whether r touches an entry. With merge it takes every entry that
// r reaches, directly or through another, out of the list and appends their union, returning the
// new count; 0 means nothing was touched and the list is unchanged.
int hm_rect_intersect(const hm_rect_t* r, hm_rect_t* list, uint32_t count, int merge) {
    if (!list || count == 0)
        return 0;
    if (!merge) {
        for (uint32_t i = 0; i < count; ++i) {
            if (overlaps(*r, list[i]))
                return 1;
        }
        return 0;
    }
    hm_rect_t grown = *r;
    bool merged = false;
    uint32_t i = 0;
    while (i < count) {
        if (overlaps(grown, list[i])) {
            hm_rect_combine(&grown, &list[i]);
            memmove(&list[i], &list[i + 1], (count - i - 1) * sizeof(hm_rect_t));
            --count;
            merged = true;
            // The grown rectangle may now reach entries already passed. With r = 0..5 and the list
            // 8..9, 4..8, the second entry widens r to 0..8, and only a new scan finds 8..9.
            i = 0;
        } else {
            ++i;
        }
    }
    if (!merged)
        return 0;
    // At least one entry was removed, so this slot lies within the old length and the array needs
    // no room.
    list[count] = grown;
    return static_cast<int>(count + 1);
}

void hm_rect_bounds(hm_rect_t* result, const hm_rect_t* list, uint32_t count) {
    *result = hm_rect_t{0, 0, 0, 0};
    if (!list || count == 0)
        return;
    *result = list[0];
    // Starts from the first entry because {0, 0, 0, 0} is itself one pixel and would drag the
    // union to the origin.
    for (uint32_t i = 1; i < count; ++i)
        hm_rect_combine(result, &list[i]);
}

int hm_rect_create_dirty(hm_dirty_list_t* list, const hm_rect_t* bounds, uint32_t capacity) {
    if (list->capacity != 0)
        return -1;
    list->capacity = capacity;
    list->count = 0;
    list->rects = static_cast<hm_rect_t*>(malloc((capacity ? capacity : 1) * sizeof(hm_rect_t)));
    if (!list->rects) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_rect_create_dirty");
        // A zero capacity makes hm_rect_add_dirty ignore this list, although the call still
        // returns 0.
        list->capacity = 0;
    }
    list->bounds = *bounds;
    return 0;
}

void hm_rect_add_dirty(hm_dirty_list_t* list, const hm_rect_t* area) {
    if (list->capacity == 0)
        return;
    hm_rect_t r = *area;
    // Areas wholly outside are dropped before clamping, which would otherwise turn them inside
    // out.
    if (r.x1 > list->bounds.x2 || r.y1 > list->bounds.y2 || r.x2 < 0 || r.y2 < 0)
        return;
    if (r.x1 < 0)
        r.x1 = 0;
    if (r.y1 < 0)
        r.y1 = 0;
    if (r.x1 > r.x2 || r.y1 > r.y2)
        return;
    if (r.x2 > list->bounds.x2)
        r.x2 = list->bounds.x2;
    if (r.y2 > list->bounds.y2)
        r.y2 = list->bounds.y2;
    if (list->count > 0) {
        int n = hm_rect_intersect(&r, list->rects, list->count, 1);
        if (n > 0) {
            list->count = static_cast<uint32_t>(n);
            return;
        }
    }
    if (list->count >= list->capacity) {
        // On failure the old block stays valid, so the list keeps its entries and only this area
        // is lost.
        auto* fresh =
            static_cast<hm_rect_t*>(realloc(list->rects, (list->capacity + 5) * sizeof(hm_rect_t)));
        if (!fresh) {
            hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_rect_add_dirty");
            return;
        }
        list->rects = fresh;
        list->capacity += 5;
    }
    list->rects[list->count++] = r;
}

void hm_rect_free_dirty(hm_dirty_list_t* list) {
    free(list->rects);
    list->rects = nullptr;
    // An empty list: a later create makes it anew instead of refusing it as still made.
    list->capacity = list->count = 0;
}

// Gives the size of the upright box around the rotated rectangle. Quarter turns are answered
// exactly, without sines or the extra pixel.
void hm_rect_rotate_f(const hm_rect_t* r, float* width, float* height, float angle) {
    float w = static_cast<float>(width_of(r));
    float h = static_cast<float>(height_of(r));
    if (angle == 0.0f || angle == 360.0f || angle == 180.0f) {
        *width = w;
        *height = h;
        return;
    }
    if (angle == 90.0f || angle == 270.0f) {
        *width = h;
        *height = w;
        return;
    }
    float t = (360.0f - angle) * 0.017453293f;
    float c = std::cos(t), s = std::sin(t);
    // The four corners turned about the first one, which stays at 0, 0; hence the extremes also
    // start at 0. A 10x10 rectangle at 45 degrees spans 14.14 each way, so both sides come out as
    // 15.14.
    float xs[4] = {0, w * c, -h * s, w * c - h * s};
    float ys[4] = {0, w * s, h * c, w * s + h * c};
    float xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    for (int i = 0; i < 4; ++i) {
        xmin = std::fmin(xmin, xs[i]);
        xmax = std::fmax(xmax, xs[i]);
        ymin = std::fmin(ymin, ys[i]);
        ymax = std::fmax(ymax, ys[i]);
    }
    *width = xmax - xmin + 1.0f;
    *height = ymax - ymin + 1.0f;
}

void hm_rect_rotate(const hm_rect_t* r, hm_size_t* size, float angle) {
    float w, h;
    hm_rect_rotate_f(r, &w, &h, angle);
    // The fraction is cut off, so 15.14 becomes 15.
    size->width = static_cast<uint16_t>(w);
    size->height = static_cast<uint16_t>(h);
}
