// Render manager driven like the screen manager for 100 frames while a second task takes
// "/SemDispSync" once per frame and reads the monitoring times; the last frame is a golden
// picture. Also clip, fill, outline and frame-skip rules.
#include "display/dave2d_rendermgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "display/display_cmd.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_golden.h"
#include "tests/display/display_unit_env.h"

namespace fs = std::filesystem;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DisplayUnitEnv("rendermgr_test"));
const std::string& gDir = DisplayUnitEnv::dir();

dave2d_rendermgr_t* manager() {
    static dave2d_rendermgr_t* rm = [] {
        auto* r = static_cast<dave2d_rendermgr_t*>(hm_rendermgr_create());
        EXPECT_STREQ(r->name, "dave2d");
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    return rm;
}

uint32_t px(int x, int y) {
    return scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x];
}

hm_rect_t R(int x1, int y1, int x2, int y2) {
    return hm_rect_t{static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                     static_cast<int16_t>(y2)};
}

void drawFrame(dave2d_rendermgr_t* rm, int i) {
    rm->display_start();
    rm->set_alpha(255);
    rm->clear(nullptr);
    const hm_rect_t all = R(0, 0, 866, 479);
    rm->draw_fill(&all, 0xFF182028);
    const hm_rect_t clip = R(40, 40, 826, 440);
    rm->add_clip(&clip);
    for (int k = 0; k < 8; ++k) {
        const hm_rect_t box = R(20 + k * 100 + i, 60 + k * 10, 100 + k * 100 + i, 160 + k * 30);
        rm->set_alpha(static_cast<uint8_t>(255 - k * 20));
        rm->draw_fill(&box, 0xFF000000u | (0x203040u * static_cast<uint32_t>(k + 1)));
    }
    rm->set_alpha(255);
    rm->set_line_width(3);
    const hm_rect_t frame = R(300, 300, 560, 420);
    rm->draw_rect(&frame, 0xFFFFFFFF);
    rm->remove_clip();
    const hm_rect_t hole = R(400 + i, 10, 460 + i, 30);
    rm->clear(&hole);
    rm->display_update();
}

TEST(Dave2dRendermgr, HundredFramesPacedOnSemDispSync) {
    dave2d_rendermgr_t* rm = manager();
    SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    ASSERT_NE(sync, nullptr);
    SEM_ID taken = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> frames{0};
    std::atomic<bool> ordered{true};
    uint32_t count0 = 0;
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &count0);
    TASK_ID display = taskSpawn("tDispTest", 100, 0, 64 * 1024, [&] {
        uint32_t lastCount = count0;
        for (int i = 0; i < 100; ++i) {
            if (semTake(sync, 5000) != OK) {
                return;
            }
            uint32_t prep = 0, start = 0, finish = 0, count = 0;
            dave2d_getMonitorTimes(&prep, &start, &finish, &count);
            // the semaphore is given before the frame's monitoring values are published, so a
            // reader may still see the previous frame's (never a later one)
            if (count < lastCount || count > count0 + static_cast<uint32_t>(i) + 1 ||
                static_cast<int32_t>(start - prep) < 0 ||
                static_cast<int32_t>(finish - start) < 0) {
                ordered = false;
            }
            lastCount = count;
            ++frames;
            semGive(taken);
        }
    });
    ASSERT_NE(display, nullptr);
    for (int i = 0; i < 100; ++i) {
        drawFrame(rm, i);
        ASSERT_EQ(semTake(taken, 5000), OK) << "frame " << i;
    }
    EXPECT_EQ(frames.load(), 100);
    EXPECT_TRUE(ordered.load());
    uint32_t count = 0;
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &count);
    EXPECT_EQ(count, count0 + 100);
    expectDisplayGolden("rendermgr_frame");
    semDelete(taken);
    semClose(sync);
}

TEST(Dave2dRendermgr, ClipFillAndOutlineRules) {
    dave2d_rendermgr_t* rm = manager();
    hm_rect_t c{};
    EXPECT_EQ(rm->get_clip(&c), 1);  // no clip: the whole screen
    rm->display_start();
    rm->clear(nullptr);
    rm->set_alpha(0);
    const hm_rect_t a = R(10, 10, 20, 20);
    rm->draw_fill(&a, 0xFFFFFFFF);  // alpha 0 draws nothing
    rm->set_alpha(255);
    const hm_rect_t clip = R(100, 100, 110, 110);
    rm->add_clip(&clip);
    EXPECT_EQ(rm->get_clip(&c), 0);
    const hm_rect_t outside = R(0, 0, 50, 50);
    rm->draw_fill(&outside, 0xFFFFFFFF);  // disjoint from the clip
    rm->remove_clip();
    rm->set_line_width(3);
    const hm_rect_t six = R(200, 200, 205, 205);
    rm->draw_rect(&six, 0xFF00FF00);  // 2·3 >= 6: filled
    rm->set_line_width(2);
    const hm_rect_t ten = R(300, 300, 309, 309);
    rm->draw_rect(&ten, 0xFF0000FF);  // outline of width 2 inside the edge
    rm->display_update();
    EXPECT_EQ(px(15, 15), 0xFF000000u);
    EXPECT_EQ(px(25, 25), 0xFF000000u);
    EXPECT_EQ(px(202, 202), 0xFF00FF00u);
    EXPECT_EQ(px(300, 300), 0xFF0000FFu);
    EXPECT_EQ(px(301, 305), 0xFF0000FFu);
    EXPECT_EQ(px(302, 305), 0xFF000000u);
    EXPECT_EQ(px(309, 309), 0xFF0000FFu);
    EXPECT_EQ(px(310, 309), 0xFF000000u);
}

