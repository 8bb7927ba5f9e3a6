// Logging service: every component logs through syslogx(); records go to the named queue
// "/syslogq", which another process of the unit drains and stores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Priorities: facility 144 (or 152) plus the syslog severity.
inline constexpr uint32_t LOG_CRIT_P = 146;
inline constexpr uint32_t LOG_ERR_P = 147;
inline constexpr uint32_t LOG_WARN_P = 148;
inline constexpr uint32_t LOG_NOTICE_P = 149;
inline constexpr uint32_t LOG_INFO_P = 150;
inline constexpr uint32_t LOG_DEBUG_P = 151;
// Facility 152.
inline constexpr uint32_t LOG_CRIT_152_P = 154;
inline constexpr uint32_t LOG_ERR_152_P = 155;
inline constexpr uint32_t LOG_WARN_152_P = 156;
inline constexpr uint32_t LOG_NOTICE_152_P = 157;
inline constexpr uint32_t LOG_INFO_152_P = 158;
inline constexpr uint32_t LOG_DEBUG_152_P = 159;
// Bare severities used by a few call sites.
inline constexpr uint32_t LOG_SEV_ERR = 3;
inline constexpr uint32_t LOG_SEV_WARN = 4;

// Name and size of the log queue (shared with the draining process).
inline constexpr const char* SYSLOG_QUEUE_NAME = "/syslogq";
inline constexpr int SYSLOG_QUEUE_DEPTH = 1024;

inline constexpr size_t SYSLOG_TASK_LEN = 40;
inline constexpr size_t SYSLOG_DEVICE_LEN = 16;
inline constexpr size_t SYSLOG_TEXT_LEN = 200;  // 199 characters and the NUL
inline constexpr size_t SYSLOG_HDR_LEN = 64;
inline constexpr size_t SYSLOG_MSG_MAX = SYSLOG_HDR_LEN + SYSLOG_TEXT_LEN;  // 264

// One log record as sent on "/syslogq". Fields are in the processor's own byte order, which the
// draining process shares; only the first syslogx_getMsgLen() bytes are sent.
struct SyslogMsg {
    uint32_t priority;               // low 16 bits of the caller's priority
    uint32_t time;                   // calendar seconds since 1970
    char task[SYSLOG_TASK_LEN];      // "%d %s" ms since boot mod 100000 and task name, or "[%s]"
    char device[SYSLOG_DEVICE_LEN];  // "KLV11_RVT" and the location suffix
    char text[SYSLOG_TEXT_LEN];      // NUL-terminated, at most 199 characters
};
static_assert(sizeof(SyslogMsg) == SYSLOG_MSG_MAX);
static_assert(offsetof(SyslogMsg, task) == 8);
static_assert(offsetof(SyslogMsg, device) == 48);
static_assert(offsetof(SyslogMsg, text) == SYSLOG_HDR_LEN);

// Text from outside (a stored EPK, a name read from a file) for a log line: up to maxLen bytes or
// the first NUL, with a backslash and every byte outside printable ASCII written as "\\" and
// "\xHH", so that binary garbage neither garbles the line nor hides what it is. Returns out,
// which is always terminated (cut short when outSize is too small).
const char* syslogx_printable(const void* bytes, size_t maxLen, char* out, size_t outSize);

// Opens "/syslogq" (or creates it) and creates the private flash queue. 0 on the first call,
// 1 on every later call.
uint32_t syslog_queue_init();
// Takes the log queue for syslogx(); 0, or 8 when the queue is missing.
uint32_t syslog_init();
// The log queue / the flash queue once set up, else nullptr (RtosMsgQ* is the rtos MSG_Q_ID).
struct RtosMsgQ;
RtosMsgQ* syslog_getQueue();
RtosMsgQ* syslog_getFlashQueue();

// Formats and sends one record (callable from every task; never blocks on the queue).
void syslogx(uint32_t priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The flood warning of the call site with this identifier (priority 147).
void syslogss_floodwarn(uint32_t identifier);
// Device-name suffix chosen by app_pid ("_FL" ... "_GB", or "").
const char* discover_location();
// The calling task's name ("unknown_taskname" when it has none), at most size-1 characters.
void get_task_name(char* buf, size_t size);
// Send length of a record: 64 + text length + 1, at most 264.
int syslogx_getMsgLen(const SyslogMsg* msg);

// Flood guard of one call site: messages 1 to 13 are logged, the 14th is replaced by the flood
// warning, later ones are dropped. Two tasks racing on one counter may log one message more.
inline constexpr uint8_t SYSLOGX_FLOOD_LIMIT = 13;

// Returns true when the call site owning this counter may log now; false when it is silenced
// (the flood warning is sent the first time).
inline bool syslogx_floodPass(std::atomic<uint8_t>& counter) {
    uint8_t c = counter.load(std::memory_order_relaxed);
    if (c < SYSLOGX_FLOOD_LIMIT) {
        counter.store(static_cast<uint8_t>(c + 1), std::memory_order_relaxed);
        return true;
    }
    if (c == SYSLOGX_FLOOD_LIMIT) {
        counter.store(SYSLOGX_FLOOD_LIMIT + 1, std::memory_order_relaxed);
        syslogss_floodwarn(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&counter)));
    }
    return false;
}

#define SYSLOGX_FLOOD(priority, ...)                           \
    do {                                                       \
        static std::atomic<uint8_t> syslogx_flood_counter_{0}; \
        if (syslogx_floodPass(syslogx_flood_counter_)) {       \
            syslogx((priority), __VA_ARGS__);                  \
        }                                                      \
    } while (0)

// Interval guard of one call site that may fire on every tick: the first occurrence is logged,
// later ones within the interval are only counted, and the first one after the interval is logged
// again, followed by the count of those held back in between.
struct SyslogxInterval {
    std::atomic<uint64_t> lastTick{0};
    std::atomic<uint32_t> heldBack{0};
    std::atomic<bool> started{false};
};

inline constexpr uint64_t SYSLOGX_INTERVAL_TICKS = 10000;  // 10 s of 1 ms ticks

// Returns true when the call site may log now (by the rtos layer's tick, virtual or live);
// `held` is then the number of occurrences held back since it last logged.
bool syslogx_intervalPass(SyslogxInterval& guard, uint64_t intervalTicks, uint32_t* held);
// The count line of an interval guard, at the priority of the message it stands for.
void syslogx_intervalHeld(uint32_t priority, uint32_t held);

#define SYSLOGX_INTERVAL(priority, ...)                                           \
    do {                                                                          \
        static SyslogxInterval syslogx_interval_guard_;                           \
        uint32_t syslogx_held_ = 0;                                               \
        if (syslogx_intervalPass(syslogx_interval_guard_, SYSLOGX_INTERVAL_TICKS, \
                                 &syslogx_held_)) {                               \
            syslogx((priority), __VA_ARGS__);                                     \
            if (syslogx_held_ != 0) {                                             \
                syslogx_intervalHeld((priority), syslogx_held_);                  \
            }                                                                     \
        }                                                                         \
    } while (0)

// A call site that logs only once in the life of the process.
#define SYSLOGX_ONCE(priority, ...)                         \
    do {                                                    \
        static std::atomic<bool> syslogx_once_done_{false}; \
        if (!syslogx_once_done_.exchange(true)) {           \
            syslogx((priority), __VA_ARGS__);               \
        }                                                   \
    } while (0)
