// Message queues: private ones in fixed preallocated storage, named ones as POSIX queues.
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_kernel.h"
#include "platform/rtos/rtos_mqbytes.h"

using namespace rtosk;

struct RtosMsgQ : ObjHeader {
    RtosMsgQ() : ObjHeader(ObjType::MsgQ) {}
    ~RtosMsgQ() override {
        if (mq != static_cast<mqd_t>(-1)) {
            mq_close(mq);
        }
    }
    int maxMsgs = 0;
    unsigned maxLen = 0;
    int options = 0;
    std::vector<char> storage;  // maxMsgs slots of maxLen bytes
    std::vector<unsigned> lens;
    int head = 0;
    int count = 0;
    WaitList receivers;
    WaitList senders;
    // Named queues.
    mqd_t mq = static_cast<mqd_t>(-1);
};

namespace {

void put(RtosMsgQ* q, const void* buf, unsigned n, int prio) {
    int slot;
    if (prio == MSG_PRI_URGENT) {
        q->head = (q->head + q->maxMsgs - 1) % q->maxMsgs;
        slot = q->head;
    } else {
        slot = (q->head + q->count) % q->maxMsgs;
    }
    if (n) {
        memcpy(&q->storage[static_cast<size_t>(slot) * q->maxLen], buf, n);
    }
    q->lens[static_cast<size_t>(slot)] = n;
    q->count++;
}

unsigned take(RtosMsgQ* q, void* buf, unsigned max) {
    unsigned n = std::min(q->lens[static_cast<size_t>(q->head)], max);
    if (n) {
        memcpy(buf, &q->storage[static_cast<size_t>(q->head) * q->maxLen], n);
    }
    q->head = (q->head + 1) % q->maxMsgs;
    q->count--;
    return n;
}

long hostMsgMax() {
    long v = 10;
    if (FILE* f = fopen("/proc/sys/fs/mqueue/msg_max", "r")) {
        if (fscanf(f, "%ld", &v) != 1) {
            v = 10;
        }
        fclose(f);
    }
    return v;
}

// A warning of the layer that is printed once per process.
__attribute__((format(printf, 2, 3))) void warnOnce(std::atomic<bool>& done, const char* fmt, ...) {
    if (done.exchange(true)) {
        return;
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    layerWarn(text);
}

// The depth the host allows; a deeper request is clamped with a warning (once per process).
// The host setting UNIT_MQ_DEPTH_MAX caps the depth of every named queue (0 or unset: no cap),
// so that many units on one host (parallel tests) fit the per-user message-queue byte limit.
long depthCap() {
    static const long cap = [] {
        const char* v = std::getenv("UNIT_MQ_DEPTH_MAX");
        char* end = nullptr;
        const long n = v ? std::strtol(v, &end, 10) : 0;
        return v && end != v && *end == '\0' && n > 0 ? n : 0L;
    }();
    return cap;
}

long clampDepth(const char* name, int wanted) {
    long hostMax = hostMsgMax();
    long depth = wanted;
    if (wanted > hostMax) {
        static std::atomic<bool> warned{false};
        warnOnce(warned,
                 "rtos: queue %s: depth %d clamped to the host's fs.mqueue.msg_max %ld "
                 "(sysctl -w fs.mqueue.msg_max=%d)\n",
                 name, wanted, hostMax, wanted);
        depth = hostMax;
    }
    const long cap = depthCap();
    return cap > 0 && depth > cap ? cap : depth;
}

// Parallel test runs each open a full set of unit queues; the per-user byte limit of the host
// would refuse them long before the queue count runs out. Raised as far as this process may.
struct QueueByteLimit {
    rlim_t bytes = RLIM_INFINITY;  // in effect after the raise
    bool raised = true;            // false: this process may not raise it to unlimited
};

const QueueByteLimit& raiseQueueByteLimit() {
    static const QueueByteLimit limit = [] {
        QueueByteLimit l;
        rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_MSGQUEUE, &rl) == 0) {
            return l;
        }
        l.raised = false;
        if (getrlimit(RLIMIT_MSGQUEUE, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_MSGQUEUE, &rl);
            getrlimit(RLIMIT_MSGQUEUE, &rl);
            l.bytes = rl.rlim_cur;
        }
        return l;
    }();
    return limit;
}

