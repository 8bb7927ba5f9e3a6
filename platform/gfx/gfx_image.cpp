// Image front over stb_image.
#include "platform/gfx/gfx_image.h"

#include <stb/stb_image.h>

#include <limits>
#include <utility>

// Decodes image files into straight-alpha ARGB words, premultiplies such words, and cuts the guide
// border off nine-patch images. Each step takes plain pixel arrays and keeps no state between
// calls. A nine-patch is loaded first and then split, since the split reads its marks from the
// border pixels of the loaded image.
bool gfxImageLoad(const uint8_t* data, size_t length, GfxImage* out) {
    if (data == nullptr || out == nullptr || length == 0 ||
        length > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    int w = 0, h = 0, channels = 0;
    // four channels asked for: grey, grey+alpha and RGB files come out as RGBA
    unsigned char* rgba =
        stbi_load_from_memory(data, static_cast<int>(length), &w, &h, &channels, 4);
    if (rgba == nullptr) {
        return false;
    }
    out->width = w;
    out->height = h;
    out->pixels.resize(static_cast<size_t>(w) * h);
    out->translucent = false;
    for (size_t i = 0; i < out->pixels.size(); ++i) {
        const unsigned char* p = rgba + 4 * i;
        // The decoder gives bytes in the order R, G, B, A; 10 20 30 FF (hex) becomes 0xFF102030.
        out->pixels[i] = uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        out->translucent = out->translucent || p[3] != 255;
    }
    stbi_image_free(rgba);
    return true;
}

void gfxPremultiply(const uint32_t* src, int width, int height, int pitch, uint32_t* dst) {
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = src + static_cast<size_t>(y) * pitch;
        uint32_t* out = dst + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const uint32_t p = row[x];
            const uint32_t a = p >> 24;
            if (a == 255) {
                out[x] = p;  // opaque: nothing to scale
                continue;
            }
            // Adding 127 rounds to the nearest: c = 200 with a = 128 gives 25727 / 255 = 100.
            auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
            out[x] =
                a << 24 | mul((p >> 16) & 0xFF) << 16 | mul((p >> 8) & 0xFF) << 8 | mul(p & 0xFF);
        }
    }
}

namespace {

// The one run of marks among count border pixels (every step-th from first); the content starts
// at index 1 and ends at count - 2. False unless there is exactly one run and it lies inside.
bool guideRun(const uint32_t* first, size_t step, int count, int32_t* start, int32_t* length) {
    int runStart = -1, runEnd = -1, runs = 0;
    for (int i = 0; i < count; ++i) {
        // Only fully opaque black counts as a mark; a dark or translucent pixel ends the run.
        const bool mark = first[static_cast<size_t>(i) * step] == 0xFF000000u;
        const bool prev = i > 0 && first[static_cast<size_t>(i - 1) * step] == 0xFF000000u;
        if (mark && !prev) {
            ++runs;
            runStart = i;
        }
        if (mark) {
            runEnd = i;
        }
    }
    // The outputs are written only on success, so a rejected guide keeps the zeros of its
    // GfxNinePatch. With count = 10, marks at 3 to 5 give start 2 and length 3.
    if (runs != 1 || runStart < 1 || runEnd > count - 2) {
        return false;
    }
    *start = runStart - 1;  // in content pixels
    *length = runEnd - runStart + 1;
    return true;
}

}  // namespace

bool gfxNinePatchSplit(GfxImage* img, GfxNinePatch* out) {
    // Three pixels a side is the least that leaves one content pixel inside the border.
    if (img == nullptr || out == nullptr || img->width < 3 || img->height < 3) {
        return false;
    }
    const int w = img->width, h = img->height;
    GfxNinePatch g;
    if (guideRun(img->pixels.data(), 1, w, &g.left, &g.width)) {
        g.present |= GFX_NINE_H;
    }
    // A step of w walks down the left column, where the top row needed a step of 1.
    if (guideRun(img->pixels.data(), static_cast<size_t>(w), h, &g.top, &g.height)) {
        g.present |= GFX_NINE_V;
    }
    std::vector<uint32_t> content(static_cast<size_t>(w - 2) * (h - 2));
    // Found anew from the content alone, because transparent border pixels may have set the loaded
    // image's flag.
    bool translucent = false;
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            const uint32_t p = img->pixels[static_cast<size_t>(y) * w + x];
            content[static_cast<size_t>(y - 1) * (w - 2) + (x - 1)] = p;
            translucent = translucent || (p >> 24) != 0xFF;
        }
    }
    img->pixels = std::move(content);
    img->width = w - 2;
    img->height = h - 2;
    img->translucent = translucent;
    *out = g;
    return true;
}
