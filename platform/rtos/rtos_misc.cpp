// Task events, timers, pipes, the print sink and heap statistics.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_kernel.h"

using namespace rtosk;

// Provides task event flags, software timers, named pipes, a replaceable output sink and heap
// figures on top of the layer's kernel. Events and timers share the layer lock: a sender or
// starter changes state under it and wakes the blocked task, which then rechecks that state. One
// service task runs the timer routines one after another, so a slow routine delays the other
// timers. Pipes map descriptors to devices, each backed by a message queue, under a lock of their
// own. Printed text goes to the installed sink function or, without one, to standard output.
struct RtosTimer : ObjHeader {
    RtosTimer() : ObjHeader(ObjType::Timer) {}
    void (*routine)(TIMER_ID, void*) = nullptr;
    void* arg = nullptr;
    bool armed = false;
    uint64_t dueNs = 0;
    uint64_t intervalNs = 0;
};

namespace rtosk {

timespec hostAbsAfter(clockid_t clock, uint64_t ns) {
    timespec ts{};
    clock_gettime(clock, &ts);
    // Adding to the nanosecond part in 64 bits first lets the carry move into the seconds:
    // 900000000 + 300000000 gives one more second and 200000000 ns, keeping tv_nsec below one
    // second as timed waits require.
    uint64_t total = static_cast<uint64_t>(ts.tv_nsec) + ns;
    ts.tv_sec += static_cast<time_t>(total / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(total % 1000000000ULL);
    return ts;
}

void layerWarn(const char* text) {
    rtp_write(text, strlen(text));
}

}  // namespace rtosk

// ---------------------------------------------------------------------------------------------
// Task events
// ---------------------------------------------------------------------------------------------
namespace {

// With wanted 0x5 and only 0x4 pending, EVENTS_WAIT_ANY is satisfied, while the default, which
// needs every wanted bit, is not.
bool eventsSatisfied(const RtosTask* t, uint32_t wanted, uint8_t options) {
    uint32_t have = t->events & wanted;
    return (options & EVENTS_WAIT_ANY) ? have != 0 : have == wanted;
}

}  // namespace

STATUS eventSend(TASK_ID tid, uint32_t events) {
    Lock lk(kernelLock());
    if (!taskValid(tid)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // Events accumulate as bits even when the task is not waiting, so a later eventReceive finds
    // them; sending the same bit twice before a receive counts once.
    tid->events |= events;
    // A task that already has a wake reason is left alone, so a pending time-out or delete is not
    // overwritten. The bits stay set here; the receiver clears them itself.
    if (tid->blocked && tid->wake == Wake::None && tid->eventsWanted &&
        eventsSatisfied(tid, tid->eventsWanted, tid->eventsOptions)) {
        wakeTask(tid, Wake::Ok);
    }
    return OK;
}

STATUS eventReceive(uint32_t events, uint8_t options, int timeout, uint32_t* received) {
    Lock lk(kernelLock());
    RtosTask* me = selfLocked();
    if (received) {
        *received = 0;
    }
    // Asking for no events is a peek: it reports the pending bits, clears none and does not block.
    if (events == 0) {
        if (received) {
            *received = me->events;
        }
        return OK;
    }
    if (!eventsSatisfied(me, events, options)) {
        if (timeout == NO_WAIT) {
            return fail(S_objLib_OBJ_UNAVAILABLE);
        }
        if (me->killRequested) {
            return killed(lk);
        }
        // What the task waits for is stored before block() gives up the lock, so eventSend can
        // judge on the task's behalf whether to wake it.
        me->eventsWanted = events;
        me->eventsOptions = options;
        Wake w = block(lk, me, deadlineFromTicks(timeout));
        // Cleared after the wait, because a nonzero eventsWanted would let eventSend wake this
        // task out of some later, unrelated wait.
        me->eventsWanted = 0;
        me->wake = Wake::None;
        if (w == Wake::Kill) {
            return killed(lk);
        }
        if (w != Wake::Ok) {
            return fail(S_objLib_OBJ_TIMEOUT);
        }
    }
    // Only requested bits are consumed. With 0x7 wanted under EVENTS_WAIT_ANY and 0xD pending, the
    // caller gets 0x5 and 0x8 stays for a later call.
    uint32_t got = me->events & events;
    me->events &= ~got;
    if (received) {
        *received = got;
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------------------
namespace {

struct TimerState {
    std::vector<RtosTimer*> timers;
    RtosTask* task = nullptr;
};

TimerState& timerState() {
    // Allocated once and not destroyed, so the timer task can keep using it while the process runs
    // its static destructors.
    static auto* s = new TimerState;
    return *s;
}

// Each pass rescans the timers with a fresh clock reading and runs at most one routine, the
// earliest due. With none due it sleeps until the nearest expiry, or without a deadline when no
// timer is armed.
void timerService() {
    TimerState& ts = timerState();
    Lock lk(kernelLock());
    RtosTask* me = selfLocked();
    for (;;) {
        uint64_t now = nowNsLocked();
        RtosTimer* due = nullptr;
        uint64_t next = kNoDeadline;
        for (RtosTimer* t : ts.timers) {
            if (!t->armed) {
                continue;
            }
            if (t->dueNs <= now && (!due || t->dueNs < due->dueNs)) {
                due = t;
            }
            next = std::min(next, t->dueNs);
        }
        if (!due) {
            block(lk, me, next);
            me->wake = Wake::None;
            continue;
        }
        if (due->intervalNs) {
            // The next expiry counts from the previous due time rather than from now, so service
            // delays do not add up as drift.
            due->dueNs += due->intervalNs;
            if (due->dueNs <= now) {
                // Fell behind (host stalled): resume on the period grid without a burst.
                uint64_t behind = now - due->dueNs;
                // With period 10, due time 100 and now 135, the line above gives 110; behind is
                // 25, so 3 more periods are added and the next expiry is 140. The missed expiries
                // collapse into the single call below.
                due->dueNs += (behind / due->intervalNs + 1) * due->intervalNs;
            }
        } else {
            due->armed = false;
        }
        auto routine = due->routine;
        void* arg = due->arg;
        // The count keeps the timer alive while its routine runs unlocked, even if it is deleted
        // meanwhile; objRelease then frees a dead one. Dropping the lock lets the routine call the
        // timer functions, which take this non-recursive lock themselves.
        due->inflight++;
        lk.unlock();
        routine(due, arg);
        lk.lock();
        objRelease(due);
    }
}

}  // namespace

// The new timer is disarmed; its routine does not run until timerStartRt gives it an expiry. The
// service task is spawned on demand here.
TIMER_ID timerCreateRt(void (*routine)(TIMER_ID, void*), void* arg) {
    if (!routine) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    TimerState& ts = timerState();
    Lock lk(kernelLock());
    if (!ts.task) {
        lk.unlock();
        RtosTask* task = spawnInternal("tRtosTimer", 0, [] { timerService(); });
        lk.lock();
        if (!task) {
            fail(S_rtosLib_NO_RESOURCES);
            return nullptr;
        }
        ts.task = task;
    }
    auto* t = new RtosTimer;
    t->routine = routine;
    t->arg = arg;
    objRegister(t);
    ts.timers.push_back(t);
    return t;
}

STATUS timerStartRt(TIMER_ID t, uint32_t initialNs, uint32_t intervalNs) {
    Lock lk(kernelLock());
    if (!objValid(t, ObjType::Timer)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // A zero initial delay means one full interval before the first expiry; both zero disarms the
    // timer. A zero interval with a nonzero delay gives a single shot.
    uint64_t first = initialNs ? initialNs : intervalNs;
    t->armed = first != 0;
    t->dueNs = nowNsLocked() + first;
    t->intervalNs = intervalNs;
    // The service recomputes its next expiry whenever it wakes, so it needs a wake only when this
    // one falls before the time it sleeps until: a timer pushed later (a supervision re-armed
    // after every message) costs no task switch.
    RtosTask* task = timerState().task;
    if (task && task->blocked && task->wake == Wake::None && t->armed &&
        t->dueNs < task->deadlineNs) {
        wakeTask(task, Wake::Ok);
    }
    return OK;
}

STATUS timerCancelRt(TIMER_ID t) {
    Lock lk(kernelLock());
    if (!objValid(t, ObjType::Timer)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // The service is not woken: at the old expiry it finds this timer disarmed and goes back to
    // sleep. A routine already running is not waited for.
    t->armed = false;
    return OK;
}

STATUS timerDeleteRt(TIMER_ID t) {
    Lock lk(kernelLock());
    if (!objValid(t, ObjType::Timer)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    t->armed = false;
    auto& v = timerState().timers;
    // The timer leaves the scan list before objUnregister, which may free it at once; otherwise
    // the service would follow a dangling pointer.
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    objUnregister(t);
    return OK;
}

// ---------------------------------------------------------------------------------------------
// Pipes
// ---------------------------------------------------------------------------------------------
namespace {

constexpr int kMaxPipes = 32;
constexpr int kMaxPipeFds = 64;
constexpr int kPipeFdBase = 0x10000;  // never a host descriptor number

struct PipeDev {
    std::string name;
    // A null queue marks the slot as free.
    MSG_Q_ID q = nullptr;
    unsigned nBytes = 0;
};

struct PipeState {
    std::mutex lock;
    PipeDev devs[kMaxPipes];
    int fds[kMaxPipeFds];  // index into devs, -1 free
    PipeState() { std::fill(std::begin(fds), std::end(fds), -1); }
};

PipeState& pipes() {
    static auto* p = new PipeState;
    return *p;
}

// The queue of an open pipe descriptor, nullptr if none.
MSG_Q_ID pipeQueue(int fd, unsigned* nBytes) {
    PipeState& p = pipes();
    std::lock_guard<std::mutex> g(p.lock);
    int i = fd - kPipeFdBase;
    if (i < 0 || i >= kMaxPipeFds || p.fds[i] < 0) {
        return nullptr;
    }
    if (nBytes) {
        *nBytes = p.devs[p.fds[i]].nBytes;
    }
    return p.devs[p.fds[i]].q;
}

}  // namespace

STATUS pipeDevCreate(const char* name, int nMessages, int nBytes) {
    if (!name || !*name || nMessages <= 0 || nBytes <= 0) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    PipeState& p = pipes();
    std::lock_guard<std::mutex> g(p.lock);
    PipeDev* freeDev = nullptr;
    // The scan goes on after finding a free slot, since a pipe of the same name may sit further
    // along the table.
    for (PipeDev& d : p.devs) {
        if (d.q && d.name == name) {
            return fail(S_objLib_OBJ_NAME_CLASH);
        }
        if (!d.q && !freeDev) {
            freeDev = &d;
        }
    }
    if (!freeDev) {
        return fail(S_rtosLib_NO_RESOURCES);
    }
    MSG_Q_ID q = msgQCreate(nMessages, nBytes, MSG_Q_FIFO);
    if (!q) {
        return ERROR;
    }
    // The slot is filled in only once the queue exists, so a failed creation leaves it free.
    freeDev->name = name;
    freeDev->q = q;
    freeDev->nBytes = static_cast<unsigned>(nBytes);
    return OK;
}

STATUS pipeDevDelete(const char* name) {
    if (!name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    PipeState& p = pipes();
    std::lock_guard<std::mutex> g(p.lock);
    for (int i = 0; i < kMaxPipes; ++i) {
        PipeDev& d = p.devs[i];
        if (d.q && d.name == name) {
            msgQDelete(d.q);  // readers and writers wake with S_objLib_OBJ_DELETED
            d.q = nullptr;
            d.name.clear();
            // Descriptors of the deleted pipe are freed too; left in place, they would refer to
            // whichever pipe reuses this slot.
            for (int& fd : p.fds) {
                if (fd == i) {
                    fd = -1;
                }
            }
            return OK;
        }
    }
    return fail(S_objLib_OBJ_NOT_FOUND);
}

// Each open takes a descriptor of its own, so several may share one pipe and its queue.
int pipeOpen(const char* name) {
    if (!name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    PipeState& p = pipes();
    std::lock_guard<std::mutex> g(p.lock);
    for (int i = 0; i < kMaxPipes; ++i) {
        if (p.devs[i].q && p.devs[i].name == name) {
            for (int f = 0; f < kMaxPipeFds; ++f) {
                if (p.fds[f] < 0) {
                    p.fds[f] = i;
                    return kPipeFdBase + f;
                }
            }
            return fail(S_rtosLib_NO_RESOURCES);
        }
    }
    return fail(S_objLib_OBJ_NOT_FOUND);
}

ssize_t pipeWrite(int fd, const void* buf, size_t n) {
    unsigned max = 0;
    MSG_Q_ID q = pipeQueue(fd, &max);
    if (!q) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // Checked before the cast below, so a length too large for unsigned is refused rather than cut
    // short.
    if (n > max) {
        return fail(S_msgQLib_INVALID_MSG_LENGTH);
    }
    // Waits while the queue is full. pipeQueue has already given up the pipe lock, so a blocked
    // writer does not hold up opening, closing or deleting pipes.
    if (msgQSend(q, buf, static_cast<unsigned>(n), WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
        return ERROR;
    }
    return static_cast<ssize_t>(n);
}

ssize_t pipeRead(int fd, void* buf, size_t n, int timeoutTicks) {
    MSG_Q_ID q = pipeQueue(fd, nullptr);
    if (!q) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // Clamping keeps a huge buffer size from wrapping: 2^32 + 10 would otherwise become 10.
    return msgQReceive(q, buf, static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX)),
                       timeoutTicks);
}

STATUS pipeClose(int fd) {
    PipeState& p = pipes();
    std::lock_guard<std::mutex> g(p.lock);
    int i = fd - kPipeFdBase;
    if (i < 0 || i >= kMaxPipeFds || p.fds[i] < 0) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // Only the descriptor is freed; the pipe and its queued messages remain until pipeDevDelete.
    p.fds[i] = -1;
    return OK;
}

// ---------------------------------------------------------------------------------------------
// Print sink
// ---------------------------------------------------------------------------------------------
namespace {

struct Sink {
    // Recursive, so that a sink function may itself print without deadlocking. It is held during
    // the call, so printSinkSet on another thread waits for a running sink to return before
    // replacing it.
    std::recursive_mutex lock;
    void (*fn)(void*, const char*, size_t) = nullptr;
    void* ctx = nullptr;
};

Sink& sink() {
    static auto* s = new Sink;
    return *s;
}

}  // namespace

void rtp_write(const char* text, size_t n) {
    if (!text || n == 0) {
        return;
    }
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.fn) {
        s.fn(s.ctx, text, n);
        return;
    }
    // Printing must not disturb the caller's errno, so failures of write stay hidden and the rest
    // of the text is dropped. Short writes continue with the remainder.
    int saved = errno;
    while (n > 0) {
        ssize_t w = write(1, text, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
    errno = saved;
}

int rtp_printf(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return n;
    }
    // The length excludes the terminator: 511 characters fit in the buffer, while 512 take the
    // heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        rtp_write(small, static_cast<size_t>(n));
        return n;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it must be started again for the second
    // pass.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    rtp_write(big.data(), static_cast<size_t>(n));
    return n;
}

void printSinkSet(void (*fn)(void*, const char*, size_t), void* ctx) {
    Sink& s = sink();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.fn = fn;
    // A null function restores standard output and drops the context with it.
    s.ctx = fn ? ctx : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Heap
// ---------------------------------------------------------------------------------------------
STATUS memInfoGet(MEM_PART_STATS* stats) {
    if (!stats) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    struct mallinfo2 mi = mallinfo2();
    stats->numBytesFree = mi.fordblks;
    // Blocks the allocator maps separately are not part of uordblks, so their bytes are added.
    stats->numBytesAlloc = mi.uordblks + mi.hblkhd;
    // The allocator does not report its largest free block; the releasable top chunk is the
    // largest contiguous free region it can name.
    stats->maxBlockSizeFree = mi.keepcost;
    stats->numBlocksFree = mi.ordblks + mi.smblks;
    stats->numBlocksAlloc = mi.hblks;
    return OK;
}
