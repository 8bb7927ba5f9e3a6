// Internals shared by the source files of the RTOS layer (not for application code).
//
// The layer works like a uniprocessor RTOS kernel: one layer-wide lock guards every object and
// every task's wait state; each task has its own condition variable. A waker changes the state
// of the task it wakes under the lock, so "every task is blocked" is exact at any moment.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"

namespace rtosk {

using Lock = std::unique_lock<std::mutex>;

enum class Wake { None, Ok, Timeout, Deleted, Kill };

inline constexpr uint64_t kNoDeadline = UINT64_MAX;
inline constexpr uint64_t kNsPerTick = 1000000;

// Thrown out of a blocking call of a task that is being deleted; caught by the task trampoline.
struct TaskUnwind {};

std::mutex& kernelLock();

// Objects handed out as ids (semaphores, queues, timers) carry a header; an id is valid while its
// object is registered. An object is freed when it is unregistered and no blocked task still
// refers to it.
enum class ObjType : uint32_t { Sem = 0x53454d31, MsgQ = 0x4d534731, Timer = 0x544d5231 };
struct ObjHeader {
    explicit ObjHeader(ObjType t) : type(t) {}
    virtual ~ObjHeader() = default;
    // Called when a task joined or left its wait lists without being served (lock held).
    virtual void waitersChanged() {}
    // Frees the object once it is unregistered and no task refers to it (lock held).
    virtual void destroy() { delete this; }
    ObjType type;
    bool dead = false;
    int inflight = 0;  // tasks blocked on it (they touch it after waking)
    // Named objects: the host name and the number of opens in this process.
    std::string hostName;
    int opens = 0;
};

// Named objects of this process, one per host name (lock held).
// The object already open under that name (opens counted), or nullptr; with OM_CREATE|OM_EXCL an
// existing one fails with S_objLib_OBJ_NAME_CLASH (*clash set).
ObjHeader* namedFind(ObjType type, const std::string& hostName, int mode, bool* clash);
void namedAdd(ObjHeader* obj, const std::string& hostName);
// Counts a close; true when it was the last one (then the object has left the table).
bool namedCloseLast(ObjHeader* obj);
int namedOpenFlags(int mode);  // O_CREAT/O_EXCL for OM_CREATE/OM_EXCL
// Appends a host object this process has just created to the name log (kind "sem", "mq", "shm").
void namedLogCreated(const char* kind, const std::string& hostName);

// Opens a host object with open(flags), telling whether this call created it (*created): a
// create that may join an existing object is tried as an exclusive create first, then as a
// plain open. ok(handle) tells a valid handle; errno is the host's on failure.
template <class Open, class Ok>
auto namedHostOpen(int flags, bool* created, Open&& open, Ok&& ok) -> decltype(open(0)) {
    *created = false;
    if (!(flags & O_CREAT) || (flags & O_EXCL)) {
        auto h = open(flags);
        *created = ok(h) && (flags & O_CREAT) != 0;
        return h;
    }
    for (int attempt = 0;; ++attempt) {
        auto h = open(flags | O_EXCL);
        if (ok(h)) {
            *created = true;
            return h;
        }
        if (errno != EEXIST) {
            return h;
        }
        h = open(flags & ~O_CREAT);
        // ENOENT: unlinked between the two calls; try creating it again.
        if (ok(h) || errno != ENOENT || attempt == 8) {
            return h;
        }
    }
}
// Whether a joined host object may be used (see rtosSetNameOwner): fd is the object's descriptor
// (a queue or shared memory); for a semaphore (kind "sem") -1, its file is looked at. When not,
// says so on standard error and sets errno to EACCES.
bool namedOwnerOk(const char* kind, const std::string& hostName, int fd);
STATUS namedOpenFailed(int hostErr);  // maps ENOENT/EEXIST to the layer's codes, returns ERROR
void objRegister(ObjHeader* obj);     // lock held
void objUnregister(ObjHeader* obj);   // lock held; frees it once no task is blocked on it
bool objValid(const void* id, ObjType type);  // lock held
// Called by a woken task after it has finished with the object (lock held); frees a dead one.
void objRelease(ObjHeader* obj);

// Tasks waiting on one object, in FIFO or priority order.
struct WaitList {
    bool priorityOrder = false;
    std::vector<RtosTask*> tasks;
    void add(RtosTask* t);
    void remove(RtosTask* t);
    RtosTask* front() const { return tasks.empty() ? nullptr : tasks.front(); }
    bool empty() const { return tasks.empty(); }
    int size() const { return static_cast<int>(tasks.size()); }
};

}  // namespace rtosk

