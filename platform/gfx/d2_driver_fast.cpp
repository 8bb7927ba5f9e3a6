// Whole-pixel work of the graphics driver handed straight to the compositor under cairo (pixman).
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gfx/d2_driver_coverage_internal.h"
#include "platform/gfx/d2_driver_exec_internal.h"
#include "platform/gfx/d2_driver_fast_internal.h"
#include "platform/gfx/d2_driver_internal.h"

namespace d2detail {

// Whole-pixel work handed straight to the compositor under cairo (pixman), without building a
// path, a clip and a pattern for it: opaque fills and clears of whole pixels, and unscaled blits
// to whole pixels at full alpha (premultiplied or opaque images, coverage in an opaque colour).
// These are the operations cairo itself reduces them to, so the pixels are the same.

namespace {

bool whole(double v) {
    return v == std::floor(v);
}

}  // namespace

Span clipped(const Command& c, double x, double y, double w, double h) {
    const int tw = static_cast<int>(c.target.width), th = static_cast<int>(c.target.height);
    return Span{std::max({c.clip.x1, static_cast<int>(x), 0}),
                std::max({c.clip.y1, static_cast<int>(y), 0}),
                std::min({c.clip.x2, static_cast<int>(x + w) - 1, tw - 1}),
                std::min({c.clip.y2, static_cast<int>(y + h) - 1, th - 1})};
}

namespace {

void fill(Surface& s, const Span& r, uint32_t pixel) {
    if (!r.empty()) {
        pixman_fill(reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s.surface)),
                    cairo_image_surface_get_stride(s.surface) / 4, 32, r.x1, r.y1, r.w(), r.h(),
                    pixel);
    }
}

// An opaque box of whole pixels, or its outline of whole pixels: the frame of the given width
// round the box, outside it (square corners), as the outline's stroke covers it.
bool fastBox(Executor& ex, const Command& c) {
    const Scalars& a = c.a;
    const double w = px(static_cast<d2_point>(c.ctx.outline));
    const bool outline = c.ctx.renderMode == d2_rm_outline && c.ctx.outline > 0;
    if (c.ctx.alpha != 255 || c.ctx.fillMode != d2_fm_color ||
        !(c.ctx.renderMode == d2_rm_solid || outline) ||
        !std::all_of(a.begin(), a.begin() + 4, whole) || !whole(w) || a[2] <= 0 || a[3] <= 0) {
        return false;
    }
    Surface& s = ex.surfaceFor(c.target);
    const uint32_t pixel = 0xFF000000u | (c.ctx.color & 0xFFFFFF);
    if (!outline) {
        fill(s, clipped(c, a[0], a[1], a[2], a[3]), pixel);
        return true;
    }
    const double x = a[0], y = a[1], bw = a[2], bh = a[3];
    fill(s, clipped(c, x - w, y - w, bw + 2 * w, w), pixel);   // top, with the corners
    fill(s, clipped(c, x - w, y + bh, bw + 2 * w, w), pixel);  // bottom, with the corners
    fill(s, clipped(c, x - w, y, w, bh), pixel);               // left
    fill(s, clipped(c, x + bw, y, w, bh), pixel);              // right
    return true;
}

bool fastClear(Executor& ex, const Command& c) {
    if ((c.flags >> 24) != 255) {
        return false;
    }
    fill(ex.surfaceFor(c.target), clipped(c, 0, 0, c.target.width, c.target.height), c.flags);
    return true;
}

bool fastBlit(Executor& ex, const Command& c) {
    const Scalars& a = c.a;  // sw, sh, sx, sy, dw, dh, dx, dy
    const Image& img = c.blit;
    const bool useAlpha = (c.flags & d2_bf_usealpha) != 0;
    pixman_format_code_t format;
    if (img.mode == d2_mode_alpha8) {
        format = PIXMAN_a8;
    } else if (img.mode == d2_mode_argb8888_premultiplied && useAlpha) {
        format = PIXMAN_a8r8g8b8;
    } else if ((img.mode == d2_mode_argb8888 || img.mode == d2_mode_argb8888_premultiplied) &&
               !useAlpha) {
        format = PIXMAN_x8r8g8b8;
    } else {
        return false;
    }
    if (c.ctx.alpha != 255 || a[0] != a[4] || a[1] != a[5] || !whole(a[6]) || !whole(a[7]) ||
        img.pixels == nullptr) {
        return false;
    }
    const Span r = clipped(c, a[6], a[7], a[4], a[5]);
    if (r.empty()) {
        return true;
    }
    ex.readingFrom(img.pixels);
    pixman_image_t* dst = ex.surfaceFor(c.target).pixman();
    const void* pixels = img.pixels;
    int stride = img.pitch * (format == PIXMAN_a8 ? 1 : 4);
    if (stride % 4 != 0) {  // coverage rows on whole words, as the compositor reads them
        std::vector<uint8_t>& rows = ex.rows();
        const int aligned = (img.width + 3) & ~3;
        rows.resize(static_cast<size_t>(aligned) * img.height);
        for (int y = 0; y < img.height; ++y) {
            std::memcpy(&rows[static_cast<size_t>(y) * aligned],
                        static_cast<const uint8_t*>(img.pixels) + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(img.width));
        }
        pixels = rows.data();
        stride = aligned;
    }
    pixman_image_t* src = pixman_image_create_bits(
        format, img.width, img.height, static_cast<uint32_t*>(const_cast<void*>(pixels)), stride);
    if (src == nullptr || dst == nullptr) {
        if (src != nullptr) {
            pixman_image_unref(src);
        }
        return false;
    }
    const int sx = static_cast<int>(a[2]) + r.x1 - static_cast<int>(a[6]);
    const int sy = static_cast<int>(a[3]) + r.y1 - static_cast<int>(a[7]);
    if (format == PIXMAN_a8) {
        pixman_image_composite32(PIXMAN_OP_OVER, ex.solid(c.ctx.color & 0xFFFFFF), src, dst, 0, 0,
                                 sx, sy, r.x1, r.y1, r.w(), r.h());
    } else {
        // an opaque source over anything is the source itself
        pixman_image_composite32(format == PIXMAN_x8r8g8b8 ? PIXMAN_OP_SRC : PIXMAN_OP_OVER, src,
                                 nullptr, dst, sx, sy, 0, 0, r.x1, r.y1, r.w(), r.h());
    }
    pixman_image_unref(src);
    return true;
}

}  // namespace

bool fastPath(Executor& ex, const Command& c) {
    switch (c.op) {
        case Op::Clear:
            return fastClear(ex, c);
        case Op::Box:
            return fastBox(ex, c);
        case Op::Blit:
            return fastBlit(ex, c);
        case Op::Circle:
        case Op::Line:
        case Op::Polyline:
            return fastCoverage(ex, c);
        default:
            return false;
    }
}

}  // namespace d2detail
