// The executor of the graphics driver: recorded commands drawn through cairo into their targets.
#include <cairo.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/gfx/d2_driver_coverage_internal.h"
#include "platform/gfx/d2_driver_exec_internal.h"
#include "platform/gfx/d2_driver_fast_internal.h"
#include "platform/gfx/d2_driver_internal.h"
#include "platform/gfx/gfx_image.h"
#include "platform/gfx/gfx_screen.h"

namespace d2detail {

namespace {

// Replays recorded drawing commands into target memory through cairo. runBuffer makes one Executor
// for a buffer and passes its commands in order to execute, which notes the area drawn, offers the
// command to fastPath and otherwise sets up the context with begin and draws through cairo. The
// Executor holds the state the commands share: a Surface per target, an ARGB copy for RGB 565
// targets, and the last blit source. Drawing in such a copy reaches the 565 memory through
// writeBack, so readingFrom must precede a blit's read, and the destructor does the final write.
// gfxScaleBlit runs one blit the same way into scratch memory.
uint32_t from565(uint16_t p) {
    const uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

// Drops the alpha and the low bits. Since from565 fills the low bits from the high ones, a pixel
// nobody drew on survives the round trip: red 18 widens to 18 << 3 | 18 >> 2 = 148, and 148 >> 3
// is 18 again.
uint16_t to565(uint32_t p) {
    return static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
}

// The flush comes first because cairo may still hold drawing back. A 32-bit target is drawn in
// place and needs no more; an RGB 565 target is converted whole from its scratch copy.
void writeBack(Surface& s) {
    cairo_surface_flush(s.surface);
    if (s.target.mode == d2_mode_rgb565) {
        auto* dst = static_cast<uint16_t*>(s.target.address);
        for (d2_u32 y = 0; y < s.target.height; ++y) {
            for (d2_u32 x = 0; x < s.target.width; ++x) {
                // The target's pitch counts pixels, not bytes, while the scratch rows lie exactly
                // one width apart.
                dst[y * s.target.pitch + x] = to565(s.scratch[y * s.target.width + x]);
            }
        }
    }
}

}  // namespace

// A source image as a cairo surface with premultiplied pixels; copies where the layout or the
// alpha handling demands it.
class Source {
  public:
    // Wraps the image's own memory where cairo can read it as it is, so that memory must outlive
    // this object; otherwise converts into copy_ or bytes_. An empty image or a mode not handled
    // below leaves surface_ null, which callers have to check.
    Source(const Image& img, bool useAlpha) {
        if (img.pixels == nullptr || img.width <= 0 || img.height <= 0) {
            return;
        }
        const int w = img.width, h = img.height;
        const bool argb =
            img.mode == d2_mode_argb8888 || img.mode == d2_mode_argb8888_premultiplied;
        if (img.mode == d2_mode_argb8888_premultiplied && useAlpha) {
            surface_ = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(const_cast<void*>(img.pixels)), CAIRO_FORMAT_ARGB32, w,
                h, img.pitch * 4);
            return;
        }
        // RGB24 makes cairo ignore the top byte, so the colour bytes are taken as they stand and
        // no copy is needed for either ARGB mode.
        if (argb && !useAlpha) {
            surface_ = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(const_cast<void*>(img.pixels)), CAIRO_FORMAT_RGB24, w,
                h, img.pitch * 4);
            return;
        }
        // Straight alpha has to be multiplied in first, since cairo's ARGB32 holds premultiplied
        // colours.
        if (img.mode == d2_mode_argb8888) {
            copy_.resize(static_cast<size_t>(w) * h);
            gfxPremultiply(static_cast<const uint32_t*>(img.pixels), w, h, img.pitch, copy_.data());
            surface_ = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(copy_.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
        } else if (img.mode == d2_mode_rgb565) {
            copy_.resize(static_cast<size_t>(w) * h);
            auto* src = static_cast<const uint16_t*>(img.pixels);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    copy_[static_cast<size_t>(y) * w + x] =
                        from565(src[static_cast<size_t>(y) * img.pitch + x]);
                }
            }
            surface_ = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(copy_.data()), CAIRO_FORMAT_RGB24, w, h, w * 4);
        } else if (img.mode == d2_mode_alpha8) {
            const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
            auto* src = static_cast<const unsigned char*>(img.pixels);
            // Cairo wants A8 rows on whole words: a width of 10 gives a stride of 12. An image
            // with a pitch of 12 is wrapped directly, one with a pitch of 10 is copied row by row.
            if (stride == img.pitch) {
                surface_ = cairo_image_surface_create_for_data(const_cast<unsigned char*>(src),
                                                               CAIRO_FORMAT_A8, w, h, stride);
                return;
            }
            bytes_.resize(static_cast<size_t>(stride) * h);
            for (int y = 0; y < h; ++y) {
                std::memcpy(&bytes_[static_cast<size_t>(y) * stride],
                            src + static_cast<size_t>(y) * img.pitch, static_cast<size_t>(w));
            }
            surface_ =
                cairo_image_surface_create_for_data(bytes_.data(), CAIRO_FORMAT_A8, w, h, stride);
        }
    }
    // The body runs before the members are destroyed, so the surface goes before the vectors whose
    // memory it may point into.
    ~Source() {
        if (surface_ != nullptr) {
            cairo_surface_destroy(surface_);
        }
    }
    // A copy would share the surface and destroy it twice, and its pixels would still lie in the
    // first object's vectors.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    cairo_surface_t* surface() const { return surface_; }

  private:
    cairo_surface_t* surface_ = nullptr;
    // Must not be resized once surface_ points into it; the same holds for bytes_.
    std::vector<uint32_t> copy_;
    std::vector<unsigned char> bytes_;
};

