// Model objects, lookups and the dispatch of events to action lists, on a model built in code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hmi/hm_actionmgr.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_renderext.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// Two layers (L1: K1, group G with K2 and table T in it, table T1 with cells; L2: K3), a screen S
// with both (L2 on top) and a second screen S2 with L1 only.
struct Model {
    // Borrowed pointers: the application frees the objects, so they are stale after TearDown.
    // SetUp clears them and build fills them again.
    hm_layer_t *l1 = nullptr, *l2 = nullptr;
    // gt is the table T inside group G, while t1 is the table T1 that sits directly on L1.
    hm_control_t *k1 = nullptr, *g = nullptr, *k2 = nullptr, *k3 = nullptr, *t1 = nullptr,
                 *gt = nullptr;
    hm_screen_t *s = nullptr, *s2 = nullptr;
    hm_layer_instance_t *li1 = nullptr, *li2 = nullptr;
};

// Adds two rows of three cells, named from "T1.1.1" to "T1.2.3" for a table T1. Rows and columns
// count from 1, which is why the lookup test expects null for row 0.
void add_cells(hm_control_t* table, const char* name) {
    for (int r = 1; r <= 2; ++r) {
        for (int c = 1; c <= 3; ++c) {
            std::string n = std::string(name) + "." + std::to_string(r) + "." + std::to_string(c);
            hm_control_t* cell = hm_control_create(n.c_str(), table->layer, HM_OBJ_TABLE_CELL);
            // The row and column are set apart from the name, so keep the two in step when
            // changing the loops.
            cell->cell_row = r;
            cell->cell_col = c;
            hm_group_add_control(table, cell);
        }
    }
}

Model g_model;

// The logged message joins key and value, so the tag "K1" shows up as "at K1" in the expected
// lists.
void log_on(void* object, const char* event, const char* tag) {
    hmf_action(object, "hma.log", event, {{"at", tag}});
}

int build(hm_application_t* app) {
    Model& m = g_model;
    hm_application_set_attributes(app, 100, 50, 0x07888820);
    m.l1 = hm_layer_create("L1", app);
    m.l2 = hm_layer_create("L2", app);
    m.k1 = hmf_control(m.l1, "K1", 0, 0, 10, 10);
    m.g = hmf_control(m.l1, "G", 20, 0, 30, 10, HM_OBJ_GROUP);
    // Children are placed relative to their group. With G at x 20, K2 covers x 20 to 29 on the
    // screen and T covers 32 to 41; the damage test relies on this shift.
    m.k2 = hmf_control(m.l1, "K2", 0, 0, 10, 10);
    m.gt = hmf_control(m.l1, "T", 12, 0, 10, 10, HM_OBJ_TABLE);
    add_cells(m.gt, "T");
    m.t1 = hmf_control(m.l1, "T1", 60, 0, 10, 10, HM_OBJ_TABLE);
    add_cells(m.t1, "T1");
    m.k3 = hmf_control(m.l2, "K3", 40, 20, 10, 10);
    hm_layer_add_control(m.l1, m.k1);
    hm_layer_add_control(m.l1, m.g);
    hm_group_add_control(m.g, m.k2);
    hm_group_add_control(m.g, m.gt);
    hm_layer_add_control(m.l1, m.t1);
    hm_layer_add_control(m.l2, m.k3);
    hm_application_add_layer(app, m.l1);
    hm_application_add_layer(app, m.l2);
    m.s = hm_screen_create("S", app, 1);
    m.li1 = hm_layer_instance_create(m.l1, m.s, 0, 0);
    m.li2 = hm_layer_instance_create(m.l2, m.s, 1, 0);
    hm_screen_add_instance(m.s, m.li1);
    // Added after li1, so L2 is on top: the hit test and the event walk both reach it first.
    hm_screen_add_instance(m.s, m.li2);
    m.s2 = hm_screen_create("S2", app, 0);
    // A second instance of the same layer, so that a lookup of L1 must choose between two screens.
    hm_screen_add_instance(m.s2, hm_layer_instance_create(m.l1, m.s2, 0, 0));
    hm_application_add_screen(app, m.s);
    hm_application_add_screen(app, m.s2);
    // Events without a target and pointer events need a current screen, which the screen double
    // reads from here.
    hmf_screen().current = m.s;
    // G and the two tables get no "ev" list, so the dispatch test sees nothing logged for them.
    for (const char* ev : {"ev"}) {
        log_on(m.k1, ev, "K1");
        log_on(m.k2, ev, "K2");
        log_on(m.k3, ev, "K3");
        log_on(m.l1, ev, "L1");
        log_on(m.l2, ev, "L2");
        log_on(m.li1, ev, "li1");
        log_on(m.li2, ev, "li2");
        log_on(m.s, ev, "S");
        log_on(app, ev, "app");
    }
    for (const char* ev :
         {"hme.inbound", "hme.outbound", "hme.touch", "hme.press", "hme.motion", "hme.release"}) {
        // Here the tag is the event name itself, so a logged line shows which event reached which
        // control. L1, L2 and the screens have no such lists, which keeps the pointer logs short.
        log_on(m.k1, ev, ev);
        log_on(m.k3, ev, ev);
    }
    return 0;
}

