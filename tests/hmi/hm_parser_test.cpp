// The model file loader on real XML: a model of two screens with every built-in render extension,
// data, actions, templates, a group, a table and animations; the models it refuses, each with the
// loader's message; and the rules for versions, templates, flags, indices, frame rates, tweens and
// argument maps. Every model file is checked by xmllint first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hmi/hm_animation.h"
#include "hmi/hm_darray_internal.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_string_map.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "hmi/model/hm_renderext.h"
#include "hmi/model/hm_scroller.h"
#include "hmi/model/hm_table.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/xml/ezxml.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// Models kept with the sources are read through this prefix, while generated ones go to the build
// tree through writeTemp, so a test run never writes into the source folder.
const std::string kModels = std::string(DL_SOURCE_DIR) + "/tests/hmi/models/";

// xmllint (libxml2) is the judge of well-formedness, not our own parser.
void expectWellFormed(const std::string& path) {
    // The single quotes let a path with spaces reach the shell as one argument. A path that itself
    // holds a single quote would break the command.
    std::string cmd = "xmllint --noout '" + path + "'";
    // The check is not fatal: a bad document marks the test as failed and the load still runs. A
    // machine without xmllint fails here too, because the shell then returns a nonzero status.
    EXPECT_EQ(0, std::system(cmd.c_str())) << path;
}

// The stream is a temporary that is destroyed at the end of its statement, so the text is flushed
// and closed before xmllint or the loader opens the path. The tests share one folder, so each
// needs a file name of its own.
std::string writeTemp(const std::string& name, const std::string& text) {
    std::string path = std::string(DL_BINARY_DIR) + "/tests/hmi/" + name;
    std::ofstream(path) << text;
    return path;
}

// Owns the application and its log for one load. Hand it on by reference, as loadFile does: a copy
// would free the same two pointers a second time.
struct Loaded {
    hm_application_t* app = nullptr;
    HmtLog* log = nullptr;
    // Needs a load first, because the log pointer is null until loadFile or the test itself has
    // set it.
    bool logged(const std::string& s) const { return log->contains(s); }
    ~Loaded() {
        // The application goes before the log that was attached to it, so a message sent while it
        // is being freed still has a living receiver. After a refused load this runs with a null
        // application.
        hm_application_free(app);
        delete log;
    }
};

// Loads the file into an engine application (every message of the load captured).
void loadFile(Loaded& out, const std::string& path) {
    // The log is made here and not inside the callback, so it is there for the assertions even
    // when the load is refused and no application comes back. Use a fresh Loaded for each load,
    // since a second call would overwrite both pointers without freeing them.
    out.log = new HmtLog;
    HmtLog* log = out.log;
    // The verbosity is one setting shared by the whole engine. It is raised for the duration of
    // the load and then set to 0, not to the value it had before.
    hme_engine_verbosity() = 6;
    out.app = hmf_create([&](hm_application_t* app) {
        // The log must be attached before parsing starts, or the loader's first messages would be
        // missed. The loader's result is handed back to hmf_create, and the tests expect a null
        // application when the loader refuses the model.
        log->attach(app);
        return ezgr_parser_load_file(app, path.c_str());
    });
    hme_engine_verbosity() = 0;
}

// The model text written to a file and checked by xmllint before it is loaded.
void loadText(Loaded& out, const std::string& name, const std::string& xml) {
    // Text that is malformed on purpose must not come through here, because expectWellFormed would
    // fail the test before the loader had its say.
    std::string path = writeTemp(name, xml);
    expectWellFormed(path);
    loadFile(out, path);
}

// Wraps the inner elements in a root with a valid 800 by 480 dimension. The root attributes are
// pasted straight after "<model", so they must start with a space, as in " version=\"2\"". Tests
// of a missing or bad dimension write their own root instead.
std::string model(const std::string& inner, const std::string& rootAttrs = "") {
    return "<?xml version=\"1.0\"?>\n<model" + rootAttrs +
           ">\n<dimension width=\"800\" height=\"480\"/>\n" + inner + "\n</model>\n";
}

// The smallest model used here that loads: one layer, and one screen with an instance of it. The
// refusal cases mostly take away one of these parts.
const char* const kOneScreen =
    "<layers><layer name=\"L\"/></layers>"
    "<screens><screen name=\"S\" default=\"1\"><instance layer=\"L\"/></screen></screens>";

// Gives "(none)" for a key that does not exist, so a missing key shows up as a plain mismatch and
// not as a crash. The bytes are read as text without a look at the format, so the key must hold a
// string.
std::string strData(hm_application_t* app, const char* key) {
    void* v = app->managers->data->get_data(key, nullptr);
    return v ? static_cast<const char*>(v) : "(none)";
}

// Reads four bytes as an integer, so the key must have the format 4s1. The value -99999 stands for
// a missing key and must not be used as test data.
int32_t intData(hm_application_t* app, const char* key) {
    void* v = app->managers->data->get_data(key, nullptr);
    return v ? *static_cast<int32_t*>(v) : -99999;
}

