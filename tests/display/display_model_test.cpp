// The display's engine application (the model "optim.hmapp" of the default "/romfs" with its
// script) in the real engine behind the bridge: a configuration of two pages whose controls show
// and hide with the page, values and time-outs in the picture, popups of the page, and the menu
// events drawing a menu page whose focus moves and whose selection comes back as "menu_selected";
// the menu popup answers "popup_selected" and the numeric editor shows; alarms of two areas show
// one at a time per area, grey while their input has timed out. Events are packed as the display
// packs them and sent through the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display_eio.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"
#include "tests/display/alarm_images.h"
#include "tests/display/display_log_env.h"

namespace fs = std::filesystem;

namespace {

// The fill colours of the alarm frames.
constexpr uint32_t kRed = 0x901010u, kYellow = 0xB09000u, kGrey = 0x505058u;

// The unit root is made from the default configuration, "/romfs" with the model; the frames of
// the alarm widgets go beside the model.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new DisplayLogUnitEnv("display_model_test", [] {
        ASSERT_TRUE(fs::exists(driveResolve("/romfs/display/scripts/display.lua")));
        const std::string dir = driveResolve("/romfs/display");
        for (const alarm_images::Colour& c :
             {alarm_images::Colour{"red", 0xFF000000u | kRed, 0xFFFF3030u},
              {"yellow", 0xFF000000u | kYellow, 0xFFFFE040u},
              {"grey", 0xFF000000u | kGrey, 0xFFA0A0A8u}}) {
            alarm_images::writeFrameSet(dir, c);
        }
        alarm_images::writeResetSymbol(dir);
    }));

// An event's data packed without gaps in processor order, texts with their NUL.
class Pack {
  public:
    template <typename T>
    Pack& num(T v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes_.insert(bytes_.end(), p, p + sizeof v);
        return *this;
    }
    Pack& str(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
        return *this;
    }
    const void* data() const { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

  private:
    std::vector<uint8_t> bytes_;
};

uint32_t pixel(int x, int y) {
    return scrndrvFramebuffer()[y * SCRN_PITCH + x];
}

// The pixels of an area of the screen.
std::vector<uint32_t> area(int x, int y, int w, int h) {
    std::vector<uint32_t> px;
    const uint32_t* fb = scrndrvFramebuffer();
    for (int r = y; r < y + h; ++r) {
        px.insert(px.end(), fb + r * SCRN_PITCH + x, fb + r * SCRN_PITCH + x + w);
    }
    return px;
}

void keep(const char* name) {
    gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/display/" + name + ".png").c_str(),
                scrndrvFramebuffer(), SCRN_W, SCRN_H, SCRN_PITCH);
}

// Waits until the picture has stopped changing (the engine drew what it was sent).
void settle() {
    std::vector<uint32_t> last = area(0, 0, SCRN_W, SCRN_H);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::vector<uint32_t> now = area(0, 0, SCRN_W, SCRN_H);
        if (now == last) {
            return;
        }
        last.swap(now);
    }
}

constexpr uint32_t kPage1 = 0xFF203040u, kPage2 = 0xFF402010u;

