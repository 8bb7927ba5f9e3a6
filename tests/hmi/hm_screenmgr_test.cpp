// The engine's screen manager on the engine loop: the "fps" option's measurement on virtual time,
// hit tests on the edges of an instance, z-index re-stacking, group drawing, screen changes at
// once and with a fade (frame count on virtual time), and focus moves with their events.
#include "hmi/model/hm_screenmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// Records fills (after the translation) and frames; a frame takes render_ms of virtual time.
class Recorder : public hm_rendermgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    int display_update() override {
        ++updates;
        if (render_ms > 0)
            taskDelay(render_ms);
        return 0;
    }
    void set_translation(int x, int y) override {
        tx = x;
        ty = y;
    }
    void get_translation(int* x, int* y) const override {
        *x = tx;
        *y = ty;
    }
    int draw_fill(const hm_rect_t* r, uint32_t colour) override {
        hm_rect_t moved = *r;
        hm_translate_rect(&moved, tx, ty);
        std::lock_guard<std::mutex> l(m);
        fills.push_back({moved, colour, alpha});
        return 0;
    }
    void set_layer_alpha(uint8_t a) override { alpha = a; }
    struct fill {
        hm_rect_t rect;
        uint32_t colour;
        uint8_t alpha;
    };
    std::mutex m;
    std::vector<fill> fills;
    int updates = 0, render_ms = 0, tx = 0, ty = 0;
    uint8_t alpha = 255;
};

struct Model {
    hm_layer_t *l1 = nullptr, *l2 = nullptr;
    hm_screen_t *s1 = nullptr, *s2 = nullptr;
    hm_layer_instance_t* top = nullptr;
    hm_control_t *a = nullptr, *b = nullptr, *c = nullptr, *group = nullptr, *child = nullptr;
} g;

void fill(hm_control_t* c, const char* colour) {
    hm_arg_map* m = hm_arg_map_create(2);
    hm_arg_map_set(m, "color", strdup(colour));
    hm_control_add_renderext(c, hm_renderext_create(c, "fill", m));
}

hm_control_t* focusable(hm_layer_t* l, const char* name, int x, int y, uint32_t index) {
    hm_control_t* c = hmf_control(l, name, x, y, 10, 10);
    hm_control_set_flags(c, HM_CTL_FOCUSABLE | HM_CTL_ACTIVE, HM_CTL_FOCUSABLE | HM_CTL_ACTIVE);
    hm_control_set_focus_index(c, index);
    hm_layer_add_control(l, c);
    return c;
}

// Screen S1: layer L1 with three focusable controls and a group; layer L2 on top at (100, 50).
// Screen S2: layer L2 alone.
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 400, 300, 0);
    g = Model{};
    g.l1 = hm_layer_create("L1", app);
    g.l2 = hm_layer_create("L2", app);
    hm_layer_set_size(g.l2, 200, 100);
    hm_layer_set_clearcolor(g.l1, 0xFF000010);
    g.a = focusable(g.l1, "A", 100, 100, 1);  // centre (105, 105)
    g.b = focusable(g.l1, "B", 110, 100, 2);  // (115, 105): 10 to the right
    g.c = focusable(g.l1, "C", 106, 106, 3);  // (111, 111): 6 right, 6 down
    for (hm_control_t* c : {g.a, g.b, g.c})
        fill(c, "0xFF00FF00");
    g.group = hmf_control(g.l1, "G", 200, 150, 50, 50, HM_OBJ_GROUP);
    g.child = hmf_control(g.l1, "K", 10, 10, 20, 20);
    fill(g.child, "0xFFFF0000");
    hm_group_add_control(g.group, g.child);
    hm_layer_add_control(g.l1, g.group);
    hm_control_t* wide = hmf_control(g.l2, "W", 0, 0, 200, 100);
    hm_control_set_flags(wide, HM_CTL_ACTIVE, HM_CTL_ACTIVE);
    fill(wide, "0xFF0000FF");
    hm_layer_add_control(g.l2, wide);
    hm_application_add_layer(app, g.l1);
    hm_application_add_layer(app, g.l2);
    g.s1 = hm_screen_create("S1", app, 1);
    hm_screen_add_instance(g.s1, hm_layer_instance_create(g.l1, g.s1, 0, 0));
    g.top = hm_layer_instance_create(g.l2, g.s1, 1, 0);
    hm_layer_instance_set_pos(g.top, 100, 50);
    hm_screen_add_instance(g.s1, g.top);
    hm_application_add_screen(app, g.s1);
    g.s2 = hm_screen_create("S2", app, 0);
    hm_screen_add_instance(g.s2, hm_layer_instance_create(g.l2, g.s2, 0, 0));
    hm_application_add_screen(app, g.s2);
    return 0;
}

