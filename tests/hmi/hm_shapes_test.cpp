// The poly, path and circle render extensions: the points and dash grammars, dashes that go on
// around corners, and what the extensions hand to the render manager (a recording double that
// also checks that every path it made is given back once).
#include "hmi/model/hm_shapes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// Results are flat lists of x, y pairs, so two floats make one point. In the wrapping row 40000
// comes out as 40000 - 65536 = -25536. Text without any separator yields an empty list, while a
// separator with unreadable text around it still yields points at zero.
TEST(HmShapes, PointsText) {
    const struct {
        const char* text;
        std::vector<float> points;
    } cases[] = {
        {"10:20 30:40 30:40 50:60 ", {10, 20, 30, 40, 50, 60}},  // the repeat is dropped
        {"0:0,10:10", {0, 0, 10, 10, 0, 0}},                     // three separators
        {"-5:7 ", {-5, 7}},
        {"0:0 100:0 100:50 ", {0, 0, 100, 0, 100, 50}},
        {"  \t3:  4 ", {3, 4}},
        {"no separators", {}},
        {"", {}},
        {"40000:1 ", {-25536, 1}},   // 16-bit accumulation wraps
        {"5:", {5, 0}},              // the end of the text stops the parse
        {"x:1 2:3 ", {0, 0, 0, 0}},  // nothing readable: unfilled points stay (0, 0)
    };
    // The source text goes into the failure message because all rows share this one check.
    for (const auto& c : cases) {
        EXPECT_EQ(hm_poly_parse_points(c.text), c.points) << c.text;
    }
}

// The commas decide how many entries come back: "10,,5" has two, so three entries result, the 5
// moves up into the second place and the last stays 0. A lone number and a null pointer both give
// an empty list, which the dashed render test below sees drawn as a solid line.
TEST(HmShapes, DashText) {
    EXPECT_EQ(hm_poly_parse_dash("10,5"), (std::vector<float>{10, 5}));
    EXPECT_EQ(hm_poly_parse_dash("10,,5"), (std::vector<float>{10, 5, 0}));
    EXPECT_EQ(hm_poly_parse_dash("2.5,1,4"), (std::vector<float>{2.5f, 1, 4}));
    EXPECT_TRUE(hm_poly_parse_dash("10").empty());
    EXPECT_TRUE(hm_poly_parse_dash(nullptr).empty());
}

// Each dash is four floats, start point then end point. With 10 drawn and 5 skipped the pattern
// repeats every 15 pixels, so a 40-pixel line holds 0-10, 15-25 and 30-40. A dash that meets a
// corner is split in two straight segments, and its unused length carries over to the next edge.
TEST(HmShapes, DashesGoOnAroundCorners) {
    EXPECT_EQ(hm_poly_dash_segments({0, 0, 40, 0}, {10, 5}),
              (std::vector<float>{0, 0, 10, 0, 15, 0, 25, 0, 30, 0, 40, 0}));
    // 0-10 drawn, 10-15 gap, 15-20 drawn up to the corner, then 5 more after it.
    EXPECT_EQ(hm_poly_dash_segments({0, 0, 20, 0, 20, 20}, {10, 5}),
              (std::vector<float>{0, 0, 10, 0, 15, 0, 20, 0, 20, 0, 20, 5, 20, 10, 20, 20}));
    // Patterns that never use the line up cut nothing instead of looping for ever.
    EXPECT_TRUE(hm_poly_dash_segments({0, 0, 40, 0}, {0, 0}).empty());
    EXPECT_TRUE(hm_poly_dash_segments({0, 0, 40, 0}, {5, -5}).empty());
    // A positive sum is not enough: 10, 0 and 5 add up to 15 and still give no segments.
    EXPECT_TRUE(hm_poly_dash_segments({0, 0, 40, 0}, {10, 0, 5}).empty());
    EXPECT_TRUE(hm_poly_dash_segments({0, 0, 40, 0}, {}).empty());
}

// Deriving from the engine's path type lets the recorder hand this out through the interface and
// cast it back later. The points are a copy, so they can be compared after the caller's array is
// gone.
struct RecPath : hm_path_t {
    int kind;
    uint32_t flags;
    std::vector<float> points;
};

