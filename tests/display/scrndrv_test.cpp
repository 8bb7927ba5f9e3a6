// Screen driver: the run-length decoder and encoder, dump files, the boot logo through the board
// services into the framebuffer, and the screen layers.
#include "display/scrndrv.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace fs = std::filesystem;

namespace {

class UnitEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/scrndrv_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(unitRootPrepare((dir + "/unit").c_str()));
    }
    void TearDown() override {
        shmUnlinkUnit(GFX_PANEL_SHM);
        unitRootCleanup(dir + "/unit");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string dir;
};
UnitEnv* g_env = static_cast<UnitEnv*>(::testing::AddGlobalTestEnvironment(new UnitEnv));

// A dump built by hand: palette, runs and indices packed with b bits each.
struct Built {
    std::vector<uint32_t> palette;
    std::vector<uint16_t> runs;
    std::vector<uint8_t> data;
    scrn_dump_t dump() {
        return scrn_dump_t{static_cast<uint32_t>(palette.size()),
                           static_cast<uint32_t>(runs.size()),
                           static_cast<uint32_t>(data.size()),
                           palette.data(),
                           runs.data(),
                           data.data()};
    }
};

Built build(std::vector<uint32_t> palette, std::vector<std::pair<uint16_t, uint32_t>> runs) {
    Built b;
    b.palette = std::move(palette);
    const uint32_t bits = scrndrvIndexBits(static_cast<uint32_t>(b.palette.size()));
    b.data.assign((runs.size() * bits + 7) / 8, 0);
    for (size_t i = 0; i < runs.size(); ++i) {
        b.runs.push_back(runs[i].first);
        for (uint32_t k = 0; k < bits; ++k) {
            if ((runs[i].second >> k) & 1u) {
                b.data[(i * bits + k) / 8] |= static_cast<uint8_t>(1u << ((i * bits + k) % 8));
            }
        }
    }
    return b;
}

std::vector<uint32_t> screen(uint32_t fill) {
    return std::vector<uint32_t>(size_t{SCRN_PITCH} * SCRN_H, fill);
}

uint32_t at(const std::vector<uint32_t>& fb, int x, int y) {
    return fb[static_cast<size_t>(y) * SCRN_PITCH + x];
}

TEST(ScrndrvDecode, IndexBits) {
    const struct {
        uint32_t p, bits;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {416160, 19}};
    for (const auto& r : rows) {
        EXPECT_EQ(scrndrvIndexBits(r.p), r.bits) << r.p;
    }
}

TEST(ScrndrvDecode, OneColourNeedsNoBits) {
    Built b = build({0x00123456}, {{60000, 0}, {60000, 0}});
    scrn_dump_t d = b.dump();
    EXPECT_EQ(d.dataBytes, 0u);
    auto fb = screen(0);
    EXPECT_EQ(scrndrvDecode(&d, fb.data(), SCRN_PITCH), 120000u);
    EXPECT_EQ(at(fb, 0, 0), 0xFF123456u);  // alpha forced
    EXPECT_EQ(at(fb, 866, 137), 0xFF123456u);
    EXPECT_EQ(at(fb, 0, 479), 0u);  // the runs ran out: left as it was
}

TEST(ScrndrvDecode, FiveColoursUseThreeBits) {
    Built b = build({1, 2, 3, 4, 5}, {{1, 0}, {1, 1}, {1, 2}, {1, 4}, {1, 3}});
    EXPECT_EQ(b.data.size(), 2u);
    EXPECT_EQ(scrndrvGetColorIdx(9, 3, b.data.data()), 4u);  // run 3 at bits 9..11
    scrn_dump_t d = b.dump();
    auto fb = screen(0);
    scrndrvDecode(&d, fb.data(), SCRN_PITCH);
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(at(fb, x, 0) & 0xFFFFFF, std::vector<uint32_t>({1, 2, 3, 5, 4})[x]) << x;
    }
}

TEST(ScrndrvDecode, RunsContinueOnTheNextLine) {
    Built b = build({0xFF000000, 0xFFFFFFFF}, {{800, 0}, {900, 1}, {10, 0}});
    scrn_dump_t d = b.dump();
    auto fb = screen(0x11111111);
    scrndrvDecode(&d, fb.data(), SCRN_PITCH);
    EXPECT_EQ(at(fb, 799, 0), 0xFF000000u);
    EXPECT_EQ(at(fb, 800, 0), 0xFFFFFFFFu);  // 67 pixels end the line
    EXPECT_EQ(at(fb, 866, 0), 0xFFFFFFFFu);
    EXPECT_EQ(at(fb, 832, 1), 0xFFFFFFFFu);  // 833 start the next one
    EXPECT_EQ(at(fb, 833, 1), 0xFF000000u);
    EXPECT_EQ(at(fb, 843, 1), 0x11111111u);
    EXPECT_EQ(fb[867], 0x11111111u);  // nothing lands in the hidden part of the line
}

