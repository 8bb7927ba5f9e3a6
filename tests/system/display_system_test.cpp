// The real process with its display: the default configuration ("cfg:/display.tar") is unpacked
// into "c:/display" and page 1 shows live values (the framebuffer read with tools/screenshot);
// "display stop", "display color" and "display start" through the shell client; a page-set
// command shuts the unit down in order and the name survives; without a configuration the boot
// logo stays; a packed configuration boots optimized.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/system/display_unit.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;
using namespace display_unit;
namespace fs = std::filesystem;

// The boot logo of the default configuration, decoded.
std::vector<uint32_t> bootLogo() {
    std::ifstream f(std::string(DL_SOURCE_DIR) + "/config/default/romfs/bootlogo.dmp",
                    std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    scrn_dump_t d{};
    std::vector<uint32_t> px(SCRN_PIXELS, 0);
    if (scrndrvInitDumpByMem(&d, bytes.data(), bytes.data() + bytes.size()) != 1)
        return {};
    scrndrvDecode(&d, px.data(), SCRN_W);
    for (uint32_t& p : px)
        p |= 0xFF000000u;
    return px;
}

TEST(DisplaySystem, DefaultDashboardShowsLiveValuesAndTheShellSteersIt) {
    TempRoot tr("display_sys");
    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("display_ini(): active pageSet: Default, with 19 elements", 30000));
    EXPECT_TRUE(fs::exists(tr.root + "/c/display/display.xml"));
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));
    const std::string png1 = tr.root + "/shot1.png", png2 = tr.root + "/shot2.png";
    auto pageOne = [](const std::vector<uint32_t>& px) {
        return countColour(px, 0x0B1320) > 100000;
    };
    const std::vector<uint32_t> first = u.screenWhen(png1, pageOne);
    ASSERT_TRUE(pageOne(first)) << png1;
    // The seconds box (a clock channel) changes, and so does the oil pressure gauge when the
    // board's first analog input is raised.
    u.board("set ana01 2.5");
    const std::vector<uint32_t> second = u.screenWhen(png2, [&](const std::vector<uint32_t>& px) {
        return diffIn(first, px, 687, 8, 847, 68) > 20 &&
               diffIn(first, px, 290, 56, 580, 346) > 100;
    });
    EXPECT_GT(diffIn(first, second, 687, 8, 847, 68), 20) << png1 << " " << png2;
    EXPECT_GT(diffIn(first, second, 290, 56, 580, 346), 100);

    // Stop: the boot logo; a colour fills the screen; start builds the display again.
    u.shell("display stop");
    ASSERT_TRUE(u.waitLog("Loading screen dump"));
    const std::vector<uint32_t> logo = bootLogo();
    ASSERT_FALSE(logo.empty());
    EXPECT_EQ(u.screenWhen(tr.root + "/stopped.png",
                           [&](const std::vector<uint32_t>& px) { return px == logo; }),
              logo);
    u.shell("display color 0x00FF0000");
    const std::vector<uint32_t> red = u.screen(tr.root + "/red.png");
    EXPECT_EQ(countColour(red, 0xFF0000), static_cast<int>(SCRN_PIXELS));
    std::string out = u.shell("display color FF0000");
    EXPECT_NE(out.find("Invalid color format. RGB Format: 0x00RRGGBB"), std::string::npos) << out;
    const size_t before = u.log().size();
    u.shell("display start");
    for (int i = 0; i < 200 && u.log().find("active pageSet: Default", before) == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(u.log().find("active pageSet: Default", before), std::string::npos);
    EXPECT_TRUE(pageOne(u.screenWhen(tr.root + "/again.png", pageOne)));
    out = u.shell("display");
    EXPECT_NE(out.find("usage: display <command> [<par>]"), std::string::npos) << out;
    out = u.shell("display page abc");
    EXPECT_NE(out.find("Invalid page number."), std::string::npos) << out;

    // Page 2 through the shell: its background. Display control's first pass after a start
    // (a second after it) sets the stored page; the shell's page comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    u.shell("display page 2");
    auto pageTwo = [](const std::vector<uint32_t>& px) {
        return countColour(px, 0x200B0B) > 100000;
    };
    EXPECT_TRUE(pageTwo(u.screenWhen(tr.root + "/page2.png", pageTwo)));
    EXPECT_EQ(u.stop(), 0);
    EXPECT_NE(u.log().find("Main: Shutdown ended, exiting smoothly"), std::string::npos);
}

