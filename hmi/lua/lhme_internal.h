// What the files of the module "hme" share: the sender of events, the application check and the
// integer variables.
#pragma once

#include <cstdint>
#include <string>

struct lua_State;
struct hm_application_t;
class hm_datamgr_t;

// Sends one event on the channel named by argument channel_arg (0: none given) or the default
// channel; into the engine itself when no channel is known or it is the engine's own. 0 or -1.
int lhme_send(lua_State* L, const char* name, const char* target, const char* format,
              const void* data, uint32_t size, int channel_arg);
// The globals table of channel handles or buffers, left on the stack.
void global_handles(lua_State* L, const char* name);

// The application, or null after reporting "Invalid argument, no application pointer".
hm_application_t* lhme_need_app(lua_State* L);
// The application when the call has at least min_args arguments, the first a text; null after
// reporting the first of: no application, count_error, name_error.
hm_application_t* lhme_need_app_and_name(lua_State* L, int min_args, const char* count_error,
                                         const char* name_error);
// A variable read as an integer (found false when missing or not convertible), and a 4-byte
// integer stored into a variable (the variable keeps as many bytes as its format holds).
int32_t lhme_read_int(hm_application_t* app, const std::string& key, bool* found);
void lhme_store_int(hm_datamgr_t* dm, const std::string& key, int32_t value);
