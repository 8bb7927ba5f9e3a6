// The coverage-mask cache of the graphics driver and the compositing through its masks.
#include <cairo.h>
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

void freeCoverage(d2_device* dev) {
    // Deleting a null pointer does nothing, and the reset makes a second call harmless, for
    // instance when d2_closedevice follows d2_deinithw.
    delete dev->coverage;
    dev->coverage = nullptr;
}

namespace {

// Where a circle's or line's coverage may be non-zero: its bounds with a pixel to spare.
Span coverageBox(const Command& c) {
    // The bounds start inverted, so the first point replaces all four. The initial grow of 1 is
    // the spare pixel.
    double x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9, grow = 1;
    if (c.op == Op::Circle) {
        // The outer edge lies at the radius plus half the ring width. A negative width adds
        // nothing.
        grow += c.a[2] + std::max(0.0, c.a[3]) / 2;
        x1 = x2 = c.a[0];
        y1 = y2 = c.a[1];
    } else {
        grow += c.a[0] / 2;
        for (size_t i = 0; i + 1 < c.pts.size(); i += 2) {
            x1 = std::min(x1, c.pts[i]);
            x2 = std::max(x2, c.pts[i]);
            y1 = std::min(y1, c.pts[i + 1]);
            y2 = std::max(y2, c.pts[i + 1]);
        }
    }
    // With x = 10, radius 5 and width 0, grow is 6: the left edge is 4, the right edge 16, and the
    // width passed on is 13, counting both ends.
    x1 = std::floor(x1 - grow);
    y1 = std::floor(y1 - grow);
    return clipped(c, x1, y1, std::ceil(x2 + grow) - x1 + 1, std::ceil(y2 + grow) - y1 + 1);
}

}  // namespace

const CoverageCache::Entry* CoverageCache::find(const Command& c) {
    // Counts lookups, not time; the value marks how recently an entry was used.
    ++clock;
    const std::vector<double> shape = shapeOf(c);
    for (Entry& e : entries) {
        if (same(e, c, shape)) {
            e.used = clock;
            return &e;
        }
    }
    Entry made;
    made.shape = shape;
    // Nothing has been added to the cache yet, so a failure leaves the entries and the byte count
    // as they were.
    if (!make(made, c)) {
        return nullptr;
    }
    made.used = clock;
    bytes += made.mask.size();
    // The new mask is already counted in bytes, so the least recently used entries make room
    // before it is stored. A mask larger than kBytes empties the cache and is still kept, as the
    // loop ends when no entry is left.
    while (!entries.empty() && (entries.size() >= kEntries || bytes > kBytes)) {
        auto oldest =
            std::min_element(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.used < b.used; });
        // Subtracted first, while the mask can still be measured.
        bytes -= oldest->mask.size();
        drop(*oldest);
        entries.erase(oldest);
    }
    // Moved rather than copied, because the image points into the storage of the mask, which a
    // moved vector keeps.
    entries.push_back(std::move(made));
    // Use the result before the next find, which may evict the entry.
    return &entries.back();
}

bool CoverageCache::make(Entry& e, const Command& c) {
    const int w = static_cast<int>(c.target.width), h = static_cast<int>(c.target.height);
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
    scratch.resize(static_cast<size_t>(stride) * h);  // empty but for the last box, cleared
    e.clip = c.clip;
    e.width = c.target.width;
    e.height = c.target.height;
    e.box = coverageBox(c);
    // An empty box is a valid result without mask or image; keeping it saves working it out again.
    if (e.box.empty()) {
        return true;
    }
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(scratch.data(), CAIRO_FORMAT_A8, w, h, stride);
    cairo_t* cr = cairo_create(s);
    // The mask must hold plain coverage, so white is drawn with ordinary blending instead of the
    // factors of the command. Colour and alpha are applied later, in fastCoverage.
    Command white = c;
    white.ctx.blendSrc = d2_bm_alpha;
    white.ctx.blendDst = d2_bm_one_minus_alpha;
    begin(cr, white);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    if (c.op == Op::Circle) {
        shapePath(cr, white);
        cairo_fill(cr);
    } else if (linePath(cr, white)) {
        cairo_stroke(cr);
    }
    cairo_restore(cr);
    // Read after the restore, since cairo keeps its first error until the context is destroyed.
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    // The flush finishes pending drawing before the bytes are read directly.
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
    // The box's rows are kept and cleared in the scratch target; nothing lies outside the box.
    e.stride = (e.box.w() + 3) & ~3;
    e.mask.assign(static_cast<size_t>(e.stride) * e.box.h(), 0);
    for (int y = 0; y < e.box.h(); ++y) {
        uint8_t* row = &scratch[static_cast<size_t>(e.box.y1 + y) * stride + e.box.x1];
        std::memcpy(&e.mask[static_cast<size_t>(y) * e.stride], row,
                    static_cast<size_t>(e.box.w()));
        // Cleared even when drawing failed, because the next mask relies on a scratch target full
        // of zeros.
        std::memset(row, 0, static_cast<size_t>(e.box.w()));
    }
    e.image = drawn ? pixman_image_create_bits(PIXMAN_a8, e.box.w(), e.box.h(),
                                               reinterpret_cast<uint32_t*>(e.mask.data()), e.stride)
                    : nullptr;
    return e.image != nullptr;
}

