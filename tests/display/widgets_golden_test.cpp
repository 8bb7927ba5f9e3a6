// Dashboard widgets, their pictures: golden pages of value boxes, labels, bars, image boxes and
// gauges drawn by the display's render manager, from attributes, chunks and a tar
// configuration, what an opaque dial covers, and the fonts released after drawing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "display/bindata_hdl.h"
#include "display/dave2d_rendermgr.h"
#include "display/display_app_internal.h"
#include "display/scrndrv.h"
#include "display/widgets/alarm_box.h"
#include "display/widgets/bar.h"
#include "display/widgets/gauge.h"
#include "display/widgets/label.h"
#include "display/widgets/modern_gauge.h"
#include "display/widgets/scale.h"
#include "display/widgets/value_box.h"
#include "display/widgets/widget.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "hmi/hm_animation.h"
#include "hmi/hm_application.h"
#include "hmi/hm_logger.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/hme_log.h"
#include "hmi/lua/hm_lua.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_shapes.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_golden.h"
#include "tests/display/widget_fixture.h"
#include "tests/hmi/hm_model_fixture.h"

namespace fs = std::filesystem;
using namespace widget;

namespace {

// Registers the fixture before main runs tests, as an object that googletest then owns and
// deletes; the variable itself is there to trigger the call.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new WidgetUnitEnv("widgets_golden_test"));
// Bound during static initialisation, before any environment has been set up, so its contents are
// used inside functions that tests call and not in other namespace-scope initialisers.
const std::string& gDir = WidgetUnitEnv::dir();

// The same path serves as an attribute value and as a text in chunks, so both ways lead to the
// same font.
const char* const kFont = "/romfs/fonts/DejaVuSans.ttf";

// ---- Golden pages ---------------------------------------------------------------------------

dave2d_rendermgr_t* manager() {
    // The manager is created at the first call and kept until the process ends, so the display is
    // initialised once for all tests. Its state carries over from test to test, which is why tests
    // that depend on the clip remove it first.
    static dave2d_rendermgr_t* rm = [] {
        auto* r = new dave2d_rendermgr_t;
        // These checks are expectations because ASSERT macros return void and cannot stand in a
        // lambda that returns a pointer.
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    return rm;
}

// Attaches a render extension to a control from a list of name and value pairs, the way a display
// model would. The values are duplicated because the argument list is usually a temporary; the map
// takes the copies and they are not freed here.
void ext(hm_control_t* c, const char* name, const Args& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args) {
        hm_arg_map_set(map, k, strdup(v.c_str()));
    }
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

// Set by the builder while the application is being created and read by the test afterwards. It
// points into that application and is stale once the application has been freed.
hm_screen_t* g_screen = nullptr;
// The page to build next. The builder receives nothing but the application, so a test has to store
// its page here before it calls hmf_create.
std::function<void(hm_layer_t*)> g_page;
// The stop functions collected while plug-ins start. They are run by stopWidgets, which has to
// happen while their application still exists.
std::vector<void (*)(hm_application_t*, void*)> g_finis;

// The widgets' stop, as the engine's plug-in stop runs it.
void stopWidgets(hm_application_t* app) {
    for (auto fini : g_finis) {
        fini(app, nullptr);
    }
    // Emptying the list keeps the next application from running the stops of this one as well.
    g_finis.clear();
}

void registerWidgets(hm_application_t* app) {
    startPlugins(app,
                 {hme_plugin_basic_box, hme_plugin_basic_label, hme_plugin_menu_label,
                  hme_plugin_scroll_label, hme_plugin_common_bar_horz, hme_plugin_common_bar_vert,
                  hme_plugin_classic_box, hme_plugin_modern_box, hme_plugin_classic_gauge_large,
                  hme_plugin_classic_gauge_small, hme_plugin_modern_gauge_large,
                  hme_plugin_modern_gauge_small},
                 &g_finis);
}

// The default builder. The widgets have to be registered before the page is built, since the page
// creates its extensions by handler name. A return of 0 reports success to hmf_create.
int build(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    registerWidgets(app);
    g_screen = buildPage(app, gDir, g_page);
    return 0;
}

hm_control_t* control(hm_layer_t* l, const char* name, int x, int y, int w, int h) {
    hm_control_t* c = hmf_control(l, name, x, y, w, h);
    hm_layer_add_control(l, c);
    return c;
}

// Base arguments of a box with both thresholds in force: 5 lies in the lower area, 50 in the
// normal one and 120 in the upper one. Each area has its own colours, so the picture shows which
// was chosen. Tests change single entries through with(). The title and text may be empty but not
// null, since they are turned into strings.
Args boxArgs(const char* title, const char* text, float value) {
    return {{"value", std::to_string(value)},
            {"render_title", title},
            {"render_text", text},
            {"font", kFont},
            {"font_size", "28"},
            {"title_size", "16"},
            {"alignment", "2"},
            {"lower_text", col(0xFF80C0FF)},
            {"color_text", col(0xFFFFFFFF)},
            {"upper_text", col(0xFFFFE000)},
            {"lower_title", col(0xFF80C0FF)},
            {"color_title", col(0xFFC0C0C0)},
            {"upper_title", col(0xFFFFE000)},
            {"lower_box", col(0xFF3060C0)},
            {"color_box", col(0xFF808080)},
            {"upper_box", col(0xFFE02020)},
            {"lower_bg", col(0xFF102040)},
            {"color_bg", col(0x80303030)},
            {"upper_bg", col(0xFF601010)},
            {"lower_limit", "1"},
            {"upper_limit", "1"},
            {"lower_value", "10"},
            {"upper_value", "100"},
            {"lower_hyst", "2"},
            {"upper_hyst", "5"}};
}

// A nine-patch image (w x h with the guide border) of a colour inside a rim, its middle
// stretching.
void writeNinePatch(const std::string& path, int w, int h, uint32_t colour, uint32_t rim) {
    // Everything starts transparent and the drawing loops leave out the outermost pixels, because
    // that border holds the guides of the nine-patch and is not part of the picture.
    std::vector<uint32_t> px(w * h, 0);
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            // The rim is two pixels wide inside the guide border: columns 1 and 2 on the left, w -
            // 3 and w - 2 on the right, and the same for the rows.
            const bool edge = x < 3 || y < 3 || x > w - 4 || y > h - 4;
            px[y * w + x] = edge ? rim : colour;
        }
    }
    // The stretching part starts at 4, one pixel inside the rim, so the rim keeps its thickness at
    // any size. For a width of 24 it covers columns 4 to 19.
    for (int i = 4; i < w - 4; ++i) {
        px[i] = 0xFF000000u;  // stretch columns
    }
    for (int i = 4; i < h - 4; ++i) {
        px[i * w] = 0xFF000000u;  // stretch rows
    }
    // A failed assertion leaves this helper but not the test that called it; the test goes on and
    // fails again where the image is missing.
    ASSERT_TRUE(gfxWritePng(path.c_str(), px.data(), w, h, w));
}

// Bar images of one colour under images/CommonBar/ of the unit directory. Horizontal cells are
// narrow and long across; the vertical images, wide and short, also give the horizontal filled
// strip its source row (and the other way round).
void writeBarImages(const char* name, uint32_t colour) {
    // Creates the four images of one colour that a bar can ask for: filled and marked, each in a
    // narrow and a wide shape. The sizes include the guide border, so 16 x 92 leaves a picture of
    // 14 x 90.
    const std::string dir = gDir + "/images/CommonBar/";
    fs::create_directories(dir);
    for (const char* suffix : {"_fill.9.png", "_mark.9.png", "_fill_v.9.png", "_mark_v.9.png"}) {
        const bool mark = strstr(suffix, "mark") != nullptr;
        const bool wide = strstr(suffix, "_v.") != nullptr;
        // The mark images get a white rim and the fill images a darker one, so the two can be told
        // apart in a golden picture. The mask clears the top bit of each channel: 0xFF30D030
        // becomes 0xFF305030.
        writeNinePatch(dir + name + suffix, wide ? 92 : 16, wide ? 16 : 92, colour,
                       mark ? 0xFFFFFFFFu : (colour & 0xFF7F7F7Fu));
    }
}

// Box images of one colour: frame, title plate and separator line.
void writeBoxImages(const char* folder, const char* name, uint32_t colour) {
    const std::string dir = gDir + "/images/" + folder + "/";
    fs::create_directories(dir);
    // The frame and the title plate share the rim colour and differ in their inner shade, the
    // frame being masked down further, so the picture shows where the plate ends.
    writeNinePatch(dir + name + "_box.9.png", 24, 24, colour & 0xFF3F3F3Fu, colour);
    writeNinePatch(dir + name + "_title.9.png", 24, 24, colour & 0xFF7F7F7Fu, colour);
    // The separator is a plain strip 32 pixels long and one pixel high, without guides, since it
    // is not a nine-patch.
    std::vector<uint32_t> line(32, colour);
    ASSERT_TRUE(gfxWritePng((dir + name + "_line.png").c_str(), line.data(), 32, 1, 32));
}

