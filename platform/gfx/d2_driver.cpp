// The graphics driver in software. Drawing calls are recorded with a copy of the state they
// depend on; executing a render buffer hands its address to the simulated core, which runs the
// recorded commands through cairo into the target memory and raises the display-list interrupt.
#include <cairo.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_image.h"
#include "platform/gfx/gfx_screen.h"

namespace {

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

}  // namespace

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
    Image texture;
    d2_u32 textureMode = 0;
    double tu0 = 0, tv0 = 0, tdxu = 1, tdyu = 0, tdxv = 0, tdyv = 1, tx = 0, ty = 0;
};

namespace {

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

double px(d2_point v) {
    return static_cast<int16_t>(v) / 16.0;
}
double fx16(d2_s32 v) {
    return v / 65536.0;
}

}  // namespace

struct d2_renderbuffer {
    std::vector<Command> commands;
    uint32_t address = 0;  // the core's name of this display list
    d2_device* dev = nullptr;
};

struct CoverageCache;

struct d2_device {
    d2_s32 error = D2_OK;
    d1_device* l1 = nullptr;
    d2_context base;
    d2_context* ctx = &base;
    Target target;
    Clip clip;
    Image blit;
    d2_renderbuffer buffers[2];
    d2_renderbuffer* recording = nullptr;
    CoverageCache* coverage = nullptr;  // of the shapes this device's lists fill, made on first use
};

namespace {

d2_s32 fail(d2_device* dev, d2_s32 code) {
    dev->error = code;
    return code;
}

d2_s32 ok(d2_device* dev) {
    dev->error = D2_OK;
    return D2_OK;
}

// ---------------------------------------------------------------------------------------------
// Execution

struct Surface {
    Target target;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;          // one drawing context per target and execution
    std::vector<uint32_t> scratch;  // ARGB copy of an RGB 565 target
    pixman_image_t* pix = nullptr;  // the same pixels for the compositor, made on first use
    GfxDrawn drawn;                 // where the commands of this execution may have drawn
    pixman_image_t* pixman() {
        if (pix == nullptr) {
            pix = pixman_image_create_bits(
                PIXMAN_a8r8g8b8, cairo_image_surface_get_width(surface),
                cairo_image_surface_get_height(surface),
                reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface)),
                cairo_image_surface_get_stride(surface));
        }
        return pix;
    }
};

uint32_t from565(uint16_t p) {
    const uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
}

uint16_t to565(uint32_t p) {
    return static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
}

void writeBack(Surface& s) {
    cairo_surface_flush(s.surface);
    if (s.target.mode == d2_mode_rgb565) {
        auto* dst = static_cast<uint16_t*>(s.target.address);
        for (d2_u32 y = 0; y < s.target.height; ++y) {
            for (d2_u32 x = 0; x < s.target.width; ++x) {
                dst[y * s.target.pitch + x] = to565(s.scratch[y * s.target.width + x]);
            }
        }
    }
}

