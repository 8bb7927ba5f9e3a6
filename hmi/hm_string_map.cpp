#include "hmi/hm_string_map.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"

namespace {

// Binary search for key among the first length bytes (length SIZE_MAX: whole key).
int32_t lower_bound(const hm_string_map* map, const char* key, size_t length, bool* found) {
    int32_t lo = 0, hi = map->count;
    *found = false;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = length == SIZE_MAX ? strcmp(map->entries[mid].key, key)
                                   : strncmp(map->entries[mid].key, key, length);
        if (c == 0 && length != SIZE_MAX && map->entries[mid].key[length] != '\0')
            c = 1;
        if (c < 0) {
            lo = mid + 1;
        } else {
            if (c == 0)
                *found = true;
            hi = mid;
        }
    }
    return lo;
}

void remove_at(hm_string_map* map, int32_t i) {
    hm_str_free(nullptr, map->entries[i].key);
    memmove(&map->entries[i], &map->entries[i + 1],
            static_cast<size_t>(map->count - i - 1) * sizeof(hm_string_map_entry));
    --map->count;
}

void purge_pending(hm_string_map* map) {
    for (int32_t i = map->count - 1; i >= 0; --i) {
        if (!map->entries[i].value)
            remove_at(map, i);
    }
    map->pending = 0;
}

}  // namespace

namespace {

// The first entries live in the map's own block, right after its record: a map costs one
// allocation until it outgrows them (argument maps are made and freed by the thousand as a
// model loads and frees).
hm_string_map_entry* own_entries(hm_string_map* map) {
    return reinterpret_cast<hm_string_map_entry*>(map + 1);
}

}  // namespace

namespace {

// A map whose own block has room for capacity entries and `texts` bytes after them.
hm_string_map* new_map(int32_t capacity, size_t texts) {
    const size_t room = static_cast<size_t>(capacity) * sizeof(hm_string_map_entry);
    auto* map = static_cast<hm_string_map*>(malloc(sizeof(hm_string_map) + room + texts));
    if (!map)
        return nullptr;
    *map = hm_string_map{};
    map->entries = capacity > 0 ? own_entries(map) : nullptr;
    map->capacity = capacity;
    return map;
}

// A text the map keeps in its own block (an argument map copy's).
bool own_text(const hm_string_map* map, const void* value) {
    const auto* p = static_cast<const char*>(value);
    return map->own_end && p >= reinterpret_cast<const char*>(map + 1) && p < map->own_end;
}

// The value an entry gave up, as the caller gets it: a text of the map's own block goes with the
// map, so the caller is given a heap copy of it instead.
void* given_up(const hm_string_map* map, void* old) {
    if (!old || !own_text(map, old))
        return old;
    char* copy = strdup(static_cast<const char*>(old));
    if (!copy)
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_string_map_set");
    return copy;
}

}  // namespace

hm_string_map* hm_string_map_create(int32_t capacity) {
    if (capacity < 0)
        capacity = 0;
    if (hm_string_map* map = new_map(capacity, 0))
        return map;
    // No room for the entries: an empty map that grows when it is used.
    return new_map(0, 0);
}

namespace {

// The room after a full map grows by one entry.
int32_t grown(int32_t capacity) {
    return capacity < 2 ? capacity + 1 : capacity + capacity / 2;
}

}  // namespace

void* hm_string_map_set(hm_string_map* map, const char* key, void* value) {
    if (!map || !key)
        return nullptr;
    bool found;
    int32_t i = lower_bound(map, key, SIZE_MAX, &found);
    if (found) {
        void* old = map->entries[i].value;
        if (value) {
            if (!old && map->pending > 0)
                --map->pending;  // revived during a traversal
            map->entries[i].value = value;
            return given_up(map, old);
        }
        if (!old)
            return nullptr;
        if (map->depth > 0) {
            map->entries[i].value = nullptr;
            ++map->pending;
        } else {
            remove_at(map, i);
        }
        return given_up(map, old);
    }
    if (!value)
        return nullptr;
    if (map->count >= map->capacity) {
        const int32_t more = grown(map->capacity);
        const size_t bytes = static_cast<size_t>(more) * sizeof(hm_string_map_entry);
        const bool own = map->entries == own_entries(map);
        auto* fresh =
            static_cast<hm_string_map_entry*>(own ? malloc(bytes) : realloc(map->entries, bytes));
        if (fresh && own) {
            memcpy(fresh, map->entries,
                   static_cast<size_t>(map->count) * sizeof(hm_string_map_entry));
        }
        if (!fresh) {
            hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_string_map_set");
            return nullptr;
        }
        map->entries = fresh;
        map->capacity = more;
    }
    const char* interned = hm_str_get(nullptr, key);
    if (!interned)
        return nullptr;
    memmove(&map->entries[i + 1], &map->entries[i],
            static_cast<size_t>(map->count - i) * sizeof(hm_string_map_entry));
    map->entries[i].key = interned;
    map->entries[i].value = value;
    ++map->count;
    return nullptr;
}

