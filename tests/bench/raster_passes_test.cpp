// The benchmarks' matching of the 1 ms raster's passes with the base ticks that released them,
// on records made by hand: every recorded tick gets its latency from the pass that served it,
// and a pass that has no tick is still told apart.
#include "bench/raster_passes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kMs = 1000000, kUs = 1000;

// A record of ticks due every millisecond from 1 ms on, each given 5 us late and none merged,
// and the passes at the given times.
void recordOf(size_t ticks, const std::vector<int64_t>& passes) {
    raster_passes::reset(1);
    raster_passes::Record& r = raster_passes::record();
    for (size_t k = 0; k < ticks; ++k) {
        const int64_t due = static_cast<int64_t>(k + 1) * kMs;
        r.ticks[k] = {due, due + 5 * kUs, false};
    }
    r.tickN = ticks;
    for (size_t j = 0; j < passes.size(); ++j)
        r.body[j] = passes[j];
    r.bodyN = passes.size();
}

// Passes 50 us after ticks from..to-1.
std::vector<int64_t> onTime(size_t from, size_t to) {
    std::vector<int64_t> p;
    for (size_t k = from; k < to; ++k)
        p.push_back(static_cast<int64_t>(k + 1) * kMs + 50 * kUs);
    return p;
}

TEST(RasterPasses, EveryTickMatchedWithItsPass) {
    constexpr size_t kTicks = 20;
    // The raster's thread runs for the first time 3 ms late: the passes of the first ticks come
    // one straight after the other, then each 50 us after its tick.
    std::vector<int64_t> passes = {4 * kMs, 4 * kMs + 400, 4 * kMs + 800, 4 * kMs + 1200};
    const std::vector<int64_t> rest = onTime(4, kTicks);
    passes.insert(passes.end(), rest.begin(), rest.end());
    recordOf(kTicks, passes);
    const std::vector<raster_passes::Sample> all = raster_passes::samples();
    ASSERT_EQ(all.size(), kTicks);
    EXPECT_NEAR(all[0].us, 3000.0, 0.001);
    EXPECT_NEAR(all[3].us, 1.2, 0.001);
    raster_passes::Stats giver;
    const raster_passes::Stats s = raster_passes::statsOf(all, 0, INT64_MAX, &giver);
    EXPECT_EQ(s.early, 0u);
    EXPECT_EQ(s.misses, 0u);
    EXPECT_DOUBLE_EQ(s.p50, 50.0);
    EXPECT_DOUBLE_EQ(giver.p50, 5.0);
}

// A pass that no recorded tick released leaves later passes before the ticks they are matched
// with: the figures are told to be untrustworthy. The notifier's first take finds a tick given
// before the record began when the record starts too late (a pass before the first tick, or one
// just before the first tick's pass); a pass without a tick in the middle of the run.
TEST(RasterPasses, PassWithoutItsTickIsTold) {
    struct Case {
        const char* what;
        size_t at;      // inserted before the pass of this tick
        int64_t extra;  // the pass without a tick
    };
    const Case cases[] = {
        {"before the first tick", 0, kMs - 100 * kUs},
        {"after the first tick, before its pass", 0, kMs + 40 * kUs},
        {"in the run", 10, 10 * kMs + 150 * kUs},
    };
    for (const Case& c : cases) {
        std::vector<int64_t> passes = onTime(0, c.at);
        passes.push_back(c.extra);
        const std::vector<int64_t> rest = onTime(c.at, 20);
        passes.insert(passes.end(), rest.begin(), rest.end());
        recordOf(20, passes);
        raster_passes::Stats giver;
        EXPECT_GT(raster_passes::rasterStats(&giver).early, 0u) << c.what;
    }
}

}  // namespace
