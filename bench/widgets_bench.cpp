// Dashboard widgets drawn by the engine's render pass through the display's render manager at
// 867 x 480: one classic gauge redrawn per frame as its value moves, one bar graph with one value
// box likewise, and a full page of 41 widgets (value boxes, labels, bars and the gauge) redrawn
// whole; one modern gauge on a screen of its own redrawn per frame; beside a plain copy of the
// framebuffer (the floor).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/modern_gauge.h"
#include "display/widgets/value_box.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"

namespace {

constexpr const char* kFont = "/romfs/fonts/DejaVuSans.ttf";

hm_screen_t* g_screen = nullptr;
hm_screen_t* g_modern = nullptr;  // the modern gauge alone
std::string g_dir;

using Args = std::vector<std::pair<const char*, std::string>>;

void ext(hm_control_t* c, const char* name, const Args& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args)
        hm_arg_map_set(map, k, strdup(v.c_str()));
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

void writeImages() {
    const std::string dir = g_dir + "/images/CommonBar/";
    std::filesystem::create_directories(dir);
    for (const char* suffix : {"_fill.9.png", "_mark.9.png", "_fill_v.9.png", "_mark_v.9.png"}) {
        const bool wide = strstr(suffix, "_v.") != nullptr;
        const int w = wide ? 92 : 16, h = wide ? 16 : 92;
        std::vector<uint32_t> px(w * h, 0);
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x)
                px[y * w + x] = 0xFF30D030u;
        for (int i = 4; i < w - 4; ++i)
            px[i] = 0xFF000000u;
        for (int i = 4; i < h - 4; ++i)
            px[i * w] = 0xFF000000u;
        gfxWritePng((dir + "green" + suffix).c_str(), px.data(), w, h, w);
    }
    const std::string gdir = g_dir + "/images/ClassicGauge/";
    std::filesystem::create_directories(gdir);
    std::vector<uint32_t> face(64 * 64, 0xFF202428u), needle(8 * 64, 0xFFFF6020u);
    gfxWritePng((gdir + "green_bg_large.png").c_str(), face.data(), 64, 64, 64);
    gfxWritePng((gdir + "needle_large.png").c_str(), needle.data(), 8, 64, 8);
    const std::string mdir = g_dir + "/images/ModernGauge/";
    std::filesystem::create_directories(mdir);
    std::vector<uint32_t> bar(64 * 6, 0xFFF0F0F0u);
    gfxWritePng((mdir + "needle_large.png").c_str(), bar.data(), 64, 6, 64);
}

std::string num(int32_t v) {
    return std::to_string(v);
}

Args box(const char* value, const char* text) {
    return {{"value", value},
            {"render_title", "Oil"},
            {"render_text", text},
            {"font", kFont},
            {"font_size", "28"},
            {"title_size", "16"},
            {"alignment", "2"},
            {"color_text", num(static_cast<int32_t>(0xFFFFFFFF))},
            {"color_title", num(static_cast<int32_t>(0xFFC0C0C0))},
            {"color_box", num(static_cast<int32_t>(0xFF808080))},
            {"color_bg", num(static_cast<int32_t>(0xFF303030))},
            {"lower_limit", "0"},
            {"upper_limit", "1"},
            {"upper_value", "80"}};
}

Args bar(const char* value) {
    return {{"value", value},
            {"render_title", "RPM"},
            {"font", kFont},
            {"tick_pos", "2"},
            {"ticks", ";0;0|;50;50|;100;100"},
            {"subsections", "5"},
            {"lower_bar", "5"},
            {"color_bar", "5"},
            {"upper_bar", "5"},
            {"lower_tick", "1"},
            {"color_tick", "1"},
            {"upper_tick", "1"},
            {"color_title", num(-1)},
            {"value_min", "0"},
            {"value_max", "100"}};
}

