// The display's render manager "dave2d": records the engine's drawing into display lists of the
// graphics core, executes one frame's list at the frame end, waits for the core and gives
// "/SemDispSync" to pace the display task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "hmi/hm_freetype.h"
#include "hmi/hm_managers.h"
#include "hmi/model/hm_rect.h"
#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_image.h"

class dave2d_rendermgr_t : public hm_rendermgr_t {
  public:
    // The glyph renderer made by display_init goes with the manager.
    ~dave2d_rendermgr_t() override {
        if (ft_ != nullptr)
            hmfreetype_fini(ft_);
    }
    int init(hm_application_t* app, const char* options) override;
    void fini() override;

    int display_init(int width, int height, int a, int b);
    // One layer of the panel's size, whatever display_init was given.
    int display_get_info(int32_t info[7]) override {
        const int32_t panel[7] = {1, 867, 480, 867, 480, 0, 0};
        std::copy(panel, panel + 7, info);
        return 0;
    }
    int display_start() override;
    int display_update() override;
    void add_clip(const hm_rect_t* rect) override;
    void remove_clip() override;
    // The clip relative to the current translation; 1 (out untouched) when no clip is set.
    int get_clip(hm_rect_t* out) const override;
    void set_translation(int x, int y) override;
    void get_translation(int* x, int* y) const override {
        *x = tx_;
        *y = ty_;
    }
    void set_alpha(uint8_t alpha) override { alpha_ = alpha; }
    void set_line_width(uint32_t w) override { lineWidth_ = w; }
    int draw_fill(const hm_rect_t* rect, uint32_t colour) override;
    int draw_rect(const hm_rect_t* rect, uint32_t colour) override;
    int clear(const hm_rect_t* rect) override;
    bool has_clear() const override { return true; }

    d2_device* device() const { return device_; }

    // Fonts and text. The font file comes from the caller (held as long as the font).
    struct font_t {
        hm_ft_font* ft;
        uint32_t size;
        int32_t lineHeight;
    };
    font_t* font_create_mem(const uint8_t* data, uint32_t length, const char* name,
                            const hm_font_style_t* options);
    int font_free(font_t* font);
    // The host file of a font the engine names (through the resource manager's resolution).
    std::string font_file(const char* name) const;
    void* font_open(const uint8_t* data, uint32_t length, const char* name,
                    const hm_font_style_t* style) override {
        return font_create_mem(data, length, name, style);
    }
    void font_close(void* font) override { font_free(static_cast<font_t*>(font)); }
    int font_line_height(const void* font) const override {
        return static_cast<const font_t*>(font)->lineHeight;
    }
    int extent_text(const char* text, int length, const hm_font_style_t* style,
                    int16_t extent[2]) override;
    int draw_text(int x, int y, const char* text, int length,
                  const hm_font_style_t* style) override;
    void set_rotation(float degrees) override { rotation_ = degrees; }
    void set_rotation_centre(float x, float y) override {
        rotCx_ = x;
        rotCy_ = y;
    }

    // Paths: float points (x, y pairs) and their 1/16-pixel copy, kept in step.
    // Kinds: 0 open polyline, 1 closed polyline, 2 to 5 polygon; flags 2 filled, 4 outlined.
    struct path_t : hm_path_t {
        path_t(int k, uint32_t f, std::vector<float> p) : kind(k), flags(f), points(std::move(p)) {}
        int kind;
        uint32_t flags;
        std::vector<float> points;
        std::vector<d2_point> fixed;
    };
    path_t* path_create(int kind, const float* points, uint32_t count, uint32_t flags) override;
    int path_free(hm_path_t* path) override;
    int draw_path(hm_path_t* path, uint32_t colour, uint32_t colour2) override;
    int draw_circle(uint8_t alpha, int instW, int instH, const hm_rect_t* rect, uint32_t colour,
                    uint32_t flags, float start, float end, uint32_t lineWidth,
                    hm_path_t** cache) override;