// A skipped frame runs nothing but still paces the display task and counts.
TEST(Dave2dRendermgr, SkippedFrameGivesTheSemaphoreAndCounts) {
    dave2d_rendermgr_t* rm = manager();
    SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    semTake(sync, NO_WAIT);
    uint32_t before = 0, after = 0;
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &before);
    rm->display_start();
    rm->clear(nullptr);
    rm->display_update();
    scrndrvFramebuffer()[0] = 0x12345678;  // the logo drawn straight into the framebuffer
    dave2d_skipframe(1);
    rm->display_start();
    rm->clear(nullptr);  // recorded, never executed
    rm->display_update();
    EXPECT_EQ(px(0, 0), 0x12345678u);
    EXPECT_EQ(semTake(sync, NO_WAIT), OK);
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &after);
    EXPECT_EQ(after, before + 2);
    rm->display_start();
    rm->display_update();  // the skipped frame's recording is gone
    EXPECT_EQ(px(0, 0), 0x12345678u);
    semClose(sync);
}

std::vector<uint8_t> readFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> v;
    if (f != nullptr) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            v.insert(v.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return v;
}

std::vector<uint8_t>& dejavu() {
    static std::vector<uint8_t> d = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    return d;
}

// DejaVu Sans at three sizes and rotations through the glyph cache: the second frame draws
// from the cache only, and a frame without a glyph evicts it.
TEST(Dave2dRendermgr, TextThroughTheGlyphCache) {
    dave2d_rendermgr_t* rm = manager();
    ASSERT_FALSE(dejavu().empty());
    const uint32_t sizes[3] = {14, 24, 40};
    const float rotations[3] = {0, 90, 270};
    dave2d_rendermgr_t::font_t* fonts[3];
    hm_font_style_t styles[3];
    for (int i = 0; i < 3; ++i) {
        hm_font_style_t st{};
        st.size = sizes[i];
        st.antialias = 1;
        st.color = 0xFFFFFFFF;
        fonts[i] = rm->font_create_mem(dejavu().data(), static_cast<uint32_t>(dejavu().size()),
                                       "DejaVuSans", &st);
        ASSERT_NE(fonts[i], nullptr);
        st.font = fonts[i];
        styles[i] = st;
    }
    hm_font_style_t zero{};
    EXPECT_EQ(rm->font_create_mem(dejavu().data(), 10, "x", &zero), nullptr);  // size 0
    auto page = [&](bool all) {
        rm->display_start();
        rm->set_alpha(255);
        rm->set_rotation(0);
        rm->clear(nullptr);
        const hm_rect_t bg = R(0, 0, 866, 479);
        rm->draw_fill(&bg, 0xFF203040);
        rm->draw_text(20, 20, "Lap 1:23.456", 12, &styles[0]);
        if (all) {
            rm->draw_text(20, 60, "Speed 212 km/h", 14, &styles[1]);
            rm->draw_text(20, 120, "Gear 4", 6, &styles[2]);
            rm->set_rotation(rotations[1]);
            rm->draw_text(700, 40, "RPM 11500", 9, &styles[1]);
            rm->set_rotation(rotations[2]);
            rm->draw_text(800, 440, "Oil 98", 6, &styles[2]);
            rm->set_rotation(0);
        }
        rm->display_update();
    };
    const auto s0 = rm->glyph_stats();
    page(true);
    const auto s1 = rm->glyph_stats();
    EXPECT_GT(s1.misses, s0.misses);
    page(true);
    const auto s2 = rm->glyph_stats();
    EXPECT_EQ(s2.misses, s1.misses);  // all from the cache
    EXPECT_GT(s2.hits, s1.hits);
    EXPECT_EQ(s2.entries, s1.entries);
    expectDisplayGolden("rendermgr_text");
    page(false);  // only the first line: the others' glyphs are evicted by this frame's purge
    const auto s3 = rm->glyph_stats();
    EXPECT_GT(s3.evictions, s2.evictions);
    EXPECT_LT(s3.entries, s2.entries);
    EXPECT_EQ(s3.misses, s2.misses);
    for (auto* f : fonts) {
        rm->font_free(f);
    }
    EXPECT_EQ(rm->glyph_stats().entries, 0u);
}

std::string data(const char* name) {
    return std::string(DL_SOURCE_DIR) + "/tests/display/data/" + name;
}

// Grey, grey with alpha and RGB files all come out as ARGB (files written by Python's zlib).
TEST(Dave2dRendermgr, ImagesOfEveryChannelCount) {
    dave2d_rendermgr_t* rm = manager();
    const struct {
        const char* file;
        uint32_t pixel1;  // the pixel at (1, 0)
        bool translucent;
    } rows[] = {{"grey.png", 0xFF505050, false},
                {"grey_alpha.png", 0x3CC8C8C8, true},
                {"rgb.png", 0xFF0A141E, false}};
    for (const auto& r : rows) {
        const auto bytes = readFile(data(r.file));
        auto* im = rm->image_create_mem(bytes.data(), bytes.size());
        ASSERT_NE(im, nullptr) << r.file;
        EXPECT_EQ(im->img.width, 4);
        EXPECT_EQ(im->img.pixels[1], r.pixel1) << r.file;
        EXPECT_EQ(im->img.translucent, r.translucent) << r.file;
        rm->image_free(im);
    }
    const uint8_t junk[2] = {1, 2};
    EXPECT_EQ(rm->image_create_mem(junk, 2), nullptr);
}