TEST(HmParser, TwoScreenModelLoadsEveryKindOfObject) {
    // This model is read from the source tree, not written by the test, so the numbers below have
    // to be changed together with that file.
    const std::string path = kModels + "two_screens.hmapp";
    expectWellFormed(path);
    Loaded m;
    loadFile(m, path);
    ASSERT_NE(nullptr, m.app);
    hm_application_t* app = m.app;
    EXPECT_STREQ("demo", app->name);
    EXPECT_EQ(2, app->bundle_major);
    EXPECT_EQ(1, app->bundle_minor);
    EXPECT_EQ(867, app->width);
    EXPECT_EQ(480, app->height);
    EXPECT_EQ(0x07888820u, app->render_format);
    ASSERT_NE(nullptr, app->default_screen);
    EXPECT_STREQ("Main", app->default_screen);
    hm_screen_t* main = hm_application_find_screen(app, "Main");
    hm_screen_t* other = hm_application_find_screen(app, "Other");
    ASSERT_NE(nullptr, main);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(2, hm_darray_size(main->instances));
    EXPECT_NE(nullptr, other->actions);
    hm_layer_t* back = hm_application_find_layer(app, "Back");
    hm_layer_t* front = hm_application_find_layer(app, "Front");
    ASSERT_NE(nullptr, back);
    ASSERT_NE(nullptr, front);
    EXPECT_EQ(300, front->width);
    EXPECT_EQ(0xFF101820u, back->clear_color);
    EXPECT_NE(nullptr, back->actions);

    // Data of the application, a layer, a screen and a control.
    EXPECT_EQ("240", strData(app, "speed"));
    // The key shows the owner of a variable: a bare name belongs to the application, "Back.mode"
    // to a layer, "Main.visits" to a screen and "Front.bar.x" to the control bar in the layer
    // Front.
    EXPECT_EQ(3, intData(app, "gear"));
    EXPECT_EQ(1, intData(app, "Back.mode"));
    EXPECT_EQ(0, intData(app, "Main.visits"));
    EXPECT_EQ(10, intData(app, "Front.bar.x"));
    EXPECT_EQ("Lap chart", strData(app, "title"));
    // The variable title has no format of its own. The loader falls back to the string format 1s0,
    // which is what lets strData read it in the line above.
    EXPECT_TRUE(m.logged("Missing format for [title]=[Lap chart], assuming [1s0]"));

    // Controls with their render extensions, flags and actions.
    hm_control_t* speed = hm_layer_find_control(back, "speed");
    ASSERT_NE(nullptr, speed);
    ASSERT_NE(nullptr, speed->renderexts);
    EXPECT_STREQ("text", speed->renderexts->name);
    // The argument is kept as written, with its variable reference, although speed already holds
    // 240. The loader does not put the value in.
    EXPECT_STREQ("${app:speed}", hm_arg_map_get(speed->renderexts->args, "text"));
    hm_control_t* icon = hm_layer_find_control(back, "icon");
    ASSERT_NE(nullptr, icon);
    EXPECT_TRUE(icon->flags & HM_CTL_FOCUSABLE);
    EXPECT_EQ(1u, icon->focus_index);
    ASSERT_NE(nullptr, icon->actions);
    EXPECT_STREQ("hma.screen", icon->actions->type);
    EXPECT_STREQ("Other", hm_arg_map_get(icon->actions->args, "screen"));
    // The template gives its own name, place, data and extensions.
    hm_control_t* badge = hm_layer_find_control(back, "Badge");
    ASSERT_NE(nullptr, badge);
    EXPECT_EQ(450, badge->rect.x1);
    EXPECT_EQ(160, badge->width);
    EXPECT_EQ("BADGE", strData(app, "Back.Badge.caption"));
    int exts = 0;
    // The extensions form a linked list, so counting means walking it to its null end.
    for (hm_renderext_t* r = badge->renderexts; r; r = r->next)
        ++exts;
    EXPECT_EQ(3, exts);
    // A group with its own controls; the hidden flag only where it is given.
    hm_control_t* g = hm_layer_find_control(back, "G");
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(HM_OBJ_GROUP, g->type);
    ASSERT_EQ(2, hm_darray_size(g->children));
    // A dotted name reaches into a group: "G.g2" is the control g2 among the children of G, and
    // its parent pointer leads back to the group.
    hm_control_t* g2 = hm_layer_find_control(back, "G.g2");
    ASSERT_NE(nullptr, g2);
    EXPECT_EQ(g, g2->parent);
    EXPECT_TRUE(g2->flags & HM_CTL_HIDDEN);
    EXPECT_FALSE(hm_layer_find_control(back, "G.g1")->flags & HM_CTL_HIDDEN);

    // The table: 10 x 3 cells from the default template, "${cell:" rewritten per cell.
    hm_table_t* t = hm_table_of(hm_layer_find_control(back, "laps"));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(10, t->rows);
    EXPECT_EQ(3, t->cols);
    EXPECT_EQ(24, t->row_height);
    EXPECT_EQ(4, t->visible_rows);
    EXPECT_EQ(3, t->visible_cols);
    // Rows and columns count from 1, and the cell's name is built from the table's name, the row
    // and the column. With rows 24 high, row 3 starts at y 48, below two full rows.
    hm_control_t* cell = hm_table_get_cell(&t->control, 3, 2);
    ASSERT_NE(nullptr, cell);
    EXPECT_STREQ("laps.3.2", cell->name);
    EXPECT_EQ(HM_OBJ_TABLE_CELL, cell->type);
    EXPECT_EQ(&t->control, cell->parent);
    EXPECT_EQ(90, cell->rect.x1);
    EXPECT_EQ(48, cell->rect.y1);
    EXPECT_STREQ("${app:lap.3.2}", hm_arg_map_get(cell->renderexts->args, "text"));
    EXPECT_FALSE(cell->hidden);
    // Four rows are visible, so row 5 is the first one past the window, while row 3 checked above
    // lies inside it.
    EXPECT_TRUE(hm_table_get_cell(&t->control, 5, 1)->hidden);  // below the window

    // Animations and the tween of the model.
    EXPECT_EQ(60, app->frame_rate);  // the engine's rate is higher already
    auto* slide = static_cast<hm_animation_t*>(hm_application_find_animation(app, "slide"));
    ASSERT_NE(nullptr, slide);
    EXPECT_EQ(30, slide->fps);
    // The task lists are indexed by phase, and each of the three must hold exactly one task. The
    // fatal check guards the item access that follows.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(1, hm_darray_size(slide->tasks[k])) << k;
    // hm_darray_item gives the address of the slot, and the slot holds a pointer to the task,
    // hence the cast to a double pointer and the extra dereference. The other array reads in these
    // tests follow the same pattern.
    auto* step = *static_cast<hm_animation_task_t**>(hm_darray_item(slide->tasks[HM_ANIM_STEP], 0));
    // The task keeps its rate as the name of a tween, and the duration stays text as well. The
    // name leads to the curve through the model manager, as the lookup below shows.
    EXPECT_STREQ("snappy", step->rate);
    EXPECT_STREQ("4s1", step->format);
    EXPECT_STREQ("300", step->duration);
    hm_tween_t* snappy = app->managers->model->tween_get("snappy");
    ASSERT_NE(nullptr, snappy);
    EXPECT_EQ(hm_tween_cubic_bezier, snappy->fn);
    ASSERT_NE(nullptr, app->actions);
    EXPECT_STREQ("hma.log", app->actions->type);
}

