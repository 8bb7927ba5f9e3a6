// Render extensions on controls: the common arguments, lazy binding to a handler registered
// later, literal and data-bound arguments, duplication and removal, and render attributes.
#include "hmi/model/hm_renderext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// The handler callbacks get no user pointer, so they log here; SetUp clears it to keep one test's
// calls out of the next.
std::vector<std::string> g_calls;

void probe_render(hm_rendermgr_t*, hm_control_t* c, hm_renderext_t* r) {
    g_calls.push_back(std::string("render ") + c->name + " " + std::to_string(r->color));
}
void probe_realize(hm_rendermgr_t*, hm_control_t* c, hm_renderext_t*) {
    g_calls.push_back(std::string("realize ") + c->name);
}

// The row of zero and nulls ends the table after the common arguments.
const hm_arg_desc_t kProbeArgs[] = {HM_REXT_COMMON_ARGS, {0, nullptr, nullptr}};
// Uses the common parser, so an argument such as color lands in the extension's own field, where
// probe_render reads it. At namespace scope it outlives each application that registers it.
const hm_renderext_handler_t kProbe = {
    "probe", 0,       kProbeArgs, hm_renderext_common_parse, probe_render, probe_realize, nullptr,
    nullptr, nullptr, nullptr,    {nullptr, nullptr}};

// Set by build while hmf_create runs, and usable only until that application is freed.
hm_layer_t* g_layer = nullptr;

int build(hm_application_t* app) {
    hm_application_set_attributes(app, 200, 100, 0);
    g_layer = hm_layer_create("L", app);
    hm_application_add_layer(app, g_layer);
    return 0;
}

// Values are heap copies, so the map does not point at the caller's value strings; the keys are
// passed as they are.
hm_arg_map* args(const std::vector<std::pair<const char*, const char*>>& kv) {
    hm_arg_map* m = hm_arg_map_create(4);
    for (const auto& [k, v] : kv) {
        hm_arg_map_set(m, k, strdup(v));
    }
    return m;
}

// Each test gets a new application with control C at (10, 10), 50 by 20, which therefore covers
// columns 10..59 and rows 10..29.
class HmRenderext : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls.clear();
        app_ = hmf_create(build);
        ASSERT_NE(app_, nullptr);
        c_ = hmf_control(g_layer, "C", 10, 10, 50, 20);
        hm_layer_add_control(g_layer, c_);
    }
    void TearDown() override { hm_application_free(app_); }
    hm_application_t* app_ = nullptr;
    hm_control_t* c_ = nullptr;
};

// The parser receives only an address, so the type must suit the index: a float here for rotation
// (7), an unsigned in setu for alpha (9).
void set(hm_renderext_t* r, uint32_t index, float f) {
    hm_renderext_common_parse(index, &f, r);
}
void setu(hm_renderext_t* r, uint32_t index, uint32_t u) {
    hm_renderext_common_parse(index, &u, r);
}

TEST_F(HmRenderext, CommonArgumentsCountOnlyRealChanges) {
    hm_renderext_t* r = hm_renderext_create(c_, "fill", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->changes, 1u);
    EXPECT_EQ(r->alpha, 255u);
    EXPECT_EQ(r->width, HM_REXT_FOLLOW);
    // Creation itself counts as one change; clearing it leaves just the rotations to count.
    r->changes = 0;
    // The order matters, since a change is counted against the value stored before. Note that -360
    // is kept as 360 while 720 becomes 0.
    const struct {
        float in, stored;
    } rotations[] = {{-90, 270}, {-360, 360}, {720, 0}, {30, 30}, {390, 30}};
    for (const auto& t : rotations) {
        set(r, 7, t.in);
        EXPECT_FLOAT_EQ(r->rotation, t.stored) << t.in;
    }
    EXPECT_EQ(r->changes, 4u);  // 390 gives the 30 already stored
    setu(r, 9, 128);
    EXPECT_EQ(r->flags & HM_REXT_TRANSLUCENT, HM_REXT_TRANSLUCENT);
    setu(r, 9, 255);
    EXPECT_EQ(r->flags & HM_REXT_TRANSLUCENT, 0u);
    // No centre is already the state of a new extension, so setting it again must not count.
    const uint32_t before = r->changes;
    set(r, 10, HM_REXT_NO_CENTRE);
    EXPECT_EQ(r->changes, before);
    // This extension was never added to the control, so the test frees it itself.
    hm_renderext_free(r);
    EXPECT_EQ(hm_renderext_create(c_, nullptr, nullptr), nullptr);
}

TEST_F(HmRenderext, AlignmentCodes) {
    // Code 2 centres: 5 + (30 - 10) / 2 = 15. Code 3 aligns to the far edge: 5 + 30 - 10 = 25. The
    // unknown code 7 leaves the position at 5.
    EXPECT_EQ(hm_renderext_calc_halign(2, 5, 10, 30), 15);
    EXPECT_EQ(hm_renderext_calc_valign(3, 5, 10, 30), 25);
    EXPECT_EQ(hm_renderext_calc_valign(7, 5, 10, 30), 5);
    // Content one wider than its space gives -1 shifted right by one, which stays -1; a division
    // would give 0.
    EXPECT_EQ(hm_renderext_calc_halign(2, 0, 11, 10), -1);  // arithmetic shift
    EXPECT_FLOAT_EQ(hm_renderext_calc_halign_f(2, 0, 11, 10), -0.5f);
}

