// What the plug-in and the module "hme" share: the lock at the binding layer, the application
// lookup, the module's error report, payload unpacking, Lua value to variable format conversion,
// file access through the drive map, and running model work on the event-loop thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

struct hm_application_t;

namespace hmlua {

// Debian's Lua has no lua_lock hooks, so the lock is taken by every host entry into the
// interpreter (calls, timer and listener callbacks, thread starts); it is recursive so that an
// engine call made from a script that re-enters Lua on the same thread does not deadlock.
void lock();
void unlock();
struct Entry {
    Entry() { lock(); }
    ~Entry() { unlock(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};
// Gives the lock up completely while the calling thread blocks (a receive, a sleep, a wait for
// the event loop), so that other Lua threads and the loop can run, and takes it back after.
class Release {
  public:
    Release();
    ~Release();
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;

  private:
    int depth_;
    uint64_t instructions_;
};

// The application as the plug-in keeps it in the registry (never read from the scripts' global
// "hm_application_t", which a script can overwrite), or null.
extern const char kAppKey[];
hm_application_t* app_of(lua_State* L);
// The module's error routine: the message (at most 100 characters) to the engine log at level 1.
void report(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The binding's table of that name (handles, timers, tweens, animations, threads), created when
// absent; left on the stack. It lives in the registry: a script can neither read the raw
// pointers in it nor replace them.
void handle_table(lua_State* L, const char* name);

// lua_pcall without a message handler, within the script limits: an allocation of the call past
// the interpreter's memory budget fails as the call's memory error.
int pcall(lua_State* L, int nargs, int nresults);

// Charges n steps of library work (a pattern match) to the call's instruction budget; past it
// the call is stopped with a Lua error, as the instruction count stops a script.
void charge(lua_State* L, uint64_t n);
// What a script makes the engine hold, by what holds it ("var <key>", "clone <name>"): bytes
// now (0: nothing any more). False when it would take the script past its engine budget: the
// caller leaves the thing undone, and once its own work is over calls stop_if_engine_refused,
// which ends the call with a Lua error.
bool engine_hold(lua_State* L, const std::string& what, size_t bytes);
int stop_if_engine_refused(lua_State* L);
// Asynchronous calls and "hme" threads running now.
int threads_running();
// string.find, match, gmatch and gsub replaced by the bounded ones (depth and work).
void replace_pattern_functions(lua_State* L);
// A full collection run protected: a finalizer's error ends the collection with a logged
// "script stopped" line, never the process (an unprotected error reaches Lua's panic).
void collect_protected(lua_State* L, bool restart);

// Lua source loaded as luaL_loadbuffer does; a binary chunk is refused (LUA_ERRSYNTAX).
int load_text(lua_State* L, const char* text, size_t size, const char* chunkname);

// Pushes a table of the fields of payload as format describes it ("format name" pairs). In
// receive mode a field of 8 bytes gives its first 4 and a text of element size 1 keeps all its
// bytes unless its type letter is "s"; otherwise 8-byte numbers are read whole.
void push_payload(lua_State* L, const char* format, const void* data, uint32_t size,
                  bool receive_mode);

// The Lua value at idx converted to a variable of format: a heap block (free()) with its size,
// or null when it cannot be converted.
void* to_format(lua_State* L, int idx, const char* format, uint32_t* size);

// A Lua number or boolean (number 1 or 0), read off the stack.
struct scalar {
    bool boolean;
    lua_Number number;
};
scalar read_scalar(lua_State* L, int idx);
// The scalar as to_format converts it to a numeric format of at most one element (the first
// element only of a longer one), written into out: the bytes written, or 0 where to_format
// makes a text of it or fails.
int32_t scalar_into(const char* format, const scalar& s, void* out, uint32_t capacity);

// Files of scripts go through the application's file-IO manager (and so the drive map): a name
// resolved as the resource manager resolves it, a whole file read, a file's existence.
std::string resolve(hm_application_t* app, const char* name);
bool read_file(hm_application_t* app, const char* path, std::string* text);
bool file_exists(hm_application_t* app, const char* path);

// A chunk read whole through the file-IO manager and loaded under its name (LUA_ERRFILE with the
// message pushed when it cannot be read).
int load_through_drive_map(lua_State* L, const char* path, const char* chunkname);
// The scripts' libraries opened on a new interpreter: the standard ones restricted to what a
// model's script may reach, loading through the drive map, "hme" and "bit32".
void open_libraries(lua_State* L);
// A dotted global ("hme.SCRIPT_ROOT") set to a text, put in front of a text already there.
void prepend_global(lua_State* L, hm_application_t* app, const char* dotted, const char* value,
                    const char* separator);

// Threads that run Lua outside the event loop mark themselves, so that model work they ask for
// is handed to the loop (model objects belong to the loop thread), and so that events they send
// into the engine are waited for (no other thread's send waits on the loop).
void set_off_loop(bool off);
bool off_loop();
// Runs fn(arg) on the event-loop thread and waits for it (directly when already there or when no
// loop runs). The Lua lock is given up while waiting.
void run_on_loop(hm_application_t* app, void (*fn)(void*), void* arg);

// Asynchronous calls and "hme" threads still running; the plug-in's end waits for them.
void thread_started();
void thread_ended();

}  // namespace hmlua

// The module "hme" and the small "bit32" library the scripts use.
extern "C" int luaopen_lhme(lua_State* L);
extern "C" int luaopen_bit32(lua_State* L);
// The module's resources of one interpreter (timers, listeners), released before it closes.
void lhme_close(lua_State* L);
