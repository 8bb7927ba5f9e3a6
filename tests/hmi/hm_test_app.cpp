/*
 * Stands in for the engine's managers in tests: each double appends a text line to one shared call
 * list, and a shared config decides which creation, init or load goes wrong. hmt_create installs
 * the factories and then creates the application, so the doubles' factories are in place by that
 * time. Calls and config live in globals that outlast an application, so hmt_reset has to run
 * between tests or earlier calls and settings carry over. HmtLog is separate, with its own lock
 * and lines for each instance.
 */
#include "tests/hmi/hm_test_app.h"

#include <cstdlib>
#include <cstring>

namespace {

// Guards g_calls and the doubles' reads of g_config. It is not recursive, so hmt_record must not
// be called while it is held.
std::mutex g_mutex;
HmtConfig g_config;
std::vector<std::string> g_calls;

bool fails(const char* option) {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_config.fail_init == option;
}

template <typename Base>
class Recording : public Base {
  public:
    explicit Recording(const char* option) : option_(option) {}
    // The call is recorded before the result is chosen, so a failing init still shows up in the
    // list. With null options, the model double records "init model_mgr []".
    int init(hm_application_t* app, const char* options) override {
        app_ = app;
        hmt_record(std::string("init ") + option_ + " [" + (options ? options : "") + "]");
        return fails(option_) ? -1 : 0;
    }
    void fini() override { hmt_record(std::string("fini ") + option_); }

  protected:
    const char* option_;
    hm_application_t* app_ = nullptr;
};

class ModelDouble final : public Recording<hm_modelmgr_t> {
  public:
    ModelDouble() : Recording("model_mgr") {}
    int load(int mode, const char* model) override {
        hmt_record("load " + std::to_string(mode) + " " + model);
        // Taken only after hmt_record has released the same mutex; locking earlier would deadlock.
        std::lock_guard<std::mutex> l(g_mutex);
        if (g_config.default_screen && app_) {
            // The application's string is heap-owned, so the old one is freed and a strdup copy
            // replaces it. This happens even when model_load_result reports a failure.
            free(app_->default_screen);
            app_->default_screen = strdup(g_config.default_screen);
        }
        return g_config.model_load_result;
    }
};

class RenderDouble final : public Recording<hm_rendermgr_t> {
  public:
    RenderDouble() : Recording("render_mgr") { name = "recording"; }
};

class ScreenDouble final : public Recording<hm_screenmgr_t> {
  public:
    ScreenDouble() : Recording("screen_mgr") {}
    void screen_free(hm_screen_t* s) override { hmt_record(std::string("screen_free ") + s->name); }
    hm_screen_t* screen_get_current_screen() override {
        std::lock_guard<std::mutex> l(g_mutex);
        return g_config.current_screen;
    }
};

template <typename Base>
class Plain final : public Recording<Base> {
  public:
    explicit Plain(const char* option) : Recording<Base>(option) {}
};

bool null_create(const char* option) {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_config.null_create == option;
}

hm_modelmgr_t* make_model() {
    return null_create("model_mgr") ? nullptr : new ModelDouble;
}
hm_timermgr_t* make_timer() {
    return null_create("timer_mgr") ? nullptr : new Plain<hm_timermgr_t>("timer_mgr");
}
hm_fiomgr_t* make_fio() {
    return null_create("fio_mgr") ? nullptr : new Plain<hm_fiomgr_t>("fio_mgr");
}
hm_actionmgr_t* make_action() {
    return null_create("action_mgr") ? nullptr : new Plain<hm_actionmgr_t>("action_mgr");
}
hm_rendermgr_t* make_render() {
    return null_create("render_mgr") ? nullptr : new RenderDouble;
}
hm_screenmgr_t* make_screen() {
    return null_create("screen_mgr") ? nullptr : new ScreenDouble;
}
hm_resourcemgr_t* make_resource() {
    return null_create("resource_mgr") ? nullptr : new Plain<hm_resourcemgr_t>("resource_mgr");
}

}  // namespace

HmtConfig& hmt_config() {
    return g_config;
}

std::vector<std::string> hmt_calls() {
    std::lock_guard<std::mutex> l(g_mutex);
    return g_calls;
}

void hmt_record(const std::string& call) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_calls.push_back(call);
}

void hmt_reset() {
    std::lock_guard<std::mutex> l(g_mutex);
    g_calls.clear();
    // Assigns in place, so references from hmt_config stay valid and see the defaults again, such
    // as "main" for default_screen.
    g_config = HmtConfig{};
}

void hmt_install_factories() {
    // Entries are matched by position, so their order must follow the struct's fields.
    hm_manager_factories_t f = {hm_datamgr_create, make_model,  hm_iomgr_create,
                                make_timer,        make_fio,    make_action,
                                make_render,       make_screen, make_resource};
    hm_application_set_manager_factories(&f);
}

void HmtLog::attach(hm_application_t* app) {
    // Passes this as the callback data, so the HmtLog must outlive any logging by the application.
    hm_register_log_cb(app, writer, this, nullptr);
}

void HmtLog::writer(hm_application_t*, int32_t, const char* line, void* data) {
    auto* self = static_cast<HmtLog*>(data);
    std::lock_guard<std::mutex> l(self->mutex_);
    // Stores a copy of the text, so the line need not survive the callback.
    self->lines_.emplace_back(line);
}

std::vector<std::string> HmtLog::lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
}

bool HmtLog::contains(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    for (const auto& s : lines_) {
        if (s.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void HmtLog::clear() {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.clear();
}

hm_application_t* hmt_create(const std::vector<const char*>& argv) {
    hmt_install_factories();
    // The count is of strings, not pairs: two option/value pairs pass 4.
    return hm_application_create_args("<model/>", 1, argv.empty() ? nullptr : argv.data(),
                                      static_cast<int>(argv.size()));
}