// Indices beyond the palette paint nothing; bad counts are refused before anything is read.
TEST(ScrndrvDecode, BadDumpsAreBounded) {
    Built b = build({0xFF0000FF, 0xFF00FF00, 0xFFFF0000}, {{10, 0}, {10, 3}, {10, 2}});
    scrn_dump_t d = b.dump();
    auto fb = screen(7);
    EXPECT_EQ(scrndrvDecode(&d, fb.data(), SCRN_PITCH), 20u);
    EXPECT_EQ(at(fb, 15, 0), 7u);
    EXPECT_EQ(at(fb, 25, 0), 0xFFFF0000u);
    scrn_dump_t shortData = d;
    shortData.dataBytes = 0;  // 3 runs of 2 bits need one byte
    EXPECT_FALSE(scrndrvDumpValid(&shortData));
    scrn_dump_t noPalette = d;
    noPalette.paletteCount = 0;
    EXPECT_FALSE(scrndrvDumpValid(&noPalette));
    EXPECT_EQ(scrndrvDecode(&noPalette, fb.data(), SCRN_PITCH), 0u);
}

std::vector<uint8_t> image(uint32_t p, uint32_t r, uint32_t d, size_t extra) {
    std::vector<uint8_t> v(12 + extra, 0);
    for (int k = 0; k < 4; ++k) {
        v[k] = static_cast<uint8_t>(p >> (8 * k));
        v[4 + k] = static_cast<uint8_t>(r >> (8 * k));
        v[8 + k] = static_cast<uint8_t>(d >> (8 * k));
    }
    return v;
}

TEST(ScrndrvDecode, ImageInMemoryValidation) {
    const struct {
        const char* what;
        std::vector<uint8_t> img;
        uint32_t valid;
    } rows[] = {
        {"fewer than 12 bytes", std::vector<uint8_t>(11, 0), 0},
        {"one colour, one run", image(1, 1, 0, 4 + 2), 1},
        {"one byte short", image(2, 3, 1, 8 + 6), 0},
        {"exact", image(2, 3, 1, 8 + 6 + 1), 1},
        {"data shorter than the runs need", image(4, 8, 1, 16 + 16 + 1), 0},
        {"counts that wrap 32 bits", image(0x40000000, 0x80000000, 8, 32), 0},
        {"more runs than pixels", image(1, SCRN_PIXELS + 1, 0, 4 + 2 * (SCRN_PIXELS + 1)), 0},
    };
    for (const auto& r : rows) {
        scrn_dump_t d{};
        EXPECT_EQ(scrndrvInitDumpByMem(&d, r.img.data(), r.img.data() + r.img.size()), r.valid)
            << r.what;
    }
    std::vector<uint8_t> ok = image(1, 1, 0, 6);
    scrn_dump_t d{};
    EXPECT_EQ(scrndrvInitDumpByMem(nullptr, ok.data(), ok.data() + ok.size()), 0u);
    EXPECT_EQ(scrndrvInitDumpByMem(&d, nullptr, ok.data()), 0u);
    EXPECT_EQ(scrndrvInitDumpByMem(&d, ok.data() + 6, ok.data()), 0u);
}

TEST(ScrndrvEncode, UniformScreen) {
    auto fb = screen(0xFF336699);
    scrn_dump_t d{};
    ASSERT_TRUE(scrndrvEncode(fb.data(), SCRN_PITCH, &d));
    EXPECT_EQ(d.paletteCount, 1u);
    ASSERT_EQ(d.runCount, 7u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(d.runs[i], 65535);
    }
    EXPECT_EQ(d.runs[6], 22950);
    EXPECT_EQ(d.dataBytes, 0u);
    scrndrvFreeDump(&d);
}