void* hm_string_map_getl(hm_string_map* map, const char* key, size_t length) {
    if (!map || !key)
        return nullptr;
    bool found;
    int32_t i = lower_bound(map, key, length, &found);
    return found ? map->entries[i].value : nullptr;
}

hm_string_map_entry* hm_string_map_find(hm_string_map* map, const char* key) {
    if (!map || !key)
        return nullptr;
    bool found;
    int32_t i = lower_bound(map, key, SIZE_MAX, &found);
    return found && map->entries[i].value ? &map->entries[i] : nullptr;
}

void* hm_string_map_get(hm_string_map* map, const char* key) {
    return hm_string_map_getl(map, key, SIZE_MAX);
}

int32_t hm_string_map_get_size(hm_string_map* map) {
    return map ? map->count - map->pending : 0;
}

int hm_string_map_traverse(hm_string_map* map, hm_string_map_cb_t cb, void* data, int direction) {
    if (!map || !cb)
        return 0;
    hm_string_map_hold(map);
    int result = 0;
    int32_t count = map->count;
    if (direction >= 0) {
        for (int32_t i = 0; i < map->count; ++i) {
            if (!map->entries[i].value)
                continue;
            result = cb(map->entries[i].key, map->entries[i].value, data);
            if (result || map->count != count)
                break;
        }
    } else {
        for (int32_t i = map->count - 1; i >= 0; --i) {
            if (!map->entries[i].value)
                continue;
            result = cb(map->entries[i].key, map->entries[i].value, data);
            if (result || map->count != count)
                break;
        }
    }
    hm_string_map_release(map);
    return result;
}

void hm_string_map_hold(hm_string_map* map) {
    if (map)
        ++map->depth;
}

void hm_string_map_release(hm_string_map* map) {
    if (map && map->depth > 0 && --map->depth == 0 && map->pending > 0)
        purge_pending(map);
}

const char** hm_string_map_find_prefix(hm_string_map* map, const char* prefix, int32_t* count) {
    if (count)
        *count = 0;
    if (!map || !prefix)
        return nullptr;
    size_t plen = strlen(prefix);
    const char** out = nullptr;
    int32_t n = 0, cap = 0;
    // The keys are sorted: those that start with the prefix follow one another from the first key
    // not below it.
    bool found;
    for (int32_t i = lower_bound(map, prefix, SIZE_MAX, &found);
         i < map->count && strncmp(map->entries[i].key, prefix, plen) == 0; ++i) {
        if (!map->entries[i].value)
            continue;
        if (n == cap) {
            int32_t grown = cap ? cap * 2 : 16;
            auto* fresh =
                static_cast<const char**>(realloc(out, static_cast<size_t>(grown) * sizeof(char*)));
            if (!fresh) {
                hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_string_map_find_prefix");
                break;
            }
            out = fresh;
            cap = grown;
        }
        out[n++] = map->entries[i].key;
    }
    if (n == 0) {
        free(out);
        return nullptr;
    }
    if (count)
        *count = n;
    return out;
}

void hm_string_map_destroy(hm_string_map* map, hm_string_map_cb_t cb, void* data) {
    if (!map)
        return;
    if (cb) {
        int32_t i = 0;
        while (i < map->count) {
            int32_t count = map->count;
            void* value = map->entries[i].value;
            if (value && !own_text(map, value))
                cb(map->entries[i].key, value, data);
            i = (map->count != count) ? 0 : i + 1;
        }
    }
    for (int32_t i = 0; i < map->count; ++i)
        hm_str_free(nullptr, map->entries[i].key);
    if (map->entries != own_entries(map))
        free(map->entries);
    free(map);
}

