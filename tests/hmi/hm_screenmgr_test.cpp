// The engine's screen manager on the engine loop: the "fps" option's measurement on virtual time,
// hit tests on the edges of an instance, z-index re-stacking, group drawing, screen changes at
// once and with a fade (frame count on virtual time), and focus moves with their events.
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_screenmgr_test_seams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/hmi/hm_model_fixture.h"
#include "tests/hmi/hm_test_app.h"

namespace {

// Records fills (after the translation) with the surface they went into (0 the screen), blits
// with their alpha, and frames; a frame takes render_ms of virtual time. Surfaces are numbered
// from 1 in the order they are made; with surfaces off none can be made. With wraps set, a
// surface over the caller's pixels is made (numbered -1); without, none can be.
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
        fills.push_back({moved, colour, alpha, target});
        return 0;
    }
    void set_alpha(uint8_t a) override { alpha = a; }
    struct surface : hm_surface_t {
        int id;
    };
    hm_surface_t* surface_create(uint32_t, int, int, uint32_t, uint32_t) override {
        if (!surfaces)
            return nullptr;
        ++made;
        return new surface{{}, made};
    }
    hm_surface_t* surface_create_from(void* pixels, int w, int h, int pitch,
                                      uint32_t format) override {
        wrapped.push_back({w, h, pitch, static_cast<int>(format)});
        if (!wraps)
            return hm_rendermgr_t::surface_create_from(pixels, w, h, pitch, format);
        return new surface{{}, -1};
    }
    int surface_free(hm_surface_t* s) override {
        ++freed;
        delete static_cast<surface*>(s);
        return 0;
    }
    int draw_begin(hm_surface_t* t) override {
        target = t ? static_cast<surface*>(t)->id : 0;
        return 0;
    }
    int draw_end() override {
        target = 0;
        return 0;
    }
    int draw_blit(hm_surface_t* s, const hm_rect_t*, hm_surface_t*, const hm_rect_t* dst) override {
        std::lock_guard<std::mutex> l(m);
        blits.push_back({static_cast<surface*>(s)->id, alpha, dst ? *dst : hm_rect_t{}});
        return 0;
    }
    struct fill {
        hm_rect_t rect;
        uint32_t colour;
        uint8_t alpha;
        int target;
    };
    struct blit {
        int surface;
        uint8_t alpha;
        hm_rect_t dst;
    };
    // The colours filled into a surface, in order.
    std::vector<uint32_t> colours_in(int id) {
        std::lock_guard<std::mutex> l(m);
        std::vector<uint32_t> c;
        for (const fill& f : fills)
            if (f.target == id)
                c.push_back(f.colour);
        return c;
    }
    std::mutex m;
    std::vector<fill> fills;
    std::vector<blit> blits;
    int updates = 0, render_ms = 0, tx = 0, ty = 0, target = 0, made = 0, freed = 0;
    bool surfaces = true, wraps = false;
    std::vector<std::vector<int>> wrapped;  // width, height, pitch, format of each wrap asked for
    uint8_t alpha = 255;
};