// An image's pixels are held in video memory from its load to its free: the manager's figure,
// the level-1 counter and the monitoring channels computed from it rise by the image's size.
TEST(Dave2dRendermgr, ImagesAreCountedInVideoMemory) {
    dave2d_rendermgr_t* rm = manager();
    const int w = 256, h = 256;  // 256 KiB of 32-bit pixels: 128 units of the channel
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    }
    const std::string file = gDir + "/vidmem.png";
    ASSERT_TRUE(gfxWritePng(file.c_str(), pixels.data(), w, h, w, true));
    const auto bytes = readFile(file);
    ASSERT_FALSE(bytes.empty());

    const uint32_t held = rm->surface_memory(), counter = dave2d_getMonitorMem();
    display_monitoring_cyclicCall();
    const uint16_t kb = cal_disp_memusage_kb();
    auto* im = rm->image_create_mem(bytes.data(), bytes.size());
    ASSERT_NE(im, nullptr);
    const uint32_t size = w * h * 4;
    EXPECT_EQ(rm->surface_memory(), held + size);
    EXPECT_EQ(dave2d_getMonitorMem(), counter + size + 8);  // the heap's block header counted too
    display_monitoring_cyclicCall();
    EXPECT_GE(cal_disp_memusage_kb(), kb + 128);
    EXPECT_LE(cal_disp_memusage_kb(), kb + 129);
    // The video memory holds the image's stored pixels, blue, green, red, alpha per pixel.
    ASSERT_NE(im->vidmem, nullptr);
    EXPECT_EQ(std::memcmp(im->vidmem, im->img.pixels.data(), size), 0);
    EXPECT_EQ(static_cast<const uint8_t*>(im->vidmem)[3], 0xFF);

    rm->image_free(im);
    EXPECT_EQ(rm->surface_memory(), held);
    EXPECT_EQ(dave2d_getMonitorMem(), counter);
    display_monitoring_cyclicCall();
    EXPECT_EQ(cal_disp_memusage_kb(), kb);
}

