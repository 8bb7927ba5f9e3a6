// The coverage-mask cache of the graphics driver and the compositing through its masks.
#pragma once

#include <pixman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/gfx/d2_driver_exec_internal.h"
#include "platform/gfx/d2_driver_fast_internal.h"
#include "platform/gfx/d2_driver_internal.h"

namespace d2detail {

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

// Drops the device's cache (with the hardware it was made for).
void freeCoverage(d2_device* dev);

// A filled circle or ring, or a stroked line, in a solid colour, antialiased, laid over a
// 32-bit target.
bool fastCoverage(Executor& ex, const Command& c);

}  // namespace d2detail
