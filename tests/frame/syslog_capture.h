// Test helper: starts the logging service under a name prefix of its own and reads back the
// records from "/syslogq", as the unit's draining process does; the reader of the texts logged
// since a reset.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

struct CapturedRecord {
    uint32_t priority = 0;
    uint32_t time = 0;
    std::string task;
    std::string device;
    std::string text;
    ssize_t length = 0;
};

class SyslogCapture {
  public:
    // Depth of the log queue in tests. The test plays the draining process and makes the queue
    // before the service joins it: the host's per-user budget for POSIX queues holds only a few
    // queues of the unit's full depth, and tests run in parallel.
    static constexpr int DEPTH = 64;

    // Gives the process a unique name prefix and starts the logging service (once).
    static void startService() {
        static const bool started = [] {
            static char prefix[40];
            snprintf(prefix, sizeof prefix, "tlog%d", static_cast<int>(getpid()));
            rtosSetNamePrefix(prefix);
            queue();
            syslog_queue_init();
            syslog_init();
            // A test may switch the prefix later (a unit root of its own): unlink under ours.
            std::atexit([] {
                rtosSetNamePrefix(prefix);
                msgQUnlink(SYSLOG_QUEUE_NAME);
            });
            return true;
        }();
        (void)started;
    }

    // Every record queued so far.
    static std::vector<CapturedRecord> drain() {
        std::vector<CapturedRecord> out;
        MSG_Q_ID q = queue();
        if (q == nullptr) {
            return out;
        }
        char buf[SYSLOG_MSG_MAX + 8];
        for (;;) {
            memset(buf, 0, sizeof buf);
            ssize_t n = msgQReceive(q, buf, sizeof buf, NO_WAIT);
            if (n < 0) {
                break;
            }
            SyslogMsg msg{};
            memcpy(&msg, buf,
                   static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg);
            CapturedRecord r;
            r.priority = msg.priority;
            r.time = msg.time;
            r.task.assign(msg.task, strnlen(msg.task, sizeof msg.task));
            r.device.assign(msg.device, strnlen(msg.device, sizeof msg.device));
            r.text.assign(msg.text, strnlen(msg.text, sizeof msg.text));
            r.length = n;
            out.push_back(r);
        }
        return out;
    }

    // The texts of every record queued so far.
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : drain()) {
            out.push_back(r.text);
        }
        return out;
    }

    // Ends any run of repeats left from earlier and discards everything queued.
    static void reset() {
        static unsigned n = 0;
        syslogx(LOG_DEBUG_P, "---- capture reset %u ----", ++n);
        drain();
    }

  private:
    static MSG_Q_ID queue() {
        static MSG_Q_ID q = msgQOpen(SYSLOG_QUEUE_NAME, DEPTH, static_cast<int>(SYSLOG_MSG_MAX),
                                     MSG_Q_FIFO, OM_CREATE, nullptr);
        return q;
    }
};

// Whether one of texts holds part / how many do.
inline bool logHas(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts) {
        if (t.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline int logCount(const std::vector<std::string>& texts, const std::string& part) {
    int n = 0;
    for (const std::string& t : texts) {
        n += t.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Whether one of texts is line exactly.
inline bool logHasLine(const std::vector<std::string>& texts, const std::string& line) {
    for (const std::string& t : texts) {
        if (t == line) {
            return true;
        }
    }
    return false;
}

namespace syslog_capture_detail {
inline std::vector<std::string>& kept() {
    static std::vector<std::string> texts;
    return texts;
}
}  // namespace syslog_capture_detail

// Everything logged since the last resetLog. The capture hands each record out once, so what
// was read is kept, and every reader of the program sees the same texts.
inline const std::vector<std::string>& loggedSoFar() {
    for (std::string& t : SyslogCapture::texts()) {
        syslog_capture_detail::kept().push_back(std::move(t));
    }
    return syslog_capture_detail::kept();
}

// Ends any run of repeats, discards what is queued and forgets what was kept.
inline void resetLog() {
    SyslogCapture::reset();
    syslog_capture_detail::kept().clear();
}

// Whether a text holding part / exactly line was logged since the last resetLog.
inline bool logged(const std::string& part) {
    return logHas(loggedSoFar(), part);
}

inline bool loggedLine(const std::string& line) {
    return logHasLine(loggedSoFar(), line);
}

// How many texts logged since the last resetLog hold part.
inline int loggedCount(const std::string& part) {
    return logCount(loggedSoFar(), part);
}

// Captures the print sink ("the process's standard output") while it lives.
class PrintCapture {
  public:
    PrintCapture() { printSinkSet(&PrintCapture::sink, this); }
    ~PrintCapture() { printSinkSet(nullptr, nullptr); }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    static void sink(void* ctx, const char* text, size_t n) {
        static_cast<PrintCapture*>(ctx)->text_.append(text, n);
    }
    std::string text_;
};
