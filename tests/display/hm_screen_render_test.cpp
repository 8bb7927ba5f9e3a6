// The engine's render pass through the display's render manager: a two-layer model whose fills
// and rectangles take colour and position from application variables is drawn in full, then a
// change of the variables redraws only the areas that changed (the clips recorded), and both
// frames match golden pictures. Also the text and image extensions and the shared resources, and
// a page of every built-in and shape extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/dave2d_rendermgr.h"
#include "display/scrndrv.h"
#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_resourcemgr.h"
#include "hmi/hm_resourcemgr_test_seams.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screen_render.h"
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_screenmgr_test_seams.h"
#include "hmi/model/hm_shapes.h"
#include "platform/gfx/gfx_core.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "tests/display/display_golden.h"
#include "tests/display/display_unit_env.h"
#include "tests/hmi/hm_model_fixture.h"

namespace fs = std::filesystem;

namespace {

// The folder is the models' bundle (the working directory of a model without a folder of its
// own): the files they name lie in it.
class UnitEnv : public DisplayUnitEnv {
  public:
    UnitEnv() : DisplayUnitEnv("screen_render_test") {}
    void SetUp() override {
        DisplayUnitEnv::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        fs::copy_file(std::string(DL_SOURCE_DIR) + "/tests/display/data/sprite.png",
                      dir() + "/sprite.png");
        oldCwd_ = fs::current_path();
        fs::current_path(dir());
    }
    void TearDown() override {
        std::error_code ec;
        fs::current_path(oldCwd_, ec);
        DisplayUnitEnv::TearDown();
    }

