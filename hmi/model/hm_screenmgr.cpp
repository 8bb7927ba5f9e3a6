#include "hmi/model/hm_screenmgr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_screen_render.h"

namespace {

constexpr const char* kRedraw = "hme.redraw";
constexpr const char* kRedrawFormat = "4s1 x 4s1 y 4u1 width 4u1 height";

class screenmgr final : public hm_screenmgr_t {
  public:
    int init(hm_application_t* app, const char* options) override;
    void fini() override;
    void screen_free(hm_screen_t* screen) override;
    hm_screen_t* screen_get_current_screen() override { return current_; }
    void screen_add_dirty(hm_screen_t* /*screen*/, const hm_rect_t* area) override {
        if (area)
            pending_.push_back(*area);
    }

    void post_redraw();
    static void on_redraw(hm_iomgr_t* io, _hm_event* ev, void* data);
    static void on_init(hm_iomgr_t* io, _hm_event* ev, void* data);
    void render(uint32_t flags);

    hm_application_t* app_ = nullptr;
    hm_rendermgr_t* rm_ = nullptr;
    hm_screen_t* current_ = nullptr;
    std::vector<hm_rect_t> pending_;
    std::atomic<bool> posted_{false};
    uint32_t passes_ = 0, frames_ = 0;
};

hm_iomgr_t* io_of(hm_application_t* app) {
    return (app && app->managers) ? app->managers->io : nullptr;
}

hm_rect_t whole(hm_application_t* app) {
    return hm_rect_t{0, 0, static_cast<int16_t>(app->width - 1),
                     static_cast<int16_t>(app->height - 1)};
}

int screenmgr::init(hm_application_t* app, const char*) {
    app_ = app;
    rm_ = app && app->managers ? app->managers->render : nullptr;
    hm_iomgr_t* io = io_of(app);
    if (!io)
        return 1;
    io->add_listener(kRedraw, on_redraw, this);
    io->add_listener("hme.init", on_init, this);
    return 0;
}

void screenmgr::fini() {
    if (hm_iomgr_t* io = io_of(app_)) {
        io->rem_listener(on_redraw, this);
        io->rem_listener(on_init, this);
    }
    if (current_)
        hm_screen_detach(rm_, current_);
    current_ = nullptr;
}

void screenmgr::screen_free(hm_screen_t* screen) {
    if (!screen)
        return;
    if (current_ == screen) {
        hm_screen_detach(rm_, screen);
        current_ = nullptr;
    }
    if (app_ && app_->default_screen && screen->name &&
        strcmp(app_->default_screen, screen->name) == 0) {
        free(app_->default_screen);
        app_->default_screen = nullptr;
    }
    hm_screen_free(screen);
}

void screenmgr::post_redraw() {
    if (posted_.exchange(true))
        return;
    hm_iomgr_t* io = io_of(app_);
    _hm_event ev{kRedraw, nullptr, kRedrawFormat, 0, 0, nullptr};
    if (!io || io->queue_event(&ev) != 0)
        posted_ = false;
}

void screenmgr::render(uint32_t flags) {
    if (!current_ || !rm_)
        return;
    ++passes_;
    if (hm_screen_render_frame(rm_, current_, flags, pending_.data(),
                               static_cast<uint32_t>(pending_.size())) > 0)
        ++frames_;
    pending_.clear();
}

void screenmgr::on_init(hm_iomgr_t*, _hm_event*, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    hm_application_t* app = sm->app_;
    const char* name = app->default_screen ? app->default_screen : "";
    hm_screen_t* s = hm_application_find_screen(app, name);
    if (!s || hm_darray_size(s->instances) == 0) {
        hme_app_log(app, 0, "No default screen found [%s] in model", name);
        return;
    }
    sm->current_ = s;
    hm_screen_attach(sm->rm_, s);
    sm->render(2);
}

// The payload names the area to redraw; a zero size, or a payload too short to hold the four
// values, redraws the whole model rather than reading past it.
void screenmgr::on_redraw(hm_iomgr_t*, _hm_event* ev, void* data) {
    auto* sm = static_cast<screenmgr*>(data);
    sm->posted_ = false;
    if (ev->data) {
        hm_rect_t area = whole(sm->app_);
        if (ev->size >= 16) {
            const auto* p = static_cast<const uint8_t*>(ev->data);
            const int32_t x = hm_value_load<int32_t>(p), y = hm_value_load<int32_t>(p + 4);
            const uint32_t w = hm_value_load<uint32_t>(p + 8), h = hm_value_load<uint32_t>(p + 12);
            if (w != 0 && h != 0)
                area = hm_rect_t{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                 static_cast<int16_t>(x + static_cast<int32_t>(w) - 1),
                                 static_cast<int16_t>(y + static_cast<int32_t>(h) - 1)};
        }
        sm->pending_.push_back(area);
    }
    sm->render(1);
}

}  // namespace

hm_screenmgr_t* hm_screenmgr_create() {
    return new screenmgr;
}

void hm_screen_post_redraw(hm_screenmgr_t* sm) {
    // Only the engine's own screen manager queues redraws (a test double has none).
    if (auto* own = dynamic_cast<screenmgr*>(sm))
        own->post_redraw();
}

uint32_t hm_screenmgr_passes(hm_screenmgr_t* sm) {
    return static_cast<screenmgr*>(sm)->passes_;
}
uint32_t hm_screenmgr_frames(hm_screenmgr_t* sm) {
    return static_cast<screenmgr*>(sm)->frames_;
}