int build(hm_application_t* app, int, const char*) {
    hm_application_set_attributes(app, 867, 480, 0);
    for (auto entry : {hme_plugin_basic_box, hme_plugin_basic_label, hme_plugin_common_bar_horz,
                       hme_plugin_classic_gauge_large, hme_plugin_modern_gauge_large}) {
        hm_plugin_t d{};
        entry(&d);
        d.init(app, "", nullptr);
        free(d.name);
    }
    free(app->directory);
    app->directory = strdup(g_dir.c_str());
    hm_layer_t* l = hm_layer_create("L", app);
    hm_layer_set_clearcolor(l, 0xFF101418);
    // 40 widgets in 8 columns of 108 x 96, and the gauge below.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "w" + std::to_string(i);
        hm_control_t* c = hm_control_create(name.c_str(), l, HM_OBJ_CONTROL);
        hm_control_set_size(c, 106, 94);
        hm_control_set_pos(c, (i % 8) * 108, (i / 8) * 96);
        if (i == 0) {
            ext(c, "Common Horizontal Bar", bar("${app:hot}"));
        } else if (i == 1) {
            ext(c, "Basic Box", box("${app:hot}", "${app:hot_text}"));
        } else if (i % 3 == 0) {
            ext(c, "Common Horizontal Bar", bar("60"));
        } else if (i % 3 == 1) {
            ext(c, "Basic Box", box("50", "50.0"));
        } else {
            ext(c, "Label",
                {{"render_text", "Lap " + std::to_string(i)},
                 {"font", kFont},
                 {"font_size", "18"},
                 {"alignment", "5"},
                 {"color_text", num(-1)}});
        }
        hm_layer_add_control(l, c);
    }
    // A large gauge of 300 x 300 over the lower right corner, bound to its own variable.
    hm_control_t* g = hm_control_create("gauge", l, HM_OBJ_CONTROL);
    hm_control_set_size(g, 300, 300);
    hm_control_set_pos(g, 560, 170);
    ext(g, "Classic Gauge Large",
        {{"value", "${app:gauge}"},
         {"font", kFont},
         {"ticks", ";0;0|;50;50|;100;100"},
         {"subsections", "5"},
         {"tick_pos", "1"},
         {"lower_gauge", "5"},
         {"color_gauge", "5"},
         {"upper_gauge", "5"},
         {"color_tick", num(-1)},
         {"lower_tick", num(-1)},
         {"angle_start", "45"},
         {"angle_span", "270"},
         {"value_min", "0"},
         {"value_max", "100"}});
    hm_layer_add_control(l, g);
    hm_application_add_layer(app, l);
    g_screen = hm_screen_create("S", app, 1);
    hm_screen_add_instance(g_screen, hm_layer_instance_create(l, g_screen, 0, 0));
    hm_application_add_screen(app, g_screen);
    hm_layer_t* ml = hm_layer_create("M", app);
    hm_layer_set_clearcolor(ml, 0xFF101418);
    // A large modern gauge of 300 x 300 on a screen of its own, bound to its own variable.
    hm_control_t* m = hm_control_create("modern", ml, HM_OBJ_CONTROL);
    hm_control_set_size(m, 300, 300);
    hm_control_set_pos(m, 0, 170);
    ext(m, "Modern Gauge Large",
        {{"value", "${app:modern}"},
         {"text", "<channel value> km/h"},
         {"decimals", "1"},
         {"font", kFont},
         {"font_size", "24"},
         {"alignment", "2"},
         {"ticks", ";0;0|;50;50|;100;100"},
         {"subsections", "5"},
         {"color_gauge", num(static_cast<int32_t>(0xFF30D030))},
         {"color_text", num(-1)},
         {"color_tick", num(-1)},
         {"angle_start", "45"},
         {"angle_span", "270"},
         {"value_min", "0"},
         {"value_max", "100"}});
    hm_layer_add_control(ml, m);
    hm_application_add_layer(app, ml);
    g_modern = hm_screen_create("M", app, 1);
    hm_screen_add_instance(g_modern, hm_layer_instance_create(ml, g_modern, 0, 0));
    hm_application_add_screen(app, g_modern);
    return 0;
}