// Gives each test a new application and model. The engine task isn't started here, so a test can
// add actions and data, or use the model directly, before calling start().
class HmModel : public ::testing::Test {
  protected:
    void SetUp() override {
        g_model = Model{};
        // This setting is shared by the process, so TearDown puts it back to 0.
        hme_engine_verbosity().store(2);
        app_ = hmf_create(build);
        ASSERT_NE(nullptr, app_);
        log_.attach(app_);
    }
    void TearDown() override {
        // The loop has to go first: its destructor quits the application and waits for the task,
        // which would otherwise still be using the application as it is freed.
        loop_.reset();
        hm_application_free(app_);
        hme_engine_verbosity().store(0);
    }
    // From here on the engine task works on the model too, so a test should touch the model only
    // between sends, when the loop has nothing queued.
    void start() { loop_ = std::make_unique<HmfLoop>(app_); }
    // The "hma.log" lines since the last call, as "target:message".
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (const std::string& l : log_.lines()) {
            size_t t = l.find("Target [");
            // Other log lines carry no target and are passed over.
            if (t == std::string::npos)
                continue;
            size_t te = l.find(']', t);
            size_t m = l.find("Message: [", te);
            // 8 and 10 are the lengths of "Target [" and "Message: [", and 11 adds the closing
            // bracket, which must end the line. In "Target [K1] Message: [at K1]", 28 characters
            // long with the message label at 12, this takes 2 characters from 8 and 5 from 22,
            // giving "K1:at K1".
            out.push_back(l.substr(t + 8, te - t - 8) + ":" + l.substr(m + 10, l.size() - m - 11));
        }
        // Drops the lines of other kinds as well, so check for an engine message with
        // log_.contains before calling logged().
        log_.clear();
        return out;
    }
    // Needs start() first, as it sends through loop_. The event has no target, so the hit test
    // decides which control gets it. The payload may live on the stack because send waits for the
    // dispatch.
    void pointer(const char* name, int x, int y) {
        hm_pointer_event_t p{1, 0, 7, static_cast<int16_t>(x), static_cast<int16_t>(y), 0, 0, 0};
        unsigned char payload[20];
        hm_pointer_event_pack(&p, payload);
        loop_->send(nullptr, name, HM_POINTER_FORMAT, payload, 20);
    }
    hm_application_t* app_ = nullptr;
    HmtLog log_;
    std::unique_ptr<HmfLoop> loop_;
};

using V = std::vector<std::string>;