struct Model {
    hm_layer_t *l1 = nullptr, *l2 = nullptr, *l3 = nullptr;
    hm_screen_t *s1 = nullptr, *s2 = nullptr, *s3 = nullptr, *s4 = nullptr;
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
    // S3 shares S1's bottom layer, S4 its top layer (at the same place); L3 between them.
    g.l3 = hm_layer_create("L3", app);
    hm_layer_set_size(g.l3, 50, 50);
    hm_control_t* mid = hmf_control(g.l3, "M", 0, 0, 50, 50);
    fill(mid, "0xFFFFFF00");
    hm_layer_add_control(g.l3, mid);
    hm_application_add_layer(app, g.l3);
    g.s3 = hm_screen_create("S3", app, 0);
    hm_screen_add_instance(g.s3, hm_layer_instance_create(g.l1, g.s3, 0, 0));
    hm_screen_add_instance(g.s3, hm_layer_instance_create(g.l3, g.s3, 1, 0));
    hm_application_add_screen(app, g.s3);
    g.s4 = hm_screen_create("S4", app, 0);
    hm_screen_add_instance(g.s4, hm_layer_instance_create(g.l3, g.s4, 0, 0));
    hm_layer_instance_t* top4 = hm_layer_instance_create(g.l2, g.s4, 1, 0);
    hm_layer_instance_set_pos(top4, 100, 50);
    hm_screen_add_instance(g.s4, top4);
    hm_application_add_screen(app, g.s4);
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
             {"hme.redraw.complete", "hme.gotfocus", "hme.lostfocus", "hme.screenshow.pre",
              "hme.screenshow.post", "hme.screenhide.pre", "hme.screenhide.post"}) {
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
    const uint32_t passes = hm_screenmgr_passes(sm_);
    auto* z = static_cast<uint32_t*>(malloc(4));
    *z = 9;
    hm_application_set_data(app_, "L1.A.grd_zindex", "4u1", z);  // from this task
    settle();                                                    // re-stacked by the loop
    EXPECT_EQ(order(), "BCGA");
    EXPECT_EQ(hm_screenmgr_passes(sm_), passes + 1);  // and its area redrawn
    const uint32_t after = hm_screenmgr_passes(sm_);
    z = static_cast<uint32_t*>(malloc(4));
    *z = 9;
    hm_application_set_data(app_, "L1.A.grd_zindex", "4u1", z);
    settle();
    EXPECT_EQ(order(), "BCGA");
    EXPECT_EQ(hm_screenmgr_passes(sm_), after);  // the same stacking: no redraw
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
    // Each screen was drawn once into its own surface (the old one with its background), and
    // every frame lays the old picture opaque and the new one over it at rising alpha.
    EXPECT_EQ(rec_.made, 2);
    EXPECT_EQ(rec_.freed, 2);
    EXPECT_EQ(rec_.colours_in(1).front(), 0xFF000010u);
    EXPECT_EQ(rec_.colours_in(2).back(), 0xFF0000FFu);
    std::vector<uint8_t> alphas;
    {
        std::lock_guard<std::mutex> l(rec_.m);
        ASSERT_EQ(rec_.blits.size(), 16u);
        for (size_t i = 0; i < rec_.blits.size(); i += 2) {
            EXPECT_EQ(rec_.blits[i].surface, 1);
            EXPECT_EQ(rec_.blits[i].alpha, 255);
            EXPECT_EQ(rec_.blits[i + 1].surface, 2);
            alphas.push_back(rec_.blits[i + 1].alpha);
        }
    }
    EXPECT_TRUE(std::is_sorted(alphas.begin(), alphas.end()));
    EXPECT_GT(alphas.front(), 0);
    EXPECT_LT(alphas.back(), 255);
    EXPECT_TRUE(log_.contains("Transition: frames=8"));
}

// "delta": the layers both screens share at the bottom or the top (same layer, same place) are
// drawn once into a surface of their own and laid under or over the blended pictures unfaded.
TEST_F(HmScreenMgr, DeltaFadeKeepsSharedLayersOutOfTheBlend) {
    struct Case {
        const char* target;
        bool delta;
        // Colours filled into the surfaces in the order they are made (the old picture, the
        // shared bottom or top, the new picture), the surfaces one frame blits, and the one
        // blitted at the fade's alpha.
        std::vector<std::vector<uint32_t>> surfaces;
        std::vector<int> frame;
        int faded;
    };
    const uint32_t bg = 0xFF000010, green = 0xFF00FF00, red = 0xFFFF0000, blue = 0xFF0000FF,
                   yellow = 0xFFFFFF00, noColour = 0;
    const std::vector<uint32_t> l1 = {bg, green, green, green, red};
    const std::vector<Case> cases = {
        // S1 = L1, L2 and S3 = L1, L3: L1 at the bottom is shared.
        {"S3", true, {{blue}, l1, {yellow}}, {2, 1, 3}, 3},
        // S4 = L3, L2: L2 on top is shared; the new picture lays L3's clear colour.
        {"S4", true, {l1, {blue}, {noColour, yellow}}, {1, 3, 2}, 3},
        // Without "delta" both screens are blended whole.
        {"S3",
         false,
         {{bg, green, green, green, red, blue}, {bg, green, green, green, red, yellow}},
         {1, 2},
         2},
    };
    start("", true);
    for (const Case& c : cases) {
        std::vector<std::pair<const char*, const char*>> args = {
            {"screen", c.target}, {"duration", "100"}, {"fps", "20"}};
        if (c.delta)
            args.push_back({"layers", "delta"});
        act("hma.screen.fade", args);
        for (int i = 0; i < 4; ++i)
            advance(50);
        EXPECT_EQ(sm_->screen_get_current_screen(), hm_application_find_screen(app_, c.target));
        ASSERT_EQ(rec_.made, static_cast<int>(c.surfaces.size())) << c.target;
        for (size_t k = 0; k < c.surfaces.size(); ++k)
            EXPECT_EQ(rec_.colours_in(static_cast<int>(k + 1)), c.surfaces[k])
                << c.target << " surface " << k + 1;
        EXPECT_EQ(rec_.freed, rec_.made);
        {
            std::lock_guard<std::mutex> l(rec_.m);
            ASSERT_GE(rec_.blits.size(), c.frame.size());
            std::vector<int> frame;
            for (size_t k = 0; k < c.frame.size(); ++k)
                frame.push_back(rec_.blits[k].surface);
            EXPECT_EQ(frame, c.frame) << c.target;
            for (const auto& b : rec_.blits)
                EXPECT_TRUE(b.alpha == 255 || b.surface == c.faded) << c.target;
        }
        act("hma.screen", {{"screen", "S1"}});
        advance(10);
        ASSERT_EQ(sm_->screen_get_current_screen(), g.s1);
        std::lock_guard<std::mutex> l(rec_.m);
        rec_.fills.clear();
        rec_.blits.clear();
        rec_.made = rec_.freed = 0;
    }
}

