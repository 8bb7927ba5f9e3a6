// Alarms: the state machine of one alarm over a scripted condition and virtual clock, the area's
// choice, rotation and blinking, the configuration errors, the active-area channel and the
// display's reset input. Events are read back from the bridge's event log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/gw_meas.h"
#include "display/display.h"
#include "display/display_ctrl.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_alarms.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/xml_error.h"
#include "frame/xml_reader.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/display/bridge_fixture.h"
#include "tests/display/eio_log.h"
#include "tests/frame/syslog_capture.h"

namespace fs = std::filesystem;

namespace {

// Alarm sets are built from small XML strings and driven through two loops: scripted raw values go
// into each alarm's input channel, the virtual clock moves on, and one cyclic call lets the set
// react. Results are read as alarm states, as the area's shown alarm and as show, hide and timeout
// events logged since the last read. Time passes only when a test advances it, so step lengths are
// exact multiples of the cycle, and limits are checked just before and just after they fall due.
// The last test runs the same alarm logic through a whole display loaded from a file. The global
// environment registered here is set up by the test framework before the first test runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(bridgeUnitEnv("display_alarms_test"));

// An alarm control with an 8-bit condition channel: phys = (raw - c) / b.
std::string alarm(const std::string& name, int idx, const std::string& vars = "",
                  const char* b = "1", const char* c = "0") {
    // With the default b of 1 and c of 0 the raw byte is the condition value itself, so tests can
    // feed 0 and 1 directly. The texts go into the XML unescaped and the Var tags stand before the
    // AlarmInput tag.
    return "<Control idx=\"" + std::to_string(idx) + "\" name=\"" + name +
           "\" template=\"Alarm\">" + vars +
           "<AlarmInput type=\"UINT8\" adr=\"01000010\" mask=\"0\" a=\"0\" b=\"" + b + "\" c=\"" +
           c + "\" d=\"0\" e=\"0\" f=\"1\"/></Control>";
}

// Value and type are plain text, not numbers, so that the error cases can write settings such as
// "256", "1.5" or an empty value.
std::string var(const char* name, const char* value, const char* type = "UINT8") {
    return std::string("<Var name=\"") + name + "\" type=\"" + type + "\" value=\"" + value +
           "\"/>";
}

std::string area(int idx, const std::string& body) {
    return "<AlarmArea idx=\"" + std::to_string(idx) + "\">" + body + "</AlarmArea>";
}

// The alarm set of one Alarms body, with a bridge that has no engine and its own channels.
struct Rig : BridgeRig<DisplayAlarms> {
    // num limits the area indices to 0 up to num - 1, so the default of 1 accepts area 0 only.
    // Tests that use higher areas must pass a larger number.
    explicit Rig(const std::string& body, int num = 1)
        : BridgeRig("Alarms", body,
                    [num](XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager) {
                        return std::make_unique<DisplayAlarms>(scan, bridge, manager, num, 4);
                    }) {}
    // Walks the area's linked list from its first alarm, so pos counts in document order from 0.
    // The area must exist and hold more than pos alarms, as neither is checked here.
    DisplayAlarmElement* alarmAt(int areaIdx, int pos) const {
        DisplayAlarmElement* a = set->area(areaIdx)->firstAlarm();
        for (int i = 0; i < pos; ++i) {
            a = a->nextAlarm;
        }
        return a;
    }
    // Feeds raw condition values (negative: no data) and runs one cycle 20 ms later.
    void cycle(const std::vector<int>& raws, int areaIdx = 0) {
        // The values belong to the area's alarms by position. A shorter list leaves the remaining
        // channels as they were, while a longer one would run off the end of the alarm list.
        for (size_t i = 0; i < raws.size(); ++i) {
            DisplayData* in = alarmAt(areaIdx, static_cast<int>(i))->alarmInput;
            if (raws[i] < 0) {
                in->setTimeout();
            } else {
                const uint8_t v = static_cast<uint8_t>(raws[i]);
                in->putData(&v);
            }
        }
        // The clock moves before the call, so the set sees the new inputs at the new time. An
        // alarm that rises in this cycle therefore starts its timers at the end of the 20 ms, not
        // at their beginning.
        vtAdvance(20);
        set->cyclicCall();
    }
    // The duration is rounded up to whole cycles, so 30 ms gives two cycles and 0 gives none. The
    // same values are fed again in each cycle, and always to area 0.
    void run(int ms, const std::vector<int>& raws) {
        for (int t = 0; t < ms; t += 20) {
            cycle(raws);
        }
    }
    // "show a", "hide a", "timeout1 a" of the events since the last mark.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        const std::vector<EioRec> all = eioEventLog();
        for (size_t i = from; i < all.size(); ++i) {
            const EioRec& r = all[i];
            if (r.name == "alarm_show" || r.name == "alarm_hide") {
                // Dropping the six characters of "alarm_" leaves "show" or "hide". Going through
                // c_str() ends the alarm name at the first zero byte of the data.
                out.push_back(r.name.substr(6) + " " + r.data.c_str());
            } else if (r.name == "alarm_timeout") {
                // The first data byte is a number, 1 when the time-out starts and 0 when it ends,
                // and the name follows from the second byte.
                out.push_back("timeout" + std::to_string(r.data[0]) + " " + (r.data.c_str() + 1));
            }
        }
        // Moving the mark makes each call return only what came after the previous one. A test
        // that skips a call finds the older events in its next result.
        mark();
        return out;
    }