// Reads a pixel of the finished frame without its alpha byte, so results compare directly with
// constants such as 0x101418. Rows are SCRN_PITCH apart, which need not equal the visible width.
uint32_t fbPixel(int x, int y) {
    return scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x] & 0xFFFFFFu;
}

// The number of distinct colours in the rectangle [x0, x1) x [y0, y1) of the framebuffer.
size_t coloursIn(int x0, int y0, int x1, int y1) {
    // A set keeps one entry for each colour, so its size is the answer: a perfectly even area
    // gives 1.
    std::set<uint32_t> seen;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            seen.insert(fbPixel(x, y));
        }
    }
    return seen.size();
}

// The first and last column of [x0, x1) holding a light pixel (a channel above 128) in the rows
// [y0, y1); {-1, -1} when there is none.
std::pair<int, int> inkColumns(int x0, int x1, int y0, int y1) {
    // Columns are scanned from left to right. The first hit fixes the left end, later hits move
    // the right end on, and the break leaves a column as soon as one light pixel has been found in
    // it.
    std::pair<int, int> ink{-1, -1};
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) {
            const uint32_t p = fbPixel(x, y);
            if (((p >> 16) & 0xFF) > 128 || ((p >> 8) & 0xFF) > 128 || (p & 0xFF) > 128) {
                ink.first = ink.first < 0 ? x : ink.first;
                ink.second = x;
                break;
            }
        }
    }
    return ink;
}

// Runs one page through its whole life: create, attach, draw one frame, compare, then take
// everything down. The caller sets g_page first or passes a builder that does not need it. A
// failed assertion returns from here before the clean-up, so the stop functions may still be in
// g_finis.
void render(const char* golden, const HmfBuilder& builder = build) {
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(builder);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    // The comparison reads the framebuffer, so it has to come before the screen is detached and
    // another page is drawn.
    expectDisplayGolden(golden);
    hm_screen_detach(rm, g_screen);
    // The widgets stop while the application is still alive, since their stop functions are handed
    // the application; freeing it first would leave them a dangling pointer.
    stopWidgets(app);
    hm_application_free(app);
}

// "tbg" clears its own control to black also under a translation (a group at (100, 0)), and
// nothing beside it; the clip it reads is relative to the translation, and none leaves the
// rectangle given untouched.
TEST(Widgets, TbgClearsItsControlUnderATranslation) {
    dave2d_rendermgr_t* rm = manager();
    // Four different values make it visible if get_clip writes to the rectangle although no clip
    // is in force.
    hm_rect_t untouched{1, 2, 3, 4};
    rm->remove_clip();
    EXPECT_EQ(rm->get_clip(&untouched), 1);
    EXPECT_EQ(untouched.x1, 1);
    EXPECT_EQ(untouched.y2, 4);
    // This application has a builder of its own that starts nothing but the plug-in under test, so
    // no other widget can have coloured the pixels checked below.
    hm_application_t* app = hmf_create([](hm_application_t* a) {
        hm_application_set_attributes(a, 867, 480, 0);
        startPlugins(a, {hme_plugin_tbg}, &g_finis);
        g_screen = buildPage(a, gDir, [](hm_layer_t* l) {
            hm_control_t* g = hmf_control(l, "G", 100, 0, 200, 100, HM_OBJ_GROUP);
            hm_layer_add_control(l, g);
            // The control's position is relative to its group: 10 + 100 puts it at columns 110 to
            // 149 and rows 10 to 49 of the screen.
            hm_control_t* hole = hmf_control(l, "hole", 10, 10, 40, 40);
            hm_group_add_control(g, hole);
            ext(hole, "tbg", {});
        });
        return 0;
    });
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    EXPECT_EQ(fbPixel(110, 10), 0x000000u) << "the control's corner";
    EXPECT_EQ(fbPixel(149, 49), 0x000000u) << "its far corner";
    EXPECT_EQ(fbPixel(150, 30), 0x101418u) << "beside it: the layer's colour";
    // With the translation applied twice the cleared square would cover columns 210 to 249, and
    // this pixel would be black.
    EXPECT_EQ(fbPixel(215, 30), 0x101418u) << "a rectangle moved once more";
    // With the translation left out the square would cover columns 10 to 49, and this pixel would
    // be black.
    EXPECT_EQ(fbPixel(20, 20), 0x101418u);
    hm_screen_detach(rm, g_screen);
    stopWidgets(app);
    hm_application_free(app);
}

// Without a clip in force a widget is drawn only where its box meets the area of its layer.
TEST(Widgets, WithoutAClipTheLayerAreaDecides) {
    dave2d_rendermgr_t* rm = manager();
    rm->remove_clip();
    hm_rect_t clip{};
    ASSERT_NE(rm->get_clip(&clip), 0);
    // Layer, control and extension are bare structures on the stack with just the fields this
    // decision needs; no application or screen is involved.
    hm_layer_t layer{};
    layer.width = 100;
    layer.height = 50;
    hm_control_t c{};
    c.layer = &layer;
    hm_renderext_t r{};
    r.alpha = 255;
    r.width = r.height = HM_REXT_FOLLOW;
    struct Case {
        hm_rect_t rect;
        bool drawn;
    };
    // The layer covers columns 0 to 99 and rows 0 to 49. The second box overlaps it in part and is
    // drawn. The last three miss it by a single pixel, to the right, below and beyond the top left
    // corner, which catches a comparison that is off by one.
    for (const Case& k : {Case{{10, 10, 29, 19}, true}, Case{{90, 40, 119, 59}, true},
                          Case{{100, 10, 129, 19}, false}, Case{{10, 50, 29, 69}, false},
                          Case{{-30, -20, -1, -1}, false}}) {
        c.rect = k.rect;
        // Both ends of the rectangle are inclusive, hence the added 1: columns 10 to 29 are 20
        // wide.
        c.width = static_cast<int16_t>(k.rect.x2 - k.rect.x1 + 1);
        c.height = static_cast<int16_t>(k.rect.y2 - k.rect.y1 + 1);
        widget::Frame f;
        EXPECT_EQ(f.begin(rm, &c, &r), k.drawn) << k.rect.x1 << "," << k.rect.y1;
    }
}

// With thresholds at 10 and 100 the first row shows the lower, normal and upper colours side by
// side. The second row keeps the value at 50, so nothing but title and alignment differs there.
TEST(WidgetsGolden, BasicBoxesInThreeColourAreas) {
    g_page = [](hm_layer_t* l) {
        ext(control(l, "low", 20, 20, 200, 100), "Basic Box", boxArgs("Oil", "5.0", 5));
        ext(control(l, "mid", 240, 20, 200, 100), "Basic Box", boxArgs("Oil", "50.0", 50));
        ext(control(l, "high", 460, 20, 200, 100), "Basic Box", boxArgs("Oil", "120.0", 120));
        // No title (empty: the separator on the top edge), left-aligned value.
        ext(control(l, "notitle", 20, 140, 200, 80), "Basic Box",
            with(boxArgs("", "7", 50), "alignment", "1"));
        ext(control(l, "right", 240, 140, 200, 100), "Basic Box",
            with(boxArgs("Water temperature", "88", 50), "alignment", "3"));
        // Hidden: alpha 0 and rotated.
        ext(control(l, "alpha0", 460, 140, 100, 60), "Basic Box",
            with(boxArgs("X", "X", 50), "alpha", "0"));
        ext(control(l, "rot", 580, 140, 100, 60), "Basic Box",
            with(boxArgs("X", "X", 50), "rotation", "45"));
    };
    render("widgets_basic_boxes");
}

