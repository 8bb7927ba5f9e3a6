// Tables loaded from a model file and driven by their actions on the engine's loop in virtual
// time: cells from column templates with "${cell:" references, navigation with and without wrap,
// an animated scroll whose frame count follows the one-frame-per-period rule, an immediate jump
// with snap, resizes, and the viewport and cell-focus events they send (logged to the test
// output). An empty grid and negative sizes are handled without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hmi/hm_application.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_screenmgr.h"
#include "hmi/model/hm_table.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

const std::string kModel = std::string(DL_SOURCE_DIR) + "/tests/hmi/models/tables.hmapp";

uint32_t u32(const void* data, size_t at) {
    uint32_t v;
    memcpy(&v, static_cast<const char*>(data) + at, 4);
    return v;
}

// "hme.table.viewport" and the cell focus events as text, in the order they were sent.
struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<std::string> out;
        out.swap(seen);
        for (const std::string& s : out)
            std::printf("  event %s\n", s.c_str());
        return out;
    }
    static void on(hm_application_t*, _hm_event* ev, void* d) {
        auto* self = static_cast<Events*>(d);
        char buf[160];
        if (strcmp(ev->name, "hme.table.viewport") == 0 && ev->size > 16) {
            snprintf(buf, sizeof buf, "viewport %s %u,%u-%u,%u",
                     static_cast<const char*>(ev->data) + 16, u32(ev->data, 0), u32(ev->data, 4),
                     u32(ev->data, 8), u32(ev->data, 12));
        } else if (strncmp(ev->name, "hme.cell.", 9) == 0 && ev->size > 8) {
            snprintf(buf, sizeof buf, "%s %s %u,%u", ev->name + 9,
                     static_cast<const char*>(ev->data) + 8, u32(ev->data, 0), u32(ev->data, 4));
        } else {
            return;
        }
        std::lock_guard<std::mutex> l(self->mutex);
        self->seen.emplace_back(buf);
    }
};

class Tables : public ::testing::Test {
  protected:
    void SetUp() override {
        rtosUseVirtualTime(true);
        ASSERT_EQ(0, std::system(("xmllint --noout '" + kModel + "'").c_str()));
        app_ = hmf_create(
            [](hm_application_t* app) { return ezgr_parser_load_file(app, kModel.c_str()); });
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
        hm_application_add_event_listener(app_, nullptr, Events::on, &events_);
        loop_ = new HmfLoop(app_);
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    void TearDown() override {
        delete loop_;
        hm_application_free(app_);
        rtosUseVirtualTime(false);
    }
    hm_table_t* table(const char* name) {
        return hm_table_of(hm_application_find_control(app_, name, nullptr));
    }
    void setText(const char* key, const char* value) {
        hm_application_set_data(app_, key, "1s0", strdup(value));
    }
    void setInt(const char* key, const char* format, int32_t value) {
        auto* v = static_cast<int32_t*>(malloc(4));
        *v = value;
        hm_application_set_data(app_, key, format, v);
    }
    void send(const char* event) {
        loop_->send(nullptr, event);
        loop_->drain();
        ASSERT_TRUE(vtWaitIdle(10000));
    }
    void navigate(const char* tbl, const char* dir) {
        setText("tbl", tbl);
        setText("dir", dir);
        send("nav");
    }
    hm_application_t* app_ = nullptr;
    HmfLoop* loop_ = nullptr;
    Events events_;
    HmtLog log_;
};

using Strings = std::vector<std::string>;

// A table inside a group: a change of what its cells show makes their area of the layer dirty.
TEST_F(Tables, CellChangeOfATableInAGroupIsRedrawn) {
    hm_screen_t* s = hm_application_find_screen(app_, "S");
    ASSERT_NE(nullptr, s);
    auto* li = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, 0));
    hm_layer_check_dirty(li, nullptr, 0);
    hm_layer_clear_dirty(li->layer);
    setInt("gcolour", "4u1", static_cast<int32_t>(0xFF304050u));
    loop_->drain();
    ASSERT_TRUE(vtWaitIdle(10000));
    ASSERT_EQ(1, hm_layer_check_dirty(li, nullptr, 0));
    // Cell (1, 1) of the table at (20, 0) of the group at (10, 250) is among the dirty areas.
    const hm_dirty_list_t& d = li->layer->dirty;
    bool cell = false;
    for (uint32_t i = 0; i < d.count; ++i)
        cell = cell || (d.rects[i].x1 <= 30 && d.rects[i].x2 >= 89 && d.rects[i].y1 <= 250 &&
                        d.rects[i].y2 >= 273);
    EXPECT_TRUE(cell);
}