TEST_F(HmModel, DispatchOrderOfTheActionLists) {
    start();
    // A control target runs that control's list, then the screen's and the application's; the list
    // of its layer L1 is left out.
    loop_->send("L1.K1", "ev");
    EXPECT_EQ((V{"K1:at K1", "S:at S", "S:at app"}), logged());
    // A layer target runs the layer's own list but not that of the instance showing it.
    loop_->send("L2", "ev");
    EXPECT_EQ((V{"??:at L2", "S:at S", "S:at app"}), logged());
    // A screen target, or none, walks the instances from the top, each instance's list before its
    // layer's. The lists of controls don't run unless one has the focus.
    const V all{"??:at li2", "??:at L2", "??:at li1", "??:at L1", "S:at S", "S:at app"};
    loop_->send("S", "ev");
    EXPECT_EQ(all, logged());
    loop_->send(nullptr, "ev");
    EXPECT_EQ(all, logged());
    // The focus control runs inside the walk, before its layer's lists.
    hmf_screen().focus = g_model.k3;
    loop_->send(nullptr, "ev");
    EXPECT_EQ(
        (V{"K3:at K3", "??:at li2", "??:at L2", "??:at li1", "??:at L1", "S:at S", "S:at app"}),
        logged());
    hmf_screen().focus = nullptr;
    // A hidden instance is skipped; a group child is a target by its full name.
    g_model.li2->flags |= HM_LI_HIDDEN;
    loop_->send(nullptr, "ev");
    EXPECT_EQ((V{"??:at li1", "??:at L1", "S:at S", "S:at app"}), logged());
    // G has no list for this event, and neither L1 nor its instance runs, so K2 is followed
    // directly by the screen.
    loop_->send("L1.G.K2", "ev");
    EXPECT_EQ((V{"K2:at K2", "S:at S", "S:at app"}), logged());
}

TEST_F(HmModel, PointerSequencesGiveInboundOutboundAndTouch) {
    start();
    // (5, 5) lies in K1, which covers 0 to 9 both ways. Entering comes first, so the inbound
    // precedes the press even without a motion event.
    pointer("hme.press", 5, 5);
    EXPECT_EQ((V{"K1:at hme.inbound", "K1:at hme.press"}), logged());
    // Released over the control that was pressed, so a touch is sent ahead of the release.
    pointer("hme.release", 5, 5);
    EXPECT_EQ((V{"K1:at hme.touch", "K1:at hme.release"}), logged());
    // Press on K1, move to K3, release there: no touch for either.
    pointer("hme.press", 5, 5);
    // (45, 25) lies in K3. The outbound goes to the control being left before the inbound goes to
    // the new one, and the motion itself follows.
    pointer("hme.motion", 45, 25);
    pointer("hme.release", 45, 25);
    // K1 gets a new inbound although it was the last control under the pointer: the release before
    // had ended that state without sending an outbound. The same holds for K3 in the next
    // sequence.
    EXPECT_EQ((V{"K1:at hme.inbound", "K1:at hme.press", "K1:at hme.outbound", "K3:at hme.inbound",
                 "K3:at hme.motion", "K3:at hme.release"}),
              logged());
    // Moving out of everything sends the outbound and then only screen and application run.
    pointer("hme.motion", 5, 5);
    // Outside the 100 x 50 application, so no control is found to receive the motion.
    pointer("hme.motion", 200, 200);
    EXPECT_EQ((V{"K1:at hme.inbound", "K1:at hme.motion", "K1:at hme.outbound"}), logged());
    EXPECT_EQ(nullptr, app_->inbound_control);
    // Too short a payload is ignored with a message.
    unsigned char shorty[10] = {};
    // pointer() packs 20 bytes; 10 can't hold the whole event.
    loop_->send(nullptr, "hme.press", nullptr, shorty, 10);
    EXPECT_TRUE(log_.contains("Event [hme.press] ignored (size mismatch)"));
}

// A table stays entered while the pointer is in one of its cells, so it gets its outbound only
// once the pointer leaves the table too.
TEST_F(HmModel, MovingFromATableIntoItsCellSendsNoOutboundToTheTable) {
    hm_control_t* cell = hm_table_get_cell(g_model.t1, 1, 1);
    ASSERT_NE(nullptr, cell);
    // The size is set before start(), and only for this cell, so that part of the 10 x 10 table
    // remains outside it.
    hm_control_set_size(cell, 5, 5);  // (60, 0) to (64, 4) on the screen
    // Just these two events are logged for the table and the cell, so their motions leave no line
    // in the expected list; K1 has a motion list from build.
    for (const char* ev : {"hme.inbound", "hme.outbound"}) {
        log_on(g_model.t1, ev, ev);
        log_on(cell, ev, ev);
    }
    start();
    pointer("hme.motion", 68, 8);  // the table outside its cells
    pointer("hme.motion", 62, 2);  // into the cell
    pointer("hme.motion", 5, 5);   // on to K1: the cell and then its table are left
    // The cell, being the inner one, is left before its table, and both before K1 is entered.
    EXPECT_EQ((V{"T1:at hme.inbound", "T1.1.1:at hme.inbound", "T1.1.1:at hme.outbound",
                 "T1:at hme.outbound", "K1:at hme.inbound", "K1:at hme.motion"}),
              logged());
}