// Borrows the cache, which may be null (gfxScaleBlit passes none); the destructor leaves it alone.
Executor::Executor(CoverageCache* coverage) : coverage_(coverage) {}

// The order matters: the pixman image and the context are released first, then writeBack flushes
// and converts while the cairo surface and its scratch pixels still exist, and the surface goes
// last.
Executor::~Executor() {
    if (solid_ != nullptr) {
        pixman_image_unref(solid_);
    }
    for (Surface& s : surfaces_) {
        if (s.pix != nullptr) {
            pixman_image_unref(s.pix);
        }
        cairo_destroy(s.cr);
        writeBack(s);
        cairo_surface_destroy(s.surface);
    }
}

// A kept source may hold converted copies of the pixels, which would show the old picture after
// this drawing. Dropping it makes sourceFor build a new one at the next blit.
void Executor::drawingInto(const void* address) {
    if (source_ != nullptr && sourceImage_.pixels == address) {
        source_.reset();
    }
}

// Does not stop at the first match, since one address can have several surfaces that differ in
// size, pitch or mode. The surfaces stay open for further drawing.
void Executor::readingFrom(const void* address) {
    for (Surface& s : surfaces_) {
        if (s.target.address == address) {
            writeBack(s);
        }
    }
}

void Executor::reportDrawn() const {
    for (const Surface& s : surfaces_) {
        const Target& t = s.target;
        const size_t bytes = t.mode == d2_mode_rgb565 ? 2 : 4;
        // The row length is given in bytes: a pitch of 480 pixels is 960 for RGB 565 and 1920 for
        // a 32-bit mode.
        gfxScreenDrawn(t.address, static_cast<size_t>(t.pitch) * bytes, t.height,
                       t.mode == d2_mode_argb8888, s.drawn);
    }
}