namespace {

uint8_t mul8(uint8_t a, uint8_t b) {
    // Divides by 255 with rounding but without a division: 128 * 255 gives t = 32767, and (32767 +
    // 127) >> 8 is 128.
    const uint32_t t = uint32_t{a} * b + 0x7F;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// d = s * a + d * (1 - a) per channel, each product rounded, the sum saturated.
uint32_t lerp(uint32_t s, uint8_t a, uint32_t d) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = mul8(static_cast<uint8_t>(s >> shift), a) +
                           mul8(static_cast<uint8_t>(d >> shift), static_cast<uint8_t>(255 - a));
        // Saturated because two products rounded up could exceed 255 and carry into the next
        // channel.
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

}  // namespace

bool fastCoverage(Executor& ex, const Command& c) {
    const d2_context& k = c.ctx;
    const bool shape = c.op == Op::Circle && k.renderMode == d2_rm_solid;
    const bool line = (c.op == Op::Line || c.op == Op::Polyline) && c.pts.size() >= 4;
    // Only solid circles and lines in one antialiased colour on a 32-bit target qualify. A false
    // result means that nothing has been drawn; true means the command is done.
    if (!(shape || line) || ex.coverage() == nullptr || c.target.mode != d2_mode_argb8888 ||
        k.fillMode != d2_fm_color || !k.antialias || copying(c) || k.alpha == 0) {
        return false;
    }
    const CoverageCache::Entry* e = ex.coverage()->find(c);
    if (e == nullptr) {
        return false;
    }
    // No pixel can be touched, so the command counts as drawn.
    if (e->box.empty() || e->image == nullptr) {
        return true;
    }
    Surface& s = ex.surfaceFor(c.target);
    if (k.alpha == 255) {
        // The top byte of the colour is replaced by full alpha, so this pixel needs no
        // premultiplying and the mask alone weights it.
        const uint32_t pixel = 0xFF000000u | (k.color & 0xFFFFFF);
        auto* base = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s.surface));
        const int pitch = cairo_image_surface_get_stride(s.surface) / 4;
        for (int y = 0; y < e->box.h(); ++y) {
            const uint8_t* m = &e->mask[static_cast<size_t>(y) * e->stride];
            // The box was already cut to the clip, so the loop needs no bounds test per pixel.
            uint32_t* d = base + static_cast<ptrdiff_t>(e->box.y1 + y) * pitch + e->box.x1;
            for (int x = 0; x < e->box.w(); ++x) {
                if (m[x] != 0) {
                    d[x] = lerp(pixel, m[x], d[x]);
                }
            }
        }
        return true;
    }
    // The colour premultiplied as the drawing library makes it from its doubles.
    const double alpha = k.alpha / 255.0;
    auto channel = [&](int shift) {
        // Channels have 16 bits here: 0xFF at alpha 128 gives 32896.
        return static_cast<uint16_t>(((k.color >> shift) & 0xFF) / 255.0 * alpha * 65535.0 + 0.5);
    };
    const pixman_color_t colour{channel(16), channel(8), channel(0),
                                static_cast<uint16_t>(alpha * 65535.0 + 0.5)};
    pixman_image_t* src = pixman_image_create_solid_fill(&colour);
    pixman_image_t* dst = s.pixman();
    if (src == nullptr || dst == nullptr) {
        if (src != nullptr) {
            pixman_image_unref(src);
        }
        return false;
    }
    // The mask origin is 0, 0 because the mask holds only the box, which is placed on the target
    // at x1, y1.
    pixman_image_composite32(PIXMAN_OP_OVER, src, e->image, dst, 0, 0, 0, 0, e->box.x1, e->box.y1,
                             e->box.w(), e->box.h());
    pixman_image_unref(src);
    return true;
}

}  // namespace d2detail