TEST_F(Tables, CellsComeFromTheColumnTemplates) {
    hm_table_t* t = table("list");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(10, t->rows);
    EXPECT_EQ(3, t->cols);
    EXPECT_EQ(4, t->visible_rows);
    EXPECT_EQ(3, t->visible_cols);
    hm_control_t* c12 = hm_table_get_cell(&t->control, 1, 2);
    hm_control_t* c71 = hm_table_get_cell(&t->control, 7, 1);
    ASSERT_NE(nullptr, c12);
    ASSERT_NE(nullptr, c71);
    EXPECT_STREQ("${app:colour.1.2}", hm_arg_map_get(c12->renderexts->args, "color"));
    EXPECT_STREQ("${app:val.7.1}", hm_arg_map_get(c71->renderexts->args, "text"));
    ASSERT_NE(nullptr, c71->actions);
    EXPECT_STREQ("${app:val.7.1}", hm_arg_map_get(c71->actions->args, "text"));
    EXPECT_EQ(nullptr, hm_table_get_cell(&t->control, 0, 1));
    EXPECT_EQ(nullptr, hm_table_get_cell(&t->control, 11, 1));
    EXPECT_EQ(c12, hm_layer_find_control(hm_application_find_layer(app_, "L"), "list.1.2"));
    // The table's own keys point into the record.
    EXPECT_EQ(10,
              *static_cast<int32_t*>(app_->managers->data->get_data("L.list.grd_rows", nullptr)));
    char* once = hm_table_arg_modify("a ${cell:app:x} b ${cell:app:y}", 2, 3);
    EXPECT_STREQ("a ${app:x.2.3} b ${app:y.2.3}", once);
    free(once);
}

// A cell's argument maps take its place in their references, whether the rewritten text is
// shorter, as long or longer than the template's (places of 4 to 11 characters), with text
// before and after the reference and in the names; alike in a map set pair by pair and in a
// copy (which keeps its texts in its own block, as a cell's maps do).
TEST(TableReferences, EveryPlaceLengthIsWrittenWhole) {
    const std::vector<std::pair<int, int>> places = {{1, 1},   {10, 3},  {3, 10},
                                                     {10, 10}, {123, 4}, {12345, 67890}};
    hm_arg_map* made = hm_arg_map_create(4);
    hm_arg_map_set(made, "text", strdup("${cell:app:val}"));
    hm_arg_map_set(made, "label", strdup("<${cell:name}> and ${cell:more}!"));
    hm_arg_map_set(made, "plain", strdup("no reference, $5 or ${app:x}"));
    hm_arg_map_set(made, "${cell:key}", strdup("v"));
    for (const auto& [row, col] : places) {
        const std::string at = "." + std::to_string(row) + "." + std::to_string(col);
        for (const bool copied : {false, true}) {
            hm_arg_map* m = copied ? hm_arg_map_copy(made, 4) : hm_arg_map_copy(made, 0);
            if (!copied) {  // a map of heap texts: each value set anew
                for (int32_t i = 0; i < m->count; ++i) {
                    const char* k = m->entries[i].key;
                    free(hm_arg_map_set(m, k, strdup(hm_arg_map_get(m, k))));
                }
            }
            hm_table_argmap_modify(m, row, col);
            EXPECT_STREQ(("${app:val" + at + "}").c_str(), hm_arg_map_get(m, "text")) << at;
            EXPECT_STREQ(("<${name" + at + "}> and ${cell:more}!").c_str(),
                         hm_arg_map_get(m, "label"))
                << at;
            EXPECT_STREQ("no reference, $5 or ${app:x}", hm_arg_map_get(m, "plain"));
            EXPECT_STREQ("v", hm_arg_map_get(m, ("${key" + at + "}").c_str())) << at;
            EXPECT_EQ(4, m->count);
            hm_arg_map_destroy(m, hm_arg_map_cb_free, nullptr);
        }
    }
    hm_arg_map_destroy(made, hm_arg_map_cb_free, nullptr);
}

