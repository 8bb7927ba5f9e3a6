/*
 * Interns strings: equal texts in one pool share one counted heap node, so holders can compare
 * pointers instead of characters. hm_str_get finds or adds the node and hands out a pointer to the
 * text inside it; hm_str_ref and hm_str_free step back from that pointer to the count. The pool's
 * mutex guards the bucket chains and the string count, and helpers ending in _locked expect it to
 * be held. A null pool selects one process-wide pool made on first use. A reference must be given
 * back to the pool it came from.
 */
#include "hmi/hm_string_pool_internal.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hmi/hme_log.h"
#include "platform/rtos/rtos.h"

namespace {

// The count is changed under the pool's lock where it may reach zero or rise from it; a holder of
// a reference may add one, or give up one that is not the last, without the lock (tables copy
// and free interned keys by the thousand as a model loads and frees).
struct node {
    node* next;
    std::atomic<int32_t> refs;
    char text[1];  // characters and NUL follow
};

}  // namespace

struct hm_string_pool {
    // Distinct strings held, not references to them; compared with bucket_count to decide when to
    // grow.
    int32_t count = 0;
    int32_t bucket_count = 0;
    node** buckets = nullptr;
    std::mutex mutex;
};

namespace {

// Valid only for pointers handed out by this pool code: an equal text stored elsewhere has no node
// in front of it.
node* node_of(const char* s) {
    return reinterpret_cast<node*>(const_cast<char*>(s) - offsetof(node, text));
}

// Unsigned arithmetic wraps on long texts, which is harmless here. "ab" goes 5381, 177670,
// 5863208, which is bucket 8 of 10.
uint32_t hash_of(const char* s) {
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        h = h * 33 + *p;
    }
    return h;
}

hm_string_pool* global_pool() {
    static hm_string_pool* pool = hm_string_pool_create(10);
    return pool;
}

hm_string_pool* pick(hm_string_pool* pool) {
    return pool ? pool : global_pool();
}

// On a hit, link_out receives the pointer that leads to the node (bucket head or the previous
// node's next), so the caller can unlink it without a second walk. On a miss it is left untouched.
node* find_locked(hm_string_pool* pool, const char* text, node*** link_out) {
    if (pool->bucket_count <= 0)
        return nullptr;
    node** link = &pool->buckets[hash_of(text) % static_cast<uint32_t>(pool->bucket_count)];
    for (node* n = *link; n; link = &n->next, n = n->next) {
        if (strcmp(n->text, text) == 0) {
            if (link_out)
                *link_out = link;
            return n;
        }
    }
    return nullptr;
}

void rehash_locked(hm_string_pool* pool, int32_t buckets) {
    if (buckets <= 0)
        return;
    node** fresh = static_cast<node**>(calloc(static_cast<size_t>(buckets), sizeof(node*)));
    if (!fresh) {
        rtp_printf("CRITICAL FAILURE %s\n", "hm_string_pool_rehash");
        return;
    }
    // Nodes are relinked, not copied, so the text pointers already handed out stay valid. If the
    // new table cannot be allocated, the old one stays in use.
    for (int32_t b = 0; b < pool->bucket_count; ++b) {
        node* n = pool->buckets[b];
        while (n) {
            node* next = n->next;
            uint32_t i = hash_of(n->text) % static_cast<uint32_t>(buckets);
            n->next = fresh[i];
            fresh[i] = n;
            n = next;
        }
    }
    free(pool->buckets);
    pool->buckets = fresh;
    pool->bucket_count = buckets;
}

}  // namespace

hm_string_pool* hm_string_pool_create(int32_t buckets) {
    if (buckets <= 0)
        buckets = 4;
    hm_string_pool* pool = new (std::nothrow) hm_string_pool;
    if (!pool)
        return nullptr;
    pool->buckets = static_cast<node**>(calloc(static_cast<size_t>(buckets), sizeof(node*)));
    // A pool without a table is still returned; hm_str_get then tries again with 4 buckets.
    pool->bucket_count = pool->buckets ? buckets : 0;
    return pool;
}

void hm_string_pool_destroy(hm_string_pool* pool) {
    // The global pool lives as long as the process; a private pool goes with its strings.
    if (!pool || pool == global_pool())
        return;
    for (int32_t b = 0; b < pool->bucket_count; ++b) {
        node* n = pool->buckets[b];
        while (n) {
            node* next = n->next;
            free(n);
            n = next;
        }
    }
    free(pool->buckets);
    delete pool;
}

