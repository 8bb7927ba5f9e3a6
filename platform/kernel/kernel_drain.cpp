// The "/syslogq" drain: the unit's log file and standard error.
#include "platform/kernel/kernel_drain.h"

#include <unistd.h>

#include <atomic>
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

std::mutex g_lock;  // the file and the queue handle
FILE* g_file = nullptr;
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

void kernelDrainWriteLine(const std::string& line) {
    std::lock_guard<std::mutex> g(g_lock);
    std::string out = line + "\n";
    if (g_file != nullptr) {
        std::fwrite(out.data(), 1, out.size(), g_file);
        std::fflush(g_file);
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
        std::string path = unitRoot() + "/log/rvt_" + std::to_string(appNumber) + ".log";
        g_file = std::fopen(path.c_str(), "a");
        if (g_file == nullptr) {
            std::fprintf(stderr, "log drain: cannot open '%s'\n", path.c_str());
        }
        // The per-user message-queue byte limit of the host (800 KB by default) holds only a
        // couple of full-depth queues; parallel units then get a shallower one rather than none.
        for (int depth = kSyslogDepth; depth >= kSyslogMinDepth && g_queue == nullptr; depth /= 2) {
            g_queue = msgQOpen("/syslogq", depth, static_cast<int>(SYSLOG_RECORD_MAX), MSG_Q_FIFO,
                               OM_CREATE, nullptr);
            if (g_queue != nullptr && depth != kSyslogDepth) {
                std::fprintf(
                    stderr, "log drain: /syslogq made %d deep (host message-queue limit)\n", depth);
            }
        }
        if (g_queue == nullptr) {
            std::fprintf(stderr, "log drain: cannot open /syslogq: %s\n", rtosErrText(errnoGet()));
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
    if (g_file != nullptr) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}
