/*
 * Turns printf-style calls into finished log lines and passes each to a writer. hme_app_log wraps
 * its arguments for hme_app_vlog, which asks the verbosity filter, formats the line and calls the
 * application's writer or, without one, the syslog default. Performance figures take the same
 * path. The verbosity is shared by the process, while the count that blocks forwarding belongs to
 * each thread.
 */
#include "hmi/hme_log.h"

#include <cstdio>
#include <cstdlib>

#include "frame/syslogx.h"
#include "hmi/hm_application.h"

namespace {

std::atomic<int32_t> g_verbosity{0};
std::atomic<uint32_t> g_heap_formats{0};
std::atomic<bool> g_perf_sysinfo_done{false};

constexpr const char* kLevelNames[10] = {"ERROR ", "WARN  ", "INFO  ", "EVENT ", "ACTION",
                                         "DIAG  ", "DIAG  ", "EVENT ", "TRACE ", "TRACE "};

// Negative levels, such as the -1 of perf_log, also reach the default and get 7.
uint32_t severity_of(int32_t level) {
    switch (level) {
        case 0:
            return 3;
        case 1:
            return 4;
        case 2:
            return 5;
        case 3:
            return 6;
        default:
            return 7;
    }
}

}  // namespace

std::atomic<int32_t>& hme_engine_verbosity() {
    return g_verbosity;
}

uint32_t hme_log_heap_formats() {
    return g_heap_formats.load();
}

// A negative level gets no prefix. At level 0 and 12345 ms the line starts "ERROR [12.345]:". The
// call uses up ap.
int hme_log_format(char* buffer, size_t size, hm_application_t* app, int32_t level, const char* fmt,
                   va_list ap) {
    int prefix = 0;
    if (level >= 0) {
        uint64_t t = app ? hm_snapshot_app_time(app) : 0;
        int sec = static_cast<int>(t / 1000);
        int ms = static_cast<int>(t % 1000);
        if (level <= 9) {
            prefix = snprintf(buffer, size, "%-5s [%d.%03d]:", kLevelNames[level], sec, ms);
        } else {
            prefix = snprintf(buffer, size, "LOG-%d [%d.%03d]:", level, sec, ms);
        }
        if (prefix < 0)
            return -1;
    }
    size_t used = static_cast<size_t>(prefix);
    // Once the prefix has filled the buffer, vsnprintf gets size 0 and only counts, so the result
    // is still the full length.
    char* rest = (buffer && used < size) ? buffer + used : nullptr;
    size_t rest_size = (buffer && used < size) ? size - used : 0;
    int msg = vsnprintf(rest, rest_size, fmt, ap);
    if (msg < 0)
        return -1;
    return prefix + msg;
}

bool hme_log_enabled(const hm_application_t* app, int32_t level) {
    if (level <= 0)
        return true;
    // Without an application the engine-wide value decides; an application with no verbosity
    // pointer lets every level through.
    const std::atomic<int32_t>* verb = app ? app->verbosity : &g_verbosity;
    return !verb || level <= verb->load(std::memory_order_relaxed);
}

void hme_app_vlog(hm_application_t* app, int32_t level, const char* fmt, va_list ap) {
    if (!hme_log_enabled(app, level))
        return;
    char stack[40];
    va_list again;
    // The first pass consumes ap, so a second one needs its own copy.
    va_copy(again, ap);
    int len = hme_log_format(stack, sizeof stack, app, level, fmt, ap);
    char* line = stack;
    char* heap = nullptr;
    // 39 characters and the NUL fit; from 40 on the first pass was cut short.
    if (len >= static_cast<int>(sizeof stack)) {
        // One byte beyond the NUL is spare: the second pass reads the time again, and 9.999 may
        // have become 10.000.
        heap = static_cast<char*>(malloc(static_cast<size_t>(len) + 2));
        if (!heap) {
            va_end(again);
            return;
        }
        g_heap_formats.fetch_add(1, std::memory_order_relaxed);
        len = hme_log_format(heap, static_cast<size_t>(len) + 2, app, level, fmt, again);
        line = heap;
    }
    va_end(again);
    if (len > 0) {
        hm_log_writer_t writer = app ? app->log_writer.load() : nullptr;
        if (writer) {
            // The line lives in the stack or heap block of this call, so a writer that keeps it
            // must copy it.
            writer(app, level, line, app->log_writer_data.load());
        } else {
            hme_default_log_writer(app, level, line);
        }
    }
    free(heap);
}

void hme_app_log(hm_application_t* app, int32_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    hme_app_vlog(app, level, fmt, ap);
    va_end(ap);
}

hm_log_writer_t hm_register_log_cb(hm_application_t* app, hm_log_writer_t writer, void* data,
                                   void** prev_data) {
    if (!app)
        return nullptr;
    if (prev_data)
        *prev_data = app->log_writer_data.load();
    // Data first, so that a thread that sees the new writer also sees its data.
    app->log_writer_data.store(data);
    return app->log_writer.exchange(writer);
}

void hm_register_perf_cb(hm_application_t* app, hm_perf_cb_t cb) {
    if (app)
        app->perf_cb.store(cb);
}

void hme_default_log_writer(hm_application_t*, int32_t level, const char* line, void*) {
    syslogx(144 + severity_of(level), "%s", line);
}

void perf_log(hm_application_t* app, const char* name, const char* tag, double value,
              const char* unit) {
    // The flag is set before the calls below, so a nested or concurrent perf_log does not repeat
    // them.
    if (!g_perf_sysinfo_done.exchange(true)) {
        // The integer 2 travels in the pointer argument; the value returned is handed back the
        // same way afterwards.
        int32_t prev = hm_application_debug(app, 0, reinterpret_cast<void*>(intptr_t{2}), nullptr);
        if (app)
            hm_application_debug(app, 4, nullptr, nullptr);
        hm_application_debug(app, 0, reinterpret_cast<void*>(static_cast<intptr_t>(prev)), nullptr);
    }
    hme_app_log(app, -1, "PERF: %s, %s, %.5f, %s", name ? name : "", tag ? tag : "", value,
                unit ? unit : "");
}

namespace {
// A count, not a flag: with nested objects, forwarding resumes only when the outermost one ends.
thread_local int g_unforwarded = 0;
}  // namespace

hme_log_unforwarded::hme_log_unforwarded() {
    ++g_unforwarded;
}

hme_log_unforwarded::~hme_log_unforwarded() {
    --g_unforwarded;
}

bool hme_log_unforwarded::forwarding_allowed() {
    return g_unforwarded == 0;
}
