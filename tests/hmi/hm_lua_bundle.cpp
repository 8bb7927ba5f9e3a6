// Test helper: the scripted model and the start of an application with the script plug-in.
#include "tests/hmi/hm_lua_bundle.h"

#include "hmi/hm_animation.h"
#include "hmi/hm_timermgr.h"
#include "hmi/lua/hm_lua.h"

namespace {
// The null entry marks the end, since the list is handed over without a count.
const hm_plugin_entry_t kPlugins[] = {hme_plugin_timer, hme_plugin_animate, hme_plugin_script_lua,
                                      nullptr};
}  // namespace

hm_control_t* hmf_lua_button(hm_application_t* app, hm_layer_t** layer) {
    hm_application_set_attributes(app, 200, 100, 0);
    *layer = hm_layer_create("L", app);
    hm_control_t* button = hmf_control(*layer, "B", 10, 20, 30, 40);
    hm_layer_add_control(*layer, button);
    // Creates the variables tests read as "L.B.grd_x" and the like; grd_x starts at 10, so a move
    // by 5 gives 15.
    hm_control_create_data(app->managers->data, button);
    return button;
}

hm_application_t* hmf_lua_create(const HmfBuilder& build, const std::vector<const char*>& argv) {
    // Must precede hmf_create, which starts the application with this list; it stays set even when
    // that returns null.
    hm_application_set_plugins(kPlugins);
    return hmf_create(build, argv);
}