const char* hm_str_get(hm_string_pool* pool, const char* text) {
    if (!text)
        return nullptr;
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (node* n = find_locked(pool, text, nullptr)) {
        ++n->refs;
        return n->text;
    }
    // Grows once there is a string per bucket: with 10 buckets, the 11th distinct string doubles
    // them to 20. This comes before the bucket index is computed below, since the index depends on
    // bucket_count.
    if (pool->count >= pool->bucket_count) {
        rehash_locked(pool, pool->bucket_count > 0 ? pool->bucket_count * 2 : 4);
    }
    if (pool->bucket_count <= 0)
        return nullptr;
    size_t len = strlen(text);
    node* n = static_cast<node*>(malloc(offsetof(node, text) + len + 1));
    if (!n) {
        hme_app_log(nullptr, 0, "Out of memory [%s]", "hm_str_get_internal");
        return nullptr;
    }
    memcpy(n->text, text, len + 1);
    // malloc constructs nothing, so the atomic is built in place; the first reference belongs to
    // the caller.
    new (&n->refs) std::atomic<int32_t>(1);
    uint32_t i = hash_of(text) % static_cast<uint32_t>(pool->bucket_count);
    n->next = pool->buckets[i];
    pool->buckets[i] = n;
    ++pool->count;
    return n->text;
}

// Takes no reference, so the string may be gone by the time the caller uses the answer.
int hm_str_contains(hm_string_pool* pool, const char* text) {
    if (!text)
        return 0;
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    return find_locked(pool, text, nullptr) ? 1 : 0;
}

void hm_str_ref(hm_string_pool* pool, const char* string) {
    if (!string)
        return;
    // The caller holds a reference: the node stays while the count rises.
    (void)pool;
    node_of(string)->refs.fetch_add(1, std::memory_order_relaxed);
}

void hm_str_free(hm_string_pool* pool, const char* string) {
    if (!string)
        return;
    node* n = node_of(string);
    // Not the last reference: given up without the lock.
    for (int32_t refs = n->refs.load(std::memory_order_relaxed); refs > 1;) {
        // A failed exchange reloads refs, so the loop retries with the current count and ends once
        // only one reference is left. The release order makes this holder's earlier work visible
        // to the thread that frees the node.
        if (n->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_release,
                                          std::memory_order_relaxed))
            return;
    }
    pool = pick(pool);
    // The last reference is dropped under the lock so that hm_str_get cannot find the node between
    // the count reaching zero and the unlinking.
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (n->refs.load(std::memory_order_relaxed) <= 0)
        return;
    // hm_str_get may have added a reference before the lock was taken: if the count went from 1 to
    // 2, this leaves 1 and the node stays.
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return;
    node** found = nullptr;
    // Unlink by identity: the node handed out is the one to remove.
    node** l = &pool->buckets[hash_of(n->text) % static_cast<uint32_t>(pool->bucket_count)];
    for (; *l; l = &(*l)->next) {
        if (*l == n) {
            found = l;
            break;
        }
    }
    if (found) {
        *found = n->next;
        --pool->count;
        free(n);
    }
}

// Removes by text whatever the count is, so pointers still held to this string must not be used
// afterwards, not even to free them.
void hm_str_remove(hm_string_pool* pool, const char* text) {
    if (!text)
        return;
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    node** found = nullptr;
    node* n = find_locked(pool, text, &found);
    if (n) {
        *found = n->next;
        --pool->count;
        free(n);
    }
}

// The callback runs with the mutex held, and the mutex is not recursive: calling back into
// hm_str_get or another locking function of the same pool would deadlock.
void hm_str_traverse(hm_string_pool* pool, void (*cb)(const char*, int32_t, void*), void* data) {
    if (!cb)
        return;
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (int32_t b = 0; b < pool->bucket_count; ++b) {
        for (node* n = pool->buckets[b]; n; n = n->next)
            cb(n->text, n->refs.load(std::memory_order_relaxed), data);
    }
}

// A smaller table is accepted and only lengthens the chains; zero or less changes nothing.
void hm_string_pool_rehash(hm_string_pool* pool, int32_t buckets) {
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    rehash_locked(pool, buckets);
}

int32_t hm_string_pool_count(hm_string_pool* pool) {
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->count;
}

int32_t hm_string_pool_buckets(hm_string_pool* pool) {
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->bucket_count;
}

// Returns -1 for a null text or one not in the pool. Otherwise the count is a snapshot, since
// holders can change it without the lock.
int32_t hm_str_refcount(hm_string_pool* pool, const char* text) {
    if (!text)
        return -1;
    pool = pick(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    node* n = find_locked(pool, text, nullptr);
    return n ? n->refs.load(std::memory_order_relaxed) : -1;
}
