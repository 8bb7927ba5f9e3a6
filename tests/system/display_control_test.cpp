// Display control in a running unit (the test process runs the unit's start-up itself, so that
// it can set signal-page variables): the page channel switches the page on the screen, the
// brightness channel sets the backlight, both go to NVRAM, and a restart without the channels
// starts with them again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "display/scrndrv.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "platform/fpga/fpga_board.h"
#include "platform/gfx/gfx_screen.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;
namespace fs = std::filesystem;

// On the panel: the last finished frame.
int countColour(uint32_t colour) {
    std::vector<uint32_t> panel;
    if (!gfxScreenPanel(&panel))
        return 0;
    int n = 0;
    for (uint32_t p : panel)
        n += (p & 0xFFFFFFu) == colour;
    return n;
}

template <typename T>
T nv(const NvramElem& e) {
    T v{};
    nvram_dbs_read(static_cast<int32_t>(e.id), 0, &v, sizeof v);
    return v;
}

TEST(DisplayControl, ChannelsDrivePageAndBacklightAndARestartKeepsThem) {
    TempRoot tr("display_ctrl");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    {
        InProcessUnit unit(tr.root);
        ASSERT_TRUE(waitUntil([] { return display_started() == 1; }, 60000));
        ASSERT_TRUE(waitUntil([] { return countColour(0x0B1320) > 100000; }));
        calact_SIMU8_1() = 2;  // the page channel (the signal variable simu8_1 follows it)
        ASSERT_TRUE(waitUntil([] { return countColour(0x200B0B) > 100000; }));
        std::vector<uint32_t> panel;
        ASSERT_TRUE(gfxScreenPanel(&panel));
        gfxWritePng((std::string(DL_BINARY_DIR) + "/tests/system/display_page2.png").c_str(),
                    panel.data(), SCRN_W, SCRN_H, SCRN_W);
        EXPECT_EQ(cal_display_page(), 2);
        EXPECT_TRUE(waitUntil([] { return nv<uint8_t>(nvram_DispPage_Elem) == 2; }));
        // Level 4: table entry 65 %, through the background curve 45.75 %.
        calact_SIMU8_2() = 4;
        EXPECT_TRUE(waitUntil([] { return boardPwmOut().duty == 45.75f; }));
        EXPECT_FLOAT_EQ(boardPwmOut().frequency, 20000.0f);
        EXPECT_EQ(cal_display_brightness(), 4);
        EXPECT_TRUE(waitUntil([] { return nv<uint8_t>(nvram_DispBright_Elem) == 4; }));
        EXPECT_FLOAT_EQ(nv<float>(nvram_DispBright_Duty_Elem), 45.75f);
        // Out of range: limited to the highest page.
        calact_SIMU8_1() = 9;
        EXPECT_TRUE(waitUntil([] { return cal_display_page() == 2; }));
    }
    // The same unit without page and brightness channels: it starts with the stored ones.
    const std::string desc = tr.root + "/../dash.txt";
    {
        std::ifstream in(std::string(DL_SOURCE_DIR) + "/config/display/dashboard.txt");
        std::ofstream out(desc);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("pageinput", 0) != 0 && line.rfind("brightnessinput", 0) != 0)
                out << line << "\n";
    }
    ASSERT_EQ(std::system(("python3 '" + std::string(DL_SOURCE_DIR) + "/tools/dispcfg.py' '" +
                           desc + "' '" + tr.root + "/cfg/display.tar'")
                              .c_str()),
              0);
    const size_t from = readLog(tr.root).size();
    Child c = spawn({DL_RVT_BINARY, "0"}, {"UNIT_ROOT=" + tr.root});
    ASSERT_GT(c.pid, 0);
    int st = 0;
    ASSERT_FALSE(waitStartup(c.pid, tr.root, from, 60000, 20, &st));
    EXPECT_TRUE(waitUntil([&] {
        return readLog(tr.root).find("displayCtrl_ini(): initial output 45.75% at 20000.0Hz",
                                     from) != std::string::npos;
    }));
    EXPECT_TRUE(waitUntil([&] {
        return readLog(tr.root).find("EIO ready to receive meas data", from) != std::string::npos;
    }));
    // The page stored in NVRAM is shown.
    const std::string png = tr.root + "/restart.png";
    EXPECT_TRUE(waitUntil([&] {
        int rc = 0;
        run("'" + std::string(DL_BINARY_DIR) + "/tools/screenshot' -r '" + tr.root + "' '" + png +
                "'",
            &rc);
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        if (rc != 0 || !gfxReadPng(png.c_str(), &px, &w, &h))
            return false;
        int n = 0;
        for (uint32_t p : px)
            n += (p & 0xFFFFFFu) == 0x200B0Bu;
        return n > 100000;
    }));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(waitFor(c.pid, 30000), 0);
    removeUnitObjects(tr.root);
}

}  // namespace