// Nine-patch files lose their guide border; a guide that is not one run of marks inside the
// content (none, gaps, reaching into a corner) is left out so the image is drawn plainly, and an
// image too small for a border is refused.
TEST(Dave2dRendermgr, NinePatchGuides) {
    dave2d_rendermgr_t* rm = manager();
    const struct {
        const char* name;
        int w, h;
        std::vector<int> top, left;  // marked pixels of the border row and column
        uint32_t present;
        int L, S, T, V;
    } rows[] = {
        {"both guides", 8, 6, {3, 4}, {2, 3}, GFX_NINE_H | GFX_NINE_V, 2, 2, 1, 2},
        {"no marks", 8, 6, {}, {}, 0, 0, 0, 0, 0},
        {"gap in the top row", 8, 6, {2, 5}, {1, 2, 3, 4}, GFX_NINE_V, 0, 0, 0, 4},
        {"into the corners", 8, 6, {0, 1, 2, 3}, {1, 2, 3, 4, 5}, 0, 0, 0, 0, 0},
        {"whole content", 8, 6, {1, 2, 3, 4, 5, 6}, {4}, GFX_NINE_H | GFX_NINE_V, 0, 6, 3, 1},
        {"too small", 2, 2, {}, {}, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        std::vector<uint32_t> file(static_cast<size_t>(r.w) * r.h, 0x00000000);
        for (int y = 1; y < r.h - 1; ++y) {
            for (int x = 1; x < r.w - 1; ++x) {
                file[static_cast<size_t>(y) * r.w + x] =
                    0xFF102030u + static_cast<uint32_t>(x + 16 * y);
            }
        }
        for (int x : r.top) {
            file[static_cast<size_t>(x)] = 0xFF000000;
        }
        for (int y : r.left) {
            file[static_cast<size_t>(y) * r.w] = 0xFF000000;
        }
        const std::string path = gDir + "/nine.9.png";
        ASSERT_TRUE(gfxWritePng(path.c_str(), file.data(), r.w, r.h, r.w));
        const auto bytes = readFile(path);
        auto* im = rm->image_create_mem(bytes.data(), bytes.size(), true);
        if (r.w < 3) {
            EXPECT_EQ(im, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(im, nullptr) << r.name;
        EXPECT_EQ(im->img.width, r.w - 2) << r.name;
        EXPECT_EQ(im->img.height, r.h - 2) << r.name;
        EXPECT_EQ(im->img.pixels[0], file[static_cast<size_t>(r.w) + 1]) << r.name;
        EXPECT_FALSE(im->img.translucent) << r.name;  // the clear border is gone
        const GfxNinePatch& g = im->ninePatch;
        EXPECT_EQ(g.present, r.present) << r.name;
        if ((g.present & GFX_NINE_H) != 0) {
            EXPECT_EQ(g.left, r.L) << r.name;
            EXPECT_EQ(g.width, r.S) << r.name;
            EXPECT_LE(g.left + g.width, im->img.width) << r.name;
        }
        if ((g.present & GFX_NINE_V) != 0) {
            EXPECT_EQ(g.top, r.T) << r.name;
            EXPECT_EQ(g.height, r.V) << r.name;
            EXPECT_LE(g.top + g.height, im->img.height) << r.name;
        }
        rm->image_free(im);
    }
}

// A rotated translucent image, a cropped image, a scaled one, a ring arc, a wedge, a disc, a
// translucent ellipse and a filled concave polygon.
TEST(Dave2dRendermgr, ImageAndCirclePage) {
    dave2d_rendermgr_t* rm = manager();
    const auto bytes = readFile(data("sprite.png"));
    auto* im = rm->image_create_mem(bytes.data(), bytes.size());
    ASSERT_NE(im, nullptr);
    rm->display_start();
    rm->set_alpha(255);
    rm->set_rotation(0);
    rm->clear(nullptr);
    const hm_rect_t bg = R(0, 0, 866, 479);
    rm->draw_fill(&bg, 0xFF303840);
    rm->draw_image(im, 20, 20, 96, 64, DAVE2D_NO_CENTRE, DAVE2D_NO_CENTRE);   // as it is
    rm->draw_image(im, 140, 20, 40, 30, DAVE2D_NO_CENTRE, DAVE2D_NO_CENTRE);  // cropped to the box
    im->dispW = 192;
    im->dispH = 128;
    rm->draw_image(im, 220, 20, 96, 64, 0, 0);  // scaled to its display size
    im->dispW = im->dispH = 0;
    rm->set_rotation(30);
    rm->set_alpha(180);
    rm->draw_image(im, 500, 40, 96, 64, DAVE2D_NO_CENTRE,
                   DAVE2D_NO_CENTRE);  // rotated, translucent
    rm->set_rotation(0);
    rm->set_alpha(255);
    dave2d_draw_circle_center_radius(rm, 120, 340, 80, 0xFFF0A020, DAVE2D_CIRCLE_RING, 135, 405,
                                     12);
    dave2d_draw_circle_center_radius(rm, 320, 340, 70, 0xFF4080FF, 0, 350, 10,
                                     0);  // 340-degree wedge
    dave2d_draw_circle_center_radius(rm, 500, 340, 60, 0xFFE0E0E0, 0, 0, 360, 0);  // disc
    dave2d_draw_circle_center_radius(rm, 700, 340, 20, 0xFF40E0E0, DAVE2D_CIRCLE_RING, 0, 360, 4);
    dave2d_draw_circle_center_radius(rm, 800, 340, 20, 0xFFFF0000, 0, 45, 45, 0);  // equal: nothing
    const hm_rect_t oval = R(620, 170, 840, 250);
    dave2d_rendermgr_t::path_t* ovalPath = nullptr;
    dave2d_draw_circle(rm, 220, -1, -1, &oval, 0xFFA0E060, 2, 0, 360, 0, &ovalPath);
    const float arrow[] = {740, 470, 780, 400, 820, 470, 780, 445};  // concave
    auto* polygon = rm->path_create(2, arrow, 4, 2);
    rm->draw_path(polygon, 0xFFE04060, 0);
    rm->display_update();
    rm->path_free(polygon);
    rm->path_free(ovalPath);
    expectDisplayGolden("rendermgr_images");
    EXPECT_EQ(px(800, 340), 0xFF303840u);
    EXPECT_EQ(px(150, 25), px(20 + 10, 25));  // the crop shows the image's own left part
    EXPECT_EQ(px(181, 25), 0xFF303840u);      // and nothing beyond the box
    rm->image_free(im);
}

// Open and closed polylines, a concave polygon filled and outlined, a rotated one, separate line
// segments and ellipses as a filled shape, a ring and a sector.
TEST(Dave2dRendermgr, PathsLinesAndEllipses) {
    dave2d_rendermgr_t* rm = manager();
    rm->display_start();
    rm->set_alpha(255);
    rm->set_rotation(0);
    rm->set_translation(0, 0);
    rm->clear(nullptr);
    const hm_rect_t bg = R(0, 0, 866, 479);
    rm->draw_fill(&bg, 0xFF202830);
    rm->set_line_width(3);
    const float zigzag[] = {20, 120, 60, 30, 100, 120, 140, 30, 180, 120};
    auto* open = rm->path_create(0, zigzag, 5, 0);
    rm->draw_path(open, 0xFFFFD040, 0);
    rm->set_translation(200, 0);
    auto* closed = rm->path_create(1, zigzag, 5, 0);
    rm->draw_path(closed, 0xFF40FF80, 0);
    rm->set_translation(0, 0);
    // a five-pointed star: concave, so the triangulation must keep to its outline
    std::vector<float> star;
    for (int i = 0; i < 10; ++i) {
        const double a = (i * 36 - 90) * 0.017453293, r = (i % 2) == 0 ? 70 : 28;
        star.push_back(static_cast<float>(520 + r * std::cos(a)));
        star.push_back(static_cast<float>(90 + r * std::sin(a)));
    }
    auto* filled = rm->path_create(2, star.data(), 10, 2 | 4);
    rm->draw_path(filled, 0xFFE04040, 0xFFFFFFFF);
    const float square[] = {700, 40, 800, 40, 800, 140, 700, 140};
    auto* rotated = rm->path_create(3, square, 4, 2);
    rm->set_rotation(20);
    rm->set_rotation_centre(750, 90);
    rm->draw_path(rotated, 0xFF4080FF, 0);
    rm->set_rotation(0);
    auto* nothing = rm->path_create(6, square, 4, 2);  // an unknown kind draws nothing
    rm->draw_path(nothing, 0xFFFF00FF, 0);
    rm->set_alpha(0);  // nor does alpha 0
    rm->draw_path(filled, 0xFFFF00FF, 0xFFFF00FF);
    rm->set_alpha(255);
    const float segments[] = {20, 200, 300, 220, 20, 240, 300, 300, 20, 320, 300, 320};
    rm->set_translation(10, 0);
    dave2d_draw_lines(rm, segments, 3, 2.5f, 0xFFC0C0FF, 255);
    rm->set_translation(0, 0);
    dave2d_rendermgr_t::path_t* caches[4] = {nullptr, nullptr, nullptr, nullptr};
    const hm_rect_t e1 = R(360, 200, 520, 290), e2 = R(560, 200, 700, 300),
                    e3 = R(730, 200, 850, 290), e4 = R(360, 330, 480, 450);
    dave2d_draw_circle(rm, 255, -1, -1, &e1, 0xFF80E080, 2, 0, 360, 0, &caches[0]);
    dave2d_draw_circle(rm, 255, -1, -1, &e2, 0xFFF0A020, DAVE2D_CIRCLE_RING, 0, 360, 10,
                       &caches[1]);
    dave2d_draw_circle(rm, 200, -1, -1, &e3, 0xFFE040E0, 2, 30, 250, 0, &caches[2]);
    dave2d_draw_circle(rm, 255, -1, -1, &e4, 0xFF40E0E0, 0, 0, 360, 0, &caches[3]);  // square
    EXPECT_EQ(caches[3], nullptr);  // a circle needs no path
    ASSERT_NE(caches[0], nullptr);
    const auto* cached = caches[0];
    const hm_rect_t e1b = R(560, 340, 720, 430);  // the same size elsewhere reuses the path
    dave2d_draw_circle(rm, 255, -1, -1, &e1b, 0xFF80E080, 2, 0, 360, 0, &caches[0]);
    EXPECT_EQ(caches[0], cached);
    rm->display_update();
    expectDisplayGolden("rendermgr_paths");
    EXPECT_EQ(px(520, 90), 0xFFE04040u);   // inside the star
    EXPECT_EQ(px(549, 49), 0xFF202830u);   // between two of its points
    EXPECT_EQ(px(630, 250), 0xFF202830u);  // the ring's hole
    EXPECT_EQ(px(440, 245), 0xFF80E080u);
    EXPECT_EQ(px(640, 385), 0xFF80E080u);
    for (auto* p : {open, closed, filled, rotated, nothing}) {
        rm->path_free(p);
    }
    for (auto* p : caches) {
        rm->path_free(p);
    }
}

// Whatever is drawn, with any translation, nothing lands outside the clip.
TEST(Dave2dRendermgr, PathsNeverLeaveTheClip) {
    dave2d_rendermgr_t* rm = manager();
    std::mt19937 rng(22);
    auto u = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto f = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int round = 0; round < 12; ++round) {
        rm->display_start();
        rm->set_alpha(255);
        rm->set_rotation(0);
        rm->set_translation(0, 0);
        const hm_rect_t bg = R(0, 0, 866, 479);
        rm->draw_fill(&bg, 0xFF000000);
        const int x1 = u(0, 700), y1 = u(0, 380);
        const hm_rect_t clip = R(x1, y1, x1 + u(10, 160), y1 + u(10, 100));
        rm->add_clip(&clip);
        rm->set_translation(u(-50, 50), u(-50, 50));
        rm->set_rotation(static_cast<float>(u(0, 3) * 30));
        rm->set_rotation_centre(f(0, 867), f(0, 480));
        rm->set_line_width(static_cast<uint32_t>(u(1, 12)));
        for (int k = 0; k < 6; ++k) {
            std::vector<float> pts;
            const int n = u(3, 9);
            for (int i = 0; i < n; ++i) {
                pts.push_back(f(clip.x1 - 120.0f, clip.x2 + 120.0f));
                pts.push_back(f(clip.y1 - 120.0f, clip.y2 + 120.0f));
            }
            auto* p = rm->path_create(u(0, 3), pts.data(), static_cast<uint32_t>(n), 2 | 4);
            rm->draw_path(p, 0xFFFFFFFF, 0xFFFF0000);
            rm->path_free(p);
            dave2d_draw_lines(rm, pts.data(), static_cast<uint32_t>(n / 2), f(1, 20), 0xFF00FF00,
                              255);
            const int ex = u(clip.x1 - 100, clip.x2), ey = u(clip.y1 - 100, clip.y2);
            const hm_rect_t e = R(ex, ey, ex + u(20, 200), ey + u(20, 200));
            dave2d_rendermgr_t::path_t* cache = nullptr;
            dave2d_draw_circle(rm, 255, -1, -1, &e, 0xFF0000FF, static_cast<uint32_t>(u(0, 1) * 2),
                               f(0, 180), f(180, 400), static_cast<uint32_t>(u(0, 8)), &cache);
            rm->path_free(cache);
        }
        rm->remove_clip();
        rm->display_update();
        int outside = 0, inside = 0;
        for (int y = 0; y < SCRN_H; ++y) {
            for (int x = 0; x < SCRN_W; ++x) {
                const bool in = x >= clip.x1 && x <= clip.x2 && y >= clip.y1 && y <= clip.y2;
                const bool drawn = px(x, y) != 0xFF000000u;
                outside += !in && drawn;
                inside += in && drawn;
            }
        }
        EXPECT_EQ(outside, 0) << "round " << round;
        EXPECT_GT(inside, 0) << "round " << round;
    }
    rm->set_rotation(0);
    rm->set_translation(0, 0);
}

// A 40 KB text is measured and drawn in bounded time and memory: the glyphs beyond the screen are
// clipped, and the glyph cache holds each glyph once.
TEST(Dave2dRendermgr, FortyKilobyteText) {
    dave2d_rendermgr_t* rm = manager();
    hm_font_style_t st{};
    st.size = 14;
    st.antialias = 1;
    st.color = 0xFFFFFFFF;
    auto* font = rm->font_create_mem(dejavu().data(), static_cast<uint32_t>(dejavu().size()),
                                     "DejaVuSans", &st);
    ASSERT_NE(font, nullptr);
    st.font = font;
    std::string text;
    while (text.size() < 40 * 1024) {
        text += "Lap 12 1:23.456 \xc3\xa9t\xc3\xa9 ";
    }
    text.resize(40 * 1024 - 1);  // ends inside a two-byte character
    // the width does not wrap: the text is measured as far as 16 bits reach, and says so
    int16_t extent[2] = {0, 0};
    const int measured = rm->extent_text(text.c_str(), static_cast<int>(text.size()), &st, extent);
    EXPECT_GT(measured, 1000);
    EXPECT_LT(measured, static_cast<int>(text.size()));
    EXPECT_GT(extent[0], 32000);
    EXPECT_GT(extent[1], 0);
    int16_t shortExtent[2] = {0, 0};  // a short text is measured whole
    EXPECT_EQ(rm->extent_text("Lap 12", 6, &st, shortExtent), 6);
    EXPECT_GT(shortExtent[0], 30);
    EXPECT_LT(shortExtent[0], 80);
    rm->display_start();
    rm->set_alpha(255);
    rm->set_rotation(0);
    rm->clear(nullptr);
    const auto before = rm->glyph_stats();
    rm->draw_text(10, 100, text.c_str(), static_cast<int>(text.size()), &st);
    rm->display_update();
    const auto after = rm->glyph_stats();
    EXPECT_LT(after.entries - before.entries, 40u);  // distinct glyphs only
    int lit = 0;                                     // the start is on the screen
    for (int y = 100; y < 120; ++y) {
        for (int x = 10; x < 200; ++x) {
            lit += px(x, y) != 0xFF000000u;
        }
    }
    EXPECT_GT(lit, 100);
    rm->font_free(font);
}

// A frame whose end never reaches the interrupt task costs the wait's bound, not the display:
// the frame end returns, paces the display task and counts the frame.
TEST(Dave2dRendermgr, LostInterruptEndsTheFrameAfterTheBound) {
    dave2d_rendermgr_t* rm = manager();
    const std::string queue = kernelInterruptQueue(GFX_CORE_IRQ);
    ASSERT_EQ(queue, "/IsrQ_Dave2D");
    kernelInterruptReset();  // the core's interrupt goes nowhere
    uint32_t before = 0, after = 0;
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &before);
    rm->display_start();
    rm->clear(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rm->display_update(), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, DAVE2D_FRAME_WAIT_MS - 50);
    EXPECT_LT(ms, DAVE2D_FRAME_WAIT_MS + 2000);
    dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &after);
    EXPECT_EQ(after, before + 1);
    // connected again, frames finish at once
    ASSERT_EQ(rtpSyscall(KSYS_INTR_CONNECT, 0, reinterpret_cast<uintptr_t>(queue.c_str()),
                         GFX_CORE_IRQ, GFX_CORE_BASE, GFX_CORE_BASE + 4 * GFX_REG_IRQCTL, 0x30, 14),
              0);
    rm->display_start();
    const auto t1 = std::chrono::steady_clock::now();
    rm->display_update();
    EXPECT_LT(std::chrono::steady_clock::now() - t1,
              std::chrono::milliseconds(DAVE2D_FRAME_WAIT_MS));
}

}  // namespace

