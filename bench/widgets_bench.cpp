// Dashboard widgets drawn by the engine's render pass through the display's render manager at
// 867 x 480: one classic gauge redrawn per frame as its value moves, one bar graph with one value
// box likewise, and a full page of 41 widgets (value boxes, labels, bars and the gauge) redrawn
// whole; one modern gauge on a screen of its own redrawn per frame; beside the classic gauge's
// frame drawn with cairo directly (the same clear, dial, arc, marks, labels and turned needle),
// the gauge alone drawn by the engine and by cairo in turn, and a plain copy of the framebuffer
// (the floor).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_engine.h"
#include "bench/bench_main.h"
#include "bench/cairo_font.h"
#include "bench/framebuffer_floor.h"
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
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"

namespace {

constexpr const char* kFont = "/romfs/fonts/DejaVuSans.ttf";

hm_screen_t* g_screen = nullptr;
hm_screen_t* g_modern = nullptr;  // the modern gauge alone
hm_screen_t* g_gauge = nullptr;   // the classic gauge alone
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

// A large classic gauge of 300 x 300 at the lower right, bound to the variable "gauge".
hm_control_t* classicGauge(hm_layer_t* l, const char* name) {
    hm_control_t* g = hm_control_create(name, l, HM_OBJ_CONTROL);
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
    return g;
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
    hm_layer_add_control(l, classicGauge(l, "gauge"));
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
    // The classic gauge alone on a screen of its own, as the cairo side draws it: nothing else
    // lies under it to be redrawn with it.
    hm_layer_t* gl = hm_layer_create("G", app);
    hm_layer_set_clearcolor(gl, 0xFF101418);
    hm_layer_add_control(gl, classicGauge(gl, "gauge_alone"));
    hm_application_add_layer(app, gl);
    g_gauge = hm_screen_create("G", app, 1);
    hm_screen_add_instance(g_gauge, hm_layer_instance_create(gl, g_gauge, 0, 0));
    hm_application_add_screen(app, g_gauge);
    return 0;
}

struct Engine : BenchEngine {
    Engine() {
        const auto images = [this] {
            g_dir = dir;
            writeImages();
            return true;
        };
        if (!create("widgets_bench", images, build))
            return;
        set_hot(10);
        set_gauge(10);
        set_modern(10);
        if (!attach(g_screen))
            return;
        hm_screen_render_frame(rm, g_screen, HM_RENDER_ALL);
    }
    void set_gauge(float value) { set("gauge", "4f1", value); }
    void set_modern(float value) { set("modern", "4f1", value); }
    void set_hot(float value) {
        set("hot", "4f1", value);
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

// The gauge on the page, its value moving every frame: the widgets under it are drawn again
// with it (BM_GaugeAloneEngineVsCairo has the gauge alone).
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

// The classic gauge's frame drawn with cairo: the gauge's area cleared to the layer's colour,
// the dial face scaled to the dial once (the render manager keeps its scaled pictures too), the
// trailing arc, the eleven marks, the three labels and the needle (scaled to its size once)
// turned to the value about the dial's centre.
class CairoGauge {
  public:
    CairoGauge() : font_(kFont) {
        const std::string gdir = g_dir + "/images/ClassicGauge/";
        faceImg_ = cairo_image_surface_create_from_png((gdir + "green_bg_large.png").c_str());
        needleImg_ = cairo_image_surface_create_from_png((gdir + "needle_large.png").c_str());
        ok_ = font_.face() != nullptr && cairo_surface_status(faceImg_) == CAIRO_STATUS_SUCCESS &&
              cairo_surface_status(needleImg_) == CAIRO_STATUS_SUCCESS;
        if (!ok_)
            return;
        dial_ = scaledTo(faceImg_, D, D);
        needle_ = scaledTo(needleImg_, nw_, nh_);
        target_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(fb_.data()),
                                                      CAIRO_FORMAT_ARGB32, 867, 480, 1024 * 4);
        cr_ = cairo_create(target_);
        cairo_set_font_face(cr_, font_.face());
        cairo_set_font_size(cr_, 16);
    }
    ~CairoGauge() {
        if (cr_ != nullptr)
            cairo_destroy(cr_);
        for (cairo_surface_t* sfc : {target_, needle_, dial_, needleImg_, faceImg_}) {
            if (sfc != nullptr)
                cairo_surface_destroy(sfc);
        }
    }
    CairoGauge(const CairoGauge&) = delete;
    CairoGauge& operator=(const CairoGauge&) = delete;

    bool ok() const { return ok_; }

    void draw(double value) {
        const double angle = kStart + value * kSpan / 100;
        cairo_t* cr = cr_;
        cairo_save(cr);
        cairo_rectangle(cr, X, Y, D, D);
        cairo_clip(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, 0x10 / 255.0, 0x14 / 255.0, 0x18 / 255.0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source_surface(cr, dial_, X, Y);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0x80 / 255.0, 0x80 / 255.0, 0x80 / 255.0);
        cairo_set_line_width(cr, 2);
        cairo_new_sub_path(cr);
        cairo_arc(cr, X + c_, Y + c_, s_ * 389 * 0.5 - 1.5, rad(kStart), rad(angle));
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        const double r0 = c_ - 25;
        for (int i = 0; i <= 10; ++i) {  // majors at 0, 5 and 10, minors between
            const double t = rad(kStart + i * kSpan / 10), len = i % 5 == 0 ? 15 : 7.5;
            cairo_move_to(cr, X + c_ + r0 * std::cos(t), Y + c_ + r0 * std::sin(t));
            cairo_line_to(cr, X + c_ + (r0 + len) * std::cos(t), Y + c_ + (r0 + len) * std::sin(t));
        }
        cairo_stroke(cr);
        for (int i = 0; i < 3; ++i) {
            const std::string label = std::to_string(i * 50);
            const double t = rad(kStart + i * kSpan / 2);
            cairo_move_to(cr, X + c_ + (c_ - 40) * std::cos(t), Y + c_ + (c_ - 40) * std::sin(t));
            cairo_show_text(cr, label.c_str());
        }
        cairo_translate(cr, X + c_, Y + c_);
        cairo_rotate(cr, rad(angle - 90));
        cairo_translate(cr, -nw_ * 0.5, s_ * 100);
        cairo_set_source_surface(cr, needle_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_rectangle(cr, 0, 0, nw_, nh_);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_surface_flush(target_);
        benchmark::DoNotOptimize(fb_.data());
    }

  private:
    static constexpr int X = 560, Y = 170, D = 300;
    static constexpr double kStart = 45 + 90, kSpan = 270;
    static double rad(double deg) { return deg * M_PI / 180; }
    static cairo_surface_t* scaledTo(cairo_surface_t* img, int w, int h) {
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* sc = cairo_create(out);
        cairo_scale(sc, static_cast<double>(w) / cairo_image_surface_get_width(img),
                    static_cast<double>(h) / cairo_image_surface_get_height(img));
        cairo_set_source_surface(sc, img, 0, 0);
        cairo_pattern_set_extend(cairo_get_source(sc), CAIRO_EXTEND_PAD);
        cairo_paint(sc);
        cairo_destroy(sc);
        return out;
    }

    const BenchCairoFont font_;
    const double s_ = D / 440.0, c_ = D * 0.5;
    const int nw_ = static_cast<int>(s_ * 10 + 0.5), nh_ = static_cast<int>(s_ * 87 + 0.5);
    bool ok_ = false;
    cairo_surface_t* faceImg_ = nullptr;
    cairo_surface_t* needleImg_ = nullptr;
    cairo_surface_t* dial_ = nullptr;
    cairo_surface_t* needle_ = nullptr;
    std::vector<uint32_t> fb_ = std::vector<uint32_t>(size_t{1024} * 480);
    cairo_surface_t* target_ = nullptr;
    cairo_t* cr_ = nullptr;
};

void BM_BoundGauge_Cairo(benchmark::State& state) {
    if (!engine().rm) {  // the same unit's files
        state.SkipWithError("no engine");
        return;
    }
    CairoGauge cg;
    if (!cg.ok()) {
        state.SkipWithError("no font or images for cairo");
        return;
    }
    int step = 0;
    for (auto _ : state)
        cg.draw(++step % 100);
}
BENCHMARK(BM_BoundGauge_Cairo)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The same frame of the gauge alone, its value moving, drawn by the engine and by cairo in turn
// in every round (so that a busy host slows both alike): the medians of each side (ms) and of
// the per-round ratios engine / cairo, with the 10th and 90th percentiles of the ratios.
void BM_GaugeAloneEngineVsCairo(benchmark::State& state) {
    Engine& e = engine();
    if (!e.rm) {
        state.SkipWithError("no engine");
        return;
    }
    CairoGauge cg;
    if (!cg.ok()) {
        state.SkipWithError("no font or images for cairo");
        return;
    }
    hm_screen_detach(e.rm, g_screen);
    hm_screen_attach(e.rm, g_gauge);
    hm_screen_render_frame(e.rm, g_gauge, HM_RENDER_ALL);
    using clock = std::chrono::steady_clock;
    std::vector<double> ours, theirs, ratio;
    int step = 0;
    for (auto _ : state) {
        const float value = static_cast<float>(++step % 100);
        const auto t0 = clock::now();
        e.set_gauge(value);
        const int drawn = hm_screen_render_frame(e.rm, g_gauge, 0);
        const auto t1 = clock::now();
        cg.draw(value);
        const auto t2 = clock::now();
        if (drawn != 1) {
            state.SkipWithError("nothing drawn");
            break;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        ratio.push_back(ours.back() / theirs.back());
    }
    hm_screen_detach(e.rm, g_gauge);
    hm_screen_attach(e.rm, g_screen);
    std::vector<double> sorted = ratio;
    std::sort(sorted.begin(), sorted.end());
    state.counters["engine_ms"] = median(ours);
    state.counters["cairo_ms"] = median(theirs);
    state.counters["ratio"] = median(ratio);
    if (!sorted.empty()) {
        state.counters["ratio_p10"] = sorted[sorted.size() / 10];
        state.counters["ratio_p90"] = sorted[sorted.size() * 9 / 10];
    }
}
BENCHMARK(BM_GaugeAloneEngineVsCairo)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_FramebufferCopy(benchmark::State& state) {
    bench_framebuffer_copy(state);
}
BENCHMARK(BM_FramebufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_FAILING_MAIN()
