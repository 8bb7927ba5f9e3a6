// Reference-counted interned strings. Equal texts share one node, so interned keys can be
// compared by pointer. The pool locks itself; a null pool means the global pool.
#pragma once

#include <cstdint>

struct hm_string_pool;

hm_string_pool* hm_string_pool_create(int32_t buckets);
// Frees a private pool and its strings; the global pool (null) is never destroyed.
void hm_string_pool_destroy(hm_string_pool* pool);

// Pooled string equal to text (count + 1), or a new pooled copy with count 1; null for null text.
const char* hm_str_get(hm_string_pool* pool, const char* text);
int hm_str_contains(hm_string_pool* pool, const char* text);
void hm_str_ref(hm_string_pool* pool, const char* string);
void hm_str_free(hm_string_pool* pool, const char* string);
void hm_str_remove(hm_string_pool* pool, const char* text);
void hm_str_traverse(hm_string_pool* pool, void (*cb)(const char*, int32_t, void*), void* data);
void hm_string_pool_rehash(hm_string_pool* pool, int32_t buckets);

// Introspection for tests and metrics: number of strings and buckets; count of one string
// (-1 when not pooled).
int32_t hm_string_pool_count(hm_string_pool* pool);
int32_t hm_string_pool_buckets(hm_string_pool* pool);
int32_t hm_str_refcount(hm_string_pool* pool, const char* text);
