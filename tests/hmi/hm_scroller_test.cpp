// The scroller of a table and of a layer instance loaded from a model file, driven by the
// pointer actions the loader gave the owner, on the engine's loop in virtual time: a scripted
// drag (press, 20 motions, release) that is pulled past the end, coasts into the limit and
// springs back to the edge along "easein" within 200 ms, with its drag and scroll events; the
// offsets of every frame are written to the test output. A press without a drag sends no drag
// events, a press while coasting cancels, and a release without decay never coasts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_iomgr.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_scroller.h"
#include "hmi/model/hm_table.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

const std::string kModel = std::string(DL_SOURCE_DIR) + "/tests/hmi/models/scroller.hmapp";

struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> events;  // name, application time
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<std::string> out;
        for (auto& e : events)
            out.push_back(e.first);
        return out;
    }
    uint64_t when(const std::string& name) {
        std::lock_guard<std::mutex> l(mutex);
        for (auto& e : events) {
            if (e.first == name)
                return e.second;
        }
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex);
        events.clear();
    }
};

class Scroller : public ::testing::Test {
  protected:
    void SetUp() override {
        rtosUseVirtualTime(true);
        ASSERT_EQ(0, std::system(("xmllint --noout '" + kModel + "'").c_str()));
        app_ = hmf_create(
            [](hm_application_t* app) { return ezgr_parser_load_file(app, kModel.c_str()); });
        ASSERT_NE(nullptr, app_);
        hm_application_add_event_listener(
            app_, nullptr,
            [](hm_application_t* app, _hm_event* ev, void* d) {
                if (strstr(ev->name, "drag") || strstr(ev->name, "scroll")) {
                    auto* s = static_cast<Seen*>(d);
                    std::lock_guard<std::mutex> l(s->mutex);
                    s->events.emplace_back(ev->name, hm_snapshot_app_time(app));
                }
            },
            &seen_);
        loop_ = new HmfLoop(app_);
        ASSERT_TRUE(vtWaitIdle(10000));
        table_ = hm_table_of(hm_application_find_control(app_, "list", nullptr));
        ASSERT_NE(nullptr, table_);
        hm_screen_t* s = hm_application_find_screen(app_, "S");
        instance_ = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, 1));
    }
    void TearDown() override {
        delete loop_;
        hm_application_free(app_);
        rtosUseVirtualTime(false);
    }
    // Runs the owner's pointer action on the loop, as the dispatch does.
    void pointer(void* owner, const char* action, int x, int y) {
        struct call {
            hm_application_t* app;
            void* owner;
            const char* action;
            hm_pointer_event_t p;
        } c{app_,
            owner,
            action,
            {1, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0, 0}};
        app_->managers->io->trigger_callback(
            [](hm_iomgr_t*, void* arg) {
                auto* c = static_cast<call*>(arg);
                unsigned char payload[20];
                hm_pointer_event_pack(&c->p, payload);
                _hm_event ev{"hme.motion", nullptr, HM_POINTER_FORMAT, 0, 20, payload};
                hm_action_context_t ctx{};
                ctx.app = c->app;
                ctx.event = &ev;
                if (hm_object_type(c->owner) == HM_OBJ_TABLE)
                    ctx.control = static_cast<hm_control_t*>(c->owner);
                else
                    ctx.instance = static_cast<hm_layer_instance_t*>(c->owner);
                hm_arg_map* args = hm_arg_map_create(1);
                c->app->managers->action->invoke(&ctx, c->action, args);
                hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
            },
            &c);
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    void tick(int ms) {
        vtAdvance(static_cast<uint64_t>(ms));
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    hm_application_t* app_ = nullptr;
    HmfLoop* loop_ = nullptr;
    hm_table_t* table_ = nullptr;
    hm_layer_instance_t* instance_ = nullptr;
    Seen seen_;
};

TEST_F(Scroller, DragPastTheEndCoastsAndSpringsBack) {
    hm_scroller_t* s = table_->scroller;
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(300, s->content_h);
    pointer(table_, "hma.table.press", 60, 250);
    for (int i = 1; i <= 20; ++i) {
        tick(16);
        pointer(table_, "hma.table.motion", 60, 250 - 15 * i);
    }
    EXPECT_EQ(HM_SCROLL_DRAGGING, s->state);
    // Dragged as far as the bounce allows past the end: 100 - 300 - 20.
    EXPECT_EQ(-220, table_->requested_yoffset);
    EXPECT_EQ(-220, s->min_y);
    EXPECT_EQ(20, s->max_y);
    pointer(table_, "hma.table.release", 60, -50);
    const uint64_t released = hm_snapshot_app_time(app_);
    std::vector<int> frames;
    uint64_t spring = 0;
    for (int n = 0; n < 60 && s->state != HM_SCROLL_IDLE; ++n) {
        tick(16);
        hm_table_dirty(&table_->control, 0);  // the owner's dirty pass applies the offset
        frames.push_back(table_->yoffset);
        if (!spring && s->state == HM_SCROLL_SPRING)
            spring = hm_snapshot_app_time(app_);
    }
    const std::string out = std::string(DL_BINARY_DIR) + "/tests/hmi/scroller_drag_frames.txt";
    std::ofstream f(out);
    std::printf("  frames after release (16 ms each):");
    for (int v : frames) {
        std::printf(" %d", v);
        f << v << "\n";
    }
    std::printf("\n  written to %s\n", out.c_str());
    EXPECT_EQ(HM_SCROLL_IDLE, s->state);
    EXPECT_EQ(-200, table_->yoffset);  // back at the edge: owner height - content height
    ASSERT_NE(0u, spring);
    const uint64_t stopped = seen_.when("hme.table.scroll_stop");
    ASSERT_NE(0u, stopped);
    std::printf("  spring started %llu ms after release, ended %llu ms later\n",
                static_cast<unsigned long long>(spring - released),
                static_cast<unsigned long long>(stopped - spring));
    EXPECT_LE(stopped - spring, 200u + 2 * 16u);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i], frames[i - 1]) << i;  // the spring only moves back towards the edge
    EXPECT_EQ((std::vector<std::string>{"hme.table.drag_start", "hme.table.drag_stop",
                                        "hme.table.scroll_start", "hme.table.scroll_stop"}),
              seen_.names());
}

