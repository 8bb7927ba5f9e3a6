/*
 * Keeps elements as raw bytes in one contiguous heap block, copying them in and out of position
 * with memcpy and memmove, so constructors and destructors play no part. Additions go through the
 * growth path, which may move the block; pointers handed out earlier then go stale. Searching
 * relies on the caller having sorted the elements by the same order, as adding doesn't keep them
 * sorted. Iterators borrow an array and hold only a position, reading the current count at each
 * step.
 */
#include "hmi/hm_darray_internal.h"

#include <cstdlib>
#include <cstring>

#include "hmi/hme_log.h"

hm_darray* hm_darray_create(uint32_t element_size, int32_t initial_capacity, hm_compare_t cmp) {
    auto* a = static_cast<hm_darray*>(calloc(1, sizeof(hm_darray)));
    if (!a)
        return nullptr;
    a->element_size = element_size;
    a->compare = cmp;
    // With no initial capacity, or when this allocation fails, the array is still returned with
    // capacity 0 and the first add allocates the block.
    if (initial_capacity > 0 && element_size > 0) {
        a->items = static_cast<unsigned char*>(
            malloc(static_cast<size_t>(initial_capacity) * element_size));
        a->capacity = a->items ? initial_capacity : 0;
    }
    return a;
}

void hm_darray_free(hm_darray* array) {
    if (!array)
        return;
    // Frees the elements' bytes only; whatever the elements point to stays with the caller.
    free(array->items);
    free(array);
}

int32_t hm_darray_size(const hm_darray* array) {
    return array ? array->count : 0;
}
void* hm_darray_items(const hm_darray* array) {
    return array ? array->items : nullptr;
}

// The pointer leads into the block itself: it holds until the block is resized, and an insertion
// or removal before it puts another element there.
void* hm_darray_item(const hm_darray* array, int32_t index) {
    if (!array || index < 0 || index >= array->count)
        return nullptr;
    return array->items + static_cast<size_t>(index) * array->element_size;
}

namespace {

int resize_items(hm_darray* array, int32_t capacity, const char* who) {
    // realloc of a null block allocates a new one. On failure the old block stays valid, so items
    // and capacity change only after success.
    void* fresh = realloc(array->items, static_cast<size_t>(capacity) * array->element_size);
    if (!fresh) {
        hme_app_log(nullptr, 1, "Failed to grow array [%s]", who);
        return -1;
    }
    array->items = static_cast<unsigned char*>(fresh);
    array->capacity = capacity;
    return 0;
}

}  // namespace

int hm_darray_grow(hm_darray* array) {
    if (!array)
        return -1;
    const int32_t c = array->capacity;
    // Half as much again, rounded down: 4 becomes 6, then 9. Capacities 0 and 1 need the extra
    // step because 1 * 3 / 2 is still 1.
    return resize_items(array, c < 2 ? c + 1 : c * 3 / 2, "hm_darray_grow");
}

int hm_darray_reserve(hm_darray* array, int32_t capacity) {
    if (!array)
        return -1;
    return capacity <= array->capacity ? 0 : resize_items(array, capacity, "hm_darray_reserve");
}

int hm_darray_add(hm_darray* array, const void* element, int32_t index) {
    if (!array || !element)
        return -1;
    if (array->count >= array->capacity && hm_darray_grow(array) != 0)
        return -1;
    // An index outside the current elements, such as -1, means append.
    if (index < 0 || index >= array->count)
        index = array->count;
    size_t es = array->element_size;
    // Opens a gap by moving the tail up one element; the ranges overlap, hence memmove. An append
    // moves zero bytes.
    memmove(array->items + (index + 1) * es, array->items + index * es,
            static_cast<size_t>(array->count - index) * es);
    memcpy(array->items + index * es, element, es);
    ++array->count;
    return 0;
}

// Drops every element whose bytes equal the given one, padding included; the stored comparator
// isn't consulted.
void hm_darray_rem(hm_darray* array, const void* element) {
    if (!array || !element)
        return;
    size_t es = array->element_size;
    // Going backwards, the elements a removal shifts down have been tested already, so none is
    // skipped.
    for (int32_t i = array->count - 1; i >= 0; --i) {
        if (memcmp(array->items + i * es, element, es) == 0) {
            memmove(array->items + i * es, array->items + (i + 1) * es,
                    static_cast<size_t>(array->count - i - 1) * es);
            --array->count;
        }
    }
}

// Elements appended before a failed add stay in the array.
int hm_darray_merge(hm_darray* array, const hm_darray* other) {
    if (!array || !other || array->element_size != other->element_size)
        return -1;
    for (int32_t i = 0; i < other->count; ++i) {
        if (hm_darray_add(array, hm_darray_item(other, i), -1) != 0)
            return -1;
    }
    return 0;
}

void hm_darray_clear(hm_darray* array) {
    // The block and its capacity are kept for reuse.
    if (array)
        array->count = 0;
}

