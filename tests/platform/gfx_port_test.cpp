// The level-1 layer of the graphics driver: interrupt slots and queries, the interrupt task fed
// by the kernel part's queue, indirect display-list chains, memory and the video-memory counter.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/gfx/gfx_core.h"
#include "platform/rtos/rtos.h"
#include "tests/platform/gfx_fixture.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<void*> g_data{nullptr};
std::atomic<int> g_kind{0};

void handler(int kind, void*, void* data) {
    g_kind = kind;
    g_data = data;
    ++g_calls;
}

// Gives the interrupt task time to handle what was posted (for checks that nothing happened).
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class Port : public ::testing::Test {
  protected:
    void SetUp() override {
        gfxTestUnitRoot();
        dev = d1_opendevice(0);
        ASSERT_NE(dev, nullptr);
        g_calls = 0;
        d1_queryirq(dev, d1_irq_dlist, 0);  // drop a stale flag
    }
    void TearDown() override { d1_closedevice(dev); }
    d1_device* dev = nullptr;
};

TEST_F(Port, VersionAndFixedAnswers) {
    EXPECT_EQ(d1_getversion(), 0x10004);
    EXPECT_STREQ(d1_getversionstring(), "V1.4");
    EXPECT_EQ(d1_queryarchitecture(dev), 1);
    EXPECT_EQ(d1_deviceclkfreq(dev, 1), 100000000);
    for (int id : {1, 2, 10}) {
        EXPECT_EQ(d1_devicesupported(dev, id), 1) << id;
    }
    EXPECT_EQ(d1_devicesupported(dev, 3), 0);
    int x = 0;
    EXPECT_EQ(d1_maptovidmem(dev, &x), &x);
    EXPECT_EQ(d1_timerres(), 1u);
    EXPECT_EQ(d1_timerlimit(), 0xFFFFFFFFu);
}

TEST_F(Port, InterruptSlots) {
    int data = 0;
    EXPECT_EQ(d1_setirqhandler(dev, 3, handler, &data), -1);
    EXPECT_EQ(d1_getirqhandler(dev, 3), nullptr);
    for (int kind : {0, 3, 5}) {
        EXPECT_EQ(d1_setirqhandler(dev, kind, handler, &data), -1) << kind;
        EXPECT_EQ(d1_callirqhandler(dev, kind, nullptr), 0);
    }
    EXPECT_EQ(d1_getirqhandler(dev, 1), nullptr);  // nothing stored by the refused kinds
    EXPECT_EQ(d1_setirqhandler(dev, 1, handler, &data), 0);
    EXPECT_EQ(d1_setirqhandler(dev, 2, handler, &data), 1);
    EXPECT_EQ(d1_setirqhandler(dev, 4, handler, &data), 2);
    EXPECT_EQ(d1_getirqdata(dev, 4), &data);
    EXPECT_EQ(d1_callirqhandler(dev, 2, nullptr), 1);
    EXPECT_EQ(g_kind.load(), 2);
    EXPECT_EQ(g_calls.load(), 1);
}

TEST_F(Port, QueryMasksWithoutKindsReturnAtOnce) {
    ASSERT_TRUE(gfxCoreRaise(GFX_STATUS_DLIST_DONE));
    settle();
    for (int mask : {0, 0x1, 0x8, 0x9}) {
        EXPECT_EQ(d1_queryirq(dev, mask, 1000), 0) << mask;
    }
    EXPECT_EQ(d1_queryirq(dev, d1_irq_break, 0), 0);  // kind 2 is never flagged
    EXPECT_EQ(d1_queryirq(dev, d1_irq_break | d1_irq_dlist, 0), d1_irq_dlist);
    EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 0), 0);  // reported once
}

// The wait for an interrupt that never comes ends after its time-out.
TEST_F(Port, QueryWaitIsBounded) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 50), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 2000);
}

TEST_F(Port, StatusWordsReachTheHandlerOnlyForFinishedLists) {
    int data = 0;
    d1_setirqhandler(dev, 4, handler, &data);
    ASSERT_TRUE(gfxCoreRaise(0x40));
    ASSERT_TRUE(gfxCoreRaise(GFX_STATUS_ENUM_DONE));
    settle();
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 0), 0);
    ASSERT_TRUE(gfxCoreRaise(GFX_STATUS_DLIST_DONE));
    EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 2000), d1_irq_dlist);
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_kind.load(), 4);
    EXPECT_EQ(g_data.load(), &data);
    EXPECT_EQ(d1_getregister(dev, 1, GFX_REG_STATUS) & GFX_STATUS_DLIST_DONE, 0);  // acknowledged
}

std::atomic<int> g_order[8];
std::atomic<int> g_runs{0};
void listRun(void* ctx) {
    g_order[g_runs++ % 8] = static_cast<int>(reinterpret_cast<intptr_t>(ctx));
}

