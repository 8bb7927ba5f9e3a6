// Shared set-up of the graphics tests: a unit root for the named interrupt queue, an opened
// driver on an 867 x 480 ARGB framebuffer, and PNG read/write through cairo.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <sched.h>
#include <stdlib.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/common/golden_compare.h"

inline constexpr int kGfxW = 867, kGfxH = 480, kGfxPitch = 1024;

void gfxTestUnitRoot();  // once per process

class GfxDevice {
  public:
    GfxDevice();
    ~GfxDevice();
    d2_device* dev = nullptr;
    std::vector<uint32_t> fb;  // kGfxPitch x kGfxH
    // Executes the recording buffer and waits for the display-list interrupt (true when it came).
    bool execute();
    std::atomic<int> interrupts{0};
};

// Compares with tests/platform/golden/<name>.png (GFX_UPDATE_GOLDEN=1 writes it instead); on a
// mismatch the drawn picture is written into the build tree. Pixels must match exactly, except
// on anti-aliased edges (a golden pixel that differs from one of its four neighbours), which may
// differ by up to 8 per channel.
void gfxExpectGolden(const std::string& name, const std::vector<uint32_t>& fb);

// The unit root of the test process, removed with the named objects made in it at exit.
inline std::string& gfxTestRootDir() {
    static std::string dir;
    return dir;
}

inline void gfxTestUnitRoot() {
    static std::once_flag once;
    std::call_once(once, [] {
        char tmpl[] = "/tmp/gfx_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        gfxTestRootDir() = tmpl;
        ASSERT_TRUE(unitRootPrepare((gfxTestRootDir() + "/unit").c_str()));
        std::atexit([] {
            msgQUnlink("/IsrQ_Dave2D");
            unitRootCleanup(gfxTestRootDir() + "/unit");
            std::error_code ec;
            std::filesystem::remove_all(gfxTestRootDir(), ec);
        });
    });
}

namespace gfx_fixture {
inline void onFrame(int, void*, void* data) {
    ++static_cast<GfxDevice*>(data)->interrupts;
}
}  // namespace gfx_fixture

inline GfxDevice::GfxDevice() : fb(static_cast<size_t>(kGfxPitch) * kGfxH, 0) {
    gfxTestUnitRoot();
    dev = d2_opendevice(0);
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(d2_inithw(dev, 0), D2_OK);
    d1_setirqhandler(d2_level1interface(dev), d1_irq_dlist, gfx_fixture::onFrame, this);
    EXPECT_EQ(d2_framebuffer(dev, fb.data(), kGfxPitch, kGfxW, kGfxH, d2_mode_argb8888), D2_OK);
    d2_selectrenderbuffer(dev, d2_getrenderbuffer(dev, 0));
}

inline GfxDevice::~GfxDevice() {
    d2_closedevice(dev);
}

inline bool GfxDevice::execute() {
    d2_renderbuffer* rb = d2_getrenderbuffer(dev, 0);
    const int before = interrupts.load();
    if (d2_executerenderbuffer(dev, rb, 0) != D2_OK) {
        return false;
    }
    const int kind = d1_queryirq(d2_level1interface(dev), d1_irq_dlist, 5000);
    return kind == d1_irq_dlist && interrupts.load() == before + 1;
}

inline void gfxExpectGolden(const std::string& name, const std::vector<uint32_t>& fb) {
    const std::string golden = goldenFile("platform", name);
    if (goldenUpdating()) {
        ASSERT_TRUE(gfxWritePng(golden.c_str(), fb.data(), kGfxW, kGfxH, kGfxPitch));
        return;
    }
    std::vector<uint32_t> g;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &g, &w, &h)) << golden;
    ASSERT_EQ(w, kGfxW);
    ASSERT_EQ(h, kGfxH);
    const int bad = goldenDiff(g, w, fb.data(), kGfxPitch, w, h, GoldenTolerance::Edges);
    if (bad != 0) {
        const std::string out = goldenActualFile("platform", name);
        gfxWritePng(out.c_str(), fb.data(), kGfxW, kGfxH, kGfxPitch);
        ADD_FAILURE() << name << ": " << bad << " pixels differ; drawn picture in " << out;
    }
}
