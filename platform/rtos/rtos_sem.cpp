// Binary, counting and mutex semaphores, in-process and named (POSIX named semaphores).
//
// A mutex is taken and given without the layer lock while no task waits for it: its owner word
// holds the owning task, set and cleared by compare-and-swap. A task that finds it owned sets
// the word's waiter bit under the layer lock and blocks there; with the bit set the owner's give
// fails its swap and hands the mutex over under the lock. The bit changes only under the lock,
// so the word of a mutex with waiters is stable while the lock is held.
//
// Mutexes live in slabs that are never freed, so the lock-free path can look at any id it is
// given: an address inside a slab is a mutex slot (live or free), anything else goes to the
// checked path under the lock.
#include <fcntl.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_kernel.h"

using namespace rtosk;

namespace {

constexpr uintptr_t kWaitersBit = 1;
constexpr uintptr_t kFreeSlot = 2;  // a slot that is not a live mutex; no task matches it

}  // namespace

struct RtosSem : ObjHeader {
    RtosSem() : ObjHeader(ObjType::Sem) {}
    ~RtosSem() override {
        if (psem) {
            sem_close(psem);
        }
    }
    void waitersChanged() override;
    void destroy() override;
    int kind = SEM_TYPE_BINARY;
    int options = 0;
    int count = 0;
    WaitList waiters;
    // Mutexes: the owner (task address, kWaitersBit while tasks wait) and the recursion depth,
    // which only the owner changes.
    std::atomic<uintptr_t> ownerWord{kFreeSlot};
    std::atomic<int> recursion{0};
    bool pooled = false;
    RtosSem* nextFree = nullptr;       // free slots (lock held)
    RtosSem* contendedNext = nullptr;  // mutexes with waiters (lock held)
    RtosSem* contendedPrev = nullptr;
    bool contended = false;
    // Named semaphores.
    sem_t* psem = nullptr;
    std::atomic<bool (*)(uint64_t)> pacer{nullptr};
};

namespace {

// ---- Mutex slabs ----------------------------------------------------------------------------
constexpr int kSlabSlots = 256;
constexpr int kMaxSlabs = 1024;
constexpr uintptr_t kSlabBytes = kSlabSlots * sizeof(RtosSem);

struct MutexPool {
    std::atomic<RtosSem*> slabs[kMaxSlabs] = {};
    std::atomic<int> slabCount{0};
    RtosSem* freeList = nullptr;   // lock held
    RtosSem* contended = nullptr;  // lock held
};
constinit MutexPool g_pool;

// True for any address of a mutex slot, live or free.
inline bool inPool(const RtosSem* s) {
    const int n = g_pool.slabCount.load(std::memory_order_acquire);
    const auto p = reinterpret_cast<uintptr_t>(s);
    for (int i = 0; i < n; ++i) {
        const uintptr_t d =
            p - reinterpret_cast<uintptr_t>(g_pool.slabs[i].load(std::memory_order_relaxed));
        if (d < kSlabBytes) {
            return d % sizeof(RtosSem) == 0;
        }
    }
    return false;
}

inline RtosTask* ownerOf(uintptr_t word) {
    return word == kFreeSlot ? nullptr : reinterpret_cast<RtosTask*>(word & ~kWaitersBit);
}

inline uintptr_t wordOf(const RtosTask* t) {
    return reinterpret_cast<uintptr_t>(t);
}

// A free slot (lock held), a new slab when all are in use; nullptr when the slabs are used up.
RtosSem* slotTake() {
    if (!g_pool.freeList) {
        const int n = g_pool.slabCount.load(std::memory_order_relaxed);
        if (n == kMaxSlabs) {
            return nullptr;
        }
        auto* slab = new RtosSem[kSlabSlots];
        for (int i = kSlabSlots - 1; i >= 0; --i) {
            slab[i].pooled = true;
            slab[i].nextFree = g_pool.freeList;
            g_pool.freeList = &slab[i];
        }
        g_pool.slabs[n].store(slab, std::memory_order_relaxed);
        g_pool.slabCount.store(n + 1, std::memory_order_release);
    }
    RtosSem* m = g_pool.freeList;
    g_pool.freeList = m->nextFree;
    m->nextFree = nullptr;
    return m;
}

template <class Fn>
void forEachSlot(Fn&& fn) {
    const int n = g_pool.slabCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        RtosSem* slab = g_pool.slabs[i].load(std::memory_order_relaxed);
        for (int k = 0; k < kSlabSlots; ++k) {
            fn(&slab[k]);
        }
    }
}