  private:
    fs::path oldCwd_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UnitEnv);
const std::string& gDir = DisplayUnitEnv::dir();

// The display's render manager, recording the clips the pass sets.
class Recording : public dave2d_rendermgr_t {
  public:
    void add_clip(const hm_rect_t* r) override {
        clips.push_back(*r);
        dave2d_rendermgr_t::add_clip(r);
    }
    std::vector<hm_rect_t> clips;
};

Recording* manager() {
    static Recording* rm = [] {
        auto* r = new Recording;
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    return rm;
}

const char* const kFont = "/romfs/fonts/DejaVuSans.ttf";

hm_screen_t* g_screen = nullptr;

void ext(hm_control_t* c, const char* name,
         const std::vector<std::pair<const char*, const char*>>& args) {
    hm_arg_map* map = hm_arg_map_create(8);
    for (const auto& [k, v] : args) {
        hm_arg_map_set(map, k, strdup(v));
    }
    hm_control_add_renderext(c, hm_renderext_create(c, name, map));
}

int build(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* l1 = hm_layer_create("L1", app);
    hm_layer_t* l2 = hm_layer_create("L2", app);
    hm_layer_set_clearcolor(l1, 0xFF101820);
    hm_control_t* box = hmf_control(l1, "box", 100, 100, 200, 100);
    ext(box, "fill", {{"color", "${app:box_color}"}});
    ext(box, "rectangle", {{"color", "0xFFFFFFFF"}, {"linewidth", "3"}});
    hm_control_t* label = hmf_control(l1, "label", 100, 260, 300, 120);
    ext(label, "text",
        {{"text", "Speed\nkm/h"},
         {"font", kFont},
         {"size", "28"},
         {"color", "0xFFF0F0F0"},
         {"line-height", "150"}});
    hm_control_t* unit = hmf_control(l1, "unit", 420, 260, 200, 60);
    ext(unit, "text",
        {{"text", "240"},
         {"font", kFont},
         {"size", "28"},
         {"color", "0xFF40C0FF"},
         {"halign", "2"},
         {"valign", "2"},
         {"underline", "1"}});
    // One image file drawn at its own size and scaled into a box with its proportions kept.
    const std::string sprite = gDir + "/sprite.png";
    hm_control_t* icon = hmf_control(l1, "icon", 650, 200, 96, 64);
    ext(icon, "image", {{"name", sprite.c_str()}});
    hm_control_t* big = hmf_control(l1, "big", 650, 300, 200, 150);
    ext(big, "image", {{"name", sprite.c_str()}, {"scale", "1"}, {"aspect", "1"}, {"valign", "3"}});
    ext(big, "rectangle", {{"color", "0xFF808080"}});
    hm_layer_add_control(l1, icon);
    hm_layer_add_control(l1, big);
    hm_control_t* bar = hmf_control(l2, "bar", 0, 0, 300, 60);
    ext(bar, "fill", {{"x", "${app:bar_x}"}, {"width", "40"}, {"color", "0xFFE04020"}});
    hm_layer_add_control(l1, box);
    hm_layer_add_control(l1, label);
    hm_layer_add_control(l1, unit);
    hm_layer_add_control(l2, bar);
    hm_application_add_layer(app, l1);
    hm_application_add_layer(app, l2);
    g_screen = hm_screen_create("S", app, 1);
    hm_layer_instance_t* li1 = hm_layer_instance_create(l1, g_screen, 0, 0);
    hm_layer_instance_t* li2 = hm_layer_instance_create(l2, g_screen, 1, 0);
    hm_layer_instance_set_pos(li2, 450, 60);
    hm_screen_add_instance(g_screen, li1);
    hm_screen_add_instance(g_screen, li2);
    hm_application_add_screen(app, g_screen);
    hmf_screen().current = g_screen;
    return 0;
}

template <typename T>
void setVar(hm_application_t* app, const char* name, const char* format, T value) {
    auto* p = static_cast<T*>(malloc(sizeof(T)));
    *p = value;
    hm_application_set_data(app, name, format, p);
}

bool inside(const hm_rect_t& a, const hm_rect_t& outer) {
    return a.x1 >= outer.x1 && a.y1 >= outer.y1 && a.x2 <= outer.x2 && a.y2 <= outer.y2;
}

// The model with the variables of its first frame.
hm_application_t* startModel() {
    hm_application_t* app = hmf_create(build);
    if (app != nullptr) {
        setVar<uint32_t>(app, "box_color", "4u1", 0xFF2060A0u);
        setVar<int32_t>(app, "bar_x", "4s1", 10);
    }
    return app;
}

TEST(HmScreenRender, DataBoundFillsRedrawOnlyTheirAreas) {
    Recording* rm = manager();
    hm_application_t* app = startModel();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    expectDisplayGolden("screen_frame1");
    // Nothing changed: no frame.
    rm->clips.clear();
    EXPECT_EQ(hm_screen_render_frame(rm, g_screen, 0), 0);
    EXPECT_TRUE(rm->clips.empty());
    // A burst of changes: one pass redraws the box and the bar's control, never the texts.
    setVar<uint32_t>(app, "box_color", "4u1", 0xFF20A060u);
    setVar<int32_t>(app, "bar_x", "4s1", 200);
    setVar<int32_t>(app, "bar_x", "4s1", 150);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 0), 1);
    const hm_rect_t boxArea{100, 100, 299, 199}, barArea{450, 60, 749, 119};
    ASSERT_EQ(rm->clips.size(), 2u);
    for (const hm_rect_t& c : rm->clips) {
        EXPECT_TRUE(inside(c, boxArea) || inside(c, barArea))
            << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
    expectDisplayGolden("screen_frame2");
    // Both texts share one font and both images one image: each file read once.
    EXPECT_EQ(hm_resourcemgr_file_reads(), 2u);
    hm_resourcemgr_t* res = app->managers->resource;
    const auto noop = [](hm_resourcemgr_t*, const char*, uint32_t, void*) {};
    EXPECT_EQ(res->walk_pool("font", noop, nullptr), 1);
    EXPECT_EQ(res->walk_pool("image", noop, nullptr), 1);
    hm_screen_detach(rm, g_screen);
    hm_application_free(app);
}

// The screen manager on the engine loop: "hme.init" shows the default screen in full, each
// "hme.redraw" runs one pass over what changed; a payload too short for its four values redraws
// everything instead of reading past it.
TEST(HmScreenRender, ScreenManagerRedrawsOnTheEvent) {
    Recording* rm = manager();
    hm_application_t* app = startModel();
    ASSERT_NE(app, nullptr);
    hm_rendermgr_t* own = app->managers->render;
    app->managers->render = rm;
    hm_screenmgr_t* sm = hm_screenmgr_create();
    ASSERT_EQ(sm->init(app, ""), 0);
    {
        HmfLoop loop(app);
        loop.send(nullptr, "hme.init");
        EXPECT_EQ(sm->screen_get_current_screen(), g_screen);
        EXPECT_EQ(hm_screenmgr_frames(sm), 1u);
        expectDisplayGolden("screen_frame1");
        setVar<uint32_t>(app, "box_color", "4u1", 0xFF20A060u);
        setVar<int32_t>(app, "bar_x", "4s1", 150);
        // Posted twice from the loop task itself, so that the first cannot be dispatched in
        // between: the second finds one waiting and queues nothing.
        app->managers->io->trigger_callback(
            [](hm_iomgr_t*, void* d) {
                hm_screen_post_redraw(static_cast<hm_screenmgr_t*>(d));
                hm_screen_post_redraw(static_cast<hm_screenmgr_t*>(d));
            },
            sm);
        loop.drain();
        EXPECT_EQ(hm_screenmgr_passes(sm), 2u);
        expectDisplayGolden("screen_frame2");
        rm->clips.clear();
        const int32_t shortPayload = 5;
        loop.send(nullptr, "hme.redraw", "4s1 x", &shortPayload, sizeof shortPayload);
        ASSERT_FALSE(rm->clips.empty());
        EXPECT_EQ(rm->clips[0].x1, 0);
        EXPECT_EQ(rm->clips[0].x2, 866);
        EXPECT_EQ(rm->clips[0].y2, 479);
        rm->clips.clear();
        const int32_t area[4] = {10, 20, 30, 40};
        loop.send(nullptr, "hme.redraw", "4s1 x 4s1 y 4u1 width 4u1 height", area, sizeof area);
        ASSERT_FALSE(rm->clips.empty());
        EXPECT_EQ(rm->clips[0].x1, 10);
        EXPECT_EQ(rm->clips[0].y1, 20);
        EXPECT_EQ(rm->clips[0].x2, 39);
        EXPECT_EQ(rm->clips[0].y2, 59);
        EXPECT_EQ(hm_screenmgr_frames(sm), 4u);
        loop.stop();
    }
    sm->fini();
    delete sm;
    app->managers->render = own;
    hm_application_free(app);
}

// The software cursor as its table draws it: B black, W white, . clear (the picture beneath).
const char* const kArrow[19] = {
    "B..........", "BB.........", "BWB........", "BWWB.......", "BWWWB......",
    "BWWWWB.....", "BWWWWWB....", "BWWWWWWB...", "BWWWWWWWB..", "BWWWWWWWWB.",
    "BWWWWBBBBBB", "BWWBWWB....", "BWB.BWWB...", "BB..BWWB...", "B....BWWB..",
    ".....BWWB..", "......BWWB.", "......BWWB.", ".......BB..",
};

uint32_t pixelAt(int x, int y) {
    return scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x] & 0xFFFFFFu;
}