// One refused model: the name becomes part of the file name, the XML is a whole document, and each
// listed message must be in the log. Their order is not checked.
struct Refusal {
    const char* name;
    std::string xml;
    std::vector<const char*> messages;
};

TEST(HmParser, RefusedModelsGiveTheLoadersMessages) {
    // Some refusals are a chain. An instance that names an unknown layer does not count, so its
    // screen has no layers and is dropped, which leaves the model without screens; both messages
    // are expected. In the same way a width of 70000 spoils the dimension first and then the
    // model. Major versions 0 and 4 lie just outside the accepted 1 to 3.
    const std::vector<Refusal> cases = {
        {"version4",
         model(kOneScreen, " version=\"4.0\""),
         {"Bundle file version (4.0) incompatible with runtime."}},
        {"version05",
         model(kOneScreen, " version=\"0.5\""),
         {"Bundle file version (0.5) incompatible with runtime."}},
        {"nodimension",
         "<model><layers><layer name=\"L\"/></layers><screens><screen name=\"S\"><instance "
         "layer=\"L\"/></screen></screens></model>",
         {"Invalid model detected, exiting"}},
        {"noinstances",
         model("<layers><layer name=\"L\"/></layers><screens><screen name=\"S\" "
               "default=\"1\"/></screens>"),
         {"Model error: Screen=S has no layers", "Model has no screens, exiting"}},
        {"unknownlayer",
         model("<layers><layer name=\"L\"/></layers><screens><screen name=\"S\"><instance "
               "layer=\"X\"/></screen></screens>"),
         {"Model error: Screen=S has no layers", "Model has no screens, exiting"}},
        {"nolayers", model("<layers/><screens/>"), {"Model has no layers, exiting"}},
        {"noscreens",
         model("<layers><layer name=\"L\"/></layers><screens/>"),
         {"Model has no screens, exiting"}},
        {"hugedimension",
         "<model><dimension width=\"70000\" height=\"480\"/>" + std::string(kOneScreen) +
             "</model>",
         {"Model value out of range: <dimension width=\"70000\">",
          "Invalid model detected, exiting"}},
    };
    // Each case gets its own Loaded, so a message from one model cannot satisfy the check of
    // another.
    for (const Refusal& c : cases) {
        Loaded m;
        loadText(m, std::string("refused_") + c.name + ".hmapp", c.xml);
        EXPECT_EQ(nullptr, m.app) << c.name;
        for (const char* msg : c.messages)
            EXPECT_TRUE(m.logged(msg)) << c.name << ": " << msg;
    }
    // Not XML at all, a missing file and a text that is no model.
    Loaded bad;
    // Loaded directly, because the xmllint step of loadText would fail on a file that does not
    // exist.
    loadFile(bad, kModels + "does_not_exist.hmapp");
    EXPECT_EQ(nullptr, bad.app);
    EXPECT_TRUE(bad.logged("Can't open model file"));
    Loaded text;
    // The steps of loadFile are repeated by hand here because the text goes to the string loader.
    // Being malformed, it could not pass the xmllint check either.
    text.log = new HmtLog;
    HmtLog* log = text.log;
    text.app = hmf_create([&](hm_application_t* app) {
        log->attach(app);
        return ezgr_parser_load_string(app, "<model><unterminated attr=\"x></model>");
    });
    EXPECT_EQ(nullptr, text.app);
    EXPECT_TRUE(text.logged("Invalid model, exiting"));
}

TEST(HmParser, VersionsTheLoaderTakes) {
    // Without a version attribute the model counts as 1.0, and a version without a dot gets minor
    // 0, so "2" reads as 2.0. The case 3.9 shows that a high minor number is no obstacle within
    // major 3.
    const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
        {"", {1, 0}}, {" version=\"3.9\"", {3, 9}}, {" version=\"2\"", {2, 0}}};
    int n = 0;
    for (const auto& [attr, want] : cases) {
        Loaded m;
        // The counter gives each case its own file, since the attribute text would make a poor
        // file name.
        loadText(m, "version" + std::to_string(n++) + ".hmapp", model(kOneScreen, attr));
        ASSERT_NE(nullptr, m.app) << attr;
        EXPECT_EQ(want.first, m.app->bundle_major) << attr;
        EXPECT_EQ(want.second, m.app->bundle_minor) << attr;
    }
}

