// The menu in a running unit (the test process runs the unit's start-up itself, so that it can
// set the signal-page variables that the menu keys are configured on): the open key opens the
// menu, a selected entry opens the numeric editor of the pit-lane length, the keys change it
// digit by digit, the confirmed value is in the adaptation page and in NVRAM, a lap-counter
// entry runs its command, and the close key closes the menu. The engine's answers (the line
// selected) are posted on "hmout" as the engine application sends them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "display/display.h"
#include "display/menu/display_menu.h"
#include "display/menu/display_menu_editnum.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "hmi/hme_io.h"
#include "platform/kernel/unit_root.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

// The menu of the running display (null without one), read under the display's lock.
DisplayMenu* runningMenu() {
    DisplayMenu* m = nullptr;
    display_with(
        [](Display* d, void* ctx) {
            *static_cast<DisplayMenu**>(ctx) = d != nullptr ? d->menuRoot() : nullptr;
        },
        &m);
    return m;
}

// What the editor of entry 0 shows: its number, cursor and mode ("" and zeros while it is
// closed). Every key the editor takes changes it.
struct EditorState {
    std::string text;
    int mode = 0;
    int digit = 0;
    bool toggle = false;
    bool operator==(const EditorState&) const = default;
};

EditorState editorState() {
    EditorState out;
    display_with(
        [](Display* d, void* ctx) {
            DisplayMenu* m = d != nullptr ? d->menuRoot() : nullptr;
            DisplayMenuEditNum* e =
                m != nullptr && m->page(0) != nullptr ? m->page(0)->entry(0)->child : nullptr;
            if (e != nullptr && e->isOpen())
                *static_cast<EditorState*>(ctx) = {e->numberText(), e->cursorMode(),
                                                   e->cursorDigit(), e->toggleMode()};
        },
        &out);
    return out;
}

std::string editorText() {
    return editorState().text;
}

// Presses a key on its signal variable until the menu has taken it (taken holds), releasing it
// between tries: the display samples the key once a cycle and acts on a new press only, and a
// loaded host can run a cycle late enough to miss a short press or a short release. False when
// the key was not taken within limitMs.
template <typename F>
bool press(uint8_t& key, F taken, int limitMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        key = 1;
        bool done = waitUntil(taken, std::min(test_wait::msLeft(deadline), 2000));
        key = 0;
        // Up for as long as a person lifts a finger, so that the next press is a new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        done = done || taken();
        if (done || std::chrono::steady_clock::now() >= deadline)
            return done;
    }
}

void selectLine(int pos) {
    hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK);
    ASSERT_NE(w, nullptr);
    const auto line = static_cast<uint8_t>(pos + 1);
    hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, "menu_selected", "1s1 line", &line, 1);
    EXPECT_GE(hme_io_send(w, b), 0);
    hme_io_free_buffer(b);
    hme_io_close(w);
}

// The default dashboard with a menu of its own instead of the default one and of its page and
// brightness channels: keys on
// simu8_1 (close), simu8_2 (down), simu8_3 (open), simu8_4 (up) and simu8_5 (select).
void writeConfig(const std::string& root) {
    const std::string script = root + "/../menu_cfg.py";
    std::ofstream(script) << "SIMU8_1 = " << (0x01000000u | CALVA_simu8_1) << R"PY(
import io, re, sys, tarfile
src, dst = sys.argv[1], sys.argv[2]
with tarfile.open(src) as t:
    files = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
def key(tag, n):
    return ('<%s type="UINT8" adr="%08X" mask="0" a="0" b="1" c="0" d="0" e="0" f="1"/>'
            % (tag, SIMU8_1 + n - 1))
def entry(i, text, fn):
    return ('<MenuElement idx="%d" type="special_function">'
            '<Var name="text" type="STRING" value="%s"/>'
            '<Var name="special_function" type="STRING" value="%s"/></MenuElement>' % (i, text, fn))
menu = ('<Menu num="1">' + key("EndInput", 1) + key("DownInput", 2) + key("StartInput", 3) +
        key("UpInput", 4) + key("SelectInput", 5) +
        '<MenuPage idx="0" num="2" parent="0" title="Pit">' + entry(0, "Pit length", "pit_length") +
        entry(1, "Reset lap", "reset_lap") + '</MenuPage></Menu>')
xml = files["display/display.xml"].decode()
xml = re.sub(r'\s*<(PageInput|BrightnessInput) [^>]*/>', '', xml)
xml = re.sub(r'\s*<Menu .*?</Menu>', '', xml, flags=re.S)
xml = xml.replace('<VerbTabs>', menu + '\n  <VerbTabs>', 1)
files["display/display.xml"] = xml.encode()
with tarfile.open(dst, "w", format=tarfile.GNU_FORMAT) as t:
    for name, data in files.items():
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)PY";
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + std::string(DL_SOURCE_DIR) +
                           "/config/default/cfg/display.tar' '" + root + "/cfg/display.tar'")
                              .c_str()),
              0);
}

TEST(DisplayMenuSystem, KeysOpenTheMenuEditThePitLengthAndCloseIt) {
    TempRoot tr("display_menu");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    ASSERT_TRUE(unitRootPrepare(tr.root.c_str()));
    writeConfig(tr.root);
    InProcessUnit unit(tr.root);
    ASSERT_TRUE(waitUntil([] { return display_started() == 1; }, 60000));
    ASSERT_TRUE(waitUntil([] { return runningMenu() != nullptr; }));
    ASSERT_TRUE(waitUntil([&] {
        return readLog(tr.root).find("EIO ready to receive meas data") != std::string::npos;
    }));
    uint8_t& close = calact_SIMU8_1();
    uint8_t& down = calact_SIMU8_2();
    uint8_t& open = calact_SIMU8_3();
    uint8_t& up = calact_SIMU8_4();
    uint8_t& select = calact_SIMU8_5();
    cal_menu_pit_length() = 0.0f;

    ASSERT_TRUE(press(open, [] { return cal_display_menu() == 1; }));
    selectLine(0);
    ASSERT_TRUE(waitUntil([] { return editorText() == "0"; }));
    // Up to the hundreds, 1 there; right to the tens, up twice; out and confirm.
    const struct {
        uint8_t* key;
        const char* text;
    } steps[] = {{&up, "0"},     {&up, "0"},       {&select, "0"},  {&up, "100"}, {&select, "100"},
                 {&down, "100"}, {&select, "100"}, {&up, "110"},    {&up, "120"}, {&select, "120"},
                 {&down, "120"}, {&down, "120"},   {&select, "120"}};
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        const EditorState before = editorState();
        ASSERT_TRUE(press(*s.key, [&] { return !(editorState() == before); })) << editorText();
        EXPECT_EQ(editorText(), s.text);
    }
    ASSERT_TRUE(press(select, [] { return cal_menu_pit_length() == 120.0f; }));
    EXPECT_EQ(editorText(), "");
    // The display control stores the settings in NVRAM on its 100 ms raster.
    EXPECT_TRUE(waitUntil([] {
        uint8_t image[44] = {};
        float v = 0.0f;
        if (nvram_dbs_read(static_cast<int32_t>(nvram_MenuTrackdetVars_Elem.id), 0, image,
                           sizeof image) != 44)
            return false;
        memcpy(&v, image + 36, 4);
        return v == 120.0f;
    }));

    selectLine(1);
    EXPECT_TRUE(waitUntil([&] {
        return readLog(tr.root).find("UIM: User triggered a lap counter reset.") !=
               std::string::npos;
    }));
    EXPECT_TRUE(press(close, [] { return cal_display_menu() == 0; }));
}

}  // namespace
