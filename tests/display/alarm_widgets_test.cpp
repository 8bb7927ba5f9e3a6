// Alarm widgets: the placement of icon, text box and reset symbol; the frame parts of "Modern
// Alarm" for wide and narrow boxes; icon numbers and colours out of range; the colour area
// choosing frame and text; the 64-byte chunk; copies; and golden pages of both widgets with
// icons and reset symbol drawn by the display's render manager.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "display/bindata_hdl.h"
#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "display/widgets/alarm_box.h"
#include "frame/syslogx.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/alarm_images.h"
#include "tests/display/display_golden.h"
#include "tests/display/widget_fixture.h"
#include "tests/hmi/hm_model_fixture.h"

namespace fs = std::filesystem;
using namespace widget;

namespace {

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new WidgetUnitEnv("alarm_widgets_test"));
const std::string& gDir = WidgetUnitEnv::dir();

const char* const kFont = "/romfs/fonts/DejaVuSans-Bold.ttf";

// ---- Placement ------------------------------------------------------------------------------

TEST(AlarmWidgets, PlacementTable) {
    const struct {
        const char* what;
        bool classic;
        int w, h, icon;  // icon number, 0 none
        bool reset;
        int dw, dh;      // display size of the icon (truncated)
        float ix, iy;    // icon position
        hm_rect_t text;  // text box
        int reset_x;
    } rows[] = {
        // Icon 9 ("oil", 75 x 32) in 60 pixels: 50 x 21, 15 from the left, centred.
        {"oil", true, 300, 60, 9, false, 50, 21, 115, 219.333f, {177, 201, 393, 259}, 370},
        // The reset symbol narrows the classic text box by 30 more.
        {"oil+reset", true, 300, 60, 9, true, 50, 21, 115, 219.333f, {177, 201, 363, 259}, 370},
        {"modern oil", false, 300, 60, 9, true, 50, 21, 115, 219.333f, {177, 201, 364, 259}, 371},
        // No icon: margin 2.5, the text starts 4 in.
        {"no icon", true, 200, 60, 0, false, 0, 0, 0, 0, {104, 201, 293, 259}, 270},
        // Full height icon: min(h - 10, 75) = 75 at 100 pixels, margin 25.
        {"cross 100", false, 300, 100, 1, false, 75, 75, 125, 212.5f, {220, 201, 364, 299}, 371},
        // Lower than 10 pixels: h - 10 wraps, the icon keeps its nominal height.
        {"tiny", true, 200, 8, 3, false, 75, 23, 105, 192.5f, {184, 201, 293, 207}, 270},
    };
    for (const auto& r : rows) {
        const int iw = r.icon != 0 ? alarm_icons[r.icon - 1].w : 0;
        const int ih = r.icon != 0 ? alarm_icons[r.icon - 1].h : 0;
        const AlarmPlacement p = alarm_placement(r.classic, 100, 200, r.w, r.h, iw, ih, r.reset);
        EXPECT_EQ(static_cast<int>(p.icon_dw), r.dw) << r.what;
        EXPECT_EQ(static_cast<int>(p.icon_dh), r.dh) << r.what;
        if (r.icon != 0) {
            EXPECT_FLOAT_EQ(p.icon_x, r.ix) << r.what;
            EXPECT_NEAR(p.icon_y, r.iy, 0.01) << r.what;
        }
        EXPECT_EQ(p.text.x1, r.text.x1) << r.what;
        EXPECT_EQ(p.text.y1, r.text.y1) << r.what;
        EXPECT_EQ(p.text.x2, r.text.x2) << r.what;
        EXPECT_EQ(p.text.y2, r.text.y2) << r.what;
        EXPECT_EQ(p.reset_x, r.reset_x) << r.what;
        EXPECT_EQ(p.reset_y, 210) << r.what;
    }
}

// ---- Rendering --------------------------------------------------------------------------------

