// The menu: key sequences (sharing rules, edges, held close key, hyperlinks), navigation with
// focus, the page-set page, entries and their actions, value changes, configuration errors, and
// the numeric editor on the adaptation-page settings. Clicks arrive on "hmout" as the engine
// sends them; every event towards the engine is read back from the bridge's event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "bus/meascalinfo.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "display/display_eio.h"
#include "display/menu/display_menu.h"
#include "display/menu/display_menu_editnum.h"
#include "display/menu/value_accessor.h"
#include "frame/nvram_dbs.h"
#include "frame/xml_error.h"
#include "platform/kernel/drive_map.h"
#include "tests/display/menu_rig.h"

namespace fs = std::filesystem;
using namespace menutest;

namespace {

// Registered while the globals are initialised, so the environment is in place before the tests
// run. GoogleTest owns it from here on and deletes it; the pointer exists just to make the call
// happen and must not be deleted.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(bridgeUnitEnv("display_menu_test"));

// Page 0: a label, a link to page 1, an event entry, the page-set entry. Page 1: a link to page
// 2 and the lap reset. Page 2: a jump beyond the menu. Pages 3 and 4 name each other as parent.
std::string tree(const std::string& keys = allKeys()) {
    // The closing entry stands one position after a page's last element, which gives the click
    // numbers used below: 4 on page 0, 2 on page 1, 1 on page 2 and 0 on the empty page 3.
    // Changing an element count shifts them. The link keys are '0' for page 0, '2' for page 2 and
    // '3' for page 3.
    return keys +
           page(0, 4, 0, "Main",
                element(0, "label", var("text", "Info")) +
                    element(1, "nav", var("text", "Setup") + var("jumpto", "1", "UINT16")) +
                    element(2, "eventname",
                            var("text", "Mark") + var("eventname", "mark") +
                                var("measIdx", "3", "UINT16")) +
                    element(3, "special_function",
                            var("text", "Pagesets") + var("special_function", "pageset")) +
                    chan("LinkInput", 0x22)) +
           page(1, 2, 0, "Setup",
                element(0, "nav", var("text", "Deep") + var("jumpto", "2", "UINT16")) +
                    element(1, "special_function",
                            var("text", "Reset lap") + var("special_function", "reset_lap"))) +
           page(2, 1, 1, "Deep",
                element(0, "nav", var("text", "Nowhere") + var("jumpto", "40", "UINT16")) +
                    chan("LinkInput", 0x20)) +
           page(3, 0, 4, "Loop A", chan("LinkInput", 0x21)) + page(4, 0, 3, "Loop B", "");
}

// One display cycle of a scripted sequence. Keys missing from the string count as released, so a
// key repeated in consecutive steps is held, and an empty step between two presses makes the
// second one a new edge.
struct Step {
    const char* keys;  // pressed keys in this cycle
    int click;         // position the engine reports before the cycle, -9 none
    // The complete list of events of this cycle in order; an empty list demands that nothing was
    // sent.
    Events expect;
};

// The click is queued before the cycle so that this same cycle handles it. Events are read after
// every step, which pins a surplus or late event to the step that caused it; the trace gives that
// step's number, counted from 0. A failed step does not stop the sequence.
void runSteps(Rig& rig, const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++) + " keys '" + s.keys + "'");
        if (s.click != -9) {
            rig.click(s.click);
        }
        rig.cycle(s.keys);
        EXPECT_EQ(rig.events(), s.expect);
    }
}

// Must differ from -1, which the sequences send as a real click on no line.
constexpr int kNone = -9;

