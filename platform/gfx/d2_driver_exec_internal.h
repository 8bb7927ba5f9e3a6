// The executor of the graphics driver: runs recorded commands through cairo into target memory.
#pragma once

#include <cairo.h>
#include <pixman.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gfx/d2_driver_internal.h"
#include "platform/gfx/gfx_screen.h"

namespace d2detail {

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

class Source;

class Executor {
  public:
    explicit Executor(CoverageCache* coverage = nullptr);
    ~Executor();

    // A command draws into this memory: a source made from it earlier in this list is stale
    // (an off-screen surface drawn, blitted, then drawn again).
    void drawingInto(const void* address);

    // A blit reads this memory: what earlier commands drew into it must be there.
    void readingFrom(const void* address);

    cairo_t* contextFor(const Target& t) { return surfaceFor(t).cr; }

    // Tells the screen where this execution drew, so that its flush copies no more than that.
    void reportDrawn() const;

    // The target's drawing surface (32-bit premultiplied, an RGB 565 target's ARGB copy).
    Surface& surfaceFor(const Target& t);

    // The source of a blit; the last one is kept, since blits of one image follow each other.
    const Source& sourceFor(const Image& img, bool useAlpha);

    // An opaque colour for the compositor; the last one is kept (the glyphs of a text).
    pixman_image_t* solid(uint32_t rgb);
    std::vector<uint8_t>& rows() { return rows_; }  // room for coverage rows on whole words
    CoverageCache* coverage() const { return coverage_; }

  private:
    CoverageCache* coverage_;
    pixman_image_t* solid_ = nullptr;
    uint32_t solidRgb_ = 0;
    std::vector<uint8_t> rows_;
    std::vector<Surface> surfaces_;
    std::unique_ptr<Source> source_;
    Image sourceImage_;
    bool sourceAlpha_ = false;
};

// The shape of a command as a path (the shapes drawn by filling).
void shapePath(cairo_t* cr, const Command& c);

// The path of a line command with its stroke's width, caps and joins; false when it has none.
bool linePath(cairo_t* cr, const Command& c);

bool copying(const Command& c);

// The drawing state of a command: its clip, antialiasing and operator (saved, to be restored).
void begin(cairo_t* cr, const Command& c);

// Runs the commands of a render buffer (the core's display-list entry; context: the buffer).
void runBuffer(void* context);

}  // namespace d2detail