// The interrupt of a list comes on the processor of the task that started it; the interrupt task
// is bound there, so that it takes the interrupt at once as on the unit, without a wake-up across
// processors. A starter that moves takes the interrupt task along.
TEST_F(Port, InterruptTaskRunsOnTheProcessorOfTheListsStarter) {
    int data = 0;
    d1_setirqhandler(dev, 4, handler, &data);
    const uint32_t list = gfxCoreAddList(listRun, nullptr);
    ASSERT_NE(list, 0u);
    TASK_ID isr = taskNameToId("r_irqD2D");
    ASSERT_NE(isr, nullptr);
    // The first and the last processor this process may use (of those a mask can name).
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < 32; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    ASSERT_FALSE(cpus.empty());
    for (int cpu : {cpus.front(), cpus.back()}) {
        std::thread starter([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
            d1_setregister(dev, 1, GFX_REG_DLISTSTART, list);
        });
        starter.join();
        EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 2000), d1_irq_dlist) << cpu;
        EXPECT_EQ(taskCpuAffinityGet(isr), 1u << cpu) << cpu;
    }
    gfxCoreRemoveList(list);
}

// With indirect display lists, a chain of three runs to its end and wakes the handler once.
TEST_F(Port, IndirectChainRunsToItsEndWithOneNotification) {
    d1_setregister(dev, 10, 0, 255);
    EXPECT_EQ(d1_getregister(dev, 10, 0), 255);
    int data = 0;
    d1_setirqhandler(dev, 4, handler, &data);
    g_runs = 0;
    const uint32_t lists[4] = {gfxCoreAddList(listRun, reinterpret_cast<void*>(1)),
                               gfxCoreAddList(listRun, reinterpret_cast<void*>(2)),
                               gfxCoreAddList(listRun, reinterpret_cast<void*>(3)), 0};
    d1_setregister(dev, 1, GFX_REG_DLISTSTART, reinterpret_cast<long>(lists));
    EXPECT_GE(g_runs.load(), 1);  // the first starts at once, the rest from the interrupt task
    EXPECT_EQ(d1_queryirq(dev, d1_irq_dlist, 2000), d1_irq_dlist);
    EXPECT_EQ(g_runs.load(), 3);
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_order[0].load() * 100 + g_order[1].load() * 10 + g_order[2].load(), 123);
    for (int i = 0; i < 3; ++i) {
        gfxCoreRemoveList(lists[i]);
    }
    d1_setregister(dev, 10, 0, 0);
}

TEST_F(Port, SystemMemoryCarriesItsSize) {
    void* p = d1_allocmem(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(d1_memsize(p), 10u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
    d1_freemem(p);
    d1_freemem(nullptr);
    EXPECT_EQ(d1_memsize(nullptr), 0u);
}

// The counter starts at 8, grows by size + 8 per block, and a refused allocation counts nothing.
TEST_F(Port, VideoMemoryCounter) {
    const int start = d1_queryvidmem(dev, 0, 0);
    ASSERT_EQ(d0_initheapmanager(0x38000000, 4096, 0), 1);
    void* a = d1_allocvidmem(dev, 0, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), start + 108);
    EXPECT_EQ(d1_allocvidmem(dev, 0, 8192), nullptr);  // larger than the heap
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), start + 108);
    d1_freevidmem(dev, 0, nullptr);
    d1_freevidmem(dev, 0, a);
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), start);
    d1_freevidmem(dev, 0, a);  // a second free of the block changes nothing
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), start);
    d0_exitheapmanager();
}

TEST(PortStart, VideoMemoryCounterStartsAtEight) {
    // Run first in its own process by ctest; in a shared run earlier tests have balanced it.
    gfxTestUnitRoot();
    d1_device* dev = d1_opendevice(0);
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), 8);
    ASSERT_EQ(d0_initheapmanager(0, 1 << 20, 0), 1);
    void* a = d1_allocvidmem(dev, 0, 100);
    EXPECT_EQ(d1_queryvidmem(dev, 0, 0), 116);
    d1_freevidmem(dev, 0, a);
    d0_exitheapmanager();
    d1_closedevice(dev);
}

// The heap hands out aligned, disjoint blocks and merges freed neighbours.
TEST(VideoHeap, FirstFitWithMerging) {
    ASSERT_EQ(d0_initheapmanager(0, 1024, 0), 1);
    void* a = d0_allocvidmem(100);
    void* b = d0_allocvidmem(200);
    void* c = d0_allocvidmem(300);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_GE(static_cast<char*>(b) - static_cast<char*>(a), 100);
    EXPECT_EQ(d0_vidmemsize(b), 200u);
    EXPECT_EQ(d0_allocvidmem(1024), nullptr);
    d0_freevidmem(a);
    d0_freevidmem(b);
    EXPECT_EQ(d0_allocvidmem(300), a);  // a and b merged
    EXPECT_EQ(d0_vidmemsize(&a), 0u);   // not a block of the heap
    d0_exitheapmanager();
    EXPECT_EQ(d0_allocvidmem(1), nullptr);
}

}  // namespace