// Runs each key arrangement through its own sequence, from the first cycle after construction.
TEST(DisplayMenu, KeySequences) {
    // Keys share an input by having the same channel number: here open and select are both 0x10,
    // while the close and down keys are left out.
    const std::string openSelect =
        chan("StartInput", 0x10) + chan("UpInput", 0x12) + chan("SelectInput", 0x10);
    // Close and open share 0x10, so the state of the menu decides what a press means: it opens a
    // closed menu and closes an open one, with a release needed in between.
    const std::string openClose = chan("EndInput", 0x10) + chan("StartInput", 0x10) +
                                  chan("DownInput", 0x13) + chan("SelectInput", 0x14);
    // With three keys on 0x10 a press in the open menu could mean close or select. Select wins, so
    // this menu has no close key.
    const std::string allThree = chan("StartInput", 0x10) + chan("EndInput", 0x10) +
                                 chan("SelectInput", 0x10) + chan("DownInput", 0x13);
    // Most sequences start with an empty cycle because a key already held in the first cycle makes
    // no edge: '2' held at the start opens nothing, while '3' and '2' pressed together later open
    // page 2, the lower of the two. After closing by a click, 'o' in the very next cycle is
    // ignored as well and works after a release. On page 1, position 7 lies beyond Back at 2 and
    // still acts as Back, returning to page 0 with the focus on entry 1.
    const struct {
        const char* name;
        std::string keys;
        std::vector<Step> steps;
    } cases[] = {
        {"open, move, select, close",
         allKeys(),
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"o", kNone, {}},
          {"", kNone, {}},
          {"d", kNone, {"key 1"}},
          {"d", kNone, {}},
          {"u", kNone, {"key -1"}},
          {"s", kNone, {"key 0"}},
          {"c", kNone, {"hide 0"}},
          {"c", kNone, {}},
          {"", kNone, {}}}},
        {"open and select on one channel: the next press selects",
         openSelect,
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"o", kNone, {}},
          {"", kNone, {}},
          {"o", kNone, {"key 0"}}}},
        {"open and close on one channel: the press after the release closes",
         openClose,
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"o", kNone, {}},
          {"", kNone, {}},
          {"o", kNone, {"hide 0"}},
          {"o", kNone, {}},
          {"", kNone, {}},
          {"o", kNone, {"show 0 0"}}}},
        {"open, close and select on one channel: close is dropped",
         allThree,
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"", kNone, {}},
          {"o", kNone, {"key 0"}},
          {"", kNone, {}},
          {"o", kNone, {"key 0"}}}},
        {"a held close key of its own blocks every other key",
         allKeys(),
         {{"", kNone, {}},
          {"c", kNone, {}},
          {"co", kNone, {}},
          {"c2", kNone, {}},
          {"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"", kNone, {}},
          {"cs", kNone, {"hide 0"}},
          {"cd", kNone, {}}}},
        {"hyperlinks: held at start, page 0 never, lowest page first",
         allKeys(),
         {{"2", kNone, {}},
          {"", kNone, {}},
          {"0", kNone, {}},
          {"32", kNone, {"show 2 0"}},
          {"32", kNone, {}},
          {"", kNone, {}},
          {"3", kNone, {"show 3 0"}},
          {"c", kNone, {"hide 3"}}}},
        {"navigation: focus kept, Back to the parent, Close on page 0",
         allKeys(),
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"", 1, {"show 1 0"}},
          {"", 0, {"show 2 0"}},
          {"", 1, {"show 1 0"}},
          {"", 2, {"show 0 1"}},
          {"", 4, {"hide 0"}},
          {"o", kNone, {}},
          {"", kNone, {}},
          {"o", kNone, {"show 0 0"}}}},
        {"a jump beyond the menu and a parent loop lead to page 0",
         allKeys(),
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"", 1, {"show 1 0"}},
          {"", 0, {"show 2 0"}},
          {"", 0, {"show 0 1"}},
          {"3", kNone, {"show 3 0"}},
          {"", 0, {"show 0 1"}}}},
        {"a click reported while the menu is closed is dropped",
         allKeys(),
         {{"", kNone, {}},
          {"", 1, {}},
          {"o", kNone, {"show 0 0"}},
          {"", kNone, {}},
          {"", kNone, {}}}},
        {"clicks on no line and beyond the closing entry",
         allKeys(),
         {{"", kNone, {}},
          {"o", kNone, {"show 0 0"}},
          {"", -1, {}},
          {"", 1, {"show 1 0"}},
          {"", 7, {"show 0 1"}}}},
    };
    // Every case gets a new menu, so focus, held keys and the open page do not carry over. The log
    // is emptied before the menu is built, which keeps the previous case's events out of the first
    // step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        // Five is the number of pages in the tree, 0 to 4.
        Rig rig(tree(c.keys), 5);
        runSteps(rig, c.steps);
    }
}

