// A unit process with its display, for the system tests that look at the screen: its log,
// the shell client ("rvtsh") and the framebuffer read with tools/screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/platform/wait_until.h"
#include "tests/system/unit_process.h"
#include "tests/system/unit_run.h"

namespace display_unit {

using namespace unit_process;

// The unit with its screen read through tools/screenshot.
class Unit : public unit_process::StartedUnit {
  public:
    using unit_process::StartedUnit::StartedUnit;

    // The framebuffer (pitch SCRN_W); empty when it cannot be read.
    std::vector<uint32_t> screen(const std::string& png) {
        int st = 0;
        run("'" + tool("screenshot") + "' -r '" + root() + "' '" + png + "'", &st);
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        if (st != 0 || !gfxReadPng(png.c_str(), &px, &w, &h) || w != SCRN_W || h != SCRN_H)
            return {};
        return px;
    }

    // The screen once pred holds for it (a loaded host draws late), or the last one read; a
    // screen is taken every pollMs (0: as fast as the tool allows).
    template <typename P>
    std::vector<uint32_t> screenWhen(const std::string& png, P pred, int limitMs = 15000,
                                     int pollMs = 200) {
        std::vector<uint32_t> px;
        test_wait::waitUntil(
            [&] {
                px = screen(png);
                return !px.empty() && pred(px);
            },
            limitMs, pollMs);
        return px;
    }
};

inline int countColour(const std::vector<uint32_t>& px, uint32_t colour) {
    int n = 0;
    for (uint32_t p : px)
        n += (p & 0xFFFFFFu) == (colour & 0xFFFFFFu);
    return n;
}

// Pixels that differ inside a rectangle.
inline int diffIn(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int x0, int y0,
                  int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += a[static_cast<size_t>(y) * SCRN_W + x] != b[static_cast<size_t>(y) * SCRN_W + x];
    return n;
}

}  // namespace display_unit