    // Images: decoded once into ARGB pixels the core blits directly.
    struct image_t {
        GfxImage img;
        uint16_t dispW, dispH;   // display size; 0 draws the image's own size
        GfxNinePatch ninePatch;  // the loader's auxiliary data for nine-patch files
        // The stored pixels in video memory, where they count towards the memory in use.
        void* vidmem = nullptr;
        uint32_t vidBytes = 0;
        // The pixels premultiplied, as the core blends them: made on the first draw and kept,
        // since an image's pixels never change after it was made.
        std::vector<uint32_t> premultiplied;
        const uint32_t* blitPixels();
        // The image drawn scaled at a place under a clip (a dial background, a sprite fitted to
        // its controls), kept per place, size, clip and target: drawn again the same way it is
        // copied instead of scaled anew. Parts are kept until kScaledMax of them or
        // kScaledPixels pixels in all are held; places and clips seen after that (an image moved
        // or clipped anew in every frame) are scaled by the core in each draw (null).
        struct scaled_t {
            int key[9];
            GfxScaled part;
        };
        static constexpr size_t kScaledMax = 64, kScaledPixels = size_t{2} << 20;
        std::vector<scaled_t> scaled;
        uint32_t scaledHits = 0, scaledMisses = 0;
        const GfxScaled* scaledPart(const int key[9]);
    };
    // A nine-patch file (ninePatch true) loses its guide border and keeps the guides it had.
    image_t* image_create_mem(const uint8_t* data, size_t length, bool ninePatch = false);
    void image_free(image_t* image);
    // The centre is not given when both values are 9876543.0.
    int draw_image(image_t* image, float x, float y, int boxW, int boxH, float cx, float cy);
    // The screen rectangle that draw_image (no centre) fills with the image's own opaque pixels
    // whatever lay beneath, before the clip: an opaque image at full alpha, unturned, at a
    // whole-pixel place, cut to its box; false for any other drawing.
    bool image_cover(const image_t* image, float x, float y, int boxW, int boxH,
                     hm_rect_t* cover) const;
    void* image_open(const uint8_t* data, size_t length) override {
        return image_create_mem(data, length);
    }
    void image_close(void* image) override { image_free(static_cast<image_t*>(image)); }
    void* image_open_ninepatch(const uint8_t* data, size_t length) override {
        return image_create_mem(data, length, true);
    }
    uint32_t image_ninepatch(const void* image, int32_t guides[4]) const override {
        const GfxNinePatch& n = static_cast<const image_t*>(image)->ninePatch;
        guides[0] = n.left;
        guides[1] = n.width;
        guides[2] = n.top;
        guides[3] = n.height;
        return n.present;
    }
    int image_blit(void* image, int sx, int sy, int sw, int sh, float dx, float dy, int dw,
                   int dh) override;
    int image_size(const void* image, int* w, int* h) const override {
        *w = static_cast<const image_t*>(image)->img.width;
        *h = static_cast<const image_t*>(image)->img.height;
        return 0;
    }
    void image_set_display_size(void* image, int w, int h) override {
        static_cast<image_t*>(image)->dispW = static_cast<uint16_t>(w);
        static_cast<image_t*>(image)->dispH = static_cast<uint16_t>(h);
    }
    int image_draw(void* image, float x, float y, int w, int h, float cx, float cy) override {
        return draw_image(static_cast<image_t*>(image), x, y, w, h, cx, cy);
    }

    // Off-screen surfaces in video memory (or over the caller's pixels, flag 16).
    struct surface_t : hm_surface_t {
        void* pixels;
        uint32_t width, height, bpp, pitch, flags, colour, format;
        bool premultiplied;  // 32-bit pixels as the core draws them (not the caller's own)
    };
    static constexpr uint32_t SURFACE_FOREIGN = 16;
    surface_t* surface_create(uint32_t format, int width, int height, uint32_t colour,
                              uint32_t flags) override;
    surface_t* surface_create_from(void* pixels, int width, int height, int pitch,
                                   uint32_t format) override;
    int surface_free(hm_surface_t* surface) override;
    int draw_begin(hm_surface_t* target) override;
    int draw_end() override;
    int draw_blit(hm_surface_t* surface, const hm_rect_t* src, hm_surface_t* target,
                  const hm_rect_t* dst) override;
    // Video memory this manager holds for surfaces and images, in bytes.
    uint32_t surface_memory() const { return surfaceMem_; }

    struct glyph_stats_t {
        uint32_t entries, hits, misses, evictions;
    };
    glyph_stats_t glyph_stats() const;

  private:
    struct glyph_entry {
        hm_ft_font* font;
        uint32_t size;
        uint32_t key;
        int width, height;
        uint8_t* memory;
        bool used;
    };
    static int draw_glyph(void* rm, const hm_ft_glyph* glyph, const uint8_t* buffer, int x, int y,
                          int pitch, int width, int rows, const hm_font_style_t* style,
                          void* value);
    int draw_polyline(const path_t& p, const std::vector<d2_point>& fixed, uint32_t colour);
    static int fill_cb(void* rm, int x1, int y1, int x2, int y2, uint32_t colour);
    void purge_glyphs();