namespace {

uint32_t at(const dave2d_rendermgr_t::surface_t* s, int x, int y) {
    return static_cast<const uint32_t*>(s->pixels)[static_cast<size_t>(y) * s->width + x];
}

}  // namespace

// Surfaces: their initial contents, drawing into them instead of the screen, blits onto the
// screen (moved by the translation, at the current alpha) and into another surface, and the
// video memory they hold coming back when they go.
TEST(Dave2dRendermgr, SurfacesAndBlitsToOtherSurfaces) {
    dave2d_rendermgr_t* rm = manager();
    struct Fill {
        uint32_t colour, flags, want;
    };
    const Fill fills[] = {
        {0x11223344, 0, 0},  // colour only counts with flag bit 0
        {0x11223344, 1, 0x11223344},
        {0xFFFFFFFF, 1, 0xFFFFFFFF},
        {0, 1, 0},
    };
    for (const Fill& f : fills) {
        auto* s = rm->surface_create(HM_FORMAT_ARGB8888, 5, 3, f.colour, f.flags);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->pitch, 20u);
        EXPECT_EQ(at(s, 4, 2), f.want) << std::hex << f.colour << " " << f.flags;
        rm->surface_free(s);
    }
    EXPECT_EQ(rm->surface_create_from(nullptr, 5, 5, 20, HM_FORMAT_ARGB8888), nullptr);
    EXPECT_EQ(rm->surface_create(HM_FORMAT_ARGB8888, 0, 10, 0, 0), nullptr);
    auto* rgb = rm->surface_create(0x05056510, 10, 10, 0, 0);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->bpp, 2u);
    rm->surface_free(rgb);

    const uint32_t held = rm->surface_memory();
    auto* a = rm->surface_create(HM_FORMAT_ARGB8888, 100, 80, 0, 0);
    auto* b = rm->surface_create(HM_FORMAT_ARGB8888, 100, 80, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(rm->surface_memory(), held + 2 * 100 * 80 * 4);

    rm->display_start();
    rm->set_alpha(255);
    rm->clear(nullptr);
    // Into a: a red square, blitted into b at (10, 10), then a drawn over in green and blitted
    // again at (50, 10): the second blit shows the green, the first keeps the red.
    ASSERT_EQ(rm->draw_begin(a), 0);
    const hm_rect_t sq = R(0, 0, 19, 19);
    rm->draw_fill(&sq, 0xFFFF0000);
    EXPECT_EQ(rm->draw_end(), 0);
    const hm_rect_t from = R(0, 0, 19, 19), to1 = R(10, 10, 29, 29), to2 = R(50, 10, 69, 29);
    EXPECT_EQ(rm->draw_blit(a, &from, b, &to1), 0);
    rm->draw_begin(a);
    rm->draw_fill(&sq, 0xFF00FF00);
    rm->draw_end();
    rm->draw_blit(a, &from, b, &to2);
    // A clip set while drawing into a surface holds there, and stays after the target changes.
    rm->draw_begin(b);
    const hm_rect_t clip = R(0, 50, 99, 59);
    rm->add_clip(&clip);
    const hm_rect_t band = R(0, 40, 99, 69);
    rm->draw_fill(&band, 0xFF0000FF);
    rm->draw_end();
    rm->remove_clip();
    // b onto the screen at (200, 100) through the translation, and half transparent at 400.
    rm->set_translation(200, 100);
    EXPECT_EQ(rm->draw_blit(b, nullptr, nullptr, nullptr), 0);
    rm->set_translation(0, 0);
    rm->set_alpha(128);
    const hm_rect_t half = R(400, 100, 499, 179);
    rm->draw_blit(b, nullptr, nullptr, &half);
    rm->set_alpha(255);
    rm->display_update();

    EXPECT_EQ(at(b, 15, 15), 0xFFFF0000u);
    EXPECT_EQ(at(b, 55, 15), 0xFF00FF00u);
    EXPECT_EQ(at(b, 5, 5), 0u);   // untouched: transparent
    EXPECT_EQ(at(b, 5, 45), 0u);  // the band outside the clip
    EXPECT_EQ(at(b, 5, 55), 0xFF0000FFu);
    EXPECT_EQ(px(210, 110), 0xFFFF0000u);
    EXPECT_EQ(px(250, 110), 0xFF00FF00u);
    EXPECT_EQ(px(205, 105), 0xFF000000u);  // transparent parts leave the screen as it was
    EXPECT_EQ(px(205, 155), 0xFF0000FFu);
    EXPECT_EQ(px(20, 20), 0xFF000000u);   // nothing drawn into a surface reached the screen
    const uint32_t mixed = px(455, 115);  // green at alpha 128 over black
    EXPECT_NEAR(static_cast<int>((mixed >> 8) & 0xFF), 128, 1);
    EXPECT_EQ(mixed & 0xFF0000, 0u);

    rm->surface_free(a);
    rm->surface_free(b);
    EXPECT_EQ(rm->surface_memory(), held);
    EXPECT_EQ(rm->surface_free(nullptr), 0);
    EXPECT_EQ(rm->draw_blit(nullptr, nullptr, nullptr, nullptr), -1);
}