// The panel holds finished frames only: while the milliseconds box changes every frame and the
// shell switches between the pages, none of 200 screenshots shows the layer's clear colour
// (black) where the page and its controls stand, and each shows one page's background.
TEST(DisplaySystem, EveryPictureIsAFinishedFrame) {
    TempRoot tr("display_frames");
    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));
    const std::string png = tr.root + "/frame.png";
    auto pageOne = [](const std::vector<uint32_t>& px) {
        return countColour(px, 0x0B1320) > 100000;
    };
    auto pageTwo = [](const std::vector<uint32_t>& px) {
        return countColour(px, 0x200B0B) > 100000;
    };
    ASSERT_TRUE(pageOne(u.screenWhen(png, pageOne)));
    // Display control's first pass (a second after the start) sets the stored page.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Switches pages until the end of the test, also when an assertion ends it early.
    struct Switcher {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Switcher() {
            done = true;
            if (thread.joinable())
                thread.join();
        }
    } switcher;
    switcher.thread = std::thread([&] {
        for (int page = 2; !switcher.done; page = 3 - page) {
            u.shell("display page " + std::to_string(page));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    int ones = 0, twos = 0, torn = 0;
    std::string firstTorn;
    for (int i = 0; i < 200; ++i) {
        const std::vector<uint32_t> px = u.screen(png);
        ASSERT_FALSE(px.empty()) << "screenshot " << i;
        const int black = countColour(px, 0x000000);
        const bool one = pageOne(px), two = pageTwo(px);
        ones += one;
        twos += two;
        if (black != 0 || one == two) {
            if (torn++ == 0) {
                firstTorn = tr.root + "/torn.png";
                std::filesystem::copy_file(png, firstTorn);
            }
            ADD_FAILURE() << "screenshot " << i << ": " << black << " black pixels";
        }
    }
    EXPECT_EQ(torn, 0) << firstTorn;
    EXPECT_GT(ones, 0);
    EXPECT_GT(twos, 0);
    EXPECT_EQ(u.stop(), 0);
}

TEST(DisplaySystem, PageSetCommandStoresTheNameAndShutsDownInOrder) {
    TempRoot tr("display_pageset");
    {
        Unit u(tr.root);
        ASSERT_TRUE(u.running());
        ASSERT_TRUE(u.waitLog("EIO ready to receive meas data"));
        u.shell("display pageset Other");
        EXPECT_EQ(u.waitEnd(30000), 0);
        EXPECT_NE(u.log().find("display_pageset_cmd(): received pageset 'Other"),
                  std::string::npos);
        EXPECT_NE(u.log().find("Main: Shutdown ended, exiting smoothly"), std::string::npos);
    }
    // The stored name matches no page set: the first is used and stored instead.
    Unit again(tr.root);
    ASSERT_TRUE(again.running());
    EXPECT_TRUE(
        again.waitLog("No matching pageset found for 'Other', using 'Default' as fallback."));
}

TEST(DisplaySystem, WithoutConfigurationTheBootLogoStays) {
    TempRoot tr("display_none");
    {
        Unit first(tr.root);  // makes the root
        ASSERT_TRUE(first.running());
    }
    fs::remove(tr.root + "/cfg/display.tar");
    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    // The log and the console say why there is no dashboard.
    ASSERT_TRUE(u.waitLog("display_task(): could not find display.bin, no display config!"));
    EXPECT_TRUE(
        u.waitLog("Display: no dashboard (display_task(): could not find display.bin, "
                  "no display config!)"));
    const std::vector<uint32_t> logo = bootLogo();
    ASSERT_FALSE(logo.empty());
    EXPECT_EQ(u.screenWhen(tr.root + "/logo.png",
                           [&](const std::vector<uint32_t>& px) { return px == logo; }),
              logo);
    // The error memory holds it: path "DISPLAY" (code 0x2020), type "Defect".
    const std::string errors = u.shell("err_mgr_rvt");
    EXPECT_NE(errors.find("0x2020  0x0009"), std::string::npos) << errors;
}

// The packed configuration made by the configuration tool: "cfg:/display.bin" with
// "cfg:/display.xml" and no archive. The unit boots optimized (the engine application of "/romfs")
// and shows page 1 with live values; the boxes take their colours from their chunks (here turned
// red in the file, its byte sum mended), the bar keeps its own colours; the gauge, the bar and
// the alarm draw from their chunks.
TEST(DisplaySystem, PackedConfigurationBootsOptimizedAndTheWidgetsUseTheirChunks) {
    TempRoot tr("display_packed");
    {
        Unit first(tr.root);  // makes the root
        ASSERT_TRUE(first.running());
    }
    fs::remove(tr.root + "/cfg/display.tar");
    int st = 0;
    const std::string out =
        run("python3 '" + std::string(DL_SOURCE_DIR) + "/tools/dispcfg.py' --packed '" +
                std::string(DL_SOURCE_DIR) + "/config/display/dashboard.txt' '" + tr.root + "/cfg'",
            &st);
    ASSERT_EQ(st, 0) << out;
    const std::string bin = tr.root + "/cfg/display.bin";
    std::vector<uint8_t> b;
    {
        std::ifstream f(bin, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_GE(b.size(), 16u);
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
    };
    auto put = [&](size_t at, uint32_t w) {
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<uint8_t>(w >> (8 * k));
    };
    const uint32_t length = word(0), count = word(4), texts = word(8);
    ASSERT_EQ(length, b.size());
    int boxes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = word(12 + 4 * i);
        const uint32_t next = i + 1 < count ? word(12 + 4 * (i + 1)) : length - 4 - texts;
        if (next - at == 80) {  // a "Basic Box" chunk: its three frame colours
            for (int k = 0; k < 3; ++k)
                put(at + 36 + 4 * k, 0xFFE02020u);
            ++boxes;
        }
    }
    EXPECT_EQ(boxes, 16);
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 < b.size(); ++i)
        sum += b[i];
    put(b.size() - 4, sum);
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));

    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("display_ini(): active pageSet: Default, with 19 elements", 30000));
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));
    EXPECT_FALSE(fs::exists(tr.root + "/c/display/display.xml")) << "nothing unpacked";
    EXPECT_EQ(u.log().find("size not matching"), std::string::npos);
    // Whole: the screen is read while the engine may be drawing.
    auto shown = [](const std::vector<uint32_t>& px) {
        return countColour(px, 0x0B1320) > 100000 && countColour(px, 0xE02020) > 3000 &&
               (px[160 * SCRN_W + 21] & 0xFFFFFFu) == 0xE02020u;
    };
    const std::string png1 = tr.root + "/packed1.png", png2 = tr.root + "/packed2.png";
    const std::vector<uint32_t> first = u.screenWhen(png1, shown);
    ASSERT_TRUE(shown(first)) << png1;
    EXPECT_EQ(first[160 * SCRN_W + 21] & 0xFFFFFFu, 0xE02020u) << "the speed box's frame";
    EXPECT_NE(first[400 * SCRN_W + 21] & 0xFFFFFFu, 0xE02020u) << "the bar";
    const std::vector<uint32_t> second = u.screenWhen(png2, [&](const std::vector<uint32_t>& px) {
        return diffIn(first, px, 687, 8, 847, 68) > 20;
    });
    EXPECT_GT(diffIn(first, second, 687, 8, 847, 68), 20) << "live seconds";
    // The gauge, the bar and the alarm draw from their chunks too: the oil pressure's arc in its
    // normal colour, the water temperature's blocks and the alarm's yellow frame.
    u.board("set ana01 2.5 ana02 4.4");
    auto alarmed = [](const std::vector<uint32_t>& px) {
        return (px[434 * SCRN_W + 448] & 0xFFFFFFu) == 0xB09000u &&
               countColour(px, 0x30D030) > 1000;
    };
    const std::string png3 = tr.root + "/packed3.png";
    EXPECT_TRUE(alarmed(u.screenWhen(png3, alarmed))) << png3;
    EXPECT_EQ(u.stop(), 0);
}

}  // namespace
