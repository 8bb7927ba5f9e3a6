// Compares the screen driver's framebuffer with a golden PNG of tests/display/golden/
// (GFX_UPDATE_GOLDEN=1 writes it first); a mismatch leaves "<name>.actual.png" in the build tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"

inline void expectDisplayGolden(const char* name) {
    const std::string golden =
        std::string(DL_SOURCE_DIR) + "/tests/display/golden/" + name + ".png";
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_TRUE(gfxWritePng(golden.c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH));
    }
    std::vector<uint32_t> want;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h));
    int bad = 0;
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            bad += want[static_cast<size_t>(y) * w + x] !=
                   scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x];
        }
    }
    if (bad != 0) {
        gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/display/" + name + ".actual.png").c_str(),
                    scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH);
    }
    EXPECT_EQ(bad, 0) << name;
}
