// The display configuration model from display.xml: the configuration errors, the choice of the
// page set, the brightness table, the events of a construction and of a page switch, and the
// elements' data time-out. The bridge's engine has no application file here, so every event only
// reaches the bridge's event log "c:/eio.log", which the tests read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "display/display_ctrl_test_seams.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/display_test_seams.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/nvram_dbs.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_log_env.h"
#include "tests/display/eio_log.h"

namespace fs = std::filesystem;

namespace {

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new DisplayLogUnitEnv("display_config_test", [] {
        ASSERT_EQ(nvram_dbs_init(), 1);
        ASSERT_EQ(error_mgr_init(), 1);
        gw_meas_ini();
        fs::create_directories(driveResolve("c:/display"));
        cal_DISP_EIO_DEBUG() = 3;
    }));

using Rec = EioRec;

std::vector<Rec> eventLog() {
    return eioEventLog();
}

// "name" or "name format" of each event, from the first one named from on.
std::vector<std::string> names(const std::vector<Rec>& log, const std::string& from = "") {
    std::vector<std::string> out;
    bool on = from.empty();
    for (const Rec& r : log) {
        on = on || r.name == from;
        if (on) {
            out.push_back(r.name == "ctrl_setvar" || r.name == "ctrl_value"
                              ? r.name + " " + r.format
                              : r.name);
        }
    }
    return out;
}

// Builds a display from the text; null and the log's reason when the construction failed.
// With app, the bridge runs the display's engine application (its sends succeed and log
// nothing); without, the engine has no application.
std::unique_ptr<Display> build(const std::string& xml, const char* dir = "c:/display/",
                               const char* app = "c:/none.hmapp") {
    std::ofstream(driveResolve("c:/display/display.xml")) << xml;
    displayCtrl_stop();
    auto* bridge = new DisplayEIO(app);
    try {
        auto d = std::make_unique<Display>(dir, bridge);
        // The events reach the log once the bridge has replayed what it collected.
        for (int i = 0; i < 500 && d->bridge()->state() != 2; ++i) {
            taskDelay(sysClkRateGet() / 100);
        }
        return d;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "display_ini failed");
        return nullptr;
    }
}

const char* const kHead = R"(<Display x_res="867" y_res="480" version="1">)";

std::string pageSet(const char* name, const char* body) {
    return std::string("<PageSet name=\"") + name + "\">" + body + "</PageSet>";
}

const char* const kControl =
    R"(<Control idx="1" name="c1" template="Value" x="1" y="2" w="30" h="40"></Control>)";

