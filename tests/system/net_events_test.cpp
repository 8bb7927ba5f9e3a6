// Events in the running unit: an event channel on the unit's own clock raises an event at both
// edges of every second; the event service sends it to every unit (this one through the
// network's loop-back, so the unit runs in a network namespace with its address) and the event
// logger of the first logging writes it into the measurement file, with the sender's name from
// "cfg:/apps.xml" of the default configuration. The files are decoded by tools/measdump.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/wait_until.h"
#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

// The measurement files of the unit decoded; ok is false when a file could not be read.
std::string dumpMeasFiles(const std::string& root, bool* ok) {
    std::string all;
    *ok = true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/meas", ec)) {
        int st = 0;
        all += run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" + e.path().string() + "'", &st);
        *ok = *ok && st == 0;
    }
    return all;
}

// The durations of the events that ended after a rising edge was seen, in 100 us ticks, in the
// order of their time stamps. The rising edge is sent with the "still active" duration
// 4294967295; an event that was already active when the channel started ends with the time
// since that start, not a whole second, and is left out.
std::vector<long> endedDurations(const std::string& dump) {
    static const std::regex re("event id 0x02000003 ts ([0-9]+) duration ([0-9]+) kind");
    std::vector<std::pair<long, long>> events;  // time stamp, duration
    for (std::sregex_iterator it(dump.begin(), dump.end(), re), end; it != end; ++it) {
        events.emplace_back(std::stol((*it)[1].str()), std::stol((*it)[2].str()));
    }
    std::sort(events.begin(), events.end());
    std::vector<long> out;
    bool rose = false;
    for (const auto& [ts, d] : events) {
        if (d == 4294967295L) {
            rose = true;
        } else if (rose) {
            out.push_back(d);
        }
    }
    return out;
}

TEST(EventsInTheUnit, ChannelEdgesLandInTheMeasurementFile) {
    UnitNet net{1};
    ASSERT_UNIT_NET(net);
    NetUnit a;
    ASSERT_TRUE(prepareNetUnit(&a, 0, 1, 0, "dl_evt"));
    // Bit 0 of the clock's seconds (PID 1), both edges.
    std::ofstream(a.root + "/cfg/eventcfg.xml")
        << R"(<EventList><Event name="Second" text="odd second" evMeasChDelayTime="100" )"
           R"(severity="Info" triggerEdge="both" eventId="1" idx="3">)"
           R"(<triggerInput type="UINT8" adr="010412C7" mask="1" a="0" b="1" c="0" d="0" )"
           R"(e="0" f="1"/></Event></EventList>)";
    ASSERT_TRUE(startNetUnit(net, &a, 0, {"UNIT_TSYN_STATE=3"})) << readLog(a.root);
    ASSERT_TRUE(waitLog(a, "New measurement started", 60000)) << readLog(a.root);
    EXPECT_TRUE(waitLog(a, "Eventlogging channel setup with 1/50 events", 10000));
    EXPECT_TRUE(waitLog(a, "Eventlogging logger setup for m01", 1000));
    // Blocks older than a second reach the open file, so the events can be read while the unit
    // runs: it runs until three events have ended (about four seconds).
    const auto alive = [&a] {
        int st = 0;
        if (a.proc > 0 && waitpid(a.proc, &st, WNOHANG) == a.proc) {
            a.proc = -1;
        }
        return a.proc > 0;
    };
    bool ok = false;
    test_wait::waitUntil(
        [&] { return endedDurations(dumpMeasFiles(a.root, &ok)).size() >= 3 || !alive(); }, 30000,
        500);
    ASSERT_TRUE(alive()) << readLog(a.root);
    killNetUnit(&a, SIGTERM);
    const std::string all = dumpMeasFiles(a.root, &ok);
    EXPECT_TRUE(ok) << all.substr(0, 4000);
    EXPECT_NE(all.find("duration 4294967295 kind 2 severity 6 pid 1 name 'Second' text 'odd "
                       "second' app 'Unit app 0'"),
              std::string::npos)
        << all.substr(0, 4000);
    // The falling edge is sent with the elapsed time: one second (10000 ticks of 100 us). The
    // edges of one event are seen by passes that the host may delay, and the clock's second
    // does not change exactly on a pass: measured here between 9254 and 10363 ticks, so a whole
    // second within 100 ms (a wrong unit or a lost edge is off by far more).
    const std::vector<long> ended = endedDurations(all);
    EXPECT_GE(ended.size(), 3u) << all.substr(0, 4000);
    for (long d : ended) {
        EXPECT_NEAR(d, 10000, 1000) << all.substr(0, 4000);
    }
}

}  // namespace