TEST_F(HmModel, MultiTouchPointsAndMalformedCounts) {
    hmf_action(g_model.k1, "hma.log", "hme.mtpress", {{"at", "mtpress"}});
    // Would log "at never" if a multi-touch press also sent an inbound; the exact match below
    // rules that out, along with the inbound list from build.
    hmf_action(g_model.k1, "hma.log", "hme.inbound", {{"at", "never"}});
    start();
    // Two points: one pressed on K1, one with state 0 (no event).
    unsigned char mt[6 + 24] = {};
    hm_value_store<int16_t>(mt + 4, 2);
    // The arguments after the buffer are the value, the element and the point. Point 0 gets
    // elements 0 and 1 as its position (5, 5) and element 4 as its state; point 1 keeps state 0
    // from the zeroed buffer.
    hm_mt_set_point_element(mt, 5, 0, 0);
    hm_mt_set_point_element(mt, 5, 1, 0);
    hm_mt_set_point_element(mt, 1, 4, 0);
    hm_mt_set_point_element(mt, 45, 0, 1);
    loop_->send(nullptr, "hme.mtevent", nullptr, mt, sizeof mt);
    EXPECT_EQ((V{"K1:at mtpress"}), logged());
    // A negative count, or a payload without its head, is refused instead of read.
    hm_value_store<int16_t>(mt + 4, -3);
    loop_->send(nullptr, "hme.mtevent", nullptr, mt, sizeof mt);
    // Four bytes end just before the count at offset 4.
    loop_->send(nullptr, "hme.mtevent", nullptr, mt, 4);
    // Has to precede logged(), which clears the log.
    EXPECT_TRUE(log_.contains("Event [hme.mtevent] ignored (size mismatch)"));
    EXPECT_TRUE(logged().empty());
    int16_t p[6];
    hm_value_store<int16_t>(mt + 4, 2);
    // Point 7 lies past the count of 2, so the result must be zeroed rather than read from beyond
    // the buffer. p starts out uninitialized, so the 0 has to come from the call.
    hm_mt_get_point_data(p, mt, 7);
    EXPECT_EQ(0, p[0]);
    // 6 + 2 * 12 = 30, the size of the buffer above.
    EXPECT_EQ(30, hm_mt_get_event_data_size(2));
}