    hm_ft_context* ft_ = nullptr;
    std::list<glyph_entry> glyphs_;
    bool textDrawn_ = false;
    uint32_t hits_ = 0, misses_ = 0, evictions_ = 0;

    friend int dave2d_draw_circle_center_radius(dave2d_rendermgr_t*, float, float, float, uint32_t,
                                                uint32_t, float, float, uint32_t);
    friend int dave2d_draw_lines(dave2d_rendermgr_t*, const float*, uint32_t, float, uint32_t,
                                 uint32_t);
    friend int dave2d_draw_circle(dave2d_rendermgr_t*, uint8_t, int, int, const hm_rect_t*,
                                  uint32_t, uint32_t, float, float, uint32_t, path_t**);
    // Points the core at the surface drawn into (null: the screen); 0 or the driver's error.
    d2_s32 select_target(const surface_t* target);
    surface_t* target_ = nullptr;  // drawing goes here between draw_begin and draw_end
    uint32_t surfaceMem_ = 0;
    d2_device* device_ = nullptr;
    d1_device* l1_ = nullptr;
    d2_context* context_ = nullptr;
    d2_renderbuffer* slots_[2] = {nullptr, nullptr};  // recording, executing
    bool recording_ = false;                          // slots_[0] is the device's recording buffer
    hm_rect_t clip_{0, 0, 0, 0};
    bool clipActive_ = false;
    int tx_ = 0, ty_ = 0;
    uint8_t alpha_ = 255;
    float rotation_ = 0;
    float rotCx_ = 0, rotCy_ = 0;
    uint32_t lineWidth_ = 1;
};

hm_rendermgr_t* hm_rendermgr_create();
// The engine's factories with the display's render manager and the engine's screen manager in
// their slots (the rest as given): what the display hands to hm_application_set_manager_factories.
hm_manager_factories_t dave2d_manager_factories(const hm_manager_factories_t& base);

inline constexpr float DAVE2D_NO_CENTRE = 9876543.0f;
inline constexpr uint32_t DAVE2D_CIRCLE_RING = 4;  // flags: the line width counts
// A circle, ring or wedge between two angles (degrees) about a centre, without translation.
int dave2d_draw_circle_center_radius(dave2d_rendermgr_t* rm, float cx, float cy, float radius,
                                     uint32_t colour, uint32_t flags, float start, float end,
                                     uint32_t lineWidth);
// count separate segments, segment i from point 2i to point 2i + 1, moved by the translation.
int dave2d_draw_lines(dave2d_rendermgr_t* rm, const float* points, uint32_t count, float width,
                      uint32_t colour, uint32_t alpha);
// The circle inscribed in the rectangle; a rectangle that is not square is drawn as an ellipse
// whose path is built once into *pathCache and only moved afterwards (a caller that changes size,
// angles or flags frees and clears its cache). alpha and the instance size (instW, instH; -1 takes
// the rectangle's) come from the caller's render-extension instance.
int dave2d_draw_circle(dave2d_rendermgr_t* rm, uint8_t alpha, int instW, int instH,
                       const hm_rect_t* rect, uint32_t colour, uint32_t flags, float start,
                       float end, uint32_t lineWidth, dave2d_rendermgr_t::path_t** pathCache);
// Ear-clipping triangulation of a simple polygon of count float points into out (6 floats per
// triangle, room for 3 * (count - 2) vertices); the number of vertices written.
uint32_t swr_triangulate(const float* points, uint32_t count, float* out);

// Frames whose display list is not executed (the boot logo drawn inside the engine's frame).
void dave2d_skipframe(uint32_t count);
// The monitoring times of the last finished frame (µs) and the frame count; any out may be null.
void dave2d_getMonitorTimes(uint32_t* prep, uint32_t* renderStart, uint32_t* renderFinish,
                            uint32_t* count);
// Video memory in use, in bytes.
uint32_t dave2d_getMonitorMem();
// The longest wait for the core at a frame end (ms): a frame the core never finishes is logged
// and given up instead of stopping the display for good.
inline constexpr int DAVE2D_FRAME_WAIT_MS = 1000;