// The host setting UNIT_MQ_BYTES_MAX=BYTES[:UID]: the queue bytes this process's user holds at
// most, kept as the limit while queues are made whatever else raised it (a test program run as a
// user of its own declares what its tests hold, so that programs can be run side by side within
// one user's budget). With UID, only processes of that user are held to it: a unit that a test
// starts as a user of its own has that user's budget. -1: not set, or not for this user.
long long declaredQueueBytes() {
    static const long long bytes = [] {
        const char* v = std::getenv("UNIT_MQ_BYTES_MAX");
        char* end = nullptr;
        const long long n = v ? std::strtoll(v, &end, 10) : -1;
        if (!v || end == v || n < 0) {
            return -1LL;
        }
        if (*end == ':') {
            const char* uidText = end + 1;
            const unsigned long long uid = std::strtoull(uidText, &end, 10);
            return end != uidText && *end == '\0' && uid == getuid() ? n : -1LL;
        }
        return *end == '\0' ? n : -1LL;
    }();
    return bytes;
}

void holdToDeclaredQueueBytes() {
    const long long declared = declaredQueueBytes();
    rlimit rl{};
    if (declared < 0 || getrlimit(RLIMIT_MSGQUEUE, &rl) != 0 ||
        (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur <= static_cast<rlim_t>(declared))) {
        return;
    }
    rl.rlim_cur = static_cast<rlim_t>(declared);
    setrlimit(RLIMIT_MSGQUEUE, &rl);
}

// The host setting UNIT_MQ_PEAK_FILE names a file to which every queue this process makes adds
// "UID BYTES", what the user's queues hold just after: a measurement of the most a program holds
// then misses no queue, however briefly it lives.
void notePeakQueueBytes() {
    const char* file = std::getenv("UNIT_MQ_PEAK_FILE");
    if (file == nullptr || *file == '\0') {
        return;
    }
    const uid_t me = getuid();
    const long long held = rtosUsersQueueBytes(&me, 1);
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%u %lld\n", static_cast<unsigned>(me), held);
        std::fclose(f);
    }
}

// The host charges every queue of a user against one byte limit (ulimit -q) and reports an
// exhausted one as EMFILE. Said once per process on standard error, with the figure and what
// helps; the queues of killed processes of this user go at the next start of any unit.
void reportUsedUpBudget(const char* name, const mq_attr& attr) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) {
        return;
    }
    rlimit now{};
    getrlimit(RLIMIT_MSGQUEUE, &now);
    if (now.rlim_cur == RLIM_INFINITY) {
        std::fprintf(stderr, "rtos: queue %s: this process has too many files open (EMFILE)\n",
                     name);
        return;
    }
    const long long charge = rtosQueueCharge(attr.mq_maxmsg, attr.mq_msgsize);
    if (declaredQueueBytes() >= 0 && now.rlim_cur == static_cast<rlim_t>(declaredQueueBytes())) {
        std::fprintf(stderr,
                     "rtos: queue %s (%ld messages of %ld bytes, %lld bytes charged) does not "
                     "fit the UNIT_MQ_BYTES_MAX=%lld bytes of message queues this process's "
                     "user holds at most. A test program declares that figure in "
                     "tests/mq_budget.cmake: measure what it holds (tests/mq_measure.sh) and "
                     "declare that\n",
                     name, static_cast<long>(attr.mq_maxmsg), static_cast<long>(attr.mq_msgsize),
                     charge, declaredQueueBytes());
        return;
    }
    // A cap already in force is no remedy: name the one that is, a smaller cap or a larger limit.
    const char* cap = std::getenv("UNIT_MQ_DEPTH_MAX");
    char shallower[160];
    if (cap != nullptr && *cap != '\0') {
        std::snprintf(shallower, sizeof shallower,
                      "or make every queue shallower than the UNIT_MQ_DEPTH_MAX=%s in force", cap);
    } else {
        std::snprintf(shallower, sizeof shallower,
                      "or make every queue shallower with UNIT_MQ_DEPTH_MAX=128 (scripts/run.sh "
                      "sets it)");
    }
    std::fprintf(stderr,
                 "rtos: queue %s (%ld messages of %ld bytes, %lld bytes charged) does not fit: "
                 "this user's POSIX "
                 "message queues have used up the per-user byte limit of %llu bytes (ulimit -q)%s. "
                 "Stop other units of this user (root runs each test program as a user of its "
                 "own), raise the limit (ulimit -q, or msgqueue in limits.conf), %s\n",
                 name, static_cast<long>(attr.mq_maxmsg), static_cast<long>(attr.mq_msgsize),
                 charge, static_cast<unsigned long long>(now.rlim_cur),
                 raiseQueueByteLimit().raised ? "" : ", which this process may not raise",
                 shallower);
}