// Key problems are reported in the log and the menu is still built, unlike the errors in
// ConfigurationErrors, which throw. Each menu lives in a block of its own so that it is gone
// before the next one is built.
TEST(DisplayMenu, KeyConfigurationWarnings) {
    resetLog();
    {
        // A single page with no elements counts as no pages at all: the keys are configured here,
        // yet the menu gives them up and returns null for them.
        Rig rig(allKeys() + "<MenuPage idx=\"0\" num=\"0\" parent=\"0\" title=\"t\"/>", 1);
        EXPECT_EQ(rig.menu->keyInput(MENU_KEY_OPEN), nullptr);
        EXPECT_EQ(rig.menu->keyInput(MENU_KEY_SELECT), nullptr);
    }
    EXPECT_TRUE(logged("display_task: no UIM pages configured, disabling menu keys."));
    {
        // The up key alone cannot open the menu. The tree gets an empty key string so that this
        // one channel is the whole key configuration.
        Rig rig(chan("UpInput", 0x12) + tree(""), 5);
        EXPECT_EQ(rig.menu->keyInput(MENU_KEY_OPEN), nullptr);
    }
    EXPECT_TRUE(logged("display_task: UIM pages configured, but necessary keys are missing."));
    {
        // The conflict is settled by dropping close alone; open stays usable and select keeps
        // sharing its channel.
        Rig rig(chan("StartInput", 0x10) + chan("SelectInput", 0x10) + chan("EndInput", 0x10) +
                    tree(""),
                5);
        EXPECT_EQ(rig.menu->keyInput(MENU_KEY_CLOSE), nullptr);
        EXPECT_TRUE(rig.menu->selectSharesOpen());
    }
    EXPECT_TRUE(logged("keys Start/End/Select share the same input, which is not allowed."));
    // A missing select key takes the open key.
    Rig rig(chan("StartInput", 0x10) + chan("DownInput", 0x13) + tree(""), 5);
    // The same channel object is expected, not a copy, so one sample serves both keys.
    EXPECT_EQ(rig.menu->keyInput(MENU_KEY_SELECT), rig.menu->keyInput(MENU_KEY_OPEN));
    // Page 3 names 4 as parent and page 4 names 3, so following the parents would go round for
    // ever. This is a warning and not an error; Back on page 3 then leads to page 0, as the loop
    // case in KeySequences shows.
    EXPECT_TRUE(logged("UIM page 3: parent 4 does not lead back to page 0"));
}

// The page of page sets is built from a list of names at run time and has the index -1, outside
// the configured pages.
TEST(DisplayMenu, PageSetPage) {
    Rig rig(tree(), 5);
    // The names lie in one block of fixed 255-byte rows, and the call below gets the first row,
    // the count and the row length. Name 1 therefore starts at byte 255, and the row length must
    // match the array.
    const char names[3][255] = {"race", "quali", "test"};
    rig.menu->createSpecialPage_SWPageSet(names[0], 3, 255);
    EXPECT_EQ(rig.events(true), (Events{"create -1 Pagesets", "insert 0 1 race", "insert 1 1 quali",
                                        "insert 2 1 test", "insert 3 2 Back"}));
    // A known name is stored first, so that the ignored selections can be told from the one that
    // takes effect.
    pageSetName_putName("race", 16);
    resetLog();
    // Position 3 means two things here: on page 0 it is the page-set entry, on page -1 it is Back
    // after the three names 0 to 2. Position 4 lies beyond Back and is ignored on this page,
    // whereas an ordinary page treats such a click as Back.
    runSteps(rig, {{"", kNone, {}},
                   {"o", kNone, {"show 0 0"}},
                   {"", 3, {"show -1 0"}},
                   {"", 3, {"show 0 3"}},
                   {"", 3, {"show -1 0"}},
                   {"", -1, {}},
                   {"", 4, {}}});
    EXPECT_TRUE(logged("DisplayMenu::cyclicCall(), selecting none existing pageset, ignored"));
    // One byte more than the 16 passed to the getter, and zeroed, so the text stays terminated
    // even if all 16 are filled.
    char stored[17] = {};
    pageSetName_getName(stored, 16);
    EXPECT_STREQ(stored, "race");
    // Position 1 is "quali". The new name has to be stored by the time the reboot is requested,
    // since the restarted program can know the choice only from there.
    rig.click(1);
    rig.cycle();
    EXPECT_TRUE(logged("UIM: User requested reboot with pageset variant: quali"));
    pageSetName_getName(stored, 16);
    EXPECT_STREQ(stored, "quali");
}

