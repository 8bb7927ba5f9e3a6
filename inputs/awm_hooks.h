// What the inputs need of the computed channels: the soft scheduler runs their rasters, the
// pull-up diagnosis lets them set up their hardware inputs again. A null entry: the computed
// channels are not in the build and nothing runs there.
#pragma once

#include <cstdint>

struct AwmHooks {
    void (*awm_sched_call)(uint32_t raster, uint32_t timestamp) = nullptr;
    void (*awm_man_adjust)() = nullptr;
    void (*awm_man_hwt_ini)() = nullptr;
};

void awm_setHooks(const AwmHooks& hooks);
[[nodiscard]] const AwmHooks& awm_hooks();