struct RtosTask {
    std::string name;
    int priority = 100;     // as set
    int effPriority = 100;  // raised by priority inheritance
    int options = 0;
    size_t stackSize = 0;
    unsigned affinity = 0;
    std::function<void()> entry;
    bool spawned = false;   // false: a host thread adopted on first use
    bool internal = false;  // the layer's own tasks (timer task)
    bool activated = false;
    bool ended = false;
    pthread_t thread{};
    int hostTid = 0;

    // Wait state (layer lock).
    std::condition_variable cv;
    bool blocked = false;
    rtosk::Wake wake = rtosk::Wake::None;
    uint64_t deadlineNs = rtosk::kNoDeadline;
    bool killRequested = false;

    // Message hand-off while blocked in a queue.
    void* xferBuf = nullptr;
    unsigned xferLen = 0;
    const void* xferSrc = nullptr;
    int xferPrio = 0;

    // Events.
    uint32_t events = 0;
    uint32_t eventsWanted = 0;
    uint8_t eventsOptions = 0;

    // Waits on a host object that can be polled beside this descriptor (an eventfd, made on the
    // first such wait) end at once when the layer changes the task's wait state: a waker that
    // does not post to the object (delete, time-out, a closed object) writes it.
    int kickFd = -1;
    bool kickable = false;  // in such a wait (layer lock)

    std::condition_variable endCv;
    int joiners = 0;
    // Wakers that signal cv after giving up the layer lock; the task is freed once none is left.
    std::atomic<int> wakePins{0};

    RtosTask() = default;
    RtosTask(const RtosTask&) = delete;
    RtosTask& operator=(const RtosTask&) = delete;
    ~RtosTask();
};

namespace rtosk {

// The calling thread's task; nullptr until a spawned task starts or a host thread is adopted.
inline thread_local constinit RtosTask* t_self = nullptr;

RtosTask* self();  // the calling task (adopting the thread); takes the lock itself when adopting
RtosTask* selfLocked();             // same, lock already held
bool taskValid(const RtosTask* t);  // lock held

uint64_t nowNsLocked();  // rtosMonoNs() with the lock held
bool virtualMode();
// Absolute deadline for a time-out in ticks (WAIT_FOREVER -> kNoDeadline), lock held.
uint64_t deadlineFromTicks(int ticks);

// Blocks the calling task until woken or the deadline (lock held throughout except while
// waiting). Returns why it woke. Kill is returned at once when a delete is pending.
Wake block(Lock& lk, RtosTask* t, uint64_t deadlineNs);
// The common slow path of a take/receive/send that finds the object unavailable: NO_WAIT
// fails with S_objLib_OBJ_UNAVAILABLE; otherwise the task waits in `list` until a waker serves
// it (OK), the time-out (S_objLib_OBJ_TIMEOUT), the object's deletion (S_objLib_OBJ_DELETED) or
// the task's own deletion (unwinds).
STATUS waitOn(Lock& lk, ObjHeader* obj, WaitList& list, RtosTask* me, int timeoutTicks);
// Wakes every task of a wait list with the same reason (lock held).
void wakeAll(WaitList& list, Wake why);
// Marks a blocked task runnable with a reason and signals it (lock held).
void wakeTask(RtosTask* t, Wake why);
// The same, but signals it after giving up the lock (which the woken task needs first): for the
// hot release paths, where signalling under the lock makes the woken task block on it at once.
// The lock is released on return.
void wakeTaskUnlocking(Lock& lk, RtosTask* t, Wake why);
// For waits that do not sleep on the task's condition variable (POSIX named objects): enter and
// leave the blocked state explicitly (lock held).
void enterBlocked(RtosTask* t, uint64_t deadlineNs);
void leaveBlocked(RtosTask* t);
// The real-time slice of a wait on a POSIX object before it rechecks deletion and time-outs; a
// kickable wait (see RtosTask::kickFd) is told of those at once and only needs a long one.
uint64_t namedSliceNs(bool kickable);
// The task's kick descriptor, made on first use (lock held); -1 when the host has none to give.
int kickFdOf(RtosTask* t);
// Ends a kickable wait of the task now (lock held); nothing for a task in no such wait.
void kick(RtosTask* t);
// Waits at most ns until the host descriptor fd has one of `events` or the task is kicked: 0 when
// fd is ready, EINTR when kicked or interrupted, ETIMEDOUT at the end; ns 0 only looks.
int pollKickable(int fd, short events, const RtosTask* t, uint64_t ns);

// What a blocking call does when its task is being deleted: unwinds it (throws TaskUnwind), or,
// while it is already unwinding, fails with S_objLib_OBJ_DELETED.
STATUS killed(Lock& lk);

// Sets the task's errno and returns ERROR (for one-line error returns).
STATUS fail(int err);

// Priority inheritance bookkeeping (lock held): the effective priority of a mutex owner.
void updateInheritedPriority(RtosTask* t);
// The highest (numerically lowest) priority of the tasks waiting on mutexes t owns; 256 if none.
int mutexWaiterPriority(const RtosTask* t);
// Releases every mutex a task owns (task or adopted thread end), lock held.
void releaseOwnedMutexes(RtosTask* t);

// Calls print-sink output (used for the layer's own warnings).
void layerWarn(const char* text);

// Tasks that timers and vtAdvance look at (lock held).
const std::vector<RtosTask*>& allTasks();

// Spawns one of the layer's own tasks (not counted by rtosTaskCount).
RtosTask* spawnInternal(const char* name, int priority, std::function<void()> entry);

}  // namespace rtosk