// The slot count is the highest measIdx plus one: the single event entry uses index 3, so four
// slots are needed even though 0 to 2 have no entry.
TEST(DisplayMenu, EntryActionsAndEvents) {
    Rig rig(tree(), 5);
    EXPECT_EQ(rig.menu->eventSlotCount(), 4);
    resetLog();
    // With a count of 3 the valid indexes are 0 to 2, so the event with index 3 has to fail and
    // leave its cell at 0.
    display_setMenuItemCount(3);
    runSteps(rig, {{"", kNone, {}}, {"o", kNone, {"show 0 0"}}, {"", 2, {}}});
    EXPECT_TRUE(logged("UIM: Triggered event failed: mark - invalid index: 3"));
    EXPECT_EQ(cal_Cfg_displayMenu_arr()[3], 0);
    // With four slots index 3 becomes valid, and the same click now sets the cell to 1.
    display_setMenuItemCount(rig.menu->eventSlotCount());
    rig.click(2);
    rig.cycle();
    EXPECT_TRUE(logged("UIM: Triggered event: mark"));
    EXPECT_EQ(cal_Cfg_displayMenu_arr()[3], 1);
    // The first click follows the link to page 1, and the second hits "Reset lap" there. Each
    // needs its own cycle because the second position is meant for the page that the first one
    // opens.
    rig.click(1);
    rig.cycle();
    rig.click(1);
    rig.cycle();
    EXPECT_TRUE(logged("UIM: User triggered a lap counter reset."));
    // The count is set through a free function and outlives this menu, so it is put back for the
    // tests that follow.
    display_setMenuItemCount(0);
}

// Covers how entries are announced to the engine and when a value is sent again.
TEST(DisplayMenu, EntriesAnnouncedWithClickTypesAndValues) {
    Rig rig(
        allKeys() +
            page(0, 3, 0, "Main",
                 element(0, "label", var("text", "Speed") + chan("ChInput", 0x30, "/SPD"),
                         " displayType=\"value\" decimals=\"1\"") +
                     element(1, "special_function",
                             var("text", "?") + var("special_function", "unknown")) +
                     element(2, "special_function",
                             var("text", "Add") + var("special_function", "trackdet_add_track"))),
        1);
    // The insert events were read before the mark: read the whole log once more.
    rig.from = 0;
    // Checked for presence only, not for order or extra events. "Add" names no channel in its
    // configuration but is still announced as a value entry with the table /B_TRUE, because its
    // function brings its own variable.
    const Events all = rig.events(true);
    const Events want = {"create 0 Main",   "insertv 0 0 1 1 Speed", "vtab 0 /SPD",
                         "insert 1 1 ?",    "insertv 2 1 1 0 Add",   "vtab 2 /B_TRUE",
                         "insert 3 2 Close"};
    for (const std::string& w : want) {
        EXPECT_NE(std::find(all.begin(), all.end(), w), all.end()) << w;
    }
    DisplayMenuPage* p = rig.menu->page(0);
    DisplayData* in = p->entry(0)->valueInput;
    rig.cycle();
    rig.cycle("o");
    // Discards the event of opening, so that the next read holds value events alone.
    rig.events();
    uint8_t v = 7;
    in->putData(&v);
    rig.cycle();
    // The second cycle sees the same 7 and must send nothing: a value goes out when it changes,
    // not in every cycle.
    rig.cycle();
    EXPECT_EQ(rig.events(), (Events{"value 0 0 7"}));
    // A timeout makes the menu forget what it sent last. The following 7 is therefore sent again
    // although the number is the same, and then 8 as an ordinary change.
    in->setTimeout();
    rig.cycle();
    in->putData(&v);
    rig.cycle();
    v = 8;
    in->putData(&v);
    rig.cycle();
    EXPECT_EQ(rig.events(), (Events{"value 0 0 7", "value 0 0 8"}));
    // An unknown special function does nothing when selected.
    rig.click(1);
    rig.cycle();
    EXPECT_EQ(rig.events(), Events{});
}