// The display's render manager, recording where images go (screen coordinates).
struct Recorder : dave2d_rendermgr_t {
    struct Blit {
        void* image;
        int x1, x2, y1, y2;
    };
    struct Draw {
        void* image;
        float x, y;
        int w, h, dw, dh;
        float cx, cy;
    };
    std::vector<Blit> blits;
    std::vector<Draw> draws;
    std::vector<std::pair<void*, std::pair<int, int>>> sizes;
    int texts = 0;
    void forget() {
        blits.clear();
        draws.clear();
        sizes.clear();
        texts = 0;
    }
    int image_blit(void* image, int sx, int sy, int sw, int sh, float dx, float dy, int dw,
                   int dh) override {
        int tx = 0, ty = 0;
        get_translation(&tx, &ty);
        blits.push_back({image, static_cast<int>(dx) + tx, static_cast<int>(dx) + tx + dw - 1,
                         static_cast<int>(dy) + ty, static_cast<int>(dy) + ty + dh - 1});
        return dave2d_rendermgr_t::image_blit(image, sx, sy, sw, sh, dx, dy, dw, dh);
    }
    void image_set_display_size(void* image, int w, int h) override {
        sizes.push_back({image, {w, h}});
        dave2d_rendermgr_t::image_set_display_size(image, w, h);
    }
    int image_draw(void* image, float x, float y, int w, int h, float cx, float cy) override {
        int dw = 0, dh = 0;
        image_size(image, &dw, &dh);
        draws.push_back({image, x, y, w, h, dw, dh, cx, cy});
        return dave2d_rendermgr_t::image_draw(image, x, y, w, h, cx, cy);
    }
    int draw_text(int x, int y, const char* text, int length,
                  const hm_font_style_t* style) override {
        ++texts;
        return dave2d_rendermgr_t::draw_text(x, y, text, length, style);
    }
};

Recorder* manager() {
    static Recorder* rm = [] {
        auto* r = new Recorder;
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    return rm;
}

// An alarm box: white text on the normal area, yellow lower, red upper; frame colour numbers as
// given (lower, normal, upper); limits 10 and 100.
Args alarmArgs(const char* text, float value, int lower, int normal, int upper) {
    return {{"value", std::to_string(value)},
            {"render_text", text},
            {"font", kFont},
            {"font_size", "22"},
            {"text_alignment", "4"},
            {"lower_text", col(0xFF202020)},
            {"color_text", col(0xFFFFFFFF)},
            {"upper_text", col(0xFFFFF0A0)},
            {"lower_box", std::to_string(lower)},
            {"color_box", std::to_string(normal)},
            {"upper_box", std::to_string(upper)},
            {"lower_limit", "1"},
            {"upper_limit", "1"},
            {"lower_value", "10"},
            {"upper_value", "100"},
            {"lower_hyst", "2"},
            {"upper_hyst", "5"}};
}

Args withIcon(Args a, int icon, int colour, int reset) {
    return with(with(with(std::move(a), "icon_idx", std::to_string(icon)), "icon_color",
                     std::to_string(colour)),
                "reset_mode", std::to_string(reset));
}

std::function<void(hm_layer_t*)> g_page;
std::vector<void (*)(hm_application_t*, void*)> g_finis;
hm_screen_t* g_screen = nullptr;

int build(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    startPlugins(app, {hme_plugin_classic_alarm, hme_plugin_modern_alarm}, &g_finis);
    g_screen = buildPage(app, gDir, g_page);
    return 0;
}

void alarm(hm_layer_t* l, const char* name, const char* widget, int x, int y, int w, int h,
           const Args& args) {
    hm_control_t* c = hmf_control(l, name, x, y, w, h);
    hm_layer_add_control(l, c);
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args) {
        hm_arg_map_set(map, k, strdup(v.c_str()));
    }
    hm_control_add_renderext(c, hm_renderext_create(c, widget, map));
}

// ---- Image files of the display configuration -------------------------------------------------

const alarm_images::Colour kColours[] = {
    {"white", 0xFFB0B0B8u, 0xFFFFFFFFu}, {"white1", 0xFFB0B0B8u, 0xFFFFFFFFu},
    {"red", 0xFF901010u, 0xFFFF3030u},   {"yellow", 0xFFB09000u, 0xFFFFE040u},
    {"green", 0xFF106020u, 0xFF40E060u}, {"blue", 0xFF103080u, 0xFF4090FFu},
    {"black1", 0xFF181818u, 0xFF606060u}};