TEST(WidgetsGolden, LabelAlignmentsAndOrientations) {
    g_page = [](hm_layer_t* l) {
        // The nine alignments are laid out as a grid of three by three: a = 5 gives i = 4 and
        // stands at x = 150, y = 90. Each label thus sits in a box of the same size.
        for (int a = 1; a <= 9; ++a) {
            const int i = a - 1;
            hm_control_t* c = control(l, ("a" + std::to_string(a)).c_str(), 10 + (i % 3) * 140,
                                      10 + (i / 3) * 80, 130, 70);
            // A grey rectangle the size of the control is added before the label, so the picture
            // shows where the text stands within its bounds.
            ext(c, "rectangle", {{"color", "0xFF404850"}});
            // The first label has two lines, so the grid also covers the line spacing; the others
            // name their alignment.
            ext(c, "Label",
                {{"render_text", a == 1 ? "one<br>two" : "A" + std::to_string(a)},
                 {"font", kFont},
                 {"font_size", "18"},
                 {"alignment", std::to_string(a)},
                 {"color_text", col(0xFFF0F0F0)},
                 {"lower_text", col(0xFFF0F0F0)}});
        }
        // The four orientations use controls higher than wide, which gives a sideways text room
        // and makes a mix-up of width and height visible.
        for (int o = 0; o < 4; ++o) {
            hm_control_t* c =
                control(l, ("o" + std::to_string(o)).c_str(), 450 + o * 100, 10, 90, 150);
            ext(c, "rectangle", {{"color", "0xFF404850"}});
            ext(c, "Label",
                {{"render_text", "Turn " + std::to_string(o)},
                 {"font", kFont},
                 {"font_size", "18"},
                 {"alignment", "1"},
                 {"orientation", std::to_string(o)},
                 {"color_text", col(0xFF60E060)}});
        }
        hm_control_t* menu = control(l, "menu", 450, 200, 200, 120);
        ext(menu, "rectangle", {{"color", "0xFF404850"}});
        ext(menu, "Menu Label",
            {{"text", "Lap times<br><br>Sectors"},
             {"font", kFont},
             {"font_size", "20"},
             {"alignment", "2"},
             {"color", "0xFFFFC040"}});
        // The same settings with a short and an overlong text: one fits in the 200 pixels and the
        // other has to be cut at the control's edge.
        for (int k = 0; k < 2; ++k) {
            hm_control_t* sc = control(l, k == 0 ? "s0" : "s1", 450, 340 + k * 40, 200, 30);
            ext(sc, "rectangle", {{"color", "0xFF404850"}});
            ext(sc, "Scroll Label",
                {{"text", k == 0 ? "Fits" : "A text far wider than the control"},
                 {"font", kFont},
                 {"font_size", "20"},
                 {"alignment", "3"},
                 {"offset", "-10"},
                 {"color", "0xFF80C0FF"}});
        }
    };
    render("widgets_labels");
}

TEST(WidgetsGolden, BarsInBlockAndFilledStyle) {
    writeBarImages("green", 0xFF30D030u);
    writeBarImages("yellow", 0xFFE0C000u);
    writeBarImages("red", 0xFFE02020u);
    g_page = [](hm_layer_t* l) {
        // The thresholds of 40 and 80 put the three values 0, 50 and 100 into the lower, normal
        // and upper area, so every bar of a column uses another set of images.
        auto bar = [](float value, int style, const char* title) {
            return Args{{"value", std::to_string(value)},
                        {"render_title", title},
                        {"font", kFont},
                        {"tick_pos", "2"},
                        {"tick_mode", "0"},
                        {"ticks", ";0;0|;50;50|;100;100"},
                        {"subsections", "5"},
                        {"style", std::to_string(style)},
                        {"title_alignment", "2"},
                        {"lower_bar", "5"},
                        {"color_bar", "3"},
                        {"upper_bar", "2"},
                        {"lower_tick", "1"},
                        {"color_tick", "3"},
                        {"upper_tick", "2"},
                        {"lower_title", col(0xFFFFFFFF)},
                        {"color_title", col(0xFFFFFFFF)},
                        {"upper_title", col(0xFFFFFFFF)},
                        {"lower_limit", "1"},
                        {"upper_limit", "1"},
                        {"lower_value", "40"},
                        {"upper_value", "80"},
                        {"value_min", "0"},
                        {"value_max", "100"}};
        };
        const float values[3] = {0, 50, 100};
        int n = 0;
        // The running number n goes from 0 to 5 over both styles. It names the controls and moves
        // the vertical bars along by 45 pixels, one more than their width, while the horizontal
        // bars use a column per style.
        for (int style = 0; style < 2; ++style) {
            for (int i = 0; i < 3; ++i, ++n) {
                const std::string name = "h" + std::to_string(n);
                ext(control(l, name.c_str(), 10 + style * 290, 10 + i * 120, 280, 110),
                    "Common Horizontal Bar",
                    bar(values[i], style, style == 0 ? "Blocks" : "Filled"));
                const std::string vname = "v" + std::to_string(n);
                ext(control(l, vname.c_str(), 590 + n * 45, 10, 44, 300), "Common Vertical Bar",
                    with(with(bar(values[i], style, ""), "tick_pos", "0"), "orientation",
                         n == 5 ? "1" : "0"));
            }
        }
    };
    render("widgets_bars");
    // The filled strip is its source row stretched: one colour over the whole lit part, along
    // the horizontal bar at 100 and the vertical one at 50.
    EXPECT_EQ(coloursIn(310, 282, 570, 323), 1u);
    EXPECT_EQ(coloursIn(777, 25, 807, 150), 1u);
    // "0" stands centred on its tick at x = 20 (its clip leaves it whole); "100" would be cut at
    // the widget's end and keeps to the scale.
    const auto [x0, x1] = inkColumns(10, 60, 106, 122);
    // The first bar starts at x = 10 and its scale 10 pixels further on. Twice the centre is
    // compared to avoid halves, so the tolerance of 2 allows the centre to be one pixel off.
    EXPECT_LE(std::abs((x0 + x1) - 2 * 20), 2) << x0 << ".." << x1;
    const auto [e0, e1] = inkColumns(240, 290, 106, 122);
    // The scale ends at 10 + 280 - 10 = 280, so the last column of the "100" is expected at 279
    // and not centred on its tick.
    EXPECT_NEAR(e1, 279, 2) << e0 << ".." << e1;
}

// A pixel of the straight colour rgb at alpha a, premultiplied as the PNG writer takes it.
uint32_t premultiplied(uint32_t a, uint32_t rgb) {
    // Adding 127 before the division rounds to the nearest step: 48 at alpha 184 gives (8832 +
    // 127) / 255 = 35, where the exact value is 34.6. Division binds tighter than the shift, so
    // the channel is scaled first and then moved to its place.
    auto channel = [&](int shift) { return (((rgb >> shift) & 0xFFu) * a + 127) / 255 << shift; };
    return a << 24 | channel(16) | channel(8) | channel(0);
}

// The frame shine of a colour: light fading away from the edge it lies on (the top one for
// horizontal bars, the left one for vertical bars).

void writeShineImages(const char* name, uint32_t colour) {
    // Both pictures come from one loop and are each other's transpose: the top one is 32 wide and
    // 11 high, the left one 11 wide and 32 high. The index k counts away from the lit edge in
    // both.
    const std::string dir = gDir + "/images/CommonBar/";
    fs::create_directories(dir);
    const int n = 32, d = 11;
    std::vector<uint32_t> top(n * d), left(d * n);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            // Three solid rows are followed by a fade from 250 - 66 = 184 at k = 3 down to 250 -
            // 220 = 30 at k = 10. The result stays positive, so the conversion to unsigned cannot
            // wrap.
            const uint32_t a = k < 3 ? 255u : static_cast<uint32_t>(250 - k * 22);
            const uint32_t c = k < 3 ? 0xFFFFFFu : colour & 0xFFFFFFu;
            top[k * n + i] = premultiplied(a, c);
            left[i * d + k] = premultiplied(a, c);
        }
    }
    ASSERT_TRUE(gfxWritePng((dir + name + "_shine_top.png").c_str(), top.data(), n, d, n));
    ASSERT_TRUE(gfxWritePng((dir + name + "_shine_left.png").c_str(), left.data(), d, n, d));
}

// "is_modern" bars: the shine of the value's colour area along both long edges, turned for the
// far one, instead of the white frame lines.
TEST(WidgetsGolden, BarsWithFrameShine) {
    // The bar and the shine are looked up by the same colour name, so both sets of images are
    // written for each colour before a page uses them.
    for (const auto& [name, colour] : std::vector<std::pair<const char*, uint32_t>>{
             {"green", 0xFF30D030u}, {"yellow", 0xFFE0C000u}, {"red", 0xFFE02020u}}) {
        writeBarImages(name, colour);
        writeShineImages(name, colour);
    }
    g_page = [](hm_layer_t* l) {
        // No ticks and no title are asked for, which leaves the long edges to the shine. The
        // values 20, 50 and 100 fall into the three areas of the thresholds 40 and 80.
        auto bar = [](float value, int style) {
            return Args{{"value", std::to_string(value)},
                        {"is_modern", "1"},
                        {"tick_pos", "0"},
                        {"style", std::to_string(style)},
                        {"lower_bar", "5"},
                        {"color_bar", "3"},
                        {"upper_bar", "2"},
                        {"lower_limit", "1"},
                        {"upper_limit", "1"},
                        {"lower_value", "40"},
                        {"upper_value", "80"},
                        {"value_min", "0"},
                        {"value_max", "100"}};
        };
        const float values[3] = {20, 50, 100};
        for (int i = 0; i < 3; ++i) {
            const std::string h = "h" + std::to_string(i), v = "v" + std::to_string(i);
            ext(control(l, h.c_str(), 10, 10 + i * 90, 400, 80), "Common Horizontal Bar",
                bar(values[i], i % 2));
            ext(control(l, v.c_str(), 430 + i * 90, 10, 80, 400), "Common Vertical Bar",
                bar(values[i], i % 2));
        }
        // A colour number outside 1..7 in force: no shine to draw, nothing of the bar.
        ext(control(l, "bad", 10, 290, 400, 80), "Common Horizontal Bar",
            with(bar(50, 0), "color_bar", "9"));
    };
    render("widgets_bars_shine");
    // Below its three white rows (and above the cells) the shine of the green bar is green.
    for (int y = 14; y < 17; ++y) {
        const uint32_t p = fbPixel(200, y);
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        EXPECT_TRUE(g > r + 40 && g > b + 40) << std::hex << p << " at y " << std::dec << y;
    }
}