// One slice of a wait on a host queue; op(abs) tries the transfer, waiting until abs (0 or the
// host errno). A kickable wait polls the queue beside the task's kick descriptor and then only
// tries; another process may take the message in between, which ends the slice early.
template <class Op>
int queueSlice(mqd_t mq, short events, const RtosTask* me, uint64_t ns, Op&& op) {
    if (!me->kickable) {
        const timespec abs = hostAbsAfter(CLOCK_REALTIME, ns);
        return op(&abs);
    }
    if (ns > 0) {
        const int rc = pollKickable(mq, events, me, ns);
        if (rc != 0) {
            return rc;
        }
    }
    const timespec past{0, 0};
    const int rc = op(&past);
    return rc == ETIMEDOUT || rc == EAGAIN ? EINTR : rc;
}

STATUS namedSend(Lock& lk, RtosMsgQ* q, RtosTask* me, const void* buf, unsigned n, int timeout,
                 int prio) {
    mqd_t mq = q->mq;
    unsigned mprio = prio == MSG_PRI_URGENT ? 1 : 0;
    const char* data = static_cast<const char*>(buf);
    namedNotify(q->receivers);
    timespec past{0, 0};
    if (mq_timedsend(mq, data, n, mprio, &past) == 0) {
        return OK;
    }
    if (errno != ETIMEDOUT && errno != EAGAIN) {
        return fail(errno);
    }
    return namedWait(
        lk, q, q->senders, me, timeout,
        [=](uint64_t ns) {
            return queueSlice(mq, POLLOUT, me, ns, [=](const timespec* abs) {
                return mq_timedsend(mq, data, n, mprio, abs) == 0 ? 0 : errno;
            });
        },
        true);
}

ssize_t namedReceive(Lock& lk, RtosMsgQ* q, RtosTask* me, void* buf, unsigned max, int timeout) {
    mqd_t mq = q->mq;
    // POSIX wants a buffer of the queue's full message size.
    std::vector<char> tmp;
    char* dst = static_cast<char*>(buf);
    if (max < q->maxLen) {
        tmp.resize(q->maxLen);
        dst = tmp.data();
    }
    ssize_t got = -1;
    auto finish = [&]() -> ssize_t {
        size_t n = std::min(static_cast<size_t>(got), static_cast<size_t>(max));
        if (dst != buf && n) {
            memcpy(buf, dst, n);
        }
        return static_cast<ssize_t>(n);
    };
    namedNotify(q->senders);
    timespec past{0, 0};
    got = mq_timedreceive(mq, dst, q->maxLen, nullptr, &past);
    if (got >= 0) {
        return finish();
    }
    if (errno != ETIMEDOUT && errno != EAGAIN) {
        return fail(errno);
    }
    unsigned size = q->maxLen;
    STATUS st = namedWait(
        lk, q, q->receivers, me, timeout,
        [&](uint64_t ns) {
            return queueSlice(mq, POLLIN, me, ns, [&](const timespec* abs) {
                got = mq_timedreceive(mq, dst, size, nullptr, abs);
                return got >= 0 ? 0 : errno;
            });
        },
        true);
    return st == OK ? finish() : ERROR;
}

}  // namespace