// The reference holds until a call with a new target, which may move the vector's elements.
Surface& Executor::surfaceFor(const Target& t) {
    for (Surface& s : surfaces_) {
        // The layout is compared along with the address, because a surface is bound to one size,
        // pitch and pixel format.
        if (s.target.address == t.address && s.target.pitch == t.pitch &&
            s.target.width == t.width && s.target.height == t.height && s.target.mode == t.mode) {
            return s;
        }
    }
    Surface s;
    s.target = t;
    if (t.mode == d2_mode_rgb565) {
        // The present pixels are read in first: commands may cover just a part, but writeBack
        // stores the whole target.
        s.scratch.resize(static_cast<size_t>(t.width) * t.height);
        auto* src = static_cast<const uint16_t*>(t.address);
        for (d2_u32 y = 0; y < t.height; ++y) {
            for (d2_u32 x = 0; x < t.width; ++x) {
                s.scratch[y * t.width + x] = from565(src[y * t.pitch + x]);
            }
        }
        s.surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(s.scratch.data()), CAIRO_FORMAT_ARGB32,
            static_cast<int>(t.width), static_cast<int>(t.height), static_cast<int>(t.width * 4));
    } else {
        // Here cairo draws straight into the target's memory, as premultiplied ARGB with a pitch
        // counted in pixels of four bytes.
        s.surface = cairo_image_surface_create_for_data(
            static_cast<unsigned char*>(t.address), CAIRO_FORMAT_ARGB32, static_cast<int>(t.width),
            static_cast<int>(t.height), t.pitch * 4);
    }
    s.cr = cairo_create(s.surface);
    // Moving the Surface keeps the scratch vector's heap block, so the pointer cairo was given
    // stays valid, also when the vector grows later.
    surfaces_.push_back(std::move(s));
    return surfaces_.back();
}

pixman_image_t* Executor::solid(uint32_t rgb) {
    // The null check is needed besides the colour, as solidRgb_ starts at 0 and black would
    // otherwise match an image not yet made.
    if (solid_ == nullptr || solidRgb_ != rgb) {
        if (solid_ != nullptr) {
            pixman_image_unref(solid_);
        }
        // Multiplying by 257 spreads 8 bits evenly over 16: 0xFF becomes 0xFFFF and 0x80 becomes
        // 0x8080. The caller does not own the image; a call with another colour releases it.
        const pixman_color_t colour{static_cast<uint16_t>(((rgb >> 16) & 0xFF) * 257),
                                    static_cast<uint16_t>(((rgb >> 8) & 0xFF) * 257),
                                    static_cast<uint16_t>((rgb & 0xFF) * 257), 0xFFFF};
        solid_ = pixman_image_create_solid_fill(&colour);
        solidRgb_ = rgb;
    }
    return solid_;
}

const Source& Executor::sourceFor(const Image& img, bool useAlpha) {
    // The key holds the address and layout, not the contents, so it relies on drawingInto to drop
    // a source whose pixels change. The returned reference ends with that drop or with the next
    // different image.
    if (source_ == nullptr || sourceImage_.pixels != img.pixels ||
        sourceImage_.pitch != img.pitch || sourceImage_.width != img.width ||
        sourceImage_.height != img.height || sourceImage_.mode != img.mode ||
        sourceAlpha_ != useAlpha) {
        source_ = std::make_unique<Source>(img, useAlpha);
        sourceImage_ = img;
        sourceAlpha_ = useAlpha;
    }
    return *source_;
}