class Model : public ::testing::Test {
  protected:
    void SetUp() override {
        cal_eio_page() = -1;
        cal_disp_menu_focus() = 255;
        cal_disp_menu_click() = 255;
        b = new DisplayEIO("/romfs/display/optim.hmapp");
        // A page set of two pages, as the display sends it while it reads its configuration.
        b->newDisplay("c:/display/");
        b->newVerbTab("onoff", "?");
        b->newVerbTabEntry(0, "off");
        b->newVerbTabEntry(1, "on");
        b->setPage(1);
        b->pageBGCol(kPage1 & 0xFFFFFF);
        b->newElement("Value", "speed", 40, 60, 300, 160);
        b->setVar("label", "STRING", "Speed");
        b->setVar("decimals", "UINT8", "1");
        b->newElement("Value", "lamp", 400, 60, 300, 160);
        b->setVar("label", "STRING", "Lamp");
        b->setVar("vtab", "STRING", "onoff");
        b->newElement("Bar", "fuel", 40, 260, 660, 60);
        b->setVar("label", "STRING", "Fuel");
        b->setVar("min", "FLOAT", "0");
        b->setVar("max", "FLOAT", "50");
        b->setPage(2);
        b->pageBGCol(kPage2 & 0xFFFFFF);
        b->newElement("Value", "oil", 40, 60, 300, 160);
        b->setVar("label", "STRING", "Oil");
        // Two alarm areas along the bottom: two classic alarms, one yellow, one red (the
        // template's own colour); a modern one without reset symbol.
        b->setAlarmArea(0);
        b->newAlarm("ClassicAlarm", "alarm_oil");
        b->setVar("text", "STRING", "Oil pressure");
        b->setVar("color_box", "UINT8", "4");
        b->newAlarm("ClassicAlarm", "alarm_water");
        b->setVar("text", "STRING", "Water temperature");
        b->closeAlarmArea();
        b->setAlarmArea(1);
        b->newAlarm("ModernAlarm", "alarm_fuel");
        b->setVar("text", "STRING", "Low fuel");
        b->setVar("reset", "UINT8", "0");
        b->closeAlarmArea();
        b->setPage(1);
        b->sendConfigFinished();
        b->paintOn();
        b->updateValue("speed", 88.25f);
        b->updateValue("lamp", 1.0f);
        b->updateValue("fuel", 25.0f);
        b->updateValue("oil", 3.5f);
        b->flushAll();
        ASSERT_TRUE(waitFor([&] { return b->isConfigFinished() != 0; }));
        ASSERT_TRUE(waitFor([] { return cal_eio_page() == 1; }));
        settle();
    }
    void TearDown() override { delete b; }
    void send(const char* name, const char* format, const Pack& p) {
        ASSERT_EQ(b->sendEvent(name, format, p.data(), p.size()), 0) << name;
    }
    void key(int32_t k) { send("menu_key", "4s1 key", Pack().num(k)); }
    // The menu popup as the logic sends it (text size 18, no image); empty texts close it.
    void popup(uint8_t sel, uint8_t titleSize, const char* title, const char* text,
               const char* next, const char* prev) {
        send("menu_popup",
             "1u1 sel 1u1 titlesize 1u1 textsize 1s0 title 1s0 text 1s0 next 1s0 prev 1s0 img",
             Pack()
                 .num(sel)
                 .num(titleSize)
                 .num(uint8_t{18})
                 .str(title)
                 .str(text)
                 .str(next)
                 .str(prev)
                 .str(""));
    }
    DisplayEIO* b = nullptr;
};

TEST_F(Model, PagesValuesTimeoutsAndPopupsOfThePage) {
    keep("model_page1");
    EXPECT_EQ(pixel(5, 5), kPage1);
    const std::vector<uint32_t> speed = area(40, 60, 300, 160);
    const std::vector<uint32_t> fuel = area(40, 260, 660, 60);
    // The bar is filled to its middle: the left half differs from the right half's colour.
    EXPECT_NE(pixel(60, 300), pixel(680, 300));

    // Page 2: its background, the control of page 2 where "speed" was; the page is reported.
    b->paintOff();
    b->setPage(2);
    b->paintOn();
    ASSERT_TRUE(waitFor([] { return cal_eio_page() == 2; }));
    settle();
    keep("model_page2");
    EXPECT_EQ(pixel(5, 5), kPage2);
    EXPECT_EQ(pixel(500, 140), kPage2) << "the control of page 1 is hidden";
    EXPECT_NE(area(40, 60, 300, 160), speed);

    // Back on page 1 with a new value and a data time-out.
    b->setPage(1);
    ASSERT_TRUE(waitFor([] { return cal_eio_page() == 1; }));
    settle();
    EXPECT_EQ(area(40, 60, 300, 160), speed) << "page 1 as before";
    b->updateValue("fuel", 50.0f);
    b->flushAll();
    ASSERT_TRUE(waitFor([&] { return area(40, 260, 660, 60) != fuel; }));
    settle();
    EXPECT_EQ(pixel(60, 300), pixel(680, 300)) << "a full bar";
    b->dataTimeout("speed");
    ASSERT_TRUE(waitFor([&] { return area(40, 60, 300, 160) != speed; }));
    settle();
    keep("model_timeout");

    // A popup state hides a control of the page and shows it again.
    b->updatePopup("lamp", 0.0f);
    b->flushAll();
    ASSERT_TRUE(waitFor([] { return pixel(500, 140) == kPage1; }));
    b->updatePopup("lamp", 1.0f);
    b->flushAll();
    ASSERT_TRUE(waitFor([] { return pixel(500, 140) != kPage1; }));
}