// An image drawn at its display size is copied from the scaled picture kept for its place and
// clip: under every clip the picture is the one the core's scaled blit draws, a clip seen again
// is served from what was kept, and once the store is full further clips are scaled as they come.
TEST(Dave2dRendermgr, ScaledImageIsTheCoresScaledBlitUnderEveryClip) {
    dave2d_rendermgr_t* rm = manager();
    const int W = 96, H = 64, x0 = 300, y0 = 100;
    dave2d_rendermgr_t::image_t im{};
    im.img.width = W;
    im.img.height = H;
    im.img.translucent = true;
    for (int i = 0; i < W * H; ++i) {
        im.img.pixels.push_back(static_cast<uint32_t>((i * 7) & 0xFF) << 24 |
                                static_cast<uint32_t>(i * 2654435761u & 0xFFFFFF));
    }
    im.dispW = 42;
    im.dispH = 46;
    auto frame = [&](const hm_rect_t& clip, bool direct) {
        rm->display_start();
        rm->set_alpha(255);
        rm->clear(nullptr);
        rm->add_clip(&clip);
        if (direct) {
            d2_setblitsrc(rm->device(), im.blitPixels(), W, W, H, d2_mode_argb8888_premultiplied);
            d2_setalpha(rm->device(), 255);
            d2_blitcopy(rm->device(), W, H, 0, 0, 42 * 16, 46 * 16, x0 * 16, y0 * 16, 0x2C);
        } else {
            EXPECT_EQ(rm->draw_image(&im, x0, y0, W, H, DAVE2D_NO_CENTRE, DAVE2D_NO_CENTRE), 0);
        }
        rm->remove_clip();
        rm->display_update();
        return std::vector<uint32_t>(scrndrvFramebuffer(),
                                     scrndrvFramebuffer() + size_t{SCRN_PITCH} * SCRN_H);
    };
    for (int i = 0; i < 30; ++i) {
        const int16_t x = static_cast<int16_t>(x0 - 5 + i), y = static_cast<int16_t>(y0 + i % 7);
        const hm_rect_t clip{x, y, static_cast<int16_t>(x + 30), static_cast<int16_t>(y + 40)};
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(frame(clip, false), frame(clip, true)) << "clip " << i << " draw " << again;
        }
    }
    EXPECT_EQ(im.scaledHits, 30u);
    EXPECT_EQ(im.scaled.size(), 30u);
    im.scaled.clear();
    im.scaledHits = im.scaledMisses = 0;
    const int moving = static_cast<int>(dave2d_rendermgr_t::image_t::kScaledMax) + 6;
    for (int i = 0; i < moving; ++i) {  // a new clip in every frame
        const int16_t y = static_cast<int16_t>(i);
        const hm_rect_t clip{0, y, 866, static_cast<int16_t>(y + 150)};
        EXPECT_EQ(frame(clip, false), frame(clip, true)) << "moving clip " << i;
    }
    EXPECT_EQ(im.scaled.size(), dave2d_rendermgr_t::image_t::kScaledMax);
    EXPECT_EQ(im.scaledMisses, static_cast<uint32_t>(moving));
}

