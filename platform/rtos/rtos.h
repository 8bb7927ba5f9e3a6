// The unit's RTOS programming interface on a POSIX host: tasks, semaphores, message queues,
// task events, timers, ticks, clocks, named kernel objects, pipes, the print sink and heap
// statistics. Application code includes this one header.
//
// All functions are plain global functions so that application code reads as it does on the
// unit. Time-outs and delays are in ticks of 1 ms (sysClkRateGet() == 1000). Every blocking call
// of this layer can be interrupted by taskDelete() of the calling task.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// ---------------------------------------------------------------------------------------------
// Status, time-outs, error codes
// ---------------------------------------------------------------------------------------------
using STATUS = int;
inline constexpr STATUS OK = 0;
inline constexpr STATUS ERROR = -1;

inline constexpr int WAIT_FOREVER = -1;
inline constexpr int NO_WAIT = 0;

// Layer error codes (errnoGet()); kept well above the host's errno values.
inline constexpr int S_objLib_OBJ_ID_ERROR = 0x00610001;
inline constexpr int S_objLib_OBJ_UNAVAILABLE = 0x00610002;  // no-wait take/receive/send failed
inline constexpr int S_objLib_OBJ_DELETED = 0x00610003;
inline constexpr int S_objLib_OBJ_TIMEOUT = 0x00610004;
inline constexpr int S_objLib_OBJ_NOT_FOUND = 0x00610005;   // named open of a missing object
inline constexpr int S_objLib_OBJ_NAME_CLASH = 0x00610006;  // exclusive create of an existing one
inline constexpr int S_semLib_INVALID_OPERATION = 0x00620001;  // give of a mutex not owned
inline constexpr int S_msgQLib_INVALID_MSG_LENGTH = 0x00630001;
inline constexpr int S_taskLib_ILLEGAL_OPERATION = 0x00640001;
inline constexpr int S_rtosLib_INVALID_ARGUMENT = 0x00650001;
inline constexpr int S_rtosLib_NO_RESOURCES = 0x00650002;  // table full, host refused a resource

// Per task (the host thread's errno): host calls and layer calls both set it.
int errnoGet();
void errnoSet(int err);
// Text for log lines: the layer's codes by name, host codes as strerror().
const char* rtosErrText(int err);

// ---------------------------------------------------------------------------------------------
// Ticks
// ---------------------------------------------------------------------------------------------
int sysClkRateGet();  // 1000
uint64_t tickGet();   // ticks since process start (virtual or live)

// ---------------------------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------------------------
struct RtosTask;
using TASK_ID = RtosTask*;
inline constexpr TASK_ID TASK_ID_NULL = nullptr;
inline constexpr int VX_FP_TASK = 0x01000000;

// Creates and starts a task. Name kept at full length (the host thread name is its first 15
// characters). Priority 0 (highest) .. 255 (lowest). nullptr on failure.
TASK_ID taskSpawn(const char* name, int priority, int options, size_t stackSize,
                  std::function<void()> entry);
// Two-step form: create (not running) then activate.
TASK_ID taskCreate(const char* name, int priority, int options, size_t stackSize,
                   std::function<void()> entry);
STATUS taskActivate(TASK_ID tid);

STATUS taskDelay(int ticks);  // 0 = yield, WAIT_FOREVER = until deleted
TASK_ID taskIdSelf();         // threads not spawned here are adopted on first use
// Renames the calling task (e.g. an adopted thread); the process main thread is "tRtpMain".
STATUS taskNameSetSelf(const char* name);
const char* taskName(TASK_ID tid);       // nullptr/unknown -> nullptr
TASK_ID taskNameToId(const char* name);  // nullptr if none
STATUS taskIdVerify(TASK_ID tid);
int taskPriorityGet(TASK_ID tid);  // ERROR for an unknown id
STATUS taskPrioritySet(TASK_ID tid, int priority);
int taskOptionsGet(TASK_ID tid);                        // ERROR for an unknown id
size_t taskStackSizeGet(TASK_ID tid);                   // 0 for an unknown id
STATUS taskCpuAffinitySet(TASK_ID tid, unsigned mask);  // applied where the host has the cores
unsigned taskCpuAffinityGet(TASK_ID tid);               // as recorded; 0 = not bound / unknown
// Cooperative forced delete: the task is woken out of any blocking call of this layer and
// unwound (its entry never continues; mutexes of this layer it owns are released). A task may
// delete itself (the call does not return then). ERROR for an unknown id or a thread that was
// not spawned by this layer. Returns once the request is delivered; see taskWait.
STATUS taskDelete(TASK_ID tid);
void taskExit(int code);  // ends the calling spawned task (unwinds it)
// Waits until the task has ended (OK; also for an id that has already gone), ERROR on time-out.
STATUS taskWait(TASK_ID tid, int ticks);
int rtosTaskCount();  // spawned tasks that have not ended yet
// Host scheduling of a thread that is not a task of this layer (the kernel part's own threads),
// as for a task of that priority: with env UNIT_RT_PRIO=1 the real-time priority the unit's
// priority maps to (0 -> the highest), else, or where the host does not permit it, normal
// scheduling. OK when the real-time priority was applied.
STATUS rtosHostThreadPrioritySet(pthread_t thread, int unitPriority);

