// Render manager driven like the screen manager for 100 frames while a second task takes
// "/SemDispSync" once per frame and reads the monitoring times; the last frame is a golden
// picture. Also clip, fill, outline and frame-skip rules.
#include "display/dave2d_rendermgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

std::string gDir;

class UnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/rendermgr_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        gDir = tmpl;
        ASSERT_TRUE(unitRootPrepare((gDir + "/unit").c_str()));
    }
    void TearDown() override {
        semUnlink("/SemDispSync");
        msgQUnlink("/IsrQ_Dave2D");
        shmUnlinkUnit(GFX_FRAMEBUFFER_SHM);
        unitRootCleanup(gDir + "/unit");
        std::error_code ec;
        fs::remove_all(gDir, ec);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UnitEnv);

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

// The screen equals tests/display/golden/<name>.png pixel for pixel (whole-pixel boxes and glyph
// blits: nothing to tolerate); GFX_UPDATE_GOLDEN=1 writes it, a mismatch writes the drawn picture.
void expectGolden(const char* name) {
    const std::string golden =
        std::string(DL_SOURCE_DIR) + "/tests/display/golden/" + name + ".png";
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_TRUE(gfxWritePng(golden.c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH));
    }
    std::vector<uint32_t> want;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h));
    int bad = 0;
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            bad += want[static_cast<size_t>(y) * w + x] != px(x, y);
        }
    }
    if (bad != 0) {
        gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/display/" + name + ".actual.png").c_str(),
                    scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH);
    }
    EXPECT_EQ(bad, 0) << name;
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
    expectGolden("rendermgr_frame");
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
    expectGolden("rendermgr_text");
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

// A rotated translucent image, a cropped image, a scaled one, a ring arc, a wedge and a disc.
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
    rm->display_update();
    expectGolden("rendermgr_images");
    EXPECT_EQ(px(800, 340), 0xFF303840u);
    EXPECT_EQ(px(150, 25), px(20 + 10, 25));  // the crop shows the image's own left part
    EXPECT_EQ(px(181, 25), 0xFF303840u);      // and nothing beyond the box
    rm->image_free(im);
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