// Stands in for the render manager and stores each call's arguments. The live count rises with
// each path made and falls with each one freed, so it ends at zero only if the two balance. The
// list of made paths keeps its entries after a free, so after that only its size may be used.
class Recorder : public hm_rendermgr_t {
  public:
    int init(hm_application_t*, const char*) override { return 0; }
    void fini() override {}
    hm_path_t* path_create(int kind, const float* p, uint32_t n, uint32_t flags) override {
        ++live;
        // The count is in points, hence twice as many floats. A null pointer with count 0, as the
        // circle call below passes, copies nothing.
        made.push_back(new RecPath{{}, kind, flags, std::vector<float>(p, p + 2 * n)});
        return made.back();
    }
    int path_free(hm_path_t* p) override {
        // A null path is accepted and leaves the live count alone. The delete goes through the
        // derived type, so the point vector is released too.
        if (p) {
            --live;
            delete static_cast<RecPath*>(p);
        }
        return 0;
    }
    int draw_path(hm_path_t* p, uint32_t colour, uint32_t colour2) override {
        const auto* r = static_cast<RecPath*>(p);
        // Points and translation are copied at the time of the call, so the record survives both
        // the path and a later translation change.
        drawn.push_back({r->kind, r->flags, colour, colour2, r->points, tx, ty});
        return 0;
    }
    int draw_circle(uint8_t alpha, int iw, int ih, const hm_rect_t* rect, uint32_t colour,
                    uint32_t flags, float a0, float a1, uint32_t lw, hm_path_t** cache) override {
        circles.push_back({alpha, iw, ih, *rect, colour, flags, a0, a1, lw});
        // Only unequal sides with an empty cache slot make a path; 40 by 40 makes none. The path
        // then belongs to the caller, who must give it back through path_free.
        if (!*cache && iw != ih)
            *cache = path_create(2, nullptr, 0, 0);
        return 0;
    }
    void set_translation(int x, int y) override {
        tx = x;
        ty = y;
    }
    void get_translation(int* x, int* y) const override {
        *x = tx;
        *y = ty;
    }
    // There is one clip, not a stack: a new one replaces the last. Code that narrows the clip must
    // read the old one first and set it again afterwards.
    void add_clip(const hm_rect_t* r) override {
        clip = *r;
        clipped = true;
    }
    void remove_clip() override { clipped = false; }
    int get_clip(hm_rect_t* out) const override {
        *out = clip;
        // 0 means a clip is in force, 1 means none; the rectangle is written either way.
        return clipped ? 0 : 1;
    }
    struct draw {
        int kind;
        uint32_t flags, colour, colour2;
        std::vector<float> points;
        int tx, ty;
    };
    struct circle {
        uint8_t alpha;
        int iw, ih;
        hm_rect_t rect;
        uint32_t colour, flags;
        float a0, a1;
        uint32_t lw;
    };
    std::vector<RecPath*> made;
    std::vector<draw> drawn;
    std::vector<circle> circles;
    int live = 0, tx = 0, ty = 0;
    hm_rect_t clip{};
    bool clipped = false;
};

// Set anew by build for each test's application, so that the fixture can reach the layer.
hm_layer_t* g_layer = nullptr;

int build(hm_application_t* app) {
    hm_application_set_attributes(app, 400, 300, 0);
    g_layer = hm_layer_create("L", app);
    hm_application_add_layer(app, g_layer);
    return 0;
}

class HmShapesRender : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = hmf_create(build);
        ASSERT_NE(app_, nullptr);
        // The recorder is a member of the fixture, so the application's own manager is kept here
        // and put back before the application is freed. The swap comes before the plugins are
        // initialised and before anything is rendered.
        own_ = app_->managers->render;
        app_->managers->render = &rec_;
        for (auto entry : {hme_plugin_poly, hme_plugin_circle}) {
            hm_plugin_t d{};
            ASSERT_EQ(entry(&d), 0);
            EXPECT_EQ(d.version[0], 5);
            ASSERT_EQ(d.init(app_, "", d.user_data), 0);
            free(d.name);
        }
        c_ = hmf_control(g_layer, "C", 50, 60, 100, 80);
        hm_layer_add_control(g_layer, c_);
    }
    void TearDown() override {
        // Freed while the recorder is still installed, because the cached paths must go back to
        // the manager that made them for the count below to hold.
        hm_control_free_renderexts(c_);
        EXPECT_EQ(rec_.live, 0);  // every path made was freed once
        app_->managers->render = own_;
        hm_application_free(app_);
    }
    // Attaches the extension to the control. Those still attached to it at the end are freed in
    // TearDown; a test that removes one must free it itself.
    hm_renderext_t* add(const char* name,
                        const std::vector<std::pair<const char*, const char*>>& kv) {
        hm_arg_map* m = hm_arg_map_create(8);
        for (const auto& [k, v] : kv)
            hm_arg_map_set(m, k, strdup(v));
        hm_renderext_t* r = hm_renderext_create(c_, name, m);
        hm_control_add_renderext(c_, r);
        return r;
    }
    void render() { hm_control_render(&rec_, 0, c_, nullptr); }
    hm_application_t* app_ = nullptr;
    hm_rendermgr_t* own_ = nullptr;
    hm_control_t* c_ = nullptr;
    Recorder rec_;
};