class Executor {
  public:
    explicit Executor(CoverageCache* coverage = nullptr) : coverage_(coverage) {}
    ~Executor() {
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

    // A command draws into this memory: a source made from it earlier in this list is stale
    // (an off-screen surface drawn, blitted, then drawn again).
    void drawingInto(const void* address) {
        if (source_ != nullptr && sourceImage_.pixels == address) {
            source_.reset();
        }
    }

    // A blit reads this memory: what earlier commands drew into it must be there.
    void readingFrom(const void* address) {
        for (Surface& s : surfaces_) {
            if (s.target.address == address) {
                writeBack(s);
            }
        }
    }

    cairo_t* contextFor(const Target& t) { return surfaceFor(t).cr; }

    // Tells the screen where this execution drew, so that its flush copies no more than that.
    void reportDrawn() const {
        for (const Surface& s : surfaces_) {
            const Target& t = s.target;
            const size_t bytes = t.mode == d2_mode_rgb565 ? 2 : 4;
            gfxScreenDrawn(t.address, static_cast<size_t>(t.pitch) * bytes, t.height,
                           t.mode == d2_mode_argb8888, s.drawn);
        }
    }

    // The target's drawing surface (32-bit premultiplied, an RGB 565 target's ARGB copy).
    Surface& surfaceFor(const Target& t) {
        for (Surface& s : surfaces_) {
            if (s.target.address == t.address && s.target.pitch == t.pitch &&
                s.target.width == t.width && s.target.height == t.height &&
                s.target.mode == t.mode) {
                return s;
            }
        }
        Surface s;
        s.target = t;
        if (t.mode == d2_mode_rgb565) {
            s.scratch.resize(static_cast<size_t>(t.width) * t.height);
            auto* src = static_cast<const uint16_t*>(t.address);
            for (d2_u32 y = 0; y < t.height; ++y) {
                for (d2_u32 x = 0; x < t.width; ++x) {
                    s.scratch[y * t.width + x] = from565(src[y * t.pitch + x]);
                }
            }
            s.surface = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(s.scratch.data()), CAIRO_FORMAT_ARGB32,
                static_cast<int>(t.width), static_cast<int>(t.height),
                static_cast<int>(t.width * 4));
        } else {
            s.surface = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(t.address), CAIRO_FORMAT_ARGB32,
                static_cast<int>(t.width), static_cast<int>(t.height), t.pitch * 4);
        }
        s.cr = cairo_create(s.surface);
        surfaces_.push_back(std::move(s));
        return surfaces_.back();
    }

    // The source of a blit; the last one is kept, since blits of one image follow each other.
    const class Source& sourceFor(const Image& img, bool useAlpha);

    // An opaque colour for the compositor; the last one is kept (the glyphs of a text).
    pixman_image_t* solid(uint32_t rgb) {
        if (solid_ == nullptr || solidRgb_ != rgb) {
            if (solid_ != nullptr) {
                pixman_image_unref(solid_);
            }
            const pixman_color_t colour{static_cast<uint16_t>(((rgb >> 16) & 0xFF) * 257),
                                        static_cast<uint16_t>(((rgb >> 8) & 0xFF) * 257),
                                        static_cast<uint16_t>((rgb & 0xFF) * 257), 0xFFFF};
            solid_ = pixman_image_create_solid_fill(&colour);
            solidRgb_ = rgb;
        }
        return solid_;
    }
    std::vector<uint8_t>& rows() { return rows_; }  // room for coverage rows on whole words
    CoverageCache* coverage() const { return coverage_; }

  private:
    CoverageCache* coverage_;
    pixman_image_t* solid_ = nullptr;
    uint32_t solidRgb_ = 0;
    std::vector<uint8_t> rows_;
    std::vector<Surface> surfaces_;
    std::unique_ptr<class Source> source_;
    Image sourceImage_;
    bool sourceAlpha_ = false;
};