// A picture of many colours survives encode -> file -> read -> decode unchanged; the file's
// layout is checked by an outside reader.
TEST(ScrndrvEncode, RoundTripThroughAFile) {
    auto fb = screen(0);
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            fb[static_cast<size_t>(y) * SCRN_PITCH + x] =
                0xFF000000u | static_cast<uint32_t>((x / 7) * 3 % 256) << 16 | ((y / 5) % 17) << 4;
        }
    }
    scrn_dump_t d{};
    ASSERT_TRUE(scrndrvEncode(fb.data(), SCRN_PITCH, &d));
    EXPECT_GT(d.paletteCount, 200u);
    const std::string path = g_env->dir + "/round.dmp";
    ASSERT_EQ(scrndrvWriteDump(path.c_str(), &d), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string py =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "p,r,d=struct.unpack_from('<III',b,0)\n"
        "bits=(p-1).bit_length()\n"
        "runs=struct.unpack_from('<%dH'%r,b,12+4*p)\n"
        "assert len(b)==12+4*p+2*r+d, 'length'\n"
        "assert d==(r*bits+7)//8, 'data bytes'\n"
        "assert sum(runs)==867*480, 'coverage'\n"
        "data=int.from_bytes(b[12+4*p+2*r:],'little')\n"
        "assert all(((data>>(i*bits))&((1<<bits)-1))<p for i in range(r)), 'index'\n";
    const std::string script = g_env->dir + "/check.py";
    std::ofstream(script) << py;
    EXPECT_EQ(std::system(("python3 " + script + " " + path).c_str()), 0);
    scrn_dump_t back{};
    ASSERT_EQ(scrndrvReadDump(path.c_str(), &back), 0);
    EXPECT_EQ(back.runCount, d.runCount);
    auto out = screen(0);
    EXPECT_EQ(scrndrvDecode(&back, out.data(), SCRN_PITCH), SCRN_PIXELS);
    EXPECT_EQ(out, fb);
    scrndrvFreeDump(&d);
    scrndrvFreeDump(&back);
    EXPECT_EQ(scrndrvReadDump((g_env->dir + "/missing.dmp").c_str(), &back), -1);
    EXPECT_EQ(scrndrvReadDump(path.c_str(), nullptr), -1);
}

// A dump written over a longer file replaces it whole: no tail of the old file is left behind.
TEST(ScrndrvEncode, DumpWrittenOverALongerFileHasItsOwnLength) {
    auto fb = screen(0xFF102030);
    scrn_dump_t d{};
    ASSERT_TRUE(scrndrvEncode(fb.data(), SCRN_PITCH, &d));
    const std::string path = g_env->dir + "/over.dmp";
    std::ofstream(path, std::ios::binary) << std::string(64 * 1024, 'x');
    ASSERT_EQ(scrndrvWriteDump(path.c_str(), &d), 0);
    EXPECT_EQ(std::filesystem::file_size(path),
              12u + 4u * d.paletteCount + 2u * d.runCount + d.dataBytes);
    scrndrvFreeDump(&d);
}

// A file whose counts ask for more than a screen is refused without allocating them.
TEST(ScrndrvEncode, ReadRefusesOversizedCounts) {
    const std::string path = g_env->dir + "/huge.dmp";
    std::vector<uint8_t> img = image(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 16);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    scrn_dump_t d{};
    EXPECT_EQ(scrndrvReadDump(path.c_str(), &d), -1);
    EXPECT_EQ(d.palette, nullptr);
}