namespace {

void setColor(cairo_t* cr, const d2_context& c) {
    // Cairo takes straight colour components from 0 to 1 and multiplies the alpha in itself; the
    // top byte of the colour is ignored.
    cairo_set_source_rgba(cr, ((c.color >> 16) & 0xFF) / 255.0, ((c.color >> 8) & 0xFF) / 255.0,
                          (c.color & 0xFF) / 255.0, c.alpha / 255.0);
}

// n counts points, so p must hold 2n numbers, with n at least 1.
void pathPolygon(cairo_t* cr, const double* p, size_t n) {
    cairo_move_to(cr, p[0], p[1]);
    for (size_t i = 1; i < n; ++i) {
        cairo_line_to(cr, p[2 * i], p[2 * i + 1]);
    }
    cairo_close_path(cr);
}

// Adds a triangle with its corners in clockwise order, so that the union of many triangles
// fills without holes under the non-zero rule.
void pathTriangle(cairo_t* cr, const double* a, const double* b, const double* c) {
    // Twice the signed area; with y pointing down, a positive value is clockwise on the screen.
    // (0,0), (10,0), (0,10) gives 100 and keeps its order; a negative value swaps b and c, which
    // turns the triangle round.
    const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (cross == 0) {
        return;
    }
    const double* q[3] = {a, cross > 0 ? b : c, cross > 0 ? c : b};
    cairo_move_to(cr, q[0][0], q[0][1]);
    cairo_line_to(cr, q[1][0], q[1][1]);
    cairo_line_to(cr, q[2][0], q[2][1]);
    cairo_close_path(cr);
}

// Adds the half plane {p : (p - c)·n ≥ 0} as a large clockwise quadrilateral.
void pathHalfPlane(cairo_t* cr, double cx, double cy, double nx, double ny) {
    const double len = std::hypot(nx, ny);
    if (len == 0) {
        return;
    }
    nx /= len;
    ny /= len;
    // The quadrilateral runs this far to both sides of the point and this deep, so it stands for
    // the half plane only within that distance.
    const double R = 1 << 15;
    const double ex = -ny, ey = nx;  // along the edge
    const double p[8] = {cx + ex * R,          cy + ey * R,          cx + ex * R + nx * R,
                         cy + ey * R + ny * R, cx - ex * R + nx * R, cy - ey * R + ny * R,
                         cx - ex * R,          cy - ey * R};
    // The sign tells which way the corners turn. Both half planes of a concave wedge must wind
    // alike, or their overlap would cancel to zero and fall out of the union. With n = (0,1) at
    // the origin the value is negative, and the reversed list runs clockwise from (R,0) to (R,R).
    const double a = (p[2] - p[0]) * (p[5] - p[1]) - (p[3] - p[1]) * (p[4] - p[0]);
    if (a > 0) {
        pathPolygon(cr, p, 4);
    } else {
        const double r[8] = {p[6], p[7], p[4], p[5], p[2], p[3], p[0], p[1]};
        pathPolygon(cr, r, 4);
    }
}

}  // namespace

// Only adds to the current path, so drawShape can put a rectangle before it. A wedge gets the full
// circle or ring here; its sides come from clipWedge.
void shapePath(cairo_t* cr, const Command& c) {
    const Scalars& a = c.a;
    switch (c.op) {
        case Op::Box:
            cairo_rectangle(cr, a[0], a[1], a[2], a[3]);
            break;
        case Op::Triangles:
            // Six numbers make a triangle and an incomplete rest is ignored: 13 numbers give two
            // triangles.
            for (size_t i = 0; i + 5 < c.pts.size(); i += 6) {
                pathTriangle(cr, &c.pts[i], &c.pts[i + 2], &c.pts[i + 4]);
            }
            break;
        case Op::Quad:
            pathPolygon(cr, c.pts.data(), 4);
            break;
        case Op::Circle:
        case Op::Wedge: {
            // With a width the radius is that of the ring's middle line: r = 50 and w = 10 cover
            // 45 to 55. Without one the circle is filled to r.
            const double r = a[2], w = a[3];
            if (w <= 0) {
                cairo_arc(cr, a[0], a[1], r, 0, 2 * M_PI);
                cairo_close_path(cr);
            } else {
                cairo_new_sub_path(cr);
                cairo_arc(cr, a[0], a[1], r + w / 2, 0, 2 * M_PI);
                cairo_close_path(cr);
                // A ring wider than its diameter has no hole: r = 4 and w = 10 is a disc of radius
                // 9.
                if (r - w / 2 > 0) {
                    cairo_new_sub_path(cr);
                    // The inner circle runs the other way, so the windings cancel and the hole
                    // stays open under the non-zero rule.
                    cairo_arc_negative(cr, a[0], a[1], r - w / 2, 2 * M_PI, 0);
                    cairo_close_path(cr);
                }
            }
            break;
        }
        default:
            break;
    }
}