void writeImages() {
    using namespace alarm_images;
    for (const Colour& c : kColours) {
        writeFrameSet(gDir, c);
    }
    writeResetSymbol(gDir);
    writeIcon(gDir, 9, "yellow", 0xFFFFD020u);
    writeIcon(gDir, 8, "red", 0xFFFF4040u);
    writeIcon(gDir, 1, "white", 0xFFFFFFFFu);
    writeIcon(gDir, 13, "black", 0xFF000000u);
}

// Renders the page once; with a golden name, compares the screen with it.
void render(const char* golden = nullptr) {
    Recorder* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    rm->forget();
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    if (golden != nullptr) {
        expectDisplayGolden(golden);
    }
    hm_screen_detach(rm, g_screen);
    for (auto fini : g_finis) {
        fini(app, nullptr);
    }
    g_finis.clear();
    hm_application_free(app);
}

uint32_t pixel(int x, int y) {
    return scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x] & 0xFFFFFFu;
}

// The x span the blits of one image cover.
std::pair<int, int> span(const std::vector<Recorder::Blit>& blits, void* image) {
    int lo = 1 << 30, hi = -(1 << 30);
    for (const auto& b : blits) {
        if (b.image == image) {
            lo = std::min(lo, b.x1);
            hi = std::max(hi, b.x2);
        }
    }
    return {lo, hi};
}

// The images blitted, in the order of their first blit.
std::vector<void*> blitted(const std::vector<Recorder::Blit>& blits) {
    std::vector<void*> out;
    for (const auto& b : blits) {
        if (std::find(out.begin(), out.end(), b.image) == out.end()) {
            out.push_back(b.image);
        }
    }
    return out;
}

TEST(AlarmWidgets, ModernFramePartsForWideAndNarrowBoxes) {
    writeImages();
    const struct {
        int w;
        std::vector<std::pair<int, int>> parts;  // x spans of left cap, [middle,] right cap
    } rows[] = {
        {300, {{20, 79}, {80, 259}, {260, 319}}},
        {100, {{20, 79}, {60, 119}}},  // no middle part, the caps overlap
        {120, {{20, 79}, {80, 139}}},  // exactly two caps: still no middle part
    };
    for (const auto& r : rows) {
        g_page = [&](hm_layer_t* l) {
            alarm(l, "m", "Modern Alarm", 20, 30, r.w, 60, alarmArgs("Oil", 50, 2, 5, 2));
        };
        render();
        const Recorder* rm = manager();
        const std::vector<void*> images = blitted(rm->blits);
        ASSERT_EQ(images.size(), r.parts.size()) << r.w;
        for (size_t i = 0; i < images.size(); ++i) {
            EXPECT_EQ(span(rm->blits, images[i]), r.parts[i]) << r.w << " part " << i;
        }
        for (const auto& b : rm->blits) {
            EXPECT_EQ(b.y1 >= 30 && b.y2 <= 89, true) << r.w;
        }
    }
}

TEST(AlarmWidgets, IconAndResetSymbolPlacement) {
    writeImages();
    g_page = [](hm_layer_t* l) {
        alarm(l, "c", "Classic Alarm", 20, 30, 300, 60,
              withIcon(alarmArgs("Oil", 50, 4, 4, 3), 9, 3, 1));
    };
    render();
    const Recorder* rm = manager();
    ASSERT_EQ(rm->draws.size(), 2u);
    const auto& icon = rm->draws[0];
    EXPECT_EQ(icon.dw, 75);  // the file at its own size
    EXPECT_EQ(icon.dh, 32);
    EXPECT_FLOAT_EQ(icon.x, 35.0f);  // 15 from the left edge
    EXPECT_NEAR(icon.y, 30 + (60 - 50.0 * 32 / 75) / 2, 0.01);
    EXPECT_EQ(icon.w, 50);
    EXPECT_EQ(icon.h, 21);
    EXPECT_FLOAT_EQ(icon.cx, -1.0f);
    ASSERT_EQ(rm->sizes.size(), 1u);
    EXPECT_EQ(rm->sizes[0].second, std::make_pair(50, 21));
    const auto& reset = rm->draws[1];
    EXPECT_FLOAT_EQ(reset.x, 20 + 300 - 30);
    EXPECT_FLOAT_EQ(reset.y, 40);
    EXPECT_EQ(reset.w, 20);
    EXPECT_EQ(reset.h, 20);
    EXPECT_EQ(rm->texts, 1);
}