TEST_F(Tables, PressMakesTheCellCurrentOnce) {
    hm_table_t* t = table("list");
    auto cur = [&](const char* k) {
        void* v = app_->managers->data->get_data((std::string("L.list.") + k).c_str(), nullptr);
        return v ? *static_cast<int32_t*>(v) : -1;
    };
    // Table coordinates of the layer: the table sits at (10, 10); cell (2, 3) at (130, 24).
    EXPECT_EQ(hm_table_get_cell(&t->control, 2, 3),
              hm_table_hit(&t->control, "hme.press", 145, 40, 0));
    EXPECT_EQ(2, cur("cur_row"));
    EXPECT_EQ(3, cur("cur_col"));
    EXPECT_EQ((Strings{"gotfocus list 2,3"}), events_.take());
    // The active cell pressed again: neither the variables nor the focus change.
    hm_table_hit(&t->control, "hme.press", 146, 41, 0);
    EXPECT_TRUE(events_.take().empty());
    // A motion hits without making the cell current.
    EXPECT_EQ(hm_table_get_cell(&t->control, 1, 1),
              hm_table_hit(&t->control, "hme.motion", 12, 12, 0));
    EXPECT_EQ(2, cur("cur_row"));
    EXPECT_EQ(nullptr, hm_table_hit(&t->control, "hme.press", 5, 5, 0));
}

// The controls whose "test.mark" actions ran, in order (on the engine's loop).
std::vector<hm_control_t*> g_marked;
int mark(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    g_marked.push_back(ctx->control);
    return 0;
}

// An event sent to a table runs its active cell's actions before the table's own; without an
// active cell only the table's.
TEST_F(Tables, EventForATableRunsItsActiveCellFirst) {
    app_->managers->action->add_action("test.mark", mark, nullptr);
    hm_table_t* t = table("list");
    hmf_action(&t->control, "test.mark", "poke");
    for (int c = 1; c <= 3; ++c)
        hmf_action(hm_table_get_cell(&t->control, 2, c), "test.mark", "poke");
    g_marked.clear();
    loop_->send("L.list", "poke");
    EXPECT_EQ((std::vector<hm_control_t*>{&t->control}), g_marked) << "no active cell yet";
    hm_table_hit(&t->control, "hme.press", 145, 40, 0);  // cell (2, 3) becomes active
    g_marked.clear();
    loop_->send("L.list", "poke");
    EXPECT_EQ((std::vector<hm_control_t*>{hm_table_get_cell(&t->control, 2, 3), &t->control}),
              g_marked);
}

TEST_F(Tables, NavigateWithoutWrap) {
    hm_table_t* t = table("list");
    navigate("list", "down");
    EXPECT_EQ((Strings{"gotfocus list 2,1"}), events_.take());
    navigate("list", "next");
    EXPECT_EQ((Strings{"lostfocus list 2,1", "gotfocus list 2,2"}), events_.take());
    navigate("list", "end");
    EXPECT_EQ((Strings{"lostfocus list 2,2", "gotfocus list 10,3", "viewport list 7,1-10,3"}),
              events_.take());
    EXPECT_EQ(7, t->top_row);
    // The last cell without wrap: nothing moves and no focus event is sent.
    navigate("list", "next");
    EXPECT_TRUE(events_.take().empty());
    navigate("list", "down");
    EXPECT_TRUE(events_.take().empty());
    EXPECT_EQ(10, t->active_row);
    navigate("list", "home");
    EXPECT_EQ((Strings{"lostfocus list 10,3", "gotfocus list 1,1", "viewport list 1,1-4,3"}),
              events_.take());
    navigate("list", "up");
    EXPECT_TRUE(events_.take().empty());
}

