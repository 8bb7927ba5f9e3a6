// Compares the screen driver's framebuffer with a golden PNG of tests/display/golden/
// (GFX_UPDATE_GOLDEN=1 writes it first), pixel for pixel; a mismatch leaves "<name>.actual.png"
// in the build tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/common/golden_compare.h"

inline void expectDisplayGolden(const char* name) {
    const std::string golden = goldenFile("display", name);
    if (goldenUpdating()) {
        ASSERT_TRUE(gfxWritePng(golden.c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH));
    }
    std::vector<uint32_t> want;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h));
    const int bad = goldenDiff(want, w, scrndrvFramebuffer(), SCRN_PITCH, SCRN_W, SCRN_H,
                               GoldenTolerance::Exact);
    if (bad != 0) {
        gfxWritePng(goldenActualFile("display", name).c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H,
                    SCRN_PITCH);
    }
    EXPECT_EQ(bad, 0) << name;
}
