// Test helper: the scripted model the script plug-in's tests and its fuzz target share, a button
// on a layer of a 200 x 100 application, and the start of an application with the plug-ins a
// script runs on.
#pragma once

#include "hmi/hm_application.h"
#include "tests/hmi/hm_model_fixture.h"

// Layer "L" of a 200 x 100 application with the button "B" at (10, 20), 30 x 40, and its
// variables: the button, and the layer in *layer (not yet added to the application).
hm_control_t* hmf_lua_button(hm_application_t* app, hm_layer_t** layer);
// Sets the plug-ins timers, animations and the script plug-in, and creates the application with
// the options argv (null on failure). hm_application_set_plugins(nullptr) undoes it.
hm_application_t* hmf_lua_create(const HmfBuilder& build,
                                 const std::vector<const char*>& argv = {"lua", "hold"});
