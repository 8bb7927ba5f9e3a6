// Display control without a display: the backlight from NVRAM and through the background curve,
// page and brightness limits from NVRAM, stop, the LED scaling curves, the page-set name and
// command, the track-detection settings; the shell command's texts and the monitoring
// arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus/bus_wire.h"
#include "display/display.h"
#include "display/display_cmd.h"
#include "display/display_ctrl.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "platform/fpga/fpga_board.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_log_env.h"

namespace {

// Calls the display control, page-set, track-detection, shell-command and monitoring functions
// directly and reads their effects back from the board's PWM state, the log, NVRAM and the
// calibration variables. Several tests write NVRAM first, run an ini or start function that takes
// its values from there, then check the live variable and the stored element. NVRAM and the
// calibration variables are shared by the whole program, so inputs must be set before the call
// under test; the tests that replace the curve or the peers put them back.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new DisplayLogUnitEnv("display_ctrl_test", [] { ASSERT_EQ(nvram_dbs_init(), 1); }));

// T must have the width of the stored element, such as float for the duty and uint8_t for the
// page, because sizeof v is the length read. The result of the read is dropped; a read that copies
// nothing leaves the zero from the initialisation.
template <typename T>
T nv(const NvramElem& e) {
    T v{};
    nvram_dbs_read(static_cast<int32_t>(e.id), 0, &v, sizeof v);
    return v;
}

// The stored pair of 2.5 % at 1000 Hz must come out as 4 % at 20000 Hz: the duty is raised and the
// stored frequency is not taken over.
TEST(DisplayCtrl, StartupRaisesALowStoredDuty) {
    const float duty = 2.5f, freq = 1000.0f;
    ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &duty, 4), 4);
    ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Freq_Elem.id, 0, &freq, 4), 4);
    resetLog();
    displayCtrl_ini();
    const BoardPwmOut pwm = boardPwmOut();
    EXPECT_EQ(pwm.channel, 0u);
    EXPECT_FLOAT_EQ(pwm.duty, 4.0f);
    EXPECT_FLOAT_EQ(pwm.frequency, 20000.0f);
    EXPECT_TRUE(logged("displayCtrl_ini(): initial output 4.00% at 20000.0Hz"));
    // State 0 is the stopped state, the one in which displayCtrl_start accepts a request; the ini
    // call sets the backlight without starting the control.
    EXPECT_EQ(displayCtrl_getState(), 0);
    displayCtrl_shutdown();
}

// Without a display the brightness table answers 95 %; the background curve maps it, and a
// duty below 2 % runs at duty × 10000 Hz, also at 0 Hz.
TEST(DisplayCtrl, BacklightThroughTheBackgroundCurve) {
    EXPECT_EQ(displayCalcBrightness(3), 95);
    // Copied by value, because the loop overwrites the six curve points in place.
    const float saved[6] = {calact_CL_DISP_BRIGHT_BG()[0], calact_CL_DISP_BRIGHT_BG()[1],
                            calact_CL_DISP_BRIGHT_BG()[2], calact_CL_DISP_BRIGHT_BG()[3],
                            calact_CL_DISP_BRIGHT_BG()[4], calact_CL_DISP_BRIGHT_BG()[5]};
    // A flat curve answers its own value whatever brightness goes in, so the last two rows depend
    // on the frequency rule alone: 1.5 gives 1.5 × 10000 = 15000 Hz. The first row takes 95 %
    // through the default curve to 92.25 %, which is above 2 % and so runs at 20000 Hz.
    const struct {
        float curveValue;  // all points; < 0 keeps the default curve
        float duty, frequency;
    } cases[] = {{-1, 92.25f, 20000.0f}, {1.5f, 1.5f, 15000.0f}, {0.0f, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        for (int i = 0; i < 6; ++i) {
            calact_CL_DISP_BRIGHT_BG()[i] = c.curveValue < 0 ? saved[i] : c.curveValue;
        }
        displayBrightness(2);
        const BoardPwmOut pwm = boardPwmOut();
        EXPECT_FLOAT_EQ(pwm.duty, c.duty) << c.curveValue;
        EXPECT_FLOAT_EQ(pwm.frequency, c.frequency) << c.curveValue;
        // The output is also stored, in the same two elements that the startup test fills before
        // displayCtrl_ini.
        EXPECT_FLOAT_EQ(nv<float>(nvram_DispBright_Duty_Elem), c.duty);
        EXPECT_FLOAT_EQ(nv<float>(nvram_DispBright_Freq_Elem), c.frequency);
    }
    // The checks in the loop are EXPECTs, so a failed case still gets here and later tests find
    // the default curve.
    for (int i = 0; i < 6; ++i) {
        calact_CL_DISP_BRIGHT_BG()[i] = saved[i];
    }
}

TEST(DisplayCtrl, StartLimitsPageAndBrightnessFromNvram) {
    const uint8_t page = 9, bright = 0;
    ASSERT_EQ(nvram_dbs_write(nvram_DispPage_Elem.id, 0, &page, 1), 1);
    ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Elem.id, 0, &bright, 1), 1);
    // The argument is the number of pages. The stored page 9 is cut to 4 and the stored brightness
    // 0 is raised to 1, and the call returns the page limit now in force.
    EXPECT_EQ(displayCtrl_start(4), 4);
    EXPECT_EQ(cal_display_page_mx(), 4);
    EXPECT_EQ(cal_display_brightness(), 1);
    EXPECT_EQ(nv<uint8_t>(nvram_DispPage_Elem), 4) << "written back";
    EXPECT_EQ(nv<uint8_t>(nvram_DispBright_Elem), 1);
    EXPECT_EQ(displayCtrl_getState(), 1);
    EXPECT_EQ(displayCtrl_start(2), 4) << "acts only once stopped";
    // A pass without a display switches to the stored page and runs.
    displayCtrl_pass();
    EXPECT_EQ(displayCtrl_getState(), 2);
    // A stop in the running state resets, so that a new start takes its own limits.
    displayCtrl_stop();
    EXPECT_EQ(displayCtrl_getState(), 0);
    EXPECT_EQ(cal_display_page(), 0);
    EXPECT_EQ(cal_display_page_mx(), 0);
    // Taking 3 here shows that the stop cleared the old limit; the ignored start above still
    // answered 4.
    EXPECT_EQ(displayCtrl_start(3), 3);
    displayCtrl_stop();
    // Both ends are limited and the lower one is 1, not 0, so zero and negative values give the
    // first position.
    EXPECT_EQ(limit1toMax(0, 5), 1);
    EXPECT_EQ(limit1toMax(7, 5), 5);
    EXPECT_EQ(limit1toMax(-3, 5), 1);
}

