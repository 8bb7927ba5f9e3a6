// The default dashboard of a fresh unit against golden pictures (tests/system/golden/), with the
// board's inputs set by tools/board to fixed states: the oil pressure gauge and the water
// temperature bar in their lower, normal and upper colours, the water temperature alarm in its
// warning (yellow, dark text) and alarm (red) colours, page 2, and the menu opened by the key on
// pin 89. What a fresh unit shows differently from run to run is left out of the comparison: the
// seconds box, the logging state (logging starts once the unit is synchronised), the running lap
// time (the default lap function times from its start) and the frame rate. GFX_UPDATE_GOLDEN=1
// writes the pictures instead (each is looked at before it is committed); a mismatch leaves the
// picture taken in the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "display/scrndrv.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/common/golden_compare.h"
#include "tests/system/display_unit.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;
using namespace display_unit;
namespace fs = std::filesystem;

struct Rect {
    int x0, y0, x1, y1;
};

// Boxes whose values a fresh unit does not fix (see tools/dispcfg.py's description).
const std::vector<Rect> kPage1 = {{687, 8, 847, 68}, {20, 216, 270, 346}, {600, 160, 847, 234}};
const std::vector<Rect> kPage2 = {{687, 8, 847, 68}, {20, 296, 280, 396}, {300, 296, 560, 396}};

bool masked(const std::vector<Rect>& masks, int x, int y) {
    for (const Rect& r : masks)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1)
            return true;
    return false;
}

int diffOutside(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                const std::vector<Rect>& masks) {
    if (a.size() != b.size())
        return -1;
    int n = 0;
    for (int y = 0; y < SCRN_H; ++y)
        for (int x = 0; x < SCRN_W; ++x) {
            const size_t i = static_cast<size_t>(y) * SCRN_W + x;
            n += (a[i] & 0xFFFFFFu) != (b[i] & 0xFFFFFFu) && !masked(masks, x, y);
        }
    return n;
}

// Relative luminance and contrast ratio of sRGB colours (as accessibility guidelines define them).
double luminance(uint32_t rgb) {
    auto lin = [](uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin((rgb >> 16) & 255) + 0.7152 * lin((rgb >> 8) & 255) +
           0.0722 * lin(rgb & 255);
}

double contrast(uint32_t a, uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the alarm's text on its frame (the alarm of area 1, its text band): the most
// frequent colour is the frame's fill, the text's core the colour farthest from it in
// luminance among those covering at least 20 pixels.
double alarmTextContrast(const std::vector<uint32_t>& px) {
    std::map<uint32_t, int> seen;
    for (int y = 422; y < 446; ++y)
        for (int x = 520; x < 760; ++x)
            ++seen[px[static_cast<size_t>(y) * SCRN_W + x] & 0xFFFFFFu];
    uint32_t fill = 0;
    int most = 0;
    for (const auto& [c, n] : seen)
        if (n > most)
            most = n, fill = c;
    double best = 0;
    for (const auto& [c, n] : seen)
        if (n >= 20)
            best = std::max(best, contrast(fill, c));
    return best;
}

class DashboardGolden : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    void start() {
        unit = std::make_unique<Unit>(tr.root);
        ASSERT_TRUE(unit->running());
        ASSERT_TRUE(unit->waitLog("EIO ready to receive meas data", 30000)) << unit->log();
        fs::create_directories(shots);
    }

    // The same dashboard in its packed form ("cfg:/display.bin" made by the configuration tool,
    // no archive): the unit boots optimized with the engine application of "/romfs".
    void restartPacked() {
        ASSERT_EQ(unit->stop(), 0);
        unit.reset();
        fs::remove(tr.root + "/cfg/display.tar");
        int st = 0;
        const std::string out = run(
            "python3 '" + std::string(DL_SOURCE_DIR) + "/tools/dispcfg.py' --packed '" +
                std::string(DL_SOURCE_DIR) + "/config/display/dashboard.txt' '" + tr.root + "/cfg'",
            &st);
        ASSERT_EQ(st, 0) << out;
        start();
    }

    // The screen once it matches the golden picture outside the masks (the display draws a
    // changed input a few cycles later, and the analog inputs settle over seconds), compared.
    std::vector<uint32_t> expectGolden(const std::string& name, const std::vector<Rect>& masks) {
        const std::string golden = goldenFile("system", name);
        const std::string png = shots + "/" + name + ".png";
        if (goldenUpdating()) {
            // The analog inputs settle over a few seconds: the picture once it stays.
            std::vector<uint32_t> before = unit->screen(png);
            for (int i = 0; i < 30; ++i) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const std::vector<uint32_t> now = unit->screen(png);
                if (!now.empty() && diffOutside(before, now, masks) == 0)
                    break;
                before = now;
            }
            fs::copy_file(png, golden, fs::copy_options::overwrite_existing);
        }
        std::vector<uint32_t> want;
        int w = 0, h = 0;
        EXPECT_TRUE(gfxReadPng(golden.c_str(), &want, &w, &h)) << golden;
        if (w != SCRN_W || h != SCRN_H) {
            ADD_FAILURE() << golden << ": " << w << " x " << h;
            return {};
        }
        const std::vector<uint32_t> got = unit->screenWhen(
            png, [&](const std::vector<uint32_t>& px) { return diffOutside(want, px, masks) == 0; },
            20000);
        EXPECT_EQ(diffOutside(want, got, masks), 0) << name << ": " << png;
        return got;
    }

    TempRoot tr{"dash_golden"};
    const std::string shots = std::string(DL_BINARY_DIR) + "/tests/system/dashboard_golden";
    std::unique_ptr<Unit> unit;
};