TEST_F(Model, MenuPageFocusSelectionAndPopup) {
    const std::vector<uint32_t> page = area(0, 0, SCRN_W, SCRN_H);
    send("menu_create", "4s1 idx 1s0 title", Pack().num(int32_t{0}).str("Main menu"));
    send("menu_insert", "4s1 idx 1s1 click 1s0 text",
         Pack().num(int32_t{0}).num(int8_t{1}).str("Laps"));
    send("menu_insert", "4s1 idx 1s1 click 1s1 disp 1s1 dec 1s0 text",
         Pack().num(int32_t{1}).num(int8_t{0}).num(int8_t{1}).num(int8_t{2}).str("Fuel"));
    send("menu_insert", "4s1 idx 1s1 click 1s1 disp 1s1 dec 1s0 text",
         Pack().num(int32_t{2}).num(int8_t{0}).num(int8_t{1}).num(int8_t{0}).str("Pit limiter"));
    send("menu_vtab", "4s1 idx 1s0 vtab", Pack().num(int32_t{2}).str("onoff"));
    send("menu_insert", "4s1 idx 1s1 click 1s0 text",
         Pack().num(int32_t{3}).num(int8_t{1}).str("Close"));
    // Shown with the focus on its second entry: the engine reports the focused line.
    send("menu_show", "4s1 idx 4s1 focus", Pack().num(int32_t{0}).num(int32_t{2}));
    ASSERT_TRUE(waitFor([] { return cal_disp_menu_focus() == 1; }));
    send("menu_value", "4s1 idx 4s1 element 4f1 value",
         Pack().num(int32_t{0}).num(int32_t{1}).num(12.5f));
    send("menu_value", "4s1 idx 4s1 element 4f1 value",
         Pack().num(int32_t{0}).num(int32_t{2}).num(1.0f));
    settle();
    keep("model_menu");
    EXPECT_NE(area(0, 0, SCRN_W, SCRN_H), page);
    const std::vector<uint32_t> focused = area(120, 40, 627, 400);

    // Down, down, down wraps to the first entry; up goes back to the last; select reports it.
    for (int i = 0; i < 3; ++i) {
        key(1);
    }
    ASSERT_TRUE(waitFor([] { return cal_disp_menu_focus() == 0; }));
    key(-1);
    ASSERT_TRUE(waitFor([] { return cal_disp_menu_focus() == 3; }));
    settle();
    EXPECT_NE(area(120, 40, 627, 400), focused) << "the focus moved on the screen";
    key(0);
    int click = -1;
    ASSERT_TRUE(waitFor([&] { return b->menuGetClick(&click) == 1; }));
    EXPECT_EQ(click, 3);

    // A popup with two buttons: select answers "next" (1); down and select answer "prev" (2).
    popup(1, 22, "Bleeding", "Open the screws.<br>Continue with NEXT or CANCEL", "NEXT", "CANCEL");
    settle();
    keep("model_popup");
    key(0);
    ASSERT_TRUE(waitFor([&] { return b->menuGetPopupClick(&click) == 1; }));
    EXPECT_EQ(click, 1);
    key(1);
    key(0);
    ASSERT_TRUE(waitFor([&] { return b->menuGetPopupClick(&click) == 1; }));
    EXPECT_EQ(click, 2);
    // Empty texts close the popup; the keys reach the menu again.
    popup(0, 0, "", "", "", "");
    key(1);
    ASSERT_TRUE(waitFor([] { return cal_disp_menu_focus() == 0; }));

    // The numeric editor shows over the menu and closes with three empty texts. The logic sends
    // the number, its leading zeros and the cursor at its own popup's pixels (the rightmost digit
    // at 689, 47 apart): here on the hundreds of "00125", the field's third character.
    settle();
    const std::vector<uint32_t> menu = area(0, 0, SCRN_W, SCRN_H);
    send("menu_editnum", "4s1 pos 1u1 cursor 1s0 title 1s0 text 1s0 bg",
         Pack().num(int32_t{689 - 2 * 47}).num(uint8_t{2}).str("Pit length").str("125").str("00"));
    settle();
    keep("model_editnum");
    EXPECT_NE(area(0, 0, SCRN_W, SCRN_H), menu);
    // The cursor (yellow) lies inside the editor (467 x 160, centred), under the third character.
    const std::vector<uint32_t> edit = area((SCRN_W - 467) / 2, (SCRN_H - 160) / 2, 467, 160);
    int cursorLeft = 467, cursorPixels = 0;
    for (int y = 124; y < 128; ++y) {
        for (int x = 0; x < 467; ++x) {
            if ((edit[static_cast<size_t>(y) * 467 + x] & 0xFFFFFFu) == 0xFFD040u) {
                cursorLeft = std::min(cursorLeft, x);
                ++cursorPixels;
            }
        }
    }
    EXPECT_GT(cursorPixels, 40);
    EXPECT_EQ(cursorLeft, 20 + 48) << "two characters of 24 pixels from the field's start";
    // Cursor mode 1 (the digit is being changed) frames the digit as well; mode 2 (chosen)
    // underlines it only, so the driver sees whether up and down move the cursor or change it.
    auto frameLeft = [](const std::vector<uint32_t>& e) {
        int left = 467;
        for (int y = 60; y < 120; ++y) {
            for (int x = 0; x < 467; ++x) {
                if ((e[static_cast<size_t>(y) * 467 + x] & 0xFFFFFFu) == 0xFFD040u)
                    left = std::min(left, x);
            }
        }
        return left;
    };
    EXPECT_EQ(frameLeft(edit), 467) << "no frame while the digit is only chosen";
    send("menu_editnum", "4s1 pos 1u1 cursor 1s0 title 1s0 text 1s0 bg",
         Pack().num(int32_t{689 - 2 * 47}).num(uint8_t{1}).str("Pit length").str("125").str("00"));
    settle();
    keep("model_editnum_changing");
    EXPECT_EQ(frameLeft(area((SCRN_W - 467) / 2, (SCRN_H - 160) / 2, 467, 160)), 20 + 48 - 2);
    send("menu_editnum", "4s1 pos 1u1 cursor 1s0 title 1s0 text 1s0 bg",
         Pack().num(int32_t{0}).num(uint8_t{0}).str("").str("").str(""));
    settle();
    EXPECT_EQ(area(0, 0, SCRN_W, SCRN_H), menu);

    // Hidden: the page as it was.
    send("menu_hide", "4s1 idx", Pack().num(int32_t{0}));
    settle();
    EXPECT_EQ(area(0, 0, SCRN_W, SCRN_H), page);
}