// The first argument is the colour value and the second the brightness in percent. Full brightness
// passes 200 through, half brightness leaves 8 of 100 for green, and zero brightness still leaves
// 0.1 for red. Results stay within 0 to 255, as 300 and -5 show.
TEST(DisplayCtrl, LedScalingCurves) {
    EXPECT_FLOAT_EQ(display_brightness_led_red(200, 100), 200.0f);
    EXPECT_NEAR(display_brightness_led_red(200, 0), 0.1f, 1e-5);
    EXPECT_NEAR(display_brightness_led_green(100, 50), 8.0f, 1e-4);
    EXPECT_NEAR(display_brightness_led_blue(100, 55), 11.5f, 1e-4);  // between 8 and 15
    EXPECT_FLOAT_EQ(display_brightness_led_red(300, 100), 255.0f);
    EXPECT_FLOAT_EQ(display_brightness_led_red(-5, 100), 0.0f);
    EXPECT_EQ(display_brightness_colSat(42), 255);
}

TEST(DisplayCtrl, PageSetNameAndCommand) {
    pageSetName_ini();
    EXPECT_STREQ(cal_disp_pageset_active(), "none");
    // Held at 1: stored once; 1 → 0 → 1 stores again.
    memcpy(calact_DISP_PAGESET(), "Race", 5);
    calact_DISP_PAGESET_WRITE() = 1;
    pageSetName_100ms();
    // Compared by length, because a name of 16 characters fills the field and leaves no room for a
    // terminator.
    EXPECT_EQ(std::string(cal_disp_pageset_info(), 4), "Race");
    memcpy(calact_DISP_PAGESET(), "Qual", 5);
    pageSetName_100ms();
    EXPECT_EQ(std::string(cal_disp_pageset_info(), 4), "Race");
    calact_DISP_PAGESET_WRITE() = 0;
    pageSetName_100ms();
    calact_DISP_PAGESET_WRITE() = 1;
    pageSetName_100ms();
    EXPECT_EQ(std::string(cal_disp_pageset_info(), 4), "Qual");
    calact_DISP_PAGESET_WRITE() = 0;

    // Static, so that the lambda can count without a capture.
    static int postruns = 0;
    DisplayPeers peers;
    peers.startPostrun = [] { ++postruns; };
    display_setPeers(peers);
    // Builds a bus message with the name behind the header. The zeroed buffer pads short names,
    // and the length is passed separately so that a message can announce less payload than the
    // name needs.
    auto cmd = [](const char* name, uint16_t length) {
        uint8_t msg[COMINT_HDR_SIZE + 16] = {};
        bus_put16(msg + COMINT_OFS_LENGTH, length);
        bus_put16(msg + COMINT_OFS_SRC, 5);
        memcpy(msg + COMINT_HDR_SIZE, name, strnlen(name, 16));
        display_pageset_cmd(msg);
    };
    resetLog();
    // This name is already in force from the write above, so the command is logged but starts no
    // postrun.
    cmd("Qual", 16);
    EXPECT_TRUE(logged("display_pageset_cmd(): received active pageset 'Qual"));
    EXPECT_EQ(postruns, 0);
    cmd("Sixteen_chars_xy", 8);  // a payload too short to hold the name
    EXPECT_EQ(postruns, 0);
    cmd("Sixteen_chars_xy", 16);
    // A complete and different name starts one postrun and reaches both the live variable and
    // NVRAM.
    EXPECT_EQ(postruns, 1);
    EXPECT_EQ(std::string(cal_disp_pageset_info(), 16), "Sixteen_chars_xy");
    char stored[16];
    ASSERT_EQ(nvram_dbs_read(static_cast<int32_t>(nvram_DispPageSet_Elem.id), 0, stored, 16), 16);
    EXPECT_EQ(std::string(stored, 16), "Sixteen_chars_xy");
    display_setPeers(DisplayPeers{});
}