// A wrong configuration must stop the construction with an XmlError whose text names the cause.
TEST(DisplayMenu, ConfigurationErrors) {
    // The page has room for one element, so index 0 is the only valid one; that is why an element
    // at 1 and an ABS entry at 3 are too big.
    const auto one = [](const std::string& body) { return page(0, 1, 0, "p", body); };
    const struct {
        std::string body;
        const char* text;
    } cases[] = {
        {page(5, 1, 0, "p", ""), "MenuPage index too high "},
        {page(-1, 1, 0, "p", ""), "MenuPage index too high "},
        {page(0, 1, 0, "p", "") + page(0, 1, 0, "p", ""), "MenuPage double index"},
        {one(element(1, "label", "")), "menu element index too big"},
        {one(element(0, "label", "") + element(0, "label", "")),
         "double definition of menu element index:"},
        {one("<MenuABS idx=\"3\" can_idx=\"0\" title=\"ABS\"/>"),
         "menu element (AbsMenu) index too big"},
        {one(element(0, "label", "") + "<MenuABS idx=\"0\" can_idx=\"0\" title=\"ABS\"/>"),
         "double definition of menu element index(AbsMenu):"},
        {one("<MenuABS idx=\"0\" can_idx=\"0\" title=\"ABS\"></MenuABS>"), "expected '/>'"},
        {one("<MenuElement idx=\"0\" type=\"label\"/>"), "expected '>'"},
        {one(element(0, "button", "")), "attribute has wrong value"},
        {one(element(0, "label", "", " displayType=\"clock\"")), "attribute has wrong value"},
        {one("<MenuElement type=\"label\"></MenuElement>"), "mandatory attribute not found"},
        {one(element(0, "label", var("text", "1", "UINT8"))),
         "var attribute \"text\" needs type STRING"},
        {one(element(0, "nav", var("jumpto", "1"))), "var attribute \"jumpto\" needs type UINT16"},
        {one(element(0, "nav", var("jumpto", "40000", "UINT16"))),
         "var attribute \"jumpto\" value could not be interpreted as UINT16"},
        {one(element(0, "eventname", var("measIdx", "-1", "UINT16"))),
         "var attribute \"measIdx\" value could be interpreted as UINT16"},
        {one(element(0, "eventname", var("eventname", "2", "UINT16"))),
         "var attribute \"eventname\" needs type STRING"},
        {one(element(0, "special_function", var("special_function", "1", "UINT8"))),
         "var attribute \"special_function\" needs type STRING"},
    };
    // The menu is built for two pages, which makes 5 and -1 invalid page indexes. Reaching the
    // line after the construction means the input was accepted and is recorded as a failure, and
    // the remaining cases still run. The expected text is searched as a part of the message, so
    // the message may carry more around it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        resetLog();
        try {
            Rig rig(allKeys() + c.body, 2);
            ADD_FAILURE() << "accepted";
        } catch (const XmlError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// The display builds its menu from the Menu tag, adds the page-set page with the names of all
// page sets, and runs the menu in its cycle.
TEST(DisplayMenu, PartOfTheDisplay) {
    // The menu has room for two pages but defines just page 0. The undefined page counts in
    // pageCount() and produces no create event.
    const std::string xml =
        "<Display x_res=\"800\" y_res=\"480\" version=\"1\"><Menu num=\"2\">" + allKeys() +
        page(0, 1, 0, "Main", element(0, "label", var("text", "Info"))) +
        "</Menu><PageSet name=\"A\"><Page idx=\"1\" bg_color=\"0\"/></PageSet>"
        "<PageSet name=\"B\"><Page idx=\"1\" bg_color=\"0\"/></PageSet></Display>";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the display reads it.
    std::ofstream(driveResolve("c:/display/display.xml")) << xml;
    // The controller is stopped first because this test builds a display of its own and calls its
    // cycle by hand.
    displayCtrl_stop();
    auto* bridge = new DisplayEIO("c:/none.hmapp");
    auto d = std::make_unique<Display>("c:/display/", bridge);
    // Time is virtual, so the bridge gets ahead only when the test advances it. The loop is
    // bounded: a bridge that does not reach state 2 ends the wait and shows up in the checks
    // below.
    for (int i = 0; i < 5000 && d->bridge()->state() != 2; ++i) {
        vtAdvance(1);
    }
    ASSERT_TRUE(d->hasMenu());
    DisplayMenu* m = d->menuRoot();
    EXPECT_EQ(m->pageCount(), 2);
    const std::vector<EioRec> log = eioEventLog();
    std::vector<std::string> texts;
    // The title follows a binary head of 4 bytes in a create record and 5 in an insert record.
    // Skipping the head by pointer is needed because it may contain zero bytes, at which a C
    // string would end.
    for (const EioRec& r : log) {
        if (r.name == "menu_create" || r.name == "menu_insert") {
            texts.push_back(r.name + " " + (r.data.c_str() + (r.name == "menu_create" ? 4 : 5)));
        }
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"menu_create Main", "menu_insert Info", "menu_insert Close",
                                        "menu_create Pagesets", "menu_insert A", "menu_insert B",
                                        "menu_insert Back"}));
    // Events up to here belong to the construction; the search for menu_show starts behind them.
    const size_t before = log.size();
    // Two cycles, first with the open key released and then pressed, since a press counts only as
    // an edge. The other four keys get a released sample each time, so that none of them disturbs
    // the sequence.
    for (const char* keys : {"", "o"}) {
        const uint8_t v = keys[0] != '\0' ? 1 : 0;
        m->keyInput(MENU_KEY_OPEN)->putData(&v);
        const uint8_t zero = 0;
        for (menuKeyType_e k : {MENU_KEY_CLOSE, MENU_KEY_UP, MENU_KEY_DOWN, MENU_KEY_SELECT}) {
            m->keyInput(k)->putData(&zero);
        }
        vtAdvance(20);
        d->cyclicCall();
    }
    EXPECT_TRUE(m->isOpen());
    const std::vector<EioRec> after = eioEventLog();
    bool shown = false;
    for (size_t i = before; i < after.size(); ++i) {
        shown = shown || after[i].name == "menu_show";
    }
    EXPECT_TRUE(shown);
    // The bridge ends in live time.
    { LiveTimeEnd live; }
    // The display has to be destroyed while time is still live; virtual time is switched on again
    // afterwards for the remaining tests.
    d.reset();
    rtosUseVirtualTime(true);
}

