// Video-memory heap over a host arena (first fit, blocks aligned to 16 bytes, neighbours merged
// on free). The unit's fixed base address has no meaning in the host process; the arena is
// reserved anywhere and its pages are only touched when used.
#include <sys/mman.h>

#include <iterator>
#include <map>
#include <mutex>

#include "platform/gfx/dave2d.h"

namespace {

// Hands out blocks of one mmap arena and keeps all bookkeeping outside it, in two maps keyed by
// offset, so writes into a block cannot damage the heap's lists. Allocation moves a range from
// g_free to g_used, and freeing moves it back and joins it with its neighbours. Every public
// function holds g_lock, and g_freeBytes always equals the sum of the lengths in g_free.
constexpr size_t kAlign = 16;

std::mutex g_lock;
unsigned char* g_arena = nullptr;
size_t g_size = 0;
std::map<size_t, size_t> g_free;  // offset -> length
struct Used {
    size_t len;        // rounded
    size_t requested;  // as asked
};
std::map<size_t, Used> g_used;
size_t g_freeBytes = 0;

// Expects g_lock to be held. Unmapping ends the life of all blocks, so pointers from before a new
// initialisation must not be used again.
void release() {
    if (g_arena != nullptr) {
        munmap(g_arena, g_size);
    }
    g_arena = nullptr;
    g_size = 0;
    g_free.clear();
    g_used.clear();
    g_freeBytes = 0;
}

}  // namespace

int d0_initheapmanager(uintptr_t /*base*/, size_t size, int /*flags*/) {
    std::lock_guard<std::mutex> g(g_lock);
    release();
    size &= ~(kAlign - 1);
    if (size == 0) {
        return 0;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        return 0;
    }
    g_arena = static_cast<unsigned char*>(p);
    g_size = size;
    g_free[0] = size;
    g_freeBytes = size;
    return 1;
}

void d0_exitheapmanager() {
    std::lock_guard<std::mutex> g(g_lock);
    release();
}

void* d0_allocvidmem(size_t size) {
    if (size == 0) {
        // A zero request becomes one byte, so no live block reports size 0, the value
        // d0_vidmemsize keeps for pointers it does not know.
        size = 1;
    }
    // The limit also keeps the rounding below from overflowing. A request of 20 takes 32 bytes.
    if (size > (size_t{1} << 40)) {
        return nullptr;
    }
    const size_t len = (size + kAlign - 1) & ~(kAlign - 1);
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_free.begin(); it != g_free.end(); ++it) {
        if (it->second >= len) {
            const size_t off = it->first;
            const size_t rest = it->second - len;
            g_free.erase(it);
            if (rest > 0) {
                g_free[off + len] = rest;
            }
            g_used[off] = Used{len, size};
            g_freeBytes -= len;
            return g_arena + off;
        }
    }
    return nullptr;
}

size_t d0_vidmemsize(void* block) {
    std::lock_guard<std::mutex> g(g_lock);
    if (block == nullptr || g_arena == nullptr) {
        return 0;
    }
    const unsigned char* p = static_cast<unsigned char*>(block);
    if (p < g_arena || p >= g_arena + g_size) {
        return 0;
    }
    // Only the exact start of a block is found; a pointer into its middle gives 0.
    auto it = g_used.find(static_cast<size_t>(p - g_arena));
    return it == g_used.end() ? 0 : it->second.requested;
}

void d0_freevidmem(void* block) {
    std::lock_guard<std::mutex> g(g_lock);
    if (block == nullptr || g_arena == nullptr) {
        return;
    }
    unsigned char* p = static_cast<unsigned char*>(block);
    if (p < g_arena || p >= g_arena + g_size) {
        return;
    }
    auto it = g_used.find(static_cast<size_t>(p - g_arena));
    if (it == g_used.end()) {
        return;  // double free or foreign pointer: ignored
    }
    size_t off = it->first;
    size_t len = it->second.len;
    g_used.erase(it);
    g_freeBytes += len;
    // The ordered map yields both neighbours. Freeing 16 bytes at 32 between free ranges 0..31 and
    // 48..111 first absorbs the upper one (length 80), then extends the lower one to 112, so no
    // two free ranges ever touch.
    auto next = g_free.lower_bound(off);
    if (next != g_free.end() && off + len == next->first) {
        len += next->second;
        next = g_free.erase(next);
    }
    if (next != g_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += len;
            return;
        }
    }
    g_free[off] = len;
}

size_t d0_vidmemfree() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_freeBytes;
}