void contendedLink(RtosSem* m) {
    if (m->contended) {
        return;
    }
    m->contended = true;
    m->contendedPrev = nullptr;
    m->contendedNext = g_pool.contended;
    if (g_pool.contended) {
        g_pool.contended->contendedPrev = m;
    }
    g_pool.contended = m;
}

void contendedUnlink(RtosSem* m) {
    if (!m->contended) {
        return;
    }
    m->contended = false;
    (m->contendedPrev ? m->contendedPrev->contendedNext : g_pool.contended) = m->contendedNext;
    if (m->contendedNext) {
        m->contendedNext->contendedPrev = m->contendedPrev;
    }
    m->contendedNext = m->contendedPrev = nullptr;
}

SEM_ID create(int kind, int options, int count) {
    auto* s = new RtosSem;
    s->kind = kind;
    s->options = options;
    s->count = count;
    s->waiters.priorityOrder = (options & SEM_Q_PRIORITY) != 0;
    Lock lk(kernelLock());
    objRegister(s);
    return s;
}

// Hands a mutex its owner gives up to its first waiter, or frees it (lock held).
void mutexPass(RtosSem* m) {
    RtosTask* t = m->waiters.front();
    if (!t) {
        contendedUnlink(m);
        m->ownerWord.store(0, std::memory_order_release);
        return;
    }
    m->waiters.remove(t);
    m->recursion.store(1, std::memory_order_relaxed);
    m->ownerWord.store(wordOf(t) | (m->waiters.empty() ? 0 : kWaitersBit),
                       std::memory_order_release);
    if (m->waiters.empty()) {
        contendedUnlink(m);
    }
    wakeTask(t, Wake::Ok);
    updateInheritedPriority(t);
}