TEST(DisplayConfig, ConfigurationErrors) {
    const std::string page1 =
        std::string(R"(<Page idx="1" bg_color="102030">)") + kControl + "</Page>";
    const struct {
        std::string xml;
        const char* reason;
        const char* dir;
    } cases[] = {
        {std::string(kHead) + "</Display>", "no valid pageSet found", nullptr},
        {R"(<Display x_res="1" y_res="1" version="1"/>)", "expected '>'", nullptr},
        {R"(<Display x_res="1" version="1"></Display>)", "mandatory attribute not found", nullptr},
        {std::string(kHead) +
             R"(<Brightness><perc value="5"/></Brightness><Brightness></Brightness>)" +
             pageSet("A", page1.c_str()) + "</Display>",
         "brightness found second time", nullptr},
        {std::string(kHead) + "<Brightness>" +
             R"(<perc value="1"/><perc value="2"/><perc value="3"/><perc value="4"/>)" +
             R"(<perc value="5"/><perc value="6"/><perc value="7"/></Brightness></Display>)",
         "too many brightness tags found", nullptr},
        {std::string(kHead) +
             pageSet("A",
                     R"(<Page idx="1" bg_color="0"><Control idx="5" name="a" template="Value" )"
                     R"(x="0" y="0" w="1" h="1"></Control><Control idx="3" name="b" )"
                     R"(template="Value" x="0" y="0" w="1" h="1"></Control></Page>)") +
             "</Display>",
         "violated zindex order", nullptr},
        {std::string(kHead) +
             pageSet("A", R"(<Page idx="1" bg_color="0"><Control idx="1" name="a" )"
                          R"(template="Value" x="0" y="0" w="1" h="1"><Var name="v" )"
                          R"(type="UINT8" value="1"></Var></Control></Page>)") +
             "</Display>",
         "expected '/>'", nullptr},
        {std::string(kHead) +
             pageSet("A", R"(<Page idx="1" bg_color="0"><Control idx="1" name="a" )"
                          R"(template="Value" x="0" y="0" w="1" h="1"/></Page>)") +
             "</Display>",
         "expected '>'", nullptr},
        {std::string(kHead) + pageSet("A", R"(<Alarms num="0"><x/></Alarms>)") + "</Display>",
         "expected '/>'", nullptr},
        {std::string(kHead) + R"(<VerbTabs><VerbTab name="t"><Tab num="1" str="a"></Tab>)" +
             "</VerbTab></VerbTabs></Display>",
         "expected '/>'", nullptr},
        {std::string(kHead) + R"(<VerbTabs><VerbTab name="t"/></VerbTabs></Display>)",
         "expected '>'", nullptr},
        {std::string(kHead) + pageSet("A", R"(<Page idx="1" bg_color="xyz"/>)") + "</Display>",
         "attribute is no hex number", nullptr},
        {std::string(kHead) + R"(<PageSet name="A"/></Display>)", "expected '>'", nullptr},
        {std::string(kHead) + pageSet("A", R"(<Page idx="1" bg_color="0"/>)") + "</Display>",
         "File not found", "c:/nothere/"},
        {std::string(kHead) + "</Display>", "Failed to generate xml path", "c:/display_long1/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        resetLog();
        std::unique_ptr<Display> d = build(c.xml, c.dir != nullptr ? c.dir : "c:/display/");
        EXPECT_EQ(d, nullptr);
        EXPECT_TRUE(logged(c.reason)) << c.xml;
    }
}

TEST(DisplayConfig, PageSetChoiceAndFallback) {
    const std::string two =
        std::string(kHead) +
        pageSet("A",
                (std::string(R"(<Page idx="1" bg_color="0">)") + kControl + "</Page>").c_str()) +
        pageSet("B", R"(<AllPages></AllPages><Page idx="1" bg_color="0"></Page>)"
                     R"(<Page idx="4" bg_color="0"></Page>)") +
        "</Display>";
    pageSetName_putName("B", 16);
    std::unique_ptr<Display> d = build(two, "c:/display/", "/romfs/display/optim.hmapp");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getElementCount(), 0) << "only the set named B is read";
    EXPECT_EQ(d->getMaxPage(), 4);
    EXPECT_STREQ(cal_disp_pageset_active(), "B");
    d.reset();

    resetLog();
    pageSetName_putName("X", 16);
    d = build(two, "c:/display/", "/romfs/display/optim.hmapp");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(logged("No matching pageset found for 'X', using 'A' as fallback."));
    EXPECT_EQ(d->getElementCount(), 1);
    char stored[17] = {};
    pageSetName_getName(stored, 16);
    EXPECT_STREQ(stored, "A");
    // The fallback set comes after everything else of its Display tag.
    const std::vector<std::string> ev = names(eventLog());
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[ev.size() - 2], "scrn_show");
    EXPECT_EQ(ev.back(), "cfg_finished");
    d.reset();

    // A 20-character name never matches the 16 characters kept; a fifth set is ignored.
    resetLog();
    pageSetName_putName("ABCDEFGHIJKLMNOPQRST", 20);
    std::string five = kHead;
    for (const char* n : {"ABCDEFGHIJKLMNOPQRST", "P2", "P3", "P4", "P5"}) {
        five += pageSet(n, R"(<Page idx="1" bg_color="0"/>)");
    }
    d = build(five + "</Display>", "c:/display/", "/romfs/display/optim.hmapp");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(logged("No matching pageset found for 'ABCDEFGHIJKLMNOP'"));
    EXPECT_TRUE(logged("Display::Display(): too many pagesets (P5 ignored)"));
}

TEST(DisplayConfig, BrightnessTable) {
    pageSetName_putName("A", 16);
    std::unique_ptr<Display> d =
        build(std::string(kHead) + R"(<Brightness><perc value="-1"/></Brightness><Brightness>)" +
              R"(<perc value="10"/><perc value="-1"/><perc value="20"/><perc value="30"/>)" +
              R"(<perc value="40"/><perc value="50"/><perc value="60"/></Brightness>)" +
              pageSet("A", R"(<Page idx="1" bg_color="0"/>)") + "</Display>");
    ASSERT_NE(d, nullptr);
    const int32_t want[][2] = {{-2, 10}, {0, 10}, {1, 20}, {5, 60}, {9, 60}};
    for (const auto& w : want) {
        EXPECT_EQ(d->calcBrightness(w[0]), w[1]) << w[0];
    }
}