class HmScreenMgr : public ::testing::Test {
  protected:
    void start(const char* options, bool virtual_time) {
        virtual_ = virtual_time;
        if (virtual_time)
            rtosUseVirtualTime(true);
        hme_engine_verbosity().store(5);
        app_ = hmf_create(build);
        ASSERT_NE(app_, nullptr);
        log_.attach(app_);
        own_render_ = app_->managers->render;
        own_screen_ = app_->managers->screen;
        app_->managers->render = &rec_;
        sm_ = hm_screenmgr_create();
        app_->managers->screen = sm_;
        ASSERT_EQ(sm_->init(app_, options), 0);
        for (const char* name :
             {"hme.gotfocus", "hme.lostfocus", "hme.screenshow.pre", "hme.screenshow.post",
              "hme.screenhide.pre", "hme.screenhide.post"}) {
            app_->managers->io->add_listener(
                name,
                [](hm_iomgr_t*, _hm_event* ev, void* d) {
                    auto* self = static_cast<HmScreenMgr*>(d);
                    std::lock_guard<std::mutex> l(self->m_);
                    self->events_.push_back(std::string(ev->name) + " " +
                                            (ev->target ? ev->target : ""));
                },
                this);
        }
        loop_ = std::make_unique<HmfLoop>(app_);
        if (virtual_time) {
            ASSERT_TRUE(vtWaitIdle(10000));
        } else {
            settle();  // the default screen is shown
        }
    }
    // Waits until what the events queued so far queue in turn (three levels deep) is dispatched.
    void settle() {
        for (int i = 0; i < 3; ++i)
            loop_->drain();
    }
    void TearDown() override {
        loop_.reset();
        sm_->fini();
        delete sm_;
        app_->managers->screen = own_screen_;
        app_->managers->render = own_render_;
        hm_application_free(app_);
        hme_engine_verbosity().store(0);
        rtosUseVirtualTime(false);
    }
    void advance(uint64_t ms) {
        ASSERT_TRUE(vtWaitIdle(10000));
        vtAdvance(ms);
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m_);
        std::vector<std::string> e = events_;
        events_.clear();
        return e;
    }
    void act(const char* type, const std::vector<std::pair<const char*, const char*>>& args) {
        hm_arg_map* m = hm_arg_map_create(4);
        for (const auto& [k, v] : args)
            hm_arg_map_set(m, k, strdup(v));
        struct call {
            hm_application_t* app;
            const char* type;
            hm_arg_map* args;
        } c{app_, type, m};
        app_->managers->io->trigger_callback(
            [](hm_iomgr_t*, void* d) {
                auto* c = static_cast<call*>(d);
                hm_action_context_t ctx{c->app,  nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr};
                c->app->managers->action->invoke(&ctx, c->type, c->args);
            },
            &c);
        hm_arg_map_destroy(
            m,
            [](const char*, void* v, void*) {
                free(v);
                return 0;
            },
            nullptr);
        if (!virtual_)
            settle();
    }
    hm_application_t* app_ = nullptr;
    hm_rendermgr_t* own_render_ = nullptr;
    hm_screenmgr_t* own_screen_ = nullptr;
    hm_screenmgr_t* sm_ = nullptr;
    Recorder rec_;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
    bool virtual_ = false;
    std::mutex m_;
    std::vector<std::string> events_;
};

TEST_F(HmScreenMgr, FpsOptionMeasuresOnVirtualTime) {
    start("fps", true);  // the first pass, at "hme.init", takes no time
    ASSERT_EQ(sm_->screen_get_current_screen(), g.s1);
    rec_.render_ms = 5;
    // Then a pass every 20 ms taking 5 ms: the window reaches a second with the 51st pass,
    // 51 frames per second on screen, 51 in 250 ms of rendering (51000 / 250 = 204).
    const int32_t area[4] = {0, 0, 10, 10};
    _hm_event ev{"hme.redraw",
                 nullptr,
                 "4s1 x 4s1 y 4u1 width 4u1 height",
                 0,
                 sizeof area,
                 const_cast<int32_t*>(area)};
    for (int i = 0; i < 55; ++i) {
        advance(15);
        app_->managers->io->queue_event(&ev);
        advance(5);
    }
    std::string fps_lines;
    for (const std::string& l : log_.lines())
        if (l.find("FPS") != std::string::npos)
            fps_lines += l + "\n";
    // (A redraw queued while the model was built may add a pass of no time at the start.)
    EXPECT_TRUE(log_.contains("Screen FPS: 51 (51 frames in 1 seconds)") ||
                log_.contains("Screen FPS: 51 (52 frames in 1 seconds)"))
        << fps_lines;
    EXPECT_TRUE(log_.contains("Render FPS: 204 (51 frames in 0 seconds)") ||
                log_.contains("Render FPS: 203 (52 frames in 0 seconds)"))
        << fps_lines;
    EXPECT_STREQ(static_cast<const char*>(app_->managers->data->get_data("grd_fps", nullptr)),
                 "51");
}