// One datachange action sets several variables. The listener must hear of them in a single call,
// and a value that is itself a reference brings the source's typed data with it.
TEST_F(HmModel, DatachangeAssignsInOneBatchAndTypesFromReferences) {
    struct Seen {
        int calls = 0;
        std::vector<std::string> keys;
    } seen;
    hm_datamgr_t* dm = app_->managers->data;
    dm->create_data_entry("speed", "4s1", HM_DATA_OWNED, nullptr);
    dm->create_data_entry("gear", "1s0", HM_DATA_OWNED, nullptr);
    dm->create_data_entry("src", "4s1", HM_DATA_OWNED, nullptr);
    // On the heap because the free policy hands the buffer over to the data manager.
    auto* src = static_cast<int32_t*>(malloc(4));
    *src = 77;
    dm->set_data("src", src, HM_DATA_POLICY_FREE, nullptr);
    dm->add_listener(
        [](hm_datamgr_t*, const char** keys, int32_t n, void* d) {
            auto* s = static_cast<Seen*>(d);
            ++s->calls;
            for (int32_t i = 0; i < n; ++i)
                s->keys.emplace_back(keys[i]);
        },
        &seen);
    // speed takes the 32-bit 77 from src and gear takes plain text. The key "plain" isn't a
    // variable reference, so it must not create an entry.
    hmf_action(app_, "hma.datachange", "set",
               {{"${app:speed}", "${app:src}"}, {"${app:gear}", "N"}, {"plain", "5"}});
    // An action type stored in a variable runs the type it names.
    dm->create_data_entry("which", "1s0", HM_DATA_OWNED, nullptr);
    dm->set_data("which", strdup("hma.sendevent"), HM_DATA_POLICY_FREE, nullptr);
    // Resolves to hma.sendevent, which posts "sent" back to the application, where the next action
    // logs it.
    hmf_action(app_, "${app:which}", "go", {{"event", "sent"}});
    hmf_action(app_, "hma.log", "sent", {{"at", "sent"}});
    start();
    // Set back after start(), so that changes made while the loop came up aren't counted. The
    // listener keeps the address of seen, which an assignment leaves unchanged.
    seen = Seen{};
    loop_->send(nullptr, "set");
    EXPECT_EQ(1, seen.calls);
    // The keys arrive as gear, speed although the action names speed first, so don't expect the
    // order of the arguments here.
    EXPECT_EQ((std::vector<std::string>{"gear", "speed"}), seen.keys);
    EXPECT_EQ(77, hm_value_load<int32_t>(dm->get_data("speed", nullptr)));
    EXPECT_STREQ("N", static_cast<const char*>(dm->get_data("gear", nullptr)));
    EXPECT_EQ(nullptr, dm->get_format("plain"));
    loop_->send(nullptr, "go");
    // The send of "go" returns once that event is dispatched, but "sent" is queued from within it;
    // draining waits for that one too.
    loop_->drain();
    EXPECT_EQ((V{"hmengine:at sent"}), logged());
    // seen goes out of scope before TearDown frees the application, so the listener has to be
    // removed here.
    dm->rem_listener(nullptr, &seen);
}

// Takes the control out of its layer, then marks it instead of freeing it, since the engine is
// still running this control's action list and needs it until the list stops.
int delete_self(hm_action_context_t* ctx, const char*, hm_arg_map_t*, void*) {
    hm_layer_remove_control(ctx->control);
    hm_control_mark_for_deletion(ctx->control);
    return 0;
}

TEST_F(HmModel, ControlDeletedByItsOwnActionStopsItsList) {
    app_->managers->action->add_action("test.delete", delete_self, nullptr);
    hmf_action(g_model.k1, "hma.log", "del", {{"at", "one"}});
    hmf_action(g_model.k1, "test.delete", "del");
    // Sits behind the deletion in the same list and must not run.
    hmf_action(g_model.k1, "hma.log", "del", {{"at", "two"}});
    start();
    loop_->send("L1.K1", "del");
    EXPECT_EQ((V{"K1:at one"}), logged());
    EXPECT_EQ(nullptr, hm_application_find_object(app_, "L1.K1", 0));
    // The control's data keys must go with it, or they would stay bound to the fields of a freed
    // object.
    EXPECT_EQ(nullptr, app_->managers->data->get_format("L1.K1.grd_x"));
}