// A source image as a cairo surface with premultiplied pixels; copies where the layout or the
// alpha handling demands it.
class Source {
  public:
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
        if (argb && !useAlpha) {
            surface_ = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(const_cast<void*>(img.pixels)), CAIRO_FORMAT_RGB24, w,
                h, img.pitch * 4);
            return;
        }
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
    ~Source() {
        if (surface_ != nullptr) {
            cairo_surface_destroy(surface_);
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    cairo_surface_t* surface() const { return surface_; }

  private:
    cairo_surface_t* surface_ = nullptr;
    std::vector<uint32_t> copy_;
    std::vector<unsigned char> bytes_;
};

const Source& Executor::sourceFor(const Image& img, bool useAlpha) {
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

void setColor(cairo_t* cr, const d2_context& c) {
    cairo_set_source_rgba(cr, ((c.color >> 16) & 0xFF) / 255.0, ((c.color >> 8) & 0xFF) / 255.0,
                          (c.color & 0xFF) / 255.0, c.alpha / 255.0);
}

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
    const double R = 1 << 15;
    const double ex = -ny, ey = nx;  // along the edge
    const double p[8] = {cx + ex * R,          cy + ey * R,          cx + ex * R + nx * R,
                         cy + ey * R + ny * R, cx - ex * R + nx * R, cy - ey * R + ny * R,
                         cx - ex * R,          cy - ey * R};
    const double a = (p[2] - p[0]) * (p[5] - p[1]) - (p[3] - p[1]) * (p[4] - p[0]);
    if (a > 0) {
        pathPolygon(cr, p, 4);
    } else {
        const double r[8] = {p[6], p[7], p[4], p[5], p[2], p[3], p[0], p[1]};
        pathPolygon(cr, r, 4);
    }
}

// The shape of a command as a path (the shapes drawn by filling).
void shapePath(cairo_t* cr, const Command& c) {
    const Scalars& a = c.a;
    switch (c.op) {
        case Op::Box:
            cairo_rectangle(cr, a[0], a[1], a[2], a[3]);
            break;
        case Op::Triangles:
            for (size_t i = 0; i + 5 < c.pts.size(); i += 6) {
                pathTriangle(cr, &c.pts[i], &c.pts[i + 2], &c.pts[i + 4]);
            }
            break;
        case Op::Quad:
            pathPolygon(cr, c.pts.data(), 4);
            break;
        case Op::Circle:
        case Op::Wedge: {
            const double r = a[2], w = a[3];
            if (w <= 0) {
                cairo_arc(cr, a[0], a[1], r, 0, 2 * M_PI);
                cairo_close_path(cr);
            } else {
                cairo_new_sub_path(cr);
                cairo_arc(cr, a[0], a[1], r + w / 2, 0, 2 * M_PI);
                cairo_close_path(cr);
                if (r - w / 2 > 0) {
                    cairo_new_sub_path(cr);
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

void clipWedge(cairo_t* cr, const Command& c) {
    const double cx = c.a[0], cy = c.a[1];
    const double nx1 = c.a[4], ny1 = c.a[5], nx2 = c.a[6], ny2 = c.a[7];
    if ((c.flags & d2_wf_concave) != 0) {
        // union of the two half planes
        pathHalfPlane(cr, cx, cy, nx1, ny1);
        pathHalfPlane(cr, cx, cy, nx2, ny2);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr);
    } else {
        pathHalfPlane(cr, cx, cy, nx1, ny1);
        cairo_clip(cr);
        pathHalfPlane(cr, cx, cy, nx2, ny2);
        cairo_clip(cr);
    }
}

// Fills (or strokes) the current path with the command's fill: colour or texture, global alpha.
void fillCurrent(cairo_t* cr, const Command& c, bool stroke = false) {
    const d2_context& k = c.ctx;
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
    if (c.op == Op::Wedge) {
        clipWedge(cr, c);
    }
    if (c.ctx.renderMode == d2_rm_outline && c.ctx.outline > 0) {
        // The outline lies outside the shape: a stroke of twice the width, clipped to the outside.
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        cairo_rectangle(cr, x1 - 1, y1 - 1, x2 - x1 + 2, y2 - y1 + 2);
        shapePath(cr, c);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_clip(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        shapePath(cr, c);
        cairo_set_line_width(cr, 2 * px(c.ctx.outline));
        cairo_set_line_join(cr, c.op == Op::Box ? CAIRO_LINE_JOIN_MITER : CAIRO_LINE_JOIN_ROUND);
        fillCurrent(cr, c, true);
        return;
    }
    shapePath(cr, c);
    fillCurrent(cr, c);
}

// The path of a line command with its stroke's width, caps and joins; false when it has none.
bool linePath(cairo_t* cr, const Command& c) {
    const std::vector<double>& p = c.pts;
    if (p.size() < 4) {
        return false;
    }
    cairo_move_to(cr, p[0], p[1]);
    for (size_t i = 2; i + 1 < p.size(); i += 2) {
        cairo_line_to(cr, p[i], p[i + 1]);
    }
    if (c.op == Op::Polyline && (c.flags & d2_lf_closed) != 0) {
        cairo_close_path(cr);
    }
    cairo_set_line_width(cr, c.a[0]);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    return true;
}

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
    bool owned;
};

SourceRect sourceRect(cairo_surface_t* image, double sx, double sy, double sw, double sh) {
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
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
    cairo_surface_t* part =
        cairo_image_surface_create_for_data(data, format, x1 - x0, y1 - y0, stride);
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
    ex.readingFrom(c.blit.pixels);
    const Source& src = ex.sourceFor(c.blit, useAlpha);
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
    if (coverage) {
        setColor(cr, c.ctx);
        cairo_mask(cr, pat);
    } else {
        cairo_set_source(cr, pat);
        cairo_paint_with_alpha(cr, c.ctx.alpha / 255.0);
    }
    cairo_pattern_destroy(pat);
    if (part.owned) {
        cairo_surface_destroy(part.surface);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole-pixel work handed straight to the compositor under cairo (pixman), without building a
// path, a clip and a pattern for it: opaque fills and clears of whole pixels, and unscaled blits
// to whole pixels at full alpha (premultiplied or opaque images, coverage in an opaque colour).
// These are the operations cairo itself reduces them to, so the pixels are the same.

struct Span {
    int x1, y1, x2, y2;  // inclusive; empty when x2 < x1 or y2 < y1
    bool empty() const { return x2 < x1 || y2 < y1; }
    int w() const { return x2 - x1 + 1; }
    int h() const { return y2 - y1 + 1; }
};

bool whole(double v) {
    return v == std::floor(v);
}

// The clip of a command inside its target, cut to a rectangle of whole pixels.
Span clipped(const Command& c, double x, double y, double w, double h) {
    const int tw = static_cast<int>(c.target.width), th = static_cast<int>(c.target.height);
    return Span{std::max({c.clip.x1, static_cast<int>(x), 0}),
                std::max({c.clip.y1, static_cast<int>(y), 0}),
                std::min({c.clip.x2, static_cast<int>(x + w) - 1, tw - 1}),
                std::min({c.clip.y2, static_cast<int>(y + h) - 1, th - 1})};
}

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

bool copying(const Command& c) {
    return c.ctx.blendSrc == d2_bm_one && c.ctx.blendDst == d2_bm_zero;
}

// The drawing state of a command: its clip, antialiasing and operator (saved, to be restored).
void begin(cairo_t* cr, const Command& c) {
    const Target& t = c.target;
    cairo_save(cr);
    cairo_new_path(cr);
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

}  // namespace

// The coverage of filled circles and rings and of stroked lines as the rasteriser gives it
// (opaque white drawn into an empty alpha target of the same size under the same clip), kept
// per shape, clip and target size, so that a shape that stays where it is (a dial's shadow, a
// scale's marks) is composited through its coverage instead of being rasterised anew in each
// frame. It is composited as the rasteriser composites a solid colour: an opaque colour
// interpolated by the coverage, a translucent one laid over through it; the pixels are the same.
struct CoverageCache {
    struct Entry {
        std::vector<double> shape;  // the operation, its scalars, flags and points
        Clip clip;
        d2_u32 width = 0, height = 0;
        Span box{0, 0, -1, -1};     // where the coverage may be non-zero, in the target
        std::vector<uint8_t> mask;  // the box's coverage, rows of stride bytes
        int stride = 0;
        pixman_image_t* image = nullptr;
        uint64_t used = 0;
    };
    static constexpr size_t kEntries = 128, kBytes = size_t{4} << 20;
    std::vector<Entry> entries;
    size_t bytes = 0;
    uint64_t clock = 0;
    std::vector<uint8_t> scratch;  // an alpha target of the last size, kept empty
    ~CoverageCache() {
        for (Entry& e : entries) {
            drop(e);
        }
    }
    static void drop(Entry& e) {
        if (e.image != nullptr) {
            pixman_image_unref(e.image);
            e.image = nullptr;
        }
    }
    const Entry* find(const Command& c);

  private:
    static std::vector<double> shapeOf(const Command& c) {
        std::vector<double> k{static_cast<double>(c.op), static_cast<double>(c.flags)};
        k.insert(k.end(), c.a.begin(), c.a.begin() + 4);
        k.insert(k.end(), c.pts.begin(), c.pts.end());
        return k;
    }
    static bool same(const Entry& e, const Command& c, const std::vector<double>& shape) {
        return e.shape == shape && e.clip.x1 == c.clip.x1 && e.clip.y1 == c.clip.y1 &&
               e.clip.x2 == c.clip.x2 && e.clip.y2 == c.clip.y2 && e.width == c.target.width &&
               e.height == c.target.height;
    }
    bool make(Entry& e, const Command& c);
};

namespace {

void freeCoverage(d2_device* dev) {
    delete dev->coverage;
    dev->coverage = nullptr;
}

// Where a circle's or line's coverage may be non-zero: its bounds with a pixel to spare.
Span coverageBox(const Command& c) {
    double x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9, grow = 1;
    if (c.op == Op::Circle) {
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
    x1 = std::floor(x1 - grow);
    y1 = std::floor(y1 - grow);
    return clipped(c, x1, y1, std::ceil(x2 + grow) - x1 + 1, std::ceil(y2 + grow) - y1 + 1);
}

}  // namespace

const CoverageCache::Entry* CoverageCache::find(const Command& c) {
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
    if (!make(made, c)) {
        return nullptr;
    }
    made.used = clock;
    bytes += made.mask.size();
    while (!entries.empty() && (entries.size() >= kEntries || bytes > kBytes)) {
        auto oldest =
            std::min_element(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.used < b.used; });
        bytes -= oldest->mask.size();
        drop(*oldest);
        entries.erase(oldest);
    }
    entries.push_back(std::move(made));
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
    if (e.box.empty()) {
        return true;
    }
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(scratch.data(), CAIRO_FORMAT_A8, w, h, stride);
    cairo_t* cr = cairo_create(s);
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
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
    // The box's rows are kept and cleared in the scratch target; nothing lies outside the box.
    e.stride = (e.box.w() + 3) & ~3;
    e.mask.assign(static_cast<size_t>(e.stride) * e.box.h(), 0);
    for (int y = 0; y < e.box.h(); ++y) {
        uint8_t* row = &scratch[static_cast<size_t>(e.box.y1 + y) * stride + e.box.x1];
        std::memcpy(&e.mask[static_cast<size_t>(y) * e.stride], row,
                    static_cast<size_t>(e.box.w()));
        std::memset(row, 0, static_cast<size_t>(e.box.w()));
    }
    e.image = drawn ? pixman_image_create_bits(PIXMAN_a8, e.box.w(), e.box.h(),
                                               reinterpret_cast<uint32_t*>(e.mask.data()), e.stride)
                    : nullptr;
    return e.image != nullptr;
}

namespace {

uint8_t mul8(uint8_t a, uint8_t b) {
    const uint32_t t = uint32_t{a} * b + 0x7F;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// d = s * a + d * (1 - a) per channel, each product rounded, the sum saturated.
uint32_t lerp(uint32_t s, uint8_t a, uint32_t d) {
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t v = mul8(static_cast<uint8_t>(s >> shift), a) +
                           mul8(static_cast<uint8_t>(d >> shift), static_cast<uint8_t>(255 - a));
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

// A filled circle or ring, or a stroked line, in a solid colour, antialiased, laid over a
// 32-bit target.
bool fastCoverage(Executor& ex, const Command& c) {
    const d2_context& k = c.ctx;
    const bool shape = c.op == Op::Circle && k.renderMode == d2_rm_solid;
    const bool line = (c.op == Op::Line || c.op == Op::Polyline) && c.pts.size() >= 4;
    if (!(shape || line) || ex.coverage() == nullptr || c.target.mode != d2_mode_argb8888 ||
        k.fillMode != d2_fm_color || !k.antialias || copying(c) || k.alpha == 0) {
        return false;
    }
    const CoverageCache::Entry* e = ex.coverage()->find(c);
    if (e == nullptr) {
        return false;
    }
    if (e->box.empty() || e->image == nullptr) {
        return true;
    }
    Surface& s = ex.surfaceFor(c.target);
    if (k.alpha == 255) {
        const uint32_t pixel = 0xFF000000u | (k.color & 0xFFFFFF);
        auto* base = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s.surface));
        const int pitch = cairo_image_surface_get_stride(s.surface) / 4;
        for (int y = 0; y < e->box.h(); ++y) {
            const uint8_t* m = &e->mask[static_cast<size_t>(y) * e->stride];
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
    pixman_image_composite32(PIXMAN_OP_OVER, src, e->image, dst, 0, 0, 0, 0, e->box.x1, e->box.y1,
                             e->box.w(), e->box.h());
    pixman_image_unref(src);
    return true;
}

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

void execute(Executor& ex, const Command& c) {
    const Target& t = c.target;
    if (t.address == nullptr || c.clip.x2 < c.clip.x1 || c.clip.y2 < c.clip.y1) {
        return;
    }
    ex.drawingInto(t.address);
    // A command draws nothing outside its clip.
    const Span inside = clipped(c, 0, 0, t.width, t.height);
    ex.surfaceFor(t).drawn.add(GfxDrawn::Rect{inside.x1, inside.y1, inside.x2, inside.y2});
    if (fastPath(ex, c)) {
        return;
    }
    cairo_t* cr = ex.contextFor(t);
    begin(cr, c);
    switch (c.op) {
        case Op::Clear: {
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

bool gfxScaleBlit(const uint32_t* src, int width, int height, int dx, int dy, int dw, int dh,
                  const int clip[4], int targetW, int targetH, GfxScaled* out) {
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
    c.ctx.blendSrc = d2_bm_one;
    c.ctx.blendDst = d2_bm_zero;
    c.target = Target{scratch.data(), targetW, static_cast<d2_u32>(targetW),
                      static_cast<d2_u32>(targetH), d2_mode_argb8888};
    c.clip = Clip{std::max(0, clip[0]), std::max(0, clip[1]), std::min(targetW - 1, clip[2]),
                  std::min(targetH - 1, clip[3])};
    c.blit = Image{src, width, width, height, d2_mode_argb8888_premultiplied};
    {
        Executor ex;
        execute(ex, c);
    }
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
        std::memcpy(&out->pixels[static_cast<size_t>(y) * out->w],
                    &scratch[static_cast<size_t>(y1 + y) * targetW + x1],
                    static_cast<size_t>(out->w) * 4);
    }
    return true;
}

namespace {

void runBuffer(void* context) {
    auto* rb = static_cast<d2_renderbuffer*>(context);
    if (rb->dev->coverage == nullptr) {
        rb->dev->coverage = new (std::nothrow) CoverageCache;
    }
    {
        Executor ex(rb->dev->coverage);
        for (const Command& c : rb->commands) {
            execute(ex, c);
        }
        ex.reportDrawn();
    }
    rb->commands.clear();
}

// ---------------------------------------------------------------------------------------------
// Recording

d2_s32 record(d2_device* dev, Command&& c) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (dev->recording == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    if (dev->target.address == nullptr) {
        return fail(dev, D2_NOFRAMEBUFFER);
    }
    try {
        // Made in its place in the list, with the state it is drawn in: a page records hundreds
        // of commands in every frame, each holding the whole context.
        Command& made = dev->recording->commands.emplace_back();
        made.op = c.op;
        made.ctx = *dev->ctx;
        made.target = dev->target;
        made.clip = dev->clip;
        made.blit = dev->blit;
        made.flags = c.flags;
        made.a = c.a;
        made.pts = std::move(c.pts);
    } catch (const std::bad_alloc&) {
        return fail(dev, D2_NOMEMORY);
    }
    return ok(dev);
}

Command make(Op op, std::initializer_list<double> a, d2_u32 flags = 0) {
    Command c{op, {}, {}, {}, {}, flags, a, {}};
    return c;
}

template <typename F>
d2_s32 withContext(d2_device* dev, F f) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    f(*dev->ctx);
    return ok(dev);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device

d2_device* d2_opendevice(d2_u32) {
    return new (std::nothrow) d2_device();
}

d2_s32 d2_closedevice(d2_device* dev) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    d2_deinithw(dev);
    delete dev;
    return D2_OK;
}

d2_s32 d2_inithw(d2_device* dev, d2_u32) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (dev->l1 != nullptr) {
        return fail(dev, D2_HWINUSE);
    }
    dev->l1 = d1_opendevice(0);
    if (dev->l1 == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    for (d2_renderbuffer& rb : dev->buffers) {
        rb.dev = dev;
        rb.commands.clear();
        rb.address = gfxCoreAddList(runBuffer, &rb);
        if (rb.address == 0) {
            d2_deinithw(dev);
            return fail(dev, D2_NOMEMORY);
        }
    }
    dev->recording = &dev->buffers[0];
    return ok(dev);
}

d2_s32 d2_deinithw(d2_device* dev) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    for (d2_renderbuffer& rb : dev->buffers) {
        if (rb.address != 0) {
            gfxCoreRemoveList(rb.address);
            rb.address = 0;
        }
        rb.commands.clear();
    }
    dev->recording = nullptr;
    freeCoverage(dev);
    if (dev->l1 != nullptr) {
        d1_closedevice(dev->l1);
        dev->l1 = nullptr;
    }
    return ok(dev);
}

d1_device* d2_level1interface(d2_device* dev) {
    return dev == nullptr ? nullptr : dev->l1;
}

d2_s32 d2_geterror(d2_device* dev) {
    return dev == nullptr ? D2_INVALIDDEVICE : dev->error;
}

const char* d2_geterrorstring(d2_device* dev) {
    switch (d2_geterror(dev)) {
        case D2_OK:
            return "no error";
        case D2_INVALIDDEVICE:
            return "invalid device";
        case D2_INVALIDCONTEXT:
            return "invalid context";
        case D2_INVALIDBUFFER:
            return "invalid render buffer";
        case D2_INVALIDENUM:
            return "invalid mode or enumeration value";
        case D2_VALUETOOBIG:
            return "value out of range";
        case D2_NOMEMORY:
            return "out of memory";
        case D2_NOFRAMEBUFFER:
            return "no framebuffer set";
        case D2_HWINUSE:
            return "hardware already initialised";
        case D2_NOTINITIALISED:
            return "hardware not initialised";
        case D2_INVALIDINDEX:
            return "invalid index";
        default:
            return "unknown error";
    }
}

d2_s32 d2_framebuffer(d2_device* dev, void* address, d2_s32 pitch, d2_u32 width, d2_u32 height,
                      d2_u32 mode) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (mode != d2_mode_argb8888 && mode != d2_mode_rgb565) {
        return fail(dev, D2_INVALIDENUM);
    }
    if (address == nullptr || width == 0 || height == 0 || pitch < static_cast<d2_s32>(width) ||
        width > 4096 || height > 4096 || pitch > 4096) {
        return fail(dev, D2_VALUETOOBIG);
    }
    dev->target = Target{address, pitch, width, height, mode};
    dev->clip = Clip{0, 0, static_cast<int>(width) - 1, static_cast<int>(height) - 1};
    return ok(dev);
}

d2_s32 d2_cliprect(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    const int w = static_cast<int>(dev->target.width), h = static_cast<int>(dev->target.height);
    dev->clip = Clip{std::max(0, x1), std::max(0, y1), std::min(w - 1, static_cast<int>(x2)),
                     std::min(h - 1, static_cast<int>(y2))};
    return ok(dev);
}

// ---------------------------------------------------------------------------------------------
// Contexts

d2_context* d2_newcontext(d2_device* dev) {
    if (dev == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) d2_context();
}

d2_s32 d2_freecontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (ctx == nullptr || ctx == &dev->base) {
        return fail(dev, D2_INVALIDCONTEXT);
    }
    if (dev->ctx == ctx) {
        dev->ctx = &dev->base;
    }
    delete ctx;
    return ok(dev);
}

d2_s32 d2_selectcontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (ctx == nullptr) {
        return fail(dev, D2_INVALIDCONTEXT);
    }
    dev->ctx = ctx;
    return ok(dev);
}

d2_context* d2_getcontext(d2_device* dev) {
    return dev == nullptr ? nullptr : dev->ctx;
}

d2_s32 d2_solidcontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    return ctx == nullptr ? fail(dev, D2_INVALIDCONTEXT) : ok(dev);
}

d2_s32 d2_outlinecontext(d2_device* dev, d2_context* ctx) {
    return d2_solidcontext(dev, ctx);
}

namespace {
bool blendFactor(d2_u32 f) {
    return f <= d2_bm_one_minus_alpha;
}
}  // namespace

d2_s32 d2_setalphablendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
    if (dev != nullptr && (!blendFactor(src) || !blendFactor(dst))) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) {
        c.alphaSrc = src;
        c.alphaDst = dst;
    });
}

d2_s32 d2_setblendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
    if (dev != nullptr && (!blendFactor(src) || !blendFactor(dst))) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) {
        c.blendSrc = src;
        c.blendDst = dst;
    });
}

d2_s32 d2_setalphamode(d2_device* dev, d2_u32 mode) {
    return withContext(dev, [&](d2_context& c) { c.alphaMode = mode; });
}

d2_s32 d2_setalpha(d2_device* dev, d2_alpha alpha) {
    return withContext(dev, [&](d2_context& c) { c.alpha = alpha; });
}

d2_s32 d2_setcolor(d2_device* dev, d2_s32 index, d2_color color) {
    if (dev != nullptr && (index < 0 || index > 1)) {
        return fail(dev, D2_INVALIDINDEX);
    }
    return withContext(dev, [&](d2_context& c) {
        if (index == 0) {
            c.color = color;
        }
    });
}

d2_s32 d2_setfillmode(d2_device* dev, d2_u32 mode) {
    if (dev != nullptr && mode != d2_fm_color && mode != d2_fm_texture) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) { c.fillMode = mode; });
}