// The arrow's 11 x 19 cells with their tip at (x, y) over the colour beneath.
void expectArrowAt(int x, int y, uint32_t beneath) {
    int bad = 0;
    for (int r = 0; r < 19; ++r) {
        for (int c = 0; c < 11; ++c) {
            const char cell = kArrow[r][c];
            const uint32_t want = cell == 'B' ? 0x000000u : cell == 'W' ? 0xFFFFFFu : beneath;
            const uint32_t got = pixelAt(x + c, y + r);
            if (got != want && ++bad <= 5)
                ADD_FAILURE() << "row " << r << " column " << c << ": " << std::hex << got
                              << " instead of " << want;
        }
    }
    EXPECT_EQ(bad, 0) << "arrow at " << x << "," << y;
}

// The arrow's 11 x 19 cells at (x, y) all of the colour beneath: no arrow there.
void expectNoArrowAt(int x, int y, uint32_t beneath) {
    int bad = 0;
    for (int r = 0; r < 19; ++r)
        for (int c = 0; c < 11; ++c)
            bad += pixelAt(x + c, y + r) != beneath ? 1 : 0;
    EXPECT_EQ(bad, 0) << "pixels left at " << x << "," << y;
}

// The engine's screen manager over the render manager in the application's slots for as long as
// it lives; the application's own managers are put back afterwards.
class EngineScreen {
  public:
    EngineScreen(hm_application_t* app, hm_rendermgr_t* rm)
        : app_(app),
          render_(app->managers->render),
          screen_(app->managers->screen),
          sm_(hm_screenmgr_create()) {
        app->managers->render = rm;
        app->managers->screen = sm_;
    }
    ~EngineScreen() {
        if (started_)
            sm_->fini();
        delete sm_;
        app_->managers->screen = screen_;
        app_->managers->render = render_;
    }
    EngineScreen(const EngineScreen&) = delete;
    EngineScreen& operator=(const EngineScreen&) = delete;
    int init(const char* options) {
        started_ = true;
        return sm_->init(app_, options);
    }
    hm_screenmgr_t* operator->() const { return sm_; }

