// screenshot [-r ROOT] OUT.png: writes what the panel of a running unit shows as a PNG
// (867 x 480): always the last finished frame.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"

int main(int argc, char** argv) {
    const char* root = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "r:")) != -1) {
        if (opt == 'r') {
            root = optarg;
        } else {
            std::fprintf(stderr, "usage: screenshot [-r ROOT] OUT.png\n");
            return 2;
        }
    }
    if (optind + 1 != argc) {
        std::fprintf(stderr, "usage: screenshot [-r ROOT] OUT.png\n");
        return 2;
    }
    if (!unitRootAttach(root, "screenshot")) {
        return 1;
    }
    std::vector<uint32_t> panel;
    if (!gfxScreenUnitPanel(&panel)) {
        std::fprintf(stderr, "screenshot: the unit has no panel\n");
        return 1;
    }
    if (!gfxWritePng(argv[optind], panel.data(), GFX_SCREEN_W, GFX_SCREEN_H, GFX_SCREEN_W, true)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", argv[optind]);
        return 1;
    }
    return 0;
}