TEST(WidgetsGolden, ImageBoxesInThreeColourAreas) {
    // Both box families get the same three colours under their own folders. The families number
    // the colours differently, so a number looked up in the wrong table would show as a wrong
    // colour.
    writeBoxImages("ClassicBox", "red", 0xFFE02020u);
    writeBoxImages("ClassicBox", "green", 0xFF30D030u);
    writeBoxImages("ClassicBox", "blue", 0xFF3080F0u);
    writeBoxImages("ModernBox", "red", 0xFFE02020u);
    writeBoxImages("ModernBox", "green", 0xFF30D030u);
    writeBoxImages("ModernBox", "blue", 0xFF3080F0u);
    g_page = [](hm_layer_t* l) {
        const float values[3] = {5, 50, 120};
        for (int i = 0; i < 3; ++i) {
            // The cast drops the decimals that std::to_string would add to a float, so the box
            // shows 50 and not 50.000000.
            const std::string text = std::to_string(static_cast<int>(values[i]));
            // Classic numbers: 3 red, 6 green, 7 blue; modern: 2 red, 5 green, 6 blue.
            Args classic =
                with(with(with(boxArgs("Oil", text.c_str(), values[i]), "lower_box", "7"),
                          "color_box", "6"),
                     "upper_box", "3");
            ext(control(l, ("c" + std::to_string(i)).c_str(), 20 + i * 220, 20, 200, 100),
                "Classic Box", classic);
            Args modern = with(with(with(boxArgs("Oil", text.c_str(), values[i]), "lower_box", "6"),
                                    "color_box", "5"),
                               "upper_box", "2");
            ext(control(l, ("m" + std::to_string(i)).c_str(), 20 + i * 220, 140, 200, 100),
                "Modern Box", modern);
        }
        // Without title; and a colour number outside the table (nothing drawn).
        ext(control(l, "cn", 20, 260, 200, 80), "Classic Box",
            with(with(boxArgs("", "42", 50), "color_box", "6"), "alignment", "1"));
        ext(control(l, "mn", 240, 260, 200, 80), "Modern Box",
            with(with(boxArgs("", "42", 50), "color_box", "5"), "alignment", "3"));
        ext(control(l, "bad", 460, 260, 200, 80), "Classic Box",
            with(boxArgs("X", "X", 50), "color_box", "12"));
    };
    render("widgets_image_boxes");
}

// A dial face (a ring of the colour on dark grey) and a needle, under images/ClassicGauge/.
void writeGaugeImages() {
    // Writes faces in three colours and two needles. The large and the small file of a face hold
    // the same pixels; what differs in the pictures is the scaling done by the gauges.
    const std::string dir = gDir + "/images/ClassicGauge/";
    fs::create_directories(dir);
    const int n = 64;
    for (const auto& [name, colour] : std::vector<std::pair<std::string, uint32_t>>{
             {"green", 0xFF30D030u}, {"red", 0xFFE02020u}, {"blue", 0xFF3080F0u}}) {
        std::vector<uint32_t> px(n * n, 0);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                // The columns 0 to 63 have their middle at 31.5, so the circle is symmetrical. A
                // radius below 27 is grey, 27 to 30 is the coloured ring and everything beyond is
                // clear. A corner lies about 44.5 from the middle and is therefore transparent.
                const float r = std::hypot(x - 31.5f, y - 31.5f);
                px[y * n + x] = r < 30 ? (r > 27 ? colour : 0xFF202428u) : 0;
            }
        }
        for (const char* suffix : {"_bg_large.png", "_bg_small.png"}) {
            ASSERT_TRUE(gfxWritePng((dir + name + suffix).c_str(), px.data(), n, n, n));
        }
    }
    // A needle of a single solid colour, eight wide and 64 high; the gauge scales it to its own
    // needle size.
    std::vector<uint32_t> needle(8 * 64, 0xFFFF6020u);
    for (const char* file : {"needle_large.png", "needle_small.png"}) {
        ASSERT_TRUE(gfxWritePng((dir + file).c_str(), needle.data(), 8, 64, 8));
    }
}

// Shows the needle in the middle of the scale, past its end and at its start. No lower limit is
// set, so 0 takes the normal colours, while 120 lies above the threshold of 80 and brings the
// upper face and needle position past the end into the picture.
TEST(WidgetsGolden, ClassicGaugesAtFixedValues) {
    writeGaugeImages();
    g_page = [](hm_layer_t* l) {
        auto gauge = [](float value) {
            return Args{{"value", std::to_string(value)},
                        {"font", kFont},
                        {"ticks", ";0;0|;25;|;50;50|;75;|;100;100"},
                        {"subsections", "5"},
                        {"tick_pos", "1"},
                        {"tick_mode", "0"},
                        {"lower_gauge", "5"},
                        {"color_gauge", "5"},
                        {"upper_gauge", "2"},
                        {"lower_tick", col(0xFFFFFFFF)},
                        {"color_tick", col(0xFFFFFFFF)},
                        {"upper_tick", col(0xFFFF4040)},
                        {"upper_limit", "1"},
                        {"upper_value", "80"},
                        {"angle_start", "45"},
                        {"angle_span", "270"},
                        {"value_min", "0"},
                        {"value_max", "100"}};
        };
        ext(control(l, "large", 10, 10, 440, 440), "Classic Gauge Large", gauge(50));
        ext(control(l, "small", 460, 10, 240, 240), "Classic Gauge Small", gauge(120));
        ext(control(l, "small0", 460, 250, 200, 200), "Classic Gauge Small", gauge(0));
    };
    render("widgets_classic_gauges");
}

// Needles under images/ModernGauge/: the large one a bar pointing to three o'clock, the small
// ones a bar along the centre line with a fading trail above it (clockwise) or below it.
void writeModernImages() {
    const std::string dir = gDir + "/images/ModernGauge/";
    fs::create_directories(dir);
    std::vector<uint32_t> large(64 * 6, 0xFFF0F0F0u);
    // The last quarter, columns 48 to 63, gets another colour, so the picture shows which end of
    // the needle points outwards.
    for (int y = 0; y < 6; ++y) {
        for (int x = 48; x < 64; ++x) {
            large[y * 64 + x] = 0xFFFF5020u;  // the tip
        }
    }
    ASSERT_TRUE(gfxWritePng((dir + "needle_large.png").c_str(), large.data(), 64, 6, 64));
    const int w = 24, h = 42;
    for (const bool ccw : {false, true}) {
        std::vector<uint32_t> px(w * h, 0);
        for (int y = 0; y < h; ++y) {
            // The clockwise needle has its solid line on the bottom row with the trail above it,
            // the anticlockwise one on the top row with the trail below. Counting from that line
            // lets both use the same fade.
            const int fromLine = ccw ? y : h - 1 - y;  // rows away from the needle's line
            for (int x = 0; x < w; ++x) {
                // The first three rows are solid. The trail then falls from 120 - 24 = 96 at row 3
                // to 120 - 88 = 32 at row 11 and is clear from row 12 on; the limit of 12 also
                // keeps the unsigned subtraction from going below zero.
                const uint32_t a = fromLine < 3 ? 255u : fromLine < 12 ? 120u - fromLine * 8 : 0u;
                px[y * w + x] = premultiplied(a, 0xFF5020u);
            }
        }
        ASSERT_TRUE(gfxWritePng((dir + (ccw ? "needle_ccw.png" : "needle_cw.png")).c_str(),
                                px.data(), w, h, w));
    }
}