TEST(HmParser, OutOfRangeValuesAreRefusedElementByElement) {
    // Each bad value costs its element only, with the loader's message.
    Loaded m;
    // The bad values cover both sides of the range: 40000 is above 32767, -5 is below 0, and the
    // twenty-digit x does not even fit in 64 bits. The second instance is sound, so the screen
    // keeps a layer and the model as a whole still loads.
    loadText(m, "ranges.hmapp",
             model("<layers><layer name=\"L\">"
                   "<c name=\"wide\" width=\"40000\" height=\"10\"/>"
                   "<c name=\"neg\" width=\"-5\" height=\"10\"/>"
                   "<c name=\"far\" x=\"99999999999999999999\" width=\"5\" height=\"5\"/>"
                   "<c name=\"fine\" x=\"-20\" width=\"0x10\" height=\"010\"/>"
                   "<table name=\"T\" width=\"100\" height=\"100\" rows=\"-3\" cols=\"2\"/>"
                   "<table name=\"H\" width=\"100\" height=\"100\" rows=\"30000\" cols=\"30000\"/>"
                   "</layer></layers>"
                   "<screens><screen name=\"S\"><instance layer=\"L\" alpha=\"300\"/>"
                   "<instance layer=\"L\" index=\"2\"/></screen></screens>"));
    ASSERT_NE(nullptr, m.app);
    hm_layer_t* l = hm_application_find_layer(m.app, "L");
    EXPECT_EQ(nullptr, hm_layer_find_control(l, "wide"));
    EXPECT_EQ(nullptr, hm_layer_find_control(l, "neg"));
    EXPECT_EQ(nullptr, hm_layer_find_control(l, "far"));
    // The message quotes the attribute as it was written in the file, so even the number that is
    // too long for an integer appears in full.
    EXPECT_TRUE(m.logged("Model value out of range: <c width=\"40000\"> (allowed 0 to 32767)"));
    EXPECT_TRUE(m.logged("Model value out of range: <c width=\"-5\">"));
    EXPECT_TRUE(m.logged("Model value out of range: <c x=\"99999999999999999999\">"));
    hm_control_t* fine = hm_layer_find_control(l, "fine");
    ASSERT_NE(nullptr, fine);
    // Positions may be negative, unlike widths and heights, where -5 was refused above.
    EXPECT_EQ(-20, fine->rect.x1);
    // The prefix picks the number base, so "0x10" is 16 and "010" is 8, not 10. A leading zero in
    // a model file therefore changes the value.
    EXPECT_EQ(16, fine->width);  // hexadecimal
    EXPECT_EQ(8, fine->height);  // leading-0 octal
    // Tables with a bad count keep the table with an empty grid.
    hm_table_t* t = hm_table_of(hm_layer_find_control(l, "T"));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, t->rows);
    EXPECT_TRUE(m.logged("Model value out of range: <table rows=\"-3\">"));
    // Each count of 30000 would pass the limit of 32767 by itself. It is the grid of 900 million
    // cells that is refused, which is why this message names rows and cols together.
    hm_table_t* h = hm_table_of(hm_layer_find_control(l, "H"));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, h->cell_rows);
    EXPECT_TRUE(m.logged("Model value out of range: <table rows=30000 cols=30000>"));
    hm_screen_t* s = hm_application_find_screen(m.app, "S");
    // The instance with alpha 300 is dropped and the one after it stays, so one is left.
    EXPECT_EQ(1, hm_darray_size(s->instances));
    EXPECT_TRUE(m.logged("Model value out of range: <instance alpha=\"300\"> (allowed 0 to 255)"));
}

TEST(HmParser, ControlsTemplatesFlagsAndIndices) {
    Loaded m;
    // Elements in a layer become controls whatever their tag, as a, b and c show here. The layer
    // mixes sound elements with ones that lack a name, a handler, an action type or an argument
    // key, to show that each is skipped without harming its neighbours.
    loadText(
        m, "controls.hmapp",
        model("<templates><control name=\"T\" width=\"30\" height=\"20\">"
              "<data key=\"v\" value=\"7\" format=\"4s1\"/>"
              "<action type=\"hma.log\" input_event=\"hme.press\"/>"
              "<render handler=\"fill\" static-args=\"color=1\"/></control></templates>"
              "<layers><layer name=\"L\">"
              "<data key=\"k\" value=\"1\" format=\"4s1\"/>"
              "<action type=\"hma.log\" input_event=\"x\"/>"
              "<c width=\"5\" height=\"5\"/>"
              "<a name=\"a\" template=\"T\"/><b name=\"b\" template=\"T\"/>"
              "<c name=\"z\" width=\"0\" height=\"5\"/>"
              "<c name=\"flags\" width=\"5\" height=\"5\" active=\"0\" opaque=\"1\" hidden=\"2\"/>"
              "<c name=\"r\" width=\"5\" height=\"5\">"
              "<render handler=\"fill\" static-args=\"x=1,y=2\" dynamic-args=\"y=${app:v},w\"/>"
              "<render static-args=\"x=1\"/>"
              "<render handler=\"nosuch\"/>"
              "<action input_event=\"hme.press\"/>"
              "<action type=\"t\" input_event=\"e\"><arg k=\"p\">1</arg><arg>skip</arg></action>"
              "</c>"
              "</layer></layers>"
              "<screens><screen name=\"S\" default=\"1\">"
              "<instance layer=\"L\" index=\"3\" hwindex=\"1\" x=\"5\"/><instance layer=\"L\"/>"
              "</screen></screens>"));
    ASSERT_NE(nullptr, m.app);
    hm_layer_t* l = hm_application_find_layer(m.app, "L");
    // data, action and the nameless element are no controls; two controls take T's name.
    int named_t = 0;
    for (int32_t i = 0; i < hm_darray_size(l->controls); ++i) {
        auto* c = *static_cast<hm_control_t**>(hm_darray_item(l->controls, i));
        named_t += strcmp(c->name, "T") == 0;
        // The z-index must equal the position in the array, so skipped elements may leave no gap
        // in the numbering.
        EXPECT_EQ(static_cast<uint32_t>(i), c->zindex);
    }
    EXPECT_EQ(2, named_t);
    // The five are the two made from T, then z, flags and r. The control z has width 0 and is kept
    // with a warning, unlike the ones with a negative width in the range test.
    EXPECT_EQ(5, hm_darray_size(l->controls));
    hm_control_t* t = hm_layer_find_control(l, "T");
    EXPECT_EQ(30, t->width);
    EXPECT_NE(nullptr, t->actions);
    // The variable comes from the template but is keyed by the control's place in the layer, as
    // layer, control and variable name.
    EXPECT_EQ(7, intData(m.app, "L.T.v"));
    EXPECT_TRUE(m.logged("Control width or height set to zero: control=z w=0 h=5"));
    hm_control_t* f = hm_layer_find_control(l, "flags");
    // The attribute active=\"0\" takes the flag away, so a control that says nothing about it must
    // not be expected to be inactive on the strength of this check.
    EXPECT_FALSE(f->flags & HM_CTL_ACTIVE);
    EXPECT_TRUE(f->flags & HM_CTL_OPAQUE);
    EXPECT_FALSE(f->flags & HM_CTL_HIDDEN);  // only 1 sets it
    EXPECT_FALSE(f->flags & HM_CTL_FOCUSABLE);
    // One map of the static and dynamic pairs, the dynamic ones last.
    hm_control_t* r = hm_layer_find_control(l, "r");
    ASSERT_NE(nullptr, r->renderexts);
    EXPECT_STREQ("1", hm_arg_map_get(r->renderexts->args, "x"));
    // The key y is in both lists, as 2 in the static and as a reference in the dynamic one, and
    // the dynamic value must win. The key w has no equals sign and gets an empty string, not a
    // null.
    EXPECT_STREQ("${app:v}", hm_arg_map_get(r->renderexts->args, "y"));
    EXPECT_STREQ("", hm_arg_map_get(r->renderexts->args, "w"));
    EXPECT_TRUE(m.logged("Skipping state with no name or image"));
    EXPECT_TRUE(m.logged("Missing action type or input_event"));
    // The action without a type was skipped, so the head of the list is the one of type t.
    ASSERT_NE(nullptr, r->actions);
    EXPECT_STREQ("1", hm_arg_map_get(r->actions->args, "p"));
    // The argument without a key is left out, so the map holds p alone.
    EXPECT_EQ(1, hm_arg_map_get_size(r->actions->args));
    // The second instance keeps the first one's index and hardware index.
    hm_screen_t* s = hm_application_find_screen(m.app, "S");
    ASSERT_EQ(2, hm_darray_size(s->instances));
    // The second instance gives neither index nor hwindex in the XML, so the 3 and the 1 can come
    // only from the first.
    auto* li2 = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, 1));
    EXPECT_EQ(3, li2->index);
    EXPECT_EQ(1, li2->hw_index);
    EXPECT_EQ(1, intData(m.app, "L.k"));
}

