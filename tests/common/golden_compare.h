// Golden pictures of the tests: where a folder's goldens and drawn pictures lie, whether this run
// writes them (GFX_UPDATE_GOLDEN=1), and the count of pixels that differ from one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// True when the run writes the golden pictures instead of only comparing with them.
inline bool goldenUpdating() {
    const char* u = std::getenv("GFX_UPDATE_GOLDEN");
    return u != nullptr && std::string(u) == "1";
}

// tests/<folder>/golden/<name>.png of the source tree.
inline std::string goldenFile(const char* folder, const std::string& name) {
    return std::string(DL_SOURCE_DIR) + "/tests/" + folder + "/golden/" + name + ".png";
}

// tests/<folder>/<name>.actual.png of the build tree: the drawn picture of a mismatch.
inline std::string goldenActualFile(const char* folder, const std::string& name) {
    return std::string(DL_BINARY_DIR) + "/tests/" + folder + "/" + name + ".actual.png";
}

// How far a drawn pixel may stray from the golden one.
enum class GoldenTolerance {
    Exact,  // pixel for pixel (whole-pixel boxes and glyph blits)
    // up to 8 per channel on anti-aliased edges (a golden pixel that differs from one of its
    // four neighbours), which may fall a step apart between compilers
    Edges,
};

// The pixels of the w x h picture fb (pitch pixels a row) that differ from the golden want
// (want_w pixels a row, at least w x h).
inline int goldenDiff(const std::vector<uint32_t>& want, int want_w, const uint32_t* fb, int pitch,
                      int w, int h, GoldenTolerance tolerance) {
    int bad = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t g = want[static_cast<size_t>(y) * want_w + x];
            const uint32_t got = fb[static_cast<size_t>(y) * pitch + x];
            if (g == got) {
                continue;
            }
            if (tolerance == GoldenTolerance::Exact) {
                ++bad;
                continue;
            }
            bool edge = false;
            const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
            for (int i = 0; i < 4; ++i) {
                const int nx = x + dx[i], ny = y + dy[i];
                if (nx >= 0 && ny >= 0 && nx < w && ny < h &&
                    want[static_cast<size_t>(ny) * want_w + nx] != g) {
                    edge = true;
                }
            }
            int worst = 0;
            for (int sh = 0; sh < 32; sh += 8) {
                worst = std::max(worst, std::abs(static_cast<int>((g >> sh) & 0xFF) -
                                                 static_cast<int>((got >> sh) & 0xFF)));
            }
            if (!edge || worst > 8) {
                ++bad;
            }
        }
    }
    return bad;
}
