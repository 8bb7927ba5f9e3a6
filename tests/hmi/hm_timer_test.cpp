// Timers on virtual time (the order of equal deadlines, dropped firings, stopping and destroying
// from callbacks, the "hma.timer" action) and one periodic timer on the real clock.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "hmi/hm_string_map.h"
#include "hmi/hm_timermgr.h"
#include "platform/rtos/rtos.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// One entry for each run of a callback, with the tick at which it ran, so tests can check order,
// lateness and dropped count together.
struct Fired {
    int id;
    uint32_t dropped;
    uint64_t at;
};

// Filled by record() on the loop task and read by the test task without a lock; reading is sound
// because advance() returns only once the loop is idle again.
std::vector<Fired> g_fired;
int g_free_calls = 0;

struct TimerData {
    int id;
    int result = 0;
    bool destroy_self = false;
};

// A result of 0 keeps a periodic timer running and 1 stops it. The data belongs to the test and
// not to the timer, so d can still be read after the timer has been destroyed here.
int record(hm_timer_t* t, void* data, uint32_t dropped) {
    auto* d = static_cast<TimerData*>(data);
    g_fired.push_back(Fired{d->id, dropped, tickGet()});
    if (d->destroy_self)
        hm_timer_destroy(t);
    return d->result;
}

// Counts the call and frees nothing, since the data passed to the timers lives on the test's
// stack.
void count_free(void*) {
    ++g_free_calls;
}

hm_layer_t* g_layer = nullptr;
hm_control_t* g_blink = nullptr;

// Runs inside hmf_create() and leaves the layer and its control in globals, because the tests bind
// their actions to that control afterwards.
int build(hm_application_t* app) {
    g_layer = hmf_one_control_screen(app, 100, 50, &g_blink);
    return 0;
}

const hm_plugin_entry_t kPlugins[] = {hme_plugin_timer, nullptr};

class HmTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Virtual time is chosen before the application and its loop exist, so that all deadlines
        // are counted on the clock that vtAdvance() moves.
        rtosUseVirtualTime(true);
        g_fired.clear();
        g_free_calls = 0;
        hm_application_set_plugins(kPlugins);
        app_ = hmf_create(build);
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        loop_ = std::make_unique<HmfLoop>(app_);
        tm_ = app_->managers->timer;
    }
    // The loop goes first because it runs on the application; the plug-in list is withdrawn only
    // after the application is gone.
    void TearDown() override {
        loop_.reset();
        hm_application_free(app_);
        hm_application_set_plugins(nullptr);
    }
    // The first wait lets the loop take in what was just sent or armed before the clock moves;
    // without it a timer could be armed after the jump and come due late. The second wait lets the
    // callbacks that came due finish before the test looks at their results.
    void advance(uint64_t ms) {
        ASSERT_TRUE(vtWaitIdle(10000));
        vtAdvance(ms);
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int count_logged(const std::string& text) {
        int n = 0;
        for (const std::string& l : log_.lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    hm_application_t* app_ = nullptr;
    hm_timermgr_t* tm_ = nullptr;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
};

TEST_F(HmTimer, HundredTimersFireByDeadlineAndEqualDeadlinesInReverseArmingOrder) {
    // Sized once and not grown afterwards, since each timer keeps a pointer to its element.
    std::vector<TimerData> data(100);
    std::vector<hm_timer_t*> timers;
    for (int i = 0; i < 100; ++i) {
        data[static_cast<size_t>(i)].id = i;
        timers.push_back(hm_timer_create(tm_, record, nullptr, &data[static_cast<size_t>(i)]));
    }
    uint64_t t0 = tickGet();
    // Ten timers share each deadline: ids 0, 10, ... 90 are due after 10 ms and ids 9, 19, ... 99
    // after 100 ms. The interval of 0 makes them fire once.
    for (int i = 0; i < 100; ++i)
        hm_timer_set(timers[static_cast<size_t>(i)], static_cast<uint32_t>((i % 10 + 1) * 10), 0);
    advance(150);
    ASSERT_EQ(100u, g_fired.size());
    std::vector<int> expected;
    // Within one deadline the timer armed last comes first, so the list starts 90, 80, ... 0 and
    // ends 99, 89, ... 9.
    for (int d = 0; d < 10; ++d) {
        for (int k = 9; k >= 0; --k)
            expected.push_back(k * 10 + d);
    }
    std::vector<int> order;
    for (const Fired& f : g_fired) {
        order.push_back(f.id);
        EXPECT_EQ(0u, f.dropped);
        // The clock is advanced by 150 ms in one call, yet each callback sees its own deadline as
        // the current tick: id 37 runs at t0 + 80.
        EXPECT_EQ(t0 + static_cast<uint64_t>((f.id % 10 + 1) * 10), f.at) << f.id;
    }
    EXPECT_EQ(expected, order);
    for (hm_timer_t* t : timers)
        hm_timer_destroy(t);
}

TEST_F(HmTimer, DroppedFiringsCountFromTheBaseTime) {
    TimerData late{1}, slow{2};
    hm_timer_t* a = hm_timer_create(tm_, record, nullptr, &late);
    hm_timer_t* b = hm_timer_create(tm_, record, nullptr, &slow);
    // The listener runs on the loop task and holds it for 350 virtual ms, so no timer can be
    // served in that time.
    hm_application_add_event_listener(
        app_, "stall", [](hm_application_t*, _hm_event*, void*) { taskDelay(350); }, nullptr);
    uint64_t t0 = tickGet();
    hm_timer_set(a, 100, 100);
    hm_timer_set(b, 1000, 100);
    hm_application_send_event(app_, nullptr, "stall", nullptr, nullptr, 0);
    advance(360);
    ASSERT_EQ(1u, g_fired.size());
    // 350 ms elapsed hold three whole intervals of 100; one is the firing itself and two are
    // dropped.
    EXPECT_EQ(2u, g_fired[0].dropped);  // run 350 ms after its base
    EXPECT_EQ(t0 + 350, g_fired[0].at);
    advance(100);  // due again 100 ms after that run, not on the old grid
    ASSERT_EQ(2u, g_fired.size());
    EXPECT_EQ(t0 + 450, g_fired[1].at);
    EXPECT_EQ(0u, g_fired[1].dropped);
    // A first delay of 0 disarms the timer whatever interval is passed with it.
    hm_timer_set(a, 0, 500);  // disarmed, with no interval left
    EXPECT_EQ(0u, a->interval);
    // Moves the clock from t0 + 460 to t0 + 1060: the other timer fires at t0 + 1000 and its next
    // firing, at t0 + 1100, is still ahead.
    advance(600);
    ASSERT_EQ(3u, g_fired.size());
    EXPECT_EQ(2, g_fired[2].id);
    // Its first delay is ten intervals long, so 1000 / 100 - 1 = 9 are reported although it ran on
    // time.
    EXPECT_EQ(9u, g_fired[2].dropped);  // elapsed counts from the arming
    hm_timer_destroy(a);
    hm_timer_destroy(b);
}

// Both timers have a period of 10 ms and would fire about ten times in 100 ms if the stop or the
// destroy had no effect.
TEST_F(HmTimer, CallbacksStopOrDestroyTheirOwnTimer) {
    TimerData stop{1}, self{2};
    stop.result = 1;
    self.destroy_self = true;
    hm_timer_t* a = hm_timer_create(tm_, record, count_free, &stop);
    hm_timer_t* b = hm_timer_create(tm_, record, count_free, &self);
    hm_timer_set(a, 10, 10);
    hm_timer_set(b, 10, 10);
    advance(100);
    ASSERT_EQ(2u, g_fired.size());  // each once: stopped, destroyed
    EXPECT_EQ(1, g_free_calls);     // after its callback returned
    hm_timer_set(a, 10, 0);         // a stopped timer arms again
    advance(20);
    EXPECT_EQ(3u, g_fired.size());
    hm_timer_destroy(a);
    // The stopped timer kept its data until this destroy; the free function runs once for each
    // timer.
    EXPECT_EQ(2, g_free_calls);
}

TEST_F(HmTimer, TimerActionFiresItsCountAtTheTargetAndDisarms) {
    // Due at 100, 200 and 300 ms; the count of 3 then ends it, so the 1000 ms below bring no
    // fourth firing.
    hmf_action(g_blink, "hma.timer", "start",
               {{"name", "blink"}, {"rtime", "100"}, {"repeat", "100"}, {"count", "3"}});
    hmf_action(g_blink, "hma.timer", "never", {{"name", "quiet"}, {"rtime", "0"}});
    hmf_action(g_blink, "hma.timer", "zero", {{"name", "none"}, {"rtime", "100"}, {"count", "0"}});
    // An expiry arrives at the control as the event "timer." plus the timer's name, which these
    // log actions turn into lines that can be counted.
    hmf_action(g_blink, "hma.log", "timer.blink", {{"fired", "blink"}});
    hmf_action(g_blink, "hma.log", "timer.none", {{"fired", "none"}});
    loop_->send("L.K", "start");
    loop_->send("L.K", "never");
    loop_->send("L.K", "zero");
    advance(1000);
    EXPECT_EQ(3, count_logged("Target [K] Message: [fired blink]"));
    EXPECT_EQ(0, count_logged("fired none"));
    // Started again with the same name: re-armed from now.
    loop_->send("L.K", "start");
    // Long enough for the first firing at 100 ms but not for the second at 200, so the total goes
    // from 3 to 4.
    advance(150);
    EXPECT_EQ(4, count_logged("Target [K] Message: [fired blink]"));
}

// A named timer's expiry queues its firing; a stop of that name that runs before the queued
// firing (here from another timer due at the same moment) frees the timer, and the queued firing
// must then do nothing (it read the freed record before).
TEST_F(HmTimer, StoppingANamedTimerWhoseFiringIsQueuedFiresNothing) {
    hmf_action(g_blink, "hma.log", "timer.late", {{"fired", "late"}});
    struct Stopper {
        hm_application_t* app;
    } stopper{app_};
    hm_timer_t* stop = tm_->create(
        [](hm_timer_t*, void* data, uint32_t) {
            auto* s = static_cast<Stopper*>(data);
            hm_arg_map* args = hm_arg_map_create(2);
            // The values are heap copies because the map is destroyed below with a callback that
            // frees them.
            hm_arg_map_set(args, "name", strdup("late"));
            hm_arg_map_set(args, "rtime", strdup("0"));
            hm_action_context_t ctx{s->app, nullptr, g_blink, nullptr, nullptr, nullptr, nullptr};
            s->app->managers->action->invoke(&ctx, "hma.timer", args);
            hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
            return 1;
        },
        nullptr, &stopper);
    ASSERT_NE(nullptr, stop);
    // Armed first, so the named timer (armed last for the same moment) runs before it.
    hm_timer_set(stop, 100, 0);
    hmf_action(g_blink, "hma.timer", "start", {{"name", "late"}, {"rtime", "100"}});
    // Only queued here; it is the first wait inside advance() that gets the timer armed, before
    // the clock moves, so both timers share one deadline.
    loop_->send("L.K", "start");
    advance(100);
    // Whatever is still queued has to run before the log is checked, or a late firing would be
    // missed.
    loop_->drain();
    EXPECT_EQ(0, count_logged("fired late"));
    // The name can be started anew and fires.
    loop_->send("L.K", "start");
    // The stopping timer was armed without an interval and does not run again, so this time
    // nothing cancels the firing.
    advance(100);
    loop_->drain();
    EXPECT_EQ(1, count_logged("fired late"));
    hm_timer_destroy(stop);
}

TEST(HmTimerLive, PeriodicTimerRunsOnTheLoopWithoutSpinning) {
    rtosUseVirtualTime(false);
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(nullptr, app);
    {
        HmfLoop loop(app);
        // Atomic because the callback counts on the loop task while the test reads from its own.
        struct Seen {
            std::atomic<int> count{0};
            std::atomic<int> off_loop{0};
        } seen;
        hm_timer_t* t = hm_timer_create(
            app->managers->timer,
            [](hm_timer_t*, void* d, uint32_t) {
                auto* s = static_cast<Seen*>(d);
                const char* n = taskName(taskIdSelf());
                // A task without a name also counts as being off the loop.
                if (!n || std::string(n) != "r_HMEngine")
                    ++s->off_loop;
                ++s->count;
                return 0;
            },
            nullptr, &seen);
        timespec c0, w0, c1, w1;
        // Process CPU time covers all threads, so work done by the loop task is included.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        clock_gettime(CLOCK_MONOTONIC, &w0);
        // 800 ms at 16 ms each make 50 firings; the bounds of 25 and 55 leave room for a loaded
        // host but not for a timer that fires too often.
        hm_timer_set(t, 16, 16);
        taskDelay(800);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        clock_gettime(CLOCK_MONOTONIC, &w1);
        hm_timer_destroy(t);
        double cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9;
        double wall = (w1.tv_sec - w0.tv_sec) + (w1.tv_nsec - w0.tv_nsec) / 1e9;
        EXPECT_GE(seen.count.load(), 25);
        EXPECT_LE(seen.count.load(), 55);
        EXPECT_EQ(0, seen.off_loop.load());
        RecordProperty("cpu_per_wall_percent", static_cast<int>(100 * cpu / wall));
        // A loop that polled instead of blocking would keep a core busy and bring this ratio near
        // 1.
        EXPECT_LT(cpu / wall, 0.25) << "cpu " << cpu << " s in " << wall << " s";
    }
    hm_application_free(app);
}

}  // namespace