  private:
    hm_application_t* app_;
    hm_rendermgr_t* render_;
    hm_screenmgr_t* screen_;
    hm_screenmgr_t* sm_;
    bool started_ = false;
};

void sendMotion(HmfLoop& loop, int x, int y) {
    hm_pointer_event_t p{0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0, 0};
    unsigned char payload[20];
    hm_pointer_event_pack(&p, payload);
    loop.send(nullptr, "hme.motion", HM_POINTER_FORMAT, payload, sizeof payload);
    loop.drain();  // the redraw the motion posted
}

// With "swcursor" the arrow is drawn over the screen at the pointer: each "hme.motion" redraws
// where it was and draws it at the event's place, over the box and then over the background.
TEST(HmScreenRender, SoftwareCursorFollowsThePointer) {
    Recording* rm = manager();
    hm_application_t* app = startModel();
    ASSERT_NE(app, nullptr);
    {
        EngineScreen sm(app, rm);
        ASSERT_EQ(sm.init("swcursor"), 0);
        HmfLoop loop(app);
        loop.send(nullptr, "hme.init");
        ASSERT_EQ(sm->screen_get_current_screen(), g_screen);
        const uint32_t background = 0x101820u, box = 0x2060A0u;
        expectArrowAt(0, 0, background);
        sendMotion(loop, 150, 140);
        expectArrowAt(150, 140, box);
        expectNoArrowAt(0, 0, background);
        expectDisplayGolden("screen_cursor");
        sendMotion(loop, 40, 420);
        expectArrowAt(40, 420, background);
        expectNoArrowAt(150, 140, box);
        loop.stop();
    }
    hm_application_free(app);
}

// A screen of one instance of the layer at (0, 0), registered and made the current one.
hm_screen_t* oneLayerScreen(hm_application_t* app, const char* name, hm_layer_t* l,
                            uint32_t flags = 1) {
    hm_application_add_layer(app, l);
    hm_screen_t* s = hm_screen_create(name, app, flags);
    hm_screen_add_instance(s, hm_layer_instance_create(l, s, 0, 0));
    hm_application_add_screen(app, s);
    if (flags & 1)
        hmf_screen().current = s;
    return s;
}

// A nine-patch button: 24 x 24 content with a two-pixel frame, stretchable in its middle eight
// columns and rows (the guides on the one-pixel border).
std::string writeNinePatch() {
    const int n = 26;
    std::vector<uint32_t> px(n * n, 0);
    for (int y = 1; y < n - 1; ++y) {
        for (int x = 1; x < n - 1; ++x) {
            const bool frame = x < 3 || y < 3 || x > n - 4 || y > n - 4;
            const bool corner = (x == 1 || x == n - 2) && (y == 1 || y == n - 2);
            px[y * n + x] = corner ? 0 : frame ? 0xFFE0E0E0u : (y < 8 ? 0xFF3070B0u : 0xFF205080u);
        }
    }
    for (int i = 9; i <= 16; ++i) {
        px[i] = 0xFF000000u;      // top row: columns 8 to 15 of the content stretch
        px[i * n] = 0xFF000000u;  // left column: rows 8 to 15
    }
    const std::string path = gDir + "/button.9.png";
    EXPECT_TRUE(gfxWritePng(path.c_str(), px.data(), n, n, n));
    return path;
}

hm_screen_t* g_page = nullptr;

