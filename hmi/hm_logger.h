// The "logger" plug-in: replaces the application's log writer according to its options (system
// log, file, line buffer), forwards error lines as events, traces events and data changes, and
// records the engine's profiling figures.
#pragma once

#include <cstdint>

struct hm_application_t;
struct hm_plugin_t;

int hme_plugin_logger(hm_plugin_t* descriptor);

void _hme_default_log_writer(hm_application_t* app, int32_t level, const char* line, void* data);
void hme_file_log_writer(hm_application_t* app, int32_t level, const char* line, void* data);
void hme_syslogx_writer(hm_application_t* app, int32_t level, const char* line, void* data);

// 1 when text passes the filters (inclusions, then "^" exclusions), else 0.
int hme_logger_filter_pass(const char* const* filters, int count, const char* text);