// Base arguments of a modern gauge with thresholds 10 and 80 on a scale of 0 to 100. The order of
// the entries matters: a later test removes the text by its place, second in the list, so new
// entries belong after it.
Args modernArgs(float value, const char* text, uint8_t decimals) {
    return {{"value", std::to_string(value)},
            {"text", text},
            {"font", kFont},
            {"font_size", "28"},
            {"alignment", "2"},
            {"decimals", std::to_string(decimals)},
            {"ticks", ";0;0|;20;20|;40;40|;60;60|;80;80|;100;100"},
            {"subsections", "4"},
            {"tick_mode", "0"},
            {"lower_gauge", col(0xFF3080F0)},
            {"color_gauge", col(0xFF30D030)},
            {"upper_gauge", col(0xFFE02020)},
            {"lower_text", col(0xFF80C0FF)},
            {"color_text", col(0xFFFFFFFF)},
            {"upper_text", col(0xFFFF6060)},
            {"lower_tick", col(0xFF80C0FF)},
            {"color_tick", col(0xFFD0D0D0)},
            {"upper_tick", col(0xFFFF4040)},
            {"lower_limit", "1"},
            {"upper_limit", "1"},
            {"lower_value", "10"},
            {"upper_value", "80"},
            {"angle_start", "45"},
            {"angle_span", "270"},
            {"value_min", "0"},
            {"value_max", "100"}};
}

// The controls whose extensions a pass drew (a control's report follows its extensions').
std::vector<std::string> g_drawn;
// Set when an extension is reported and consumed by the next report of a control. Resetting it
// there keeps one control's extensions from being credited to the control after it.
bool g_extDrawn = false;
// Points at a control owned by the application, kept so that its flags can be read after a frame.
// It is not to be used once the application is freed.
hm_control_t* g_covered = nullptr;
// Receives the engine's timing reports but uses just their category and name, as a record of what
// was drawn. A control whose extensions were all left out leaves no entry.
void noteDrawn(hm_application_t*, const char* category, const char*, const char* name, uint64_t) {
    if (strcmp(category, "hm_RenderExtension") == 0) {
        g_extDrawn = true;
    } else if (strcmp(category, "hm_Control") == 0) {
        if (g_extDrawn) {
            g_drawn.emplace_back(name);
        }
        g_extDrawn = false;
    }
}

// What an opaque dial face covers in a damaged area is left out of the pass, and the picture
// ends as a full redraw draws it: a box wholly under an opaque square face is not drawn while
// both change (and its damage is gone); a box under the clear corner of a round face is drawn
// and shows there.
TEST(Widgets, WhatAnOpaqueDialCoversIsLeftOutAndThePictureStaysTheSame) {
    writeGaugeImages();  // "green": round, its corners clear
    {
        const int n = 64;  // "white": an opaque square with a ring
        std::vector<uint32_t> px(n * n, 0xFF283038u);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const float r = std::hypot(x - 31.5f, y - 31.5f);
                // The square keeps its solid colour everywhere outside the ring, corners included,
                // so no pixel of this face lets anything through.
                px[y * n + x] = r < 30 && r > 27 ? 0xFFF0F0F0u : px[y * n + x];
            }
        }
        ASSERT_TRUE(gfxWritePng((gDir + "/images/ClassicGauge/white_bg_large.png").c_str(),
                                px.data(), n, n, n));
    }
    g_page = [](hm_layer_t* l) {
        // The value is bound to application data instead of a number, so one change of the data
        // damages the gauges and the boxes together.
        const Args gauge = {
            {"value", "${app:g}"}, {"font", kFont},       {"ticks", ";0;0|;50;50|;100;100"},
            {"subsections", "5"},  {"tick_pos", "1"},     {"color_tick", col(0xFFFFFFFF)},
            {"angle_start", "45"}, {"angle_span", "270"}, {"value_min", "0"},
            {"value_max", "100"}};
        const Args box =
            with(with(boxArgs("Oil", "", 0), "value", "${app:v}"), "render_text", "${app:t}");
        // The box covers columns 40 to 159 and rows 60 to 139, well inside the opaque dial at 10
        // to 229. The other box starts one pixel inside the round dial's top left corner, where
        // the face is clear.
        g_covered = control(l, "under_opaque", 40, 60, 120, 80);
        ext(g_covered, "Basic Box", box);
        ext(control(l, "under_clear", 301, 11, 80, 50), "Basic Box", box);
        // The gauges are added after the boxes and so lie over them. All three areas use the same
        // face, because a change of area must not change which pixels are opaque.
        for (const auto& [name, x, colour] :
             {std::tuple{"opaque", 10, "1"}, std::tuple{"round", 300, "5"}}) {
            ext(control(l, name, x, 10, 220, 220), "Classic Gauge Large",
                with(with(with(gauge, "lower_gauge", colour), "color_gauge", colour), "upper_gauge",
                     colour));
        }
    };
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    // Changes all bound values at once, in the types the bindings expect. Each value is a fresh
    // allocation handed over to the application, which is why nothing is freed here. The text is
    // cut to four characters, so 70 reads 70.0.
    auto set = [&](float v) {
        for (const char* key : {"g", "v"}) {
            auto* p = static_cast<float*>(malloc(sizeof(float)));
            *p = v;
            hm_application_set_data(app, key, "4f1", p);
        }
        hm_application_set_data(app, "t", "1s0", strdup(std::to_string(v).substr(0, 4).c_str()));
    };
    set(10);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    // The first frame draws everything and leaves no damage behind. The callback is registered
    // after it, so the record starts with the partial frame.
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, HM_RENDER_ALL), 1);
    hm_register_perf_cb(app, noteDrawn);
    g_drawn.clear();
    set(70);
    // With no flags the frame draws what the new data has damaged, and that is the pass in which
    // covered controls may be left out.
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 0), 1);
    std::vector<std::string> drawn = g_drawn;
    // Sorting and removing repeats makes the comparison independent of the drawing order and of
    // how often a control is reported in one frame.
    std::sort(drawn.begin(), drawn.end());
    drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
    EXPECT_EQ(drawn, (std::vector<std::string>{"opaque", "round", "under_clear"}));
    // Being covered still counts as being dealt with. If the flag stayed, the control would be
    // considered again in each later frame although nothing about it had changed.
    EXPECT_EQ(g_covered->flags & HM_CTL_DAMAGED, 0u) << "damage left behind";
    // A copy is needed because the full redraw below writes over the framebuffer, and the two
    // frames have to be compared pixel by pixel.
    std::vector<uint32_t> pass(SCRN_PIXELS);
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            pass[static_cast<size_t>(y) * SCRN_W + x] = fbPixel(x, y);
        }
    }
    // The box shows in the round face's clear corner.
    EXPECT_NE(pass[static_cast<size_t>(12) * SCRN_W + 302], 0x101418u);
    g_drawn.clear();
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, HM_RENDER_ALL), 1);
    // Proves that the box was left out of the earlier pass because of the partial drawing: a full
    // redraw does draw it, exactly once.
    EXPECT_EQ(std::count(g_drawn.begin(), g_drawn.end(), "under_opaque"), 1) << "full redraw";
    size_t differ = 0;
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            differ += pass[static_cast<size_t>(y) * SCRN_W + x] != fbPixel(x, y);
        }
    }
    EXPECT_EQ(differ, 0u);
    // The callback is taken off before the clean-up, so nothing is recorded while screen and
    // application are taken down.
    hm_register_perf_cb(app, nullptr);
    hm_screen_detach(rm, g_screen);
    stopWidgets(app);
    hm_application_free(app);
}

// Large and small modern gauges at fixed values: the normal, upper and lower colours, a value
// beyond the scale held at its end, an anticlockwise small gauge and an empty ring at the start.
TEST(WidgetsGolden, ModernGaugesAtFixedValues) {
    // The needles have to exist as files before the page is drawn; rings and texts come from the
    // arguments alone.
    writeModernImages();
    g_page = [](hm_layer_t* l) {
        ext(control(l, "large", 10, 20, 440, 440), "Modern Gauge Large",
            modernArgs(50, "<channel value> km/h", 1));
        // With the threshold moved to 120, beyond the scale's end at 100, the value 150 still
        // takes the upper colour, because a modern gauge keeps such a threshold in force. The
        // needle stops at 100.
        ext(control(l, "end", 460, 10, 200, 200), "Modern Gauge Small",
            with(modernArgs(150, "Oil <channel value> %", 0), "upper_value", "120"));
        ext(control(l, "ccw", 660, 10, 200, 200), "Modern Gauge Small",
            with(with(modernArgs(5, "<channel value>", 1), "angle_span", "-270"), "alignment",
                 "1"));
        ext(control(l, "zero", 460, 230, 240, 240), "Modern Gauge Large",
            with(with(modernArgs(0, "<channel value> bar", 2), "alignment", "3"), "font_size",
                 "20"));
        ext(control(l, "full", 705, 240, 160, 160), "Modern Gauge Large",
            with(with(modernArgs(150, "<channel value>", 0), "font_size", "16"), "tick_mode", "1"));
        // Without a text template nothing of the gauge is drawn, silently.
        Args none = modernArgs(50, "", 1);
        // Removes the second entry of modernArgs, which is the text. Passing an empty string would
        // be a different case: a template that is present but empty.
        none.erase(none.begin() + 1);
        ext(control(l, "notext", 790, 405, 70, 70), "Modern Gauge Small", none);
    };
    // Messages from before are thrown away, so the check after drawing sees just what this page
    // has logged.
    drainLog();
    render("widgets_modern_gauges");
    for (const std::string& line : drainLog()) {
        EXPECT_EQ(line.find("Modern Gauge"), std::string::npos) << line;
    }
}