TEST(HmParser, DataSeedingMessages) {
    Loaded m;
    // Each element has a different defect or none: no key, no value, an event without a value, a
    // sound integer, and a format with a trailing space, which is enough to make it invalid. The
    // model loads in spite of them.
    loadText(m, "data.hmapp",
             model(std::string(kOneScreen) + "<data value=\"1\"/><data key=\"empty\"/>"
                                             "<data key=\"e\" event=\"e.changed\"/>"
                                             "<data key=\"n\" value=\"12\" format=\"4s1\"/>"
                                             "<data key=\"b\" value=\"42\" format=\"4s1 \"/>"));
    ASSERT_NE(nullptr, m.app);
    EXPECT_TRUE(m.logged("Invalid format [4s1 ] for [b]=[42]"));
    EXPECT_TRUE(m.logged("Variable name missing in <data> block"));
    EXPECT_TRUE(m.logged("Initial value missing for variable empty"));
    EXPECT_EQ(12, intData(m.app, "n"));
    // A null format shows that no typed entry was set up for the variable that came without a
    // value.
    EXPECT_EQ(nullptr, m.app->managers->data->get_format("empty"));
}

// A second element for a key that exists gives its value (in the key's own format) and its event
// binding; it is no failure.
TEST(HmParser, DataForAnExistingKeyTakesItsValueAndEvent) {
    Loaded m;
    // The pair for x repeats the same format and adds an event. The pair for n changes the format
    // from integer to string, to show which of the two counts.
    loadText(m, "data_again.hmapp",
             model(std::string(kOneScreen) + "<data key=\"x\" value=\"first\" format=\"1s0\"/>"
                                             "<data key=\"x\" value=\"second\" format=\"1s0\" "
                                             "event=\"x.changed\"/>"
                                             "<data key=\"n\" value=\"3\" format=\"4s1\"/>"
                                             "<data key=\"n\" value=\"7\" format=\"1s0\"/>"));
    ASSERT_NE(nullptr, m.app);
    EXPECT_FALSE(m.logged("Can't create data key"));
    EXPECT_EQ("second", strData(m.app, "x"));
    EXPECT_TRUE(m.logged("Data Event Register: [x] --> [x.changed]"));
    EXPECT_STREQ("4s1", m.app->managers->data->get_format("n"));
    // The text "7" was turned into an integer, because the key kept the format 4s1 from its first
    // element. Had the later 1s0 been used, the bytes read here would be characters.
    EXPECT_EQ(7, intData(m.app, "n"));
}

TEST(HmParser, AnimationFrameRatesAndRates) {
    Loaded m;
    // Order matters in this model: an animation without fps takes the rate of an earlier one. The
    // animation first has none before it and is refused, while inherits follows a30 and gets 30.
    // An fps of 0 is refused even though valid rates came before.
    loadText(m, "anims.hmapp",
             model(std::string(kOneScreen) +
                   "<animations><rates>"
                   "<rate name=\"good\" x0=\"0.1\" y0=\"0.2\" x1=\"0.3\" y1=\"0.4\"/>"
                   "<rate name=\"bad\" x0=\"0.1\" y0=\"0.2\" x1=\"0.3\" y1=\"abc\"/>"
                   "<rate name=\"short\" x0=\"0.1\" y0=\"0.2\" x1=\"0.3\"/></rates>"
                   "<animation name=\"first\" duration=\"100\"><step key=\"k\" to=\"1\"/>"
                   "</animation>"
                   "<animation name=\"a30\" fps=\"30\"><step key=\"k\" to=\"1\"/>"
                   "<step key=\"k\"/><step to=\"1\"/><other key=\"k\" to=\"1\"/>"
                   "<end key=\"k\" to=\"2\" todelta=\"5\"/></animation>"
                   "<animation name=\"inherits\"><start key=\"k\" todelta=\"5\"/></animation>"
                   "</animations>"
                   "<animations><animation name=\"zero\" fps=\"0\"/>"
                   "<animation name=\"fast\" fps=\"120\"><step key=\"k\" to=\"1\"/>"
                   "</animation></animations>"));
    ASSERT_NE(nullptr, m.app);
    hm_modelmgr_t* mm = m.app->managers->model;
    EXPECT_NE(nullptr, mm->tween_get("good"));
    // A curve needs four numbers. One that is not a number, as in bad, or one that is missing, as
    // in short, means that no tween is registered under that name.
    EXPECT_EQ(nullptr, mm->tween_get("bad"));
    EXPECT_EQ(nullptr, mm->tween_get("short"));
    EXPECT_EQ(nullptr, hm_application_find_animation(m.app, "first"));
    EXPECT_EQ(nullptr, hm_application_find_animation(m.app, "zero"));
    auto* a30 = static_cast<hm_animation_t*>(hm_application_find_animation(m.app, "a30"));
    ASSERT_NE(nullptr, a30);
    // Of the four elements ahead of the end task one counts: a step needs both a key and a target,
    // and the tag other is no phase.
    EXPECT_EQ(1, hm_darray_size(a30->tasks[HM_ANIM_STEP]));
    auto* end = *static_cast<hm_animation_task_t**>(hm_darray_item(a30->tasks[HM_ANIM_END], 0));
    EXPECT_STREQ("2", end->to);
    EXPECT_EQ(nullptr, end->todelta);  // "to" wins
    auto* inh = static_cast<hm_animation_t*>(hm_application_find_animation(m.app, "inherits"));
    ASSERT_NE(nullptr, inh);
    EXPECT_EQ(30, inh->fps);
    EXPECT_EQ(120, m.app->frame_rate);  // raised by the fastest animation
}

