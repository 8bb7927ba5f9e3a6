// Logging service: formats records, folds runs of identical messages and sends each record on
// "/syslogq" without ever blocking the caller on the queue.
#include "frame/syslogx.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

namespace {

// Builds each log record on the caller's stack and passes it to the queue with NO_WAIT, so a full
// queue costs the record and not the caller's time. Start-up has two steps: syslog_queue_init
// opens the queues, then syslog_init releases the log queue to syslogx, which silently drops
// everything before that. The memory for folding repeats is shared by all tasks under one mutex.
// Failed sends are reported through rtp_printf, since reporting them through syslogx would lead
// back into the same send.
constexpr const char* DEVICE_NAME = "KLV11_RVT";
constexpr size_t TASK_FIELD_CHARS = 32;    // "%d %s" of a normal record
constexpr size_t SUMMARY_TASK_CHARS = 39;  // "[%s]" of a repeat summary
constexpr uint32_t FOLD_LIMIT = 99;

std::atomic<bool> queueInitCalled{false};
std::atomic<MSG_Q_ID> logQueue{nullptr};
std::atomic<MSG_Q_ID> flashQueue{nullptr};
std::atomic<MSG_Q_ID> sendQueue{nullptr};  // the queue taken by syslog_init
std::atomic<bool> initialised{false};
std::atomic<uint8_t> enabled{1};
std::atomic<uint8_t> threshold{7};
std::atomic<uint8_t> queueFull{0};

// Last-message memory for repeat folding, guarded by lastMutex().
char lastText[SYSLOG_TEXT_LEN];
char lastTask[SYSLOG_TASK_LEN];
// Repeats swallowed since the message was last sent; the first occurrence is not included.
uint32_t repeatCnt = 0;
uint16_t lastPrio = 0;
uint32_t lastRepeatTime = 0;

// Created on first use, which C++ makes safe against two tasks arriving together. If creation
// fails the result is null, and syslogx then sends without folding.
SEM_ID lastMutex() {
    static SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return m;
}

uint32_t calendarSeconds() {
    struct timespec ts {};
    if (rtosClockGettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(ts.tv_sec);
}

// Formats into a field, cutting the text to the field's size (cutting is intended here).
void cutf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void cutf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

void fillDevice(SyslogMsg* msg) {
    cutf(msg->device, SYSLOG_DEVICE_LEN, "%s%s", DEVICE_NAME, discover_location());
}

void syslogx_handleMsgQSendRet(STATUS ret, int err) {
    if (ret == OK) {
        queueFull.store(0, std::memory_order_relaxed);
        return;
    }
    if (err == S_objLib_OBJ_UNAVAILABLE || err == S_objLib_OBJ_TIMEOUT) {
        // queueFull is a latch: the first failure on a full queue is printed and the following
        // ones are silent until a send succeeds and rearms it. Other errors are printed each time.
        if (queueFull.exchange(1, std::memory_order_relaxed) == 0) {
            rtp_printf("syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#%d full ERRNO: %s\n",
                       static_cast<int>(RtpManUsr_getIndex()), rtosErrText(err));
        }
        return;
    }
    rtp_printf("syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#%d ERRNO: %s\n",
               static_cast<int>(RtpManUsr_getIndex()), rtosErrText(err));
}

void sendRecord(MSG_Q_ID q, SyslogMsg* msg) {
    STATUS ret =
        msgQSend(q, msg, static_cast<unsigned>(syslogx_getMsgLen(msg)), NO_WAIT, MSG_PRI_NORMAL);
    // The error number is fetched before anything is printed, as a later call could change it.
    syslogx_handleMsgQSendRet(ret, ret == OK ? 0 : errnoGet());
}

}  // namespace

uint32_t syslog_queue_init() {
    // The flag is set before the queue is opened, so a failed opening is not tried again. This
    // function returns 0 even then; the caller learns of the missing queue from syslog_init.
    if (queueInitCalled.exchange(true)) {
        return 1;
    }
    // Joins the queue when the draining process has made it already, else creates it.
    MSG_Q_ID q = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_DEPTH, static_cast<int>(SYSLOG_MSG_MAX),
                          MSG_Q_FIFO, OM_CREATE, nullptr);
    if (q == nullptr) {
        const int err = errnoGet();
        rtp_printf("msgQCreate. SyslogMsgQ ERRNO: %s\n", rtosErrText(err));
        // The print sink may be a pipe no one reads yet: this must reach a person.
        std::fprintf(stderr, "syslog: no /syslogq (%s): the unit runs on without its log\n",
                     rtosErrText(err));
    }
    logQueue.store(q);
    flashQueue.store(msgQCreate(SYSLOG_QUEUE_DEPTH, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO));
    return 0;
}

uint32_t syslog_init() {
    MSG_Q_ID q = logQueue.load();
    if (q == nullptr) {
        return 8;
    }
    // The queue must be stored before the flag: syslogx reads the flag with acquire order and then
    // takes the queue with a relaxed load, relying on it being there.
    sendQueue.store(q);
    initialised.store(true);
    return 0;
}

MSG_Q_ID syslog_getQueue() {
    return logQueue.load();
}

MSG_Q_ID syslog_getFlashQueue() {
    return flashQueue.load();
}

const char* discover_location() {
    switch (app_pid) {
        case 40:
            return "_FL";
        case 41:
            return "_FR";
        case 42:
            return "_RL";
        case 43:
            return "_RR";
        case 44:
            return "_F";
        case 45:
            return "_R";
        case 46:
            return "_C";
        case 47:
            return "_GB";
        default:
            return "";
    }
}

