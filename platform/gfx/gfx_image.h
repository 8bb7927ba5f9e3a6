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