void hm_string_map_get_metrics(hm_string_map* map, int32_t* count, int32_t* capacity,
                               int32_t* entry_size, int32_t* record_size) {
    if (count)
        *count = hm_string_map_get_size(map);
    if (capacity)
        *capacity = map ? map->capacity : 0;
    if (entry_size)
        *entry_size = static_cast<int32_t>(sizeof(hm_string_map_entry));
    if (record_size)
        *record_size = static_cast<int32_t>(sizeof(hm_string_map));
}

int hm_string_map_cb_free(const char*, void* value, void*) {
    free(value);
    return 0;
}

hm_arg_map* hm_arg_map_create(int32_t capacity) {
    return hm_string_map_create(capacity);
}
hm_arg_map* hm_arg_map_copy(hm_arg_map* map, int32_t capacity) {
    return hm_arg_map_copy_with(map, capacity, 0, nullptr);
}

hm_arg_map* hm_arg_map_copy_with(hm_arg_map* map, int32_t capacity, size_t record,
                                 void** record_out) {
    // Copied entry by entry in one sorted pass: the keys are already interned and in order, and
    // the texts are copied into the map's own block after its entries and the record (a table
    // copies its templates' maps for every cell: one allocation a map rather than one a text).
    // The lengths of the first texts are kept for the copy (argument maps are small).
    constexpr int32_t kKept = 16;
    size_t lengths[kKept];
    int32_t live = 0;
    size_t texts = 0;
    for (int32_t i = 0; map && i < map->count; ++i) {
        if (const auto* v = static_cast<const char*>(map->entries[i].value)) {
            const size_t n = strlen(v) + 1;
            if (i < kKept)
                lengths[i] = n;
            ++live;
            texts += n;
        }
    }
    int32_t room = capacity < 0 ? 0 : capacity;
    while (room < live)
        room = grown(room);
    const size_t rec = (record + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    hm_arg_map* copy = new_map(room, rec + texts);
    if (!copy)
        return nullptr;
    char* at = reinterpret_cast<char*>(own_entries(copy) + room);
    if (record_out)
        *record_out = record > 0 ? memset(at, 0, record) : nullptr;
    at += rec;
    for (int32_t i = 0; map && i < map->count; ++i) {
        const hm_string_map_entry& e = map->entries[i];
        if (!e.value)
            continue;
        const size_t n = i < kKept ? lengths[i] : strlen(static_cast<const char*>(e.value)) + 1;
        memcpy(at, e.value, n);
        hm_str_ref(nullptr, e.key);
        copy->entries[copy->count++] = hm_string_map_entry{e.key, at};
        at += n;
    }
    copy->own_end = rec + texts > 0 ? at : nullptr;
    return copy;
}

int hm_arg_map_holds(const hm_arg_map* map, const void* p) {
    return map && own_text(map, p) ? 1 : 0;
}

void hm_arg_map_destroy(hm_arg_map* map, hm_string_map_cb_t cb, void* data) {
    hm_string_map_destroy(map, cb, data);
}
char* hm_arg_map_set(hm_arg_map* map, const char* key, char* value) {
    return static_cast<char*>(hm_string_map_set(map, key, value));
}
char* hm_arg_map_get(hm_arg_map* map, const char* key) {
    return key ? static_cast<char*>(hm_string_map_get(map, key)) : nullptr;
}
char* hm_arg_map_getl(hm_arg_map* map, const char* key, size_t length) {
    return static_cast<char*>(hm_string_map_getl(map, key, length));
}
int hm_arg_map_traverse(hm_arg_map* map, hm_string_map_cb_t cb, void* data, int direction) {
    return hm_string_map_traverse(map, cb, data, direction);
}
int32_t hm_arg_map_get_size(hm_arg_map* map) {
    return hm_string_map_get_size(map);
}
void hm_arg_map_get_metrics(hm_arg_map* map, int32_t* count, int32_t* capacity, int32_t* entry_size,
                            int32_t* record_size) {
    hm_string_map_get_metrics(map, count, capacity, entry_size, record_size);
}
int hm_arg_map_cb_free(const char* key, void* value, void* data) {
    return hm_string_map_cb_free(key, value, data);
}