// A render manager that cannot make the fade's surfaces shows the target at once.
TEST_F(HmScreenMgr, FadeWithoutSurfacesChangesAtOnce) {
    start("", true);
    rec_.surfaces = false;
    const int before = rec_.updates;
    act("hma.screen.fade", {{"screen", "S2"}, {"duration", "300"}, {"fps", "30"}});
    advance(33);
    EXPECT_EQ(sm_->screen_get_current_screen(), g.s2);
    EXPECT_TRUE(log_.contains("ScreenMgr: Unable to initialize transition"));
    EXPECT_EQ(rec_.updates - before, 1);
    advance(400);
    EXPECT_EQ(rec_.updates - before, 1);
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

TEST_F(HmScreenMgr, DoubleDrawModeRedrawsAllAndReportsEachPass) {
    start("redraw_complete=1,draw_mode=double,overlay", false);
    // The recorder cannot clear: the overlay option is refused.
    EXPECT_TRUE(log_.contains("screen_mgr: overlay option now supported by renderer"));
    events();
    {
        std::lock_guard<std::mutex> l(rec_.m);
        rec_.fills.clear();
    }
    const int32_t area[4] = {10, 10, 5, 5};
    loop_->send(nullptr, "hme.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", area, sizeof area);
    settle();
    {
        // The background of the whole model, not only of the 5 x 5 area.
        std::lock_guard<std::mutex> l(rec_.m);
        const auto it =
            std::find_if(rec_.fills.begin(), rec_.fills.end(), [](const Recorder::fill& f) {
                return f.colour == 0xFF000010 && f.rect.x1 == 0 && f.rect.x2 == 399 &&
                       f.rect.y2 == 299;
            });
        EXPECT_NE(it, rec_.fills.end());
    }
    EXPECT_EQ(events(), std::vector<std::string>{"hme.redraw.complete "});
}

TEST_F(HmScreenMgr, ExcludingTheOnlyLayerShowsNothing) {
    start("dl=0", false);
    EXPECT_TRUE(log_.contains("No layers available for use"));
    EXPECT_EQ(sm_->screen_get_current_screen(), nullptr);
    EXPECT_EQ(rec_.updates, 0);
}

}  // namespace

namespace {

std::mutex perf_m;
std::vector<std::string> perf_seen;

void perf_record(hm_application_t*, const char* category, const char* op, const char* name,
                 uint64_t) {
    std::lock_guard<std::mutex> l(perf_m);
    perf_seen.push_back(std::string(category) + " " + op + " " + name);
}

}  // namespace

// With a profiling hook, a render pass reports its dirty collection, each layer, control and
// render extension drawn, the screen's drawing and the display update; without one, nothing.
TEST_F(HmScreenMgr, RenderPassReportsToTheProfilingHook) {
    start("", false);
    hm_register_perf_cb(app_, perf_record);
    ASSERT_EQ(hm_screen_render_frame(&rec_, g.s1, HM_RENDER_ALL), 1);
    hm_register_perf_cb(app_, nullptr);
    ASSERT_EQ(hm_screen_render_frame(&rec_, g.s1, HM_RENDER_ALL), 1);
    std::lock_guard<std::mutex> l(perf_m);
    for (const char* want :
         {"hm_Screen render size", "hm_Layer render L1", "hm_Layer render L2",
          "hm_Control render A", "hm_Control render W", "hm_RenderExtension render fill",
          "hm_Screen render S1", "hm_Screen render display_update"})
        EXPECT_NE(std::find(perf_seen.begin(), perf_seen.end(), want), perf_seen.end()) << want;
    // One pass: the screen's own records once each.
    EXPECT_EQ(std::count(perf_seen.begin(), perf_seen.end(), "hm_Screen render S1"), 1);
    EXPECT_EQ(perf_seen.back(), "hm_Screen render display_update");
}

