// The menu of a running unit driven from its board: the default dashboard with a menu whose keys
// are digital inputs 4 to 7 (pins 89 to 92, which the unit copies into B_rev1 .. B_rev4): open
// and select share pin 89, close is pin 90, up pin 91, down pin 92. tools/board presses them;
// the screen is read with tools/screenshot after every step (the pictures stay in the build
// folder, "display_menu_board/"): the menu opens, the focus moves, an entry runs its lap-counter
// command, a navigation entry leads to the pit page, the numeric editor changes the pit-lane
// length digit by digit and the pit page shows the stored value, the close key closes the menu,
// the pit page's hyperlink (analog input 5 raised to 5 V) opens it there and "Back" returns; after
// a restart the pit page shows the same value (kept in NVRAM).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/can_bus.h"
#include "platform/kernel/unit_root.h"
#include "tests/inputs/abs_unit_sim.h"
#include "tests/system/display_unit.h"

namespace {

using namespace display_unit;
namespace fs = std::filesystem;

// The menu's keys: open and select share pin 89.
const std::string kKeys = R"(
menukey open B_rev1
menukey select B_rev1
menukey close B_rev2
menukey up B_rev3
menukey down B_rev4
)";

// The menu that takes the place of the default dashboard's own.
const std::string kMenu = "\nmenu 2" + kKeys + R"(
menupage 0 0 Menu
entry nav Pit_settings jumpto=1
entry special Reset_lap function=reset_lap
menupage 1 0 Pit_settings
entry special Pit_length function=pit_length
entry special Pit_time function=pit_time
link ana05
)";

// The ABS unit's connection texts (host settings of the unit).
constexpr const char* kAbsKey = "0123456789abcdef";
constexpr const char* kAbsConnect = "DIAGQ9x";

// A menu whose first entry leads into the ABS diagnostic menu on CAN interface 0.
const std::string kAbsMenu = "\nmenu 1" + kKeys + R"(
menupage 0 0 Menu
entry abs ABS_service can=0
entry special Reset_lap function=reset_lap
)";

// Where the layers of the engine application lie on the screen (see tools/dispcfg.py).
constexpr int kMenuX = (SCRN_W - 627) / 2, kMenuY = (SCRN_H - 400) / 2;
constexpr int kEditX = (SCRN_W - 467) / 2, kEditY = (SCRN_H - 160) / 2;
constexpr uint32_t kMenuBg = 0x101820, kFocus = 0x2F6FB0, kEditBg = 0x182430;

uint32_t at(const std::vector<uint32_t>& px, int x, int y) {
    return px.empty() ? 0u : px[static_cast<size_t>(y) * SCRN_W + x] & 0xFFFFFFu;
}

// The menu line (from 1) that the focus bar marks: 0 for none, -1 when the menu is hidden.
int focusLine(const std::vector<uint32_t>& px) {
    if (at(px, kMenuX + 4, kMenuY + 44) != kMenuBg)
        return -1;
    for (int line = 1; line <= 8; ++line)
        if (at(px, kMenuX + 10, kMenuY + 50 + (line - 1) * 42) == kFocus)
            return line;
    return 0;
}

auto focusIs(int line) {
    return [line](const std::vector<uint32_t>& px) { return focusLine(px) == line; };
}

bool editorShown(const std::vector<uint32_t>& px) {
    return at(px, kEditX + 6, kEditY + 6) == kEditBg;
}

// The popup layer (667 x 380, centred) is shown.
bool popupShown(const std::vector<uint32_t>& px) {
    return at(px, (SCRN_W - 667) / 2 + 8, (SCRN_H - 380) / 2 + 8) == 0x182430;
}

// The popup's buttons row holds text (its button colour).
bool popupButtons(const std::vector<uint32_t>& px) {
    const int x0 = (SCRN_W - 667) / 2 + 16, y0 = (SCRN_H - 380) / 2 + 326;
    for (int y = y0; y < y0 + 44; ++y)
        for (int x = x0; x < x0 + 635; ++x)
            if (at(px, x, y) == 0xFFD040)
                return true;
    return false;
}