TEST(DisplayCtrl, TrackDetectionSettingsFollowTheAdaptationPage) {
    menuTrackdetVars_ini();
    // Set after the ini call, which loads these variables from NVRAM and would overwrite them.
    cal_menu_pit_time() = 12.5f;
    cal_b_menu_addtrack() = 1;
    menuTrackdetVars_100ms();
    uint8_t image[44] = {};
    ASSERT_EQ(nvram_dbs_read(static_cast<int32_t>(nvram_MenuTrackdetVars_Elem.id), 0, image, 44),
              44);
    // The pit time is the last float of the 44-byte image, at offset 40, and the add-track flag is
    // byte 0.
    float t = 0;
    memcpy(&t, image + 40, 4);
    EXPECT_FLOAT_EQ(t, 12.5f);
    EXPECT_EQ(image[0], 1);
    // A restart reads them back into the adaptation page.
    cal_menu_pit_time() = 0;
    cal_b_menu_addtrack() = 0;
    menuTrackdetVars_ini();
    EXPECT_FLOAT_EQ(cal_menu_pit_time(), 12.5f);
    EXPECT_EQ(cal_b_menu_addtrack(), 1);
}

TEST(DisplayCommand, TextsAndRefusals) {
    PrintCapture out;
    // A bad number for page or brightness returns -1, while a bad colour prints a hint and returns
    // 0. The hint differs with the input: without the 0x prefix it shows the prefix, with bad
    // digits after it, it does not.
    const struct {
        std::vector<const char*> args;
        int result;
        const char* text;
    } cases[] = {
        {{"display"}, 0, "usage: display <command> [<par>]\n"},
        {{"display", "writebmp"}, 0, "    <writebmp>        : write screen to file\n"},
        {{"display", "nonsense"}, 0, "controls display application\n"},
        {{"display", "color", "FF0000"}, 0, "Invalid color format. RGB Format: 0x00RRGGBB\n"},
        {{"display", "color", "0xZZ"}, 0, "Invalid color format. RGB Format: 00RRGGBB\n"},
        {{"display", "color", ""}, 0, "Invalid color format. RGB Format: 0x00RRGGBB\n"},
        {{"display", "page", "abc"}, -1, "Invalid page number.\n"},
        {{"display", "brightness", "x1"}, -1, "Invalid brightness switch position.\n"},
        {{"display", "page", "0"}, 0, ""},
        {{"display", "stop"}, 0, ""},
    };
    for (const auto& c : cases) {
        out.clear();
        std::vector<char*> argv;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
        }
        EXPECT_EQ(displayCommandFunc(static_cast<int>(argv.size()), argv.data()), c.result)
            << c.args.back();
        // The text is searched for anywhere in the output. An empty text is found in any output,
        // so those rows check the result alone.
        EXPECT_NE(out.text().find(c.text), std::string::npos)
            << c.args.back() << ": " << out.text();
    }
    out.clear();
    char* usage[] = {const_cast<char*>("display")};
    displayCommandFunc(1, usage);
    int lines = 0;
    for (char ch : out.text()) {
        lines += ch == '\n';
    }
    EXPECT_EQ(lines, 9);
}

TEST(DisplayMonitoring, Arithmetic) {
    display_monitoring_reset();
    display_monitoring_update(1000, 0, 0, 0, 100, 0);  // the window opens
    display_monitoring_update(1500, 0, 0, 0, 115, 0);  // not over 1 s yet
    EXPECT_EQ(cal_disp_render_fps(), 0);
    // 2033 - 1000 = 1033 ms closes the window, and 131 - 100 = 31 frames give 31 × 1000 / 1033 =
    // 30. The render time is far beyond 16 bits and is held at 65535.
    display_monitoring_update(2033, 100, 600, 400600, 131, 5000);
    EXPECT_EQ(cal_disp_render_fps(), 30);  // 31 frames in 1033 ms
    EXPECT_EQ(cal_disp_preptime(), 100);
    EXPECT_EQ(cal_disp_rendertime(), 65535);
    EXPECT_EQ(cal_disp_memusage_kb(), 2);
    EXPECT_EQ(cal_disp_memusage(), 0);
    // Only 67 ms after the last call, so the memory figures do not wait for the one-second window.
    display_monitoring_update(2100, 0, 0, 0, 135, 200u << 20);
    EXPECT_EQ(cal_disp_memusage_kb(), 65535);
    EXPECT_EQ(cal_disp_memusage(), static_cast<uint8_t>(((200u << 20) + 100) / 639631));
}

}  // namespace
