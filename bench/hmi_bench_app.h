// An engine application for the HMI benchmarks: the engine's own data, model, IO, timer and
// action managers, neutral render, screen and file-IO managers, and a model built in code.
#pragma once

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/model/hm_model.h"

namespace hmi_bench {

inline hm_screen_t*& current_screen() {
    static hm_screen_t* screen = nullptr;
    return screen;
}

class Screen final : public hm_screenmgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    void screen_free(hm_screen_t* s) override { hm_screen_free(s); }
    hm_screen_t* screen_get_current_screen() override { return current_screen(); }
};
class Render final : public hm_rendermgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
};
class Fio final : public hm_fiomgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
};

// A new application whose model the builder makes (null when creation fails).
inline hm_application_t* make_app(hm_model_loader_t build) {
    hm_modelmgr_set_loader(build);
    hm_manager_factories_t f = {hm_datamgr_create,
                                hm_modelmgr_create,
                                hm_iomgr_create,
                                hm_timermgr_create,
                                []() -> hm_fiomgr_t* { return new Fio; },
                                hm_actionmgr_create,
                                []() -> hm_rendermgr_t* { return new Render; },
                                []() -> hm_screenmgr_t* { return new Screen; },
                                nullptr};
    hm_application_set_manager_factories(&f);
    hm_application_t* app = hm_application_create_args("<model/>", 1, nullptr, 0);
    hm_application_set_manager_factories(nullptr);
    hm_modelmgr_set_loader(nullptr);
    return app;
}

}  // namespace hmi_bench