// A column template's variables go to each cell made of it (and a template without them gives
// its cells none), also when only one column's template has any.
TEST(HmParser, CellsTakeTheirTemplatesVariables) {
    Loaded m;
    loadText(
        m, "cell_variables.hmapp",
        model("<layers><layer name=\"L\">"
              "<table name=\"mixed\" width=\"100\" height=\"40\" rows=\"2\" cols=\"2\">"
              "<templates><control name=\"withv\" column=\"1\" width=\"50\" height=\"20\">"
              "<data key=\"v\" value=\"7\" format=\"4s1\"/></control>"
              "<control name=\"nov\" column=\"2\" width=\"50\" height=\"20\"/></templates></table>"
              "<table name=\"plain\" width=\"100\" height=\"40\" rows=\"2\" cols=\"1\">"
              "<templates><control name=\"nov\" width=\"100\" height=\"20\"/></templates>"
              "</table></layer></layers>"
              "<screens><screen name=\"S\"><instance layer=\"L\"/></screen></screens>"));
    ASSERT_NE(nullptr, m.app);
    // Both rows are checked because each cell has its own copy of the key, with row and column in
    // its name.
    for (const char* cell : {"L.mixed.1.1.v", "L.mixed.2.1.v"})
        EXPECT_EQ(7, intData(m.app, cell)) << cell;
    int32_t n = 0;
    // The prefixes end in a dot, so they match variables inside the cell and not a longer column
    // number that starts with the same digit.
    for (const char* prefix : {"L.mixed.1.2.", "L.mixed.2.2.", "L.plain.1.1.", "L.plain.2.1."}) {
        const char** keys = m.app->managers->data->find_for_prefix(prefix, &n);
        EXPECT_EQ(nullptr, keys) << prefix;
        // The caller frees the list of keys. Here it should be null, which free accepts, so the
        // line matters when the check above has failed.
        free(keys);
    }
}

TEST(HmParser, TableTemplatesDefaultsAndOffsets) {
    Loaded m;
    loadText(
        m, "tables.hmapp",
        model("<layers><layer name=\"L\">"
              "<table name=\"two\" width=\"100\" height=\"40\" rows=\"3\" cols=\"3\" row=\"0\" "
              "datasource=\"db\" xoffset=\"5\" yoffset=\"6\">"
              "<templates><control column=\"2,9\" width=\"20\" height=\"10\"/></templates>"
              "</table>"
              "<table name=\"none\" width=\"100\" height=\"40\" rows=\"0\" cols=\"2\"/>"
              "<table name=\"scrolled\" width=\"100\" height=\"40\" rows=\"5\" cols=\"1\" "
              "yoffset=\"-7\"><scroll><arg k=\"vscroll\">1</arg><arg k=\"bounce\">-4</arg>"
              "<arg k=\"decay\">500</arg><arg k=\"friction\">100</arg></scroll>"
              "<templates><control width=\"100\" height=\"20\"/></templates></table>"
              "</layer></layers>"
              "<screens><screen name=\"S\"><instance layer=\"L\" xoffset=\"3\"/>"
              "<instance layer=\"L\" yoffset=\"4\"><scroll><arg k=\"hscroll\">1</arg></scroll>"
              "</instance></screen></screens>"));
    ASSERT_NE(nullptr, m.app);
    hm_layer_t* l = hm_application_find_layer(m.app, "L");
    hm_table_t* two = hm_table_of(hm_layer_find_control(l, "two"));
    ASSERT_NE(nullptr, two);
    EXPECT_TRUE(m.logged("Table top row or column set to zero: two row=0 col=1"));
    EXPECT_TRUE(m.logged("Table datasource set but unsupported source=db"));
    EXPECT_TRUE(m.logged("two: Assigning default table column 2"));
    // A top row of 0 is reported and then replaced by 1, because rows count from 1.
    EXPECT_EQ(1, two->top_row);
    // Column 2 is the one column of this table that has a template. The other slots point to the
    // same object, so a change through one slot is seen through all three.
    EXPECT_EQ(two->templates[2], two->templates[0]);
    EXPECT_EQ(two->templates[2], two->templates[1]);
    EXPECT_EQ(5, two->xoffset);  // no scroller: the offset stays
    EXPECT_EQ(5, two->requested_xoffset);
    // The offset of 5 plus the first column's width of 20 gives 25. That width is borrowed from
    // the template of column 2.
    EXPECT_EQ(25, hm_table_get_cell(&two->control, 1, 2)->rect.x1);
    // A table of no rows warns, still gets a layout and takes a navigation without harm.
    hm_table_t* none = hm_table_of(hm_layer_find_control(l, "none"));
    ASSERT_NE(nullptr, none);
    EXPECT_TRUE(m.logged("Table rows or column set to zero: rows=0 cols=2"));
    EXPECT_TRUE(m.logged("none: Table has no default template"));
    // The flag shows that the layout pass ran to its end even with no cells to place.
    EXPECT_TRUE(none->table_flags & HM_TABLE_LAID_OUT);
    // A scroller: its arguments, four actions and an offset replaced at the first dirty pass.
    hm_table_t* sc = hm_table_of(hm_layer_find_control(l, "scrolled"));
    ASSERT_NE(nullptr, sc);
    ASSERT_NE(nullptr, sc->scroller);
    EXPECT_EQ(1, sc->scroller->vscroll);
    // A bounce of -4 becomes 0 and a friction of 100 becomes 0.5, so out-of-range scroll arguments
    // are brought into range and do not cost the table its scroller.
    EXPECT_EQ(0, sc->scroller->bounce);
    EXPECT_EQ(500, sc->scroller->decay);
    EXPECT_FLOAT_EQ(0.5f, sc->scroller->friction);
    EXPECT_EQ(100, sc->scroller->content_w);
    // The height of the content is that of the five rows of 20, not the 40 of the table. The
    // difference is what can be scrolled.
    EXPECT_EQ(100, sc->scroller->content_h);
    int acts = 0;
    // The ten compared characters are exactly the length of "hma.table.", so any action type with
    // that prefix counts.
    for (hm_action_t* a = sc->control.actions; a; a = a->next)
        acts += strncmp(a->type, "hma.table.", 10) == 0;
    EXPECT_EQ(4, acts);
    // Right after loading, the current offset still has the value from the XML while the requested
    // one is already 0. The dirty pass below copies the requested offset over the current one, so
    // the -7 lasts until then.
    EXPECT_EQ(-7, sc->yoffset);
    EXPECT_EQ(0, sc->requested_yoffset);
    hm_table_dirty(&sc->control, 0);
    EXPECT_EQ(0, sc->yoffset);
    hm_screen_t* s = hm_application_find_screen(m.app, "S");
    auto* li1 = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, 0));
    auto* li2 = *static_cast<hm_layer_instance_t**>(hm_darray_item(s->instances, 1));
    EXPECT_EQ(3, li1->requested_xoffset);  // kept without a scroller
    EXPECT_EQ(nullptr, li1->scroller);
    // The instance with a scroll element behaves like the scrolled table: the 4 from the XML is
    // the current offset and the requested one is 0.
    ASSERT_NE(nullptr, li2->scroller);
    EXPECT_EQ(0, li2->requested_yoffset);
    EXPECT_EQ(4, li2->yoffset);
    EXPECT_NE(nullptr, li2->actions);
}