TEST_F(HmShapesRender, PolyStylesAndTheirPaths) {
    const struct {
        const char* name;
        const char* style;
        int kind;
        uint32_t flags;
    } cases[] = {{"poly", "line", 0, 1},
                 {"path", "loop", 1, 1},
                 {"poly", "fill", 2, 3},
                 {"path", "filloutline", 2, 7}};
    for (const auto& t : cases) {
        rec_.drawn.clear();
        hm_renderext_t* r = add(t.name, {{"style", t.style},
                                         {"points", "0:0 20:0 20:10 "},
                                         {"color", "0xFF00FF00"},
                                         {"outlinecolor", "0xFFFFFFFF"},
                                         {"x", "5"},
                                         {"y", "6"}});
        render();
        render();  // the path is made once and kept
        ASSERT_EQ(rec_.drawn.size(), 2u) << t.style;
        EXPECT_EQ(rec_.drawn[0].kind, t.kind) << t.style;
        EXPECT_EQ(rec_.drawn[0].flags, t.flags) << t.style;
        EXPECT_EQ(rec_.drawn[0].colour2, 0xFFFFFFFFu);
        EXPECT_EQ(rec_.drawn[0].points, (std::vector<float>{0, 0, 20, 0, 20, 10}));
        // 50 + 5 across and 60 + 6 down.
        EXPECT_EQ(rec_.drawn[0].tx, 55);  // control + instance offset
        EXPECT_EQ(rec_.drawn[0].ty, 66);
        EXPECT_EQ(rec_.tx, 0);  // translation and clip restored
        EXPECT_FALSE(rec_.clipped);
        EXPECT_EQ(r->changes, 0u);
        hm_control_remove_renderext(c_, r);
        hm_renderext_free(r);
    }
    // Eight renders over four styles, yet one path for each.
    EXPECT_EQ(rec_.made.size(), 4u);
}

// The shape covers 30 by 30 pixels from (50, 60). The first clip starts at (300, 200) and misses
// it; the second starts at (60, 70) and cuts through it.
TEST_F(HmShapesRender, PolyOutsideTheClipDrawsNothing) {
    add("poly", {{"points", "0:0 20:20 "}, {"width", "30"}, {"height", "30"}});
    const hm_rect_t away{300, 200, 350, 250};
    rec_.add_clip(&away);
    render();
    EXPECT_TRUE(rec_.drawn.empty());
    const hm_rect_t part{60, 70, 300, 200};
    rec_.add_clip(&part);
    render();
    ASSERT_EQ(rec_.drawn.size(), 1u);
    EXPECT_EQ(rec_.clip.x1, 60);  // restored to the clip in force before
    EXPECT_EQ(rec_.clip.x2, 300);
}

TEST_F(HmShapesRender, DashedPolyRebuildsOnNewDashOrPoints) {
    hm_renderext_t* r = add("poly", {{"style", "dash"}, {"points", "0:0 40:0 "}, {"dash", "10,5"}});
    render();
    ASSERT_EQ(rec_.drawn.size(), 3u);
    EXPECT_EQ(rec_.drawn[1].points, (std::vector<float>{15, 0, 25, 0}));
    EXPECT_EQ(rec_.drawn[2].kind, 0);
    EXPECT_EQ(rec_.drawn[2].flags, 1u);
    // The count is taken rather than assumed: whatever the first build needed, a rebuild must need
    // again, hence twice this number below.
    const size_t made = rec_.made.size();
    render();
    EXPECT_EQ(rec_.made.size(), made);                    // the segments are kept
    r->handler->parse(18, const_cast<char*>("10,5"), r);  // the same text again rebuilds
    rec_.drawn.clear();
    render();
    EXPECT_EQ(rec_.made.size(), 2 * made);
    EXPECT_EQ(rec_.drawn.size(), 3u);
    // Patterns that never advance are refused: the line is drawn solid instead of hanging.
    for (const char* dash : {"0,0", "5,-5", "10"}) {
        r->handler->parse(18, const_cast<char*>(dash), r);
        rec_.drawn.clear();
        render();
        ASSERT_EQ(rec_.drawn.size(), 1u) << dash;
        EXPECT_EQ(rec_.drawn[0].points, (std::vector<float>{0, 0, 40, 0})) << dash;
    }
}

