// Sorted array map from interned string keys to user pointers (hm_string_map), and the same map
// with owned heap text values (hm_arg_map). Not thread-safe: owners protect their maps.
#pragma once

#include <cstddef>
#include <cstdint>

struct hm_string_map_entry {
    const char* key;  // interned
    void* value;
};

struct hm_string_map {
    int32_t count;
    int32_t capacity;
    int32_t depth;    // traversal nesting
    int32_t pending;  // removals waiting for the outermost traversal to end
    hm_string_map_entry* entries;
    // End of the map's own block: texts an argument map copy keeps inside it lie before this
    // (null when the block holds no texts).
    const char* own_end;
};

using hm_string_map_cb_t = int (*)(const char* key, void* value, void* data);

hm_string_map* hm_string_map_create(int32_t capacity);
void* hm_string_map_set(hm_string_map* map, const char* key, void* value);
void* hm_string_map_get(hm_string_map* map, const char* key);
void* hm_string_map_getl(hm_string_map* map, const char* key, size_t length);
// The entry of key with a value (its key the interned one), or null; valid until the map changes.
hm_string_map_entry* hm_string_map_find(hm_string_map* map, const char* key);
int32_t hm_string_map_get_size(hm_string_map* map);
// While a map is held (a traversal holds it too), a removal only hides its entry; the entries
// are closed up when the last hold ends, in one pass rather than one shift each.
void hm_string_map_hold(hm_string_map* map);
void hm_string_map_release(hm_string_map* map);
int hm_string_map_traverse(hm_string_map* map, hm_string_map_cb_t cb, void* data, int direction);
const char** hm_string_map_find_prefix(hm_string_map* map, const char* prefix, int32_t* count);
void hm_string_map_destroy(hm_string_map* map, hm_string_map_cb_t cb, void* data);
void hm_string_map_get_metrics(hm_string_map* map, int32_t* count, int32_t* capacity,
                               int32_t* entry_size, int32_t* record_size);
int hm_string_map_cb_free(const char* key, void* value, void* data);

// Argument map: values are heap texts owned by the map's user.
using hm_arg_map = hm_string_map;
hm_arg_map* hm_arg_map_create(int32_t capacity);
void hm_arg_map_destroy(hm_arg_map* map, hm_string_map_cb_t cb, void* data);
char* hm_arg_map_set(hm_arg_map* map, const char* key, char* value);
char* hm_arg_map_get(hm_arg_map* map, const char* key);
char* hm_arg_map_getl(hm_arg_map* map, const char* key, size_t length);
int hm_arg_map_traverse(hm_arg_map* map, hm_string_map_cb_t cb, void* data, int direction);
int32_t hm_arg_map_get_size(hm_arg_map* map);
void hm_arg_map_get_metrics(hm_arg_map* map, int32_t* count, int32_t* capacity, int32_t* entry_size,
                            int32_t* record_size);
int hm_arg_map_cb_free(const char* key, void* value, void* data);
// A copy of the map with copies of its texts, with the room a map made with `capacity` has once
// it holds them all (as when the pairs are set one by one); an entry whose text cannot be copied
// is left out. Null when the map cannot be made. The copied texts live in the map's own block and
// go with it: the destroy callback is not given them, and a text replaced or removed by
// hm_arg_map_set comes back as a heap copy, to be freed like any other.
hm_arg_map* hm_arg_map_copy(hm_arg_map* map, int32_t capacity);
// hm_arg_map_copy with room for a zeroed record of `record` bytes in the map's block (at
// *record_out, suitably aligned): the record goes with the map. One allocation for an object and
// the arguments it owns.
hm_arg_map* hm_arg_map_copy_with(hm_arg_map* map, int32_t capacity, size_t record,
                                 void** record_out);
// 1 when p lies in the map's own block (a text or record copied into it), else 0.
int hm_arg_map_holds(const hm_arg_map* map, const void* p);