d2_s32 d2_selectrendermode(d2_device* dev, d2_u32 mode) {
    if (dev != nullptr && mode != d2_rm_solid && mode != d2_rm_outline) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) { c.renderMode = mode; });
}

d2_s32 d2_setantialiasing(d2_device* dev, d2_s32 enable) {
    return withContext(dev, [&](d2_context& c) { c.antialias = enable != 0; });
}

d2_s32 d2_outlinewidth(d2_device* dev, d2_width width) {
    return withContext(dev, [&](d2_context& c) { c.outline = std::max(0, width); });
}

// ---------------------------------------------------------------------------------------------
// Primitives

d2_s32 d2_clear(d2_device* dev, d2_color color) {
    return record(dev, make(Op::Clear, {}, color));
}

d2_s32 d2_renderbox(d2_device* dev, d2_point x, d2_point y, d2_width w, d2_width h) {
    return record(dev, make(Op::Box, {px(x), px(y), px(w), px(h)}));
}

d2_s32 d2_renderline(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_width w,
                     d2_u32 flags) {
    Command c = make(Op::Line, {px(w)}, flags);
    c.pts = {px(x1), px(y1), px(x2), px(y2)};
    return record(dev, std::move(c));
}

d2_s32 d2_renderpolyline(d2_device* dev, const d2_point* points, d2_u32 count, d2_width w,
                         d2_u32 flags) {
    if (dev != nullptr && (points == nullptr || count < 2)) {
        return fail(dev, D2_VALUETOOBIG);
    }
    Command c = make(Op::Polyline, {px(w)}, flags);
    if (dev != nullptr) {
        for (d2_u32 i = 0; i < 2 * count; ++i) {
            c.pts.push_back(px(points[i]));
        }
    }
    return record(dev, std::move(c));
}