// A fade without a duration changes at once and draws no pictures.
TEST_F(HmScreenMgr, FadeWithoutDurationChangesAtOnce) {
    start("", true);
    act("hma.screen.fade", {{"screen", "S2"}, {"fps", "30"}});
    advance(10);
    EXPECT_EQ(sm_->screen_get_current_screen(), g.s2);
    EXPECT_EQ(rec_.made, 0);
    EXPECT_FALSE(log_.contains("ScreenMgr: Unable to initialize transition"));
}

namespace {

std::vector<uint8_t> motion_payload(int x, int y) {
    hm_pointer_event_t p{0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0, 0};
    std::vector<uint8_t> payload(20);
    hm_pointer_event_pack(&p, payload.data());
    return payload;
}

bool same(const hm_rect_t& a, const hm_rect_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

}  // namespace

// "swcursor": the arrow's pixels are wrapped once the first screen is shown and blitted whole at
// the pointer over every drawn frame; a motion redraws the arrow's old place (L1's clear colour
// laid there again) and moves it. A position at the edge of the coordinate range keeps the
// arrow's rectangle from wrapping round; a payload too short for a pointer is not read.
TEST_F(HmScreenMgr, SoftwareCursorMovesWithTheMotion) {
    rec_.wraps = true;
    start("swcursor", false);
    ASSERT_EQ(rec_.wrapped, (std::vector<std::vector<int>>{{11, 19, 44, 0x07888820}}));
    auto last_blit = [this] {
        std::lock_guard<std::mutex> l(rec_.m);
        return rec_.blits.empty() ? Recorder::blit{0, 0, {}} : rec_.blits.back();
    };
    auto filled = [this](const hm_rect_t& r, uint32_t colour) {
        std::lock_guard<std::mutex> l(rec_.m);
        return std::any_of(rec_.fills.begin(), rec_.fills.end(), [&](const Recorder::fill& f) {
            return same(f.rect, r) && f.colour == colour;
        });
    };
    EXPECT_EQ(last_blit().surface, -1);
    EXPECT_TRUE(same(last_blit().dst, {0, 0, 10, 18}));
    const struct {
        int x, y;
        hm_rect_t old_place, drawn;
    } moves[] = {
        {200, 120, {0, 0, 10, 18}, {200, 120, 210, 138}},
        {-5, 290, {200, 120, 210, 138}, {-5, 290, 5, 308}},
        {32765, 32760, {-5, 290, 5, 308}, {32765, 32760, 32767, 32767}},
        {30, 40, {32765, 32760, 32767, 32767}, {30, 40, 40, 58}},
    };
    for (const auto& m : moves) {
        const uint32_t passes = hm_screenmgr_passes(sm_);
        {
            std::lock_guard<std::mutex> l(rec_.m);
            rec_.fills.clear();
        }
        std::vector<uint8_t> p = motion_payload(m.x, m.y);
        loop_->send(nullptr, "hme.motion", HM_POINTER_FORMAT, p.data(), 20);
        settle();
        EXPECT_EQ(hm_screenmgr_passes(sm_), passes + 1) << m.x;
        EXPECT_TRUE(filled(m.old_place, 0xFF000010u)) << m.x;
        EXPECT_EQ(last_blit().surface, -1) << m.x;
        EXPECT_TRUE(same(last_blit().dst, m.drawn)) << m.x << " " << last_blit().dst.x2;
    }
    const uint32_t passes = hm_screenmgr_passes(sm_);
    std::vector<uint8_t> p = motion_payload(60, 60);
    loop_->send(nullptr, "hme.motion", HM_POINTER_FORMAT, p.data(), 12);
    settle();
    EXPECT_EQ(hm_screenmgr_passes(sm_), passes);
}

// A render manager that cannot wrap the arrow's pixels switches the cursor off: motions move and
// draw nothing.
TEST_F(HmScreenMgr, SoftwareCursorOffWithoutWrappedSurfaces) {
    start("swcursor", false);
    EXPECT_EQ(rec_.wrapped.size(), 1u);
    const uint32_t passes = hm_screenmgr_passes(sm_);
    std::vector<uint8_t> p = motion_payload(200, 120);
    loop_->send(nullptr, "hme.motion", HM_POINTER_FORMAT, p.data(), 20);
    settle();
    EXPECT_EQ(hm_screenmgr_passes(sm_), passes);
    std::lock_guard<std::mutex> l(rec_.m);
    EXPECT_TRUE(rec_.blits.empty());
}