namespace rtosk {

// Absolute host time `ns` from now on the given host clock (for POSIX timed waits).
timespec hostAbsAfter(clockid_t clock, uint64_t ns);

// Wait on a POSIX named object: the task counts as blocked (with its deadline) while it waits
// in real-time slices; in-process givers mark it runnable before they post, and a task marked
// runnable tries the object once more before it counts as blocked again, so it stays runnable
// until it has taken an in-process give and idle detection stays exact for in-process traffic.
// sliceWait(ns) waits at most ns on the object (0: only tries it, without blocking) and returns 0
// when it got it, else the host errno (ETIMEDOUT at the end of a slice). Lock held on entry and
// exit.
// With `pollable` the wait is kickable when the task has its kick descriptor (sliceWait then
// waits with pollKickable on me->kickFd).
template <class SliceWait>
STATUS namedWait(Lock& lk, ObjHeader* obj, WaitList& list, RtosTask* me, int timeoutTicks,
                 SliceWait&& sliceWait, bool pollable = false) {
    if (timeoutTicks == NO_WAIT) {
        return fail(S_objLib_OBJ_UNAVAILABLE);
    }
    if (me->killRequested) {
        return killed(lk);
    }
    const uint64_t deadline = deadlineFromTicks(timeoutTicks);
    obj->inflight++;
    list.add(me);
    enterBlocked(me, deadline);
    me->kickable = pollable && kickFdOf(me) >= 0;
    int err = 0;
    bool kill = false;
    bool got = false;
    for (;;) {
        uint64_t slice = namedSliceNs(me->kickable);
        if (!virtualMode() && deadline != kNoDeadline) {
            uint64_t now = nowNsLocked();
            if (now >= deadline) {
                err = S_objLib_OBJ_TIMEOUT;
                break;
            }
            slice = std::min(slice, deadline - now);
        }
        lk.unlock();
        int rc = sliceWait(slice);
        lk.lock();
        if (rc == 0) {
            got = true;
            break;
        }
        if (rc != ETIMEDOUT && rc != EINTR) {
            err = rc;
            break;
        }
        if (me->killRequested) {
            kill = true;
            break;
        }
        if (!me->blocked && me->wake == Wake::Ok && sliceWait(0) == 0) {
            // An in-process giver marked this task runnable and posted (both under the layer
            // lock) just after the slice ended: take it now. Counting as blocked again first
            // would leave the give pending while every task looks idle, and the next give on a
            // binary object would be lost.
            got = true;
            break;
        }
        if (me->wake == Wake::Timeout) {
            err = S_objLib_OBJ_TIMEOUT;
            break;
        }
        if (obj->dead) {
            err = S_objLib_OBJ_DELETED;
            break;
        }
        if (!me->blocked) {
            // Marked runnable for a give that another waiter (or process) took: wait again.
            list.remove(me);
            list.add(me);
            enterBlocked(me, deadline);
        }
    }
    list.remove(me);
    leaveBlocked(me);
    me->kickable = false;
    me->wake = Wake::None;
    objRelease(obj);
    if (got) {
        return OK;
    }
    if (kill) {
        return killed(lk);
    }
    return fail(err);
}

// Marks the first in-process waiter of a named object runnable (before the post it waits for).
inline void namedNotify(WaitList& list) {
    if (RtosTask* t = list.front()) {
        list.remove(t);
        wakeTask(t, Wake::Ok);
    }
}

}  // namespace rtosk
