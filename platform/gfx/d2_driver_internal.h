// The graphics driver's recorded commands and device state, shared by its recorder and executor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/gfx/dave2d.h"

namespace d2detail {

struct Target {
    void* address = nullptr;
    d2_s32 pitch = 0;
    d2_u32 width = 0, height = 0, mode = d2_mode_argb8888;
};

struct Image {
    const void* pixels = nullptr;
    d2_s32 pitch = 0, width = 0, height = 0;
    d2_u32 mode = d2_mode_argb8888;
};

struct Clip {
    int x1 = 0, y1 = 0, x2 = -1, y2 = -1;  // whole pixels, inclusive; empty until a target is set
};

}  // namespace d2detail

struct d2_context {
    d2_color color = 0;
    d2_alpha alpha = 255;
    d2_u32 blendSrc = d2_bm_alpha, blendDst = d2_bm_one_minus_alpha;
    d2_u32 alphaSrc = d2_bm_alpha, alphaDst = d2_bm_one_minus_alpha;
    d2_u32 alphaMode = d2_am_constant;
    d2_u32 fillMode = d2_fm_color;
    d2_u32 renderMode = d2_rm_solid;
    bool antialias = true;
    d2_width outline = 0;
    d2detail::Image texture;
    d2_u32 textureMode = 0;
    double tu0 = 0, tv0 = 0, tdxu = 1, tdyu = 0, tdxv = 0, tdyv = 1, tx = 0, ty = 0;
};

namespace d2detail {

enum class Op { Clear, Box, Line, Polyline, Triangles, Circle, Wedge, Quad, Blit };

// The scalar arguments of a command (at most eight), held in the command itself: a display
// list of a page holds hundreds of commands, recorded anew in every frame.
struct Scalars {
    double v[8] = {};
    Scalars() = default;
    Scalars(std::initializer_list<double> values) {
        std::copy_n(values.begin(), std::min<size_t>(values.size(), 8), v);
    }
    double operator[](size_t i) const { return v[i]; }
    const double* begin() const { return v; }
};

struct Command {
    Op op;
    d2_context ctx;
    Target target;
    Clip clip;
    Image blit;
    d2_u32 flags = 0;
    Scalars a;                // scalar arguments, in pixels where they are coordinates
    std::vector<double> pts;  // x, y pairs in pixels
};

inline double px(d2_point v) {
    return static_cast<int16_t>(v) / 16.0;
}
inline double fx16(d2_s32 v) {
    return v / 65536.0;
}

struct CoverageCache;

}  // namespace d2detail

struct d2_renderbuffer {
    std::vector<d2detail::Command> commands;
    uint32_t address = 0;  // the core's name of this display list
    d2_device* dev = nullptr;
};

struct d2_device {
    d2_s32 error = D2_OK;
    d1_device* l1 = nullptr;
    d2_context base;
    d2_context* ctx = &base;
    d2detail::Target target;
    d2detail::Clip clip;
    d2detail::Image blit;
    d2_renderbuffer buffers[2];
    d2_renderbuffer* recording = nullptr;
    // The coverage of the shapes this device's lists fill, made on first use.
    d2detail::CoverageCache* coverage = nullptr;
};