struct Engine {
    hm_application_t* app = nullptr;
    dave2d_rendermgr_t* rm = nullptr;
    Engine() {
        char tmpl[] = "/tmp/widgets_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr || !unitRootPrepare((std::string(tmpl) + "/unit").c_str()))
            return;
        g_dir = tmpl;
        writeImages();
        const hm_manager_factories_t f =
            dave2d_manager_factories(hm_application_get_manager_factories());
        hm_application_set_manager_factories(&f);
        hm_modelmgr_set_loader(build);
        app = hm_application_create_args("<model/>", 1, nullptr, 0);
        hm_modelmgr_set_loader(nullptr);
        hm_application_set_manager_factories(nullptr);
        if (!app)
            return;
        rm = static_cast<dave2d_rendermgr_t*>(app->managers->render);
        set_hot(10);
        set_gauge(10);
        set_modern(10);
        if (rm->display_init(867, 480, 0, 0) != 0 || hm_screen_attach(rm, g_screen) != 0) {
            rm = nullptr;
            return;
        }
        hm_screen_render_frame(rm, g_screen, HM_RENDER_ALL);
    }
    void set_gauge(float value) {
        auto* v = static_cast<float*>(malloc(4));
        *v = value;
        hm_application_set_data(app, "gauge", "4f1", v);
    }
    void set_modern(float value) {
        auto* v = static_cast<float*>(malloc(4));
        *v = value;
        hm_application_set_data(app, "modern", "4f1", v);
    }
    void set_hot(float value) {
        auto* v = static_cast<float*>(malloc(4));
        *v = value;
        hm_application_set_data(app, "hot", "4f1", v);
        hm_application_set_data(app, "hot_text", "1s0",
                                strdup(std::to_string(static_cast<int>(value)).c_str()));
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

void BM_PageOf41Widgets(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    for (auto _ : state)
        hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL);
}
BENCHMARK(BM_PageOf41Widgets)->Unit(benchmark::kMillisecond);

// Frames after each move of one bound variable (set by the setter).
void boundFrames(benchmark::State& state, void (Engine::*set)(float)) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    hm_screen_render_frame(e.rm, g_screen, HM_RENDER_ALL);
    static int step = 0;
    for (auto _ : state) {
        (e.*set)(static_cast<float>(++step % 100));
        if (hm_screen_render_frame(e.rm, g_screen, 0) != 1)
            state.SkipWithError("nothing drawn");
    }
}

// The bar and the box bound to the moving value (the gauge, which counts every value it is
// handed as a change, is redrawn on each pass as well).
void BM_BoundBarAndBox(benchmark::State& state) {
    boundFrames(state, &Engine::set_hot);
}
BENCHMARK(BM_BoundBarAndBox)->Unit(benchmark::kMillisecond);

// The gauge alone, its value moving every frame.
void BM_BoundGauge(benchmark::State& state) {
    boundFrames(state, &Engine::set_gauge);
}
BENCHMARK(BM_BoundGauge)->Unit(benchmark::kMillisecond);

// The modern gauge alone on its screen, its value moving every frame.
void BM_BoundModernGauge(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    hm_screen_detach(e.rm, g_screen);
    hm_screen_attach(e.rm, g_modern);
    hm_screen_render_frame(e.rm, g_modern, HM_RENDER_ALL);
    static int step = 0;
    for (auto _ : state) {
        e.set_modern(static_cast<float>(++step % 100));
        if (hm_screen_render_frame(e.rm, g_modern, 0) != 1)
            state.SkipWithError("nothing drawn");
    }
    hm_screen_detach(e.rm, g_modern);
    hm_screen_attach(e.rm, g_screen);
}
BENCHMARK(BM_BoundModernGauge)->Unit(benchmark::kMillisecond);

void BM_FramebufferCopy(benchmark::State& state) {
    std::vector<uint32_t> a(1024 * 480, 0x12345678), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 4);
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_FramebufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