// Out of range: nothing of the alarm is drawn; a missing font only drops the text.
TEST(AlarmWidgets, RefusedRendersDrawNothing) {
    writeImages();
    const struct {
        const char* what;
        const char* widget;
        Args args;
        bool drawn;
        int texts;
    } rows[] = {
        {"icon 23", "Classic Alarm", withIcon(alarmArgs("A", 50, 4, 4, 3), 23, 3, 1), false, 0},
        {"icon colour 0", "Modern Alarm", withIcon(alarmArgs("A", 50, 2, 2, 2), 9, 0, 0), false, 0},
        {"icon colour 10", "Classic Alarm", withIcon(alarmArgs("A", 50, 4, 4, 3), 9, 10, 0), false,
         0},
        {"frame 12 classic", "Classic Alarm", alarmArgs("A", 50, 4, 12, 3), false, 0},
        {"frame 9 modern", "Modern Alarm", alarmArgs("A", 50, 2, 9, 2), false, 0},
        {"frame 0", "Modern Alarm", alarmArgs("A", 50, 2, 0, 2), false, 0},
        {"frame file missing", "Classic Alarm", alarmArgs("A", 50, 4, 8, 3), false, 0},
        {"icon file missing", "Classic Alarm", withIcon(alarmArgs("A", 50, 4, 4, 3), 2, 3, 0),
         false, 0},
        {"icon 0 ignores its colour", "Classic Alarm",
         withIcon(alarmArgs("A", 50, 4, 4, 3), 0, 0, 0), true, 1},
        {"frame 10 classic", "Classic Alarm", alarmArgs("A", 50, 4, 10, 3), true, 1},
        {"no font", "Modern Alarm", with(alarmArgs("A", 50, 2, 2, 2), "font", "/nonexistent.ttf"),
         true, 0},
    };
    for (const auto& r : rows) {
        g_page = [&](hm_layer_t* l) { alarm(l, "a", r.widget, 20, 30, 300, 60, r.args); };
        render();
        const Recorder* rm = manager();
        EXPECT_EQ(!rm->blits.empty(), r.drawn) << r.what;
        if (!r.drawn) {
            EXPECT_TRUE(rm->draws.empty()) << r.what;
        }
        EXPECT_EQ(rm->texts, r.texts) << r.what;
    }
}

// The value's colour area picks the frame and the text colour; entering at the threshold.
TEST(AlarmWidgets, ColourAreaPicksFrameAndText) {
    writeImages();
    const struct {
        float value;
        uint32_t fill;  // the frame's fill in the middle of its left edge
    } rows[] = {
        {100.0f, 0x901010u},  // upper at the threshold: red (3)
        {50.0f, 0x106020u},   // normal: green (6)
        {10.0f, 0x103080u},   // lower at the threshold: blue (7)
    };
    for (const auto& r : rows) {
        g_page = [&](hm_layer_t* l) {
            alarm(l, "c", "Classic Alarm", 20, 30, 300, 60, alarmArgs("", r.value, 7, 6, 3));
        };
        render();
        EXPECT_EQ(pixel(25, 60), r.fill) << r.value;
    }
}

// ---- Parse, chunk, copy --------------------------------------------------------------------

