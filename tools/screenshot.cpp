// screenshot [-r ROOT] OUT.png: writes the current framebuffer of a running unit as a PNG
// (867 x 480, as the panel shows it).
#include <unistd.h>

#include <cstdio>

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
    const uint32_t* fb = gfxScreenAttach();
    if (fb == nullptr) {
        std::fprintf(stderr, "screenshot: the unit has no framebuffer\n");
        return 1;
    }
    if (!gfxWritePng(argv[optind], fb, GFX_SCREEN_W, GFX_SCREEN_H, GFX_SCREEN_PITCH, true)) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", argv[optind]);
        return 1;
    }
    return 0;
}