    // A second name for the base's pointer, not another owner.
    std::unique_ptr<DisplayAlarms>& set = part;
};

using Events = std::vector<std::string>;

TEST(DisplayAlarms, StateMachineOverAScriptedConditionAndClock) {
    // Expected values are compared once, after the last cycle of the step. The states seen here
    // are 0 idle, 1 waiting to be shown, 2 held by the minimum display time, 3 shown and open to a
    // reset, 4 shown with an automatic reset or with resets disabled, 5 hidden by the retrigger
    // lock and 6 time-out.
    struct Step {
        const char* what;
        int ms;       // duration of the step in 20 ms cycles
        int raw;      // condition raw value, negative: no data
        char action;  // 'r' reset request before the step, 'u' unreset, 0 none
        uint32_t state;
        bool shown;
    };
    const struct {
        const char* name;
        std::string vars;
        std::vector<Step> steps;
    } cases[] = {
        {"minimum display time outlasts a one-cycle condition",
         var("min_display_time_enable", "1") + var("min_display_time", "3"),
         {{"rise", 20, 1, 0, 2, true},
          {"held", 2960, 0, 0, 2, true},
          {"over", 80, 0, 0, 0, false}}},
        {"automatic reset hides a lasting condition until unreset",
         var("auto_reset_after_enable", "1") + var("auto_reset_after", "2"),
         {{"rise", 20, 1, 0, 4, true},
          {"before", 1980, 1, 0, 4, true},
          {"after", 40, 1, 0, 0, false},
          {"stays reset", 3000, 1, 0, 0, false},
          {"unreset", 20, 1, 'u', 4, true}}},
        {"reset without lock hides until the page changes",
         "",
         {{"rise", 20, 1, 0, 3, true},
          {"early reset ignored", 400, 1, 'r', 3, true},
          {"reset", 200, 1, 'r', 3, true},
          {"late reset", 20, 1, 'r', 0, false},
          {"still reset", 6000, 1, 0, 0, false}}},
        {"retrigger lock brings a lasting condition back",
         var("retrigger_lock_time_enable", "1") + var("retrigger_lock_time", "5"),
         {{"rise", 600, 1, 0, 3, true},
          {"locked", 4980, 1, 'r', 5, false},
          {"back", 40, 1, 0, 3, true}}},
        {"reset mode 0 ignores resets and the automatic reset",
         var("reset_mode", "0") + var("auto_reset_after_enable", "1") +
             var("auto_reset_after", "1"),
         {{"rise", 600, 1, 0, 4, true},
          {"reset refused", 2000, 1, 'r', 4, true},
          {"condition ends", 20, 0, 0, 0, false}}},
        {"time-out in the 31st cycle without data, recovery from idle",
         "",
         {{"rise", 20, 1, 0, 3, true},
          {"no data counts 0", 600, -1, 0, 0, false},
          {"31st cycle", 20, -1, 0, 6, true},
          {"stays", 200, -1, 0, 6, true},
          {"reset refused", 20, -1, 'r', 6, true},
          {"data back", 20, 0, 0, 0, false},
          {"rise again", 20, 1, 0, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set for each case keeps timers and reset flags from leaking into the next one.
        // The steps within a case do build on each other.
        Rig rig(area(0, alarm("a1", 1, c.vars)));
        DisplayAlarmElement* a = rig.alarmAt(0, 0);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.what);
            // The request is made before the step's first cycle, so its age is that of the alarm
            // at the end of the previous step.
            if (s.action == 'r') {
                rig.set->resetAlarms();
            } else if (s.action == 'u') {
                rig.set->unresetAlarms();
            }
            rig.run(s.ms, {s.raw});
            EXPECT_EQ(a->state, s.state);
            EXPECT_EQ(rig.set->area(0)->shownAlarm() == a, s.shown);
        }
    }
}

TEST(DisplayAlarms, TimeoutEventsAndLogLineOnce) {
    Rig rig(area(0, alarm("a1", 1)));
    // Cleared after the set is built, so that only log lines from the cycles below are counted.
    SyslogCapture::reset();
    // Thirty cycles without data are still tolerated and leave no event. The time-out comes with
    // the next one.
    rig.run(30 * 20, {-1});
    EXPECT_EQ(rig.events(), Events{});
    rig.run(20, {-1});
    EXPECT_EQ(rig.events(), (Events{"timeout1 a1", "show a1"}));
    // The default half period is 200 ms and a step needs more than that, so steps come after about
    // 220 and 440 ms. The 460 ms therefore hold exactly two of them, the repeated show and the
    // hide.
    rig.run(460, {-1});
    EXPECT_EQ(rig.events(), (Events{"show a1", "hide a1"}));  // blinking only
    rig.cycle({0});
    // The closing hide is logged even though blinking had already hidden the alarm, so a hide
    // event need not follow a show.
    EXPECT_EQ(rig.events(), (Events{"timeout0 a1", "hide a1"}));
    EXPECT_EQ(logCount(SyslogCapture::texts(), "DisplayAlarmElement: alarm condition timeout (a1)"),
              1);
}

// A reset flag already set when the time-out fires leaves the time-out state at once.
TEST(DisplayAlarms, TimeoutOfAResetAlarmIsNotShown) {
    Rig held(area(0, alarm("b", 1, var("blink_mode", "0"))));
    // The show is 580 ms old after these cycles, past the 500 ms a reset needs to take effect.
    held.run(600, {1});
    held.set->resetAlarms();
    held.run(31 * 20, {-1});
    EXPECT_EQ(held.alarmAt(0, 0)->state, 0u);
    // The whole run is read in one go, with blinking off so that no blink steps mix in. The
    // missing show after the time-out event is the point: the time-out is reported but never
    // displayed.
    EXPECT_EQ(held.events(), (Events{"show b", "hide b", "timeout1 b"}));
}

TEST(DisplayAlarms, ConditionRoundsHalvesAwayFromZero) {
    // phys = (raw - 50) / 100.
    const struct {
        int raw;
        // Raw 99 gives 0.49 and rounds to 0, while 100 gives 0.5 and rounds to 1. On the other
        // side raw 1 gives -0.49 and rounds to 0, while 0 gives -0.5 and rounds to -1. A negative
        // result raises the alarm too, since the condition is anything other than 0.
        bool alarm;
    } cases[] = {{99, false}, {100, true}, {0, true}, {1, false}, {50, false}, {49, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Rig rig(area(0, alarm("a", 1, "", "100", "50")));
        rig.cycle({c.raw});
        EXPECT_EQ(rig.set->area(0)->shownAlarm() != nullptr, c.alarm);
    }
}

TEST(DisplayAlarms, AreaChoiceRotationAndBlinking) {
    {
        SCOPED_TRACE("simultaneous rise, then rotation every 1.5 s from each show");
        Rig rig(
            area(0, alarm("a", 1, var("blink_mode", "0")) + alarm("b", 2, var("blink_mode", "0"))));
        // Both rise in the same cycle and the first in the list wins.
        rig.cycle({1, 1});
        EXPECT_EQ(rig.events(), Events{"show a"});
        rig.run(1480, {1, 1});
        EXPECT_EQ(rig.events(), Events{});
        // The change falls between 1480 and 1520 ms after the first show. Rotation logs only the
        // show of the new alarm, with no hide for the old one.
        rig.run(40, {1, 1});
        EXPECT_EQ(rig.events(), Events{"show b"});
        // The previous change may have come up to 20 ms before the end of its window, so this
        // quiet span is kept shorter, and the 60 ms after it cover both possibilities.
        rig.run(1460, {1, 1});
        EXPECT_EQ(rig.events(), Events{});
        rig.run(60, {1, 1});
        EXPECT_EQ(rig.events(), Events{"show a"});
        // The shown one ends: the other follows at once; alone it is never rotated.
        rig.cycle({0, 1});
        EXPECT_EQ(rig.events(), Events{"show b"});
        rig.run(4000, {0, 1});
        EXPECT_EQ(rig.events(), Events{});
        rig.cycle({0, 0});
        EXPECT_EQ(rig.events(), Events{"hide b"});
    }
    const struct {
        const char* vars;
        // Half period in ms, where 0 means no blinking. The empty setting leaves the Var tag out
        // and so tests the default.
        int half;
    } blinks[] = {{"", 200}, {"1", 400}, {"0", 0}};
    for (const auto& b : blinks) {
        SCOPED_TRACE(b.half);
        Rig rig(area(0, alarm("a", 1, b.vars[0] != '\0' ? var("blink_mode", b.vars) : "")));
        rig.cycle({1});
        EXPECT_EQ(rig.events(), Events{"show a"});
        std::vector<int> changes;  // cycle numbers (20 ms) of blink steps
        Events steps;
        // 100 cycles are 2 s, enough for three steps even at the longer half period, which needs
        // about 63 cycles.
        for (int i = 1; i <= 100; ++i) {
            rig.cycle({1});
            for (const std::string& e : rig.events()) {
                steps.push_back(e);
                changes.push_back(i);
            }
        }
        if (b.half == 0) {
            EXPECT_TRUE(steps.empty());
            // A steady alarm has no steps, so the indexed checks below must not be reached.
            continue;
        }
        // The first step repeats the show, then hide and show alternate one half period apart.
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps[0], "show a");
        EXPECT_EQ(steps[1], "hide a");
        EXPECT_EQ(steps[2], "show a");
        // "More than" the half period, within the clock's 1 ms of granularity.
        const int cycles = b.half / 20 + 1;
        EXPECT_NEAR(changes[0], cycles, 1);
        EXPECT_NEAR(changes[1] - changes[0], cycles, 1);
    }
}

TEST(DisplayAlarms, MinimumDisplayTimeCountsFromTheShowNotFromTheRise) {
    Rig rig(area(0, alarm("a", 1, var("blink_mode", "0")) +
                        alarm("b", 2,
                              var("blink_mode", "0") + var("min_display_time_enable", "1") +
                                  var("min_display_time", "3"))));
    rig.cycle({1, 1});
    // The condition of b is gone after one cycle while a is on display. Its minimum display time
    // keeps it waiting instead of letting it fall back to idle.
    rig.cycle({1, 0});
    DisplayAlarmElement* b = rig.alarmAt(0, 1);
    EXPECT_EQ(b->state, 1u);  // waiting behind a
    rig.run(1520, {1, 0});    // rotation shows b about 1.5 s after a
    EXPECT_EQ(rig.set->area(0)->shownAlarm(), b);
    EXPECT_EQ(b->state, 2u);
    // This ends about 4500 ms after the rise but at most 3000 ms after b was shown. A time counted
    // from the rise would have run out long before.
    rig.run(2960, {1, 0});
    EXPECT_EQ(b->state, 2u);
    rig.run(60, {1, 0});
    EXPECT_EQ(b->state, 0u);
}

TEST(DisplayAlarms, ResetOnlyTheShownAlarmAfter500ms) {
    Rig rig(area(0, alarm("a", 1, var("blink_mode", "0")) + alarm("b", 2, var("blink_mode", "0"))));
    rig.cycle({1, 1});
    // Past the 500 ms limit but well before the 1.5 s rotation, so the change to b below can only
    // come from the reset.
    rig.run(520, {1, 1});
    rig.set->resetAlarms();
    rig.cycle({1, 1});
    EXPECT_TRUE(rig.alarmAt(0, 0)->resetFlag);
    EXPECT_FALSE(rig.alarmAt(0, 1)->resetFlag);
    EXPECT_EQ(rig.set->area(0)->shownAlarm(), rig.alarmAt(0, 1));
}

TEST(DisplayAlarms, ActiveAreaChannel) {
    // Alarm indices are ordered within one area, so both areas may start at 1. Area 3 is an empty
    // tag and yields no area object.
    Rig rig(area(1, alarm("a", 1)) + area(8, alarm("b", 1)) + "<AlarmArea idx=\"3\"/>", 9);
    EXPECT_EQ(rig.set->area(3), nullptr);
    // The channel takes a pointer to raw bytes, and the literal's first byte is the value 1. The
    // inputs are fed by hand because cycle() would advance the clock for each area separately.
    rig.alarmAt(1, 0)->alarmInput->putData(reinterpret_cast<const uint8_t*>("\1"));
    rig.alarmAt(8, 0)->alarmInput->putData(reinterpret_cast<const uint8_t*>("\1"));
    vtAdvance(20);
    rig.set->cyclicCall();
    EXPECT_NE(rig.set->area(8)->shownAlarm(), nullptr);
    // Area n sets bit n, so area 1 gives 0x02. Area 8 shows its alarm as well but adds nothing to
    // the value.
    EXPECT_EQ(cal_display_alarm_active(), 0x02);
}

TEST(DisplayAlarms, ConfigurationErrors) {
    const struct {
        std::string body;
        int num;
        // Expected beginning of the message. The text may go on with details that are not
        // compared.
        const char* error;
    } cases[] = {
        {area(1, ""), 1, "AlarmArea index too high "},
        {area(-1, ""), 1, "AlarmArea index too high "},
        {area(0, "") + area(0, ""), 1, "AlarmArea double index"},
        {area(0, alarm("a", 2) + alarm("b", 1)), 1, "violated alarm zindex order"},
        {area(0, R"(<Control idx="1" name="a" template="t"/>)"), 1, "expected '>'"},
        {area(0, R"(<Control idx="1" template="t"></Control>)"), 1,
         "mandatory attribute not found"},
        {area(0, alarm("a", 1, var("reset_mode", "1", "UINT16"))), 1,
         "var attribute \"reset_mode\" needs type UINT8"},
        {area(0, alarm("a", 1, var("retrigger_lock_time", "1", "STRING"))), 1,
         "var attribute \"retrigger_lock_time\" needs type UINT8"},
        {area(0, alarm("a", 1, var("reset_mode", "2"))), 1,
         "var attribute \"reset_mode\" value could be interpreted as UINT8"},
        {area(0, alarm("a", 1, var("blink_mode", "3"))), 1,
         "var attribute \"blink_mode\" value could be interpreted as UINT8"},
        {area(0, alarm("a", 1, var("min_display_time_enable", "x"))), 1,
         "var attribute \"min_display_time_enable\" value could be interpreted as BOOL (0..1)"},
        {area(0, alarm("a", 1, var("min_display_time", "256"))), 1,
         "var attribute \"min_display_time\" value could be interpreted as UINT8"},
        {area(0, alarm("a", 1, var("auto_reset_after_enable", "-1"))), 1,
         "var attribute \"auto_reset_after_enable\" value could be interpreted as UINT8 (0..1)"},
        {area(0, alarm("a", 1, var("auto_reset_after", ""))), 1,
         "var attribute \"auto_reset_after\" value could be interpreted as UINT8"},
        {area(0, alarm("a", 1, var("retrigger_lock_time_enable", "2"))), 1,
         "var attribute \"retrigger_lock_time_enable\" value could be interpreted as UINT8 "
         "(0..1)"},
        {area(0, alarm("a", 1, var("retrigger_lock_time", "1.5"))), 1,
         "var attribute \"retrigger_lock_time\" value could be interpreted as UINT8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            Rig rig(c.body, c.num);
            // Reached only if the constructor did not throw. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const XmlError& e) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
    // Settings are taken from their Var tags.
    Rig rig(area(0, alarm("a", 1, var("min_display_time", "7") + var("colour", "3"))));
    EXPECT_EQ(rig.alarmAt(0, 0)->min_display_time, 7000u);
    EXPECT_EQ(rig.alarmAt(0, 0)->blink_mode, 0xFFFFFFFFu);
}

// The display drives the set: its reset input's rising edge resets the shown alarm, a page change
// unresets.
TEST(DisplayAlarms, DisplayResetInputAndPageChange) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // display reads it.
    std::ofstream(driveResolve("c:/display/display.xml"))
        << R"(<Display x_res="867" y_res="480" version="1">)"
        << R"(<ResetInput type="UINT8" adr="01000011" mask="0" a="0" b="1" c="0" d="0" e="0" )"
        << R"(f="1"/><PageSet name="A"><Page idx="1" bg_color="0"/><Page idx="2" )"
        << R"(bg_color="0"/><Alarms num="2">)" << area(1, alarm("a", 1, var("blink_mode", "0")))
        << "</Alarms></PageSet></Display>";
    // The name matches the PageSet in the file and is set before the display is built.
    pageSetName_putName("A", 16);
    displayCtrl_stop();
    rtosUseVirtualTime(true);
    Display d("c:/display/", new DisplayEIO("c:/none.hmapp"));
    LiveTimeEnd live;  // ends before the display
    ASSERT_NE(d.alarmSet(), nullptr);
    DisplayAlarmArea* ar = d.alarmSet()->area(1);
    ASSERT_NE(ar, nullptr);
    DisplayAlarmElement* a = ar->firstAlarm();
    d.setActPage(1);
    const uint8_t zero = 0, one = 1;
    ASSERT_NE(d.resetChannel(), nullptr);
    // A low level is processed first, so that the 1 written later counts as a rising edge.
    d.resetChannel()->putData(&zero);
    d.cyclicCall();
    a->alarmInput->putData(&one);
    vtAdvance(20);
    d.cyclicCall();
    EXPECT_EQ(cal_display_alarm_active(), 0x02);
    // Makes the shown alarm older than 500 ms, without which the reset would be ignored.
    vtAdvance(600);
    d.resetChannel()->putData(&one);
    d.cyclicCall();
    // The condition is still 1 here, so the alarm is hidden by its reset and not because its cause
    // went away.
    EXPECT_EQ(ar->shownAlarm(), nullptr);
    EXPECT_EQ(cal_display_alarm_active(), 0);
    d.setActPage(2);
    d.cyclicCall();
    d.cyclicCall();
    // The alarm input was never fed again, so the return comes from the page change clearing the
    // reset and not from a new rise. It is expected by the second call after the change.
    EXPECT_EQ(ar->shownAlarm(), a);
}

}  // namespace