// Copy and original are freed separately, the copy here and the original in TearDown. Shared paths
// would be given back twice and the live count would miss zero.
TEST_F(HmShapesRender, DuplicatedPolyOwnsItsCopies) {
    add("poly", {{"style", "dash"}, {"points", "0:0 40:0 "}, {"dash", "10,5"}});
    render();
    hm_control_t* d = hmf_control(g_layer, "D", 0, 0, 100, 100);
    hm_layer_add_control(g_layer, d);
    hm_control_duplicate_renderext(c_, d);
    rec_.drawn.clear();
    hm_control_render(&rec_, 0, d, nullptr);
    EXPECT_EQ(rec_.drawn.size(), 3u);
    hm_control_free_renderexts(d);
}

// The angles arrive in ascending order: 350 to 10 becomes 10 to 350, and -400 to -380 is moved up
// by 360 to -40 to -20. A sweep of 720 is cut to 360, and equal angles draw nothing.
TEST_F(HmShapesRender, CircleAnglesAndLineWidth) {
    const struct {
        const char* start;
        const char* end;
        float a0, a1;
        bool drawn;
    } cases[] = {{"0", "0", 0, 0, false},
                 {"350", "10", 10, 350, true},
                 {"0", "720", -360, 0, true},
                 {"-400", "-380", -40, -20, true},
                 {"30", "90", 30, 90, true}};
    for (const auto& t : cases) {
        rec_.circles.clear();
        hm_renderext_t* r = add("circle", {{"type", "outline"},
                                           {"start", t.start},
                                           {"end", t.end},
                                           {"width", "40"},
                                           {"height", "40"},
                                           {"linewidth", "50"},
                                           {"halign", "2"}});
        render();
        ASSERT_EQ(rec_.circles.size(), t.drawn ? 1u : 0u) << t.start << " " << t.end;
        if (t.drawn) {
            const auto& c = rec_.circles[0];
            EXPECT_FLOAT_EQ(c.a0, t.a0);
            EXPECT_FLOAT_EQ(c.a1, t.a1);
            // Half of 40 is 20, so the requested 50 is cut down.
            EXPECT_EQ(c.lw, 20u);  // at most half the size
            EXPECT_EQ(c.flags, 4u);
            // (100 - 40) / 2 = 30 pixels are left on each side. The right edge is inclusive, hence
            // 39 and not 40.
            EXPECT_EQ(c.rect.x1, 50 + 30);  // centred in the 100-pixel control
            EXPECT_EQ(c.rect.x2, 50 + 30 + 39);
            EXPECT_EQ(c.rect.y1, 60);
        }
        hm_control_remove_renderext(c_, r);
        hm_renderext_free(r);
    }
    rec_.circles.clear();
    add("circle", {{"type", "fill"}, {"start", "0"}, {"end", "360"}});
    render();
    ASSERT_EQ(rec_.circles.size(), 1u);
    EXPECT_EQ(rec_.circles[0].lw, 1u);  // line width 0 draws one pixel
    EXPECT_EQ(rec_.circles[0].iw, -1);  // follows the control
    // Inclusive edges of the whole control: 50 + 100 - 1 and 60 + 80 - 1.
    EXPECT_EQ(rec_.circles[0].rect.x2, 149);
    EXPECT_EQ(rec_.circles[0].rect.y2, 139);
}

TEST_F(HmShapesRender, EllipseCacheGoesWithAChange) {
    // Only the width is given, so the two sides differ and the recorder makes a path.
    hm_renderext_t* r =
        add("circle", {{"type", "fill"}, {"start", "0"}, {"end", "360"}, {"width", "60"}});
    render();
    render();
    EXPECT_EQ(rec_.made.size(), 1u);  // the ellipse's path is kept
    float end = 180;
    r->handler->parse(14, &end, r);
    // The cached path is given back during the parse itself, before the next render makes its
    // replacement.
    EXPECT_EQ(rec_.live, 0);
    render();
    EXPECT_EQ(rec_.made.size(), 2u);
}

}  // namespace