// ---- Numeric editor ---------------------------------------------------------------------------

// A menu with one page that holds the editor entries.
std::string editorMenu() {
    // The positions are relied on by the tests below: 0 is a number with five decimals, 1 and 3
    // are whole numbers, and 2 is a switch without a popup.
    return allKeys() +
           page(0, 4, 0, "Edit",
                element(0, "special_function",
                        var("text", "Lat") + var("special_function", "trackdet_add_lat")) +
                    element(1, "special_function",
                            var("text", "Len") + var("special_function", "trackdet_add_laplen")) +
                    element(2, "special_function",
                            var("text", "Add") + var("special_function", "trackdet_add_track")) +
                    element(3, "special_function",
                            var("text", "Pit") + var("special_function", "pit_length")));
}

// The editor belongs to the menu of the rig, so the pointer must not be used once the rig is gone.
DisplayMenuEditNum* editorAt(Rig& rig, int pos) {
    return rig.menu->page(0)->entry(pos)->child;
}

// Drives the editor directly, without the menu's edge detection, so each letter is one complete
// key press.
TEST(DisplayMenuEditNum, KeyTable) {
    // Digits are 47 pixels apart, with the last at 689; the decimal point adds 16, which puts the
    // latitude's units at 438 and its tens at 391. Position -1 is the leave field beyond either
    // end. In "dddsusddddss" three steps right reach the second decimal, s u s turns 9 into 0,
    // four steps right reach the leave field, and the last two selects open the confirmation and
    // store 47.1. One more u before the final select picks discarding.
    const struct {
        const char* name;
        int entry;
        float start;
        const char* keys;  // u d s c, applied to the editor one at a time
        const char* text;  // number text after the keys
        int pixel;         // cursor position after the keys
        float stored;      // the variable after the keys
    } cases[] = {
        {"latitude opens on the tens digit", 0, 47.12345f, "", "47.12345", 391, 47.12345f},
        {"right to the first and last decimal", 0, 47.12345f, "dd", "47.12345", 501, 47.12345f},
        {"", 0, 47.12345f, "dddddd", "47.12345", 689, 47.12345f},
        {"decimal 9 up turns to 0 without carry", 0, 47.19f, "ddds u", "47.10000", 548, 47.19f},
        {"stored after confirmation", 0, 47.19f, "dddsusddddss", "47.10000", -1, 47.1f},
        {"discarded in the confirmation", 0, 47.19f, "dddsusddddsus", "47.10000", -1, 47.19f},
        {"leading digit carries and the limit holds", 1, 4000.0f, "ss", "4000", 548, 4000.0f},
        {"", 1, 4000.0f, "su", "5000", 548, 4000.0f},
        {"", 1, 4000.0f, "usu", "14000", 501, 4000.0f},
        {"", 1, 4000.0f, "usuuu", "30000", 501, 4000.0f},
        {"moving up leaves the digits after the ten-thousands", 1, 4000.0f, "uu", "4000", -1,
         4000.0f},
        {"select on the unchanged leave field closes", 1, 4000.0f, "uus", "4000", -1, 4000.0f},
        {"the leading digit below zero turns the number negative", 0, 0.5f, "sd", "-1.50000", 438,
         0.5f},
        {"an inner 0 down turns to 9 without borrow", 1, 10.0f, "dsd", "19", 689, 10.0f},
        {"the close key discards", 1, 4000.0f, "sucx", "5000", 548, 4000.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.keys);
        resetLog();
        Rig rig(editorMenu(), 1);
        // The reference is to the variable the editor works on. It is set before activate(), which
        // takes the starting number from it.
        float& cell = c.entry == 0 ? cal_menu_trackdet_add_lat() : cal_menu_trackdet_add_laplen();
        cell = c.start;
        DisplayMenuEditNum* ed = editorAt(rig, c.entry);
        ASSERT_NE(ed, nullptr);
        ed->activate();
        EXPECT_EQ(rig.menu->keyCatcher(), ed);
        for (const char* k = c.keys; *k != '\0'; ++k) {
            // Other letters, such as the space and the x in the table, map to no key and are
            // skipped.
            const menuKeyType_e key = *k == 'u'   ? MENU_KEY_UP
                                      : *k == 'd' ? MENU_KEY_DOWN
                                      : *k == 's' ? MENU_KEY_SELECT
                                      : *k == 'c' ? MENU_KEY_CLOSE
                                                  : MENU_KEY_NONE;
            if (key != MENU_KEY_NONE) {
                // The close key is the one key the editor hands back with true; through the menu
                // the same press then closes the menu as well.
                EXPECT_EQ(ed->keyPressed(key), key == MENU_KEY_CLOSE);
            }
        }
        // Text and cursor count only while the editor is open. For rows that end closed, the
        // stored value below is the check.
        if (ed->isOpen()) {
            EXPECT_STREQ(ed->numberText(), c.text);
            EXPECT_EQ(ed->pixelPos(), c.pixel);
        }
        // Also checked for rows that stop in the middle of editing: the variable must keep its
        // start value until the confirmation.
        EXPECT_FLOAT_EQ(cell, c.stored);
    }
}