// Take of a mutex that the lock-free path did not get (lock held).
STATUS mutexTake(Lock& lk, RtosSem* m, RtosTask* me, int timeout) {
    uintptr_t w = m->ownerWord.load(std::memory_order_relaxed);
    for (;;) {
        if (w == 0) {
            if (m->ownerWord.compare_exchange_weak(w, wordOf(me), std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
                m->recursion.store(1, std::memory_order_relaxed);
                return OK;
            }
            continue;
        }
        if (ownerOf(w) == me) {
            m->recursion.store(m->recursion.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            return OK;
        }
        if (timeout == NO_WAIT) {
            return fail(S_objLib_OBJ_UNAVAILABLE);
        }
        // From here on the owner gives through the lock and finds this task waiting.
        if ((w & kWaitersBit) ||
            m->ownerWord.compare_exchange_weak(w, w | kWaitersBit, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            break;
        }
    }
    return waitOn(lk, m, m->waiters, me, timeout);
}

STATUS mutexGive(RtosSem* m, RtosTask* me) {
    if (ownerOf(m->ownerWord.load(std::memory_order_relaxed)) != me) {
        return fail(S_semLib_INVALID_OPERATION);
    }
    const int depth = m->recursion.load(std::memory_order_relaxed);
    if (depth > 1) {
        m->recursion.store(depth - 1, std::memory_order_relaxed);
        return OK;
    }
    mutexPass(m);
    updateInheritedPriority(me);
    return OK;
}

STATUS namedTake(Lock& lk, RtosSem* s, RtosTask* me, int timeout) {
    if (sem_trywait(s->psem) == 0) {
        return OK;
    }
    if (errno != EAGAIN) {
        return fail(errno);
    }
    sem_t* psem = s->psem;
    return namedWait(lk, s, s->waiters, me, timeout, [s, psem](uint64_t ns) {
        // A paced semaphore is given from the waiter's own thread when its time has come.
        bool (*pace)(uint64_t) = s->pacer.load(std::memory_order_acquire);
        if (pace != nullptr && ns > 0 && !virtualMode() && pace(ns)) {
            return sem_trywait(psem) == 0 ? 0 : ETIMEDOUT;
        }
        timespec abs = hostAbsAfter(CLOCK_MONOTONIC, ns);
        return sem_clockwait(psem, CLOCK_MONOTONIC, &abs) == 0 ? 0 : errno;
    });
}

STATUS namedGive(RtosSem* s) {
    if (s->kind == SEM_TYPE_BINARY) {
        int v = 0;
        if (sem_getvalue(s->psem, &v) == 0 && v >= 1) {
            return OK;  // a binary semaphore stays full
        }
    }
    namedNotify(s->waiters);
    if (sem_post(s->psem) != 0) {
        return fail(errno);
    }
    return OK;
}

}  // namespace

void RtosSem::waitersChanged() {
    if (kind != SEM_TYPE_MUTEX) {
        return;
    }
    const uintptr_t w = ownerWord.load(std::memory_order_relaxed);
    if (waiters.empty()) {
        contendedUnlink(this);
        if (w & kWaitersBit) {
            ownerWord.store(w & ~kWaitersBit, std::memory_order_release);
        }
    } else {
        contendedLink(this);
    }
    if (RtosTask* owner = ownerOf(w)) {
        updateInheritedPriority(owner);
    }
}

void RtosSem::destroy() {
    if (!pooled) {
        delete this;
        return;
    }
    // Back to the free slots; the slot keeps kFreeSlot, so a stale id fails its checks.
    waiters.tasks.clear();
    nextFree = g_pool.freeList;
    g_pool.freeList = this;
}

namespace rtosk {

int mutexWaiterPriority(const RtosTask* t) {
    int p = 256;
    for (const RtosSem* m = g_pool.contended; m; m = m->contendedNext) {
        if (ownerOf(m->ownerWord.load(std::memory_order_relaxed)) == t) {
            for (const RtosTask* w : m->waiters.tasks) {
                p = std::min(p, w->effPriority);
            }
        }
    }
    return p;
}

void releaseOwnedMutexes(RtosTask* t) {
    forEachSlot([t](RtosSem* m) {
        const uintptr_t w = m->ownerWord.load(std::memory_order_relaxed);
        if (w != 0 && ownerOf(w) == t) {
            mutexPass(m);
        }
    });
    t->effPriority = t->priority;
}

}  // namespace rtosk

SEM_ID semBCreate(int options, int initialFull) {
    return create(SEM_TYPE_BINARY, options, initialFull ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount) {
    if (initialCount < 0) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    return create(SEM_TYPE_COUNTING, options, initialCount);
}

SEM_ID semMCreate(int options) {
    Lock lk(kernelLock());
    RtosSem* m = slotTake();
    if (!m) {
        fail(S_rtosLib_NO_RESOURCES);
        return nullptr;
    }
    m->kind = SEM_TYPE_MUTEX;
    m->options = options;
    m->waiters.priorityOrder = (options & SEM_Q_PRIORITY) != 0;
    m->recursion.store(0, std::memory_order_relaxed);
    m->dead = false;
    m->inflight = 0;
    objRegister(m);
    m->ownerWord.store(0, std::memory_order_release);
    return m;
}

void semLockFailed(SEM_ID sem, int err) {
    // Several tasks may find the same semaphore gone at once: the first one's line says it all.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        const char* task = taskName(taskIdSelf());
        std::fprintf(
            stderr,
            "rtos: task %s could not lock semaphore 0x%" PRIxPTR " (%s): the process ends\n",
            task != nullptr ? task : "?", reinterpret_cast<uintptr_t>(sem), rtosErrText(err));
        std::fflush(stderr);
    }
    std::abort();
}

STATUS semTake(SEM_ID s, int timeout) {
    // Lock-free: a free mutex, or one the caller owns already.
    if (RtosTask* me = t_self; me && inPool(s)) {
        uintptr_t w = s->ownerWord.load(std::memory_order_relaxed);
        if (w == 0 && s->ownerWord.compare_exchange_strong(w, wordOf(me), std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
            s->recursion.store(1, std::memory_order_relaxed);
            return OK;
        }
        if (ownerOf(w) == me) {
            s->recursion.store(s->recursion.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            return OK;
        }
    }
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    RtosTask* me = selfLocked();
    if (s->psem) {
        return namedTake(lk, s, me, timeout);
    }
    if (s->kind == SEM_TYPE_MUTEX) {
        return mutexTake(lk, s, me, timeout);
    }
    if (s->count > 0) {
        s->count--;
        return OK;
    }
    return waitOn(lk, s, s->waiters, me, timeout);
}

STATUS semGive(SEM_ID s) {
    // Lock-free: a recursive give, or the last give of a mutex nobody waits for.
    if (RtosTask* me = t_self; me && inPool(s)) {
        uintptr_t w = s->ownerWord.load(std::memory_order_relaxed);
        if (ownerOf(w) == me) {
            const int depth = s->recursion.load(std::memory_order_relaxed);
            if (depth > 1) {
                s->recursion.store(depth - 1, std::memory_order_relaxed);
                return OK;
            }
            if (w == wordOf(me) &&
                s->ownerWord.compare_exchange_strong(w, 0, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
                return OK;
            }
        }
    }
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (s->psem) {
        return namedGive(s);
    }
    if (s->kind == SEM_TYPE_MUTEX) {
        return mutexGive(s, selfLocked());
    }
    if (RtosTask* t = s->waiters.front()) {
        s->waiters.remove(t);
        wakeTaskUnlocking(lk, t, Wake::Ok);
        return OK;
    }
    if (s->kind == SEM_TYPE_BINARY) {
        s->count = 1;
    } else if (s->count == INT_MAX) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    } else {
        s->count++;
    }
    return OK;
}

STATUS semFlush(SEM_ID s) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (s->kind == SEM_TYPE_MUTEX || s->psem) {
        return fail(S_semLib_INVALID_OPERATION);
    }
    wakeAll(s->waiters, Wake::Ok);
    return OK;
}

STATUS semDelete(SEM_ID s) {
    {
        Lock lk(kernelLock());
        if (!objValid(s, ObjType::Sem)) {
            return fail(S_objLib_OBJ_ID_ERROR);
        }
        if (!s->psem) {
            wakeAll(s->waiters, Wake::Deleted);
            if (s->kind == SEM_TYPE_MUTEX) {
                contendedUnlink(s);
                const uintptr_t w = s->ownerWord.exchange(kFreeSlot, std::memory_order_acq_rel);
                if (RtosTask* owner = ownerOf(w)) {
                    updateInheritedPriority(owner);
                }
            }
            objUnregister(s);
            return OK;
        }
    }
    return semClose(s);
}

STATUS semInfoGet(SEM_ID s, int* count, int* pendedTasks) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    int c = s->count;
    if (s->kind == SEM_TYPE_MUTEX) {
        c = s->ownerWord.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    } else if (s->psem) {
        sem_getvalue(s->psem, &c);
    }
    if (count) {
        *count = c;
    }
    if (pendedTasks) {
        *pendedTasks = s->waiters.size();
    }
    return OK;
}

SEM_ID semOpen(const char* name, int type, int initial, int options, int mode) {
    if (!name || !*name || (type != SEM_TYPE_BINARY && type != SEM_TYPE_COUNTING) || initial < 0) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    std::string host = rtosHostName(name);
    Lock lk(kernelLock());
    bool clash;
    if (ObjHeader* o = namedFind(ObjType::Sem, host, mode, &clash)) {
        return static_cast<RtosSem*>(o);
    }
    if (clash) {
        return nullptr;
    }
    unsigned value =
        static_cast<unsigned>(type == SEM_TYPE_BINARY ? std::min(initial, 1) : initial);
    bool created = false;
    sem_t* ps = namedHostOpen(
        namedOpenFlags(mode), &created,
        [&](int flags) { return sem_open(host.c_str(), flags, 0600, value); },
        [](sem_t* p) { return p != SEM_FAILED; });
    if (ps != SEM_FAILED && !created && !namedOwnerOk("sem", host, -1)) {
        sem_close(ps);
        ps = SEM_FAILED;
    }
    if (ps == SEM_FAILED) {
        namedOpenFailed(errno);
        return nullptr;
    }
    if (created) {
        namedLogCreated("sem", host);
    }
    auto* s = new RtosSem;
    s->kind = type;
    s->options = options;
    s->psem = ps;
    s->waiters.priorityOrder = (options & SEM_Q_PRIORITY) != 0;
    namedAdd(s, host);
    return s;
}

STATUS semClose(SEM_ID s) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem) || !s->psem) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (namedCloseLast(s)) {
        wakeAll(s->waiters, Wake::Deleted);
        objUnregister(s);  // closes the host semaphore once no task waits on it
    }
    return OK;
}

STATUS semGiveFull(SEM_ID s, bool* wasFull) {
    if (wasFull) {
        *wasFull = false;
    }
    {
        Lock lk(kernelLock());
        if (!objValid(s, ObjType::Sem)) {
            return fail(S_objLib_OBJ_ID_ERROR);
        }
        if (s->kind == SEM_TYPE_BINARY && s->psem) {
            int v = 0;
            const bool full = sem_getvalue(s->psem, &v) == 0 && v >= 1;
            if (wasFull) {
                *wasFull = full;
            }
            return full ? OK : namedGive(s);
        }
        if (s->kind == SEM_TYPE_BINARY && s->count > 0) {
            // Full, so nobody waits: the give changes nothing.
            if (wasFull) {
                *wasFull = true;
            }
            return OK;
        }
    }
    return semGive(s);
}

STATUS semPacerSet(SEM_ID s, bool (*pace)(uint64_t)) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem) || !s->psem) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    s->pacer.store(pace, std::memory_order_release);
    return OK;
}

STATUS semUnlink(const char* name) {
    if (!name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    if (sem_unlink(rtosHostName(name).c_str()) != 0) {
        return fail(errno == ENOENT ? S_objLib_OBJ_NOT_FOUND : errno);
    }
    return OK;
}
