// A screen of 200 controls (80 fills, 60 texts, 60 images) at 867 x 480 drawn by the engine's
// render pass through the display's render manager (the display list executed and awaited at
// each frame end): redrawn fully, with one control made dirty by a variable, and one frame of a
// fade composed of two full-screen surfaces, beside a plain copy of the framebuffer (the floor)
// and beside cairo drawing the same page (the same fills, texts in the same font and size, the
// same sprite at each image place) into an image surface of the same size, in the same program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cairo.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_main.h"
#include "bench/cairo_font.h"
#include "bench/framebuffer_floor.h"
#include "display/dave2d_rendermgr.h"
#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"

namespace {

constexpr const char* kFont = "/romfs/fonts/DejaVuSans.ttf";
// The sprite on the unit's drive (a model reads only the unit's drives and its own bundle).
constexpr const char* kSprite = "c:/bench/sprite.png";

hm_screen_t* g_screen = nullptr;

void ext(hm_control_t* c, const char* name,
         const std::vector<std::pair<const char*, std::string>>& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args)
        hm_arg_map_set(map, k, strdup(v.c_str()));
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

int build(hm_application_t* app, int, const char*) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* l = hm_layer_create("L", app);
    hm_layer_set_clearcolor(l, 0xFF101418);
    const std::string sprite = kSprite;
    for (int i = 0; i < 200; ++i) {
        const int x = (i % 20) * 43, y = (i / 20) * 48;
        const std::string name = "c" + std::to_string(i);
        hm_control_t* c = hm_control_create(name.c_str(), l, HM_OBJ_CONTROL);
        hm_control_set_size(c, 42, 46);
        hm_control_set_pos(c, x, y);
        if (i % 10 < 4) {
            ext(c, "fill", {{"color", i == 0 ? "${app:hot}" : "0xFF2060A0"}});
        } else if (i % 10 < 7) {
            ext(c, "text",
                {{"text", "T" + std::to_string(i)},
                 {"font", kFont},
                 {"size", "14"},
                 {"color", "0xFFF0F0F0"}});
        } else {
            ext(c, "image", {{"name", sprite}, {"scale", "1"}});
        }
        hm_layer_add_control(l, c);
    }
    hm_application_add_layer(app, l);
    g_screen = hm_screen_create("S", app, 1);
    hm_screen_add_instance(g_screen, hm_layer_instance_create(l, g_screen, 0, 0));
    hm_application_add_screen(app, g_screen);
    return 0;
}

struct Engine : BenchEngine {
    Engine() {
        const auto copySprite = [] {
            const std::filesystem::path sprite = driveResolve(kSprite);
            std::error_code ec;
            std::filesystem::create_directories(sprite.parent_path(), ec);
            std::filesystem::copy_file(
                std::string(DL_BENCH_SOURCE_DIR) + "/tests/display/data/sprite.png", sprite,
                std::filesystem::copy_options::overwrite_existing, ec);
            if (ec)
                return false;
            if (getenv("SCREEN_BENCH_LOG"))
                hme_engine_verbosity().store(5);
            return true;
        };
        if (!create("screen_bench", copySprite, build))
            return;
        set_hot(0xFF2060A0);
        if (!attach(g_screen))
            return;
        // The page is drawn with its font and image loaded (one of each, shared).
        hm_screen_render_frame(rm, g_screen, HM_RENDER_ALL);
        const auto none = [](hm_resourcemgr_t*, const char*, uint32_t, void*) {};
        if (app->managers->resource->walk_pool("font", none, nullptr) != 1 ||
            app->managers->resource->walk_pool("image", none, nullptr) != 1)
            rm = nullptr;
    }
    void set_hot(uint32_t colour) { set("hot", "4u1", colour); }
};

Engine& engine() {
    static Engine e;
    return e;
}

void BM_FullRedraw(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    e.set_hot(0xFF20A060);
    for (auto _ : state)
        hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL);
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);

void BM_OneDirtyControl(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL);
    // A new colour every time, also across the runs the library makes of this function.
    static uint32_t colour = 0;
    for (auto _ : state) {
        e.set_hot((++colour & 0xFFFFFF) | 0xFF000000);
        if (hm_screen_render_frame(e.rm, g_screen, 0) != 1)
            state.SkipWithError("nothing drawn");
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneDirtyControl)->Unit(benchmark::kMillisecond);

