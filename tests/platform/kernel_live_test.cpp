// The simulated board in live time: the base tick thread and the watchdog on the host's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_appman.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_tick.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

// Gives all tests of this process one unit directory. The path also goes into the environment, so
// a death-test child that runs the program again finds its parent's directory instead of making
// its own, and leaves its removal to the parent.
class LiveUnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* inherited = std::getenv("KERNEL_LIVE_TEST_DIR");
        if (inherited != nullptr) {
            dir_ = inherited;
            child_ = true;
        } else {
            char tmpl[] = "/tmp/kernel_live_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir_ = tmpl;
            setenv("KERNEL_LIVE_TEST_DIR", dir_.c_str(), 1);
        }
        setenv("UNIT_LOG_DRAIN", "external", 1);
        ASSERT_TRUE(unitRootPrepare((dir_ + "/unit").c_str()));
    }
    void TearDown() override {
        // A child that cleaned up would take the directory and the semaphores away from the parent
        // still running.
        if (!child_) {
            semUnlink("/BASETICK0");
            semUnlink("/SemPostDrive0");
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    std::string dir_;
    bool child_ = false;
};
// The initialiser registers the environment before the tests run; GoogleTest owns the object and
// deletes it.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LiveUnitEnv);

std::atomic<uint64_t> g_hookTicks{0};
void countHook(uint64_t) {
    g_hookTicks.fetch_add(1);
}

TEST(KernelLive, BaseTickThreadGivesTickAndRunsHooks) {
    rtosTickHookAdd(countHook);
    kernelBoot(0);
    SEM_ID tick = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, 0, 0);
    ASSERT_NE(tick, nullptr);
    semTake(tick, NO_WAIT);  // a give left over from an earlier process of this unit
    const uint64_t before = kernelTickCount();
    const uint64_t hooksBefore = g_hookTicks.load();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(semTake(tick, 5000), OK);
    }
    // The count, the hook and the semaphore give of one tick do not happen at the same instant, so
    // 20 takes may span slightly fewer counted ticks and hook calls.
    EXPECT_GE(kernelTickCount() - before, 19u);
    EXPECT_GE(g_hookTicks.load() - hooksBefore, 18u);
    kernelHalt();
    rtosTickHookRemove(countHook);
    const uint64_t stopped = kernelTickCount();
    // If the tick thread were still alive, the count would move during this delay.
    taskDelay(20);
    EXPECT_EQ(kernelTickCount(), stopped);
    semClose(tick);
}

void feed() {
    uint32_t pattern = 1;
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&pattern)};
    rtpSyscall(KSYS_APPMAN, 0, KIF_APPMAN, KAPPMAN_WDOG_FEED, 0, 1,
               reinterpret_cast<uintptr_t>(words));
}

TEST(KernelLiveDeathTest, WatchdogResetsWhenFeedsStop) {
    // This style starts the program anew for the child, so the global environment's SetUp runs
    // there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kernelBoot(0);
            for (int i = 0; i < 5; ++i) {
                feed();
                taskDelay(50);
            }
            fprintf(stderr, "feeding stopped\n");
            taskDelay(60000);  // the watchdog ends the process long before this
            _exit(0);
        },
        ::testing::ExitedWithCode(KERNEL_WDOG_EXIT_STATUS),
        "feeding stopped\n(.|\n)*watchdog expired: unit reset");
}

}  // namespace