namespace {

d2_s32 triangles(d2_device* dev, const d2_point* pts, d2_u32 n, const d2_u32* indices, int kind) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (pts == nullptr) {
        return fail(dev, D2_VALUETOOBIG);
    }
    Command c = make(Op::Triangles, {});
    auto vertex = [&](d2_u32 i) {
        const d2_u32 k = indices != nullptr ? indices[i] : i;
        c.pts.push_back(px(pts[2 * k]));
        c.pts.push_back(px(pts[2 * k + 1]));
    };
    for (d2_u32 t = 0; t < n; ++t) {
        if (kind == 0) {  // list
            vertex(3 * t);
            vertex(3 * t + 1);
            vertex(3 * t + 2);
        } else if (kind == 1) {  // fan
            vertex(0);
            vertex(t + 1);
            vertex(t + 2);
        } else {  // strip
            vertex(t);
            vertex(t + 1);
            vertex(t + 2);
        }
    }
    return record(dev, std::move(c));
}

}  // namespace

d2_s32 d2_rendertrilist(d2_device* dev, const d2_point* vertices, const d2_u32* indices, d2_u32 n) {
    return triangles(dev, vertices, n, indices, 0);
}

d2_s32 d2_rendertrifan(d2_device* dev, const d2_point* points, const d2_u32*, d2_u32 n) {
    return triangles(dev, points, n, nullptr, 1);
}

