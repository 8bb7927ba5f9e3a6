// A screen of 200 controls (80 fills, 60 texts, 60 images) at 867 x 480 drawn by the engine's
// render pass through the display's render manager (the display list executed and awaited at
// each frame end, the frame flushed to the panel): redrawn fully in rounds taking turns with
// cairo drawing the same page (the same fills, texts in the same font and size, the same sprite
// at each image place) into an image surface of the same size copied to a panel-shaped buffer,
// with one control made dirty by a variable, and one frame of a fade composed of two full-screen
// surfaces, beside a plain copy of the framebuffer (the floor), in the same program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cairo.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_main.h"
#include "bench/bench_picture.h"
#include "bench/bench_stats.h"
#include "bench/cairo_font.h"
#include "bench/framebuffer_floor.h"
#include "display/dave2d_rendermgr.h"
#include "hmi/hm_application.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/gfx/gfx_screen.h"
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

// The same page drawn with cairo into an image surface of the screen's size and copied whole to a
// panel-shaped buffer, as the engine's flush copies its full redraw to the panel: the layer's
// clear, 80 fills, 60 texts and 60 sprites scaled to their controls. The sprite is scaled to the
// control's size once, before the frames: the render manager keeps a scaled picture per place
// too (up to 64; the 60 places here fit), which BM_FullRedrawEngineVsCairo checks.
class CairoPage {
  public:
    CairoPage() : font_(kFont) {
        sprite_ = cairo_image_surface_create_from_png(driveResolve(kSprite).c_str());
        ok_ = font_.face() != nullptr && cairo_surface_status(sprite_) == CAIRO_STATUS_SUCCESS;
        if (!ok_)
            return;
        scaled_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 42, 46);
        cairo_t* sc = cairo_create(scaled_);
        cairo_scale(sc, 42.0 / cairo_image_surface_get_width(sprite_),
                    46.0 / cairo_image_surface_get_height(sprite_));
        cairo_set_source_surface(sc, sprite_, 0, 0);
        cairo_pattern_set_extend(cairo_get_source(sc), CAIRO_EXTEND_PAD);
        cairo_paint(sc);
        cairo_destroy(sc);
        target_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GFX_SCREEN_W, GFX_SCREEN_H);
        cr_ = cairo_create(target_);
        cairo_set_font_face(cr_, font_.face());
        cairo_set_font_size(cr_, 14);
        panel_.assign(size_t{GFX_SCREEN_W} * GFX_SCREEN_H, 0);
    }
    ~CairoPage() {
        if (cr_ != nullptr)
            cairo_destroy(cr_);
        for (cairo_surface_t* sfc : {target_, scaled_, sprite_}) {
            if (sfc != nullptr)
                cairo_surface_destroy(sfc);
        }
    }
    CairoPage(const CairoPage&) = delete;
    CairoPage& operator=(const CairoPage&) = delete;

    bool ok() const { return ok_; }

    // The page with the hot control in colour hot, ending on the panel-shaped buffer.
    void draw(uint32_t hot) {
        cairo_t* cr = cr_;
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        argb(0xFF101418);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        for (int i = 0; i < 200; ++i) {
            const int x = (i % 20) * 43, y = (i / 20) * 48;
            if (i % 10 < 4) {
                argb(i == 0 ? hot : 0xFF2060A0);
                cairo_rectangle(cr, x, y, 42, 46);
                cairo_fill(cr);
            } else if (i % 10 < 7) {
                const std::string text = "T" + std::to_string(i);
                argb(0xFFF0F0F0);
                cairo_move_to(cr, x, y + 13);  // the engine's baseline for the font and size
                cairo_show_text(cr, text.c_str());
            } else {
                cairo_set_source_surface(cr, scaled_, x, y);
                cairo_paint(cr);
            }
        }
        cairo_surface_flush(target_);
        const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target_));
        const size_t pitch = static_cast<size_t>(cairo_image_surface_get_stride(target_)) / 4;
        for (size_t y = 0; y < GFX_SCREEN_H; ++y) {
            std::memcpy(&panel_[GFX_SCREEN_W * y], px + pitch * y, size_t{GFX_SCREEN_W} * 4);
        }
        benchmark::DoNotOptimize(panel_.data());
    }
    // The panel-shaped picture, pitch GFX_SCREEN_W.
    const uint32_t* pixels() const { return panel_.data(); }

  private:
    void argb(uint32_t c) {
        cairo_set_source_rgba(cr_, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              (c & 0xFF) / 255.0, (c >> 24) / 255.0);
    }

    BenchCairoFont font_;
    cairo_surface_t* sprite_ = nullptr;
    cairo_surface_t* scaled_ = nullptr;
    cairo_surface_t* target_ = nullptr;
    cairo_t* cr_ = nullptr;
    std::vector<uint32_t> panel_;
    bool ok_ = false;
};