int buildPage(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hmf_init_plugins(app, {hme_plugin_poly, hme_plugin_circle});
    hm_layer_t* l = hm_layer_create("P", app);
    hm_layer_set_clearcolor(l, 0xFF181C24);
    const std::string sprite = gDir + "/sprite.png";
    const std::string button = writeNinePatch();
    auto control = [&](const char* name, int x, int y, int w, int h) {
        hm_control_t* c = hmf_control(l, name, x, y, w, h);
        hm_layer_add_control(l, c);
        return c;
    };
    auto frame = [&](hm_control_t* c) { ext(c, "rectangle", {{"color", "0xFF505868"}}); };
    const std::vector<std::pair<const char*, const char*>> font = {
        {"font", kFont}, {"size", "18"}, {"color", "0xFFF0F0F0"}};
    auto text = [&](hm_control_t* c, std::vector<std::pair<const char*, const char*>> args) {
        args.insert(args.end(), font.begin(), font.end());
        ext(c, "text", args);
    };
    hm_control_t* wrapped = control("wrapped", 10, 10, 260, 160);
    frame(wrapped);
    text(wrapped, {{"text", "The quick brown fox jumps over the lazy dog beside the pit lane"},
                   {"wrap", "1"},
                   {"line-height", "150"}});
    hm_control_t* r90 = control("r90", 280, 10, 40, 160);
    frame(r90);
    text(r90, {{"text", "Rotated 90"}, {"rotation", "90"}});
    hm_control_t* r180 = control("r180", 330, 10, 160, 40);
    frame(r180);
    text(r180, {{"text", "Rotated 180"}, {"rotation", "180"}});
    hm_control_t* r270 = control("r270", 500, 10, 40, 160);
    frame(r270);
    text(r270, {{"text", "Rotated 270"}, {"rotation", "270"}});
    hm_control_t* under = control("under", 330, 80, 160, 40);
    frame(under);
    text(under, {{"text", "Lap 1:42.7"}, {"underline", "1"}, {"cursor", "1"}});
    hm_control_t* aspect = control("aspect", 560, 10, 140, 120);
    frame(aspect);
    ext(aspect, "image", {{"name", sprite.c_str()}, {"scale", "1"}, {"aspect", "1"}});
    hm_control_t* tiled = control("tiled", 710, 10, 150, 120);
    frame(tiled);
    ext(tiled, "image", {{"name", sprite.c_str()}, {"tile", "1"}});
    const int sizes[3][4] = {{10, 190, 60, 40}, {90, 190, 140, 60}, {250, 190, 220, 110}};
    for (const auto& b : sizes) {
        hm_control_t* c = control("button", b[0], b[1], b[2], b[3]);
        ext(c, "image", {{"name", button.c_str()}, {"scale", "1"}});
    }
    // The shapes, each in a frame of its own.
    const struct {
        const char* name;
        int at[4];  // x, y, w, h
        const char* kind;
        std::vector<std::pair<const char*, const char*>> args;
    } shapes[] = {
        {"polygon",
         {10, 330, 130, 130},
         "poly",
         {{"style", "fill"}, {"points", "10:10 120:40 60:120 40:60 "}, {"color", "0xFFE06040"}}},
        {"loop",
         {150, 330, 130, 130},
         "poly",
         {{"style", "loop"},
          {"points", "10:10 120:10 120:120 10:120 60:60 "},
          {"linewidth", "3"},
          {"color", "0xFF60E080"}}},
        {"dashed",
         {290, 330, 150, 130},
         "path",
         {{"style", "dash"},
          {"points", "10:10 130:10 130:120 "},
          {"dash", "25,10"},
          {"linewidth", "3"},
          {"color", "0xFFF0D040"}}},
        {"wedge",
         {450, 330, 130, 130},
         "circle",
         {{"type", "fill"}, {"start", "350"}, {"end", "10"}, {"color", "0xFF40A0F0"}}},
        {"ring",
         {590, 330, 130, 130},
         "circle",
         {{"type", "outline"},
          {"start", "0"},
          {"end", "360"},
          {"linewidth", "20"},
          {"color", "0xFFC060E0"}}},
        {"ellipse",
         {730, 340, 130, 80},
         "circle",
         {{"type", "fill"}, {"start", "0"}, {"end", "360"}, {"color", "0xFF80C0C0"}}},
    };
    for (const auto& sh : shapes) {
        hm_control_t* c = control(sh.name, sh.at[0], sh.at[1], sh.at[2], sh.at[3]);
        frame(c);
        ext(c, sh.kind, sh.args);
    }
    g_page = oneLayerScreen(app, "Page", l);
    return 0;
}

// A red control in a layer of alpha 128 over a blue one shows half of each, beside it the blue
// alone; the display's render manager cannot blend a layer, so the layer is composed off-screen.
// A fade through the instance's "grd_alpha" to 64 redraws it at a quarter.
hm_layer_instance_t* g_top = nullptr;