// A PNG made into the boot-logo file is fetched through the board services at start, decoded
// into the framebuffer with layer 1 on, and the screen's PNG snapshot equals the source.
TEST(ScrndrvBootLogo, SnapshotEqualsTheSourcePicture) {
    const std::string src = std::string(DL_SOURCE_DIR) + "/tests/display/golden/bootlogo.png";
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(src.c_str(), &px, &w, &h));
    ASSERT_EQ(w, SCRN_W);
    ASSERT_EQ(h, SCRN_H);
    auto fb = screen(0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            fb[static_cast<size_t>(y) * SCRN_PITCH + x] = px[static_cast<size_t>(y) * w + x];
        }
    }
    scrn_dump_t d{};
    ASSERT_TRUE(scrndrvEncode(fb.data(), SCRN_PITCH, &d));
    fs::create_directories(unitRoot() + "/romfs");
    ASSERT_EQ(scrndrvWriteDump((unitRoot() + "/romfs/bootlogo.dmp").c_str(), &d), 0);
    scrndrvFreeDump(&d);

    uint8_t* adr = nullptr;
    uint32_t len = 1;
    scrndrvGetBootLogo(&adr, &len);
    EXPECT_EQ(adr, nullptr);
    EXPECT_EQ(len, 0u);
    const uint32_t flushes = gfxScreenFlushes();
    scrndrvInit();
    scrndrvGetBootLogo(&adr, &len);
    ASSERT_NE(adr, nullptr);
    EXPECT_EQ(len, fs::file_size(unitRoot() + "/romfs/bootlogo.dmp"));
    EXPECT_EQ(gfxScreenLayer(1), 3u);
    EXPECT_EQ(gfxScreenFlushes(), flushes + 1);

    const std::string snap = g_env->dir + "/snapshot.png";
    ASSERT_TRUE(gfxWritePng(snap.c_str(), scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH, true));
    std::vector<uint32_t> got;
    ASSERT_TRUE(gfxReadPng(snap.c_str(), &got, &w, &h));
    EXPECT_EQ(got, px);
    // the same screen read by the outside tool from the unit's panel
    const std::string shot = g_env->dir + "/shot.png";
    ASSERT_EQ(
        std::system((std::string(DL_BINARY_DIR) + "/tools/screenshot -r " + unitRoot() + " " + shot)
                        .c_str()),
        0);
    ASSERT_TRUE(gfxReadPng(shot.c_str(), &got, &w, &h));
    EXPECT_EQ(got, px);

    scrndrvSetColor(0xFF00FF00);
    EXPECT_EQ(scrndrvFramebuffer()[479 * SCRN_PITCH + 866], 0xFF00FF00u);
    scrndrvLoadObj();  // the logo again, from memory
    EXPECT_EQ(scrndrvFramebuffer()[0], px[0]);
}

// The panel shows only what a flush handed over: drawing into the framebuffer changes nothing
// on it until the next flush, which copies the whole visible frame (opaque).
TEST(ScrndrvPanel, ShowsTheFramebufferOnlyFromTheFlush) {
    scrndrvSetColor(0xFF203040);
    std::vector<uint32_t> panel;
    ASSERT_TRUE(gfxScreenPanel(&panel));
    ASSERT_EQ(panel.size(), static_cast<size_t>(SCRN_W) * SCRN_H);
    EXPECT_EQ(panel[0], 0xFF203040u);
    uint32_t* fb = scrndrvFramebuffer();
    fb[0] = 0x00112233;
    fb[479 * SCRN_PITCH + 866] = 0xFF445566;
    fb[100 * SCRN_PITCH + 900] = 0xFF778899;  // beyond the visible width
    ASSERT_TRUE(gfxScreenPanel(&panel));
    EXPECT_EQ(panel[0], 0xFF203040u);
    EXPECT_EQ(panel[479 * SCRN_W + 866], 0xFF203040u);
    ASSERT_EQ(scrndrvFlush(), 0);
    ASSERT_EQ(scrndrvWaitFlush(), 0);
    ASSERT_TRUE(gfxScreenPanel(&panel));
    EXPECT_EQ(panel[0], 0xFF112233u);
    EXPECT_EQ(panel[479 * SCRN_W + 866], 0xFF445566u);
    EXPECT_EQ(panel[100 * SCRN_W + 33], 0xFF203040u);
}

// The visible pixels where the panel and the framebuffer differ (the panel is opaque).
int panelMismatches() {
    std::vector<uint32_t> panel;
    EXPECT_TRUE(gfxScreenPanel(&panel));
    if (panel.size() != size_t{SCRN_PIXELS}) {
        return -1;
    }
    const uint32_t* fb = scrndrvDrawTarget();
    int bad = 0;
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            bad += panel[static_cast<size_t>(y) * SCRN_W + x] !=
                   (fb[static_cast<size_t>(y) * SCRN_PITCH + x] | 0xFF000000u);
        }
    }
    return bad;
}