// ---------------------------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------------------------
struct RtosSem;
using SEM_ID = RtosSem*;

inline constexpr int SEM_EMPTY = 0;
inline constexpr int SEM_FULL = 1;
inline constexpr int SEM_Q_FIFO = 0x0;
inline constexpr int SEM_Q_PRIORITY = 0x1;
inline constexpr int SEM_DELETE_SAFE = 0x4;
inline constexpr int SEM_INVERSION_SAFE = 0x8;

inline constexpr int SEM_TYPE_BINARY = 1;
inline constexpr int SEM_TYPE_COUNTING = 2;
inline constexpr int SEM_TYPE_MUTEX = 3;  // not for semOpen

inline constexpr int OM_CREATE = 0x100;
inline constexpr int OM_EXCL = 0x200;

SEM_ID semBCreate(int options, int initialFull);
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);  // recursive, owner-checked give, priority inheritance
STATUS semTake(SEM_ID sem, int timeoutTicks);
STATUS semGive(SEM_ID sem);
STATUS semFlush(SEM_ID sem);   // wakes every task blocked on a binary/counting semaphore
STATUS semDelete(SEM_ID sem);  // waiters wake with ERROR, errno S_objLib_OBJ_DELETED
// semGive that tells whether a binary semaphore was already full (the give then changed nothing).
STATUS semGiveFull(SEM_ID sem, bool* wasFull);
// Count of a binary/counting semaphore (a mutex: 1 free, 0 owned) and the tasks blocked on it.
STATUS semInfoGet(SEM_ID sem, int* count, int* pendedTasks);

// Ends the process after a lock that waits without limit could not take its semaphore (a deleted
// or invalid one: what it guards is gone, and nothing may run on it unguarded). The first such
// failure writes one line on standard error with the semaphore, the error and the task; then the
// process aborts.
[[noreturn]] void semLockFailed(SEM_ID sem, int err);

// Holds a semaphore for a scope, waiting for it without limit: taken when made and given back
// when gone. A take that fails is not a state the holder can go on from, so it is fatal
// (semLockFailed) and the holder never asks. A null semaphore is one not made yet: before its
// owner's start the guarded state is the starting task's alone, and the lock holds nothing.
class SemLock {
  public:
    explicit SemLock(SEM_ID sem) : sem_(sem), held_(sem != nullptr) {
        if (held_ && semTake(sem_, WAIT_FOREVER) != OK) {
            semLockFailed(sem_, errnoGet());
        }
    }
    ~SemLock() { release(); }
    SemLock(const SemLock&) = delete;
    SemLock& operator=(const SemLock&) = delete;

    // Gives the semaphore back before the scope ends.
    void release() {
        if (held_) {
            held_ = false;
            semGive(sem_);
        }
    }

  private:
    SEM_ID sem_;
    bool held_;
};

// Tries to hold a semaphore for a scope, for as long as the caller's wait: takes it when made and
// gives it back when gone, but only when the take succeeded. A take fails on a null or deleted
// semaphore and when the wait times out; the holder handles that, so it must ask held() (or the
// explicit bool) before it touches what the semaphore guards.
class SemTry {
  public:
    [[nodiscard]] SemTry(SEM_ID sem, int timeoutTicks) : sem_(sem) { (void)take(timeoutTicks); }
    ~SemTry() { release(); }
    SemTry(const SemTry&) = delete;
    SemTry& operator=(const SemTry&) = delete;

    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] explicit operator bool() const { return held_; }
    // Takes the semaphore again after release(); true when it is held.
    [[nodiscard]] bool take(int timeoutTicks) {
        if (!held_ && sem_ != nullptr) {
            held_ = semTake(sem_, timeoutTicks) == OK;
        }
        return held_;
    }
    // Gives the semaphore back before the scope ends.
    void release() {
        if (held_) {
            held_ = false;
            semGive(sem_);
        }
    }

  private:
    SEM_ID sem_;
    bool held_ = false;
};