// The first drag step after a slow start spans the time since the press: a press held 300 ms,
// the drag starting then and 10 pixels 16 ms later give 0.8 x -10 / (316 x 0.06).
TEST_F(Scroller, FirstDragVelocityCountsFromThePress) {
    hm_scroller_t* s = table_->scroller;
    pointer(table_, "hma.table.press", 60, 250);
    tick(300);
    pointer(table_, "hma.table.motion", 60, 235);
    ASSERT_EQ(HM_SCROLL_DRAGGING, s->state);
    tick(16);
    pointer(table_, "hma.table.motion", 60, 225);
    EXPECT_NEAR(-0.8 * 10 / (316 * 0.06), s->vy, 0.005);
}

TEST_F(Scroller, PressWithoutDragAndPressWhileCoasting) {
    hm_scroller_t* s = table_->scroller;
    pointer(table_, "hma.table.press", 60, 50);
    tick(16);
    pointer(table_, "hma.table.motion", 60, 45);  // 5 pixels: no drag
    pointer(table_, "hma.table.release", 60, 45);
    EXPECT_TRUE(seen_.names().empty());
    EXPECT_EQ(HM_SCROLL_IDLE, s->state);
    // A quick flick inside the edges coasts; a press stops it at once.
    pointer(table_, "hma.table.press", 60, 90);
    for (int i = 1; i <= 4; ++i) {
        tick(16);
        pointer(table_, "hma.table.motion", 60, 90 - 12 * i);
    }
    pointer(table_, "hma.table.release", 60, 42);
    tick(16);
    EXPECT_EQ(HM_SCROLL_COASTING, s->state);
    pointer(table_, "hma.table.press", 60, 42);
    EXPECT_EQ(HM_SCROLL_PRESSED, s->state);
    EXPECT_EQ(0.0f, s->vy);
    const int16_t at = table_->requested_yoffset;
    tick(48);
    EXPECT_EQ(at, table_->requested_yoffset);
    EXPECT_EQ((std::vector<std::string>{"hme.table.drag_start", "hme.table.drag_stop",
                                        "hme.table.scroll_start", "hme.table.scroll_cancel"}),
              seen_.names());
}

TEST_F(Scroller, LayerInstanceWithoutDecayNeverCoasts) {
    hm_scroller_t* s = hm_layer_instance_scroller(instance_);
    ASSERT_NE(nullptr, s);
    // The layer's dirty pass finds what its controls cover; the instance's reads it as the
    // content size.
    hm_layer_check_dirty(instance_, nullptr, 0);
    hm_layer_instance_check_dirty(instance_);
    EXPECT_EQ(600, s->content_w);
    pointer(instance_, "hma.table.press", 100, 210);
    for (int i = 1; i <= 5; ++i) {
        tick(16);
        pointer(instance_, "hma.table.motion", 100 - 20 * i, 210);
    }
    EXPECT_EQ(-80, instance_->requested_xoffset);
    pointer(instance_, "hma.table.release", 0, 210);
    tick(16);
    tick(16);
    EXPECT_EQ(HM_SCROLL_IDLE, s->state);
    EXPECT_EQ(-80, instance_->requested_xoffset);
    EXPECT_EQ((std::vector<std::string>{"hme.drag.start", "hme.drag.stop", "hme.scroll.start",
                                        "hme.scroll.stop"}),
              seen_.names());
}

}  // namespace