TEST_F(HmScreenMgr, HitTestsCountBothEdgesOfAnInstance) {
    start("", false);
    hm_darray* hits = hm_darray_create(sizeof(void*), 8, nullptr);
    // The top instance spans 100..300: its right edge still counts for it.
    auto has = [&](void* o) {
        for (int32_t i = 0; i < hm_darray_size(hits); ++i)
            if (*static_cast<void**>(hm_darray_item(hits, i)) == o)
                return true;
        return false;
    };
    EXPECT_GT(sm_->screen_hit_test(nullptr, 300, 60, hits), 0);
    EXPECT_TRUE(has(g.top));
    EXPECT_TRUE(has(g.l2));
    hm_darray_clear(hits);
    sm_->screen_hit_test(nullptr, 301, 60, hits);
    EXPECT_FALSE(has(g.top));
    // A group's child before the group.
    hm_darray_clear(hits);
    sm_->screen_hit_test(nullptr, 215, 165, hits);
    ASSERT_GE(hm_darray_size(hits), 2);
    EXPECT_EQ(*static_cast<void**>(hm_darray_item(hits, 0)), g.child);
    EXPECT_EQ(*static_cast<void**>(hm_darray_item(hits, 1)), g.group);
    hm_darray_free(hits);
}

TEST_F(HmScreenMgr, ZIndexRestacksTheLayer) {
    start("", false);
    auto order = [] {
        std::string s;
        for (int32_t i = 0; i < hm_darray_size(g.l1->controls); ++i)
            s += (*static_cast<hm_control_t**>(hm_darray_item(g.l1->controls, i)))->name;
        return s;
    };
    EXPECT_EQ(order(), "ABCG");
    const uint32_t queued = app_->managers->io->queued_count();
    auto* z = static_cast<uint32_t*>(malloc(4));
    *z = 9;
    hm_application_set_data(app_, "L1.A.grd_zindex", "4u1", z);
    EXPECT_EQ(order(), "BCGA");
    EXPECT_GT(app_->managers->io->queued_count(), queued);  // a redraw is on its way
    loop_->drain();
    const uint32_t after = app_->managers->io->queued_count();
    z = static_cast<uint32_t*>(malloc(4));
    *z = 9;
    hm_application_set_data(app_, "L1.A.grd_zindex", "4u1", z);
    EXPECT_EQ(order(), "BCGA");
    EXPECT_EQ(app_->managers->io->queued_count(), after);  // the same stacking: nothing
}

TEST_F(HmScreenMgr, GroupChildrenAreDrawnAtTheGroupsPosition) {
    start("", false);
    std::lock_guard<std::mutex> l(rec_.m);
    const auto it = std::find_if(rec_.fills.begin(), rec_.fills.end(),
                                 [](const Recorder::fill& f) { return f.colour == 0xFFFF0000; });
    ASSERT_NE(it, rec_.fills.end());
    EXPECT_EQ(it->rect.x1, 210);
    EXPECT_EQ(it->rect.y1, 160);
    EXPECT_EQ(it->rect.x2, 229);
    EXPECT_EQ(it->rect.y2, 179);
}

TEST_F(HmScreenMgr, ScreenChangesAtOnceAndIgnoresTheShownOne) {
    start("", false);
    events();
    act("hma.screen", {{"screen", "S1"}});  // the shown screen: nothing
    loop_->drain();
    EXPECT_EQ(events(), std::vector<std::string>{});
    act("hma.screen", {{"screen", "nowhere"}});
    EXPECT_TRUE(log_.contains("Transition to invalid screen"));
    act("hma.screen", {{"screen", "S2"}});
    loop_->drain();
    EXPECT_EQ(sm_->screen_get_current_screen(), g.s2);
    const std::vector<std::string> e = events();
    const std::vector<std::string> want = {"hme.lostfocus L1.A", "hme.screenshow.pre S2",
                                           "hme.screenhide.pre S1", "hme.screenshow.post S2",
                                           "hme.screenhide.post S1"};
    EXPECT_EQ(e, want);
}

