// The pictures of an engine-against-cairo comparison: how far they differ, and both written as
// PNG into the folder an environment variable names, so that a person can look at them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gfx/gfx_screen.h"

// The share of the screen's pixels in which the engine's panel (pitch GFX_SCREEN_W) and cairo's
// picture differ by more than a quarter of the range in a colour.
inline double benchPictureDiff(const std::vector<uint32_t>& panel, const uint32_t* px, int pitch) {
    long differ = 0;
    for (int y = 0; y < GFX_SCREEN_H; ++y) {
        for (int x = 0; x < GFX_SCREEN_W; ++x) {
            const uint32_t a = panel[size_t{GFX_SCREEN_W} * y + x], b = px[size_t(pitch) * y + x];
            for (int shift = 0; shift < 24; shift += 8) {
                const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
                if (d > 64 || d < -64) {
                    ++differ;
                    break;
                }
            }
        }
    }
    return static_cast<double>(differ) / (GFX_SCREEN_W * GFX_SCREEN_H);
}

// Both pictures as PNG (engine.png, cairo.png) into the folder the variable env names, when it
// is set; false when they cannot be written.
inline bool benchWritePictures(const char* env, const std::vector<uint32_t>& panel,
                               const uint32_t* px, int pitch) {
    const char* dir = std::getenv(env);
    if (dir == nullptr) {
        return true;
    }
    const std::string d = dir;
    return gfxWritePng((d + "/engine.png").c_str(), panel.data(), GFX_SCREEN_W, GFX_SCREEN_H,
                       GFX_SCREEN_W, true) &&
           gfxWritePng((d + "/cairo.png").c_str(), px, GFX_SCREEN_W, GFX_SCREEN_H, pitch, true);
}
