// The "/syslogq" drain: the unit's log file and standard error.
#include "platform/kernel/kernel_drain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int kSyslogDepth = 1024;
constexpr int kSyslogMinDepth = 32;

std::mutex g_lock;       // the file and the queue handle
int g_fd = -1;           // the unit log, opened for appending
std::string g_path;      // its path, for messages
bool g_failing = false;  // the last write failed (reported once on standard error)
bool g_cut = false;      // a record was cut short and could not be taken back
MSG_Q_ID g_queue = nullptr;
TASK_ID g_task = nullptr;
std::atomic<bool> g_stopping{false};

std::string boundedField(const unsigned char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != '\0') {
        ++len;
    }
    return std::string(reinterpret_cast<const char*>(p), len);
}

void drainTask() {
    unsigned char rec[SYSLOG_RECORD_MAX];
    while (!g_stopping.load()) {
        ssize_t n = msgQReceive(g_queue, rec, sizeof(rec), WAIT_FOREVER);
        if (n == ERROR) {
            if (errnoGet() == S_objLib_OBJ_DELETED || errnoGet() == S_objLib_OBJ_ID_ERROR) {
                return;
            }
            taskDelay(10);
            continue;
        }
        std::string line = kernelDrainFormat(rec, static_cast<size_t>(n));
        if (!line.empty()) {
            kernelDrainWriteLine(line);
        }
    }
}

}  // namespace

std::string kernelDrainFormat(const void* record, size_t len) {
    if (record == nullptr || len < 65) {
        return {};
    }
    if (len > SYSLOG_RECORD_MAX) {
        len = SYSLOG_RECORD_MAX;
    }
    const auto* p = static_cast<const unsigned char*>(record);
    uint32_t prio = 0;
    std::memcpy(&prio, p, 4);
    std::string line = std::to_string(prio);
    line += ' ';
    line += boundedField(p + 8, 40);
    line += ' ';
    line += boundedField(p + 48, 16);
    line += ": ";
    line += boundedField(p + 64, len - 64);
    return line;
}

namespace {

// Appends one whole record to the unit log. A write that fails midway is taken back, so that
// the file holds whole records only and the next one starts on a fresh line; the failure is
// reported once on standard error until a write succeeds again. Called with g_lock held.
void appendRecord(const std::string& out) {
    struct stat st {};
    const bool sized = ::fstat(g_fd, &st) == 0;
    std::string data = g_cut ? "\n" + out : out;
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(g_fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err == 0) {
        g_cut = false;
        if (g_failing) {
            g_failing = false;
            std::fprintf(stderr, "log drain: writing '%s' works again\n", g_path.c_str());
        }
        return;
    }
    if (done > 0 && !(sized && ::ftruncate(g_fd, st.st_size) == 0)) {
        g_cut = true;  // the piece stays: the next record starts with a line end
    }
    if (!g_failing) {
        g_failing = true;
        std::fprintf(
            stderr, "log drain: writing '%s' failed: %s; records are lost until a write succeeds\n",
            g_path.c_str(), std::strerror(err));
    }
}

}  // namespace

void kernelDrainWriteLine(const std::string& line) {
    std::lock_guard<std::mutex> g(g_lock);
    std::string out = line + "\n";
    if (g_fd >= 0) {
        appendRecord(out);
    }
    ssize_t r = ::write(STDERR_FILENO, out.data(), out.size());
    (void)r;
}

void kernelConsole(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    kernelDrainWriteLine(buf);
}

void kernelDrainStart(unsigned appNumber) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_task != nullptr) {
            return;
        }
        g_path = unitRoot() + "/log/rvt_" + std::to_string(appNumber) + ".log";
        g_fd = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        g_failing = false;
        g_cut = false;
        if (g_fd < 0) {
            std::fprintf(stderr, "log drain: cannot open '%s': %s\n", g_path.c_str(),
                         std::strerror(errno));
        }
        // The per-user message-queue byte limit of the host (800 KB by default) holds only a
        // couple of full-depth queues; parallel units then get a shallower one rather than none.
        const int minDepth = rtosQueueFullDepthRequired() ? kSyslogDepth : kSyslogMinDepth;
        for (int depth = kSyslogDepth; depth >= minDepth && g_queue == nullptr; depth /= 2) {
            g_queue = msgQOpen("/syslogq", depth, static_cast<int>(SYSLOG_RECORD_MAX), MSG_Q_FIFO,
                               OM_CREATE, nullptr);
            if (g_queue != nullptr && depth != kSyslogDepth) {
                std::fprintf(stderr,
                             "log drain: /syslogq made %d deep (host message-queue limit; several "
                             "units fit with UNIT_MQ_DEPTH_MAX=128)\n",
                             depth);
            }
        }
        if (g_queue == nullptr) {
            std::fprintf(stderr,
                         "log drain: cannot open /syslogq: %s; the unit runs on without its log "
                         "and without its shell\n",
                         rtosErrText(errnoGet()));
            return;
        }
        g_stopping.store(false);
    }
    TASK_ID t = taskSpawn("tLogDrain", 250, 0, 65536, drainTask);
    std::lock_guard<std::mutex> g(g_lock);
    g_task = t;
}

void kernelDrainFlush() {
    MSG_Q_ID q;
    {
        std::lock_guard<std::mutex> g(g_lock);
        q = g_queue;
    }
    if (q == nullptr) {
        return;
    }
    unsigned char rec[SYSLOG_RECORD_MAX];
    for (;;) {
        ssize_t n = msgQReceive(q, rec, sizeof(rec), NO_WAIT);
        if (n == ERROR) {
            return;
        }
        std::string line = kernelDrainFormat(rec, static_cast<size_t>(n));
        if (!line.empty()) {
            kernelDrainWriteLine(line);
        }
    }
}

void kernelDrainStop() {
    TASK_ID t;
    {
        std::lock_guard<std::mutex> g(g_lock);
        t = g_task;
        g_task = nullptr;
    }
    g_stopping.store(true);
    if (t != nullptr) {
        taskDelete(t);
        taskWait(t, 2000);
    }
    kernelDrainFlush();
    std::lock_guard<std::mutex> g(g_lock);
    if (g_queue != nullptr) {
        msgQClose(g_queue);
        g_queue = nullptr;
    }
    if (g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
}

int kernelDrainLogName(char* out, size_t size) {
    std::lock_guard<std::mutex> g(g_lock);
    if (out == nullptr || g_fd < 0 || g_path.empty() || g_path.size() >= size) {
        return -1;
    }
    memcpy(out, g_path.c_str(), g_path.size() + 1);
    return 0;
}