// Named (real POSIX named semaphores under the unit prefix, made for their owner only, 0600; an
// existing one is joined as rtosSetNameOwner says). Opening the same name again in this process
// returns the same id (closed once per open).
SEM_ID semOpen(const char* name, int type, int initial, int options, int mode);
STATUS semClose(SEM_ID sem);
STATUS semUnlink(const char* name);
// Live pacing of a named semaphore (the kernel's base tick): a task that finds `sem` empty in
// live time calls pace(maxNs) on its own thread instead of sleeping on the host semaphore. pace
// waits at most maxNs for the semaphore's next give, makes the gives that are due and returns
// true, or returns false when it does not pace now (the wait is then the ordinary one). It is
// called without the layer's lock held. nullptr removes it.
STATUS semPacerSet(SEM_ID sem, bool (*pace)(uint64_t maxNs));

// ---------------------------------------------------------------------------------------------
// Message queues
// ---------------------------------------------------------------------------------------------
struct RtosMsgQ;
using MSG_Q_ID = RtosMsgQ*;

inline constexpr int MSG_Q_FIFO = 0x0;
inline constexpr int MSG_Q_PRIORITY = 0x1;
inline constexpr int MSG_PRI_NORMAL = 0;
inline constexpr int MSG_PRI_URGENT = 1;

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options);
STATUS msgQSend(MSG_Q_ID q, const void* buf, unsigned nBytes, int timeoutTicks, int priority);
// Length of the message (cut to maxNBytes) or ERROR.
ssize_t msgQReceive(MSG_Q_ID q, void* buf, unsigned maxNBytes, int timeoutTicks);
int msgQNumMsgs(MSG_Q_ID q);  // ERROR for a bad id
STATUS msgQDelete(MSG_Q_ID q);

// Named (real POSIX message queues under the unit prefix, made for their owner only, 0600);
// opening an existing one joins it as rtosSetNameOwner says. A depth above the host's
// fs.mqueue.msg_max is clamped (warning printed once). Where the user's queues have used up the
// host's per-user byte limit (ulimit -q) that is said once on standard error, and the queue is
// made shallower (each such queue said too) unless rtosQueueFullDepthRequired().
MSG_Q_ID msgQOpen(const char* name, int maxMsgs, int maxMsgLength, int options, int mode,
                  void* context);
// The host setting UNIT_MQ_FULL_DEPTH=1 (the tests set it), or a byte budget named by
// UNIT_MQ_BYTES_MAX (which the layer holds the user's queues to): a queue the byte limit cannot
// hold at its depth fails (errno EMFILE) rather than being made shallower, which would fail its
// users later in a misleading way.
bool rtosQueueFullDepthRequired();
STATUS msgQClose(MSG_Q_ID q);
STATUS msgQUnlink(const char* name);
int msgQMaxMsgLength(MSG_Q_ID q);  // the longest message the queue takes; ERROR for a bad id

// ---------------------------------------------------------------------------------------------
// Task events
// ---------------------------------------------------------------------------------------------
inline constexpr uint8_t EVENTS_WAIT_ALL = 0x00;
inline constexpr uint8_t EVENTS_WAIT_ANY = 0x01;

STATUS eventSend(TASK_ID tid, uint32_t events);
// Waits for all / any of `events`; the events received are cleared and stored in *received.
STATUS eventReceive(uint32_t events, uint8_t options, int timeoutTicks, uint32_t* received);

// ---------------------------------------------------------------------------------------------
// Timers (the routine runs on the layer's timer task "tRtosTimer")
// ---------------------------------------------------------------------------------------------
struct RtosTimer;
using TIMER_ID = RtosTimer*;

TIMER_ID timerCreateRt(void (*routine)(TIMER_ID, void* arg), void* arg);
// First expiry after initialNs, then every intervalNs (0 = one shot).
STATUS timerStartRt(TIMER_ID timer, uint32_t initialNs, uint32_t intervalNs);
STATUS timerCancelRt(TIMER_ID timer);
STATUS timerDeleteRt(TIMER_ID timer);

// ---------------------------------------------------------------------------------------------
// Pipes (in-process, message-oriented)
// ---------------------------------------------------------------------------------------------
STATUS pipeDevCreate(const char* name, int nMessages, int nBytes);
STATUS pipeDevDelete(const char* name);
int pipeOpen(const char* name);                        // a pipe descriptor (not a host fd) or ERROR
ssize_t pipeWrite(int fd, const void* buf, size_t n);  // blocks while full
ssize_t pipeRead(int fd, void* buf, size_t n, int timeoutTicks);
STATUS pipeClose(int fd);