d2_s32 d2_rendertristrip(d2_device* dev, const d2_point* points, const d2_u32*, d2_u32 n) {
    return triangles(dev, points, n, nullptr, 2);
}

d2_s32 d2_rendercircle(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w) {
    return record(dev, make(Op::Circle, {px(x), px(y), px(r), px(w)}));
}

d2_s32 d2_renderwedge(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w, d2_s32 nx1,
                      d2_s32 ny1, d2_s32 nx2, d2_s32 ny2, d2_u32 flags) {
    return record(
        dev, make(Op::Wedge,
                  {px(x), px(y), px(r), px(w), fx16(nx1), fx16(ny1), fx16(nx2), fx16(ny2)}, flags));
}

d2_s32 d2_renderquad(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2,
                     d2_point x3, d2_point y3, d2_point x4, d2_point y4, d2_u32 flags) {
    Command c = make(Op::Quad, {}, flags);
    c.pts = {px(x1), px(y1), px(x2), px(y2), px(x3), px(y3), px(x4), px(y4)};
    return record(dev, std::move(c));
}

// ---------------------------------------------------------------------------------------------
// Blits and textures

namespace {

d2_s32 image(d2_device* dev, Image* out, const void* pixels, d2_s32 pitch, d2_s32 width,
             d2_s32 height, d2_u32 mode) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (mode > d2_mode_argb8888_premultiplied) {
        return fail(dev, D2_INVALIDENUM);
    }
    if (pixels == nullptr || width <= 0 || height <= 0 || pitch < width || width > 4096 ||
        height > 4096) {
        return fail(dev, D2_VALUETOOBIG);
    }
    *out = Image{pixels, pitch, width, height, mode};
    return ok(dev);
}

}  // namespace

