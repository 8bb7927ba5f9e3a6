// Binary, counting and mutex semaphores, in-process and named (POSIX named semaphores).
#include <fcntl.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_kernel.h"

using namespace rtosk;

struct RtosSem : ObjHeader {
    RtosSem() : ObjHeader(ObjType::Sem) {}
    ~RtosSem() override {
        if (psem) {
            sem_close(psem);
        }
    }
    void waitersChanged() override {
        if (kind == SEM_TYPE_MUTEX && owner) {
            updateInheritedPriority(owner);
        }
    }
    int kind = SEM_TYPE_BINARY;
    int options = 0;
    int count = 0;
    RtosTask* owner = nullptr;
    int recursion = 0;
    WaitList waiters;
    // Named semaphores.
    sem_t* psem = nullptr;
    std::atomic<bool (*)(uint64_t)> pacer{nullptr};
};

namespace {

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

// Hands a free mutex to its first waiter (lock held).
void mutexPass(RtosSem* m) {
    m->owner = nullptr;
    m->recursion = 0;
    if (RtosTask* t = m->waiters.front()) {
        m->waiters.remove(t);
        m->owner = t;
        m->recursion = 1;
        t->ownedMutexes.push_back(m);
        wakeTask(t, Wake::Ok);
        updateInheritedPriority(t);
    }
}

void mutexDisown(RtosSem* m, RtosTask* owner) {
    auto& v = owner->ownedMutexes;
    v.erase(std::remove(v.begin(), v.end(), m), v.end());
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

namespace rtosk {

int mutexWaiterPriority(const RtosTask* t) {
    int p = 256;
    for (const RtosSem* m : t->ownedMutexes) {
        for (const RtosTask* w : m->waiters.tasks) {
            p = std::min(p, w->effPriority);
        }
    }
    return p;
}

void releaseOwnedMutexes(RtosTask* t) {
    std::vector<RtosSem*> owned;
    owned.swap(t->ownedMutexes);
    for (RtosSem* m : owned) {
        mutexPass(m);
    }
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
    return create(SEM_TYPE_MUTEX, options, 1);
}

STATUS semTake(SEM_ID s, int timeout) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    RtosTask* me = selfLocked();
    if (s->psem) {
        return namedTake(lk, s, me, timeout);
    }
    if (s->kind == SEM_TYPE_MUTEX) {
        if (s->owner == me) {
            s->recursion++;
            return OK;
        }
        if (!s->owner) {
            s->owner = me;
            s->recursion = 1;
            me->ownedMutexes.push_back(s);
            return OK;
        }
    } else if (s->count > 0) {
        s->count--;
        return OK;
    }
    return waitOn(lk, s, s->waiters, me, timeout);
}

STATUS semGive(SEM_ID s) {
    Lock lk(kernelLock());
    if (!objValid(s, ObjType::Sem)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (s->psem) {
        return namedGive(s);
    }
    if (s->kind == SEM_TYPE_MUTEX) {
        RtosTask* me = selfLocked();
        if (s->owner != me) {
            return fail(S_semLib_INVALID_OPERATION);
        }
        if (--s->recursion > 0) {
            return OK;
        }
        mutexDisown(s, me);
        mutexPass(s);
        updateInheritedPriority(me);
        return OK;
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
            if (s->owner) {
                mutexDisown(s, s->owner);
                updateInheritedPriority(s->owner);
                s->owner = nullptr;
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
        c = s->owner ? 0 : 1;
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
        [&](int flags) { return sem_open(host.c_str(), flags, 0660, value); },
        [](sem_t* p) { return p != SEM_FAILED; });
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