TEST(HmParser, DocumentParserWalksAndBoundsTheTree) {
    char err[160];
    // Tags and text are interleaved, and the x elements are numbered, so the walk by tag and the
    // walk in document order give different, recognisable strings.
    const std::string doc = "<r a=\"1\"><x n=\"1\"/>text<y/><x n=\"2\">in</x><z/><x n=\"3\"/></r>";
    ezxml_t root = ezxml_parse_str(doc.data(), doc.size(), err, sizeof err);
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("1", ezxml_attr(root, "a"));
    EXPECT_EQ(nullptr, ezxml_attr(root, "b"));
    EXPECT_STREQ("text", ezxml_txt(root));
    ezxml_t x = ezxml_child(root, "x");
    std::string ns, order;
    // ezxml_next goes to the next element with the same tag and passes over y and z. ezxml_ordered
    // below goes to the next sibling whatever its tag, and a null name asks ezxml_child for the
    // first child of any tag.
    for (ezxml_t e = x; e; e = ezxml_next(e))
        ns += ezxml_attr(e, "n");
    for (ezxml_t e = ezxml_child(root, nullptr); e; e = ezxml_ordered(e))
        order += ezxml_name(e);
    EXPECT_EQ("123", ns);
    EXPECT_EQ("xyxzx", order);
    EXPECT_STREQ("in", ezxml_txt(ezxml_next(x)));
    // Names, attributes and text belong to the tree, so they are copied into strings or compared
    // before it is freed.
    ezxml_free(root);
    // A parent with many kinds of children, each kind met again after all the others: every
    // same-tag chain still runs through all of its kind, in order.
    const int kinds = 40;
    std::string wide = "<r>";
    // The round is the outer loop, so two elements of one tag lie 40 apart, and a parser that
    // looked only at the preceding siblings would lose the chain.
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kinds; ++k)
            wide += "<t" + std::to_string(k) + " n=\"" + std::to_string(round) + "\"/>";
    }
    wide += "</r>";
    root = ezxml_parse_str(wide.data(), wide.size(), err, sizeof err);
    ASSERT_NE(nullptr, root) << err;
    for (int k = 0; k < kinds; ++k) {
        std::string rounds;
        for (ezxml_t e = ezxml_child(root, ("t" + std::to_string(k)).c_str()); e; e = ezxml_next(e))
            rounds += ezxml_attr(e, "n");
        EXPECT_EQ("012", rounds) << "t" << k;
    }
    ezxml_free(root);
    // Refusals: malformed, unterminated attribute, over-long attribute, too deep.
    const std::string deep = std::string(200 * 3, ' ');
    std::string nested;
    // The 200 elements are opened and closed correctly, so depth is the one reason left to refuse
    // this text.
    for (int i = 0; i < 200; ++i)
        nested += "<a>";
    for (int i = 0; i < 200; ++i)
        nested += "</a>";
    // Each text is paired with a part of the error it must produce. For the unterminated attribute
    // just the position is checked, because the wording is left to the underlying parser.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"<r><x></r>", "mismatched tag"},
        {"<r a=\"1></r>", "line 1"},
        {"<r a=\"" + std::string(70000, 'x') + "\"/>", "attribute text too long: a"},
        {nested, "elements nested too deeply"},
        {"", "no element found"},
    };
    for (const auto& [text, why] : bad) {
        // A refused document gives no tree, so there is nothing to free, and the reason is left in
        // the caller's buffer.
        EXPECT_EQ(nullptr, ezxml_parse_str(text.data(), text.size(), err, sizeof err)) << why;
        EXPECT_NE(nullptr, strstr(err, why.c_str())) << err;
    }
}

