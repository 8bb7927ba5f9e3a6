// Test fixture: recording doubles of the managers that other modules provide (model, timer,
// file IO, action, render, screen, resource), a log capture and application helpers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_object.h"

struct HmtConfig {
    int model_load_result = 0;
    const char* default_screen = "main";  // set by the model double's load; null: none
    std::string fail_init;                // option name of a manager whose init fails
    std::string null_create;              // option name of a manager whose create fails
    hm_screen_t* current_screen = nullptr;
};

// Shared state of the doubles (reset by hmt_reset).
HmtConfig& hmt_config();
std::vector<std::string> hmt_calls();
void hmt_record(const std::string& call);
void hmt_reset();

// Installs the doubles as the manager factories (data and IO stay the engine's own).
void hmt_install_factories();

// Engine log lines written through an application's writer.
class HmtLog {
  public:
    void attach(hm_application_t* app);
    std::vector<std::string> lines();
    bool contains(const std::string& text);
    void clear();

  private:
    static void writer(hm_application_t*, int32_t level, const char* line, void* data);
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Creates an application (mode 1, text "<model/>") with the doubles; argv pairs optional.
hm_application_t* hmt_create(const std::vector<const char*>& argv = {});