d2_s32 d2_setblitsrc(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode) {
    return image(dev, dev == nullptr ? nullptr : &dev->blit, pixels, pitch, width, height, mode);
}

d2_s32 d2_blitcopy(d2_device* dev, d2_s32 srcwidth, d2_s32 srcheight, d2_s32 srcx, d2_s32 srcy,
                   d2_width dstwidth, d2_width dstheight, d2_point dstx, d2_point dsty,
                   d2_u32 flags) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (dev->blit.pixels == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    if (srcx < 0 || srcy < 0 || srcwidth <= 0 || srcheight <= 0 ||
        srcx + srcwidth > dev->blit.width || srcy + srcheight > dev->blit.height) {
        return fail(dev, D2_VALUETOOBIG);
    }
    return record(dev, make(Op::Blit,
                            {double(srcwidth), double(srcheight), double(srcx), double(srcy),
                             px(dstwidth), px(dstheight), px(dstx), px(dsty)},
                            flags));
}

d2_s32 d2_settexture(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode) {
    return image(dev, dev == nullptr ? nullptr : &dev->ctx->texture, pixels, pitch, width, height,
                 mode);
}

d2_s32 d2_settexturemode(d2_device* dev, d2_u32 mode) {
    return withContext(dev, [&](d2_context& c) { c.textureMode = mode; });
}