TEST_F(Tables, NavigateWithWrap) {
    hm_table_t* t = table("wlist");
    navigate("wlist", "end");
    EXPECT_EQ((Strings{"gotfocus wlist 10,3", "viewport wlist 7,1-10,3"}), events_.take());
    // From the last cell to the first: the window moves on around the grid.
    navigate("wlist", "next");
    EXPECT_EQ((Strings{"lostfocus wlist 10,3", "gotfocus wlist 1,1", "viewport wlist 8,1-1,3"}),
              events_.take());
    EXPECT_EQ(8, t->top_row);
    EXPECT_FALSE(hm_table_get_cell(&t->control, 1, 1)->hidden);  // shown below row 10
    navigate("wlist", "down");
    EXPECT_EQ((Strings{"lostfocus wlist 1,1", "gotfocus wlist 2,1", "viewport wlist 9,1-2,3"}),
              events_.take());
    navigate("wlist", "up");
    navigate("wlist", "up");
    Strings ev = events_.take();
    ASSERT_EQ(4u, ev.size());
    EXPECT_EQ("gotfocus wlist 10,1", ev[3]);
    navigate("wlist", "left");
    EXPECT_EQ((Strings{"lostfocus wlist 10,1", "gotfocus wlist 10,3"}), events_.take());
}

TEST_F(Tables, AnimatedScrollRunsOneFramePerPeriod) {
    hm_table_t* t = table("list");
    // Two rows of 24 pixels over 300 ms at 60 fps: period 16 ms, (300 - 1 + 16) / 16 = 19
    // frames, 48 pixels so no frame limit.
    setText("tbl", "list");
    setInt("drow", "4s1", 2);
    setInt("dur", "4u1", 300);
    setInt("fps", "4u1", 60);
    send("scroll");
    ASSERT_TRUE(t->table_flags & HM_TABLE_ANIMATING);
    EXPECT_EQ(19, t->frames);
    ASSERT_NE(nullptr, t->timer);
    EXPECT_EQ(16u, t->timer->interval);
    EXPECT_EQ(1, t->top_row);  // forwards: the window changes at the end
    int steps = 0;
    std::vector<int> offsets;
    while ((t->table_flags & HM_TABLE_ANIMATING) && steps < 50) {
        vtAdvance(16);
        ASSERT_TRUE(vtWaitIdle(10000));
        ++steps;
        offsets.push_back(t->anim_y);
    }
    std::printf("  frames %d, offsets", steps);
    for (int o : offsets)
        std::printf(" %d", o);
    std::printf("\n");
    EXPECT_EQ(19, steps);
    EXPECT_EQ(3, t->top_row);
    EXPECT_EQ(0, t->anim_y);
    for (size_t i = 1; i + 1 < offsets.size(); ++i)
        EXPECT_LE(offsets[i], offsets[i - 1]) << i;  // moving up, linearly
    EXPECT_EQ((Strings{"viewport list 3,1-6,3"}), events_.take());
    // Past the last row without wrap: refused.
    setInt("drow", "4s1", 6);
    setInt("dur", "4u1", 0);
    send("scroll");
    EXPECT_EQ(3, t->top_row);
    EXPECT_TRUE(events_.take().empty());
    // Above 1000 frames per second the period is 1 ms, never 0.
    setInt("drow", "4s1", 1);
    setInt("dur", "4u1", 10);
    setInt("fps", "4u1", 5000);
    send("scroll");
    EXPECT_EQ(1u, t->timer->interval);
    EXPECT_EQ(10, t->frames);
}

TEST_F(Tables, SnapJumpsAtOnce) {
    hm_table_t* t = table("snapped");
    setText("tbl", "snapped");
    setInt("drow", "4s1", 3);
    setInt("dur", "4u1", 300);
    setInt("fps", "4u1", 60);
    send("scroll");
    EXPECT_FALSE(t->table_flags & HM_TABLE_ANIMATING);
    EXPECT_EQ(4, t->top_row);
    EXPECT_EQ((Strings{"viewport snapped 4,1-7,3"}), events_.take());
}

