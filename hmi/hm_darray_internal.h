// Dynamic array of fixed-size elements with an iterator, and the binary search shared with the
// maps. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

using hm_compare_t = int (*)(const void* key, const void* element);

struct hm_darray {
    uint32_t element_size;
    int32_t count;
    int32_t capacity;
    hm_compare_t compare;
    unsigned char* items;
};

struct hm_darray_iterator;
using hm_iter_op_t = void* (*)(hm_darray_iterator*, int32_t min, int32_t max);
using hm_iter_set_t = void* (*)(hm_darray_iterator*, int32_t min, int32_t max, int32_t pos);

struct hm_darray_iterator {
    hm_darray* array;
    int32_t position;
    uint32_t wrap;
    hm_iter_op_t first, last, next, prev, cur;
    hm_iter_set_t set;
};

hm_darray* hm_darray_create(uint32_t element_size, int32_t initial_capacity, hm_compare_t cmp);
void hm_darray_free(hm_darray* array);
int32_t hm_darray_size(const hm_darray* array);
void* hm_darray_items(const hm_darray* array);
void* hm_darray_item(const hm_darray* array, int32_t index);
int hm_darray_grow(hm_darray* array);
// Room for at least capacity elements (0, or -1 when it cannot be made).
int hm_darray_reserve(hm_darray* array, int32_t capacity);
int hm_darray_add(hm_darray* array, const void* element, int32_t index);
void hm_darray_rem(hm_darray* array, const void* element);
int hm_darray_merge(hm_darray* array, const hm_darray* other);
void hm_darray_clear(hm_darray* array);
int hm_darray_qsort(hm_darray* array, int (*compare)(const void*, const void*));
void* hm_darray_bsearch(hm_darray* array, const void* key, hm_compare_t compare);
void* hm_darray_bsearch_index(hm_darray* array, const void* key, hm_compare_t compare,
                              int32_t* index);
void hm_darray_get_metrics(const hm_darray* array, int32_t* count, int32_t* capacity,
                           int32_t* element_size, int32_t* record_size);
hm_darray_iterator* hm_darray_iterator_create(hm_darray* array, uint32_t wrap);
void hm_darray_iterator_free(hm_darray_iterator* it);

// compare(key, element) as bsearch; index receives the found index or the insertion index.
void* hm_bsearch(const void* key, const void* base, int32_t count, size_t element_size,
                 int32_t* index, hm_compare_t compare);