// The application's resource manager with a count of the references held through it.
class CountingResources : public hm_resourcemgr_t {
  public:
    // Wraps the manager without owning it. The test keeps the original, puts it back and leaves
    // its release to the application.
    explicit CountingResources(hm_resourcemgr_t* inner) : inner_(inner) {}
    // Start and stop do nothing here because the wrapped manager has been initialised already;
    // passing the calls on would start or stop it a second time.
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    hm_resource_ref_t* get_ref(const char* pool, const char* name,
                               const hm_resource_args_t* args) override {
        hm_resource_ref_t* r = inner_->get_ref(pool, name, args);
        // A failed request gives no reference that could be returned, so it is not counted;
        // otherwise a missing resource would look like a leak.
        held += r != nullptr;
        return r;
    }
    int release_ref(hm_resource_ref_t* ref) override {
        --held;
        return inner_->release_ref(ref);
    }
    // The remaining calls are passed straight on, since none of them changes the number of
    // references held.
    void* get_data(hm_resource_ref_t* ref) override { return inner_->get_data(ref); }
    uint8_t* get_file_in_memory(const char* path, size_t* size) override {
        return inner_->get_file_in_memory(path, size);
    }
    char* resolve_filename(const char* name) override { return inner_->resolve_filename(name); }
    int held = 0;

  private:
    hm_resourcemgr_t* inner_;
};

// Every font a widget takes for drawing goes back after it: frames leave no reference behind.
TEST(WidgetsGolden, FontReferencesAreReleasedAfterDrawing) {
    // The three widgets cover different ways of using a font: a box with title and value, a single
    // label and a menu of several lines.
    g_page = [](hm_layer_t* l) {
        ext(control(l, "box", 20, 20, 200, 100), "Basic Box", boxArgs("Oil", "50", 50));
        ext(control(l, "label", 20, 140, 200, 40), "Label",
            {{"render_text", "Lap"},
             {"font", kFont},
             {"font_size", "18"},
             {"color_text", col(0xFFFFFFFF)}});
        ext(control(l, "menu", 20, 200, 200, 60), "Menu Label",
            {{"text", "a<br>b"}, {"font", kFont}, {"font_size", "18"}, {"color", "0xFFFFFFFF"}});
    };
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    hm_resourcemgr_t* own = app->managers->resource;
    CountingResources counting(own);
    // The counting manager is put in after the application is built and before the first frame, so
    // the count starts at zero and covers the drawing alone.
    app->managers->resource = &counting;
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    // Repeating the frame separates a one-off reference kept by a cache from one lost in each
    // frame; either would fail here, and the frame number tells them apart.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
        EXPECT_EQ(counting.held, 0) << "frame " << i;
    }
    hm_screen_detach(rm, g_screen);
    // The original goes back before the application is freed. The wrapper lives on this function's
    // stack, and the application must end with the manager it was created with.
    app->managers->resource = own;
    stopWidgets(app);
    hm_application_free(app);
}

// The same page once from attributes and once from chunks of "display.bin" (with only what a
// chunk never carries given as attributes): the same picture.
TEST(WidgetsGolden, ChunksDrawWhatAttributesDraw) {
    // Text block: NUL, then the font file name at offset 1.
    const std::string texts = std::string(1, '\0') + kFont + std::string(1, '\0');
    std::vector<uint8_t> box(80, 0);
    put32(box, 4, 1);
    box[8] = 2;
    // Four groups of three colours, for text, title, frame and background, each as lower, normal
    // and upper. They repeat the colours of boxArgs in the same order and fill bytes 12 to 59.
    const uint32_t boxColours[12] = {0xFF80C0FF, 0xFFFFFFFF, 0xFFFFE000, 0xFF80C0FF,
                                     0xFFC0C0C0, 0xFFFFE000, 0xFF3060C0, 0xFF808080,
                                     0xFFE02020, 0xFF102040, 0x80303030, 0xFF601010};
    for (int i = 0; i < 12; ++i) {
        put32(box, 12 + 4 * i, boxColours[i]);
    }
    // Title size, the two limit flags and four floats follow, again with the values of boxArgs:
    // 16, thresholds 10 and 100, hysteresis 2 and 5. The last float ends at byte 80, the size of
    // the chunk.
    box[60] = 16;
    box[61] = 1;
    box[62] = 1;
    putf(box, 64, 10);
    putf(box, 68, 100);
    putf(box, 72, 2);
    putf(box, 76, 5);
    std::vector<uint8_t> label = labelChunk(1, 18, 5, 0xFFF0F0F0u);
    loadBin({box, label}, texts);
    // Returns the page function for either source. The flag is captured by value because the
    // returned function outlives this call.
    auto page = [](bool chunks) {
        return [chunks](hm_layer_t* l) {
            const float values[3] = {5, 50, 120};
            for (int i = 0; i < 3; ++i) {
                const std::string name = "b" + std::to_string(i);
                const std::string text = std::to_string(static_cast<int>(values[i]));
                // In chunk form the value, title, text and font size are still given as
                // attributes, and the configuration number picks the chunk. Numbers start at 1, so
                // the box is 1 and the label 2.
                Args a = chunks ? Args{{"value", std::to_string(values[i])},
                                       {"render_title", "Oil"},
                                       {"render_text", text},
                                       {"font_size", "28"},
                                       {"cfg", "1"}}
                                : boxArgs("Oil", text.c_str(), values[i]);
                ext(control(l, name.c_str(), 20 + i * 220, 20, 200, 100), "Basic Box", a);
            }
            Args la = chunks ? Args{{"render_text", "Centred"}, {"cfg", "2"}}
                             : Args{{"render_text", "Centred"},
                                    {"font", kFont},
                                    {"font_size", "18"},
                                    {"alignment", "5"},
                                    {"lower_text", col(0xFFF0F0F0)},
                                    {"color_text", col(0xFFF0F0F0)},
                                    {"upper_text", col(0xFFF0F0F0)}};
            ext(control(l, "label", 20, 140, 300, 80), "Label", la);
        };
    };
    // The attribute form is drawn first, so when goldens are being updated it is the one that
    // writes the picture.
    g_page = page(false);
    render("widgets_cfg_page");
    g_page = page(true);
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    // The second drawing must be compared and not written: with the variable still set it would
    // replace the picture of the first one and the test would prove nothing.
    unsetenv("GFX_UPDATE_GOLDEN");
    render("widgets_cfg_page");
    // The variable is put back if it was set, so that later tests in this process still update
    // their goldens.
    if (update != nullptr) {
        setenv("GFX_UPDATE_GOLDEN", update, 1);
    }
    // Unloading leaves the next test without these chunks, since the loaded file is shared by the
    // whole process.
    bindata_hdl_unload();
}

// ---- One page from a GNU tar configuration and from "display.bin" ---------------------------

// How the chunk of a widget holds an attribute; None: never in a chunk (an attribute in both
// configurations).
enum class In : uint8_t { None, Text, U8, S32, F32 };

// One attribute in both of its forms: the text used in a model and the type and offset used in a
// chunk. Keeping them together means that both configurations are generated from one value.
struct PageAttr {
    std::string name;
    std::string value;
    In kind;
    uint32_t at;  // offset in the chunk
};

// A widget of the page with its place, the exact size its chunk must have and its attributes. A
// widget's index in the page also decides its configuration number.
struct PageWidget {
    const char* handler;
    int x, y, w, h;
    uint32_t chunk_size;
    std::vector<PageAttr> attrs;
};