TEST_F(Tables, ResizeAndEmptyGrids) {
    hm_table_t* t = table("list");
    setText("tbl", "list");
    setInt("rows", "4s1", 5);
    setInt("cols", "4s1", 4);
    send("resize");
    EXPECT_EQ(5, t->rows);
    EXPECT_EQ(4, t->cols);
    EXPECT_EQ(5, t->cell_rows);
    EXPECT_NE(nullptr, hm_table_get_cell(&t->control, 5, 4));
    EXPECT_EQ((Strings{"viewport list 1,1-4,3"}), events_.take());
    // Only rows given: the column count stays.
    setInt("rows", "4s1", 7);
    send("resize_rows_only");
    EXPECT_EQ(7, t->rows);
    EXPECT_EQ(4, t->cols);
    events_.take();
    // Negative counts are refused and change nothing.
    hme_engine_verbosity() = 4;
    setInt("rows", "4s1", -2);
    setInt("cols", "4s1", 3);
    send("resize");
    EXPECT_EQ(7, t->rows);
    EXPECT_TRUE(log_.contains("Table [list] resize to -2 rows 3 cols refused"));
    setInt("rows", "4s1", 3);
    setInt("cols", "4s1", -1);
    send("resize");
    EXPECT_EQ(4, t->cols);
    setText("tbl", "nosuch");
    send("resize");
    EXPECT_TRUE(log_.contains("Table Resize: Can't find table [nosuch]"));
    hme_engine_verbosity() = 0;
    // A table of no rows takes navigation and scrolling without arithmetic on its empty grid.
    hm_table_t* e = table("empty");
    ASSERT_NE(nullptr, e);
    for (const char* dir : {"down", "next", "end", "prev", "up", "home", "set"})
        navigate("empty", dir);
    setText("tbl", "empty");
    setInt("drow", "4s1", 1);
    send("scroll");
    hm_table_viewport_update(&e->control);
    EXPECT_EQ((Strings{"viewport empty 1,1-0,0"}), events_.take());
    EXPECT_EQ(nullptr, e->active_cell);
}

}  // namespace

// The engine's screen manager puts the cell under the point before its table in the hits, and
// a press through it makes that cell current (a motion does not).
TEST_F(Tables, ScreenHitTestFindsTheCellBeforeItsTable) {
    hm_screenmgr_t* own = app_->managers->screen;
    hm_screenmgr_t* sm = hm_screenmgr_create();
    app_->managers->screen = sm;
    ASSERT_EQ(sm->init(app_, ""), 0);
    loop_->send(nullptr, "hme.init");
    loop_->drain();
    ASSERT_TRUE(vtWaitIdle(10000));
    ASSERT_NE(sm->screen_get_current_screen(), nullptr);
    hm_table_t* t = table("list");
    auto cur = [&](const char* k) {
        void* v = app_->managers->data->get_data((std::string("L.list.") + k).c_str(), nullptr);
        return v ? *static_cast<int32_t*>(v) : -1;
    };
    struct Case {
        const char* event;
        int x, y;
        int row, col;  // the cell hit; 0 for none
        int cur_row, cur_col;
    };
    const Case cases[] = {
        {"hme.motion", 12, 12, 1, 1, cur("cur_row"), cur("cur_col")},
        {"hme.press", 145, 40, 2, 3, 2, 3},
        {"hme.press", 5, 5, 0, 0, 2, 3},  // beside the table: the layer alone
    };
    for (const Case& c : cases) {
        hm_darray* hits = hm_darray_create(sizeof(void*), 8, nullptr);
        sm->screen_hit_test(nullptr, c.x, c.y, hits, c.event);
        std::vector<void*> got;
        for (int32_t i = 0; i < hm_darray_size(hits); ++i)
            got.push_back(*static_cast<void**>(hm_darray_item(hits, i)));
        hm_darray_free(hits);
        if (c.row != 0) {
            ASSERT_GE(got.size(), 2u) << c.event;
            EXPECT_EQ(got[0], hm_table_get_cell(&t->control, c.row, c.col)) << c.event;
            EXPECT_EQ(got[1], &t->control) << c.event;
        } else {
            EXPECT_TRUE(std::find(got.begin(), got.end(), &t->control) == got.end());
        }
        EXPECT_EQ(cur("cur_row"), c.cur_row) << c.event << " " << c.x;
        EXPECT_EQ(cur("cur_col"), c.cur_col) << c.event << " " << c.x;
    }
    sm->fini();
    delete sm;
    app_->managers->screen = own;
}

