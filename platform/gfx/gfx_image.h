// Image front: PNG, JPEG and the other formats stb_image reads, as 32-bit ARGB pixels (straight
// alpha, alpha in the top byte), whatever the file's channel count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct GfxImage {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // width x height
    bool translucent = false;      // some pixel is not fully opaque
};

// False (image untouched) when the data is no image the loader reads.
bool gfxImageLoad(const uint8_t* data, size_t length, GfxImage* out);

// Straight-alpha ARGB pixels (width x height, source line pitch in pixels) as premultiplied ARGB,
// each colour rounded to the nearest of c * a / 255, into dst (pitch = width).
void gfxPremultiply(const uint32_t* src, int width, int height, int pitch, uint32_t* dst);

// What a blit of a whole premultiplied image (width x height) scaled to dw x dh at the whole
// pixel (dx, dy) leaves in an empty target of targetW x targetH under the clip (inclusive x1, y1,
// x2, y2), filtered as the core filters images: the premultiplied pixels of the part inside the
// clip, at (x, y) of the target. Blitting them unscaled there under the same clip draws the
// same picture as the scaled blit (the samples depend on the place and on the clip). Empty
// (w = 0) when nothing lies inside the clip; false for an empty or too large blit.
struct GfxScaled {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<uint32_t> pixels;
};
bool gfxScaleBlit(const uint32_t* src, int width, int height, int dx, int dy, int dw, int dh,
                  const int clip[4], int targetW, int targetH, GfxScaled* out);

// Nine-patch guides. A nine-patch file carries them in a one-pixel border: opaque black pixels in
// the top row mark the stretchable columns, in the left column the stretchable rows.
struct GfxNinePatch {
    uint32_t present = 0;  // bit 0: horizontal guide (left, width); bit 1: vertical (top, height)
    int32_t left = 0, width = 0, top = 0, height = 0;
};
inline constexpr uint32_t GFX_NINE_H = 1, GFX_NINE_V = 2;
// Strips the border off img and reads the guides into out. False (img untouched) when the image is
// too small to have a border. A guide that is not one run of marks inside the image's content
// (none, gaps, or reaching into the border's corners) is left out, so that the image is drawn
// plainly.
bool gfxNinePatchSplit(GfxImage* img, GfxNinePatch* out);
