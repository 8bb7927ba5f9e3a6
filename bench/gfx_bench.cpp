// Frame time of a reference page at 867 x 480 (full-screen clear, 40 filled boxes, 20
// anti-aliased lines, 4 rings, 10 image blits with alpha, 200 glyphs) drawn through the d2
// driver (record, execute, wait for the display-list interrupt), beside the same page drawn
// directly with cairo and beside a plain copy of the framebuffer (the floor).
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/framebuffer_floor.h"
#include "platform/gfx/dave2d.h"
#include "platform/kernel/unit_root.h"

namespace {

// PITCH counts pixels, not bytes: a row holds 1024 of them, of which 867 are drawn and 157 are
// padding. An interface that takes a stride in bytes needs PITCH * 4.
constexpr int W = 867, H = 480, PITCH = 1024;

// The same picture is held twice because cairo's ARGB32 needs colours already multiplied by alpha,
// while the d2 page blits the straight form. Change both together, or the two pages no longer draw
// the same image.
struct Assets {
    std::vector<uint32_t> image;  // 64 x 64 ARGB, straight alpha
    std::vector<uint32_t> imagePremul;
    std::vector<uint8_t> glyph;  // 12 x 16 coverage
    Assets() : image(64 * 64), imagePremul(64 * 64), glyph(12 * 16) {
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Alpha climbs from 0 in the left column to 252 in the right one, so no column is
                // fully opaque and the blits have to blend.
                const uint32_t a = static_cast<uint32_t>(x * 4);
                image[y * 64 + x] = a << 24 | 0x3080C0u;
                // At x = 32 alpha is 128, and integer division gives 24, 64 and 96 for red, green
                // and blue: 0x80184060.
                imagePremul[y * 64 + x] =
                    a << 24 | (0x30 * a / 255) << 16 | (0x80 * a / 255) << 8 | (0xC0 * a / 255);
            }
        }
        for (int i = 0; i < 12 * 16; ++i) {
            glyph[i] = static_cast<uint8_t>((i * 37) & 0xFF);
        }
    }
};

// Built on the first call and kept until the program ends, so the raw pixel pointers given to d2
// and cairo stay valid between frames.
const Assets& assets() {
    static Assets a;
    return a;
}

// The library may call a benchmark function several times while it settles the iteration count;
// the static initialiser makes the directory and prepares the unit root only once.
void prepareUnit() {
    static bool done = [] {
        char tmpl[] = "/tmp/gfx_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        return unitRootPrepare((std::string(tmpl) + "/unit").c_str());
    }();
    (void)done;
}

// Positions, sizes and widths on the page are in sixteenths of a pixel, hence the * 16; the
// dimensions of a blit source are whole pixels. pageCairo repeats the same geometry and order, and
// both must change together.
void pageD2(d2_device* d) {
    const Assets& a = assets();
    d2_clear(d, 0xFF000000);
    d2_setantialiasing(d, 1);
    for (int i = 0; i < 40; ++i) {
        // The product is taken on the whole word, so blue carries into green from factor 6 on:
        // 0x102030 * 6 is 0x60C120. pageCairo uses the same expression and gets the same colours.
        d2_setcolor(d, 0, 0x102030u * static_cast<uint32_t>(i % 7 + 1));
        d2_renderbox(d, (20 + (i % 10) * 80) * 16, (20 + (i / 10) * 60) * 16, 60 * 16, 40 * 16);
    }
    d2_setcolor(d, 0, 0xFFFFFF);
    for (int i = 0; i < 20; ++i) {
        d2_renderline(d, (10 + i * 40) * 16, 300 * 16, (40 + i * 40) * 16, 470 * 16, 2 * 16, 0);
    }
    d2_setcolor(d, 0, 0xF0A020);
    for (int i = 0; i < 4; ++i) {
        d2_rendercircle(d, (120 + i * 200) * 16, 380 * 16, 60 * 16, 8 * 16);
    }
    d2_setblitsrc(d, a.image.data(), 64, 64, 64, d2_mode_argb8888);
    for (int i = 0; i < 10; ++i) {
        d2_blitcopy(d, 64, 64, 0, 0, 64 * 16, 64 * 16, (10 + i * 85) * 16, 250 * 16, 0x2C);
    }
    d2_setblitsrc(d, a.glyph.data(), 12, 12, 16, d2_mode_alpha8);
    // An alpha8 source holds coverage only, so the glyphs take the current colour, which is still
    // the rings' orange until this call.
    d2_setcolor(d, 0, 0xFFFFFF);
    for (int i = 0; i < 200; ++i) {
        d2_blitcopy(d, 12, 16, 0, 0, 12 * 16, 16 * 16, (10 + (i % 50) * 16) * 16,
                    (5 + (i / 50) * 18) * 16, 0x30);
    }
}