// A fresh application with a model of one layer "L" holding body, shown by the default screen.
static hm_application_t* load_one_layer(const std::string& body) {
    const std::string model =
        "<model><dimension width=\"200\" height=\"100\"/><layers><layer name=\"L\">" + body +
        "</layer></layers><screens><screen name=\"S\" default=\"1\"><instance layer=\"L\"/>"
        "</screen></screens></model>";
    return hmf_create(
        [&model](hm_application_t* a) { return ezgr_parser_load_string(a, model.c_str()); });
}

// Freeing a table takes its cells' variables with it, for a table in its layer (whose key prefix
// holds the cells') and for one freed with its group (whose prefix then does not).
TEST(TableFree, CellVariablesGoWithTheTable) {
    hm_application_t* app = load_one_layer(
        "<table name=\"T\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\"><templates>"
        "<control column=\"*\" width=\"50\" height=\"20\"><data key=\"v\" value=\"7\" "
        "format=\"4s1\"/></control></templates></table>"
        "<group name=\"G\" width=\"100\" height=\"40\"><controls>"
        "<table name=\"U\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\"><templates>"
        "<control column=\"*\" width=\"50\" height=\"20\"><data key=\"v\" value=\"7\" "
        "format=\"4s1\"/></control></templates></table></controls></group>");
    ASSERT_NE(nullptr, app);
    hm_datamgr_t* dm = app->managers->data;
    for (const char* name : {"T", "U"}) {
        hm_control_t* t = hm_application_find_control(app, name, nullptr);
        ASSERT_NE(nullptr, t) << name;
        const std::string cell = std::string("L.") + name + ".2.1.";
        ASSERT_NE(nullptr, dm->get_format((cell + "v").c_str())) << cell;
        hm_control_t* freed = t->parent ? t->parent : t;  // U goes with its group
        hm_layer_remove_control(freed);
        hm_control_free(freed);
        int32_t count = 0;
        const char** left = dm->find_for_prefix(cell.c_str(), &count);
        EXPECT_EQ(0, count) << cell << " keeps " << (left ? left[0] : "");
        free(left);
    }
    hm_application_free(app);
}