TEST(DisplayMenuEditNum, PopupEventsLeadingZerosAndClosing) {
    Rig rig(editorMenu(), 1);
    cal_menu_trackdet_add_laplen() = 4000.0f;
    editorAt(rig, 1)->activate();
    editorAt(rig, 1)->keyPressed(MENU_KEY_UP);
    editorAt(rig, 1)->keyPressed(MENU_KEY_UP);
    editorAt(rig, 1)->keyPressed(MENU_KEY_SELECT);
    // An edit event holds the number, its leading zeros, the cursor position and the mode: 2
    // moving between digits, 1 changing a digit, 0 on the leave field and 3 in the confirmation.
    // The number has five places, so 4000 gets one leading zero. Empty texts with 0 0 close the
    // popup.
    EXPECT_EQ(rig.events(), (Events{"edit '4000' '0' 548 2", "edit '4000' '0' 501 2",
                                    "edit '4000' '0' -1 0", "edit '' '' 0 0"}));
    EXPECT_EQ(rig.menu->keyCatcher(), nullptr);
}

// A switch has nothing to edit: each activation flips the variable at once, without events and
// without taking the keys.
TEST(DisplayMenuEditNum, ToggleWritesAtOnce) {
    Rig rig(editorMenu(), 1);
    cal_b_menu_addtrack() = 0;
    DisplayMenuEditNum* ed = editorAt(rig, 2);
    EXPECT_TRUE(ed->toggleMode());
    ed->activate();
    EXPECT_EQ(cal_b_menu_addtrack(), 1);
    ed->activate();
    EXPECT_EQ(cal_b_menu_addtrack(), 0);
    EXPECT_EQ(rig.events(), Events{});
    EXPECT_EQ(rig.menu->keyCatcher(), nullptr);
}