TEST(DisplayConfig, EventsOfAConstructionAndOfAPageSwitch) {
    pageSetName_putName("A", 16);
    const std::string xml =
        std::string(kHead) +
        pageSet("A",
                R"(<AllPages><Control idx="1" name="all" template="Label" x="0" y="0" w="9" h="9">)"
                R"(<ChInput type="UINT8" adr="00000000" mask="0" a="0" b="1" c="0" d="0" e="0" )"
                R"(f="1"/></Control></AllPages>)"
                R"(<Page idx="2" bg_color="0"><Control idx="1" name="two" template="Value" x="0" )"
                R"(y="0" w="9" h="9"><ChInput type="UINT8" adr="01000010" mask="0" a="0" b="1" )"
                R"(c="0" d="0" e="0" f="1" name="speed" vtab="gears"/><Var name="unit" )"
                R"(type="STRING" value="km/h"/></Control></Page>)"
                R"(<Page idx="3" bg_color="0"><Control idx="1" name="three" template="Value" )"
                R"(x="0" y="0" w="9" h="9"><ChInput type="FLOAT" adr="01000014" mask="0" )"
                R"(a="0" b="1" c="0" d="0" e="0" f="1"/></Control>)"
                R"(<Control idx="2" name="zero" template="Value" x="0" y="0" w="9" h="9">)"
                R"(<ChInput type="UINT8" adr="01000018" mask="0" a="0" b="1" c="0" d="0" e="0" )"
                R"(f="1"/></Control></Page>)"
                R"(<Page idx="0" bg_color="0"><Control idx="1" name="pg0" template="Value" )"
                R"(x="0" y="0" w="9" h="9"><ChInput type="UINT8" adr="0100001C" mask="0" a="0" )"
                R"(b="1" c="0" d="0" e="0" f="1"/></Control></Page>)") +
        "</Display>";
    std::unique_ptr<Display> d = build(xml);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getElementCount(), 5);
    EXPECT_EQ(d->getMaxPage(), 3);
    // The channel's name and table go right after the clone, before the element's variables.
    const std::vector<std::string> cfg = names(eventLog());
    ASSERT_GE(cfg.size(), 8u);
    const std::vector<std::string> head(cfg.begin(), cfg.begin() + 2);
    EXPECT_EQ(head, (std::vector<std::string>{"paint_off", "glob_setvar"}));
    auto at = std::find(cfg.begin(), cfg.end(), "ctrl_setvar 1s0 channel");
    ASSERT_TRUE(at != cfg.end() && at != cfg.begin() && cfg.end() - at > 2);
    EXPECT_EQ(*(at - 1), "ctrl_setpos");
    EXPECT_EQ(*(at + 1), "ctrl_setvar 1s0 vtab");
    EXPECT_EQ(*(at + 2), "ctrl_setvar 1s0 unit");
    EXPECT_EQ(cfg.back(), "cfg_finished");
    // A channel of address 0 is dropped: the page-0 element has no input.
    EXPECT_EQ(d->elements()->valueInput, nullptr);

    // Valid data on every input, then page 2 → 3.
    const uint8_t one = 7;
    const uint8_t f[4] = {0x40, 0x00, 0x00, 0x00};  // 2.0
    for (const DisplayElement* e = d->elements(); e != nullptr; e = e->next) {
        if (e->valueInput != nullptr) {
            e->valueInput->putData(e->valueInput->type() == CHAN_FLOAT ? f : &one);
        }
    }
    d->setActPage(2);
    d->cyclicCall();
    d->setActPage(3);
    const size_t before = eventLog().size();
    d->cyclicCall();
    const std::vector<Rec> all = eventLog();
    ASSERT_GE(all.size(), before + 3);
    const std::vector<Rec> sw(all.begin() + static_cast<long>(before), all.end());
    const std::vector<std::string> got = names(sw);
    // Page 0's elements sent their value with page 2 already: only page 3's go out now.
    EXPECT_EQ(got, (std::vector<std::string>{"paint_off", "ctrl_value 4f1 three 4f1 zero",
                                             "scrn_show", "paint_on"}));
    int32_t shown = 0;
    memcpy(&shown, sw[2].data.data(), 4);
    EXPECT_EQ(shown, 3);
    // Without a change nothing is sent; setActPage clamps.
    const size_t quiet = eventLog().size();
    d->cyclicCall();
    EXPECT_EQ(eventLog().size(), quiet);
    d->setActPage(-5);
    EXPECT_EQ(d->getActPage(), 1);
    d->setActPage(9);
    EXPECT_EQ(d->getActPage(), 3);
    d->nextPage();
    EXPECT_EQ(d->getActPage(), 3);
}