// Cells are made many at a time: a table larger than one batch, rebuilt twice while its old cells
// wait on the deletion list (a resize outside an action's dispatch leaves them there), then the
// whole model freed with them still waiting; every cell keeps its own name and record to the end
// (the sanitizer sees any cell, or the table they name, freed early, twice, or never).
TEST(TableFree, CellsOfEarlierBuildsWaitingForDeletionGoWithTheModel) {
    hm_application_t* app = load_one_layer(
        "<table name=\"a_table_with_a_rather_long_name\" width=\"100\" height=\"40\" rows=\"20\" "
        "cols=\"15\"><templates><control column=\"*\" width=\"5\" height=\"2\">"
        "<data key=\"v\" value=\"7\" format=\"4s1\"/>"
        "<action type=\"hma.log\" input_event=\"hme.press\" data=\"text=${cell:app:v}\"/>"
        "</control></templates></table>");
    ASSERT_NE(nullptr, app);
    const std::string name = "a_table_with_a_rather_long_name";
    hm_control_t* c = hm_application_find_control(app, name.c_str(), nullptr);
    ASSERT_NE(nullptr, c);
    auto check = [&](int rows, int cols) {
        std::vector<hm_control_t*> seen;
        for (int r = 1; r <= rows; ++r) {
            for (int col = 1; col <= cols; ++col) {
                hm_control_t* cell = hm_table_get_cell(c, r, col);
                ASSERT_NE(nullptr, cell) << r << "," << col;
                const std::string at = "." + std::to_string(r) + "." + std::to_string(col);
                EXPECT_EQ(name + at, cell->name);
                EXPECT_STREQ(("${app:v" + at + "}").c_str(),
                             hm_arg_map_get(cell->actions->args, "text"));
                seen.push_back(cell);
            }
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
    };
    check(20, 15);
    hm_table_resize(app, c, 17, 16);
    check(17, 16);
    hm_table_resize(app, c, 3, 2);
    check(3, 2);
    hm_application_free(app);
}

// A table rebuilt and then deleted with its group within one dispatch: its old cells still wait
// on the deletion list when the group goes, and the group (marked later) is freed first; the
// cells must not outlive the table they name (the sanitizer sees them reach it after its free).
TEST(TableFree, OldCellsWaitingForDeletionGoBeforeTheirTable) {
    hm_application_t* app = load_one_layer(
        "<group name=\"G\" width=\"100\" height=\"40\"><controls>"
        "<table name=\"U\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\"><templates>"
        "<control column=\"*\" width=\"50\" height=\"20\"><data key=\"v\" value=\"7\" "
        "format=\"4s1\"/></control></templates></table></controls></group>");
    ASSERT_NE(nullptr, app);
    hm_control_t* u = hm_application_find_control(app, "U", nullptr);
    ASSERT_NE(nullptr, u);
    ASSERT_NE(nullptr, u->parent);
    hm_control_t* g = u->parent;
    // What a script's resize and then its deletion of the group do, and the end of the dispatch.
    hm_table_resize(app, u, 3, 2);
    hm_layer_remove_control(g);
    ASSERT_EQ(0, hm_control_mark_for_deletion(g));
    hm_model_free_deletion_list(app->managers->model);
    hm_datamgr_t* dm = app->managers->data;
    int32_t count = 0;
    const char** left = dm->find_for_prefix("L.G.U.", &count);
    EXPECT_EQ(0, count) << "L.G.U. keeps " << (left ? left[0] : "");
    free(left);
    hm_application_free(app);
}

// A resize rebuilds the cells and the old ones are freed at the end of the dispatch: the new cell
// at a place both grids share keeps its variable (as duplicated from its template), and only the
// places the new grid lacks lose theirs; for a table in its layer and one inside a group.
TEST(TableFree, ResizeKeepsTheVariablesOfPlacesThatRemain) {
    hm_application_t* app = load_one_layer(
        "<table name=\"T\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\"><templates>"
        "<control column=\"*\" width=\"30\" height=\"10\"><data key=\"v\" value=\"7\" "
        "format=\"4s1\"/></control></templates></table>"
        "<group name=\"G\" width=\"100\" height=\"40\"><controls>"
        "<table name=\"U\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\"><templates>"
        "<control column=\"*\" width=\"30\" height=\"10\"><data key=\"v\" value=\"7\" "
        "format=\"4s1\"/></control></templates></table></controls></group>");
    ASSERT_NE(nullptr, app);
    hm_datamgr_t* dm = app->managers->data;
    struct Step {
        const char* what;
        int rows, cols;
    };
    const Step steps[] = {{"grow", 3, 3}, {"same size", 3, 3}, {"shrink", 1, 2}};
    for (const char* name : {"T", "U"}) {
        hm_control_t* t = hm_application_find_control(app, name, nullptr);
        ASSERT_NE(nullptr, t) << name;
        const std::string prefix = std::string("L.") + name;  // a cell's name leaves out G
        for (const Step& s : steps) {
            hm_table_resize(app, t, s.rows, s.cols);
            hm_model_free_deletion_list(app->managers->model);
            for (int r = 1; r <= 3; ++r) {
                for (int c = 1; c <= 3; ++c) {
                    const std::string place =
                        prefix + "." + std::to_string(r) + "." + std::to_string(c) + ".";
                    const std::string at = place + " after " + s.what;
                    if (r <= s.rows && c <= s.cols) {
                        const void* v = dm->get_data((place + "v").c_str(), nullptr);
                        if (!v) {
                            ADD_FAILURE() << at << " lost its variable";
                            continue;
                        }
                        int32_t value;
                        memcpy(&value, v, 4);
                        EXPECT_EQ(7, value) << at;
                    } else {
                        int32_t count = 0;
                        const char** left = dm->find_for_prefix(place.c_str(), &count);
                        EXPECT_EQ(0, count) << at << " keeps " << (left ? left[0] : "");
                        free(left);
                    }
                }
            }
        }
    }
    hm_application_free(app);
}