namespace {

void clipWedge(cairo_t* cr, const Command& c) {
    const double cx = c.a[0], cy = c.a[1];
    const double nx1 = c.a[4], ny1 = c.a[5], nx2 = c.a[6], ny2 = c.a[7];
    // With normals (1,0) and (0,1), the convex case keeps the lower right quarter, while the
    // concave one leaves out just the upper left quarter.
    if ((c.flags & d2_wf_concave) != 0) {
        // union of the two half planes
        pathHalfPlane(cr, cx, cy, nx1, ny1);
        pathHalfPlane(cr, cx, cy, nx2, ny2);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr);
    } else {
        // Successive clips intersect, so what remains lies in both half planes. The clip lasts
        // until execute restores the context.
        pathHalfPlane(cr, cx, cy, nx1, ny1);
        cairo_clip(cr);
        pathHalfPlane(cr, cx, cy, nx2, ny2);
        cairo_clip(cr);
    }
}

// Fills (or strokes) the current path with the command's fill: colour or texture, global alpha.
void fillCurrent(cairo_t* cr, const Command& c, bool stroke = false) {
    const d2_context& k = c.ctx;
    // A texture fill without pixels falls through to the plain colour below.
    if (k.fillMode == d2_fm_texture && k.texture.pixels != nullptr) {
        Source tex(k.texture, true);
        if (tex.surface() == nullptr) {
            cairo_new_path(cr);
            return;
        }
        cairo_pattern_t* pat = cairo_pattern_create_for_surface(tex.surface());
        cairo_matrix_t m;
        // pattern space = texel; u = u0 + dxu (x - tx) + dyu (y - ty)
        cairo_matrix_init(&m, k.tdxu, k.tdxv, k.tdyu, k.tdyv, k.tu0 - k.tdxu * k.tx - k.tdyu * k.ty,
                          k.tv0 - k.tdxv * k.tx - k.tdyv * k.ty);
        cairo_pattern_set_matrix(pat, &m);
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pat, (k.textureMode & d2_bf_filter) != 0 ? CAIRO_FILTER_BILINEAR
                                                                          : CAIRO_FILTER_NEAREST);
        cairo_set_source(cr, pat);
        if (k.alpha == 255) {
            stroke ? cairo_stroke(cr) : cairo_fill(cr);  // no group needed at full alpha
        } else {
            // Filling takes no alpha of its own, so the shape is drawn at full strength into a
            // group, which is then painted with the alpha.
            cairo_push_group(cr);
            stroke ? cairo_stroke(cr) : cairo_fill(cr);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, k.alpha / 255.0);
        }
        cairo_pattern_destroy(pat);
        return;
    }
    setColor(cr, k);
    stroke ? cairo_stroke(cr) : cairo_fill(cr);
}

void drawShape(cairo_t* cr, const Command& c) {
    // Clipped before anything is drawn, so an outline is cut at the wedge's sides too.
    if (c.op == Op::Wedge) {
        clipWedge(cr, c);
    }
    if (c.ctx.renderMode == d2_rm_outline && c.ctx.outline > 0) {
        // The outline lies outside the shape: a stroke of twice the width, clipped to the outside.
        double x1, y1, x2, y2;
        // The rectangle reaches past the clip, so under the even-odd rule a point outside the
        // shape is crossed once and kept, one inside twice and dropped, and one in a ring's hole
        // three times and kept.
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        cairo_rectangle(cr, x1 - 1, y1 - 1, x2 - x1 + 2, y2 - y1 + 2);
        shapePath(cr, c);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_clip(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        // Clipping used up the path, so it is built again for the stroke.
        shapePath(cr, c);
        // The stroke is centred on the edge and its inner half is clipped away: a 3 pixel outline
        // is stroked 6 wide and shows 3.
        cairo_set_line_width(cr, 2 * px(c.ctx.outline));
        cairo_set_line_join(cr, c.op == Op::Box ? CAIRO_LINE_JOIN_MITER : CAIRO_LINE_JOIN_ROUND);
        fillCurrent(cr, c, true);
        return;
    }
    shapePath(cr, c);
    fillCurrent(cr, c);
}

}  // namespace

bool linePath(cairo_t* cr, const Command& c) {
    const std::vector<double>& p = c.pts;
    // Fewer than two points make no line; the context is then left as it was. Otherwise the path
    // and stroke settings are ready and the caller does the stroking.
    if (p.size() < 4) {
        return false;
    }
    cairo_move_to(cr, p[0], p[1]);
    for (size_t i = 2; i + 1 < p.size(); i += 2) {
        cairo_line_to(cr, p[i], p[i + 1]);
    }
    // Closing joins the last point to the first with a round join instead of leaving two butt
    // ends.
    if (c.op == Op::Polyline && (c.flags & d2_lf_closed) != 0) {
        cairo_close_path(cr);
    }
    cairo_set_line_width(cr, c.a[0]);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    return true;
}