int buildTranslucent(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* base = hm_layer_create("Base", app);
    hm_layer_t* top = hm_layer_create("Top", app);
    hm_layer_set_clearcolor(base, 0xFF0000FF);
    hm_control_t* red = hmf_control(top, "red", 100, 100, 300, 200);
    ext(red, "fill", {{"color", "0xFFFF0000"}});
    hm_layer_add_control(top, red);
    hm_application_add_layer(app, base);
    hm_application_add_layer(app, top);
    g_screen = hm_screen_create("S", app, 1);
    hm_layer_instance_t* lb = hm_layer_instance_create(base, g_screen, 0, 0);
    g_top = hm_layer_instance_create(top, g_screen, 1, 0);
    hm_layer_instance_set_pos(g_top, 50, 20);
    g_top->alpha = g_top->requested_alpha = 128;
    hm_screen_add_instance(g_screen, lb);
    hm_screen_add_instance(g_screen, g_top);
    hm_application_add_screen(app, g_screen);
    hmf_screen().current = g_screen;
    return 0;
}

TEST(HmScreenRender, TranslucentLayerBlendsOverTheOnesBeneath) {
    Recording* rm = manager();
    hm_application_t* app = hmf_create(buildTranslucent);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_screen), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 2), 1);
    auto at = [](int x, int y) {
        return scrndrvFramebuffer()[static_cast<size_t>(y) * SCRN_PITCH + x] & 0xFFFFFFu;
    };
    auto near = [](uint32_t got, uint32_t want) {
        for (int sh = 0; sh < 24; sh += 8) {
            const int d =
                static_cast<int>((got >> sh) & 0xFF) - static_cast<int>((want >> sh) & 0xFF);
            if (d < -2 || d > 2)
                return false;
        }
        return true;
    };
    EXPECT_PRED2(near, at(200, 200), 0x80007Fu) << "half red, half blue";
    EXPECT_EQ(at(20, 20), 0x0000FFu) << "beside the control: the blue beneath";
    EXPECT_EQ(at(500, 200), 0x0000FFu);
    expectDisplayGolden("screen_layer_alpha");
    hmf_screen().damage.clear();
    ASSERT_EQ(hm_dmgr_set_object_attr_int(app->managers->data, g_top, "grd_alpha", 64), 0);
    // The pass takes the damage the screen manager collected (the instance's area).
    hm_layer_instance_check_dirty(g_top);
    const std::vector<hm_rect_t> damage = hmf_screen().damage;
    ASSERT_FALSE(damage.empty());
    ASSERT_EQ(hm_screen_render_frame(rm, g_screen, 0, damage.data(),
                                     static_cast<uint32_t>(damage.size())),
              1);
    EXPECT_PRED2(near, at(200, 200), 0x4000BFu) << "a quarter red";
    EXPECT_EQ(at(20, 20), 0x0000FFu);
    expectDisplayGolden("screen_layer_fade");
    hm_screen_detach(rm, g_screen);
    hm_application_free(app);
}

TEST(HmScreenRender, PageOfBuiltInAndShapeExtensions) {
    Recording* rm = manager();
    hm_application_t* app = hmf_create(buildPage);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_page), 0);
    ASSERT_EQ(hm_screen_render_frame(rm, g_page, 2), 1);
    expectDisplayGolden("builtins_page");
    hm_screen_detach(rm, g_page);
    hm_application_free(app);
}

// Texts that could stall the layout: wrapping where not even one glyph fits (upright and turned,
// where the height limit does not end it) and a 40 KB text end after one line per character and
// one measured line.
hm_screen_t* g_narrow = nullptr;
std::string g_long;

int buildNarrow(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* l = hm_layer_create("N", app);
    g_long.assign(40 * 1024, 'W');
    const char* rotations[] = {"0", "90"};
    int x = 10;
    for (const char* rot : rotations) {
        hm_control_t* c = hmf_control(l, "narrow", x, 10, 3, 300);
        ext(c, "text",
            {{"text", "abc def"},
             {"font", kFont},
             {"size", "20"},
             {"wrap", "1"},
             {"rotation", rot}});
        hm_layer_add_control(l, c);
        x += 20;
    }
    hm_control_t* longText = hmf_control(l, "long", 100, 10, 700, 40);
    ext(longText, "text", {{"text", g_long.c_str()}, {"font", kFont}, {"size", "20"}});
    hm_layer_add_control(l, longText);
    g_narrow = oneLayerScreen(app, "Narrow", l);
    return 0;
}

TEST(HmScreenRender, TextLayoutAlwaysMovesOn) {
    Recording* rm = manager();
    hm_application_t* app = hmf_create(buildNarrow);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_narrow), 0);
    EXPECT_EQ(hm_screen_render_frame(rm, g_narrow, 2), 1);
    hm_screen_detach(rm, g_narrow);
    hm_application_free(app);
}