bool rtosQueueFullDepthRequired() {
    // Within a declared budget a shallower queue would hide that the declaration is too small.
    const char* v = std::getenv("UNIT_MQ_FULL_DEPTH");
    return (v != nullptr && std::strcmp(v, "1") == 0) || declaredQueueBytes() >= 0;
}

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options) {
    if (maxMsgs <= 0 || maxMsgLength < 0) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    auto* q = new RtosMsgQ;
    q->maxMsgs = maxMsgs;
    q->maxLen = static_cast<unsigned>(maxMsgLength);
    q->options = options;
    q->storage.resize(static_cast<size_t>(maxMsgs) * q->maxLen);
    q->lens.resize(static_cast<size_t>(maxMsgs));
    q->receivers.priorityOrder = q->senders.priorityOrder = (options & MSG_Q_PRIORITY) != 0;
    Lock lk(kernelLock());
    objRegister(q);
    return q;
}

STATUS msgQSend(MSG_Q_ID q, const void* buf, unsigned nBytes, int timeout, int priority) {
    Lock lk(kernelLock());
    if (!objValid(q, ObjType::MsgQ)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (nBytes > q->maxLen) {
        return fail(S_msgQLib_INVALID_MSG_LENGTH);
    }
    if (!buf && nBytes) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    RtosTask* me = selfLocked();
    if (q->mq != static_cast<mqd_t>(-1)) {
        return namedSend(lk, q, me, buf, nBytes, timeout, priority);
    }
    if (RtosTask* r = q->receivers.front()) {
        // A waiting receiver means the queue is empty: hand the message over directly.
        unsigned n = std::min(nBytes, r->xferLen);
        if (n) {
            memcpy(r->xferBuf, buf, n);
        }
        r->xferLen = n;
        q->receivers.remove(r);
        wakeTask(r, Wake::Ok);
        return OK;
    }
    if (q->count < q->maxMsgs) {
        put(q, buf, nBytes, priority);
        return OK;
    }
    me->xferSrc = buf;
    me->xferLen = nBytes;
    me->xferPrio = priority;
    return waitOn(lk, q, q->senders, me, timeout);
}

ssize_t msgQReceive(MSG_Q_ID q, void* buf, unsigned maxNBytes, int timeout) {
    Lock lk(kernelLock());
    if (!objValid(q, ObjType::MsgQ)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (!buf && maxNBytes) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    RtosTask* me = selfLocked();
    if (q->mq != static_cast<mqd_t>(-1)) {
        return namedReceive(lk, q, me, buf, maxNBytes, timeout);
    }
    if (q->count > 0) {
        unsigned n = take(q, buf, maxNBytes);
        if (RtosTask* s = q->senders.front()) {
            put(q, s->xferSrc, s->xferLen, s->xferPrio);
            q->senders.remove(s);
            wakeTask(s, Wake::Ok);
        }
        return static_cast<ssize_t>(n);
    }
    me->xferBuf = buf;
    me->xferLen = maxNBytes;
    if (waitOn(lk, q, q->receivers, me, timeout) != OK) {
        return ERROR;
    }
    return static_cast<ssize_t>(me->xferLen);
}

int msgQNumMsgs(MSG_Q_ID q) {
    Lock lk(kernelLock());
    if (!objValid(q, ObjType::MsgQ)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (q->mq != static_cast<mqd_t>(-1)) {
        mq_attr a{};
        if (mq_getattr(q->mq, &a) != 0) {
            return fail(errno);
        }
        return static_cast<int>(a.mq_curmsgs);
    }
    return q->count;
}

STATUS msgQDelete(MSG_Q_ID q) {
    {
        Lock lk(kernelLock());
        if (!objValid(q, ObjType::MsgQ)) {
            return fail(S_objLib_OBJ_ID_ERROR);
        }
        if (q->mq == static_cast<mqd_t>(-1)) {
            wakeAll(q->receivers, Wake::Deleted);
            wakeAll(q->senders, Wake::Deleted);
            objUnregister(q);
            return OK;
        }
    }
    return msgQClose(q);
}

MSG_Q_ID msgQOpen(const char* name, int maxMsgs, int maxMsgLength, int options, int mode, void*) {
    if (!name || !*name) {
        fail(S_rtosLib_INVALID_ARGUMENT);
        return nullptr;
    }
    int flags = O_RDWR | namedOpenFlags(mode);
    mq_attr attr{};
    mq_attr* pattr = nullptr;
    if (mode & OM_CREATE) {
        if (maxMsgs <= 0 || maxMsgLength <= 0) {
            fail(S_rtosLib_INVALID_ARGUMENT);
            return nullptr;
        }
        attr.mq_maxmsg = clampDepth(name, maxMsgs);
        attr.mq_msgsize = maxMsgLength;
        pattr = &attr;
    }
    std::string host = rtosHostName(name);
    Lock lk(kernelLock());
    bool clash;
    if (ObjHeader* o = namedFind(ObjType::MsgQ, host, mode, &clash)) {
        return static_cast<RtosMsgQ*>(o);
    }
    if (clash) {
        return nullptr;
    }
    raiseQueueByteLimit();
    if (pattr) {
        holdToDeclaredQueueBytes();
    }
    bool created = false;
    auto hostOpen = [&] {
        return namedHostOpen(
            flags, &created, [&](int f) { return mq_open(host.c_str(), f, 0600, pattr); },
            [](mqd_t m) { return m != static_cast<mqd_t>(-1); });
    };
    mqd_t mq = hostOpen();
    if (mq == static_cast<mqd_t>(-1) && errno == EMFILE && pattr) {
        reportUsedUpBudget(name, attr);
        const long wanted = attr.mq_maxmsg;
        while (!rtosQueueFullDepthRequired() && mq == static_cast<mqd_t>(-1) && errno == EMFILE &&
               attr.mq_maxmsg > 1) {
            attr.mq_maxmsg /= 2;
            mq = hostOpen();
        }
        if (mq != static_cast<mqd_t>(-1)) {
            std::fprintf(stderr, "rtos: queue %s made %ld deep instead of %ld\n", name,
                         static_cast<long>(attr.mq_maxmsg), wanted);
        } else {
            errno = EMFILE;
        }
    }
    // On Linux a queue descriptor is a file descriptor.
    if (mq != static_cast<mqd_t>(-1) && !created && !namedOwnerOk("mq", host, mq)) {
        mq_close(mq);
        mq = static_cast<mqd_t>(-1);
    }
    if (mq == static_cast<mqd_t>(-1)) {
        namedOpenFailed(errno);
        return nullptr;
    }
    if (created) {
        namedLogCreated("mq", host);
        notePeakQueueBytes();
    }
    mq_attr actual{};
    mq_getattr(mq, &actual);
    auto* q = new RtosMsgQ;
    q->mq = mq;
    q->options = options;
    q->maxMsgs = static_cast<int>(actual.mq_maxmsg);
    q->maxLen = static_cast<unsigned>(actual.mq_msgsize);
    q->receivers.priorityOrder = q->senders.priorityOrder = (options & MSG_Q_PRIORITY) != 0;
    namedAdd(q, host);
    return q;
}

STATUS msgQClose(MSG_Q_ID q) {
    Lock lk(kernelLock());
    if (!objValid(q, ObjType::MsgQ) || q->mq == static_cast<mqd_t>(-1)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    if (namedCloseLast(q)) {
        wakeAll(q->receivers, Wake::Deleted);
        wakeAll(q->senders, Wake::Deleted);
        objUnregister(q);  // closes the host queue once no task waits on it
    }
    return OK;
}

int msgQMaxMsgLength(MSG_Q_ID q) {
    Lock lk(kernelLock());
    if (!objValid(q, ObjType::MsgQ)) {
        return fail(S_objLib_OBJ_ID_ERROR);
    }
    return static_cast<int>(q->maxLen);
}

STATUS msgQUnlink(const char* name) {
    if (!name) {
        return fail(S_rtosLib_INVALID_ARGUMENT);
    }
    if (mq_unlink(rtosHostName(name).c_str()) != 0) {
        return fail(errno == ENOENT ? S_objLib_OBJ_NOT_FOUND : errno);
    }
    return OK;
}
