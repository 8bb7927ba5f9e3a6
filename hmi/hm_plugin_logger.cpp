/*
 * Writes the application's log lines, traces events and data changes, and records performance
 * timings. logger_init reads the option string, registers the chosen log writer and listeners, and
 * opens the files once the options are known. The log writers and trace listeners receive the
 * shared logger_data as their argument, while the performance callback and the perf_state action
 * reach it through g_logger. A mutex in that state guards the line buffer and streams. logger_fini
 * has to unregister the callbacks before it closes the streams and deletes the state.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_argmap.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_logger.h"
#include "hmi/hme_log.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

// The strings, the buffer and the streams are owned here and released in logger_fini. perf_stream
// may be the same FILE as output, so the two must not both be closed without comparing them.
struct logger_data {
    int32_t perf_state;
    bool perf_header;
    char* perf_file;
    FILE* perf_stream;
    int32_t trace_level;
    char* filters[5];
    int filter_count;
    FILE* output;
    uint32_t buf_used, buf_capacity;
    char* buffer;
    char* event;
    hm_application_t* app;
    bool io_listener, data_listener;
    // The streams and the line buffer are used by every thread that logs.
    std::recursive_mutex mutex;
};

// Needed because perf_record has no user data parameter. Null means that no logger is active, and
// both users test for that.
logger_data* g_logger = nullptr;

// The process's standard output is the unit's print sink.
void out_text(logger_data* d, FILE* stream, const char* text) {
    if (stream) {
        fputs(text, stream);
        fflush(stream);
    } else {
        rtp_write(text, strlen(text));
    }
    (void)d;
}

// Prints the gathered lines in one call. They are separated by newlines with none at the end, so
// the format adds the last one. Callers hold the mutex.
void flush_buffer(logger_data* d) {
    if (d->buffer && d->buf_used) {
        rtp_printf("%s\n", d->buffer);
        d->buf_used = 0;
        d->buffer[0] = '\0';
    }
}

// Appends a line, flushing first when it might not fit. With capacity 4096 and 4000 bytes used, a
// line of 94 characters fits exactly: newline at 4000, text from 4001, terminator at 4095. One of
// 95 makes 4000 + 95 + 1 reach 4096 and forces a flush.
void buffer_line(logger_data* d, const char* line) {
    size_t n = strlen(line);
    if (d->buf_used + n + 1 >= d->buf_capacity)
        flush_buffer(d);
    // A line this long has also met the flush condition above, so the earlier lines are already
    // out and the order is kept.
    if (n + 1 >= d->buf_capacity) {
        // A line longer than the whole buffer goes out on its own.
        rtp_printf("%s\n", line);
        return;
    }
    if (d->buf_used)
        d->buffer[d->buf_used++] = '\n';
    // n + 1 copies the terminator as well, but buf_used leaves it out, so the next line's newline
    // overwrites it.
    memcpy(d->buffer + d->buf_used, line, n + 1);
    d->buf_used += static_cast<uint32_t>(n);
}

bool passes(logger_data* d, const char* text) {
    return hme_logger_filter_pass(d->filters, d->filter_count, text ? text : "") != 0;
}

// Level 1 gives name and size, level 2 adds the format, and level 3 adds a hex dump. The filters
// are applied to the event name before any text is built.
void trace_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* d = static_cast<logger_data*>(data);
    const char* name = ev->name ? ev->name : "??";
    if (!passes(d, name))
        return;
    std::string text;
    char line[128];
    snprintf(line, sizeof line, "EVENT Received: [%s] %lu bytes \n", name,
             static_cast<unsigned long>(ev->size));
    text += line;
    if (d->trace_level > 1 && ev->format) {
        text += "Format: [";
        text += ev->format;
        text += "] \n";
    }
    if (d->trace_level > 2 && ev->data) {
        // The dump stops at 200 bytes, which makes 12 full rows of 16 and a last row of 8. Short
        // rows are padded so that the text column stays aligned.
        uint32_t n = ev->size < 200 ? ev->size : 200;
        const auto* p = static_cast<const unsigned char*>(ev->data);
        for (uint32_t off = 0; off < n; off += 16) {
            snprintf(line, sizeof line, "0x%08x: ", off);
            text += line;
            for (uint32_t i = 0; i < 16; ++i) {
                if (off + i < n) {
                    snprintf(line, sizeof line, "%02x ", p[off + i]);
                    text += line;
                } else {
                    text += "   ";
                }
            }
            // isalnum needs a value in the unsigned char range, hence the unsigned pointer; a
            // negative char would be undefined.
            for (uint32_t i = 0; i < 16 && off + i < n; ++i)
                text += isalnum(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            text += "\n";
        }
    }
    // The text is written as one piece under the lock, so another thread's trace can't land in the
    // middle of it.
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    out_text(d, d->output, text.c_str());
}

void trace_data(hm_datamgr_t*, const char** keys, int32_t count, void* data) {
    auto* d = static_cast<logger_data*>(data);
    // Held over the whole batch, so the keys of one change notice stay together in the output.
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    for (int32_t i = 0; i < count; ++i) {
        if (!passes(d, keys[i]))
            continue;
        std::string text = std::string("DATA CHANGE for key: [") + keys[i] + "]\n";
        out_text(d, d->output, text.c_str());
    }
}

// Writes one comma-separated record, for example PERF,1200,control,draw,"ok",35 for an elapsed
// value of 35 at application time 1200. It goes to the performance stream if there is one, else to
// the application log. States other than 1 record nothing.
void perf_record(hm_application_t* app, const char* category, const char* operation,
                 const char* name, uint64_t elapsed) {
    logger_data* d = g_logger;
    if (!d || d->perf_state != 1)
        return;
    char line[512];
    std::unique_lock<std::recursive_mutex> l(d->mutex);
    // The flag is tested and set under one lock, so just one thread gets to write the header.
    bool header = !d->perf_header;
    d->perf_header = true;
    FILE* stream = d->perf_stream;
    l.unlock();
    if (header) {
        if (stream)
            out_text(d, stream, "PERF,app_time,type,operation,name,duration\n");
        else
            hme_app_log(app, -1, "PERF,app_time,type,operation,name,duration");
    }
    snprintf(line, sizeof line, "PERF,%lld,%s,%s,\"%s\",%lld",
             static_cast<long long>(hm_snapshot_app_time(app)), category ? category : "",
             operation ? operation : "", name ? name : "", static_cast<long long>(elapsed));
    if (stream) {
        std::lock_guard<std::recursive_mutex> g(d->mutex);
        std::string s = std::string(line) + "\n";
        out_text(d, stream, s.c_str());
    } else {
        hme_app_log(app, -1, "%s", line);
    }
}

int act_perf_state(hm_action_context_t* ctx, const char*, hm_arg_map_t* args, void*) {
    logger_data* d = g_logger;
    if (!d)
        return 0;
    static const hm_arg_desc_t table[] = {{0, "state", "4s1"}, {0, nullptr, nullptr}};
    // Starts from the current state, so an action without a "state" argument leaves it unchanged.
    int32_t state = d->perf_state;
    hm_parse_context_t pc{ctx->app, nullptr};
    hm_argmap_parse(
        &pc, args, 7, table,
        [](uint32_t, void* v, void* out) {
            *static_cast<int32_t*>(out) = hm_value_load<int32_t>(v);
        },
        &state);
    d->perf_state = state;
    hme_app_log(ctx->app, 5, "Logger perf state: %d ", state);
    // Records sent through the log may still sit in the line buffer, so switching off prints them.
    if (state == 0) {
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        flush_buffer(d);
    }
    return 0;
}

// "%D" becomes the local date, "%T" the local time.
std::string expand_path(const char* path) {
    std::string out;
    time_t now = time(nullptr);
    struct tm tmv;
    // If the time can't be had, "%D" and "%T" stay in the path as written. At 09:07:03 "%T"
    // becomes 090703, without colons.
    bool have = now != static_cast<time_t>(-1) && localtime_r(&now, &tmv);
    if (!have)
        fputs("Failure to compute the current time.\n", stderr);
    for (const char* p = path; *p; ++p) {
        if (p[0] == '%' && (p[1] == 'D' || p[1] == 'T') && have) {
            char b[32];
            if (p[1] == 'D')
                snprintf(b, sizeof b, "%d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                         tmv.tm_mday);
            else
                snprintf(b, sizeof b, "%02d%02d%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
            out += b;
            // Steps onto the letter; the loop's own increment then passes it.
            ++p;
        } else {
            out += *p;
        }
    }
    // A relative name is a file of the unit root.
    if (!out.empty() && out[0] != '/')
        out = unitRoot() + "/" + out;
    return out;
}

// Returns null after logging the reason. Callers store that null, and the writers then fall back
// to another destination.
FILE* open_logged(hm_application_t* app, const std::string& path, const char* mode) {
    FILE* f = fopen(path.c_str(), mode);
    if (!f)
        hme_app_log(app, 0, "Logger can't open file %s : %s", path.c_str(), strerror(errno));
    return f;
}

// Sets up the logger from its option string. It returns 0 even when a file can't be opened, so a
// bad path doesn't stop the plug-in from loading.
int logger_init(hm_application_t* app, const char* options, void* data) {
    auto* d = static_cast<logger_data*>(data);
    g_logger = d;
    d->app = app;
    if (app->managers->action)
        app->managers->action->add_action("hma.perf_state", act_perf_state, d);
    // Registered before the options are read, so it is the writer unless "output" or "syslogx"
    // replaces it. Of those two, the later one in the string wins.
    hm_register_log_cb(app, _hme_default_log_writer, d, nullptr);
    static const char* const tokens[] = {"io",     "data",      "perf",    "perf_file",
                                         "filter", "output",    "slogger", "buffer",
                                         "event",  "retailmsg", "syslogx", nullptr};
    char* copy = strdup(options ? options : "");
    char* p = copy;
    char* value = nullptr;
    std::string output;
    while (p && *p) {
        switch (hm_getsubopt(&p, tokens, &value)) {
            // Case numbers are indexes into tokens, so the two must be changed together. A bare
            // "io" means trace level 1, and the flag keeps a repeated option from adding the
            // listener twice.
            case 0:
                d->trace_level = value ? static_cast<int32_t>(strtol(value, nullptr, 10)) : 1;
                if (!d->io_listener && app->managers->io) {
                    app->managers->io->add_listener(nullptr, trace_event, d);
                    d->io_listener = true;
                }
                break;
            case 1:
                if (!d->data_listener && app->managers->data) {
                    app->managers->data->add_listener(trace_data, d);
                    d->data_listener = true;
                }
                break;
            case 2:
                // The callback is registered even for "perf=0", so the hma.perf_state action can
                // switch recording on later.
                d->perf_state = value ? static_cast<int32_t>(strtol(value, nullptr, 10)) : 1;
                hm_register_perf_cb(app, perf_record);
                break;
            case 3:
                if (value) {
                    free(d->perf_file);
                    d->perf_file = strdup(value);
                }
                break;
            case 4:
                if (value) {
                    // Filters are separated by colons, and at most five are kept over all "filter"
                    // options. Their order matters to hme_logger_filter_pass.
                    char* list = value;
                    for (char* f = strtok_r(list, ":", &list); f && d->filter_count < 5;
                         f = strtok_r(nullptr, ":", &list)) {
                        d->filters[d->filter_count++] = strdup(f);
                    }
                }
                break;
            case 5:
                if (value) {
                    output = value;
                    hm_register_log_cb(app, hme_file_log_writer, d, nullptr);
                }
                break;
            case 7: {
                // Base 0 also accepts hexadecimal, so 0x1000 gives 4096. A missing, zero or
                // unreadable size gives 4096 too. If the allocation fails the capacity is 0 and
                // lines are written unbuffered.
                unsigned long size = value ? strtoul(value, nullptr, 0) : 0;
                if (size == 0)
                    size = 4096;
                free(d->buffer);
                d->buffer = static_cast<char*>(calloc(1, size));
                d->buf_capacity = d->buffer ? static_cast<uint32_t>(size) : 0;
                d->buf_used = 0;
                break;
            }
            case 8:
                if (value) {
                    free(d->event);
                    d->event = strdup(value);
                }
                break;
            case 10:
                hm_register_log_cb(app, hme_syslogx_writer, d, nullptr);
                break;
            default:
                break;  // "slogger", "retailmsg" and unknown words
        }
    }
    free(copy);
    if (output.empty()) {
        if (d->perf_file)
            d->perf_stream = open_logged(app, expand_path(d->perf_file), "w");
    } else {
        // A leading '+' asks for appending and isn't part of the name: "+app.log" opens app.log in
        // the unit root with mode "a", while "app.log" truncates it.
        bool append = output[0] == '+';
        std::string path = expand_path(output.c_str() + (append ? 1 : 0));
        d->output = open_logged(app, path, append ? "a" : "w");
        if (!d->perf_file)
            d->perf_stream = d->output;
    }
    return 0;
}

// Unhooks listeners and callbacks first so that no new calls are directed at d, then flushes,
// closes and frees. The log callback goes back to the plain writer, which needs no state.
void logger_fini(hm_application_t* app, void* data) {
    auto* d = static_cast<logger_data*>(data);
    if (d->io_listener && app->managers->io)
        app->managers->io->rem_listener(trace_event, d);
    if (d->data_listener && app->managers->data)
        app->managers->data->rem_listener(trace_data, d);
    hm_register_perf_cb(app, nullptr);
    hm_register_log_cb(app, hme_default_log_writer, nullptr, nullptr);
    if (app->managers->action)
        app->managers->action->rem_action("hma.perf_state");
    {
        // The inner scope ends the lock before d is deleted, since destroying a locked mutex is
        // undefined.
        std::lock_guard<std::recursive_mutex> l(d->mutex);
        flush_buffer(d);
        // A stream shared with output is skipped here and closed once below.
        if (d->perf_stream && d->perf_stream != d->output)
            fclose(d->perf_stream);
        if (d->output)
            fclose(d->output);
    }
    for (int i = 0; i < d->filter_count; ++i)
        free(d->filters[i]);
    free(d->buffer);
    free(d->event);
    free(d->perf_file);
    // Cleared only if it still points here, so a logger set up later keeps its own pointer.
    if (g_logger == d)
        g_logger = nullptr;
    delete d;
}

}  // namespace

// Plain entries before the first '^' are includes, and one substring match passes at once. With
// includes alone, no match means reject. From the first '^' on, only '^' entries count: a match
// rejects, otherwise the text passes. With "screen" and "^timer", "screen.show" passes, "timer.1"
// is rejected and "key.press" passes.
int hme_logger_filter_pass(const char* const* filters, int count, const char* text) {
    if (count <= 0)
        return 1;
    int i = 0;
    for (; i < count && filters[i][0] != '^'; ++i) {
        if (strstr(text, filters[i]))
            return 1;
    }
    if (i == count)
        return 0;
    for (; i < count; ++i) {
        if (filters[i][0] == '^' && strstr(text, filters[i] + 1))
            return 0;
    }
    return 1;
}

void _hme_default_log_writer(hm_application_t* app, int32_t level, const char* line, void* data) {
    auto* d = static_cast<logger_data*>(data);
    if (!d) {
        hme_default_log_writer(app, level, line);
        return;
    }
    // Level 0 lines are also sent out as an event when a name was configured. The guard object
    // keeps messages logged by the send from being forwarded in turn, which would recurse. The
    // size counts the terminator, and the mutex isn't taken here until the send is over.
    if (level == 0 && d->event && hme_log_unforwarded::forwarding_allowed()) {
        const hme_log_unforwarded sending;  // what the send itself logs stays here
        hm_application_send_event(app, nullptr, d->event, "1s0 msg", line,
                                  static_cast<uint32_t>(strlen(line) + 1));
    }
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    if (d->buffer)
        buffer_line(d, line);
    else
        hme_default_log_writer(app, level, line);
}

void hme_file_log_writer(hm_application_t* app, int32_t level, const char* line, void* data) {
    auto* d = static_cast<logger_data*>(data);
    // Covers both a file that failed to open and lines logged before logger_init has opened it.
    if (!d || !d->output) {
        _hme_default_log_writer(app, level, line, data);
        return;
    }
    std::lock_guard<std::recursive_mutex> l(d->mutex);
    fprintf(d->output, "%s\n", line);
    fflush(d->output);
}

// Drops one known level 1 message and passes the rest to the plain writer. The message is matched
// at the end of the line's first 100 characters, so a prefix may precede it: the text is 65 long,
// and a line of 75 is compared from offset 10.
void hme_syslogx_writer(hm_application_t* app, int32_t level, const char* line, void*) {
    static const char kMissing[] =
        "ACTION: Missing action handler [hma.screen] ... missing a plugin?";
    if (level == 1) {
        size_t n = strnlen(line, 100);
        size_t m = sizeof kMissing - 1;
        if (n >= m && memcmp(line + n - m, kMissing, m) == 0)
            return;
    }
    hme_default_log_writer(app, level, line);
}

int hme_plugin_logger(hm_plugin_t* d) {
    // The nothrow form turns lack of memory into the -1 return. The state needs new and delete,
    // not calloc and free, because its mutex must be constructed.
    auto* data = new (std::nothrow) logger_data{};
    if (!data)
        return -1;
    hm_plugin_describe(d, "logger", data, logger_init, logger_fini);
    return 0;
}