bool popupTitleDiffers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    const int x0 = (SCRN_W - 667) / 2 + 16, y0 = (SCRN_H - 380) / 2 + 10;
    return diffIn(a, b, x0, y0, x0 + 635, y0 + 90) > 50;
}

// Pixels of the editor's cursor colour in its row, inside and outside the editor.
std::pair<int, int> cursorPixels(const std::vector<uint32_t>& px) {
    int inside = 0, outside = 0;
    for (int y = kEditY + 124; y < kEditY + 128; ++y)
        for (int x = 0; x < SCRN_W; ++x)
            if (at(px, x, y) == 0xFFD040)
                ++(x >= kEditX && x < kEditX + 467 ? inside : outside);
    return {inside, outside};
}

// The key pins.
constexpr int kOpenSelect = 89, kClose = 90, kUp = 91, kDown = 92;

class MenuOnBoard : public ::testing::Test {
  protected:
    // Starts the unit with the default dashboard and a menu (its description lines).
    void start(const std::string& menu) {
        ASSERT_TRUE(unitRootPrepare(tr.root.c_str()));
        const std::string desc = tr.root + "/../menu.txt";
        {
            // The default dashboard up to its menu block.
            std::ifstream base(std::string(DL_SOURCE_DIR) + "/config/display/dashboard.txt");
            std::ofstream out(desc);
            std::string line;
            while (std::getline(base, line) && line.rfind("menu ", 0) != 0)
                out << line << "\n";
            out << menu;
        }
        int st = 0;
        const std::string made =
            run("python3 '" + std::string(DL_SOURCE_DIR) + "/tools/dispcfg.py' '" + desc + "' '" +
                    tr.root + "/cfg/display.tar'",
                &st);
        ASSERT_EQ(st, 0) << made;
        fs::create_directories(shots);
        unit = std::make_unique<Unit>(tr.root);
        ASSERT_TRUE(unit->running());
        ASSERT_TRUE(unit->waitLog("EIO ready to receive meas data", 30000));
        // The page behind the menu is drawn.
        ASSERT_FALSE(shot("00_closed", [](const auto& px) {
                         return countColour(px, 0x0B1320) > 100000;
                     }).empty());
    }

    // The simulated ABS unit as a node of the unit's CAN bus: it answers the diagnostic
    // client's frames on interface 0 at once. The unit started after this joins the bus with the
    // same connection texts.
    void startAbsUnit() {
        const std::string setting = "udp:" + std::to_string(30000 + getpid() % 30000);
        std::string err;
        ASSERT_TRUE(bus.open(setting, &err)) << err;
        setenv("UNIT_CAN_BUS", setting.c_str(), 1);
        setenv("UNIT_ABS_KEY", kAbsKey, 1);
        setenv("UNIT_ABS_CONNECT", kAbsConnect, 1);
        abssim::start(kAbsKey, kAbsConnect);
        abssim::errorMemory(3);
        // The unit's 10 ms cycles follow the clock, so that a reply it delays comes later.
        absUnit = std::thread([this] {
            const auto t0 = std::chrono::steady_clock::now();
            while (!absStop.load()) {
                CanLogRecord r;
                const bool got = bus.receive(&r, 5) == 1 && r.frame.intf == 0;
                std::lock_guard<std::mutex> g(absLock);
                auto& u = abssim::g_unit;
                u.cycle = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0)
                                               .count() /
                                           10);
                if (got)
                    abssim::onFrame(r.frame, nullptr);
                for (; !u.out.empty() && u.out.front().dueCycle <= u.cycle; u.out.pop_front()) {
                    CanFrame f{};
                    f.id = 0x702;
                    f.len = f.dlc = 8;
                    std::memcpy(f.data, u.out.front().data, 8);
                    bus.send(f);
                }
            }
        });
    }

    void TearDown() override {
        unit.reset();
        absStop.store(true);
        if (absUnit.joinable())
            absUnit.join();
        unsetenv("UNIT_CAN_BUS");
        unsetenv("UNIT_ABS_KEY");
        unsetenv("UNIT_ABS_CONNECT");
    }

    // Moves the focus down to a line of the page shown, kept as <name>.png.
    bool focusTo(int line, const std::string& name) {
        for (int i = 0; i < 8 && focusLine(unit->screen(shots + "/" + name + ".png")) != line; ++i)
            press(kDown);
        return focusLine(shot(name, focusIs(line))) == line;
    }

    // The requests the simulated ABS unit has seen.
    size_t requestCount() {
        std::lock_guard<std::mutex> g(absLock);
        return abssim::g_unit.requests.size();
    }

    // A key press on a board pin, held for a few samples of the 100 ms copy and released.
    void press(int pin) {
        unit->board("set pin" + std::to_string(pin) + " 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        unit->board("set pin" + std::to_string(pin) + " 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }

    // The screen once pred holds, kept as display_menu_board/<name>.png.
    template <typename P>
    std::vector<uint32_t> shot(const std::string& name, P pred) {
        return unit->screenWhen(shots + "/" + name + ".png", pred);
    }

    TempRoot tr{"display_menu_board"};
    CanBusUdp bus;
    std::thread absUnit;
    std::atomic<bool> absStop{false};
    std::mutex absLock;
    std::string shots = std::string(DL_BINARY_DIR) + "/tests/system/display_menu_board";
    std::unique_ptr<Unit> unit;
};

