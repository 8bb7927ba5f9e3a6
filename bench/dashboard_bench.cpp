// Page 1 of the default dashboard as the unit draws it: the display configuration the unit ships
// ("cfg:/display.tar" unpacked into "c:/display", its engine application, script and images), a
// display cycle in which every channel of the page takes a new value (so that every control is
// drawn again) and the engine's frame up to its end ("/SemDispSync"). Beside it, in the same
// program, the same page drawn with cairo directly into an image surface of the same size: the
// page's background, the boxes with their frames, titles and values, the gauge's scale, arcs,
// needle and text, the bar's blocks, ticks and labels, in the same fonts and sizes. Reported: the
// frame time p50 and p99 of each (from the new values to the finished frame) and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "bench/cairo_font.h"
#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/scrndrv.h"
#include "frame/nvram_dbs.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

double g_engineP50 = 0;

BenchDisplay g_bench;

// The archive as the unit unpacks it into "c:".
bool setUp() {
    return g_bench.start(
        "dashboard_bench",
        [] {
            const std::string tar =
                std::string(DL_BENCH_SOURCE_DIR) + "/config/default/cfg/display.tar";
            const std::string cmd = "tar -xf '" + tar + "' -C '" + driveResolve("c:/") + "'";
            if (std::system(cmd.c_str()) != 0) {
                fprintf(stderr, "dashboard: cannot unpack %s\n", tar.c_str());
                return false;
            }
            return true;
        },
        "c:/display/display.hmapp");
}

// A new sample for every channel of the dashboard (the pages' and every page's controls): a
// value that moves over the scales frame by frame, in the channel's own type.
void feed(uint32_t n) {
    uint32_t k = 0;
    for (const DisplayElement* e = g_bench.display->elements(); e != nullptr; e = e->next, ++k) {
        if (e->valueInput == nullptr) {
            continue;
        }
        if (e->valueInput->type() == CHAN_FLOAT) {
            putSample(e->valueInput, static_cast<float>((n * 7 + k * 13) % 100) / 25.0f);  // 0..4 V
        } else {
            // the same byte whatever the width
            putSample(e->valueInput, static_cast<uint32_t>(((n + k) & 0xFF) * 0x01010101u));
        }
    }
}

struct Times {
    std::vector<double> ms;
    void report(benchmark::State& state) {
        if (ms.empty()) {
            return;
        }
        std::sort(ms.begin(), ms.end());
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
};

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The framebuffer's visible pixels (pitch SCRN_PITCH).
std::vector<uint32_t> screenPixels() {
    std::vector<uint32_t> px;
    px.reserve(SCRN_PIXELS);
    for (int y = 0; y < SCRN_H; ++y) {
        const uint32_t* row = scrndrvFramebuffer() + static_cast<size_t>(y) * SCRN_PITCH;
        px.insert(px.end(), row, row + SCRN_W);
    }
    return px;
}

size_t changedPixels(const std::vector<uint32_t>& before) {
    const std::vector<uint32_t> now = screenPixels();
    size_t n = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        n += before[i] != now[i];
    }
    return n;
}

void BM_DefaultPage1_Engine(benchmark::State& state) {
    if (!setUp()) {
        state.SkipWithError("dashboard set-up failed");
        return;
    }
    // The frames measured draw what the new values change: the texts, needles and bars of the
    // page, some 18000 pixels of the settled page (the page's frames, scales and labels stay).
    // The values go on from the last repetition's: one fed again would leave the page as it is.
    static uint32_t n = 0;
    const std::vector<uint32_t> before = screenPixels();
    feed(n++);
    if (!g_bench.frame() || changedPixels(before) < 10000) {
        state.SkipWithError("the new values did not redraw the page");
        return;
    }
    Times t;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        feed(n++);
        if (!g_bench.frame()) {
            state.SkipWithError("no frame");
            break;
        }
        t.ms.push_back(msSince(t0));
    }
    t.report(state);
    g_engineP50 = t.ms.empty() ? 0 : t.ms[t.ms.size() / 2];
}
BENCHMARK(BM_DefaultPage1_Engine)->Iterations(300)->UseRealTime();