// The 2D core drawing into the screen, one display list at a time.
class CoreDrawing {
  public:
    CoreDrawing() {
        dev_ = d2_opendevice(0);
        EXPECT_EQ(d2_inithw(dev_, 0), D2_OK);
        target(scrndrvDrawTarget(), SCRN_PITCH);
        EXPECT_EQ(d2_selectrenderbuffer(dev_, d2_getrenderbuffer(dev_, 0)), D2_OK);
    }
    ~CoreDrawing() { d2_closedevice(dev_); }
    void target(uint32_t* pixels, int pitch, int w = SCRN_W, int h = SCRN_H) {
        EXPECT_EQ(d2_framebuffer(dev_, pixels, pitch, w, h, d2_mode_argb8888), D2_OK);
    }
    // A box of whole pixels, under a clip of its own size.
    void box(int x, int y, int w, int h, uint32_t colour) {
        d2_cliprect(dev_, x, y, x + w - 1, y + h - 1);
        d2_setcolor(dev_, 0, colour);
        EXPECT_EQ(d2_renderbox(dev_, x * 16, y * 16, w * 16, h * 16), D2_OK);
    }
    void blit(const uint32_t* pixels, int pitch, int w, int h, int x, int y) {
        d2_cliprect(dev_, 0, 0, SCRN_W - 1, SCRN_H - 1);
        d2_setblitsrc(dev_, pixels, pitch, w, h, d2_mode_argb8888);
        EXPECT_EQ(d2_blitcopy(dev_, w, h, 0, 0, w * 16, h * 16, x * 16, y * 16, 0), D2_OK);
    }
    // Runs what was recorded and waits for the end of the list.
    bool run() {
        d2_renderbuffer* rb = d2_getrenderbuffer(dev_, 0);
        if (d2_executerenderbuffer(dev_, rb, 0) != D2_OK ||
            d1_queryirq(d2_level1interface(dev_), d1_irq_dlist, 5000) != d1_irq_dlist) {
            return false;
        }
        return d2_selectrenderbuffer(dev_, rb) == D2_OK;
    }

  private:
    d2_device* dev_ = nullptr;
};

void flush() {
    ASSERT_EQ(scrndrvFlush(), 0);
    ASSERT_EQ(scrndrvWaitFlush(), 0);
}

// A flush copies no more than what was drawn since the last one; nothing drawn may be missing
// from the panel: several lists between flushes, scattered boxes beyond the rectangles the
// screen keeps apart, a picture drawn off-screen and blitted in after the target was switched,
// and memory inside the framebuffer drawn as a target of another shape.
TEST(ScrndrvPanel, EveryDrawnAreaReachesThePanel) {
    scrndrvSetColor(0xFF000000);
    ASSERT_EQ(panelMismatches(), 0);
    CoreDrawing core;

    core.box(10, 10, 40, 30, 0xFF112233);
    ASSERT_TRUE(core.run());
    core.box(800, 400, 60, 70, 0xFF445566);
    ASSERT_TRUE(core.run());
    flush();
    EXPECT_EQ(panelMismatches(), 0) << "two lists between flushes";

    for (int i = 0; i < 20; ++i) {
        core.box(15 + 41 * i, 20 + 21 * i, 9, 7, 0xFF000000u | (0x0A0B0Cu * (i + 1)));
    }
    ASSERT_TRUE(core.run());
    flush();
    EXPECT_EQ(panelMismatches(), 0) << "twenty scattered boxes";

    std::vector<uint32_t> offscreen = screen(0);
    core.target(offscreen.data(), SCRN_PITCH);
    core.box(0, 0, 50, 50, 0xFF778899);
    core.target(scrndrvDrawTarget(), SCRN_PITCH);
    core.blit(offscreen.data(), SCRN_PITCH, 50, 50, 300, 200);
    core.box(600, 100, 5, 5, 0xFFAABBCC);
    ASSERT_TRUE(core.run());
    flush();
    EXPECT_EQ(panelMismatches(), 0) << "a blit of an off-screen picture";
    EXPECT_EQ(scrndrvDrawTarget()[220 * SCRN_PITCH + 320], 0xFF778899u);

    core.target(scrndrvDrawTarget() + 100 * SCRN_PITCH + 100, SCRN_PITCH - 1, 200, 100);
    core.box(0, 0, 30, 30, 0xFFDDEEFF);
    ASSERT_TRUE(core.run());
    flush();
    EXPECT_EQ(panelMismatches(), 0) << "the framebuffer drawn in another shape";
}

TEST(ScrndrvLayers, EnableAndDisable) {
    scrndrvLayerEnable(2);
    EXPECT_EQ(gfxScreenLayer(2), 3u);
    scrndrvLayerDisable(2);
    EXPECT_EQ(gfxScreenLayer(2), 0u);
    scrndrvLayerEnable(5);  // refused, logged
    scrndrvLayerDisable(-1);
    for (unsigned l = 0; l < 5; ++l) {
        EXPECT_NE(gfxScreenLayer(l), 0xFFFFFFFFu);
    }
    EXPECT_EQ(scrndrvFlush(), 0);
    EXPECT_EQ(scrndrvWaitFlush(), 0);
}

}  // namespace