TEST_F(HmRenderext, UnknownHandlerIsSkippedUntilRegistered) {
    hm_renderext_t* r = hm_renderext_create(c_, "probe", args({{"color", "7"}}));
    hm_control_add_renderext(c_, r);
    hm_rendermgr_t* rm = app_->managers->render;
    // The control becomes realized although its extension has no handler yet.
    hm_control_realize(rm, c_);
    hm_control_render(rm, 0, c_, nullptr);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(r->handler, nullptr);
    EXPECT_TRUE(c_->flags & HM_CTL_REALIZED);
    app_->managers->model->rext_add(const_cast<hm_renderext_handler_t*>(&kProbe));
    hm_control_render(rm, 0, c_, nullptr);
    // There is no realize entry: binding during a later render does not make up for the realize
    // call that was missed.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"render C 7"}));
    EXPECT_EQ(r->changes, 0u);
    EXPECT_EQ(hm_arg_map_get(r->args, "color"), nullptr);  // literal: consumed at binding
    // Alpha 0 draws nothing but still resets the change count.
    setu(r, 9, 0);
    hm_control_render(rm, 0, c_, nullptr);
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(r->changes, 0u);
}

TEST_F(HmRenderext, DataBoundArgumentsDamageOnlyWhenTheyChange) {
    app_->managers->model->rext_add(const_cast<hm_renderext_handler_t*>(&kProbe));
    auto* v = static_cast<uint32_t*>(malloc(4));
    *v = 5;
    hm_application_set_data(app_, "col", "4u1", v);
    hm_renderext_t* r = hm_renderext_create(c_, "probe", args({{"color", "${app:col}"}}));
    hm_control_add_renderext(c_, r);
    hm_rect_t out{};
    // Resolves the bound argument to 5; the render that follows clears the change count, so the
    // next check can report nothing to redraw.
    hm_control_check_dirty(c_, &out);
    EXPECT_EQ(r->color, 5u);
    hm_control_render(app_->managers->render, 0, c_, nullptr);
    EXPECT_EQ(hm_control_check_dirty(c_, &out), 0);  // same value: no redraw
    v = static_cast<uint32_t*>(malloc(4));
    *v = 9;
    // Nothing tells the extension about the new value; the next dirty check reads the data again
    // and finds 9 instead of 5.
    hm_application_set_data(app_, "col", "4u1", v);
    EXPECT_EQ(hm_control_check_dirty(c_, &out), 1);
    EXPECT_EQ(r->color, 9u);
    EXPECT_EQ(out.x1, 10);
    // The whole control is damaged, up to its last column 10 + 50 - 1 = 59.
    EXPECT_EQ(out.x2, 59);
    EXPECT_NE(hm_arg_map_get(r->args, "color"), nullptr);  // bound arguments stay
}

TEST_F(HmRenderext, DuplicateKeepsLiteralsAndRemoveChecksTheOwner) {
    app_->managers->model->rext_add(const_cast<hm_renderext_handler_t*>(&kProbe));
    hm_renderext_t* r = hm_renderext_create(c_, "probe", args({{"color", "3"}, {"x", "4"}}));
    hm_control_add_renderext(c_, r);
    // Binding takes literals out of the argument map, so a copy made after it depends on the
    // parsed fields for 3 and 4.
    hm_renderext_validate(r);
    hm_control_t* d = hmf_control(g_layer, "D", 0, 0, 5, 5);
    hm_layer_add_control(g_layer, d);
    hm_control_duplicate_renderext(c_, d);
    ASSERT_NE(d->renderexts, nullptr);
    EXPECT_EQ(d->renderexts->color, 3u);
    EXPECT_EQ(d->renderexts->x, 4);
    EXPECT_EQ(d->renderexts->control, d);
    // The extension hangs on C, so removing it through D fails and leaves it in place.
    EXPECT_EQ(hm_control_remove_renderext(d, r), -1);
    EXPECT_EQ(hm_control_remove_renderext(c_, r), 0);
    EXPECT_EQ(c_->renderexts, nullptr);
    // Removal only unlinks the extension, so freeing it falls to the caller.
    hm_renderext_free(r);
}

TEST_F(HmRenderext, HitTestEdgesAreInclusive) {
    EXPECT_EQ(hm_control_hit(c_, "x", 59, 29, 0, 0), 1);
    EXPECT_EQ(hm_control_hit(c_, "x", 60, 29, 0, 0), 0);
    // The offset shifts the control's area: 160 - 101 = 59, again the last column.
    EXPECT_EQ(hm_control_hit(c_, "x", 160, 29, 101, 0), 1);
    hm_control_hide(c_);
    EXPECT_TRUE(c_->flags & HM_CTL_HIDDEN);
    hm_control_show(c_);
    EXPECT_EQ(c_->hidden, 0u);
}

}  // namespace