// A rotated image with a display size is drawn whole inside its box: the largest size of its
// proportions whose rotated bounds fit the box (geometry worked out here: k = min(box w / bounds
// w, box h / bounds h)), centred in the box. The crop to the box would cut off any corner that
// stuck out, so the covered area equals the whole scaled image's.
TEST(Dave2dRendermgr, RotatedImageStaysWholeInsideItsBox) {
    dave2d_rendermgr_t* rm = manager();
    struct Case {
        int w, h;          // image pixels
        int dispW, dispH;  // display size
        int boxW, boxH;
        float degrees;
    };
    const Case cases[] = {
        {100, 100, 100, 100, 100, 100, 45},  // display size = own size
        {200, 200, 100, 100, 100, 100, 45},  // scaled down, then turned
        {200, 100, 200, 100, 200, 100, 90},  // a wide image upright in a wide box
        {64, 32, 120, 60, 120, 60, 30},      // scaled up
        {100, 100, 100, 100, 100, 100, 180},
        {80, 40, 80, 40, 160, 160, 60},  // a box larger than the display size
    };
    const int x0 = 300, y0 = 100;
    for (const Case& c : cases) {
        dave2d_rendermgr_t::image_t im{};
        im.img.width = c.w;
        im.img.height = c.h;
        im.img.pixels.assign(static_cast<size_t>(c.w) * c.h, 0xFFFFFFFFu);
        im.dispW = static_cast<uint16_t>(c.dispW);
        im.dispH = static_cast<uint16_t>(c.dispH);
        rm->display_start();
        rm->set_alpha(255);
        rm->clear(nullptr);
        rm->set_rotation(c.degrees);
        EXPECT_EQ(rm->draw_image(&im, x0, y0, c.boxW, c.boxH, DAVE2D_NO_CENTRE, DAVE2D_NO_CENTRE),
                  0);
        rm->set_rotation(0);
        rm->display_update();
        const double r = c.degrees * M_PI / 180, co = std::fabs(std::cos(r)),
                     si = std::fabs(std::sin(r));
        const double bw = c.dispW * co + c.dispH * si, bh = c.dispW * si + c.dispH * co;
        const double k = std::min(c.boxW / bw, c.boxH / bh);
        double covered = 0, sx = 0, sy = 0;
        int outside = 0;
        for (int y = 0; y < SCRN_H; ++y) {
            for (int x = 0; x < SCRN_W; ++x) {
                const double v = ((px(x, y) >> 8) & 0xFF) / 255.0;
                if (v == 0) {
                    continue;
                }
                covered += v;
                sx += v * x;
                sy += v * y;
                outside += x < x0 || x >= x0 + c.boxW || y < y0 || y >= y0 + c.boxH;
            }
        }
        const double area = k * c.dispW * k * c.dispH;
        const double perimeter = 2 * k * (c.dispW + c.dispH);
        EXPECT_EQ(outside, 0) << c.degrees;
        // The area within what the anti-aliased edge and the 1/16-pixel corners change.
        EXPECT_NEAR(covered, area, 0.05 * perimeter + 2) << c.w << "x" << c.h << " " << c.degrees;
        // Centred: the covered pixels' centre of mass is the box's centre.
        EXPECT_NEAR(sx / covered + 0.5, x0 + c.boxW / 2.0, 0.6) << c.degrees;
        EXPECT_NEAR(sy / covered + 0.5, y0 + c.boxH / 2.0, 0.6) << c.degrees;
    }
}

