/*
 * Passes events from several threads to one reader through a ring of packed items, copying
 * payloads and interning strings on the way in. The reader alternates get_event_from_eq, which
 * exposes the oldest item in place, with pop_event_from_eq, which releases it and moves on. When
 * the ring lacks room and may grow, a second buffer takes the new items while the reader drains
 * the first, then replaces it. One mutex guards both buffers and a semaphore wakes the reader.
 * eq_terminate lets the reader finish what is queued; eq_free comes last, once no thread uses the
 * queue.
 */
#include "hmi/hm_eventq_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hmi/hm_format.h"
#include "hmi/hm_string_pool_internal.h"
#include "hmi/hme_log.h"
#include "platform/rtos/rtos.h"

namespace {

// Field offsets within an item.
constexpr uint32_t kSize = 0;
constexpr uint32_t kDataSize = 4;
constexpr uint32_t kName = 8;
constexpr uint32_t kTarget = 16;
constexpr uint32_t kFormat = 24;
constexpr uint32_t kDataOffset = 32;
constexpr uint32_t kNone = UINT32_MAX;

// Ring state: items lie from read up to write, wrapping at size, and read == write means empty.
struct eq_buffer {
    uint32_t size = 0;
    uint32_t write = 0;
    uint32_t read = 0;
    uint32_t last = kNone;  // offset of the last written named item
    unsigned char* buf = nullptr;
    hm_application_t* app = nullptr;
};

uint32_t u32_at(const eq_buffer& b, uint32_t off) {
    return hm_value_load<uint32_t>(b.buf + off);
}
const char* str_at(const eq_buffer& b, uint32_t off) {
    return reinterpret_cast<const char*>(hm_value_load<uintptr_t>(b.buf + off));
}
void put_u32(eq_buffer& b, uint32_t off, uint32_t v) {
    hm_value_store(b.buf + off, v);
}
void put_str(eq_buffer& b, uint32_t off, const char* s) {
    hm_value_store(b.buf + off, reinterpret_cast<uintptr_t>(s));
}

// Bytes that can be written at the write position without wrapping. Behind the read position one
// byte stays unused, since a write position that caught up with read would make a full ring look
// empty.
uint32_t contiguous_free(const eq_buffer& b) {
    return b.write < b.read ? b.read - b.write - 1 : b.size - b.write;
}

// Log lines of one queue operation, written once the queue mutex is released: a log writer may
// itself queue an event.
struct eq_notes {
    hm_application_t* app = nullptr;
    int count = 0;
    int level[4] = {};
    char text[4][160] = {};
    void add(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    ~eq_notes() {
        const hme_log_unforwarded about_the_queue;
        for (int i = 0; i < count; ++i)
            hme_app_log(app, level[i], "%s", text[i]);
    }
};

void eq_notes::add(int lvl, const char* fmt, ...) {
    // Lines past the fourth are dropped, and vsnprintf cuts longer text to 159 characters.
    if (count >= 4)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text[count], sizeof text[count], fmt, ap);
    va_end(ap);
    level[count++] = lvl;
}

}  // namespace

struct hm_event_queue {
    std::mutex mutex;
    SEM_ID wake = nullptr;  // given whenever an item is added or the queue terminates
    bool terminated = false;
    bool growable = false;
    int32_t count = 0;
    uint32_t added = 0;  // named events added since creation
    eq_buffer active;
    eq_buffer pending;
    bool has_pending = false;
    uint32_t taken = kNone;  // item of the active buffer handed to the reader, not yet popped
};

