// Core of the RTOS layer: the layer lock, tasks, blocking and waking, ticks, clocks, virtual
// time, errno and error texts.
#include "platform/rtos/rtos.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "platform/rtos/rtos_kernel.h"

using namespace rtosk;

// kickFdOf opens this descriptor on first need, so a task that needed no kick has none to close.
RtosTask::~RtosTask() {
    if (kickFd >= 0) {
        close(kickFd);
    }
}

namespace {

// Host stacks need more room than the unit's (C++ runtime, sanitizers); the requested size is
// recorded as given and the host stack is at least this large.
constexpr size_t kMinHostStack = 1024 * 1024;
// The table has a fixed size so that rtosRunTickHooks can walk it without the layer lock.
constexpr int kMaxTickHooks = 16;

// The one shared state of the layer. The lock guards the lists and the counts, and the calendar
// fields once tasks run. The atomics can also be read without it. rtPrio is set while the state is
// built and only read afterwards, so it needs no guard.
struct State {
    std::mutex lock;
    std::condition_variable idleCv;
    std::vector<RtosTask*> tasks;             // every live task, spawned and adopted
    std::unordered_set<const void*> objects;  // every live object
    std::vector<ObjHeader*> named;            // named objects by host name
    // taskActivate raises it before the thread exists, and enterBlocked and finishTask lower it. A
    // waker raises it again on behalf of the task it wakes. Virtual time moves on when it reaches
    // zero, leaving out the caller.
    int running = 0;                          // spawned, activated tasks that are not blocked
    int spawnedAlive = 0;                     // spawned (not internal) tasks not ended
    std::atomic<bool> virt{false};            // read without the lock by the clocks
    std::atomic<uint64_t> vns{0};             // virtual monotonic ns
    std::atomic<int64_t> liveOffset{0};       // live mono = host mono - start + liveOffset
    int64_t calOffsetNs = 0;                  // calendar = host realtime + offset (live)
    // Chosen at the switch to virtual time so that the calendar does not jump: with host realtime
    // R and vns 5000000 the base is R - 5000000, and base + vns reads R again.
    int64_t vCalBaseNs = 0;                   // calendar = vCalBase + vns + offset (virtual)
    std::atomic<void (*)(uint64_t)> hooks[kMaxTickHooks] = {};
    bool rtPrio = false;
};

int64_t hostNs(clockid_t c) {
    timespec ts{};
    clock_gettime(c, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Live time counts from here, so with liveOffset 0 tickGet starts near 0 and does not show the
// host's uptime.
const int64_t g_startNs = hostNs(CLOCK_MONOTONIC);

// Never destroyed: detached task threads may still run while the process exits.
State& st() {
    // Built on first use, which C++ makes once even when several threads arrive together. The
    // environment is read here once; a later change of UNIT_RT_PRIO has no effect.
    static State* s = [] {
        auto* n = new State;
        const char* rt = getenv("UNIT_RT_PRIO");
        n->rtPrio = rt && strcmp(rt, "1") == 0;
        return n;
    }();
    return *s;
}

// Frees a task that has ended, once no waker still signals it.
void freeTask(RtosTask* t) {
    // Pairs with the release in wakeTaskUnlocking, which signals the task's cv after dropping the
    // lock. Deleting the task before the pin count is back to 0 would destroy a cv still in use.
    while (t->wakePins.load(std::memory_order_acquire) != 0) {
        sched_yield();
    }
    delete t;
}

// Unregisters an adopted thread when it ends.
struct AdoptGuard {
    RtosTask* task = nullptr;
    // Runs at thread exit because t_adopt is thread_local. A thread that never used the layer has
    // no task here and leaves at once.
    ~AdoptGuard() {
        if (!task) {
            return;
        }
        State& s = st();
        Lock lk(s.lock);
        releaseOwnedMutexes(task);
        auto& v = s.tasks;
        v.erase(std::remove(v.begin(), v.end(), task), v.end());
        task->ended = true;
        task->endCv.notify_all();
        RtosTask* t = task;
        task = nullptr;
        t_self = nullptr;
        // While a taskWait still waits, the record stays and the last joiner frees it. Otherwise
        // it is freed here, outside the lock, because freeTask may have to spin.
        if (t->joiners == 0) {
            lk.unlock();
            freeTask(t);
        }
    }
};
thread_local AdoptGuard t_adopt;

uint64_t liveNowNs(const State& s) {
    return static_cast<uint64_t>(hostNs(CLOCK_MONOTONIC) - g_startNs + s.liveOffset);
}

// Unit priorities run the other way from the host's: 0 is the most urgent. The 256 unit levels
// share 99 host levels, so neighbours can fall together: 100 gives 99 - 9800/255 = 61, and 101
// gives 61 too.
int hostPrioFor(int vxPrio) {
    vxPrio = std::clamp(vxPrio, 0, 255);
    return 99 - (vxPrio * 98) / 255;  // 0 -> 99, 255 -> 1
}

// Returns an error number and leaves errno alone, as the pthread calls do;
// rtosHostThreadPrioritySet turns it into a STATUS.
int applyHostPrio(const State& s, pthread_t thread, int unitPriority) {
    if (!s.rtPrio) {
        return EPERM;
    }
    sched_param sp{};
    sp.sched_priority = hostPrioFor(unitPriority);
    return pthread_setschedparam(thread, SCHED_FIFO, &sp);  // normal where not permitted
}

// Adopted threads keep the scheduling their creator gave them. Before activation t->thread holds
// no thread, so the priority is only recorded and the trampoline applies it later.
void applySchedPrio(const State& s, RtosTask* t) {
    if (!s.rtPrio || !t->spawned || !t->activated || t->ended) {
        return;
    }
    applyHostPrio(s, t->thread, t->effPriority);
}

// Bit n of the mask stands for host core n. Bits beyond the host's cores are dropped: mask 0x5 on
// a two-core host leaves core 0. If no bit remains, or the mask is 0, the thread's current
// placement is left as it is.
void applyAffinity(RtosTask* t) {
    if (!t->activated || t->ended || t->affinity == 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    bool any = false;
    for (unsigned c = 0; c < 32 && static_cast<long>(c) < cores; ++c) {
        if (t->affinity & (1u << c)) {
            CPU_SET(c, &set);
            any = true;
        }
    }
    if (any) {
        pthread_setaffinity_np(t->thread, sizeof(set), &set);
    }
}

void setHostThreadName(RtosTask* t) {
    // Linux takes at most 15 characters and a terminator and refuses a longer name, so the host
    // gets a cut copy while t->name keeps the full one.
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", t->name.c_str());
    pthread_setname_np(t->thread, shortName);
}

void finishTask(RtosTask* t) {
    State& s = st();
    Lock lk(s.lock);
    releaseOwnedMutexes(t);
    // enterBlocked has already taken a blocked task out of the running count; lowering it again
    // here would let virtual time advance too early.
    if (t->blocked) {
        t->blocked = false;
    } else {
        s.running--;
    }
    if (!t->internal) {
        s.spawnedAlive--;
    }
    t->ended = true;
    auto& v = s.tasks;
    v.erase(std::remove(v.begin(), v.end(), t), v.end());
    t->endCv.notify_all();
    s.idleCv.notify_all();
    t_self = nullptr;
    // The thread is detached, so nobody else reclaims the record: either it goes here or, with
    // joiners left, in the last taskWait.
    if (t->joiners == 0) {
        lk.unlock();
        freeTask(t);
    }
}

void* trampoline(void* arg) {
    auto* t = static_cast<RtosTask*>(arg);
    t_self = t;
    t->hostTid = static_cast<int>(syscall(SYS_gettid));
    {
        State& s = st();
        // taskActivate holds this lock across pthread_create, so waiting for it here also
        // guarantees that t->thread is filled in before it is used.
        Lock lk(s.lock);
        applySchedPrio(s, t);
    }
    // killed throws TaskUnwind from inside a blocking call, so the locals of the entry are
    // destroyed in order before the task finishes. A task deleted before it got this far does not
    // run its entry.
    try {
        if (!t->killRequested) {
            t->entry();
        }
    } catch (const TaskUnwind&) {
        // Deleted: the entry is not continued.
    }
    t->entry = nullptr;  // drop captured state on the task's own thread
    // May delete t, so nothing may touch the task after this call.
    finishTask(t);
    return nullptr;
}

// Builds the record without entering it in the task list, so spawnInternal can still mark it
// internal first. Returns nullptr with errno set for an empty entry or a priority outside 0 to
// 255.
RtosTask* newTask(const char* name, int priority, int options, size_t stackSize,
                  std::function<void()> entry) {
    if (!entry || priority < 0 || priority > 255) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    auto* t = new RtosTask;
    static std::atomic<unsigned> anon{0};
    if (name && *name) {
        t->name = name;
    } else {
        char buf[24];
        snprintf(buf, sizeof buf, "t%u", ++anon);
        t->name = buf;
    }
    t->priority = t->effPriority = priority;
    t->options = options;
    t->stackSize = stackSize;
    t->entry = std::move(entry);
    t->spawned = true;
    return t;
}

// Gives a thread that this layer did not start its own task record on first use. The caller holds
// the layer lock. spawned stays unset, so the thread is not part of the running count and cannot
// be deleted.
RtosTask* adopt() {
    auto* t = new RtosTask;
    t->hostTid = static_cast<int>(syscall(SYS_gettid));
    t->thread = pthread_self();
    // On Linux the main thread's id equals the process id.
    if (t->hostTid == getpid()) {
        t->name = "tRtpMain";
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "tHost%d", t->hostTid);
        t->name = buf;
    }
    t->activated = true;
    st().tasks.push_back(t);
    t_self = t;
    // Arms the guard that takes the record out of the list when this thread ends.
    t_adopt.task = t;
    return t;
}

// Compares addresses only and does not look into id, so a handle whose task is already freed can
// be checked too. Needs the layer lock.
RtosTask* findTask(const RtosTask* id) {
    for (RtosTask* t : st().tasks) {
        if (t == id) {
            return t;
        }
    }
    return nullptr;
}

// A spawned caller is itself counted as running, so it is taken off: with running at 1 and that
// one being the caller, the others are idle. An adopted caller was never counted.
bool othersIdle(const State& s, const RtosTask* caller) {
    int own = (caller && caller->spawned && !caller->blocked && !caller->ended) ? 1 : 0;
    return s.running - own <= 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internals
// ---------------------------------------------------------------------------------------------
namespace rtosk {

std::mutex& kernelLock() {
    return st().lock;
}

void objRegister(ObjHeader* obj) {
    st().objects.insert(obj);
}

// The id becomes invalid at once, but the memory stays while waiters are still inside waitOn. The
// last of them destroys the object through objRelease.
void objUnregister(ObjHeader* obj) {
    st().objects.erase(obj);
    obj->dead = true;
    if (obj->inflight == 0) {
        obj->destroy();
    }
}

bool objValid(const void* id, ObjType type) {
    if (!id) {
        return false;
    }
    // The address is looked up first and read as an object only when it is registered, so a stale
    // or foreign id is refused without touching its memory.
    if (st().objects.count(id) == 0) {
        return false;
    }
    const auto* o = static_cast<const ObjHeader*>(id);
    return o->type == type && !o->dead;
}

void objRelease(ObjHeader* obj) {
    obj->inflight--;
    if (obj->dead && obj->inflight == 0) {
        obj->destroy();
    }
}

// Needs the layer lock. nullptr with clash set means that the name exists but an exclusive create
// was asked for; without clash, the name is simply not open in this process. Type and name must
// both match, so objects of two types may share a name.
ObjHeader* namedFind(ObjType type, const std::string& hostName, int mode, bool* clash) {
    *clash = false;
    for (ObjHeader* o : st().named) {
        if (o->type == type && o->hostName == hostName) {
            if ((mode & OM_CREATE) && (mode & OM_EXCL)) {
                *clash = true;
                fail(S_objLib_OBJ_NAME_CLASH);
                return nullptr;
            }
            // Each successful find shares the one object, and a namedCloseLast has to balance it.
            o->opens++;
            return o;
        }
    }
    return nullptr;
}

void namedAdd(ObjHeader* obj, const std::string& hostName) {
    obj->hostName = hostName;
    obj->opens = 1;
    objRegister(obj);
    st().named.push_back(obj);
}

// True only for the close that brings the count to 0: after two opens the first close returns
// false, and the second drops the name from the list and returns true. The object itself stays
// registered.
bool namedCloseLast(ObjHeader* obj) {
    if (--obj->opens > 0) {
        return false;
    }
    auto& v = st().named;
    v.erase(std::remove(v.begin(), v.end(), obj), v.end());
    return true;
}

// OM_EXCL counts only together with OM_CREATE.
int namedOpenFlags(int mode) {
    int flags = 0;
    if (mode & OM_CREATE) {
        flags |= O_CREAT;
        if (mode & OM_EXCL) {
            flags |= O_EXCL;
        }
    }
    return flags;
}

STATUS namedOpenFailed(int e) {
    return fail(e == ENOENT ? S_objLib_OBJ_NOT_FOUND : e == EEXIST ? S_objLib_OBJ_NAME_CLASH : e);
}

// Each task leaves the list before it is woken; the loop ends because the list shrinks every time
// round.
void wakeAll(WaitList& list, Wake why) {
    while (RtosTask* t = list.front()) {
        list.remove(t);
        wakeTask(t, why);
    }
}

void WaitList::add(RtosTask* t) {
    if (!priorityOrder) {
        tasks.push_back(t);
        return;
    }
    // Lower numbers are more urgent. The strict comparison puts a newcomer behind waiters of equal
    // priority, so they keep their order of arrival: into 10, 20, 20 a task of 15 goes second and
    // another 20 goes last.
    auto it = std::find_if(tasks.begin(), tasks.end(),
                           [t](const RtosTask* o) { return o->effPriority > t->effPriority; });
    tasks.insert(it, t);
}

void WaitList::remove(RtosTask* t) {
    auto it = std::find(tasks.begin(), tasks.end(), t);
    if (it != tasks.end()) {
        tasks.erase(it);
    }
}

// For callers that already hold the layer lock; self is the variant for those that do not.
RtosTask* selfLocked() {
    return t_self ? t_self : adopt();
}

RtosTask* self() {
    if (t_self) {
        return t_self;
    }
    // Only the first call of an adopted thread gets here. The lock is not recursive, so code that
    // holds it must use selfLocked.
    Lock lk(st().lock);
    return selfLocked();
}

bool taskValid(const RtosTask* t) {
    return t && findTask(t) != nullptr;
}

bool virtualMode() {
    return st().virt;
}

uint64_t nowNsLocked() {
    const State& s = st();
    return s.virt ? s.vns.load() : liveNowNs(s);
}

uint64_t deadlineFromTicks(int ticks) {
    if (ticks < 0) {
        return kNoDeadline;
    }
    const State& s = st();
    if (s.virt) {
        // Virtual waits end on a tick boundary, as vtAdvanceNs wakes tasks there: at 5.4 ticks a
        // wait of 3 ends at tick 8. A live wait keeps the fraction and ends at 8.4.
        return (s.vns / kNsPerTick + static_cast<uint64_t>(ticks)) * kNsPerTick;
    }
    return liveNowNs(s) + static_cast<uint64_t>(ticks) * kNsPerTick;
}

void enterBlocked(RtosTask* t, uint64_t deadlineNs) {
    State& s = st();
    t->deadlineNs = deadlineNs;
    // A result left from an earlier wait must go first, or block would return it at once.
    t->wake = Wake::None;
    if (!t->blocked) {
        t->blocked = true;
        if (t->spawned) {
            s.running--;
            s.idleCv.notify_all();
        }
    }
}

void leaveBlocked(RtosTask* t) {
    if (t->blocked) {
        t->blocked = false;
        if (t->spawned) {
            st().running++;
        }
    }
}

// The waker marks the task unblocked and counts it as running, not the woken thread itself. So no
// moment exists in which a woken task that has not yet been scheduled looks idle to vtAdvanceNs.
void wakeTask(RtosTask* t, Wake why) {
    leaveBlocked(t);
    t->wake = why;
    t->cv.notify_one();
    // A give posts to the host object itself, which ends a kickable wait.
    if (why != Wake::Ok) {
        kick(t);
    }
}

// Signals after dropping the lock, so the woken thread does not run straight into it. On return lk
// is unlocked, and the caller may no longer touch guarded state. No kick is sent.
void wakeTaskUnlocking(Lock& lk, RtosTask* t, Wake why) {
    leaveBlocked(t);
    t->wake = why;
    // The task sees its wake under the lock, so a late signal is never lost; the pin keeps it
    // from being freed in between (it may run, end and be joined before the signal).
    t->wakePins.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    t->cv.notify_one();
    t->wakePins.fetch_sub(1, std::memory_order_release);
}

uint64_t namedSliceNs(bool kickable) {
    if (st().virt) {
        return 2000000;
    }
    // Live: a kickable wait only looks once a second whether something went unnoticed.
    return kickable ? 1000000000 : 50000000;
}

// Opened once and kept until the task is destroyed. Non-blocking, so a kick sent under the layer
// lock cannot stall it. If opening fails, the descriptor stays negative and the next call tries
// again.
int kickFdOf(RtosTask* t) {
    if (t->kickFd < 0) {
        t->kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return t->kickFd;
}

// An eventfd keeps its count until it is read, so a kick that arrives just before the task polls
// still ends that poll.
void kick(RtosTask* t) {
    if (t->kickable) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(t->kickFd, &one, sizeof one);
    }
}

// Waits for fd or a kick, at most ns of real time. Returns 0 when fd reports something, EINTR
// after a kick or a signal, ETIMEDOUT when the time is up, otherwise the poll error.
int pollKickable(int fd, short events, const RtosTask* t, uint64_t ns) {
    pollfd p[2] = {{fd, events, 0}, {t->kickFd, POLLIN, 0}};
    const timespec rel{static_cast<time_t>(ns / 1000000000ULL),
                       static_cast<long>(ns % 1000000000ULL)};
    // Without a kick descriptor only the first entry is polled; the second keeps its zeroed
    // revents, so the test for a kick below stays false.
    const int n = ppoll(p, t->kickFd >= 0 ? 2 : 1, &rel, nullptr);
    if (n < 0) {
        return errno;
    }
    // A kick wins when fd is ready as well. The read sets the counter back to 0, so several kicks
    // end one wait only.
    if (p[1].revents & POLLIN) {
        uint64_t v = 0;
        [[maybe_unused]] const ssize_t r = read(t->kickFd, &v, sizeof v);
        return EINTR;
    }
    // Error and hang-up events count as ready too, so 0 does not promise that the caller's next
    // operation succeeds.
    return p[0].revents != 0 ? 0 : ETIMEDOUT;
}

// The caller holds the lock; the cv releases it while the task sleeps. Returns the reason set by
// the waker, or Kill at once for a task already marked for deletion.
Wake block(Lock& lk, RtosTask* t, uint64_t deadlineNs) {
    if (t->killRequested) {
        return Wake::Kill;
    }
    State& s = st();
    enterBlocked(t, deadlineNs);
    // The loop absorbs spurious wake-ups and also the signal of rtosUseVirtualTime, after which
    // the clock mode is looked at afresh.
    for (;;) {
        if (t->wake != Wake::None) {
            return t->wake;
        }
        // In virtual mode the task does not time itself out: vtAdvanceNs compares the deadline and
        // wakes it with Timeout.
        if (s.virt || deadlineNs == kNoDeadline) {
            t->cv.wait(lk);
            continue;
        }
        uint64_t now = liveNowNs(s);
        if (now >= deadlineNs) {
            // The task wakes itself by the same path as any waker, so the blocked flag and the
            // running count stay right.
            wakeTask(t, Wake::Timeout);
            continue;
        }
        // Undoes liveNowNs to get back to the host clock: with a start at 1000, offset 0 and a
        // deadline of 50 the task sleeps until 1050.
        auto until = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(static_cast<int64_t>(deadlineNs) - s.liveOffset + g_startNs));
        t->cv.wait_until(lk, until);
    }
}

// The common wait of the layer's objects, entered with the lock held after the caller found the
// object not available. That is why NO_WAIT fails here without another look.
STATUS waitOn(Lock& lk, ObjHeader* obj, WaitList& list, RtosTask* me, int timeoutTicks) {
    if (timeoutTicks == NO_WAIT) {
        return fail(S_objLib_OBJ_UNAVAILABLE);
    }
    if (me->killRequested) {
        return killed(lk);
    }
    list.add(me);
    // Keeps the object's memory, and the wait list with it, while the lock is released in block,
    // even if the object is deleted meanwhile.
    obj->inflight++;
    obj->waitersChanged();
    Wake w = block(lk, me, deadlineFromTicks(timeoutTicks));
    // On Ok the waker has already taken the task off the list. After a timeout or a kill it is
    // still there, and a later give would otherwise pick a task that no longer waits.
    if (w != Wake::Ok) {
        list.remove(me);
        obj->waitersChanged();
    }
    me->wake = Wake::None;
    // May destroy the object, so neither obj nor list may be used from here on.
    objRelease(obj);
    switch (w) {
        case Wake::Ok:
            return OK;
        case Wake::Timeout:
            return fail(S_objLib_OBJ_TIMEOUT);
        case Wake::Kill:
            return killed(lk);
        default:
            return fail(S_objLib_OBJ_DELETED);
    }
}

// Ends the current task by unwinding its stack. If an exception is already under way, for example
// when a destructor blocks, a second throw could terminate the process, so the call fails with an
// error instead.
STATUS killed(Lock& lk) {
    if (std::uncaught_exceptions() > 0) {
        return fail(S_objLib_OBJ_DELETED);
    }
    // Destructors that run during the unwinding may call the layer and need this lock.
    lk.unlock();
    throw TaskUnwind{};
}

STATUS fail(int err) {
    errno = err;
    return ERROR;
}

const std::vector<RtosTask*>& allTasks() {
    return st().tasks;
}

// The smaller number wins: a task of priority 100 with a waiter value of 20 runs at 20, and goes
// back to 100 once that value is no longer below its own.
void updateInheritedPriority(RtosTask* t) {
    int p = std::min(t->priority, mutexWaiterPriority(t));
    if (p != t->effPriority) {
        t->effPriority = p;
        applySchedPrio(st(), t);
    }
}

}  // namespace rtosk

// ---------------------------------------------------------------------------------------------
// errno
// ---------------------------------------------------------------------------------------------
int errnoGet() {
    return errno;
}
void errnoSet(int err) {
    errno = err;
}

const char* rtosErrText(int err) {
    switch (err) {
        case S_objLib_OBJ_ID_ERROR:
            return "S_objLib_OBJ_ID_ERROR";
        case S_objLib_OBJ_UNAVAILABLE:
            return "S_objLib_OBJ_UNAVAILABLE";
        case S_objLib_OBJ_DELETED:
            return "S_objLib_OBJ_DELETED";
        case S_objLib_OBJ_TIMEOUT:
            return "S_objLib_OBJ_TIMEOUT";
        case S_objLib_OBJ_NOT_FOUND:
            return "S_objLib_OBJ_NOT_FOUND";
        case S_objLib_OBJ_NAME_CLASH:
            return "S_objLib_OBJ_NAME_CLASH";
        case S_semLib_INVALID_OPERATION:
            return "S_semLib_INVALID_OPERATION";
        case S_msgQLib_INVALID_MSG_LENGTH:
            return "S_msgQLib_INVALID_MSG_LENGTH";
        case S_taskLib_ILLEGAL_OPERATION:
            return "S_taskLib_ILLEGAL_OPERATION";
        case S_rtosLib_INVALID_ARGUMENT:
            return "S_rtosLib_INVALID_ARGUMENT";
        case S_rtosLib_NO_RESOURCES:
            return "S_rtosLib_NO_RESOURCES";
        default:
            // Host error numbers also travel through fail, for example from namedOpenFailed, and
            // get the host's text.
            return strerror(err);
    }
}

// ---------------------------------------------------------------------------------------------
// Ticks and clocks
// ---------------------------------------------------------------------------------------------
int sysClkRateGet() {
    // One tick is one millisecond; taskWait relies on this when it passes ticks on as
    // milliseconds.
    return 1000;
}

uint64_t rtosMonoNs() {
    const State& s = st();
    return s.virt ? s.vns.load() : liveNowNs(s);
}

uint64_t tickGet() {
    return rtosMonoNs() / kNsPerTick;
}

int rtosClockGettime(int clock, struct timespec* ts) {
    if (!ts) {
        errno = EINVAL;
        return -1;
    }
    State& s = st();
    int64_t ns;
    if (clock == CLOCK_MONOTONIC) {
        ns = static_cast<int64_t>(rtosMonoNs());
    } else if (clock == CLOCK_REALTIME) {
        // The calendar fields are plain integers that a set or a mode switch changes together, so
        // they are read under the lock. The monotonic branch needs only atomics.
        Lock lk(s.lock);
        ns = s.virt ? s.vCalBaseNs + static_cast<int64_t>(s.vns) + s.calOffsetNs
                    : hostNs(CLOCK_REALTIME) + s.calOffsetNs;
    } else {
        // Other clocks come straight from the host, in virtual mode as well.
        return clock_gettime(clock, ts);
    }
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

// Stores only the distance to the base clock and leaves the host's clock alone: setting 1600 s at
// base 1000 s keeps an offset of 600 s, and at base 1005 s the calendar reads 1605 s. Monotonic
// time and running waits do not change.
void rtosCalendarSet(const timespec& ts) {
    State& s = st();
    Lock lk(s.lock);
    int64_t want = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    int64_t base = s.virt ? s.vCalBaseNs + static_cast<int64_t>(s.vns) : hostNs(CLOCK_REALTIME);
    s.calOffsetNs = want - base;
}

void rtosTickHookAdd(void (*hook)(uint64_t)) {
    State& s = st();
    for (auto& h : s.hooks) {
        void (*expected)(uint64_t) = nullptr;
        if (h.load() == hook) {
            return;
        }
        // The exchange claims a free slot in one step, so two threads adding hooks cannot take the
        // same one.
        if (h.compare_exchange_strong(expected, hook)) {
            return;
        }
    }
    layerWarn("rtos: tick hook table full\n");
}

void rtosTickHookRemove(void (*hook)(uint64_t)) {
    for (auto& h : st().hooks) {
        void (*expected)(uint64_t) = hook;
        h.compare_exchange_strong(expected, nullptr);
    }
}

// Calls the hooks in slot order on the caller's thread. Each slot is loaded once, so the test and
// the call use the same pointer even if the slot is cleared in between.
void rtosRunTickHooks(uint64_t tick) {
    for (auto& h : st().hooks) {
        if (auto fn = h.load()) {
            fn(tick);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Virtual time
// ---------------------------------------------------------------------------------------------
void rtosUseVirtualTime(bool on) {
    State& s = st();
    Lock lk(s.lock);
    if (on == s.virt) {
        return;
    }
    if (on) {
        uint64_t now = liveNowNs(s);
        // Rounded down to a whole tick, so virtual time starts on a boundary: 7.6 ticks become 7.
        s.vns = now - now % kNsPerTick;
        s.vCalBaseNs = hostNs(CLOCK_REALTIME) - static_cast<int64_t>(s.vns);
    } else {
        // Live time continues from the virtual clock; the calendar keeps its reading.
        int64_t cal = s.vCalBaseNs + static_cast<int64_t>(s.vns) + s.calOffsetNs;
        // Makes live time start at the virtual reading: with vns at 9 s and 2 s of host time since
        // the start, the offset is 7 s.
        s.liveOffset = static_cast<int64_t>(s.vns) - (hostNs(CLOCK_MONOTONIC) - g_startNs);
        s.calOffsetNs = cal - hostNs(CLOCK_REALTIME);
    }
    // Set after the values above, because the clocks read this flag without the lock and must then
    // find the new base in place.
    s.virt = on;
    // Waiters re-evaluate their deadlines against the new clock.
    for (RtosTask* t : s.tasks) {
        t->cv.notify_one();
        kick(t);
    }
}

bool rtosVirtualTime() {
    // Read on every live tick: the flag is atomic, switches happen while the tasks are idle.
    return st().virt.load();
}

bool vtWaitIdle(int realTimeoutMs) {
    State& s = st();
    // Fetched before locking, since self may take the layer lock itself to adopt the thread.
    RtosTask* me = self();
    Lock lk(s.lock);
    // The timeout is real time, and a negative one counts as 0. The answer is true when no other
    // spawned task is running, whether or not that was so at the start.
    return s.idleCv.wait_for(lk, std::chrono::milliseconds(std::max(realTimeoutMs, 0)),
                             [&] { return othersIdle(s, me); });
}

void vtAdvanceNs(uint64_t ns) {
    State& s = st();
    RtosTask* me = self();
    Lock lk(s.lock);
    if (!s.virt) {
        return;
    }
    // A task that never blocks again must not hang the test: give it ten real seconds once,
    // then advance without waiting for the rest of this call.
    bool gaveUp = false;
    auto settle = [&] {
        if (!gaveUp &&
            !s.idleCv.wait_for(lk, std::chrono::seconds(10), [&] { return othersIdle(s, me); })) {
            gaveUp = true;
            // The warning is written without the lock, so running tasks are not held up by the
            // output.
            lk.unlock();
            layerWarn("rtos: vtAdvance: tasks still running after 10 s\n");
            lk.lock();
        }
    };
    // Tasks just started or just woken block first, so their waits count from the current tick.
    settle();
    const uint64_t target = s.vns + ns;
    for (;;) {
        // The next boundary after the current time. From 2.5 ticks an advance of one tick has the
        // target 3.5: tick 3 is run, tick 4 lies beyond the target, and the clock ends at 3.5.
        uint64_t next = (s.vns / kNsPerTick + 1) * kNsPerTick;
        if (next > target) {
            break;
        }
        s.vns = next;
        uint64_t tick = next / kNsPerTick;
        // The time is already set, so hooks read the new tick. They run without the lock because
        // giving a semaphore or any other call into the layer takes it.
        lk.unlock();
        rtosRunTickHooks(tick);
        lk.lock();
        for (RtosTask* t : s.tasks) {
            if (t->blocked && t->deadlineNs <= s.vns) {
                wakeTask(t, Wake::Timeout);
            }
        }
        // Tasks woken by this tick, or by its hooks, run until they block again before the next
        // tick, so their new waits count from this one.
        settle();
    }
    s.vns = target;
}

void vtAdvance(uint64_t ticks) {
    vtAdvanceNs(ticks * kNsPerTick);
}

// ---------------------------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------------------------
TASK_ID taskCreate(const char* name, int priority, int options, size_t stackSize,
                   std::function<void()> entry) {
    RtosTask* t = newTask(name, priority, options, stackSize, std::move(entry));
    if (!t) {
        return nullptr;
    }
    State& s = st();
    Lock lk(s.lock);
    // From here the task can be found by name and deleted although it has no thread; taskActivate
    // starts it.
    s.tasks.push_back(t);
    s.spawnedAlive++;
    return t;
}

STATUS taskActivate(TASK_ID tid) {
    State& s = st();
    Lock lk(s.lock);
    if (!taskValid(tid) || !tid->spawned) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (tid->activated) {
        return fail(S_taskLib_ILLEGAL_OPERATION);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the host thread; taskWait waits on endCv instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A request of 8192 bytes yields a host stack of at least 1 MiB, while taskStackSizeGet still
    // reports 8192.
    size_t stack =
        std::max({tid->stackSize, kMinHostStack, static_cast<size_t>(PTHREAD_STACK_MIN)});
    pthread_attr_setstacksize(&attr, stack);
    // Both are set before the thread exists, so virtual time cannot pass over a task that is just
    // starting. They are taken back if the start fails.
    tid->activated = true;
    s.running++;
    int rc = pthread_create(&tid->thread, &attr, trampoline, tid);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        tid->activated = false;
        s.running--;
        return fail(rc);
    }
    // Even a very short task cannot be gone yet: it needs the lock held here both to start its
    // entry and to finish.
    setHostThreadName(tid);
    applyAffinity(tid);
    return OK;
}

namespace rtosk {
RtosTask* spawnInternal(const char* name, int priority, std::function<void()> entry) {
    RtosTask* t = newTask(name, priority, 0, 0, std::move(entry));
    State& s = st();
    {
        Lock lk(s.lock);
        // Set before activation, because finishTask lowers spawnedAlive for tasks without this
        // mark and this one was not counted.
        t->internal = true;
        s.tasks.push_back(t);
    }
    if (taskActivate(t) != OK) {
        Lock lk(s.lock);
        auto& v = s.tasks;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        lk.unlock();
        delete t;
        return nullptr;
    }
    return t;
}
}  // namespace rtosk

TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize,
                  std::function<void()> entry) {
    TASK_ID t = taskCreate(name, priority, options, stackSize, std::move(entry));
    if (!t) {
        return nullptr;
    }
    if (taskActivate(t) != OK) {
        // Saved because the clean-up below may change errno, and the caller should see why the
        // start failed.
        int err = errno;
        State& s = st();
        {
            Lock lk(s.lock);
            auto& v = s.tasks;
            v.erase(std::remove(v.begin(), v.end(), t), v.end());
            s.spawnedAlive--;
        }
        delete t;
        errno = err;
        return nullptr;
    }
    return t;
}

STATUS taskDelay(int ticks) {
    State& s = st();
    Lock lk(s.lock);
    RtosTask* me = selfLocked();
    if (me->killRequested) {
        return killed(lk);
    }
    // A delay of 0 only gives up the processor and does not count as blocked. A negative delay has
    // no deadline and lasts until the task is deleted.
    if (ticks == 0) {
        lk.unlock();
        sched_yield();
        return OK;
    }
    Wake w = block(lk, me, deadlineFromTicks(ticks));
    if (w == Wake::Kill) {
        return killed(lk);
    }
    return OK;
}

TASK_ID taskIdSelf() {
    return self();
}

STATUS taskNameSetSelf(const char* name) {
    if (!name || !*name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    State& s = st();
    Lock lk(s.lock);
    RtosTask* me = selfLocked();
    me->name = name;
    setHostThreadName(me);
    return OK;
}

const char* taskName(TASK_ID tid) {
    Lock lk(st().lock);
    // The pointer leads into the task's record, so it holds only while the task lives and keeps
    // its name.
    return taskValid(tid) ? tid->name.c_str() : nullptr;
}

TASK_ID taskNameToId(const char* name) {
    if (!name) {
        return nullptr;
    }
    Lock lk(st().lock);
    for (RtosTask* t : st().tasks) {
        if (t->name == name) {
            // Names need not be unique; the task registered first wins.
            return t;
        }
    }
    return nullptr;
}

STATUS taskIdVerify(TASK_ID tid) {
    Lock lk(st().lock);
    return taskValid(tid) ? OK : fail(S_objLib_OBJ_ID_ERROR);
}

int taskPriorityGet(TASK_ID tid) {
    Lock lk(st().lock);
    // Gives the priority in effect, which may be inherited and more urgent than the one set.
    return taskValid(tid) ? tid->effPriority : fail(S_objLib_OBJ_ID_ERROR);
}

STATUS taskPrioritySet(TASK_ID tid, int priority) {
    Lock lk(st().lock);
    if (!taskValid(tid)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (priority < 0 || priority > 255) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    // Changes the task's own priority only: set to 200 while a waiter lends it 50, it stays at 50
    // for now.
    tid->priority = priority;
    updateInheritedPriority(tid);
    return OK;
}

int taskOptionsGet(TASK_ID tid) {
    Lock lk(st().lock);
    return taskValid(tid) ? tid->options : fail(S_objLib_OBJ_ID_ERROR);
}

size_t taskStackSizeGet(TASK_ID tid) {
    Lock lk(st().lock);
    return taskValid(tid) ? tid->stackSize : 0;
}

STATUS taskCpuAffinitySet(TASK_ID tid, unsigned mask) {
    Lock lk(st().lock);
    if (!taskValid(tid)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    // Kept also for a task not yet started; taskActivate applies it then.
    tid->affinity = mask;
    applyAffinity(tid);
    return OK;
}

unsigned taskCpuAffinityGet(TASK_ID tid) {
    Lock lk(st().lock);
    return taskValid(tid) ? tid->affinity : 0;
}

STATUS taskDelete(TASK_ID tid) {
    State& s = st();
    Lock lk(s.lock);
    // Adopted threads are refused, since their entry is not under the trampoline that catches the
    // unwinding.
    if (!taskValid(tid) || !tid->spawned) {
        return fail(taskValid(tid) ? S_taskLib_ILLEGAL_OPERATION : S_objLib_OBJ_ID_ERROR);
    }
    if (tid == t_self) {
        tid->killRequested = true;
        return killed(lk);
    }
    if (!tid->activated) {
        // Never ran: it simply goes.
        auto& v = s.tasks;
        v.erase(std::remove(v.begin(), v.end(), tid), v.end());
        s.spawnedAlive--;
        tid->ended = true;
        tid->endCv.notify_all();
        if (tid->joiners == 0) {
            lk.unlock();
            freeTask(tid);
        }
        return OK;
    }
    // A running task is only marked. It ends at its next blocking call, where block, waitOn or
    // taskDelay sees the mark.
    tid->killRequested = true;
    if (tid->blocked && tid->wake == Wake::None) {
        wakeTask(tid, Wake::Kill);
    }
    return OK;
}

void taskExit(int) {
    State& s = st();
    Lock lk(s.lock);
    RtosTask* me = selfLocked();
    // An adopted thread has no trampoline to unwind to, so the whole process ends. The lock is
    // released first because exit handlers may call the layer.
    if (!me->spawned) {
        lk.unlock();
        exit(0);
    }
    // With the mark set, waits made by destructors during the unwinding return at once and do not
    // block.
    me->killRequested = true;
    killed(lk);
}

STATUS taskWait(TASK_ID tid, int ticks) {
    State& s = st();
    Lock lk(s.lock);
    // A task that has ended is no longer in the list, so waiting for it succeeds immediately; so
    // does an id that never was a task.
    if (!taskValid(tid)) {
        return OK;
    }
    // Keeps the record alive after the task ends, so that ended can still be read here.
    tid->joiners++;
    auto pred = [tid] { return tid->ended; };
    // A task waiting for another one is idle for virtual time, which must go on for the other
    // task to reach its end.
    RtosTask* me = selfLocked();
    const bool markIdle = me != nullptr && me->spawned && !me->blocked && s.virt;
    if (markIdle) {
        rtosk::enterBlocked(me, kNoDeadline);
    }
    bool ended;
    if (ticks < 0) {
        tid->endCv.wait(lk, pred);
        ended = true;
    } else {
        // This limit is real time in both modes; advancing virtual time does not shorten it.
        ended = tid->endCv.wait_for(lk, std::chrono::milliseconds(ticks), pred);
    }
    if (markIdle) {
        rtosk::leaveBlocked(me);
    }
    tid->joiners--;
    // With two joiners the first to leave brings the count to 1 and the second frees the record. A
    // joiner that timed out leaves it to the task's own end.
    if (tid->ended && tid->joiners == 0) {
        lk.unlock();
        freeTask(tid);
    }
    return ended ? OK : fail(S_objLib_OBJ_TIMEOUT);
}

// For host threads that are not tasks of the layer. Fails with EPERM unless UNIT_RT_PRIO is 1.
STATUS rtosHostThreadPrioritySet(pthread_t thread, int unitPriority) {
    if (unitPriority < 0 || unitPriority > 255) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    int rc = applyHostPrio(st(), thread, unitPriority);
    return rc == 0 ? OK : fail(rc);
}

int rtosTaskCount() {
    Lock lk(st().lock);
    // Includes tasks created but not yet activated, and leaves out adopted threads and internal
    // tasks.
    return st().spawnedAlive;
}