TEST(DisplayConfig, DataTimeoutInThe32ndCycle) {
    pageSetName_putName("A", 16);
    std::unique_ptr<Display> d =
        build(std::string(kHead) +
              pageSet("A", R"(<Page idx="1" bg_color="0"><Control idx="1" name="v" )"
                           R"(template="Value" x="0" y="0" w="9" h="9"><ChInput type="UINT8" )"
                           R"(adr="01000010" mask="0" a="0" b="1" c="0" d="0" e="0" f="1"/>)"
                           R"(</Control></Page>)") +
              "</Display>");
    ASSERT_NE(d, nullptr);
    d->setActPage(1);
    for (int cycle = 1; cycle <= 40; ++cycle) {
        const size_t before = eventLog().size();
        d->cyclicCall();
        const std::vector<Rec> all = eventLog();
        int timeouts = 0;
        for (size_t i = before; i < all.size(); ++i) {
            timeouts += all[i].name == "ctrl_timeout";
        }
        EXPECT_EQ(timeouts, cycle == 32 ? 1 : 0) << cycle;
    }
    // Valid data again: the value is sent.
    const uint8_t v = 5;
    d->elements()->valueInput->putData(&v);
    d->cyclicCall();
    EXPECT_EQ(names(eventLog()).back(), "ctrl_value 4f1 v");
}

// Display control sleeps through the ticks on which its inputs stay as they are; a pass after
// such a sleep stands for every tick slept through. An invalid page channel still raises its
// error on the 60 s worth of ticks, once, whether the ticks come one pass at a time or in one
// long sleep; ticks during which the channel was valid do not count towards it; valid data clears
// the error.
TEST(DisplayConfig, ControlCountsTheTicksItSleptThroughTowardsAChannelTimeout) {
    pageSetName_putName("A", 16);
    std::unique_ptr<Display> d = build(
        std::string(kHead) +
        R"(<PageInput type="UINT8" adr="01000020" mask="0" a="0" b="1" c="0" d="0" e="0" f="1"/>)" +
        R"(<BrightnessInput type="UINT8" adr="01000021" mask="0" a="0" b="1" c="0" d="0" e="0" )"
        R"(f="1"/>)" +
        pageSet("A", R"(<Page idx="1" bg_color="0"/><Page idx="2" bg_color="0"/>)") + "</Display>");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->pageChannel() != nullptr && d->brightnessChannel() != nullptr);
    display_testInstall(d.get());
    DisplayData* page = d->pageChannel();
    DisplayData* bright = d->brightnessChannel();
    const uint8_t two = 2, three = 3;
    page->putData(&two);
    bright->putData(&three);
    displayCtrl_pass();
    EXPECT_EQ(cal_display_page(), 2);
    EXPECT_EQ(displayCtrl_ticksToTimeout(), 0u) << "nothing counts while both are valid";

    const uint32_t limit = 60u * static_cast<uint32_t>(sysClkRateGet());
    struct Case {
        const char* name;
        uint32_t slept;  // the ticks of the pass that follows the first invalid one
    } cases[] = {{"one pass per tick", 0}, {"one long sleep", limit - 2}};
    for (const Case& c : cases) {
        page->putData(&two);
        displayCtrl_passOver(5000);  // valid all along: none of these ticks counts
        page->setTimeout();
        const uint32_t before = error_mgr_changeCounter();
        displayCtrl_passOver(5000);  // the first pass that sees it invalid counts one tick
        EXPECT_EQ(displayCtrl_ticksToTimeout(), limit - 1) << c.name;
        if (c.slept == 0) {
            for (uint32_t t = 1; t < limit - 1; ++t) {
                displayCtrl_pass();
            }
        } else {
            displayCtrl_passOver(c.slept);
        }
        EXPECT_EQ(displayCtrl_ticksToTimeout(), 1u) << c.name;
        EXPECT_EQ(error_mgr_changeCounter(), before) << c.name << ": no error before 60 s";
        displayCtrl_passOver(1);
        EXPECT_EQ(error_mgr_changeCounter(), before + 1) << c.name << ": the error at 60 s";
        EXPECT_EQ(displayCtrl_ticksToTimeout(), 0u) << c.name;
        displayCtrl_passOver(limit);
        EXPECT_EQ(error_mgr_changeCounter(), before + 1) << c.name << ": set once";
        EXPECT_EQ(cal_display_page(), 2) << c.name << ": the last page stays";
        page->putData(&two);
        displayCtrl_pass();
        EXPECT_EQ(error_mgr_changeCounter(), before + 2) << c.name << ": cleared";
    }
    display_testInstall(nullptr);
}

}  // namespace