namespace {

void drawLines(cairo_t* cr, const Command& c) {
    if (linePath(cr, c)) {
        fillCurrent(cr, c, true);
    }
}

// The texels of a source rectangle as a surface of their own over the image's memory (x, y:
// where it starts in the image); no surface when the rectangle holds no texel of the image.
struct SourceRect {
    cairo_surface_t* surface;
    int x, y;
    // True when the surface was made for this rectangle and must be destroyed; false when it is
    // borrowed from the Source.
    bool owned;
};

SourceRect sourceRect(cairo_surface_t* image, double sx, double sy, double sw, double sh) {
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    // Rounds outward to whole texels and then clamps to the image: sx = 2.5 with sw = 4 covers
    // texels 2 to 6, and the half texel is made up by the offset drawBlit passes on.
    const int x0 = std::clamp(static_cast<int>(std::floor(sx)), 0, w);
    const int y0 = std::clamp(static_cast<int>(std::floor(sy)), 0, h);
    const int x1 = std::clamp(static_cast<int>(std::ceil(sx + sw)), 0, w);
    const int y1 = std::clamp(static_cast<int>(std::ceil(sy + sh)), 0, h);
    if (x1 <= x0 || y1 <= y0) {
        return {nullptr, 0, 0, false};
    }
    const cairo_format_t format = cairo_image_surface_get_format(image);
    const int bytes = format == CAIRO_FORMAT_A8 ? 1 : 4;
    const int stride = cairo_image_surface_get_stride(image);
    unsigned char* data = cairo_image_surface_get_data(image) +
                          static_cast<ptrdiff_t>(y0) * stride + static_cast<ptrdiff_t>(x0) * bytes;
    // The part shares the image's memory and keeps its stride, so the image must outlive it.
    cairo_surface_t* part =
        cairo_image_surface_create_for_data(data, format, x1 - x0, y1 - y0, stride);
    // Cairo reports failure through an error surface, not a null pointer, hence the status check.
    if (cairo_surface_status(part) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(part);
        return {nullptr, 0, 0, false};
    }
    return {part, x0, y0, true};
}

// The pattern of a blit: texel (ox, oy) of the surface lands on the destination point (dx, dy),
// the texels stepping kx, ky per destination pixel, sampled bilinearly or at the nearest texel.
cairo_pattern_t* blitPattern(cairo_surface_t* surface, double ox, double oy, double kx, double ky,
                             double dx, double dy, bool bilinear) {
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(surface);
    cairo_matrix_t m;
    // The last call acts first on a point: subtract the destination, scale, add the texel offset.
    // With ox = 2, kx = 0.5 and dx = 10, the point 14 reads texel position 4.
    cairo_matrix_init_translate(&m, ox, oy);
    cairo_matrix_scale(&m, kx, ky);
    cairo_matrix_translate(&m, -dx, -dy);
    cairo_pattern_set_matrix(pat, &m);
    cairo_pattern_set_filter(pat, bilinear ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    return pat;
}

void drawBlit(Executor& ex, cairo_t* cr, const Command& c) {
    const Scalars& a = c.a;  // sw, sh, sx, sy, dw, dh, dx, dy
    const bool coverage = c.blit.mode == d2_mode_alpha8;
    const bool useAlpha = (c.flags & d2_bf_usealpha) != 0;
    // Has to come before sourceFor, which may copy the pixels at once and would miss drawing still
    // held in a 565 scratch copy.
    ex.readingFrom(c.blit.pixels);
    const Source& src = ex.sourceFor(c.blit, useAlpha);
    // Also keeps the divisions by the destination size below from meeting zero.
    if (src.surface() == nullptr || a[0] <= 0 || a[1] <= 0 || a[4] <= 0 || a[5] <= 0) {
        return;
    }
    const bool scaled = a[0] != a[4] || a[1] != a[5];
    const bool whole = a[2] == 0 && a[3] == 0 && a[0] == c.blit.width && a[1] == c.blit.height;
    // A part of the image is sampled on its own, so that neither the filter nor the padding
    // reads texels outside the source rectangle.
    const SourceRect part = whole ? SourceRect{src.surface(), 0, 0, false}
                                  : sourceRect(src.surface(), a[2], a[3], a[0], a[1]);
    if (part.surface == nullptr) {
        return;
    }
    cairo_pattern_t* pat =
        blitPattern(part.surface, a[2] - part.x, a[3] - part.y, a[0] / a[4], a[1] / a[5], a[6],
                    a[7], scaled && (c.flags & d2_bf_filter) != 0);
    if (scaled || !whole) {
        // the edge texels continue to the destination's edge, nothing beyond it is touched
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, a[6], a[7], a[4], a[5]);
        cairo_clip(cr);
    }
    // An alpha8 image gives just the coverage; the colour and alpha come from the context. Other
    // images bring their own colours and are painted with the global alpha.
    if (coverage) {
        setColor(cr, c.ctx);
        cairo_mask(cr, pat);
    } else {
        cairo_set_source(cr, pat);
        cairo_paint_with_alpha(cr, c.ctx.alpha / 255.0);
    }
    // The source stays with the executor for the next blit; just the pattern and a part made here
    // are released.
    cairo_pattern_destroy(pat);
    if (part.owned) {
        cairo_surface_destroy(part.surface);
    }
}

}  // namespace