// Drawing made between two frames (a surface filled before the frame that shows it) is part of
// the next frame; the drawing of a skipped frame is dropped.
TEST(Dave2dRendermgr, DrawingBetweenFramesGoesIntoTheNextFrame) {
    dave2d_rendermgr_t* rm = manager();
    struct Case {
        bool skip;
        uint32_t want;
    };
    for (const Case& c : {Case{false, 0xFF00FF00u}, Case{true, 0xFF000000u}}) {
        rm->display_start();
        rm->set_alpha(255);
        rm->clear(nullptr);
        rm->display_update();
        if (c.skip) {
            dave2d_skipframe(1);
        }
        const hm_rect_t box = R(10, 10, 19, 19);
        rm->draw_fill(&box, 0xFF00FF00);  // outside a frame
        if (c.skip) {
            rm->display_start();
            rm->display_update();  // skipped: nothing runs
        }
        rm->display_start();
        rm->display_update();
        EXPECT_EQ(px(15, 15), c.want) << c.skip;
    }
}

// An opaque surface is blitted without its alpha channel; another one blends by it.
TEST(Dave2dRendermgr, OpaqueSurfaceIgnoresItsAlpha) {
    dave2d_rendermgr_t* rm = manager();
    for (const uint32_t flags : {0u, HM_SURFACE_OPAQUE}) {
        auto* s = rm->surface_create(HM_FORMAT_ARGB8888, 4, 4, 0x00FF0000, 1);  // red, alpha 0
        ASSERT_NE(s, nullptr);
        s->flags = flags | 1;
        rm->display_start();
        rm->set_alpha(255);
        rm->clear(nullptr);
        const hm_rect_t to = R(20, 20, 23, 23);
        rm->draw_blit(s, nullptr, nullptr, &to);
        rm->display_update();
        EXPECT_EQ(px(21, 21), flags != 0 ? 0xFFFF0000u : 0xFF000000u) << flags;
        rm->surface_free(s);
    }
}

// A translucent drawing in a transparent surface keeps its weight when the surface is blitted:
// a half-transparent white over black comes out half grey, as if drawn on the screen directly.
TEST(Dave2dRendermgr, TranslucentDrawingInASurfaceBlendsOnce) {
    dave2d_rendermgr_t* rm = manager();
    auto* s = rm->surface_create(HM_FORMAT_ARGB8888, 20, 20, 0, 0);
    ASSERT_NE(s, nullptr);
    rm->display_start();
    rm->set_alpha(255);
    rm->clear(nullptr);
    rm->draw_begin(s);
    rm->set_alpha(128);
    const hm_rect_t all = R(0, 0, 19, 19);
    rm->draw_fill(&all, 0xFFFFFFFF);
    rm->set_alpha(255);
    rm->draw_end();
    const hm_rect_t to = R(40, 40, 59, 59);
    rm->draw_blit(s, nullptr, nullptr, &to);
    const hm_rect_t direct = R(80, 40, 99, 59);
    rm->set_alpha(128);
    rm->draw_fill(&direct, 0xFFFFFFFF);
    rm->set_alpha(255);
    rm->display_update();
    EXPECT_NEAR(static_cast<int>(px(45, 45) & 0xFF), static_cast<int>(px(85, 45) & 0xFF), 1);
    EXPECT_NEAR(static_cast<int>(px(45, 45) & 0xFF), 128, 1);
    rm->surface_free(s);
}