TEST(AlarmWidgets, ChunkFieldsAndSizeMessage) {
    std::vector<uint8_t> c(64, 0);
    put32(c, 4, 1);  // font at text offset 1
    c[8] = 0xE8;     // font size 1000 (s16)
    c[9] = 0x03;
    c[10] = 5;
    c[11] = 1;
    for (int i = 0; i < 6; ++i) {
        put32(c, 12 + 4 * i, 0xFF000010u + i);
    }
    put32(c, 36, 0x00010009u);  // the low 16 bits: icon 9
    put32(c, 40, 3);
    c[44] = 1;
    c[45] = 1;
    const float f[4] = {10, 100, 2, 5};
    for (int i = 0; i < 4; ++i) {
        uint32_t bits;
        memcpy(&bits, &f[i], 4);
        put32(c, 48 + 4 * i, bits);
    }
    loadBin({c, std::vector<uint8_t>(63, 0)}, std::string("\0fonts/x.otf\0", 13));
    drainLog();
    for (const hm_renderext_handler_t* h : {&classic_alarm_handler, &modern_alarm_handler}) {
        Instance in(*h);
        in.set(14, int32_t{1});
        const AlarmBoxState* s = in.state<AlarmBoxState>();
        EXPECT_EQ(s->cfg, 1);
        ASSERT_NE(s->font, nullptr);
        EXPECT_STREQ(s->font, "fonts/x.otf");
        EXPECT_EQ(s->font_size, 1000);
        EXPECT_EQ(s->text_alignment, 5);
        EXPECT_EQ(s->reset_mode, 1);
        EXPECT_EQ(s->text_color[2], 0xFF000012u);
        EXPECT_EQ(s->box_color[0], static_cast<int32_t>(0xFF000013u));
        EXPECT_EQ(s->box_color[2], static_cast<int32_t>(0xFF000015u));
        EXPECT_EQ(s->icon_idx, 9);
        EXPECT_EQ(s->icon_color, 3);
        EXPECT_EQ(s->range.lower_limit, 1);
        EXPECT_EQ(s->range.upper_limit, 1);
        EXPECT_FLOAT_EQ(s->range.lower_value, 10);
        EXPECT_FLOAT_EQ(s->range.upper_hyst, 5);
        EXPECT_EQ(s->level, kLayout);
        in.set(14, int32_t{2});  // 63 bytes: refused, nothing changes
        EXPECT_EQ(s->cfg, 1);
        // A later attribute overrides the chunk; the low 16 bits of "icon_idx" are kept.
        in.set(18, int32_t{0x20016});
        EXPECT_EQ(s->icon_idx, 22);
    }
    const std::vector<std::string> log = drainLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("Classic Alarm: cfg(1) size not matching! 63 != 64"), std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("Modern Alarm: cfg(1) size not matching! 63 != 64"), std::string::npos)
        << log[1];
    bindata_hdl_unload();
}

TEST(AlarmWidgets, AttributeTableAndChangeClasses) {
    const char* const order[] = {
        "value",      "render_text",    "cfg",         "icon_idx",    "icon_color",  "font",
        "font_size",  "text_alignment", "lower_text",  "color_text",  "upper_text",  "lower_box",
        "color_box",  "upper_box",      "lower_limit", "upper_limit", "lower_value", "upper_value",
        "lower_hyst", "upper_hyst",     "reset_mode"};
    for (const hm_renderext_handler_t* h : {&classic_alarm_handler, &modern_alarm_handler}) {
        for (size_t i = 0; i < 21; ++i) {
            ASSERT_NE(h->args[12 + i].name, nullptr) << i;
            EXPECT_STREQ(h->args[12 + i].name, order[i]);
        }
        EXPECT_EQ(h->args[33].name, nullptr);
        // Layout rows take the level to 0, redraw rows to 1; an equal value changes nothing.
        const struct {
            uint32_t index;
            int32_t value;
            int32_t level;
        } rows[] = {{17, 5, kRedraw}, {21, 0x7FFFFFFF, kRedraw}, {24, 3, kLayout},
                    {32, 1, kLayout}, {18, 4, kLayout},          {19, 2, kLayout}};
        for (const auto& r : rows) {
            Instance in(*h);
            in.state<AlarmBoxState>()->level = kDone;
            in.set(r.index, r.value);
            EXPECT_EQ(in.state<AlarmBoxState>()->level, r.level) << r.index;
            EXPECT_EQ(in.rext.changes, 1u) << r.index;
            in.state<AlarmBoxState>()->level = kDone;
            in.set(r.index, r.value);
            EXPECT_EQ(in.state<AlarmBoxState>()->level, kDone) << r.index;
            EXPECT_EQ(in.rext.changes, 1u) << r.index;
        }
    }
}