namespace {

// The buffer that takes new items. Once a pending buffer exists, nothing more goes into the active
// one, even if room frees up there, so the reader still meets the items in the order they were
// added.
eq_buffer& written(hm_event_queue* q) {
    return q->has_pending ? q->pending : q->active;
}

int eq_grow(hm_event_queue* q, uint32_t need, eq_notes* notes) {
    if (!q->growable)
        return -1;
    uint32_t cur = q->has_pending ? q->pending.size : q->active.size;
    // Grows by half, or by the need itself when half is not enough: 1024 bytes with a need of 80
    // become 1536, with a need of 1080 they become 2104. The arithmetic is 64-bit so that the
    // limit check below sees the true value.
    uint64_t fresh = (cur / 2 < need) ? uint64_t{cur} + need : uint64_t{cur} * 3 / 2;
    if (fresh > UINT32_MAX / 2)
        return -1;
    notes->add(4, "Attempt to grow event queue from %d to %d", static_cast<int>(cur),
               static_cast<int>(fresh));
    if (q->has_pending) {
        // Items keep only offsets, so the moved buffer needs no fix-up.
        void* moved = realloc(q->pending.buf, fresh);
        if (!moved) {
            notes->add(0, "Unable to grow event queue to %d bytes", static_cast<int>(fresh));
            return -1;
        }
        q->pending.buf = static_cast<unsigned char*>(moved);
        q->pending.size = static_cast<uint32_t>(fresh);
        return 0;
    }
    // The active buffer is not reallocated, because the reader may hold a data pointer into it
    // that must last until the pop.
    auto* buf = static_cast<unsigned char*>(malloc(fresh));
    if (!buf) {
        notes->add(0, "Unable to grow event queue to %d bytes", static_cast<int>(fresh));
        return -1;
    }
    q->pending = eq_buffer{};
    q->pending.buf = buf;
    q->pending.size = static_cast<uint32_t>(fresh);
    q->pending.app = q->active.app;
    q->has_pending = true;
    return 0;
}

void release_item(eq_buffer& b, uint32_t off, hm_event_queue* q) {
    const char* name = str_at(b, off + kName);
    // A null item owns no strings and was never counted.
    if (!name)
        return;
    hm_str_free(nullptr, name);
    hm_str_free(nullptr, str_at(b, off + kTarget));
    hm_str_free(nullptr, str_at(b, off + kFormat));
    --q->count;
}

// The drained active buffer gives way to its resized successor.
void maybe_switch(hm_event_queue* q, eq_notes* notes) {
    // Holds only once everything in the active buffer was popped, so no event still handed out
    // points into the freed memory. The pending buffer's last offset comes along, so merging goes
    // on after the switch.
    if (q->has_pending && q->active.read == q->active.write) {
        free(q->active.buf);
        q->active = q->pending;
        q->pending = eq_buffer{};
        q->has_pending = false;
        notes->add(4, "Switching to resized event queue");
    }
}

}  // namespace

uint32_t eq_item_size(uint32_t data_size) {
    // No payload gives 32 and so 40; 4 bytes give 44 and so 48; 8 bytes give 48 and so 56.
    uint32_t sum = (data_size ? HM_EQ_HEADER_DATA : HM_EQ_HEADER) + data_size;
    return sum + 8 - (sum % 8);
}

hm_event_queue* eq_create(uint32_t size, bool growable) {
    if (size < 32)
        size = 32;
    auto* q = new (std::nothrow) hm_event_queue;
    if (!q)
        return nullptr;
    q->active.buf = static_cast<unsigned char*>(malloc(size));
    q->wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!q->active.buf || !q->wake) {
        free(q->active.buf);
        if (q->wake)
            semDelete(q->wake);
        delete q;
        return nullptr;
    }
    q->active.size = size;
    q->growable = growable;
    return q;
}

int add_event_to_eq(hm_application_t* app, hm_event_queue* q, const _hm_event* ev, bool compress,
                    uint32_t* seq) {
    if (!q || !ev || !ev->name)
        return -1;
    uint32_t data_size = ev->data ? ev->size : 0;
    // Declared before the lock and therefore destroyed after it: each return below releases the
    // mutex first and logs afterwards.
    eq_notes notes;
    notes.app = app;
    std::unique_lock<std::mutex> lock(q->mutex);
    q->active.app = app;
    if (q->has_pending)
        q->pending.app = app;

    if (compress) {
        eq_buffer& b = written(q);
        // The reader uses a taken item's payload without the mutex, so that item must not be
        // overwritten. The offsets are comparable only while the written buffer is the active one;
        // an equal offset in the pending buffer is a different item.
        bool busy = !q->has_pending && b.last == q->taken;
        if (b.read != b.write && b.last != kNone && !busy) {
            uint32_t off = b.last;
            const char* fmt = str_at(b, off + kFormat);
            const char* name = str_at(b, off + kName);
            // The payload size must match too, since the new bytes overwrite the old ones in
            // place. A merge leaves count, added and seq alone and gives no wake-up, as the item
            // is already queued.
            if (name && ev->name && strcmp(name, ev->name) == 0 && ev->format && fmt &&
                strcmp(fmt, ev->format) == 0 && u32_at(b, off + kDataSize) == data_size) {
                if (data_size) {
                    memcpy(b.buf + off + u32_at(b, off + kDataOffset), ev->data, data_size);
                }
                return 0;
            }
        }
    }

    uint32_t s = eq_item_size(data_size);
    // The extra 32 bytes keep room behind the item for the header of a null item, so the tail can
    // still be closed at the next wrap.
    uint32_t need = s + 32;
    if (s > written(q).size) {
        if (eq_grow(q, need, &notes) != 0) {
            notes.add(0, "Massive Event! Dropping [%s] %d > %d", ev->name, static_cast<int>(s),
                      static_cast<int>(written(q).size));
            return -1;
        }
    }
    {
        eq_buffer& b = written(q);
        // Closes the tail with a null item and restarts at 0. With size 1024, read 200, write 960
        // and a need of 80, only 64 bytes are left: a 64-byte null item goes to 960 and 199 bytes
        // open up at the front. With read at 0 this is ruled out, as write would then equal read
        // and the queued items would seem gone.
        if (need > contiguous_free(b) && b.read != 0 && b.write >= b.read) {
            put_u32(b, b.write + kSize, b.size - b.write);
            put_str(b, b.write + kName, nullptr);
            b.write = 0;
        }
    }
    if (need > contiguous_free(written(q))) {
        if (eq_grow(q, need, &notes) != 0 || s > contiguous_free(written(q))) {
            notes.add(0, "Event buffer full, dropping [%s]", ev->name);
            return -1;
        }
    }
    eq_buffer& b = written(q);
    uint32_t pad = b.size - (b.write + s);
    if (b.write + s > b.size)
        pad = 0;  // cannot happen: s fits the contiguous space
    if (pad >= 32) {
        pad = 0;
    } else if (b.read == 0) {
        notes.add(0, "Event buffer full (with padding), dropping [%s]", ev->name);
        return -1;
    }
    uint32_t off = b.write;
    uint32_t item = s + pad;
    put_u32(b, off + kSize, item);
    put_u32(b, off + kDataSize, data_size);
    // The strings interned here are given back by release_item, on pop or in eq_free.
    put_str(b, off + kName, hm_str_get(nullptr, ev->name));
    put_str(b, off + kTarget, hm_str_get(nullptr, ev->target));
    put_str(b, off + kFormat, hm_str_get(nullptr, ev->format));
    if (data_size) {
        put_u32(b, off + kDataOffset, HM_EQ_HEADER_DATA);
        put_u32(b, off + kDataOffset + 4, 0);
        memcpy(b.buf + off + HM_EQ_HEADER_DATA, ev->data, data_size);
    }
    b.last = off;
    b.write = (off + item) % b.size;
    ++q->count;
    ++q->added;
    if (seq)
        *seq = q->added;
    // Unlocking first lets the woken reader take the mutex without waiting for this thread.
    lock.unlock();
    semGive(q->wake);
    return 1;
}