// ---------------------------------------------------------------------------------------------
// Print sink ("the process's standard output")
// ---------------------------------------------------------------------------------------------
int rtp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rtp_write(const char* text, size_t n);
// Replaces the sink process-wide; nullptr restores fd 1. fd 1 itself is never redirected.
void printSinkSet(void (*sink)(void* ctx, const char* text, size_t n), void* ctx);

// ---------------------------------------------------------------------------------------------
// Shared memory and names
// ---------------------------------------------------------------------------------------------
int shmOpenUnit(const char* name, int oflag, mode_t mode);  // host fd; the caller mmaps it
STATUS shmUnlinkUnit(const char* name);

// Set once by the kernel at boot from the unit root (tests: a unique one per test).
void rtosSetNamePrefix(const char* prefix);
// A named object that exists already is joined only when it belongs to this process's user or
// to root, or, for a process of root, to the user set here (the owner of the unit root, whose
// unit made the objects); an object of any other user is refused (errno EACCES) with a line on
// standard error, since its owner could read and forge what passes through it. -1: none.
void rtosSetNameOwner(long uid);
const char* rtosNamePrefix();
// "/shm/ApplComm" -> "/<prefix>_shm_ApplComm".
std::string rtosHostName(const char* unitName);
// From now on the unit name stands for the replacement's host name (nullptr: itself again), so
// that a name the unit has once per application keeps one host object per application.
void rtosSetNameAlias(const char* unitName, const char* replacement);

// Name log: every named semaphore, queue and shared memory object this process creates (not one
// it only joins) is appended to this file as a line "<pid> <sem|mq|shm> <host name>". Several
// processes of one unit share the file (appends are atomic and locked). nullptr or "" stops
// logging. Set by the kernel from the unit root.
void rtosSetNameLog(const char* path);
std::string rtosNameLog();  // "" when none

enum RtosUnlinkWhich {
    RTOS_UNLINK_ALL,   // every logged object
    RTOS_UNLINK_OWN,   // those created by the calling process
    RTOS_UNLINK_GONE,  // those whose creating process no longer runs
};
// Unlinks the host objects named in a name log (the chosen ones) and drops their lines from the
// log; the lines of the others stay. Returns how many objects were unlinked, ERROR when the log
// cannot be read (a missing log is 0).
int rtosUnlinkLogged(const char* path, RtosUnlinkWhich which = RTOS_UNLINK_ALL);
// Every process also logs what it creates in its user's registry of name prefixes (a folder of
// the user's alone under /dev/shm), where each process that created objects under a prefix holds
// that prefix's lock while it runs. Removes the objects of every prefix whose lock is free (their
// processes were killed, on any unit root, also one that is gone); how many were removed.
int rtosSweepStalePrefixes();

// ---------------------------------------------------------------------------------------------
// Heap
// ---------------------------------------------------------------------------------------------
struct MEM_PART_STATS {
    size_t numBytesFree;
    size_t numBytesAlloc;
    size_t maxBlockSizeFree;
    size_t numBlocksFree;
    size_t numBlocksAlloc;
};
STATUS memInfoGet(MEM_PART_STATS* stats);

// ---------------------------------------------------------------------------------------------
// Clocks (every application clock goes through these)
// ---------------------------------------------------------------------------------------------
uint64_t rtosMonoNs();  // monotonic ns since process start (virtual or live)
// CLOCK_MONOTONIC: rtosMonoNs(); CLOCK_REALTIME: the unit's calendar clock (host clock plus a
// settable offset; in virtual time it advances with virtual time). 0 or -1.
int rtosClockGettime(int clock, struct timespec* ts);
void rtosCalendarSet(const timespec& ts);  // changes only the offset, never the host clock

// Tick hooks: called once per tick, in virtual mode by vtAdvance, in live mode by whoever owns
// live ticking (the kernel's base tick thread) through rtosRunTickHooks.
void rtosTickHookAdd(void (*hook)(uint64_t tick));
void rtosTickHookRemove(void (*hook)(uint64_t tick));
void rtosRunTickHooks(uint64_t tick);

#include "platform/rtos/rtos_vtime.h"

// ---------------------------------------------------------------------------------------------
// Ping
// ---------------------------------------------------------------------------------------------
// One ICMP echo to an IPv4 host (host byte order) over an unprivileged ICMP socket: 0 when it
// answered within timeoutMs of host time, ETIMEDOUT when not, another errno value when the echo
// could not be sent.
int rtosPingHost(uint32_t hostIp, int timeoutMs);
