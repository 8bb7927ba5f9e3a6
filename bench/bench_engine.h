// The engine application of a drawing benchmark: a unit root of its own in a temporary folder,
// the model made by a loader through the display's render manager, the typed application data
// its controls are bound to, and the render manager attached to a screen at 867 x 480.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "display/dave2d_rendermgr.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/kernel/unit_root.h"

struct BenchEngine {
    hm_application_t* app = nullptr;
    dave2d_rendermgr_t* rm = nullptr;  // null until attached, and after any failure
    std::string dir;                   // the temporary folder

    // The unit root in "/tmp/<prefix>_XXXXXX/unit", prepare() putting what the model reads in
    // place, then the application whose model build makes; false on any failure.
    bool create(const char* prefix, const std::function<bool()>& prepare, hm_model_loader_t build) {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr || !unitRootPrepare((tmpl + "/unit").c_str())) {
            return false;
        }
        dir = tmpl;
        if (!prepare()) {
            return false;
        }
        const hm_manager_factories_t f =
            dave2d_manager_factories(hm_application_get_manager_factories());
        hm_application_set_manager_factories(&f);
        hm_modelmgr_set_loader(build);
        app = hm_application_create_args("<model/>", 1, nullptr, 0);
        hm_modelmgr_set_loader(nullptr);
        hm_application_set_manager_factories(nullptr);
        return app != nullptr;
    }

    // The display's render manager at 867 x 480 attached to the screen; false (rm null) when
    // it cannot be.
    bool attach(hm_screen_t* screen) {
        rm = static_cast<dave2d_rendermgr_t*>(app->managers->render);
        if (rm->display_init(867, 480, 0, 0) != 0 || hm_screen_attach(rm, screen) != 0) {
            rm = nullptr;
        }
        return rm != nullptr;
    }

    // A new value of the application variable key in format ("4f1", "4u1").
    template <typename T>
    void set(const char* key, const char* format, T value) {
        auto* v = static_cast<T*>(malloc(sizeof(T)));
        *v = value;
        hm_application_set_data(app, key, format, v);
    }
};
