// The engine on virtual time: its loop task blocks in the platform layer (so the layer sees it
// idle) and stamps dispatched events with the virtual application time.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/hmi/hm_test_app.h"

namespace {

TEST(HmVirtualTime, LoopIdlesInTheLayerAndStampsVirtualTime) {
    rtosUseVirtualTime(true);
    hmt_reset();
    hm_application_t* app = hmt_create();
    ASSERT_NE(nullptr, app);
    struct Seen {
        std::atomic<int> count{0};
        std::atomic<uint32_t> stamp{0};
    } seen;
    hm_application_add_event_listener(
        app, "tick",
        [](hm_application_t*, _hm_event* ev, void* d) {
            auto* s = static_cast<Seen*>(d);
            s->stamp = ev->reserved;
            ++s->count;
        },
        &seen);
    TASK_ID loop =
        taskSpawn("r_HMEngine", 128, VX_FP_TASK, 100000, [app] { hm_application_run(app); });
    ASSERT_NE(nullptr, loop);
    ASSERT_TRUE(vtWaitIdle(10000));
    vtAdvance(250);
    hm_application_send_event(app, nullptr, "tick", nullptr, nullptr, 0);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(1, seen.count.load());
    EXPECT_EQ(250u, seen.stamp.load());
    vtAdvance(1000);
    hm_application_send_event(app, nullptr, "tick", nullptr, nullptr, 0);
    ASSERT_TRUE(vtWaitIdle(10000));
    EXPECT_EQ(2, seen.count.load());
    EXPECT_EQ(1250u, seen.stamp.load());
    hm_application_quit(app);
    EXPECT_EQ(OK, taskWait(loop, 10000));
    hm_application_free(app);
}

}  // namespace