TEST_F(HmScreenMgr, FadeDrawsTheFramesItsPeriodAllows) {
    start("", true);
    const int before = rec_.updates;
    act("hma.screen.fade", {{"screen", "S2"}, {"duration", "300"}, {"fps", "30"}});
    // Period 33 ms: frames at 33, 66, ... while elapsed + 11 < 300, so 8; then the target.
    for (int i = 0; i < 12; ++i)
        advance(33);
    EXPECT_EQ(sm_->screen_get_current_screen(), g.s2);
    EXPECT_EQ(rec_.updates - before, 8 + 1);  // eight fade frames and the target's own
    auto* frames =
        static_cast<int32_t*>(app_->managers->data->get_data("grd.transition.frames", nullptr));
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(*frames, 8);
    // The new screen's fills came in at rising alpha.
    std::vector<uint8_t> alphas;
    {
        std::lock_guard<std::mutex> l(rec_.m);
        for (const auto& f : rec_.fills)
            if (f.colour == 0xFF0000FF && f.alpha != 255)
                alphas.push_back(f.alpha);
    }
    ASSERT_EQ(alphas.size(), 8u);
    EXPECT_TRUE(std::is_sorted(alphas.begin(), alphas.end()));
    EXPECT_TRUE(log_.contains("Transition: frames=8"));
}

TEST_F(HmScreenMgr, FadeAtRatesZeroAndTwoThousandEnds) {
    for (const char* fps : {"0", "2000"}) {
        if (!app_)
            start("", true);
        act("hma.screen.fade", {{"screen", sm_->screen_get_current_screen() == g.s1 ? "S2" : "S1"},
                                {"duration", "100"},
                                {"fps", fps}});
        for (int i = 0; i < 20; ++i)
            advance(10);
        EXPECT_FALSE(log_.contains("Transition to invalid screen"));
        EXPECT_TRUE(log_.contains("Transition: frames=")) << fps;
        log_.clear();
    }
}

TEST_F(HmScreenMgr, FocusMovesWithItsEvents) {
    start("", false);
    EXPECT_EQ(sm_->screen_get_focus(), g.a);  // the first by focus index
    events();
    act("hma.screen.focus.next", {});
    EXPECT_EQ(sm_->screen_get_focus(), g.b);
    act("hma.screen.focus.prev", {});
    EXPECT_EQ(sm_->screen_get_focus(), g.a);
    act("hma.screen.focus.prev", {});  // wraps to the last
    EXPECT_EQ(sm_->screen_get_focus(), g.c);
    act("hma.screen.focus.next", {{"max", "2"}});  // C to A (index 3 is out of range)
    EXPECT_EQ(sm_->screen_get_focus(), g.a);
    loop_->drain();
    EXPECT_EQ(events(), (std::vector<std::string>{"hme.lostfocus L1.A", "hme.gotfocus L1.B",
                                                  "hme.lostfocus L1.B", "hme.gotfocus L1.A",
                                                  "hme.lostfocus L1.A", "hme.gotfocus L1.C",
                                                  "hme.lostfocus L1.C", "hme.gotfocus L1.A"}));
    // Right of A: B scores 10, C 6 + 6 - 3 = 9.
    act("hma.screen.focus.direction", {{"direction", "right"}});
    EXPECT_EQ(sm_->screen_get_focus(), g.c);
    act("hma.screen.focus.set", {{"index", "2"}});
    EXPECT_EQ(sm_->screen_get_focus(), g.b);
    act("hma.screen.focus.set", {{"index", "7"}});  // no such index: unchanged
    EXPECT_EQ(sm_->screen_get_focus(), g.b);
    act("hma.screen.focus.set", {{"control", "A"}});
    EXPECT_EQ(sm_->screen_get_focus(), g.a);
    // Only one eligible control left: next finds none and the focus stays.
    hm_control_set_flags(g.b, HM_CTL_HIDDEN, HM_CTL_HIDDEN);
    hm_control_set_flags(g.c, HM_CTL_HIDDEN, HM_CTL_HIDDEN);
    events();
    act("hma.screen.focus.next", {});
    EXPECT_EQ(sm_->screen_get_focus(), g.a);
    loop_->drain();
    EXPECT_TRUE(events().empty());
}

}  // namespace
