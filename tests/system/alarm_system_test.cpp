// Alarms on a running display: two alarm areas whose alarms follow the analog input channels
// of the signal page (set with tools/board). The screen (read with tools/screenshot, PNGs left
// in the build tree) shows the time-out look of an input that never sends, the rotation of two
// active alarms, the blinking of a blinking one; the reset channel's rising edge hides the alarm
// shown; display_alarm_active, shown on the page like any channel, follows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "display/scrndrv.h"
#include "tests/system/display_unit.h"
#include "tests/system/unit_process.h"

namespace {

using namespace unit_process;
using namespace display_unit;
namespace fs = std::filesystem;

// The fill colours of the frames (tests/system/alarm_display.py), the page background.
constexpr uint32_t kYellow = 0xB09000, kRed = 0x901010, kGrey = 0x505058;
constexpr uint32_t kPage = 0x0B1320;

// A point inside the left edge of each area's frame (areas at x 16 and 444, y 404, 60 high).
uint32_t areaColour(const std::vector<uint32_t>& px, int area) {
    if (px.empty()) {
        return 0xFFFFFFFFu;
    }
    const int x = area == 0 ? 20 : 448, y = 434;
    return px[static_cast<size_t>(y) * SCRN_W + x] & 0xFFFFFFu;
}

std::string shot(const char* name) {
    const std::string dir = std::string(DL_BINARY_DIR) + "/tests/system";
    fs::create_directories(dir);
    return dir + "/alarm_" + name + ".png";
}

// Screens taken as fast as the tool allows until pred holds (or the time is up); the last one.
template <typename P>
std::vector<uint32_t> screenUntil(Unit& u, const std::string& png, P pred, int limitMs = 15000) {
    return u.screenWhen(png, pred, limitMs, 0);
}

// The box on the page that shows display_alarm_active.
int maskDiff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return a.empty() || b.empty() ? -1 : diffIn(a, b, 20, 80, 280, 200);
}

TEST(AlarmSystem, AreasRotateBlinkTimeOutAndReset) {
    TempRoot tr("alarm_sys");
    {
        Unit first(tr.root);  // makes the root with its default configuration
        ASSERT_TRUE(first.running());
    }
    int st = 0;
    run("python3 '" + std::string(DL_SOURCE_DIR) + "/tests/system/alarm_display.py' '" + tr.root +
            "/cfg/display.tar'",
        &st);
    ASSERT_EQ(st, 0);
    Unit u(tr.root);
    ASSERT_TRUE(u.running());
    ASSERT_TRUE(u.waitLog("display_ini(): active pageSet: Default", 30000)) << u.log();
    ASSERT_TRUE(u.waitLog("EIO ready to receive meas data", 30000));

    // The speed sensor's input never sends: in the 31st cycle it is shown, greyed, once logged.
    ASSERT_TRUE(u.waitLog("DisplayAlarmElement: alarm condition timeout (alarm_sensor)"));
    screenUntil(u, shot("timeout"),
                [](const std::vector<uint32_t>& px) { return areaColour(px, 1) == kGrey; });
    // The mask box follows a little later (the display's channel list lags the show).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<uint32_t> timedOut = u.screen(shot("timeout"));
    EXPECT_EQ(areaColour(timedOut, 1), kGrey) << shot("timeout");
    EXPECT_EQ(areaColour(timedOut, 0), kPage);

    // Oil pressure alone: shown, steady; display_alarm_active goes from 2 to 3.
    u.board("set ana01 5");
    const auto oil = screenUntil(u, shot("oil"), [&](const std::vector<uint32_t>& px) {
        return areaColour(px, 0) == kYellow && maskDiff(timedOut, px) > 0;
    });
    ASSERT_EQ(areaColour(oil, 0), kYellow) << shot("oil");
    EXPECT_GT(maskDiff(timedOut, oil), 0) << shot("oil");

    // Water temperature too: the area alternates between the two about every 1.5 s.
    u.board("set ana02 5");
    const auto water = screenUntil(u, shot("rotation_water"), [](const std::vector<uint32_t>& px) {
        return areaColour(px, 0) == kRed;
    });
    EXPECT_EQ(areaColour(water, 0), kRed) << shot("rotation_water");
    const auto back = screenUntil(u, shot("rotation_oil"), [](const std::vector<uint32_t>& px) {
        return areaColour(px, 0) == kYellow;
    });
    EXPECT_EQ(areaColour(back, 0), kYellow) << shot("rotation_oil");

    // Low fuel blinks (400 ms half periods) in the second area: seen shown and hidden.
    u.board("set ana03 5");
    const auto fuelOn = screenUntil(u, shot("blink_on"), [](const std::vector<uint32_t>& px) {
        return areaColour(px, 1) == kYellow;
    });
    EXPECT_EQ(areaColour(fuelOn, 1), kYellow) << shot("blink_on");
    const auto fuelOff = screenUntil(u, shot("blink_off"), [](const std::vector<uint32_t>& px) {
        return areaColour(px, 1) == kPage;
    });
    EXPECT_EQ(areaColour(fuelOff, 1), kPage) << shot("blink_off");

    // Back to oil pressure alone; the reset channel's rising edge hides it although its
    // condition still holds, and the mask loses area 0.
    u.board("set ana02 0 ana03 0");
    screenUntil(u, shot("before_reset"), [](const std::vector<uint32_t>& px) {
        return areaColour(px, 0) == kYellow && areaColour(px, 1) == kGrey;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // shown for over 500 ms
    u.board("set ana04 5");
    const auto reset = screenUntil(u, shot("reset"), [&](const std::vector<uint32_t>& px) {
        return areaColour(px, 0) == kPage && maskDiff(timedOut, px) == 0;
    });
    EXPECT_EQ(areaColour(reset, 0), kPage) << shot("reset");
    EXPECT_EQ(areaColour(reset, 1), kGrey) << "a timed-out alarm ignores the reset";
    EXPECT_EQ(maskDiff(timedOut, reset), 0) << "display_alarm_active back to 2";
    EXPECT_EQ(u.stop(), 0);
}

}  // namespace