void pageCairo(cairo_t* cr, cairo_surface_t* image, cairo_surface_t* glyph) {
    cairo_save(cr);
    // SOURCE overwrites the old frame instead of blending with it; the restore brings back the
    // default operator, which the images and glyphs need for blending.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_paint(cr);
    cairo_restore(cr);
    for (int i = 0; i < 40; ++i) {
        const uint32_t c = 0x102030u * static_cast<uint32_t>(i % 7 + 1);
        cairo_set_source_rgb(cr, (c >> 16 & 0xFF) / 255.0, (c >> 8 & 0xFF) / 255.0,
                             (c & 0xFF) / 255.0);
        cairo_rectangle(cr, 20 + (i % 10) * 80, 20 + (i / 10) * 60, 60, 40);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    for (int i = 0; i < 20; ++i) {
        cairo_move_to(cr, 10 + i * 40, 300);
        cairo_line_to(cr, 40 + i * 40, 470);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xA0 / 255.0, 0x20 / 255.0);
    cairo_set_line_width(cr, 8);
    for (int i = 0; i < 4; ++i) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, 120 + i * 200, 380, 60, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    for (int i = 0; i < 10; ++i) {
        // The offset places the image's origin. The paint covers the whole surface, but outside
        // the 64 x 64 image the source is transparent and changes nothing.
        cairo_set_source_surface(cr, image, 10 + i * 85, 250);
        cairo_paint(cr);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (int i = 0; i < 200; ++i) {
        cairo_mask_surface(cr, glyph, 10 + (i % 50) * 16, 5 + (i / 50) * 18);
    }
}

void BM_D2Frame(benchmark::State& state) {
    prepareUnit();
    std::vector<uint32_t> fb(size_t{PITCH} * H);
    d2_device* d = d2_opendevice(0);
    if (d == nullptr || d2_inithw(d, 0) != D2_OK) {
        state.SkipWithError("no device");
        return;
    }
    d2_framebuffer(d, fb.data(), PITCH, W, H, d2_mode_argb8888);
    d2_renderbuffer* rb = d2_getrenderbuffer(d, 0);
    d2_selectrenderbuffer(d, rb);
    for (auto _ : state) {
        pageD2(d);
        d2_executerenderbuffer(d, rb, 0);
        // Waiting here counts the drawing in the frame time, not just the recording. Any result
        // other than the display-list interrupt ends the run, and the break still reaches the
        // close below.
        if (d1_queryirq(d2_level1interface(d), d1_irq_dlist, 1000) != d1_irq_dlist) {
            state.SkipWithError("no interrupt");
            break;
        }
        benchmark::DoNotOptimize(fb.data());
    }
    d2_closedevice(d);
}
BENCHMARK(BM_D2Frame)->Unit(benchmark::kMillisecond);

void BM_CairoDirect(benchmark::State& state) {
    std::vector<uint32_t> fb(size_t{PITCH} * H);
    const Assets& a = assets();
    // The surfaces borrow the vectors' memory, so they are destroyed before fb goes out of scope.
    // Strides are in bytes: 4096 for the frame, 256 for the image and 12 for the glyph.
    cairo_surface_t* s = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(fb.data()), CAIRO_FORMAT_ARGB32, W, H, PITCH * 4);
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(a.imagePremul.data())),
        CAIRO_FORMAT_ARGB32, 64, 64, 256);
    cairo_surface_t* glyph = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(a.glyph.data()), CAIRO_FORMAT_A8, 12, 16, 12);
    for (auto _ : state) {
        // A new context for each frame starts from cairo's default state, so no colour or line
        // width carries over from the last one.
        cairo_t* cr = cairo_create(s);
        pageCairo(cr, image, glyph);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        benchmark::DoNotOptimize(fb.data());
    }
    cairo_surface_destroy(glyph);
    cairo_surface_destroy(image);
    cairo_surface_destroy(s);
}
BENCHMARK(BM_CairoDirect)->Unit(benchmark::kMillisecond);

void BM_FramebufferCopy(benchmark::State& state) {
    bench_framebuffer_copy(state);
}
BENCHMARK(BM_FramebufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