// The sprite as the render manager holds it (the controls keep their own references).
dave2d_rendermgr_t::image_t* engineSprite(Engine& e) {
    hm_resourcemgr_t* res = e.app->managers->resource;
    hm_resource_args_t args;
    args.render = e.rm;
    hm_resource_ref_t* ref = res->get_ref("image", kSprite, &args);
    auto* im =
        ref != nullptr ? static_cast<dave2d_rendermgr_t::image_t*>(res->get_data(ref)) : nullptr;
    if (ref != nullptr)
        res->release_ref(ref);
    return im;
}

// The page fully redrawn by the engine (from the render call to the frame on the panel) and by
// cairo (to its panel-shaped buffer) in turns, the side going first alternating by round.
// Reported: the median frame time of each, the median per-round ratio engine / cairo with its
// 10th and 90th percentiles, the host's load and the share of pixels in which the two pictures
// differ. With SCREEN_BENCH_PNG=DIR both pictures are written there (engine.png, cairo.png).
void BM_FullRedrawEngineVsCairo(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    CairoPage cp;
    if (!cp.ok()) {
        state.SkipWithError("no font or sprite for cairo");
        return;
    }
    constexpr uint32_t kHot = 0xFF20A060;
    e.set_hot(kHot);
    std::vector<uint32_t> shown;
    if (hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL) != 1 || !gfxScreenPanel(&shown)) {
        state.SkipWithError("no frame on the panel");
        return;
    }
    cp.draw(kHot);
    const double differ = benchPictureDiff(shown, cp.pixels(), GFX_SCREEN_W);
    if (!benchWritePictures("SCREEN_BENCH_PNG", shown, cp.pixels(), GFX_SCREEN_W)) {
        state.SkipWithError("cannot write the pictures");
        return;
    }
    // Cairo's sprite scaled once is the same work only while the engine copies a scaled picture
    // it keeps for each of the 60 places (it keeps 64), none scaled anew in the rounds.
    const dave2d_rendermgr_t::image_t* im = engineSprite(e);
    if (im == nullptr) {
        state.SkipWithError("no sprite in the engine");
        return;
    }
    const uint32_t hits = im->scaledHits, misses = im->scaledMisses;
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::vector<double> engineMs, cairoMs, ratio, load;
    size_t round = 0;
    for (auto _ : state) {
        double en = 0, ca = 0;
        for (int side = 0; side < 2; ++side) {
            const auto t0 = clock::now();
            if ((side == 0) == (round % 2 == 0)) {
                if (hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL) != 1) {
                    state.SkipWithError("nothing drawn");
                    return;
                }
                en = ms(clock::now() - t0);
            } else {
                cp.draw(kHot);
                ca = ms(clock::now() - t0);
            }
        }
        ++round;
        engineMs.push_back(en);
        cairoMs.push_back(ca);
        ratio.push_back(en / ca);
        load.push_back(benchLoadAverage());
    }
    if (im->scaledMisses != misses || im->scaledHits - hits != 60 * engineMs.size()) {
        state.SkipWithError("the engine did not copy its kept scaled sprite at every place");
        return;
    }
    state.counters["engine_ms"] = benchPercentile(engineMs, 0.5);
    state.counters["cairo_ms"] = benchPercentile(cairoMs, 0.5);
    benchRatioCounters(state, ratio, load);
    state.counters["picture_diff"] = differ;
}
BENCHMARK(BM_FullRedrawEngineVsCairo)->Iterations(300)->UseRealTime();

void BM_FramebufferCopy(benchmark::State& state) {
    bench_framebuffer_copy(state);
}
BENCHMARK(BM_FramebufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_FAILING_MAIN()