TEST_F(HmModel, FindObjectResolvesEveryPathForm) {
    Model& m = g_model;
    struct Case {
        const char* path;
        void* expected;
    };
    // Under a screen a path stops at the layer: "S.L2.K3" gives the instance, not the control. A
    // cell number of 0 or one that isn't numeric gives null, as does K3 under L1, since it sits on
    // L2.
    const Case cases[] = {
        {"L1", m.l1},
        {"L1.K1", m.k1},
        {"L1.T1", m.t1},
        {"L1.T1.2.3", hm_table_get_cell(m.t1, 2, 3)},
        {"L1.T1.0.3", nullptr},
        {"L1.T1.2.x", nullptr},
        {"L1.G.K2", m.k2},
        {"L1.G.T.1.2", hm_table_get_cell(m.gt, 1, 2)},
        {"L1.G", m.g},
        {"L1.G.nope", nullptr},
        {"S", m.s},
        {"S.L2", m.li2},
        {"S.L2.K3", m.li2},
        {"S.L9", nullptr},
        {"L1.K3", nullptr},
        {"nothing", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, hm_application_find_object(app_, c.path, 0)) << c.path;
    // The expected cells come from a lookup as well; were this one null, its case would pass by
    // comparing null with null.
    ASSERT_NE(nullptr, cases[3].expected);
    // The length limits the path to "L1.K1", which cuts off the variable name; 0 in the calls
    // above takes the whole string.
    EXPECT_EQ(m.k1, hm_application_find_object(app_, "L1.K1.grd_x", 5));
    // Searching by name: a group-qualified cell, a cell found in every group, bare names.
    EXPECT_EQ(hm_table_get_cell(m.gt, 2, 3), hm_layer_find_control(m.l1, "G.T.2.3"));
    // T sits inside G, yet its cell is found without naming the group. T1 is a different table and
    // must not match.
    EXPECT_EQ(hm_table_get_cell(m.gt, 2, 3), hm_layer_find_control(m.l1, "T.2.3"));
    EXPECT_EQ(m.k2, hm_layer_find_control(m.l1, "G.K2"));
    hm_layer_t* layer = nullptr;
    // The control is searched for by name across the layers, and the one it was found on comes
    // back through the last argument.
    EXPECT_EQ(m.k3, hm_application_find_control(app_, "K3", &layer));
    EXPECT_EQ(m.l2, layer);
    EXPECT_EQ(m.li1, hm_application_find_layer_instance(app_, "L1"));
    EXPECT_NE(m.li1, hm_application_find_layer_instance(app_, "S2.L1"));
    void* owner = nullptr;
    void* object = nullptr;
    // The owner is the layer even when the control sits in a group; the object is the control
    // itself.
    EXPECT_EQ(0, find_internal_key_owner(app_, "L1.G.K2.value", &owner, &object));
    EXPECT_EQ(m.l1, owner);
    EXPECT_EQ(m.k2, object);
    // Reached through a screen, the owner is still the layer L2 and not its instance.
    EXPECT_EQ(0, find_internal_key_owner(app_, "S.L2.grd_x", &owner, &object));
    EXPECT_EQ(m.l2, owner);
    // A name without an object path has no owner.
    EXPECT_EQ(-1, find_internal_key_owner(app_, "novar", &owner, &object));
    // Names of contexts.
    hm_model_context_t ctx;
    hm_assign_model_context(m.k2, &ctx);
    char buf[8];
    // "L1.G.K2" is 7 characters, so with its terminator it exactly fills the 8 bytes, and the
    // result points into the buffer.
    char* fqn = hm_model_context_to_fqn(&ctx, buf, sizeof buf);
    EXPECT_STREQ("L1.G.K2", fqn);
    EXPECT_EQ(buf, fqn);
    hm_assign_model_context(m.li2, &ctx);
    EXPECT_EQ(m.s, ctx.screen);
    // Without a buffer the name is allocated and the caller frees it. An instance is named by its
    // layer alone, although its context knows the screen.
    char* heap = hm_model_context_to_fqn(&ctx, nullptr, 0);
    EXPECT_STREQ("L2", heap);
    free(heap);
}

// Asking for the format of a control's key is enough to create it, with no earlier set-up. A value
// written to such a key then lands in the control's own field.
TEST_F(HmModel, ControlKeysAppearOnFirstAskAndBindTheFields) {
    hm_datamgr_t* dm = app_->managers->data;
    EXPECT_STREQ("2s1", dm->get_format("L1.K1.grd_x"));
    EXPECT_STREQ("4u1", dm->get_format("L1.K1.grd_hidden"));
    EXPECT_EQ(nullptr, dm->get_format("L1.T1.1.1.grd_x"));  // cells have none
    // Two bytes to match the format "2s1"; the free policy passes the buffer to the data manager.
    auto* x = static_cast<int16_t*>(malloc(2));
    *x = 33;
    dm->set_data("L1.K1.grd_x", x, HM_DATA_POLICY_FREE, nullptr);
    // The write changes the requested position at once, while rect keeps the old one until the
    // dirty check below carries it over.
    EXPECT_EQ(33, g_model.k1->requested.x1);
    hm_rect_t r;
    EXPECT_EQ(1, hm_layer_check_dirty(g_model.li1, &r, 0));
    EXPECT_EQ(33, g_model.k1->rect.x1);
    // The old and the new area are dirty.
    EXPECT_EQ(0, r.x1);
    // The old area spans x 0 to 9 and the new one 33 to 42 (33 + 10 - 1), so the rectangle around
    // both runs from 0 to 42.
    EXPECT_EQ(42, r.x2);
}

TEST_F(HmModel, HidingAndMovingRecordTheRightAreas) {
    hm_control_t* k = g_model.k3;
    // Building the model may have left dirty areas; clearing them makes the count of 1 below
    // belong to the hiding alone.
    hm_layer_clear_dirty(g_model.l2);
    int flags_before = hmf_screen().set_flags_calls;
    // The arguments are the new bits and the mask of bits to change. The area K3 covered, x 40 to
    // 49, has to be recorded so that what lies behind it is redrawn.
    hm_control_set_flags(k, HM_CTL_HIDDEN, HM_CTL_HIDDEN);
    EXPECT_EQ(1, hm_layer_dirty(g_model.l2));
    ASSERT_EQ(1u, g_model.l2->dirty.count);
    EXPECT_EQ(40, g_model.l2->dirty.rects[0].x1);
    EXPECT_EQ(49, g_model.l2->dirty.rects[0].x2);
    EXPECT_EQ(flags_before + 1, hmf_screen().set_flags_calls);
    // The flag already has this value, so the screen manager must not be told again.
    hm_control_set_flags(k, HM_CTL_HIDDEN, HM_CTL_HIDDEN);
    EXPECT_EQ(flags_before + 1, hmf_screen().set_flags_calls);
    // Moving a hidden control records no area but still damages it.
    hm_layer_clear_dirty(g_model.l2);
    // Cleared so that the flag checked below can only come from the move.
    k->flags &= ~HM_CTL_DAMAGED;
    hm_control_set_pos(k, 0, 0);
    EXPECT_EQ(0, hm_layer_dirty(g_model.l2));
    EXPECT_TRUE(k->flags & HM_CTL_DAMAGED);
    // 4 isn't accepted as a control type, so nothing is created.
    EXPECT_EQ(nullptr, hm_control_create("bad", g_model.l2, 4));
}

// Damage: a control's own is clipped to its rectangle (unless the area misses it); a control in
// a group damages the group with the same area, moved into the group's coordinates.
TEST_F(HmModel, DamageIsClippedToTheControlAndReachesItsGroup) {
    auto same = [](const hm_rect_t& a, const hm_rect_t& b) {
        return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
    };
    hm_control_t *k1 = g_model.k1, *k2 = g_model.k2, *g = g_model.g;
    // Clears what building left behind, so that each damage rectangle below comes from a single
    // call.
    for (hm_control_t* c : {k1, k2, g})
        c->flags &= ~HM_CTL_DAMAGED;
    const hm_rect_t wide{5, 5, 50, 50};
    // K1 covers 0 to 9 both ways, so 5 to 50 is cut to 5 to 9. Corners are inclusive.
    hm_control_damage(k1, &wide);
    EXPECT_TRUE(same(k1->damage, hm_rect_t{5, 5, 9, 9}));
    const hm_rect_t apart{60, 60, 70, 70};
    // Starts afresh, since the earlier area would otherwise still count as pending.
    k1->flags &= ~HM_CTL_DAMAGED;
    hm_control_damage(k1, &apart);
    EXPECT_TRUE(same(k1->damage, apart)) << "an area that misses the control stays as it is";
    // K1 isn't in a group, so its damage must not reach G.
    EXPECT_FALSE(g->flags & HM_CTL_DAMAGED);
    const hm_rect_t part{2, 3, 40, 40};
    hm_control_damage(k2, &part);
    EXPECT_TRUE(same(k2->damage, hm_rect_t{2, 3, 9, 9}));
    ASSERT_TRUE(g->flags & HM_CTL_DAMAGED);
    // K2's area is clipped to 2 to 9 before G's x of 20 is added, giving 22 to 29. Had the
    // unclipped 40 been moved instead, the area would reach past K2 into the rest of the group.
    EXPECT_TRUE(same(g->damage, hm_rect_t{22, 3, 29, 9}))
        << g->damage.x1 << "," << g->damage.y1 << " " << g->damage.x2 << "," << g->damage.y2;
}

TEST_F(HmModel, DuplicatesGetTheirOwnArgumentsAndKeys) {
    hm_renderext_t* fill = hm_renderext_create(g_model.k1, "fill", nullptr);
    ASSERT_NE(nullptr, fill);
    hm_control_add_renderext(g_model.k1, fill);
    hm_control_t* copy = hm_control_duplicate(g_model.k1, g_model.l1, "K1b", HM_OBJ_CONTROL);
    ASSERT_NE(nullptr, copy);
    // The duplicate isn't on a layer until it is added here; the key and path lookups need it in
    // place.
    hm_layer_add_control(g_model.l1, copy);
    EXPECT_TRUE(copy->flags & HM_CTL_DUPLICATE);
    ASSERT_NE(nullptr, copy->actions);
    // A shared map would let a change to the copy reach the template, and both would free it.
    EXPECT_NE(g_model.k1->actions->args, copy->actions->args);
    EXPECT_STREQ("K1", hm_arg_map_get(copy->actions->args, "at"));
    // The setter hands back the value it replaced, which the caller has to free.
    free(hm_arg_map_set(copy->actions->args, "at", strdup("changed")));
    EXPECT_STREQ("K1", hm_arg_map_get(g_model.k1->actions->args, "at"));
    EXPECT_STREQ("2s1", app_->managers->data->get_format("L1.K1b.grd_x"));
    // The copy draws what the template draws, with render extensions of its own.
    ASSERT_NE(nullptr, copy->renderexts);
    // A different object with the same name: the extension was copied, not shared.
    EXPECT_NE(fill, copy->renderexts);
    EXPECT_STREQ("fill", copy->renderexts->name);
    EXPECT_EQ(nullptr, copy->renderexts->next);
    hm_control_t* g2 = hm_group_duplicate(g_model.g, g_model.l1, "G2");
    ASSERT_NE(nullptr, g2);
    hm_layer_add_control(g_model.l1, g2);
    // The children keep their names and are found under the new group's name.
    EXPECT_NE(nullptr, hm_application_find_object(app_, "L1.G2.K2", 0));
    // A second layer under a taken name replaces the first in the map; the first is freed with
    // the application (the leak checker sees it otherwise).
    hm_layer_t* again = hm_layer_create("L2", app_);
    hm_application_add_layer(app_, again);
    EXPECT_TRUE(log_.contains("Duplicate layer names [L2] detected"));
    // The name now leads to the new layer, so code that looks L2 up no longer reaches g_model.l2.
    EXPECT_EQ(again, hm_application_find_layer(app_, "L2"));
}

}  // namespace