int hm_darray_qsort(hm_darray* array, int (*compare)(const void*, const void*)) {
    if (!array)
        return -1;
    // A stored comparator receives two elements here, so it must accept an element where a search
    // passes its key.
    int (*cmp)(const void*, const void*) = compare ? compare : array->compare;
    if (!cmp)
        return -1;
    if (array->count > 1)
        qsort(array->items, static_cast<size_t>(array->count), array->element_size, cmp);
    return 0;
}

// Searches the half-open range [lo, hi). For 10, 20, 30 and key 25: mid 1 gives lo = 2, mid 2
// gives hi = 2, and the miss reports index 2. Among equal elements, whichever the halving meets
// first is returned.
void* hm_bsearch(const void* key, const void* base, int32_t count, size_t element_size,
                 int32_t* index, hm_compare_t compare) {
    int32_t lo = 0, hi = count;
    const auto* b = static_cast<const unsigned char*>(base);
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = compare(key, b + static_cast<size_t>(mid) * element_size);
        if (c == 0) {
            if (index)
                *index = mid;
            return const_cast<unsigned char*>(b + static_cast<size_t>(mid) * element_size);
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (index)
        *index = lo;
    return nullptr;
}

void* hm_darray_bsearch_index(hm_darray* array, const void* key, hm_compare_t compare,
                              int32_t* index) {
    if (!array)
        return nullptr;
    // Without any comparator the result is null as for a miss, but index is left unwritten.
    hm_compare_t cmp = compare ? compare : array->compare;
    if (!cmp)
        return nullptr;
    return hm_bsearch(key, array->items, array->count, array->element_size, index, cmp);
}

void* hm_darray_bsearch(hm_darray* array, const void* key, hm_compare_t compare) {
    return hm_darray_bsearch_index(array, key, compare, nullptr);
}

void hm_darray_get_metrics(const hm_darray* array, int32_t* count, int32_t* capacity,
                           int32_t* element_size, int32_t* record_size) {
    if (count)
        *count = array ? array->count : 0;
    if (capacity)
        *capacity = array ? array->capacity : 0;
    if (element_size)
        *element_size = array ? static_cast<int32_t>(array->element_size) : 0;
    if (record_size)
        *record_size = static_cast<int32_t>(sizeof(hm_darray));
}

namespace {

// Clamps a range to the existing elements; a negative max means the last one. With 5 elements, -1
// and -1 become 0 and 4. Needs a non-empty array, which the callers check first.
void limits(const hm_darray_iterator* it, int32_t* min, int32_t* max) {
    int32_t last = it->array->count - 1;
    if (*min < 0)
        *min = 0;
    if (*min > last)
        *min = last;
    if (*max < 0 || *max > last)
        *max = last;
}

void* at(hm_darray_iterator* it) {
    return hm_darray_item(it->array, it->position);
}

void* it_first(hm_darray_iterator* it, int32_t, int32_t) {
    if (it->array->count == 0)
        return nullptr;
    it->position = 0;
    return at(it);
}

void* it_last(hm_darray_iterator* it, int32_t, int32_t) {
    if (it->array->count == 0)
        return nullptr;
    it->position = it->array->count - 1;
    return at(it);
}

// A new iterator stands at position 0, so calling this before first skips element 0.
void* it_next(hm_darray_iterator* it, int32_t min, int32_t max) {
    if (it->array->count == 0)
        return nullptr;
    limits(it, &min, &max);
    int32_t p = it->position + 1;
    if (p < min)
        p = min;
    if (p > max) {
        // Without wrap the position stays where it was, so cur still yields the same element after
        // the end is reached.
        if (!it->wrap)
            return nullptr;
        p = min;
    }
    it->position = p;
    return at(it);
}

void* it_prev(hm_darray_iterator* it, int32_t min, int32_t max) {
    if (it->array->count == 0)
        return nullptr;
    limits(it, &min, &max);
    int32_t p = it->position - 1;
    if (p < min) {
        if (!it->wrap)
            return nullptr;
        p = max;
    }
    it->position = p;
    return at(it);
}

void* it_cur(hm_darray_iterator* it, int32_t, int32_t) {
    if (it->array->count == 0)
        return nullptr;
    // If removals left the position past the end, the bounds check in hm_darray_item yields null.
    return at(it);
}

void* it_set(hm_darray_iterator* it, int32_t min, int32_t max, int32_t pos) {
    if (it->array->count == 0)
        return nullptr;
    limits(it, &min, &max);
    // A position outside the range is ignored and the current element returned, so a non-null
    // result doesn't prove that the move happened.
    if (pos >= min && pos <= max)
        it->position = pos;
    return at(it);
}

}  // namespace

hm_darray_iterator* hm_darray_iterator_create(hm_darray* array, uint32_t wrap) {
    if (!array)
        return nullptr;
    auto* it = static_cast<hm_darray_iterator*>(calloc(1, sizeof(hm_darray_iterator)));
    if (!it)
        return nullptr;
    // Borrowed, not owned: the array must outlive the iterator.
    it->array = array;
    it->wrap = wrap;
    it->first = it_first;
    it->last = it_last;
    it->next = it_next;
    it->prev = it_prev;
    it->cur = it_cur;
    it->set = it_set;
    return it;
}

void hm_darray_iterator_free(hm_darray_iterator* it) {
    free(it);
}