// A copy has its own texts and no icon of its own yet; freeing both leaks nothing and frees
// nothing twice.
TEST(AlarmWidgets, CopiesOwnTheirTexts) {
    Instance a(classic_alarm_handler), b(classic_alarm_handler);
    a.set(13, "Oil pressure");
    a.set(15, "fonts/a.otf");
    a.state<AlarmBoxState>()->icon = reinterpret_cast<void*>(0x1);  // stands for a loaded icon
    a.state<AlarmBoxState>()->cw = 300;
    classic_alarm_handler.copy(&b.rext, &a.rext);
    a.state<AlarmBoxState>()->icon = nullptr;
    EXPECT_NE(b.state<AlarmBoxState>()->render_text, a.state<AlarmBoxState>()->render_text);
    EXPECT_STREQ(b.state<AlarmBoxState>()->render_text, "Oil pressure");
    EXPECT_NE(b.state<AlarmBoxState>()->font, a.state<AlarmBoxState>()->font);
    EXPECT_EQ(b.state<AlarmBoxState>()->icon, nullptr);
    EXPECT_EQ(b.state<AlarmBoxState>()->cw, 0);
    EXPECT_EQ(b.state<AlarmBoxState>()->level, kLayout);
}

// ---- Golden pages --------------------------------------------------------------------------

TEST(AlarmWidgetsGolden, ClassicAndModernBoxes) {
    writeImages();
    g_page = [](hm_layer_t* l) {
        // Classic: 300 x 60 with the oil icon and the reset symbol, normal area (yellow, 4).
        alarm(l, "c1", "Classic Alarm", 20, 20, 300, 60,
              withIcon(alarmArgs("Oil pressure", 50, 7, 4, 3), 9, 3, 1));
        // Upper area (red, 3) with the water icon, no reset, centred text.
        alarm(
            l, "c2", "Classic Alarm", 20, 100, 300, 60,
            with(withIcon(alarmArgs("Water temp", 120, 7, 4, 3), 8, 2, 0), "text_alignment", "5"));
        // Lower area (blue, 7): no icon, reset symbol, right-aligned.
        alarm(l, "c3", "Classic Alarm", 20, 180, 300, 60,
              with(withIcon(alarmArgs("Low fuel", 5, 7, 4, 3), 0, 0, 1), "text_alignment", "6"));
        // A tall one: the cross at its full 75 pixels, black1 (10).
        alarm(l, "c4", "Classic Alarm", 20, 260, 300, 100,
              withIcon(alarmArgs("Stop", 50, 7, 10, 3), 1, 1, 1));
        // Modern: 300 x 60 with icon and reset symbol, normal (green, 5).
        alarm(l, "m1", "Modern Alarm", 360, 20, 300, 60,
              withIcon(alarmArgs("Oil pressure", 50, 6, 5, 2), 9, 3, 1));
        // Upper (red, 2), centred, fuel icon in black.
        alarm(l, "m2", "Modern Alarm", 360, 100, 300, 60,
              with(withIcon(alarmArgs("Fuel", 120, 6, 5, 2), 13, 9, 0), "text_alignment", "5"));
        // Lower (blue, 6), right-aligned, reset symbol.
        alarm(l, "m3", "Modern Alarm", 360, 180, 300, 60,
              with(withIcon(alarmArgs("Pit", 5, 6, 5, 2), 0, 0, 1), "text_alignment", "6"));
        // 100 x 60: the caps overlap, no middle part.
        alarm(l, "m4", "Modern Alarm", 360, 260, 100, 60, alarmArgs("", 50, 6, 1, 2));
        // Alpha 0 and a rotated one draw nothing.
        alarm(l, "m5", "Modern Alarm", 480, 260, 100, 60,
              with(alarmArgs("X", 50, 6, 1, 2), "alpha", "0"));
        alarm(l, "m6", "Modern Alarm", 600, 260, 100, 60,
              with(alarmArgs("X", 50, 6, 1, 2), "rotation", "45"));
    };
    render("alarm_widgets");
}

}  // namespace