// The colour inside the left edge of an alarm area's frame (areas at x 16 and 444, y 404).
uint32_t areaColour(int area) {
    return pixel(area == 0 ? 20 : 448, 434) & 0xFFFFFFu;
}

TEST_F(Model, AlarmsShowOneAtATimePerAreaAndGreyWhileTimedOut) {
    const uint32_t page = kPage1 & 0xFFFFFFu;
    EXPECT_EQ(areaColour(0), page) << "alarms are made hidden";
    EXPECT_EQ(areaColour(1), page);

    b->showAlarm("alarm_oil");
    ASSERT_TRUE(waitFor([] { return areaColour(0) == kYellow; }));
    b->showAlarm("alarm_fuel");
    ASSERT_TRUE(waitFor([] { return areaColour(1) == kRed; }));
    settle();
    keep("model_alarms");
    // Showing the other alarm of area 0 hides the first: once it goes too, the page is seen.
    b->showAlarm("alarm_water");
    ASSERT_TRUE(waitFor([] { return areaColour(0) == kRed; }));
    b->hideAlarm("alarm_water");
    ASSERT_TRUE(waitFor([] { return areaColour(0) == page; }));
    EXPECT_EQ(areaColour(1), kRed) << "the other area keeps its alarm";

    // A time-out greys the frame; once the input sends again it has its own colour back, also
    // when the configuration's colour was given before.
    b->alarmTimeout("alarm_fuel", 1);
    ASSERT_TRUE(waitFor([] { return areaColour(1) == kGrey; }));
    b->alarmTimeout("alarm_fuel", 0);
    ASSERT_TRUE(waitFor([] { return areaColour(1) == kRed; }));
    b->showAlarm("alarm_oil");
    b->alarmTimeout("alarm_oil", 1);
    ASSERT_TRUE(waitFor([] { return areaColour(0) == kGrey; }));
    b->alarmTimeout("alarm_oil", 0);
    ASSERT_TRUE(waitFor([] { return areaColour(0) == kYellow; }));

    // A page switch keeps the alarms shown and the hidden ones hidden.
    b->paintOff();
    b->setPage(2);
    b->paintOn();
    ASSERT_TRUE(waitFor([] { return cal_eio_page() == 2; }));
    settle();
    EXPECT_EQ(pixel(5, 5), kPage2);
    EXPECT_EQ(areaColour(0), kYellow);
    EXPECT_EQ(areaColour(1), kRed);
    b->hideAlarm("alarm_fuel");
    ASSERT_TRUE(waitFor([] { return areaColour(1) == (kPage2 & 0xFFFFFFu); }));
    EXPECT_EQ(areaColour(0), kYellow);
}

// What the application cannot do with the configuration it reports on "hmout"; the display logs it.
TEST_F(Model, UnknownTemplatesAndSecondClonesAreReported) {
    resetLog();
    // One at a time: the answers go out on a queue that a loaded host may make shallow.
    const struct {
        const char* templ;
        const char* name;
        int32_t area;  // -1 a control of the page
        const char* report;
    } rows[] = {{"Dial", "g", -1, "no template Dial"},
                {"Value", "speed", -1, "control speed exists"},
                {"BigAlarm", "alarm_big", 0, "no template BigAlarm"},
                {"ClassicAlarm", "oil", 1, "control oil exists"}};
    for (const auto& r : rows) {
        if (r.area < 0) {
            b->newElement(r.templ, r.name, 0, 0, 10, 10);
        } else {
            b->setAlarmArea(r.area);
            b->newAlarm(r.templ, r.name);
            b->closeAlarmArea();
        }
        EXPECT_TRUE(waitFor([&] {
            return logged(std::string("hmout_handler(): display app: ") + r.report);
        })) << r.report;
    }
}

}  // namespace