TEST_F(MenuOnBoard, KeysOpenMoveSelectEditCloseAndTheLinkOpensThePitPage) {
    start(kMenu);
    const int tx0 = kMenuX + 12, ty0 = kMenuY + 6, tx1 = kMenuX + 615, ty1 = kMenuY + 42;
    press(kOpenSelect);
    EXPECT_EQ(focusLine(shot("01_open", focusIs(1))), 1);

    press(kDown);
    EXPECT_EQ(focusLine(shot("02_down", focusIs(2))), 2);
    press(kOpenSelect);  // "Reset lap": a special function; the page stays
    EXPECT_TRUE(unit->waitLog("UIM: User triggered a lap counter reset.", 5000));
    EXPECT_EQ(focusLine(unit->screen(shots + "/02_reset_lap.png")), 2);

    press(kUp);
    const std::vector<uint32_t> page0 = shot("03_up", focusIs(1));
    EXPECT_EQ(focusLine(page0), 1);
    press(kOpenSelect);  // "Pit settings": into page 1, its first entry focused
    const std::vector<uint32_t> page1 = shot("04_pit_page", [&](const auto& px) {
        return focusLine(px) == 1 && diffIn(page0, px, tx0, ty0, tx1, ty1) > 50;
    });
    ASSERT_GT(diffIn(page0, page1, tx0, ty0, tx1, ty1), 50) << "the title of the pit page";

    // The editor of the pit-lane length: 0 -> 120 digit by digit (up to the hundreds, raise it;
    // right to the tens, raise it twice; out and confirm with store).
    press(kOpenSelect);
    std::vector<uint32_t> prev = shot("05_editor", editorShown);
    ASSERT_TRUE(editorShown(prev));
    EXPECT_GT(cursorPixels(prev).first, 40) << "the cursor on the leading digit";
    const struct {
        int pin;
        bool numberChanges;  // the digits drawn change (else the cursor or nothing)
    } steps[] = {{kUp, false},         {kUp, false},         {kOpenSelect, false}, {kUp, true},
                 {kOpenSelect, false}, {kDown, false},       {kOpenSelect, false}, {kUp, true},
                 {kUp, true},          {kOpenSelect, false}, {kDown, false},       {kDown, false},
                 {kOpenSelect, false}};
    const int nx0 = kEditX + 20, ny0 = kEditY + 60, nx1 = kEditX + 447, ny1 = kEditY + 120;
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("editor step " + std::to_string(n));
        press(s.pin);
        char name[32];
        std::snprintf(name, sizeof name, "06_edit_%02d", n++);
        const std::vector<uint32_t> now = shot(name, [&](const auto& px) {
            return editorShown(px) &&
                   (!s.numberChanges || diffIn(prev, px, nx0, ny0, nx1, ny1) > 20);
        });
        EXPECT_TRUE(editorShown(now));
        EXPECT_EQ(cursorPixels(now).second, 0) << "the cursor lies inside the editor";
        if (s.numberChanges) {
            EXPECT_GT(diffIn(prev, now, nx0, ny0, nx1, ny1), 20);
        }
        prev = now;
    }
    press(kOpenSelect);  // store
    const std::vector<uint32_t> stored =
        shot("07_stored", [](const auto& px) { return !editorShown(px) && focusLine(px) == 1; });
    EXPECT_FALSE(editorShown(stored));
    // The entry shows the new value in its value column.
    EXPECT_GT(diffIn(page1, stored, kMenuX + 440, kMenuY + 48, kMenuX + 607, kMenuY + 88), 20);

    press(kClose);
    EXPECT_EQ(focusLine(shot("08_closed", focusIs(-1))), -1);

    // The hyperlink of the pit page opens the menu there; "Back" (its third line) returns to
    // page 0 with the entry selected there last focused.
    unit->board("set ana05 5");
    const std::vector<uint32_t> linked = shot("09_link", focusIs(1));
    EXPECT_EQ(focusLine(linked), 1);
    EXPECT_EQ(diffIn(page1, linked, tx0, ty0, tx1, ty1), 0) << "the pit page's title";
    unit->board("set ana05 0");
    press(kDown);
    press(kDown);
    EXPECT_EQ(focusLine(shot("10_back_focused", focusIs(3))), 3);
    press(kOpenSelect);
    const std::vector<uint32_t> back = shot("11_back", [&](const auto& px) {
        return focusLine(px) == 1 && diffIn(page0, px, tx0, ty0, tx1, ty1) == 0;
    });
    EXPECT_EQ(diffIn(page0, back, tx0, ty0, tx1, ty1), 0) << "page 0's title";
    press(kClose);
    EXPECT_EQ(focusLine(shot("12_closed", focusIs(-1))), -1);
    ASSERT_EQ(unit->stop(), 0);

    // Started again, the pit page shows the stored length: the menu layer is the one drawn
    // right after storing.
    unit = std::make_unique<Unit>(tr.root);
    ASSERT_TRUE(unit->running());
    ASSERT_TRUE(unit->waitLog("EIO ready to receive meas data", 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    press(kOpenSelect);
    ASSERT_EQ(focusLine(shot("13_restarted_open", focusIs(1))), 1);
    press(kOpenSelect);
    auto sameMenu = [&](const std::vector<uint32_t>& px) {
        return diffIn(stored, px, kMenuX, kMenuY, kMenuX + 627, kMenuY + 400) == 0;
    };
    EXPECT_TRUE(sameMenu(shot("14_restarted_pit_page", sameMenu)));
}

// Into the ABS menu with the keys, against the simulated ABS unit: "Read error memory" (then the
// error-memory list with the unit's entries), the wheel check of the front left wheel and the
// bleeding procedure through both steps.
TEST_F(MenuOnBoard, AbsMenuErrorMemoryWheelCheckAndBleedingAgainstTheSimulatedUnit) {
    shots += "/abs";
    startAbsUnit();
    start(kAbsMenu);
    // The error memory's version file, which the list is checked against.
    std::ofstream(tr.root + "/cfg/abs.bin") << "2882400001\n01.02.03.04.05.06\n";
    const int tx0 = kMenuX + 12, ty0 = kMenuY + 6, tx1 = kMenuX + 615, ty1 = kMenuY + 42;
    press(kOpenSelect);
    const std::vector<uint32_t> page0 = shot("01_open", focusIs(1));
    ASSERT_EQ(focusLine(page0), 1);
    press(kOpenSelect);  // "ABS service": the ABS diagnostic page
    const std::vector<uint32_t> diag = shot("02_abs", [&](const auto& px) {
        return focusLine(px) == 1 && diffIn(page0, px, tx0, ty0, tx1, ty1) > 50;
    });
    ASSERT_GT(diffIn(page0, diag, tx0, ty0, tx1, ty1), 50);
    press(kDown);
    ASSERT_EQ(focusLine(shot("03_abs_down", focusIs(2))), 2);
    press(kOpenSelect);  // "Error memory"
    const std::vector<uint32_t> errPage = shot("04_error_memory", [&](const auto& px) {
        return focusLine(px) == 1 && diffIn(diag, px, tx0, ty0, tx1, ty1) > 50;
    });
    ASSERT_GT(diffIn(diag, errPage, tx0, ty0, tx1, ty1), 50);
    press(kOpenSelect);  // "Read error memory"
    // The popup closes once the unit answered; the list page follows.
    const std::vector<uint32_t> list = shot("05_list", [&](const auto& px) {
        return !popupShown(px) && focusLine(px) >= 0 &&
               diffIn(errPage, px, kMenuX + 12, kMenuY + 48, kMenuX + 615, kMenuY + 390) > 200;
    });
    EXPECT_FALSE(popupShown(list));
    EXPECT_GT(diffIn(errPage, list, kMenuX + 12, kMenuY + 48, kMenuX + 615, kMenuY + 390), 200);

    // Back to the ABS page (close, open, into it again): the wheel check of the front left
    // wheel, its popup hidden with "HIDE".
    press(kClose);
    ASSERT_EQ(focusLine(shot("06_closed", focusIs(-1))), -1);
    press(kOpenSelect);
    ASSERT_EQ(focusLine(shot("07_open", focusIs(1))), 1);
    press(kOpenSelect);
    ASSERT_TRUE(focusTo(3, "08_abs_wheel_check"));
    press(kOpenSelect);
    const std::vector<uint32_t> wheelPage = shot("09_wheel_page", [&](const auto& px) {
        return focusLine(px) == 1 && diffIn(diag, px, tx0, ty0, tx1, ty1) > 50;
    });
    ASSERT_GT(diffIn(diag, wheelPage, tx0, ty0, tx1, ty1), 50);
    {
        std::lock_guard<std::mutex> g(absLock);
        abssim::g_unit.wheelDelay = 500;  // the check runs for 5 s
    }
    press(kOpenSelect);  // "Wheel check FL"
    const std::vector<uint32_t> wheel = shot("10_wheel_check", popupShown);
    EXPECT_TRUE(popupShown(wheel));
    press(kOpenSelect);  // "HIDE"
    EXPECT_FALSE(popupShown(shot(
        "11_wheel_hidden", [](const auto& px) { return !popupShown(px) && focusLine(px) == 1; })));

    // Bleeding from the ABS page ("Repair bleed"): NEXT through both steps, each running its
    // sequence on the unit, to "Bleeding finished" and OK.
    press(kClose);
    press(kOpenSelect);
    press(kOpenSelect);
    ASSERT_TRUE(focusTo(4, "12_abs_repair_bleed"));
    const size_t asked = requestCount();
    press(kOpenSelect);
    std::vector<uint32_t> step = shot("13_bleed_intro", popupShown);
    ASSERT_TRUE(popupShown(step));
    for (const char* name : {"14_bleed_step1", "15_bleed_step2", "16_bleed_finished"}) {
        SCOPED_TRACE(name);
        press(kOpenSelect);  // NEXT (and OK of the last)
        const std::vector<uint32_t> before = step;
        step = shot(name, [&](const auto& px) {
            return popupShown(px) && popupButtons(px) && popupTitleDiffers(before, px);
        });
        ASSERT_TRUE(popupShown(step) && popupTitleDiffers(before, step));
    }
    press(kOpenSelect);  // OK
    EXPECT_FALSE(popupShown(shot("17_bleed_done", [](const auto& px) { return !popupShown(px); })));
    EXPECT_GE(requestCount(), asked + 2) << "both bleeding sequences asked for";
    EXPECT_EQ(unit->log().find("Operation failed"), std::string::npos);
}

}  // namespace