TEST(DisplayMenuEditNum, LimitsAndStoredValuesThatAreNoNumbers) {
    Rig rig(editorMenu(), 1);
    // Inverted limits are put in order.
    DisplayMenuEditNum inverted(*rig.menu, "t", nullptr, 90.0f, -90.0f, 5, rig.eio.get());
    // Built with 90 as minimum and -90 as maximum.
    EXPECT_EQ(inverted.minimum(), -90.0f);
    EXPECT_EQ(inverted.maximum(), 90.0f);
    // NaN limits: the editor never opens.
    const meascalinfo_t* info = meascalinfo_getInfo("menu_pit_length");
    // The pointer is dereferenced in the next statement, so the test has to stop here if the
    // variable is unknown.
    ASSERT_NE(info, nullptr);
    // The variable is a real one, so the NaN limit is the reason left for staying closed.
    DisplayMenuEditNum none(*rig.menu, "t", new RamValueAccessor(info->pAdr, info), NAN, 5.0f, 0,
                            rig.eio.get());
    none.activate();
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(rig.menu->keyCatcher(), nullptr);
    // A stored NaN opens as the minimum.
    cal_menu_trackdet_add_lat() = NAN;
    // The minimum is -90, whose two digits fill both places before the point, so no leading zeros
    // remain.
    editorAt(rig, 0)->activate();
    EXPECT_STREQ(editorAt(rig, 0)->numberText(), "-90.00000");
    EXPECT_STREQ(editorAt(rig, 0)->leadingZeros(), "");
}

// Through the menu: selecting the entry opens the editor, the keys go to it instead of the
// engine, and the confirmed number is in the variable; the close key closes both.
TEST(DisplayMenuEditNum, EditedThroughTheMenuKeys) {
    Rig rig(editorMenu(), 1);
    cal_menu_pit_length() = 120.0f;
    // Different keys may follow each other directly, but a second press of the same key needs an
    // empty step before it. 120 opens on the hundreds at 595; one step right and one up make it
    // 130, and the two selects after the leave field confirm it. The final d reaches the engine
    // again as "key 1", which shows that the editor has released the keys.
    runSteps(rig, {{"", kNone, {}},
                   {"o", kNone, {"show 0 0"}},
                   {"", 3, {"edit '120' '0' 595 2"}},
                   {"d", kNone, {"edit '120' '0' 642 2"}},
                   {"s", kNone, {"edit '120' '0' 642 1"}},
                   {"", kNone, {}},
                   {"u", kNone, {"edit '130' '0' 642 1"}},
                   {"s", kNone, {"edit '130' '0' 642 2"}},
                   {"", kNone, {}},
                   {"d", kNone, {"edit '130' '0' 689 2"}},
                   {"", kNone, {}},
                   {"d", kNone, {"edit '130' '0' -1 0"}},
                   {"s", kNone, {"edit '130' '0' -1 3"}},
                   {"", kNone, {}},
                   {"s", kNone, {"edit '' '' 0 0"}},
                   {"", kNone, {}},
                   {"d", kNone, {"key 1"}}});
    EXPECT_FLOAT_EQ(cal_menu_pit_length(), 130.0f);
    // The menu is still open, so a click is enough to reopen the editor, now starting from the
    // stored 130. Close drops the edited 230 and sends the popup's end before the menu's own hide
    // event, both in one cycle.
    runSteps(rig, {{"", 3, {"edit '130' '0' 595 2"}},
                   {"s", kNone, {"edit '130' '0' 595 1"}},
                   {"", kNone, {}},
                   {"u", kNone, {"edit '230' '0' 595 1"}},
                   {"c", kNone, {"edit '' '' 0 0", "hide 0"}}});
    EXPECT_FLOAT_EQ(cal_menu_pit_length(), 130.0f);
    EXPECT_EQ(rig.menu->keyCatcher(), nullptr);
}

}  // namespace
