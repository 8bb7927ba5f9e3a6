// The engine's application object: creation of the managers and plug-ins, the event loop, the
// application-level API (data, listeners, events, debug control), the small OS shim and clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "hmi/hm_event.h"
#include "hmi/hm_managers.h"
#include "hmi/hme_log.h"

struct hm_action_t;
struct hm_control_t;
struct hm_layer_instance_t;
struct hm_string_map;
struct hm_darray;

struct hm_plugin_t {
    char* name;  // heap string owned by the descriptor
    void* user_data;
    int (*init)(hm_application_t* app, const char* options, void* user_data);
    void (*fini)(hm_application_t* app, void* user_data);
    uint16_t version[4];
};

struct hm_plugin_slot_t {
    uint32_t loaded;
    hm_plugin_t plugin;
};

// A plug-in entry fills the descriptor and returns 0 (any other value: no plug-in).
using hm_plugin_entry_t = int (*)(hm_plugin_t* descriptor);
// Fills a descriptor for the engine's version 5.0.0.0: a copy of name (null when it could not be
// made), the user data and the two functions.
void hm_plugin_describe(hm_plugin_t* descriptor, const char* name, void* user_data,
                        int (*init)(hm_application_t* app, const char* options, void* user_data),
                        void (*fini)(hm_application_t* app, void* user_data));

struct hm_application_t {
    uint32_t kind;  // 7
    hm_action_t* actions;
    uint16_t runtime_version[4];
    uint32_t flags;  // bit 0 memory statistics
    char* name;
    char* directory;
    int16_t bundle_major, bundle_minor;
    hm_managers_t* managers;
    char* user_lib_path;
    std::atomic<int32_t>* verbosity;
    int32_t frame_rate;
    int16_t width, height;
    uint32_t render_format;
    char* default_screen;
    int32_t longest_control_name;
    int32_t press_count;
    hm_control_t** press_list;
    hm_layer_instance_t* inbound_instance;
    hm_control_t* inbound_control;
    hm_control_t* inbound_table;
    hm_control_t* press_focus;
    hm_string_map* screen_map;
    hm_string_map* layer_map;
    hm_string_map* animation_map;
    std::atomic<hm_perf_cb_t> perf_cb;
    std::atomic<hm_log_writer_t> log_writer;
    std::atomic<void*> log_writer_data;
    hm_string_map* debug_map;
    uint64_t start_time;
    // Listener handles still registered (released by hm_application_free).
    hm_darray* listener_handles;
    // Layers whose name a later layer took: instances may still show them, so they are freed
    // with the application.
    hm_darray* replaced_layers;
};

// The null-terminated plug-in table used by the next creation (provided by the display; tests
// register their own). Null: no plug-ins.
void hm_application_set_plugins(const hm_plugin_entry_t* table);
// The engine's own plug-ins in table order ("timer", "hmio", "logger", "animate"), null-terminated:
// the head of a static table that the display extends with its widgets.
const hm_plugin_entry_t* hm_application_engine_plugins();
const hm_plugin_entry_t* hm_application_get_plugins();

hm_application_t* hm_application_create_args(const char* model, int mode, const char* const* argv,
                                             int argc);
hm_application_t* hm_application_create(const char* model);
int hm_application_run(hm_application_t* app);
int hm_application_quit(hm_application_t* app);
void hm_application_free(hm_application_t* app);

int hm_application_set_data(hm_application_t* app, const char* key, const char* format,
                            void* value);
int hm_application_set_data_static(hm_application_t* app, const char* key, const char* format,
                                   void* value);
int hm_application_get_data(hm_application_t* app, const char* key, void** value, char** format);

using hm_app_listener_t = void (*)(hm_application_t* app, _hm_event* event, void* user_data);
void* hm_application_add_event_listener(hm_application_t* app, const char* pattern,
                                        hm_app_listener_t cb, void* user_data);
int hm_application_rem_event_listener(hm_application_t* app, void* handle);
int hm_application_send_event(hm_application_t* app, const char* target, const char* name,
                              const char* format, const void* data, uint32_t size);

// Mode 0 sets the verbosity to (intptr_t)a and returns the previous one; 1 and 4 write the system
// information; 5 stores key a with value b (strings) in the debug map.
int32_t hm_application_debug(hm_application_t* app, int mode, const void* a, const void* b);
// Debug map value of key (a copy the caller frees), null when not set.
char* hm_application_debug_get(hm_application_t* app, const char* key);

// Options of a plug-in or manager name from (name, option) pairs: all options joined with ","
// (heap string or null), and the value of "key=value" (heap copy or null).
char* hm_application_get_options(const char* const* argv, int argc, const char* name);
char* hm_application_get_option_value(const char* const* argv, int argc, const char* name,
                                      const char* key);

// The engine clock: milliseconds of the platform's monotonic clock.
uint64_t hm_snapshot_time();
uint64_t hm_snapshot_app_time(const hm_application_t* app);

struct hmeal_utsname {
    char sysname[30], nodename[30], release[30], version[30], machine[30];
};
int hmeal_uname(hmeal_utsname* info);

// Runs start(arg) on a new engine task; the name (up to 9 characters) is the task's name.
int hmeal_pthread_create(void** thread, const void* attributes, void* (*start)(void*), void* arg,
                         const char* name);

// Sub-option parser of managers and plug-ins; the token is left in hm_suboptarg.
int hm_getsubopt(char** option_text, const char* const* tokens, char** value);
extern thread_local const char* hm_suboptarg;