d2_s32 d2_settextureoperation(d2_device* dev, d2_u32, d2_u32, d2_u32, d2_u32) {
    return withContext(dev, [](d2_context&) {});
}

d2_s32 d2_settexturemapping(d2_device* dev, d2_point x, d2_point y, d2_s32 u0, d2_s32 v0,
                            d2_s32 dxu, d2_s32 dyu, d2_s32 dxv, d2_s32 dyv) {
    return withContext(dev, [&](d2_context& c) {
        c.tx = px(x);
        c.ty = px(y);
        c.tu0 = fx16(u0);
        c.tv0 = fx16(v0);
        c.tdxu = fx16(dxu);
        c.tdyu = fx16(dyu);
        c.tdxv = fx16(dxv);
        c.tdyv = fx16(dyv);
    });
}

// ---------------------------------------------------------------------------------------------
// Render buffers

d2_renderbuffer* d2_getrenderbuffer(d2_device* dev, d2_u32 index) {
    if (dev == nullptr || index > 1 || dev->l1 == nullptr) {
        return nullptr;
    }
    return &dev->buffers[index];
}

d2_s32 d2_selectrenderbuffer(d2_device* dev, d2_renderbuffer* buffer) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (buffer == nullptr || buffer->dev != dev || buffer->address == 0) {
        return fail(dev, D2_INVALIDBUFFER);
    }
    buffer->commands.clear();  // a new recording starts empty
    dev->recording = buffer;
    return ok(dev);
}

d2_s32 d2_executerenderbuffer(d2_device* dev, d2_renderbuffer* buffer, d2_u32) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (buffer == nullptr || buffer->dev != dev || buffer->address == 0 || dev->l1 == nullptr) {
        return fail(dev, D2_INVALIDBUFFER);
    }
    d1_setregister(dev->l1, D1_DAVE2D, GFX_REG_DLISTSTART, buffer->address);
    return ok(dev);
}

d2_u32 d2_commandcount(d2_renderbuffer* buffer) {
    return buffer == nullptr ? 0 : static_cast<d2_u32>(buffer->commands.size());
}