// One frame of a fade between two screens composed off-screen: the old picture opaque and the
// new one at half alpha, both full-screen surfaces.
void BM_FadeFrame(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    const uint32_t flags = static_cast<uint32_t>(state.range(0));
    hm_surface_t* from = e.rm->surface_create(HM_FORMAT_ARGB8888, 867, 480, 0, flags);
    hm_surface_t* to = e.rm->surface_create(HM_FORMAT_ARGB8888, 867, 480, 0, flags);
    e.rm->display_start();
    if (!from || !to || hm_screen_flatten(e.rm, g_screen, from, 0, 0, true) != 0 ||
        hm_screen_flatten(e.rm, g_screen, to, 0, 0, true) != 0) {
        state.SkipWithError("no surfaces");
        return;
    }
    e.rm->display_update();
    for (auto _ : state) {
        e.rm->display_start();
        e.rm->set_alpha(255);
        e.rm->draw_blit(from, nullptr, nullptr, nullptr);
        e.rm->set_alpha(128);
        e.rm->draw_blit(to, nullptr, nullptr, nullptr);
        e.rm->set_alpha(255);
        e.rm->display_update();
    }
    e.rm->surface_free(from);
    e.rm->surface_free(to);
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Argument: the surfaces' creation flags (HM_SURFACE_OPAQUE: blitted without alpha).
BENCHMARK(BM_FadeFrame)->Arg(0)->Arg(HM_SURFACE_OPAQUE)->Unit(benchmark::kMillisecond);

// The same page drawn with cairo: the layer's clear, 80 fills, 60 texts and 60 sprites scaled to
// their controls (scaled once before the frames, the rendering a renderer keeps).
void BM_FullRedraw_Cairo(benchmark::State& state) {
    if (!engine().rm) {  // the same unit's files
        state.SkipWithError("no engine");
        return;
    }
    const BenchCairoFont font(kFont);
    cairo_surface_t* sprite = cairo_image_surface_create_from_png(driveResolve(kSprite).c_str());
    if (font.face() == nullptr || cairo_surface_status(sprite) != CAIRO_STATUS_SUCCESS) {
        state.SkipWithError("no font or sprite for cairo");
        return;
    }
    // "scale": the sprite scaled to the control's size once, as a renderer keeps it.
    cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 42, 46);
    {
        cairo_t* sc = cairo_create(scaled);
        cairo_scale(sc, 42.0 / cairo_image_surface_get_width(sprite),
                    46.0 / cairo_image_surface_get_height(sprite));
        cairo_set_source_surface(sc, sprite, 0, 0);
        cairo_paint(sc);
        cairo_destroy(sc);
    }
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 867, 480);
    cairo_t* cr = cairo_create(target);
    cairo_set_font_face(cr, font.face());
    cairo_set_font_size(cr, 14);
    auto argb = [cr](uint32_t c) {
        cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              (c & 0xFF) / 255.0, (c >> 24) / 255.0);
    };
    for (auto _ : state) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        argb(0xFF101418);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        for (int i = 0; i < 200; ++i) {
            const int x = (i % 20) * 43, y = (i / 20) * 48;
            if (i % 10 < 4) {
                argb(i == 0 ? 0xFF20A060 : 0xFF2060A0);
                cairo_rectangle(cr, x, y, 42, 46);
                cairo_fill(cr);
            } else if (i % 10 < 7) {
                const std::string text = "T" + std::to_string(i);
                argb(0xFFF0F0F0);
                cairo_move_to(cr, x, y + 14);
                cairo_show_text(cr, text.c_str());
            } else {
                cairo_set_source_surface(cr, scaled, x, y);
                cairo_paint(cr);
            }
        }
        cairo_surface_flush(target);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
    cairo_surface_destroy(scaled);
    cairo_surface_destroy(sprite);
}
BENCHMARK(BM_FullRedraw_Cairo)->Unit(benchmark::kMillisecond);

void BM_FramebufferCopy(benchmark::State& state) {
    bench_framebuffer_copy(state);
}
BENCHMARK(BM_FramebufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_FAILING_MAIN()
