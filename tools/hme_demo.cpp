// hme_demo --model FILE [--out PNG] [--screen NAME]: loads a display model file into the engine
// and writes its default screen (or the named one) as the panel shows it, as a PNG (default
// "hme_demo.png"). The engine's log goes to standard error; a model the loader refuses ends
// with exit status 1.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_screenmgr.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tools/tool_usage.h"

namespace {

void to_stderr(hm_application_t*, int32_t, const char* line, void*) {
    std::fprintf(stderr, "%s\n", line);
}

// The model file loader with the engine's log on standard error from its first message on.
int load_logged(hm_application_t* app, int mode, const char* source) {
    hm_register_log_cb(app, to_stderr, nullptr, nullptr);
    return hm_parser_model_load(app, mode, source);
}

constexpr const char* kUsage = "usage: hme_demo --model FILE [--out PNG] [--screen NAME]\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    const char* model = nullptr;
    const char* out = "hme_demo.png";
    const char* screen_name = nullptr;
    static const option kOptions[] = {{"model", required_argument, nullptr, 'm'},
                                      {"out", required_argument, nullptr, 'o'},
                                      {"screen", required_argument, nullptr, 's'},
                                      {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "m:o:s:", kOptions, nullptr)) != -1) {
        switch (opt) {
            case 'm':
                model = optarg;
                break;
            case 'o':
                out = optarg;
                break;
            case 's':
                screen_name = optarg;
                break;
            default:
                return usage();
        }
    }
    if (!model || optind != argc)
        return usage();

    // A unit root of its own for the panel's kernel objects.
    char root[] = "/tmp/hme_demo_XXXXXX";
    if (!mkdtemp(root) || !unitRootPrepare((std::string(root) + "/unit").c_str())) {
        std::fprintf(stderr, "hme_demo: cannot prepare a unit root\n");
        return 1;
    }
    int status = 1;
    // The engine's own managers (file IO over the drive map, resources), the display's render
    // manager and the engine's screen manager.
    hm_manager_factories_t f = dave2d_manager_factories(hm_application_get_manager_factories());
    hm_application_set_manager_factories(&f);
    hm_modelmgr_set_loader(load_logged);
    hm_application_t* app = hm_application_create_args(model, 0, nullptr, 0);
    hm_modelmgr_set_loader(nullptr);
    hm_application_set_manager_factories(nullptr);
    auto* rm = app ? dynamic_cast<dave2d_rendermgr_t*>(app->managers->render) : nullptr;
    if (!app) {
        std::fprintf(stderr, "hme_demo: the model [%s] was not loaded\n", model);
    } else if (!rm || rm->display_init(SCRN_W, SCRN_H, 0, 0) != 0) {
        std::fprintf(stderr, "hme_demo: the panel cannot be opened\n");
    } else {
        const char* name = screen_name ? screen_name : app->default_screen;
        hm_screen_t* s = name ? hm_application_find_screen(app, name) : nullptr;
        if (!s) {
            std::fprintf(stderr, "hme_demo: no screen [%s]\n", name ? name : "(default)");
        } else if (hm_screen_attach(rm, s) != 0 || hm_screen_render_frame(rm, s, 2) < 0) {
            std::fprintf(stderr, "hme_demo: the screen [%s] cannot be drawn\n", name);
        } else if (std::vector<uint32_t> panel;
                   !gfxScreenPanel(&panel) ||
                   !gfxWritePng(out, panel.data(), SCRN_W, SCRN_H, SCRN_W, true)) {
            std::fprintf(stderr, "hme_demo: cannot write %s\n", out);
        } else {
            if (std::all_of(panel.begin(), panel.end(),
                            [&](uint32_t p) { return p == panel[0]; })) {
                // A model can be valid and still draw nothing: say so rather than hand back an
                // empty picture silently.
                std::fprintf(stderr,
                             "hme_demo: the screen [%s] shows nothing but one colour: none of "
                             "its controls draws (no render extensions, or no data to show)\n",
                             name);
            }
            status = 0;
        }
        if (s)
            hm_screen_detach(rm, s);
    }
    hm_application_free(app);
    semUnlink("/SemDispSync");
    msgQUnlink("/IsrQ_Dave2D");
    shmUnlinkUnit(GFX_PANEL_SHM);
    unitRootCleanup(std::string(root) + "/unit");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