// A null item is handed out too, with a null name and the result 0. The caller must pop it like
// any other, or the next call yields it again.
int get_event_from_eq(hm_event_queue* q, _hm_event* ev) {
    eq_notes notes;
    std::unique_lock<std::mutex> lock(q->mutex);
    notes.app = q->active.app;
    for (;;) {
        if (q->active.read != q->active.write)
            break;
        // The active buffer can be empty while items are pending, for instance when an event
        // larger than the whole empty ring made it grow.
        if (q->has_pending) {
            maybe_switch(q, &notes);
            continue;
        }
        // Looked at only when both buffers are empty, so events queued before the termination are
        // still delivered.
        if (q->terminated)
            return -1;
        lock.unlock();
        // Waited on without a time-out, and deleted only with the queue after its reader has
        // ended: a take ends with a give, and the queue's state is read again either way.
        (void)semTake(q->wake, WAIT_FOREVER);
        lock.lock();
    }
    eq_buffer& b = q->active;
    uint32_t off = b.read;
    ev->name = str_at(b, off + kName);
    if (ev->name) {
        ev->target = str_at(b, off + kTarget);
        ev->format = str_at(b, off + kFormat);
        ev->size = u32_at(b, off + kDataSize);
        ev->data = ev->size ? b.buf + off + u32_at(b, off + kDataOffset) : nullptr;
    } else {
        ev->target = ev->format = nullptr;
        ev->size = 0;
        ev->data = nullptr;
    }
    ev->reserved = 0;
    q->taken = off;
    return 0;
}

void pop_event_from_eq(hm_event_queue* q) {
    eq_notes notes;
    std::lock_guard<std::mutex> lock(q->mutex);
    notes.app = q->active.app;
    eq_buffer& b = q->active;
    if (b.read == b.write)
        return;
    uint32_t off = b.read;
    release_item(b, off, q);
    if (b.last == off)
        b.last = kNone;  // a consumed item can no longer take a merge
    // A null item reaches exactly to the end of the buffer, so the modulo takes read to 0: 960 +
    // 64 in a buffer of 1024. This must precede maybe_switch, which may free the buffer.
    b.read = (off + u32_at(b, off + kSize)) % b.size;
    q->taken = kNone;
    maybe_switch(q, &notes);
}

int32_t get_event_count(hm_event_queue* q) {
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->count;
}

void eq_terminate(hm_event_queue* q) {
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->terminated = true;
    }
    // Given after the flag is set, so a waiting reader wakes, goes round its loop and finds the
    // queue terminated.
    semGive(q->wake);
}

// Takes no mutex: the reader must have ended and no thread may add any more. Unread items in both
// buffers are walked to give back their interned strings.
void eq_free(hm_event_queue* q) {
    if (!q)
        return;
    for (eq_buffer* b : {&q->active, &q->pending}) {
        if (!b->buf)
            continue;
        while (b->read != b->write) {
            release_item(*b, b->read, q);
            b->read = (b->read + u32_at(*b, b->read + kSize)) % b->size;
        }
        free(b->buf);
    }
    semDelete(q->wake);
    delete q;
}

uint32_t eq_buffer_size(hm_event_queue* q, bool pending) {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (pending)
        return q->has_pending ? q->pending.size : 0;
    return q->active.size;
}