// Documents parsed on several threads at once (each parse keeps its memory to itself), large
// enough that the parser's buffers and name tables grow, come out whole.
TEST(HmParser, DocumentsParsedSideBySideComeOutWhole) {
    // Each document has 3000 elements with 300 different tags, so a tag comes back ten times. The
    // values are the index times the thread's number: element 5 has 10 in document 2 and 15 in
    // document 3, so data that crossed between threads would be noticed.
    auto document = [](int t) {
        std::string d = "<r t=\"" + std::to_string(t) + "\">";
        for (int i = 0; i < 3000; ++i)
            d += "<e" + std::to_string(i % 300) + " v=\"" + std::to_string(i * t) + "\">x</e" +
                 std::to_string(i % 300) + ">";
        return d + "</r>";
    };
    std::vector<std::thread> threads;
    // Starts at -1, so a thread that never stored its result differs from one that found no
    // errors. Each thread writes to its own element and the vector is not resized, so no lock is
    // needed.
    std::vector<int> wrong(4, -1);
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The other
        // two are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &document, &wrong] {
            // Numbering from 1 keeps the factor away from 0, which would make all values of one
            // document the same.
            const std::string d = document(t + 1);
            int bad = 0;
            for (int round = 0; round < 5; ++round) {
                char err[160];
                ezxml_t root = ezxml_parse_str(d.data(), d.size(), err, sizeof err);
                // The root attribute tells whose document this is, so a tree that belongs to
                // another thread is caught before its elements are compared.
                if (!root || strcmp(ezxml_attr(root, "t"), std::to_string(t + 1).c_str()) != 0) {
                    ++bad;
                    ezxml_free(root);
                    continue;
                }
                int i = 0;
                for (ezxml_t e = ezxml_child(root, nullptr); e; e = ezxml_ordered(e), ++i) {
                    if (std::to_string(i * (t + 1)) != ezxml_attr(e, "v") ||
                        strcmp(ezxml_txt(e), "x") != 0)
                        ++bad;
                }
                // The element count is checked separately, because a tree that is cut short could
                // have correct values up to its end.
                bad += i != 3000;
                ezxml_free(root);
            }
            wrong[static_cast<size_t>(t)] = bad;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(std::vector<int>(4, 0), wrong);
}

}  // namespace

namespace {

TEST(HmParser, UnitPathsAreReadFromTheirDrive) {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/hm_parser_drive_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string root = std::string(tmpl) + "/unit";
    // The unit root is set up before driveFolder is asked for the folder behind "c:", so that the
    // drive lies inside this temporary folder.
    ASSERT_TRUE(unitRootPrepare(root.c_str()));
    const std::string folder = driveFolder("c:") + "/display";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded through its drive path.
    std::ofstream(folder + "/display.hmapp") << model(kOneScreen, " name=\"ondrive\"");
    {
        Loaded m;
        loadFile(m, "c:/display/display.hmapp");
        ASSERT_NE(nullptr, m.app);
        EXPECT_STREQ("ondrive", m.app->name);
    }
    {
        // A path that leaves its drive is refused, never read from the host.
        Loaded m;
        // The dots climb out of the drive's folder towards a file that exists on common hosts. The
        // test therefore looks for the message about the drive, since a null application alone
        // could also mean a file that was read and was no model.
        loadFile(m, "c:/../../../etc/passwd");
        EXPECT_EQ(nullptr, m.app);
        EXPECT_TRUE(m.logged("Model file [c:/../../../etc/passwd] is not a file of its drive"));
    }
    // The applications were freed at the end of their blocks above, so none is still alive when
    // the drive mapping and then the folder are taken away.
    unitRootCleanup(root);
    std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

TEST(HmParser, LoadModelActionAsksTheHostAndEndsTheLoop) {
    Loaded m;
    loadText(m, "loadmodel.hmapp",
             model(std::string(kOneScreen) +
                   "<data key=\"next\" value=\"c:/display/other.hmapp\" format=\"1s0\"/>"
                   "<action type=\"hma.load_model\" input_event=\"go\" data=\"model=${app:next}\"/>"
                   "<action type=\"hma.load_model\" input_event=\"none\"/>"));
    ASSERT_NE(nullptr, m.app);
    // The listener may run on the loop's thread while the test runs on its own, so the list of
    // events is kept together with the mutex that guards it.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> events;
    } seen;
    hm_application_add_event_listener(
        m.app, nullptr,
        [](hm_application_t*, _hm_event* ev, void* d) {
            // The callback captures nothing, and the record reaches it through the data pointer
            // given at registration. The record must therefore outlive the loop, which is declared
            // after it and so destroyed first.
            auto* s = static_cast<Seen*>(d);
            std::string e = ev->name;
            // The format and the text are added to the name, so one comparison below covers all
            // three. The format here is "1s0 model", a type followed by the name of the field.
            if (e == "hme.load_app" && ev->data)
                e += std::string(" ") + ev->format + " " + static_cast<const char*>(ev->data);
            // By now the string may carry the format and the model path, so the event is
            // recognised by its beginning. The quit event is never extended and is compared whole.
            if (e.rfind("hme.load_app", 0) == 0 || e == "hme.quit") {
                std::lock_guard<std::mutex> l(s->mutex);
                s->events.push_back(e);
            }
        },
        &seen);
    HmfLoop loop(m.app);
    loop.send(nullptr, "none");  // no model: nothing is sent
    loop.send(nullptr, "go");
    // The loop is stopped before the events are read, so that the list is no longer growing when
    // it is checked.
    loop.stop();
    std::lock_guard<std::mutex> l(seen.mutex);
    // Fatal, because the two lines below index the list. More events than two are allowed.
    ASSERT_GE(seen.events.size(), 2u);
    // The action sent with no model came first, so finding the model path in the first entry also
    // proves that it sent no load request. The path shows that the variable next was resolved when
    // the action ran.
    EXPECT_EQ("hme.load_app 1s0 model c:/display/other.hmapp", seen.events[0]);
    EXPECT_EQ("hme.quit", seen.events[1]);
}

}  // namespace