namespace {

// A plain test without the fixture class, because the plug-in table has to be set before the
// application is created. It therefore does its own setting up and clearing.
TEST(HmEnginePlugins, TableLoadsTheEnginePluginsInOrder) {
    hm_application_set_plugins(hm_application_engine_plugins());
    hme_engine_verbosity().store(2);
    hm_application_t* app = hmf_create(build);
    ASSERT_NE(nullptr, app);
    HmtLog log;
    log.attach(app);
    // Writes the system information to the log, where the loop below picks out the plug-in lines.
    hm_application_debug(app, 1, nullptr, nullptr);
    std::vector<std::string> plugins;
    for (const std::string& l : log.lines()) {
        size_t p = l.find("SYSINFO:PLUGIN=");
        // 15 is the length of "SYSINFO:PLUGIN=", so what is kept is the name and version.
        if (p != std::string::npos)
            plugins.push_back(l.substr(p + 15));
    }
    EXPECT_EQ(
        (std::vector<std::string>{"animate,PLUGIN_VERSION=5.0.0.0", "circle,PLUGIN_VERSION=5.0.0.0",
                                  "hmio,PLUGIN_VERSION=5.0.0.0", "logger,PLUGIN_VERSION=5.0.0.0",
                                  "poly,PLUGIN_VERSION=5.0.0.0", "timer,PLUGIN_VERSION=5.0.0.0"}),
        plugins);
    hm_application_free(app);
    // The table is shared by the process, so it is cleared to keep later applications from loading
    // these plug-ins.
    hm_application_set_plugins(nullptr);
    hme_engine_verbosity().store(0);
}

}  // namespace