// The page's widgets with each attribute's place in the chunk (the chunk tables of the widgets).
std::vector<PageWidget> tarPage() {
    const std::string font = kFont;
    // Makes the three entries of a colour group at consecutive four-byte places. Some widgets take
    // an image number instead of a colour, and the last parameter selects how the value is written
    // as text.
    auto colours = [](const char* prefix, uint32_t at, uint32_t a, uint32_t b, uint32_t c,
                      bool numbers = false) {
        const std::string n[3] = {std::string("lower_") + prefix, std::string("color_") + prefix,
                                  std::string("upper_") + prefix};
        auto v = [&](uint32_t x) { return numbers ? std::to_string(x) : col(x); };
        return std::vector<PageAttr>{{n[0], v(a), In::S32, at},
                                     {n[1], v(b), In::S32, at + 4},
                                     {n[2], v(c), In::S32, at + 8}};
    };
    // limits, thresholds, hysteresis, then more F32 fields from `at` on.
    auto limits = [](uint32_t at, uint32_t floats, std::vector<std::pair<const char*, float>> f) {
        // The two flags sit in neighbouring bytes and the floats follow from their own start, four
        // bytes apart in the order given. That order is therefore part of the chunk format and
        // must not be rearranged.
        std::vector<PageAttr> out = {{"lower_limit", "1", In::U8, at},
                                     {"upper_limit", "1", In::U8, at + 1}};
        for (size_t i = 0; i < f.size(); ++i) {
            out.push_back({f[i].first, std::to_string(f[i].second), In::F32,
                           floats + 4 * static_cast<uint32_t>(i)});
        }
        return out;
    };
    auto join = [](std::vector<PageAttr> a, const std::vector<PageAttr>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Eight floats shared by the three gauges, in the order in which their chunks store them.
    // Together they take 32 bytes, which fits the sizes below: 64 + 32 = 96 and 44 + 32 = 76.
    const std::vector<std::pair<const char*, float>> scale = {
        {"lower_value", 20}, {"upper_value", 80}, {"lower_hyst", 2}, {"upper_hyst", 5},
        {"angle_start", 45}, {"angle_span", 270}, {"value_min", 0},  {"value_max", 100}};
    std::vector<PageWidget> page;
    // The value is marked None because it belongs to the running display and not to a
    // configuration. With 65 between the thresholds 20 and 80 this gauge shows its normal colours,
    // while 90 in the next one shows the upper ones.
    page.push_back({"Modern Gauge Large", 10, 10, 300, 300, 96,
                    join(join(join(join({{"value", "65", In::None, 0},
                                         {"text", "<channel value> km/h", In::Text, 4},
                                         {"font", font, In::Text, 8},
                                         {"ticks", ";0;0|;25;|;50;50|;75;|;100;100", In::Text, 12},
                                         {"font_size", "24", In::U8, 16},
                                         {"alignment", "2", In::U8, 17},
                                         {"decimals", "1", In::U8, 18},
                                         {"tick_mode", "0", In::U8, 19},
                                         {"subsections", "5", In::U8, 20}},
                                        colours("gauge", 24, 0xFF3080F0, 0xFF30D030, 0xFFE02020)),
                                   colours("text", 36, 0xFF80C0FF, 0xFFFFFFFF, 0xFFFF6060)),
                              colours("tick", 48, 0xFF80C0FF, 0xFFD0D0D0, 0xFFFF4040)),
                         limits(60, 64, scale))});
    page.push_back({"Modern Gauge Small", 320, 10, 200, 200, 76,
                    join(join(join({{"value", "90", In::None, 0},
                                    {"text", "Oil <channel value> %", In::Text, 4},
                                    {"font", font, In::Text, 8},
                                    {"font_size", "20", In::U8, 12},
                                    {"alignment", "2", In::U8, 13},
                                    {"decimals", "0", In::U8, 14}},
                                   colours("gauge", 16, 0xFF3080F0, 0xFF30D030, 0xFFE02020)),
                              colours("text", 28, 0xFF80C0FF, 0xFFFFFFFF, 0xFFFF6060)),
                         limits(40, 44, scale))});
    page.push_back({"Classic Gauge Large", 530, 10, 300, 300, 76,
                    join(join(join({{"value", "30", In::None, 0},
                                    {"font", font, In::Text, 4},
                                    {"ticks", ";0;0|;50;50|;100;100", In::Text, 8},
                                    {"subsections", "4", In::U8, 12},
                                    {"tick_pos", "1", In::U8, 13},
                                    {"tick_mode", "0", In::U8, 14}},
                                   colours("gauge", 16, 6, 5, 2, true)),
                              colours("tick", 28, 0xFF80C0FF, 0xFFFFFFFF, 0xFFFF4040)),
                         limits(40, 44, scale))});
    // For a bar the title, tick position and tick mode are not part of the chunk and are given in
    // both models. The chunk has six floats and no angles, so it ends at 60 + 24 = 84.
    page.push_back({"Common Horizontal Bar", 10, 330, 500, 110, 84,
                    join(join(join(join({{"value", "85", In::None, 0},
                                         {"render_title", "Fuel", In::None, 0},
                                         {"tick_pos", "2", In::None, 0},
                                         {"tick_mode", "0", In::None, 0},
                                         {"font", font, In::Text, 4},
                                         {"ticks", ";0;0|;50;50|;100;100", In::Text, 8},
                                         {"is_modern", "1", In::U8, 12},
                                         {"subsections", "5", In::U8, 13},
                                         {"style", "0", In::U8, 14},
                                         {"orientation", "0", In::U8, 15},
                                         {"title_alignment", "2", In::U8, 16}},
                                        colours("bar", 20, 5, 3, 2, true)),
                                   colours("tick", 32, 1, 3, 2, true)),
                              colours("title", 44, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFE000)),
                         limits(56, 60,
                                {{"lower_value", 20},
                                 {"upper_value", 80},
                                 {"lower_hyst", 2},
                                 {"upper_hyst", 5},
                                 {"value_min", 0},
                                 {"value_max", 100}}))});
    return page;
}

// The page as a display model: every attribute given (binary false), or only those a chunk never
// carries with "cfg" naming the widget's chunk.
std::string pageModel(const std::vector<PageWidget>& page, bool binary) {
    // Escapes one character at a time, so the ampersand of a replacement is not escaped again. The
    // templates need this: an unescaped "<channel value>" would be read as an element of the
    // model.
    auto esc = [](const std::string& t) {
        std::string out;
        for (char c : t) {
            out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        }
        return out;
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application version=\"2.1\" "
        "name=\"page\">\n  <dimension width=\"867\" height=\"480\" format=\"ARGB8888\"/>\n"
        "  <layers>\n    <layer name=\"P\" clear=\"0xFF101418\">\n";
    for (size_t i = 0; i < page.size(); ++i) {
        const PageWidget& w = page[i];
        xml += "      <control name=\"w" + std::to_string(i) + "\" x=\"" + std::to_string(w.x) +
               "\" y=\"" + std::to_string(w.y) + "\" width=\"" + std::to_string(w.w) +
               "\" height=\"" + std::to_string(w.h) + "\">\n        <render handler=\"" +
               w.handler + "\">\n";
        for (const PageAttr& a : w.attrs) {
            // The chunk form leaves out whatever the chunk supplies, so an attribute that was not
            // read from the chunk shows as a difference in the picture and is not covered up by
            // the model.
            if (!binary || a.kind == In::None) {
                xml += "          <arg k=\"" + a.name + "\">" + esc(a.value) + "</arg>\n";
            }
        }
        if (binary) {
            // The number is the widget's place in the page counted from 1, so pageChunks has to
            // produce its chunks in the same order.
            xml += "          <arg k=\"cfg\">" + std::to_string(i + 1) + "</arg>\n";
        }
        xml += "        </render>\n      </control>\n";
    }
    xml +=
        "    </layer>\n  </layers>\n  <screens>\n    <screen name=\"S\" default=\"1\">\n"
        "      <instance layer=\"P\"/>\n    </screen>\n  </screens>\n</application>\n";
    return xml;
}

// The chunks of the page's widgets and their text block (texts from offset 1 on).
void pageChunks(const std::vector<PageWidget>& page, std::vector<std::vector<uint8_t>>* chunks,
                std::string* texts) {
    *texts = std::string(1, '\0');
    // Works through the widgets in page order and adds one chunk for each, zero where no attribute
    // writes. The leading NUL in the text block keeps offset 0 free, which stands for no text.
    for (const PageWidget& w : page) {
        std::vector<uint8_t> c(w.chunk_size, 0);
        for (const PageAttr& a : w.attrs) {
            switch (a.kind) {
                case In::None:
                    break;
                case In::Text:
                    // The offset is taken before the text is appended, so it points at the first
                    // character; the NUL added after it ends the text for the reader.
                    put32(c, a.at, static_cast<uint32_t>(texts->size()));
                    *texts += a.value + std::string(1, '\0');
                    break;
                case In::U8:
                    c[a.at] = static_cast<uint8_t>(std::stoi(a.value));
                    break;
                case In::S32:
                    // A colour with its top bit set does not fit a signed 32-bit number, so the
                    // text is read as a wider type and then cut to its low 32 bits.
                    put32(c, a.at, static_cast<uint32_t>(std::stoll(a.value)));
                    break;
                case In::F32:
                    putf(c, a.at, std::stof(a.value));
                    break;
            }
        }
        chunks->push_back(c);
    }
}

// The widgets and the model file at path; the images of the tests' unit directory.
int buildFromModel(hm_application_t* app, const std::string& path) {
    // The widgets are registered first because the parser creates extensions by the handler names
    // in the model.
    registerWidgets(app);
    if (ezgr_parser_load_file(app, path.c_str()) != 0) {
        return -1;
    }
    // The images are to be found in the tests' directory and not beside the model file, which may
    // lie on another drive. The old string is freed and replaced by an allocated copy, so the
    // application can free it later as its own.
    free(app->directory);
    app->directory = strdup(gDir.c_str());
    g_screen = hm_application_find_screen(app, "S");
    // The fixture is told which screen is current, since this builder takes the screen from the
    // model instead of building a page itself.
    hmf_screen().current = g_screen;
    // A model without the expected screen is reported as a failure, so the test stops at creation
    // instead of attaching a null screen.
    return g_screen != nullptr ? 0 : -1;
}

// The page written once with attributes into a GNU tar made by Python's tarfile, unpacked by the
// unit's tar reader, and once as a model naming chunks of a generated "display.bin" read from the
// configuration drive: both draw the same picture.
TEST(WidgetsGolden, TarAndDisplayBinDrawTheSamePage) {
    // All images are written first, as the page mixes classic and modern gauges with a bar; both
    // drawings then use the same files and can differ in their configuration alone.
    writeGaugeImages();
    writeModernImages();
    for (const auto& [name, colour] : std::vector<std::pair<const char*, uint32_t>>{
             {"green", 0xFF30D030u}, {"yellow", 0xFFE0C000u}, {"red", 0xFFE02020u}}) {
        writeBarImages(name, colour);
        writeShineImages(name, colour);
    }
    const std::vector<PageWidget> page = tarPage();
    // The archive: display/display.hmapp with every attribute.
    const std::string model = gDir + "/display.hmapp";
    {
        FILE* f = fopen(model.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string xml = pageModel(page, false);
        fwrite(xml.data(), 1, xml.size(), f);
        // The file has to be closed before the archiver, a separate process, reads it; until then
        // part of the text may still be in this process's buffer.
        fclose(f);
    }
    // The drive path is turned into a path of the host, because the Python process knows nothing
    // of the unit's drives.
    const std::string tar = driveResolve("cfg:/display.tar");
    ASSERT_FALSE(tar.empty());
    const std::string py =
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[2], 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    t.add(sys.argv[1], arcname='display/display.hmapp')\n";
    // The script stands in double quotes for the shell and therefore uses single quotes inside;
    // the two paths are passed as arguments and are single-quoted in turn.
    ASSERT_EQ(std::system(("python3 -c \"" + py + "\" '" + model + "' '" + tar + "'").c_str()), 0);
    // Unpacking puts the model where the next step loads it, at display/display.hmapp on the
    // target drive, from the name given inside the archive.
    ASSERT_EQ(untar("cfg:/display.tar", "c:"), 0u);
    render("widgets_tar_page",
           [](hm_application_t* app) { return buildFromModel(app, "c:/display/display.hmapp"); });
    // The same page from chunks.
    std::vector<std::vector<uint8_t>> chunks;
    std::string texts;
    pageChunks(page, &chunks, &texts);
    // Chunks and texts are assembled into one file image, so this path also covers reading the
    // file and not just applying the chunks.
    const std::vector<uint8_t> bin = binImage(chunks, texts);
    {
        FILE* f = fopen(driveResolve("cfg:/display.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bin.data(), 1, bin.size(), f);
        fclose(f);
        f = fopen((gDir + "/optim.hmapp").c_str(), "w");
        ASSERT_NE(f, nullptr);
        const std::string xml = pageModel(page, true);
        fwrite(xml.data(), 1, xml.size(), f);
        fclose(f);
    }
    // The chunks must be loaded before the page is created: the model names them by number while
    // its attributes are being set.
    ASSERT_EQ(bindata_hdl_load("cfg:/display.bin"), 1);
    const char* update = std::getenv("GFX_UPDATE_GOLDEN");
    // As with the chunk page above, the second drawing is held to the picture of the first one and
    // must not replace it in an update run.
    unsetenv("GFX_UPDATE_GOLDEN");
    render("widgets_tar_page",
           [](hm_application_t* app) { return buildFromModel(app, gDir + "/optim.hmapp"); });
    if (update != nullptr) {
        setenv("GFX_UPDATE_GOLDEN", update, 1);
    }
    bindata_hdl_unload();
    // Both files are removed from the configuration drive, so a later test does not come across
    // them.
    remove(driveResolve("cfg:/display.bin").c_str());
    remove(tar.c_str());
}

// Nine boxes and four gauges bound to one channel swept through both thresholds: the colours
// switch at the threshold and switch back only beyond the hysteresis.
TEST(WidgetsGolden, BoxesAndGaugesFollowASweepWithHysteresis) {
    writeGaugeImages();
    writeModernImages();
    g_page = [](hm_layer_t* l) {
        // Nine boxes with identical settings share one channel, so they must all switch in the
        // same frame.
        for (int i = 0; i < 9; ++i) {
            const std::string name = "s" + std::to_string(i);
            ext(control(l, name.c_str(), 10 + (i % 3) * 210, 10 + (i / 3) * 110, 200, 100),
                "Basic Box",
                with(with(boxArgs("Channel", "", 0), "value", "${app:sweep}"), "render_text",
                     "${app:sweep_text}"));
        }
        // The boxes' thresholds on a scale of 0 to 120.
        const Args scale = {{"value", "${app:sweep}"}, {"ticks", ";0;0|;60;60|;120;120"},
                            {"value_max", "120"},      {"lower_value", "10"},
                            {"upper_value", "100"},    {"lower_hyst", "2"},
                            {"upper_hyst", "5"},       {"lower_limit", "1"},
                            {"upper_limit", "1"}};
        Args classic = {{"font", kFont},
                        {"subsections", "2"},
                        {"tick_pos", "1"},
                        {"tick_mode", "0"},
                        {"lower_gauge", "6"},
                        {"color_gauge", "5"},
                        {"upper_gauge", "2"},
                        {"lower_tick", col(0xFF80C0FF)},
                        {"color_tick", col(0xFFFFFFFF)},
                        {"upper_tick", col(0xFFFF4040)},
                        {"angle_start", "45"},
                        {"angle_span", "270"},
                        {"value_min", "0"}};
        Args modern = with(modernArgs(0, "<channel value>", 1), "font_size", "20");
        // The shared settings are applied last and replace what the base arguments had, such as
        // the fixed value and the scale end of 100 in the modern ones.
        for (const auto& [k, v] : scale) {
            classic = with(classic, k, v);
            modern = with(modern, k, v);
        }
        ext(control(l, "cl", 645, 10, 220, 220), "Classic Gauge Large", classic);
        ext(control(l, "ml", 645, 245, 220, 220), "Modern Gauge Large", modern);
        ext(control(l, "cs", 10, 342, 135, 135), "Classic Gauge Small", classic);
        ext(control(l, "ms", 160, 342, 135, 135), "Modern Gauge Small",
            with(modern, "font_size", "16"));
    };
    dave2d_rendermgr_t* rm = manager();
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    // Sets the number and its text separately, as the boxes show a text while the colours follow
    // the number. Both are new allocations handed over to the application. Five characters are
    // kept, so 12.5 reads 12.50 and 100 reads 100.0.
    auto set = [&](float v) {
        auto* p = static_cast<float*>(malloc(sizeof(float)));
        *p = v;
        hm_application_set_data(app, "sweep", "4f1", p);
        char* t = strdup(std::to_string(v).substr(0, 5).c_str());
        hm_application_set_data(app, "sweep_text", "1s0", t);
    };
    // Points of the sweep and the picture each must give.
    const struct {
        float value;
        const char* golden;  // nullptr: not compared
    } steps[] = {
        {11, "widgets_sweep_lower"},  // starts lower, stays lower inside the band
        {12.5f, "widgets_sweep_normal"},
        {100, "widgets_sweep_upper"},  // at the threshold itself
        {96, "widgets_sweep_upper"},   // inside the band: still upper
        {94.9f, nullptr},
        {50, "widgets_sweep_normal"},
    };
    bool first = true;
    for (const auto& st : steps) {
        set(st.value);
        // Later frames draw what changed, so a colour switch that failed to damage its widget
        // would leave the old colours in the picture.
        hm_screen_render_frame(rm, g_screen, first ? 2 : 0);
        first = false;
        if (st.golden != nullptr) {
            // The text differs per step; only the first frame of each golden writes it.
            expectDisplayGolden(
                (std::string(st.golden) + "_" + std::to_string(static_cast<int>(st.value * 10)))
                    .c_str());
        }
    }
    hm_screen_detach(rm, g_screen);
    stopWidgets(app);
    hm_application_free(app);
}

}  // namespace