TEST_F(DashboardGolden, PagesAlarmAndMenuAtFixedBoardStates) {
    // Oil pressure 5 bar (normal, green), water 50 degrees (below 60: the lower colour).
    unit->board("set ana01 2.5 ana02 2.0");
    expectGolden("dashboard_page1", kPage1);
    // Oil pressure 1 bar (below 1.5: lower), water 110 degrees (above 105: the bar's upper
    // colour; the alarm in its warning colour, yellow with dark text).
    unit->board("set ana01 0.5 ana02 4.4");
    const std::vector<uint32_t> warning = expectGolden("dashboard_page1_warning", kPage1);
    ASSERT_FALSE(warning.empty());
    EXPECT_GE(alarmTextContrast(warning), 4.5) << "the alarm's text on yellow";
    // Oil pressure 6 bar (above 5.5: upper), water 120 degrees: the alarm turns red.
    unit->board("set ana01 3.0 ana02 4.8");
    const std::vector<uint32_t> alarm = expectGolden("dashboard_page1_alarm", kPage1);
    ASSERT_FALSE(alarm.empty());
    EXPECT_GE(alarmTextContrast(alarm), 4.5) << "the alarm's text on red";
    // Page 2 through the page channel's shell command, the alarm gone. Until the display
    // control's first pass the page channel may still set page 1 again, however long the host
    // takes for it: the command is given again until page 2 stays.
    unit->board("set ana02 2.0");
    std::vector<uint32_t> page2;
    int w = 0, h = 0;
    ASSERT_TRUE(gfxReadPng(goldenFile("system", "dashboard_page2").c_str(), &page2, &w, &h) ||
                goldenUpdating());
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        unit->shell("display page 2");
        const std::vector<uint32_t> now = unit->screenWhen(
            shots + "/page2_try.png",
            [&](const std::vector<uint32_t>& px) {
                return goldenUpdating() || diffOutside(page2, px, kPage2) == 0;
            },
            2000);
        if (goldenUpdating() || diffOutside(page2, now, kPage2) == 0)
            break;
    }
    expectGolden("dashboard_page2", kPage2);
    // The key on pin 89 opens the menu over the page.
    unit->board("set pin89 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unit->board("set pin89 0");
    expectGolden("dashboard_menu", kPage2);
    EXPECT_EQ(unit->stop(), 0);
}

// Inputs between whole numbers: the gauge's text, needle and arc and the bar follow the fraction
// (oil 2.5 bar and water 72.5 degrees at 1.25 V and 2.9 V), and 5.8 bar (2.9 V) is above the
// gauge's upper limit of 5.5 bar: its upper colour. The packed form draws the same pictures.
TEST_F(DashboardGolden, FractionalInputsKeepTheirFractionsInBothForms) {
    for (const char* form : {"archive", "packed"}) {
        SCOPED_TRACE(form);
        if (std::string(form) == "packed") {
            ASSERT_NO_FATAL_FAILURE(restartPacked());
        }
        unit->board("set ana01 1.25 ana02 2.9");
        expectGolden("dashboard_page1_fraction", kPage1);
        unit->board("set ana01 2.9");
        expectGolden("dashboard_page1_fraction_upper", kPage1);
    }
    EXPECT_EQ(unit->stop(), 0);
}

}  // namespace