// One frame of a fade composed as the screen manager composes it: each screen is drawn whole into
// its own surface, and the new picture is blended over the old one. Where two shapes of the
// target overlap, only the upper one blends with the old screen (drawn straight onto the screen
// at the fade's alpha, the lower shape would show through the upper one).
hm_screen_t *g_old = nullptr, *g_new = nullptr;

int buildOverlap(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* o = hm_layer_create("O", app);
    hm_layer_t* n = hm_layer_create("N", app);
    hm_layer_set_clearcolor(o, 0xFF202040);
    hm_layer_set_clearcolor(n, 0xFF402020);
    hm_control_t* wide = hmf_control(o, "wide", 100, 100, 500, 240);
    ext(wide, "fill", {{"color", "0xFF40C040"}});
    hm_layer_add_control(o, wide);
    hm_control_t* box = hmf_control(n, "box", 300, 150, 300, 200);
    ext(box, "fill", {{"color", "0xFF2060F0"}});
    hm_layer_add_control(n, box);
    hm_control_t* disc = hmf_control(n, "disc", 450, 200, 200, 200);
    ext(disc, "circle",
        {{"type", "fill"}, {"start", "0"}, {"end", "360"}, {"color", "0xFFF0C040"}});
    hm_layer_add_control(n, disc);
    hmf_init_plugins(app, {hme_plugin_poly, hme_plugin_circle});
    g_old = oneLayerScreen(app, "Old", o);
    g_new = oneLayerScreen(app, "New", n, 0);
    return 0;
}

TEST(HmScreenRender, FadeFrameBlendsTheComposedTarget) {
    Recording* rm = manager();
    hm_application_t* app = hmf_create(buildOverlap);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(hm_screen_attach(rm, g_old), 0);
    ASSERT_EQ(hm_screen_attach(rm, g_new), 0);
    hm_surface_t* before = rm->surface_create(HM_FORMAT_ARGB8888, 867, 480, 0, 0);
    hm_surface_t* after = rm->surface_create(HM_FORMAT_ARGB8888, 867, 480, 0, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    rm->display_start();
    ASSERT_EQ(hm_screen_flatten(rm, g_old, before, 0, 0, true), 0);
    ASSERT_EQ(hm_screen_flatten(rm, g_new, after, 0, 0, true), 0);
    rm->set_alpha(255);
    rm->draw_blit(before, nullptr, nullptr, nullptr);
    rm->set_alpha(128);
    rm->draw_blit(after, nullptr, nullptr, nullptr);
    rm->set_alpha(255);
    rm->display_update();
    // Inside the disc over the box and over the old screen's green: the disc's yellow and the
    // green alone, half and half; the box's blue has no part in it.
    auto mix = [](uint32_t a, uint32_t b, int shift) {
        return static_cast<int>((((a >> shift) & 0xFF) * 127 + ((b >> shift) & 0xFF) * 128) / 255);
    };
    const uint32_t got = scrndrvFramebuffer()[static_cast<size_t>(300) * SCRN_PITCH + 550];
    for (int shift : {0, 8, 16})
        EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF), mix(0xFF40C040, 0xFFF0C040, shift), 1)
            << shift;
    expectDisplayGolden("fade_frame_composed");
    rm->surface_free(before);
    rm->surface_free(after);
    hm_screen_detach(rm, g_old);
    hm_screen_detach(rm, g_new);
    hm_application_free(app);
}

// A cross-fade through the display's render manager on the engine loop: each frame is kept as a
// PNG in the test output (fade_NN.png), the number of frames equals "grd.transition.frames",
// and the sequence ends on the target screen, drawn as it is drawn on its own.
class FadeRecorder : public Recording {
  public:
    int display_update() override {
        const int r = Recording::display_update();
        char name[64];
        snprintf(name, sizeof name, "/tests/display/fade_%02d.png", updates++);
        gfxWritePng((std::string(DL_BINARY_DIR) + name).c_str(), scrndrvFramebuffer(), SCRN_W,
                    SCRN_H, SCRN_PITCH);
        probe.push_back(scrndrvFramebuffer()[static_cast<size_t>(250) * SCRN_PITCH + 550]);
        return r;
    }
    int updates = 0;
    std::vector<uint32_t> probe;  // inside the target's disc, on the old screen's background
};