// Cairo drawing page 1 of config/display/dashboard.txt.
struct CairoPage {
    std::unique_ptr<BenchCairoFont> regular, bold;
    cairo_font_face_t* fontRegular = nullptr;
    cairo_font_face_t* fontBold = nullptr;
    cairo_surface_t* target = nullptr;
    cairo_t* cr = nullptr;

    bool open() {
        regular = std::make_unique<BenchCairoFont>("/romfs/fonts/DejaVuSans.ttf");
        bold = std::make_unique<BenchCairoFont>("/romfs/fonts/DejaVuSans-Bold.ttf");
        fontRegular = regular->face();
        fontBold = bold->face();
        if (fontRegular == nullptr || fontBold == nullptr) {
            return false;
        }
        target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 867, 480);
        cr = cairo_create(target);
        return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    }
    ~CairoPage() {
        if (cr != nullptr) {
            cairo_destroy(cr);
        }
        if (target != nullptr) {
            cairo_surface_destroy(target);
        }
    }
    void colour(uint32_t c) {
        cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              (c & 0xFF) / 255.0, (c >> 24) / 255.0);
    }
    void fill(double x, double y, double w, double h, uint32_t c) {
        colour(c);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
    }
    // A text centred on cx (or starting at x when not centred), its baseline at y.
    void text(const std::string& s, bool heavy, double size, double x, double y, uint32_t c,
              bool centred) {
        cairo_set_font_face(cr, heavy ? fontBold : fontRegular);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e{};
        if (centred) {
            cairo_text_extents(cr, s.c_str(), &e);
        }
        colour(c);
        cairo_move_to(cr, centred ? x - e.x_advance / 2 : x, y);
        cairo_show_text(cr, s.c_str());
    }
    // A value box: fill, frame, title band with its line, title and value.
    void box(int x, int y, int w, int h, const std::string& title, const std::string& value) {
        fill(x, y, w, h, 0xFF1C2733);
        const double tsize = std::max(14, h / 9);
        colour(0xFF5A6B7D);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
        cairo_move_to(cr, x, y + tsize * 1.17 + 21.5);
        cairo_line_to(cr, x + w, y + tsize * 1.17 + 21.5);
        cairo_stroke(cr);
        text(title, true, tsize, x + w / 2.0, y + tsize + 10, 0xFF9FB3C8, true);
        text(value, true, h * 0.42, x + w / 2.0, y + h - h * 0.18, 0xFFFFFFFF, true);
    }
    void gauge(int x, int y, int w, int h, float value) {
        fill(x, y, w, h, 0xFF1C2733);
        const double cx = x + w / 2.0, cy = y + h / 2.0 - 10, r = w * 0.36;
        const double a0 = M_PI * 0.75, span = M_PI * 1.5;
        cairo_set_line_width(cr, r * 0.2);
        colour(0xFF121212);
        cairo_arc(cr, cx, cy, r * 0.9, 0, 2 * M_PI);
        cairo_stroke(cr);
        colour(value < 1.5f ? 0xFF2090F0 : value >= 7 ? 0xFFE02020 : 0xFF30D030);
        cairo_arc(cr, cx, cy, r * 0.9, a0, a0 + span * value / 10);
        cairo_stroke(cr);
        cairo_set_line_width(cr, 2);
        for (int i = 0; i <= 20; ++i) {
            const double a = a0 + span * i / 20, in = i % 4 == 0 ? r * 1.12 : r * 1.16;
            colour(i * 0.5 < 1.5 ? 0xFF80C0FF : i * 0.5 >= 7 ? 0xFFFF6060 : 0xFFD0D0D0);
            cairo_move_to(cr, cx + std::cos(a) * in, cy + std::sin(a) * in);
            cairo_line_to(cr, cx + std::cos(a) * r * 1.2, cy + std::sin(a) * r * 1.2);
            cairo_stroke(cr);
            if (i % 4 == 0) {
                text(std::to_string(i / 2), true, 14, cx + std::cos(a) * r * 1.35,
                     cy + std::sin(a) * r * 1.35 + 5, 0xFFD0D0D0, true);
            }
        }
        const double a = a0 + span * value / 10;
        colour(0xFFF0F0F0);
        cairo_set_line_width(cr, 4);
        cairo_move_to(cr, cx + std::cos(a) * r * 0.4, cy + std::sin(a) * r * 0.4);
        cairo_line_to(cr, cx + std::cos(a) * r * 1.05, cy + std::sin(a) * r * 1.05);
        cairo_stroke(cr);
        char v[32];
        snprintf(v, sizeof v, "%.1f bar", value);
        text(v, true, std::min(w, h) / 10.0, cx, cy + 10, 0xFFFFFFFF, true);
        text("Oil pressure", false, std::max(14, h / 14), cx, y + h - 8, 0xFF9FB3C8, true);
    }
    void bar(int x, int y, int w, int h, float value) {
        fill(x, y, w, h, 0xFF1C2733);
        text("Water temperature", false, 18, x + 10, y + 20, 0xFF9FB3C8, false);
        char v[32];
        snprintf(v, sizeof v,
                 "%.0f \xC2\xB0"
                 "C",
                 value);
        text(v, true, 26, x + w - 60, y + 26, 0xFFFFFFFF, true);
        colour(0xFFFFFFFF);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, x + 10, y + 27);
        cairo_line_to(cr, x + w - 10, y + 27);
        cairo_stroke(cr);
        const int blocks = (w - 20 + 6) / 20;
        for (int i = 0; i < blocks; ++i) {
            const float at = 125.0f * static_cast<float>(i) / static_cast<float>(blocks);
            const uint32_t c = at < 60 ? 0xFF2090F0 : at >= 105 ? 0xFFE02020 : 0xFF30D030;
            fill(x + 10 + i * 20, y + 33, 16, 30, at <= value ? c : (c & 0xFF3F3F3F));
        }
        for (int i = 0; i <= 25; ++i) {
            const double tx = x + 10 + (w - 20) * i / 25.0;
            colour(0xFFFFFFFF);
            cairo_move_to(cr, tx, y + 70);
            cairo_line_to(cr, tx, y + (i % 5 == 0 ? 80 : 76));
            cairo_stroke(cr);
            if (i % 5 == 0) {
                text(std::to_string(i * 5), false, 14, tx, y + 96, 0xFF2090F0, true);
            }
        }
    }
    void page(uint32_t n) {
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        colour(0xFF0B1320);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        const float v = static_cast<float>(n % 100) / 25.0f;
        char num[32];
        text("Dashboard", false, 24, 20, 34, 0xFFFFFFFF, false);
        box(687, 8, 160, 60, "Second", std::to_string(n % 60));
        box(20, 56, 250, 150, "Speed [km/h]", std::to_string(n % 250));
        box(20, 216, 250, 130, "Logging", n % 2 != 0 ? "on" : "off");
        gauge(290, 56, 290, 290, v * 2);
        box(600, 80, 247, 74, "Lap", std::to_string(n % 100));
        const char* titles[3] = {"Lap time [s]", "Last lap [s]", "Best lap [s]"};
        for (int i = 0; i < 3; ++i) {
            snprintf(num, sizeof num, "%.2f", static_cast<double>(n % 10000) / 100.0);
            box(600, 160 + i * 80, 247, 74, titles[i], num);
        }
        bar(20, 356, 410, 100, v * 25);
        cairo_surface_flush(target);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
    }
};

void BM_DefaultPage1_Cairo(benchmark::State& state) {
    if (!setUp()) {  // the fonts of the unit root
        state.SkipWithError("dashboard set-up failed");
        return;
    }
    CairoPage p;
    if (!p.open()) {
        state.SkipWithError("no fonts for cairo");
        return;
    }
    Times t;
    uint32_t n = 1;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        p.page(n++);
        t.ms.push_back(msSince(t0));
    }
    t.report(state);
    const double cairoP50 = t.ms.empty() ? 0 : t.ms[t.ms.size() / 2];
    if (g_engineP50 <= 0 || cairoP50 <= 0) {
        state.SkipWithError("no engine figure to compare with");
        return;
    }
    state.counters["engine_over_cairo_p50"] = g_engineP50 / cairoP50;
}
BENCHMARK(BM_DefaultPage1_Cairo)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchDisplayMain(argc, argv, g_bench);
}
