// Engine log: every engine component reports through hme_app_log(); lines are filtered by the
// engine-wide verbosity, prefixed with the level name and the application time, and handed to the
// application's log writer (the system log when there is none).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct hm_application_t;

// Log writer: (application, level, line, writer data).
using hm_log_writer_t = void (*)(hm_application_t*, int32_t, const char*, void*);
// Profiling callback: (application, category, operation, name, elapsed milliseconds).
using hm_perf_cb_t = void (*)(hm_application_t*, const char*, const char*, const char*, uint64_t);

// The one engine-wide verbosity shared by every application (0 at start).
std::atomic<int32_t>& hme_engine_verbosity();

void hme_app_log(hm_application_t* app, int32_t level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void hme_app_vlog(hm_application_t* app, int32_t level, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Whether a line of this level would be logged now (the verbosity filter of hme_app_log).
bool hme_log_enabled(const hm_application_t* app, int32_t level);

// Prefix and message into buffer like vsnprintf; returns the length the whole line needs.
int hme_log_format(char* buffer, size_t size, hm_application_t* app, int32_t level, const char* fmt,
                   va_list ap) __attribute__((format(printf, 5, 0)));

// Installs the writer and its data; returns the previous writer (previous data stored when
// prev_data is not null).
hm_log_writer_t hm_register_log_cb(hm_application_t* app, hm_log_writer_t writer, void* data,
                                   void** prev_data);
void hm_register_perf_cb(hm_application_t* app, hm_perf_cb_t cb);

// While one lives on a thread, the lines it logs are never forwarded as events: lines about the
// event queue (a full queue would refuse them again and log the next line, without end) and
// lines logged while a line is being forwarded.
class hme_log_unforwarded {
  public:
    hme_log_unforwarded();
    ~hme_log_unforwarded();
    hme_log_unforwarded(const hme_log_unforwarded&) = delete;
    hme_log_unforwarded& operator=(const hme_log_unforwarded&) = delete;
    // Whether the thread's lines may be forwarded now.
    static bool forwarding_allowed();
};

// The line to syslogx with the severity of its level (priority 147 to 151).
void hme_default_log_writer(hm_application_t* app, int32_t level, const char* line,
                            void* data = nullptr);

// The engine's own figures: "PERF: %s, %s, %.5f, %s" at level -1.
void perf_log(hm_application_t* app, const char* name, const char* tag, double value,
              const char* unit);

// Number of times the last line had to be formatted a second time into a heap block (lines of
// 40 bytes or more); lets tests see the stack-buffer path.
uint32_t hme_log_heap_formats();
