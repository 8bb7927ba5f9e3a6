// screenshot [-r ROOT] OUT.png: writes what the panel of a running unit shows as a PNG
// (867 x 480): always the last finished frame.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "tools/tool_usage.h"

namespace {
constexpr const char* kUsage = "usage: screenshot [-r ROOT] OUT.png\n";
}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    const char* root = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "r:")) != -1) {
        if (opt == 'r') {
            root = optarg;
        } else {
            return tool_usage::show(kUsage, false);
        }
    }
    if (optind + 1 != argc) {
        return tool_usage::show(kUsage, false);
    }
    if (!unitRootAttach(root, "screenshot")) {
        return 1;
    }
    std::vector<uint32_t> panel;
    if (!gfxScreenUnitPanel(&panel)) {
        // The panel goes with the unit's process (or a test's in-process unit).
        if (!tool_usage::noUnitRunning("screenshot", unitRoot())) {
            std::fprintf(stderr, "screenshot: the unit has no panel\n");
        }
        return 1;
    }
    if (!gfxWritePng(argv[optind], panel.data(), GFX_SCREEN_W, GFX_SCREEN_H, GFX_SCREEN_W, true)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", argv[optind]);
        return 1;
    }
    return 0;
}
