// Image front over stb_image.
#include "platform/gfx/gfx_image.h"

#include <stb/stb_image.h>

#include <limits>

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
        out->pixels[i] = uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        out->translucent = out->translucent || p[3] != 255;
    }
    stbi_image_free(rgba);
    return true;
}