void get_task_name(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return;
    }
    const char* name = taskName(taskIdSelf());
    if (name == nullptr || name[0] == '\0') {
        name = "unknown_taskname";
    }
    snprintf(buf, size, "%s", name);
}

int syslogx_getMsgLen(const SyslogMsg* msg) {
    // The bounded search stays inside the record even if the text has no NUL. "hello" gives 64 + 5
    // + 1 = 70 bytes.
    size_t len = strnlen(msg->text, SYSLOG_TEXT_LEN);
    if (len > SYSLOG_TEXT_LEN - 1) {
        len = SYSLOG_TEXT_LEN - 1;
    }
    return static_cast<int>(SYSLOG_HDR_LEN + len + 1);
}

void syslogss_floodwarn(uint32_t identifier) {
    syslogx(LOG_ERR_P, "Flooding suspicion! Syslogx message 0x%08x will be suppressed in future",
            identifier);
}

// With an interval of 10000 and a message logged at tick 500, a call at tick 10499 is counted and
// one at 10500 passes with held = 1.
bool syslogx_intervalPass(SyslogxInterval& guard, uint64_t intervalTicks, uint32_t* held) {
    const uint64_t now = tickGet();
    *held = 0;
    if (!guard.started.exchange(true)) {
        guard.lastTick.store(now);
        return true;
    }
    uint64_t last = guard.lastTick.load();
    // When several tasks find the interval over at once, the exchange lets one of them pass; the
    // others are counted as held back.
    if (now - last < intervalTicks || !guard.lastTick.compare_exchange_strong(last, now)) {
        guard.heldBack.fetch_add(1);
        return false;
    }
    *held = guard.heldBack.exchange(0);
    return true;
}

void syslogx_intervalHeld(uint32_t priority, uint32_t held) {
    syslogx(priority, "Previous message held back %u times since it was last logged", held);
}

void syslogx(uint32_t priority, const char* fmt, ...) {
    // These tests come before any formatting, so a suppressed message costs little. The low three
    // bits are the severity: 147 gives 3.
    if (enabled.load(std::memory_order_relaxed) == 0 ||
        (priority & 7u) > threshold.load(std::memory_order_relaxed) ||
        !initialised.load(std::memory_order_acquire)) {
        return;
    }
    MSG_Q_ID q = sendQueue.load(std::memory_order_relaxed);

    SyslogMsg msg{};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg.text, sizeof msg.text, fmt, ap);
    va_end(ap);
    char task[SYSLOG_TASK_LEN];
    get_task_name(task, sizeof task);

    SEM_ID m = lastMutex();
    if (m != nullptr && semTake(m, WAIT_FOREVER) == OK) {
        // Text and task must both match, so two tasks taking turns with the same text are not
        // folded.
        if (strncmp(msg.text, lastText, SYSLOG_TEXT_LEN) == 0 &&
            strncmp(task, lastTask, SYSLOG_TASK_LEN) == 0) {
            ++repeatCnt;
            lastRepeatTime = calendarSeconds();
            // The 99th repeat falls through: a summary goes out, the count restarts and the
            // message itself is sent again, so one that never stops stays visible in the log.
            if (repeatCnt < FOLD_LIMIT) {
                semGive(m);
                return;
            }
        }
        memcpy(lastText, msg.text, SYSLOG_TEXT_LEN);
        if (repeatCnt != 0) {
            SyslogMsg sum{};
            // The summary describes the previous message, so lastPrio and lastTask may be replaced
            // only after it has been built.
            sum.priority = lastPrio;
            sum.time = lastRepeatTime;
            cutf(sum.task, SUMMARY_TASK_CHARS + 1, "[%s]", lastTask);
            fillDevice(&sum);
            // The number includes the first occurrence: a message sent once and swallowed twice is
            // reported as repeated 3 times.
            snprintf(sum.text, sizeof sum.text, "Last message repeated %d times.",
                     static_cast<int>(repeatCnt + 1));
            // Sent while the mutex is held, which is short because the send does not wait; it puts
            // the summary ahead of this task's new record.
            sendRecord(q, &sum);
            repeatCnt = 0;
        }
        memcpy(lastTask, task, SYSLOG_TASK_LEN);
        lastPrio = static_cast<uint16_t>(priority & 0xFFFFu);
        semGive(m);
    }

    // The record carries the caller's own task name, also when the folding memory could not be
    // taken.
    msg.priority = priority & 0xFFFFu;
    msg.time = calendarSeconds();
    // The remainder keeps the time to five digits, so 123456 ms is shown as 23456 and the figure
    // wraps every 100 seconds.
    cutf(msg.task, TASK_FIELD_CHARS + 1, "%u %s", time_get_time_ms() % 100000u, task);
    fillDevice(&msg);
    sendRecord(q, &msg);
}

const char* syslogx_printable(const void* bytes, size_t maxLen, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) {
        return out;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t o = 0;
    // The length is tested before the byte is read, so the input needs no NUL. Null input gives an
    // empty string.
    for (size_t i = 0; p != nullptr && i < maxLen && p[i] != 0; ++i) {
        char piece[5];
        const unsigned char c = p[i];
        // Doubling the backslash keeps a literal "\x0A" in the input distinct from an escaped line
        // feed.
        if (c == '\\') {
            std::snprintf(piece, sizeof piece, "\\\\");
        } else if (c >= 0x20 && c < 0x7F) {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        } else {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
        }
        const size_t len = std::strlen(piece);
        // Leaves room for the NUL and never splits an escape: with outSize 6, "ab" followed by a
        // line feed gives just "ab", since 2 + 4 reaches 6.
        if (o + len >= outSize) {
            break;
        }
        std::memcpy(out + o, piece, len);
        o += len;
    }
    out[o] = '\0';
    return out;
}
