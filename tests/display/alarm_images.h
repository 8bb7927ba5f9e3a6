// Image files of the alarm widgets as a display configuration carries them below its folder:
// nine-patch frames per colour name, the reset symbol and symbol icons at their nominal sizes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "display/widgets/alarm_box.h"
#include "platform/gfx/gfx_screen.h"

namespace alarm_images {

inline void writePng(const std::string& path, int w, int h,
                     const std::function<uint32_t(int, int)>& px) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<uint32_t> v(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            v[static_cast<size_t>(y) * w + x] = px(x, y);
        }
    }
    ASSERT_TRUE(gfxWritePng(path.c_str(), v.data(), w, h, w));
}

// A nine-patch of 24 x 24 (guide border included): a rim round a fill; rounded corners and a
// side rim where round says ("l" left, "r" right, "lr" both), the middle rows and columns
// stretching.
inline void writeFrame(const std::string& path, uint32_t fill, uint32_t rim, const char* round) {
    const bool left = strchr(round, 'l') != nullptr, right = strchr(round, 'r') != nullptr;
    writePng(path, 24, 24, [&](int x, int y) -> uint32_t {
        if (y == 0) {
            return x >= 8 && x < 16 ? 0xFF000000u : 0;
        }
        if (x == 0) {
            return y >= 8 && y < 16 ? 0xFF000000u : 0;
        }
        if (x == 23 || y == 23) {
            return 0;
        }
        const int ix = x - 1, iy = y - 1;  // 22 x 22 picture
        const auto corner = [&](int cx, int cy) {
            const float dx = static_cast<float>(ix - cx), dy = static_cast<float>(iy - cy);
            return std::sqrt(dx * dx + dy * dy);
        };
        float d = 0;  // distance beyond the corner circle's centre
        if (left && ix < 7 && (iy < 7 || iy > 14)) {
            d = corner(7, iy < 7 ? 7 : 14);
        }
        if (right && ix > 14 && (iy < 7 || iy > 14)) {
            d = corner(14, iy < 7 ? 7 : 14);
        }
        if (d > 7.5f) {
            return 0;
        }
        // The rim runs along the rounded sides only where a part is open (the caps and the
        // middle part of "Modern Alarm" join without one).
        const bool side = (left && ix < 2) || (right && ix > 19);
        const bool edge = side || iy < 2 || iy > 19 || d > 5.5f;
        return edge ? rim : fill;
    });
}

struct Colour {
    const char* name;
    uint32_t fill, rim;
};

// The frames of one colour name for both widgets below dir.
inline void writeFrameSet(const std::string& dir, const Colour& c) {
    writeFrame(dir + "/images/ClassicBox/" + c.name + "_box.9.png", c.fill, c.rim, "lr");
    writeFrame(dir + "/images/ModernAlarm/" + c.name + "_box1.9.png", c.fill, c.rim, "l");
    writeFrame(dir + "/images/ModernAlarm/" + c.name + "_box2.9.png", c.fill & 0xFFE0E0E0u, c.rim,
               "");
    writeFrame(dir + "/images/ModernAlarm/" + c.name + "_box3.9.png", c.fill, c.rim, "r");
}

// The reset symbol: a ring open at the top right with an arrow head.
inline void writeResetSymbol(const std::string& dir) {
    writePng(dir + "/images/ModernAlarm/white_reset.png", 20, 20, [](int x, int y) -> uint32_t {
        const float dx = x - 9.5f, dy = y - 9.5f, r = std::sqrt(dx * dx + dy * dy);
        const bool ring = r > 5.5f && r < 8.5f && !(dx > 0 && dy < 0 && dx > -dy);
        const bool head = y >= 1 && y <= 7 && x >= 11 && x <= 17 && x - 11 >= y - 1;
        return ring || head ? 0xFFFFFFFFu : 0;
    });
}

// An icon at its nominal size: a filled ellipse of the colour with a dark bar across.
inline void writeIcon(const std::string& dir, int number, const char* colourName, uint32_t colour) {
    const AlarmIcon& icon = alarm_icons[number - 1];
    writePng(dir + "/images/Icons/" + icon.name + "_" + colourName + ".png", icon.w, icon.h,
             [&](int x, int y) -> uint32_t {
                 const float dx = (x + 0.5f - icon.w / 2.0f) / (icon.w / 2.0f);
                 const float dy = (y + 0.5f - icon.h / 2.0f) / (icon.h / 2.0f);
                 if (dx * dx + dy * dy > 1.0f) {
                     return 0;
                 }
                 return std::fabs(dy) < 0.18f ? 0xFF202020u : colour;
             });
}

}  // namespace alarm_images
