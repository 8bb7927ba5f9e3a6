// What the files of the module "hme" share: the application checks and the integer variables.
#pragma once

#include <cstdint>
#include <string>

#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"

struct lua_State;
struct hm_application_t;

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

namespace lhme {

// The application's data manager, or null.
inline hm_datamgr_t* dm_of(hm_application_t* app) {
    return app && app->managers ? app->managers->data : nullptr;
}
// The data manager's listener held for a scope.
struct held {
    hm_datamgr_t* dm;
    explicit held(hm_datamgr_t* d) : dm(d) { dm->hold_listener(); }
    ~held() { dm->release_listener(); }
};

}  // namespace lhme