bool copying(const Command& c) {
    return c.ctx.blendSrc == d2_bm_one && c.ctx.blendDst == d2_bm_zero;
}

void begin(cairo_t* cr, const Command& c) {
    const Target& t = c.target;
    cairo_save(cr);
    // The path is not among the state that cairo_save and cairo_restore handle, so it is cleared
    // by hand here and after the command.
    cairo_new_path(cr);
    // Clip corners are inclusive: a target 480 wide is whole with x2 = 479, and widths below need
    // the + 1.
    const bool whole = c.clip.x1 == 0 && c.clip.y1 == 0 &&
                       c.clip.x2 == static_cast<int>(t.width) - 1 &&
                       c.clip.y2 == static_cast<int>(t.height) - 1;
    if (!whole) {  // the target's own bounds clip anyway
        cairo_rectangle(cr, c.clip.x1, c.clip.y1, c.clip.x2 - c.clip.x1 + 1,
                        c.clip.y2 - c.clip.y1 + 1);
        cairo_clip(cr);
    }
    cairo_set_antialias(cr, c.ctx.antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, copying(c) ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
}

namespace {

void execute(Executor& ex, const Command& c) {
    const Target& t = c.target;
    if (t.address == nullptr || c.clip.x2 < c.clip.x1 || c.clip.y2 < c.clip.y1) {
        return;
    }
    // Must precede the fast path as well, since that also changes the pixels a kept source may
    // have been made from.
    ex.drawingInto(t.address);
    // A command draws nothing outside its clip.
    const Span inside = clipped(c, 0, 0, t.width, t.height);
    // Recorded before the way of drawing is chosen, so both ways are reported. It is the clip
    // within the target, which may be larger than the shape.
    ex.surfaceFor(t).drawn.add(GfxDrawn::Rect{inside.x1, inside.y1, inside.x2, inside.y2});
    if (fastPath(ex, c)) {
        return;
    }
    cairo_t* cr = ex.contextFor(t);
    begin(cr, c);
    switch (c.op) {
        case Op::Clear: {
            // A clear carries its ARGB colour in flags. The source operator replaces the pixels
            // whatever the blend mode, and cairo premultiplies: 0x80FF0000 is stored as
            // 0x80800000.
            const uint32_t v = c.flags;
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            const double al = (v >> 24) / 255.0;
            cairo_set_source_rgba(cr, ((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0,
                                  (v & 0xFF) / 255.0, al);
            cairo_paint(cr);
            break;
        }
        case Op::Line:
        case Op::Polyline:
            drawLines(cr, c);
            break;
        case Op::Blit:
            drawBlit(ex, cr, c);
            break;
        default:
            drawShape(cr, c);
            break;
    }
    cairo_new_path(cr);
    cairo_restore(cr);
}

}  // namespace

void runBuffer(void* context) {
    auto* rb = static_cast<d2_renderbuffer*>(context);
    // Made at the first buffer and left with the device, so masks last from one buffer to the
    // next. If the allocation fails the pointer stays null and the executor runs without a cache.
    if (rb->dev->coverage == nullptr) {
        rb->dev->coverage = new (std::nothrow) CoverageCache;
    }
    {
        // The inner block ends the executor, which writes 565 targets back and releases its
        // surfaces before the commands are dropped.
        Executor ex(rb->dev->coverage);
        for (const Command& c : rb->commands) {
            execute(ex, c);
        }
        ex.reportDrawn();
    }
    rb->commands.clear();
}

}  // namespace d2detail

using namespace d2detail;

bool gfxScaleBlit(const uint32_t* src, int width, int height, int dx, int dy, int dw, int dh,
                  const int clip[4], int targetW, int targetH, GfxScaled* out) {
    // False means the request was refused and out is untouched; a blit wholly outside the clip
    // returns true with an empty result.
    if (src == nullptr || width <= 0 || height <= 0 || dw <= 0 || dh <= 0 || dw > 2047 ||
        dh > 2047 || targetW <= 0 || targetH <= 0 || targetW > 4096 || targetH > 4096) {
        return false;
    }
    // The blit itself, run as the core runs it (same place, same clip, so the same samples),
    // copying into an empty target of the same size.
    std::vector<uint32_t> scratch(static_cast<size_t>(targetW) * targetH);
    Command c{Op::Blit,
              {},
              {},
              {},
              {},
              d2_bf_filter | d2_bf_usealpha,
              {double(width), double(height), 0, 0, double(dw), double(dh), double(dx), double(dy)},
              {}};
    // One and zero select the copying operator, so the scaled premultiplied pixels land in the
    // scratch target as they are.
    c.ctx.blendSrc = d2_bm_one;
    c.ctx.blendDst = d2_bm_zero;
    c.target = Target{scratch.data(), targetW, static_cast<d2_u32>(targetW),
                      static_cast<d2_u32>(targetH), d2_mode_argb8888};
    // Cut to the target with inclusive corners; a clip lying outside it ends up with x2 < x1 or y2
    // < y1, and execute then draws nothing.
    c.clip = Clip{std::max(0, clip[0]), std::max(0, clip[1]), std::min(targetW - 1, clip[2]),
                  std::min(targetH - 1, clip[3])};
    c.blit = Image{src, width, width, height, d2_mode_argb8888_premultiplied};
    {
        // Ending the executor here flushes the drawing before the scratch pixels are read.
        Executor ex;
        execute(ex, c);
    }
    // The destination box is cut to the clip: dx = -5 and dw = 20 with a clip from 0 leave columns
    // 0 to 14, a width of 15.
    const int x1 = std::max({c.clip.x1, dx, 0}), y1 = std::max({c.clip.y1, dy, 0});
    const int x2 = std::min({c.clip.x2, dx + dw - 1}), y2 = std::min({c.clip.y2, dy + dh - 1});
    *out = GfxScaled{};
    if (x2 < x1 || y2 < y1) {
        return true;  // nothing of it inside the clip
    }
    out->x = x1;
    out->y = y1;
    out->w = x2 - x1 + 1;
    out->h = y2 - y1 + 1;
    out->pixels.resize(static_cast<size_t>(out->w) * out->h);
    for (int y = 0; y < out->h; ++y) {
        // Packs the rows: the scratch rows are targetW pixels apart, those of the result just
        // out->w.
        std::memcpy(&out->pixels[static_cast<size_t>(y) * out->w],
                    &scratch[static_cast<size_t>(y1 + y) * targetW + x1],
                    static_cast<size_t>(out->w) * 4);
    }
    return true;
}
