// Tweens against their formulas, and the animate plug-in on virtual time: a control moved with
// "bounce", its completion event, pause and resume, and the frame rates 0 and 2000.
#include "hmi/hm_animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hm_tween.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// The tween functions are called directly here, without an application or a clock. The arguments
// of hm_animation_tween are the elapsed time, the start value, the end value, the duration and the
// tween, as the calls below show.
TEST(HmTween, ValuesFollowTheFormulas) {
    hm_tween_t linear{"linear", hm_tween_linear, nullptr},
        easein{"easein", hm_tween_easein, nullptr}, easeout{"easeout", hm_tween_easeout, nullptr},
        easeinout{"easeinout", hm_tween_easeinout, nullptr},
        bounce{"bounce", hm_tween_bounce, nullptr};
    struct Case {
        const hm_tween_t* tween;
        int32_t d;
        // Each point is an elapsed time in milliseconds and the value due then. For easein at 200
        // of 1000 the fraction is 0.2, and 100 x 0.2^5 gives 0.032; easeout at the same time gives
        // 100 x (1 - 0.8^5) = 67.232.
        std::vector<std::pair<int32_t, double>> points;  // from 0 to 100
    };
    // Expected values computed from the formulas in double precision.
    const Case cases[] = {
        {&linear, 1000, {{0, 0}, {200, 20}, {499, 49.9}, {950, 95}}},
        {&easein, 1000, {{200, 0.032}, {499, 3.0939}, {700, 16.807}, {950, 77.3781}}},
        {&easeout, 1000, {{200, 67.232}, {300, 83.193}, {499, 96.8436}, {800, 99.968}}},
        {&easeinout, 1000, {{200, 0.512}, {499, 49.502}, {500, 50}, {700, 96.112}}},
        // An odd duration uses the truncated half (499 ms).
        {&easeinout, 999, {{200, 0.5172}, {499, 50}, {500, 50.499}, {800, 99.5082}}},
        {&bounce,
         1000,
         {{200, 30.25}, {300, 68.0625}, {499, 76.632}, {700, 93.0625}, {800, 94}, {950, 98.4531}}},
    };
    for (const Case& c : cases) {
        for (const auto& [t, v] : c.points) {
            EXPECT_NEAR(v, hm_animation_tween(t, 0, 100, c.d, c.tween), 2e-3)
                << c.tween->name << " d=" << c.d << " t=" << t;
            // A decreasing run is the mirror image, also across 0.
            EXPECT_NEAR(100 - v, hm_animation_tween(t, 100, 0, c.d, c.tween), 2e-3)
                << c.tween->name;
            // The run from 10 to -10 changes by -20, a fifth of the table's 100, so v is divided
            // by 5: linear at 200 has v = 20 and must give 10 - 4 = 6.
            EXPECT_NEAR(10 - v / 5, hm_animation_tween(t, 10, -10, c.d, c.tween), 1e-3)
                << c.tween->name;
        }
        // At the full duration the end value must be hit exactly, so there is no tolerance: a
        // control must not come to rest a rounding error away from its target.
        EXPECT_EQ(-10.0f, hm_animation_tween(c.d, 10, -10, c.d, c.tween));
        EXPECT_EQ(100.0f, hm_animation_tween(c.d, 0, 100, c.d, c.tween));
    }
    // Short and zero durations neither divide by zero nor leave the range.
    for (const hm_tween_t* tw : {&linear, &easein, &easeout, &easeinout, &bounce}) {
        // At time 0 with a duration of 0 either end of the range would be a fair answer, so only
        // the bounds are checked. A NaN from 0 / 0 would fail both comparisons.
        for (int32_t d : {0, 1}) {
            float v = hm_animation_tween(0, 0, 100, d, tw);
            EXPECT_GE(v, 0.0f) << tw->name;
            EXPECT_LE(v, 100.0f) << tw->name;
        }
    }
    // Cubic bezier with both points on the diagonal is linear, to the solver's precision (an
    // epsilon of 1 / (200 x the duration in seconds) on x, so 0.5 on a change of 100 here).
    hm_cubic_bezier_t diag{0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    hm_tween_t bez{"rate", hm_tween_cubic_bezier, &diag};
    for (int32_t t : {0, 100, 333, 500, 900})
        EXPECT_NEAR(t / 10.0, hm_animation_tween(t, 0, 100, 1000, &bez), 0.5) << t;
    // This curve is symmetric about its middle, so half the time gives half the change, 50. It
    // starts slowly: at 100 ms the linear value would be 10, and the eased one must be below that.
    hm_cubic_bezier_t ease{0.42f, 0, 0.58f, 1, 0, 0, 0, 0, 0, 0, 0};
    hm_tween_t ez{"ease", hm_tween_cubic_bezier, &ease};
    EXPECT_NEAR(50.0, hm_animation_tween(500, 0, 100, 1000, &ez), 0.5);
    EXPECT_LT(hm_animation_tween(100, 0, 100, 1000, &ez), 10.0f);
}

// Set by build() for each new application and read by the tests and the data listener, so it is
// meaningful only while the application built last is alive.
hm_control_t* g_k = nullptr;
hm_layer_t* g_l = nullptr;

// Model builder handed to hmf_create. The step task drives grd_x of the control from 0 to 100 in
// 300 ms, and the end task puts "done" into the entry "state". The actions let a test start, pause
// and resume the animation by sending "go", "pause" or "resume" to the control.
int build(hm_application_t* app) {
    g_l = hmf_one_control_screen(app, 200, 50, &g_k);
    hm_animation_t* a = hm_animation_create(app, strdup("move"), 30, nullptr, nullptr, 0);
    hm_animation_task_t* t = hm_animation_task_create(app, "${control:grd_x}", HM_ANIM_STEP);
    t->from = strdup("0");
    t->to = strdup("100");
    t->duration = strdup("300");
    t->rate = strdup("bounce");
    hm_animation_add_task(a, t);
    hm_animation_task_t* e = hm_animation_task_create(app, "${app:state}", HM_ANIM_END);
    e->to = strdup("done");
    hm_animation_add_task(a, e);
    hm_application_add_animation(app, a);
    app->managers->data->create_data_entry("state", "1s0", HM_DATA_OWNED, nullptr);
    hmf_action(g_k, "hma.animate", "go", {{"name", "move"}});
    hmf_action(g_k, "hma.animate.pause", "pause", {{"name", "move"}});
    hmf_action(g_k, "hma.animate.resume", "resume", {{"name", "move"}});
    // The completion event carries the animation's name, and this action turns it into the log
    // line that completions() counts.
    hmf_action(g_k, "hma.log", "hme.animate.complete.move", {{"done", "move"}});
    return 0;
}

const hm_plugin_entry_t kPlugins[] = {hme_plugin_timer, hme_plugin_animate, nullptr};

struct Sample {
    uint64_t at;
    int16_t x;
};

// Fixture that runs the application in a loop while the test moves the clock by hand. A test calls
// start() first, sends messages through loop_, and looks at samples_, the log or the data entries
// after advance() has let the work settle.
class HmAnimate : public ::testing::Test {
  protected:
    // Virtual time and the plug-in table are set before hmf_create, since plug-ins are initialised
    // during creation. The log and the data listener are attached before the loop exists, so that
    // no early change is missed. A given fps_option is passed on as an option of "model_mgr".
    void start(const char* fps_option = nullptr) {
        rtosUseVirtualTime(true);
        hm_application_set_plugins(kPlugins);
        hme_engine_verbosity().store(2);
        std::vector<const char*> argv;
        if (fps_option) {
            argv = {"model_mgr", fps_option};
        }
        app_ = hmf_create(build, argv);
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        // The lambda captures nothing, so the fixture reaches it through the last argument. Each
        // change of the control's grd_x is stored with the application time at which it was
        // reported.
        app_->managers->data->add_listener(
            [](hm_datamgr_t*, const char** keys, int32_t n, void* d) {
                auto* self = static_cast<HmAnimate*>(d);
                for (int32_t i = 0; i < n; ++i) {
                    if (std::string(keys[i]) == "L.K.grd_x") {
                        self->samples_.push_back(
                            Sample{hm_snapshot_app_time(self->app_), g_k->requested.x1});
                    }
                }
            },
            this);
        loop_ = std::make_unique<HmfLoop>(app_);
    }
    // The loop works on the application, so it goes first; the plug-in table is cleared only after
    // the application has been freed.
    void TearDown() override {
        loop_.reset();
        hm_application_free(app_);
        hm_application_set_plugins(nullptr);
        hme_engine_verbosity().store(0);
    }
    // The first wait lets a message just sent be handled at the current time, so that an animation
    // starts before the clock jumps. The second lets the work caused by the jump finish before the
    // test checks anything.
    void advance(uint64_t ms) {
        ASSERT_TRUE(vtWaitIdle(10000));
        vtAdvance(ms);
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    // Counts over the whole log since start(), so a second completion in the same test would raise
    // the result to 2.
    int completions() {
        int n = 0;
        for (const std::string& l : log_.lines())
            n += l.find("Target [K] Message: [done move]") != std::string::npos;
        return n;
    }
    const char* state() {
        return static_cast<const char*>(app_->managers->data->get_data("state", nullptr));
    }
    hm_application_t* app_ = nullptr;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
    std::vector<Sample> samples_;
};

TEST_F(HmAnimate, BounceMovesTheControlAndCompletes) {
    start();
    hm_tween_t* bounce = app_->managers->model->tween_get("bounce");
    ASSERT_NE(nullptr, bounce);
    // Virtual time stands still until advance(), so the animation starts at this same instant and
    // s.at - t0 is its elapsed time.
    uint64_t t0 = hm_snapshot_app_time(app_);
    loop_->send("L.K", "go");
    advance(400);
    ASSERT_GE(samples_.size(), 5u);
    for (const Sample& s : samples_) {
        int32_t e = static_cast<int32_t>(s.at - t0);
        // Samples from 300 ms on are past the formula's range; the end position is checked after
        // the loop instead.
        if (e >= 300)
            continue;
        // The position is a whole number, so the formula is rounded first: at 96 ms bounce gives
        // 77.44 and the control must be at 77.
        EXPECT_EQ(std::lround(hm_animation_tween(e, 0, 100, 300, bounce)), s.x) << e;
    }
    EXPECT_EQ(100, samples_.back().x);
    EXPECT_EQ(100, g_k->requested.x1);
    EXPECT_EQ(1, completions());
    EXPECT_STREQ("done", state());
    EXPECT_STREQ("move", static_cast<const char*>(
                             app_->managers->data->get_data("grd.animation.name", nullptr)));
    // Frames run at 30 per second on a 16 ms tick: about every second tick.
    int32_t frames =
        *static_cast<int32_t*>(app_->managers->data->get_data("grd.animation.frames", nullptr));
    // Every second tick is 32 ms, and 300 / 32 is a little over 9; the upper bound leaves room for
    // the first and last frames.
    EXPECT_GE(frames, 9);
    EXPECT_LE(frames, 12);
    samples_.clear();
    advance(200);
    EXPECT_TRUE(samples_.empty());  // the tick stopped with the last instance
}

// The animation runs 100 ms, rests 1000 ms and then needs 200 ms more. After 150 ms it must still
// be running, and 100 ms later it must have ended.
TEST_F(HmAnimate, PauseAndResumeShiftTheEnd) {
    start();
    uint64_t t0 = hm_snapshot_app_time(app_);
    loop_->send("L.K", "go");
    advance(100);
    loop_->send("L.K", "pause");
    int16_t paused_at = g_k->requested.x1;
    advance(1000);
    EXPECT_EQ(paused_at, g_k->requested.x1);
    EXPECT_EQ(0, completions());
    loop_->send("L.K", "resume");
    advance(150);
    EXPECT_EQ(0, completions());
    advance(100);
    EXPECT_EQ(1, completions());
    uint64_t ended = hm_snapshot_app_time(app_);
    // The duration of 300 ms plus the pause of 1000 ms is the earliest possible end.
    EXPECT_GE(ended - t0, 1300u);
    EXPECT_EQ(100, g_k->requested.x1);
}

// The second "go" comes at 100 ms. After another 250 ms the first instance would be past its 300
// ms, while the second still has 50 ms left, so a count of 0 shows that the first was dropped.
TEST_F(HmAnimate, RestartWithTheSameKeyStartsOverSilently) {
    start();
    loop_->send("L.K", "go");
    advance(100);
    loop_->send("L.K", "go");
    advance(250);
    EXPECT_EQ(0, completions());  // the first instance ended without an event
    advance(100);
    EXPECT_EQ(1, completions());
}

// With a rate of 0 the plug-in registers no handler for its action, so "go" ends in the
// missing-handler message and the control stays put.
TEST_F(HmAnimate, FrameRateZeroLeavesThePluginInactive) {
    start("fps=0");
    loop_->send("L.K", "go");
    advance(500);
    EXPECT_TRUE(samples_.empty());
    EXPECT_TRUE(log_.contains("ACTION: Missing action handler [hma.animate]"));
}

// At 2000 frames per second a frame lasts half a millisecond, which whole milliseconds would
// truncate to 0. The animation must still advance and complete once.
TEST_F(HmAnimate, FrameRateAboveThousandStillTicks) {
    start("fps=2000");
    loop_->send("L.K", "go");
    advance(400);
    EXPECT_EQ(1, completions());
    EXPECT_EQ(100, g_k->requested.x1);
}

}  // namespace