hm_screen_t *g_from = nullptr, *g_to = nullptr;

int buildFade(hm_application_t* app) {
    hm_application_set_attributes(app, 867, 480, 0);
    hm_layer_t* a = hm_layer_create("A", app);
    hm_layer_t* b = hm_layer_create("B", app);
    hm_layer_set_clearcolor(a, 0xFF202040);
    hm_layer_set_clearcolor(b, 0xFF402020);
    hm_control_t* ca = hmf_control(a, "ca", 100, 100, 300, 200);
    ext(ca, "fill", {{"color", "0xFF40C040"}});
    hm_layer_add_control(a, ca);
    hm_control_t* cb = hmf_control(b, "cb", 400, 150, 300, 200);
    ext(cb, "circle", {{"type", "fill"}, {"start", "0"}, {"end", "360"}, {"color", "0xFFF0C040"}});
    hm_layer_add_control(b, cb);
    hmf_init_plugins(app, {hme_plugin_poly, hme_plugin_circle});
    g_from = oneLayerScreen(app, "From", a);
    g_to = oneLayerScreen(app, "To", b, 0);
    return 0;
}

TEST(HmScreenRender, FadeEndsOnTheTargetScreen) {
    static FadeRecorder* rm = [] {
        auto* r = new FadeRecorder;
        EXPECT_EQ(r->init(nullptr, nullptr), 0);
        EXPECT_EQ(r->display_init(867, 480, 0, 0), 0);
        return r;
    }();
    hm_application_t* app = hmf_create(buildFade);
    ASSERT_NE(app, nullptr);
    {
        EngineScreen sm(app, rm);
        ASSERT_EQ(sm.init(""), 0);
        HmfLoop loop(app);
        for (int i = 0; i < 3; ++i)
            loop.drain();
        ASSERT_EQ(sm->screen_get_current_screen(), g_from);
        rm->updates = 0;
        rm->probe.clear();
        hm_arg_map* args = hm_arg_map_create(4);
        hm_arg_map_set(args, "screen", strdup("To"));
        hm_arg_map_set(args, "duration", strdup("300"));
        hm_arg_map_set(args, "fps", strdup("30"));
        struct call {
            hm_application_t* app;
            hm_arg_map* args;
        } c{app, args};
        app->managers->io->trigger_callback(
            [](hm_iomgr_t*, void* d) {
                auto* c = static_cast<call*>(d);
                hm_action_context_t ctx{c->app,  nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr};
                c->app->managers->action->invoke(&ctx, "hma.screen.fade", c->args);
            },
            &c);
        for (int i = 0; i < 100 && sm->screen_get_current_screen() != g_to; ++i)
            taskDelay(20);
        taskDelay(100);
        for (int i = 0; i < 3; ++i)
            loop.drain();
        hm_arg_map_destroy(args, hm_arg_map_cb_free, nullptr);
        ASSERT_EQ(sm->screen_get_current_screen(), g_to);
        auto* frames =
            static_cast<int32_t*>(app->managers->data->get_data("grd.transition.frames", nullptr));
        ASSERT_NE(frames, nullptr);
        // The fade frames and the target's own frame; at most 8 frames fit 300 ms at 30 fps.
        EXPECT_GE(*frames, 1);
        EXPECT_LE(*frames, 8);
        EXPECT_EQ(rm->updates, *frames + 1);
        // The fade frames go from the old background towards the disc's colour, red rising.
        ASSERT_EQ(rm->probe.size(), static_cast<size_t>(*frames + 1));
        EXPECT_EQ(rm->probe.back(), 0xFFF0C040u);
        uint32_t red = 0x20;
        for (int i = 0; i < *frames; ++i) {
            const uint32_t r = (rm->probe[i] >> 16) & 0xFF;
            EXPECT_GT(r, red) << "frame " << i;
            EXPECT_LT(r, 0xF0u) << "frame " << i;
            red = r;
        }
        // The last frame is the target as drawn on its own.
        std::vector<uint32_t> last(scrndrvFramebuffer(),
                                   scrndrvFramebuffer() + SCRN_PITCH * SCRN_H);
        ASSERT_EQ(hm_screen_render_frame(rm, g_to, HM_RENDER_ALL), 1);
        EXPECT_TRUE(std::equal(last.begin(), last.end(), scrndrvFramebuffer()));
        loop.stop();
    }
    hm_application_free(app);
}

}  // namespace
