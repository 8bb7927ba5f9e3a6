// Events in the running unit: an event channel on the unit's own clock raises an event at both
// edges of every second; the event service sends it to every unit (this one through the
// network's loop-back, so the unit runs in a network namespace with its address) and the event
// logger of the first logging writes it into the measurement file, with the sender's name from
// "cfg:/apps.xml" of the default configuration. The files are decoded by tools/measdump.py.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/system/unit_net.h"

namespace {

using namespace unit_process;

TEST(EventsInTheUnit, ChannelEdgesLandInTheMeasurementFile) {
    UnitNet net{1};
    ASSERT_TRUE(net.ok()) << net.error();
    NetUnit a;
    ASSERT_TRUE(prepareNetUnit(&a, 0, 1, 0, "dl_evt"));
    // Bit 0 of the clock's seconds (PID 1), both edges.
    std::ofstream(a.root + "/cfg/eventcfg.xml")
        << R"(<EventList><Event name="Second" text="odd second" evMeasChDelayTime="100" )"
           R"(severity="Info" triggerEdge="both" eventId="1" idx="3">)"
           R"(<triggerInput type="UINT8" adr="0104031F" mask="1" a="0" b="1" c="0" d="0" )"
           R"(e="0" f="1"/></Event></EventList>)";
    ASSERT_TRUE(startNetUnit(net, &a, 0, {"UNIT_TSYN_STATE=3"})) << readLog(a.root);
    ASSERT_TRUE(waitLog(a, "New measurement started", 60000)) << readLog(a.root);
    EXPECT_TRUE(waitLog(a, "Eventlogging channel setup with 1/50 events", 10000));
    EXPECT_TRUE(waitLog(a, "Eventlogging logger setup for m01", 1000));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    int st = 0;
    killNetUnit(&a, SIGTERM);
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(a.root + "/meas")) {
        all += run("python3 " DL_SOURCE_DIR "/tools/measdump.py '" + e.path().string() + "'", &st);
        EXPECT_EQ(st, 0) << e.path();
    }
    // The rising edge is sent while still active, the falling one with its elapsed time: one
    // second (10000 ticks of 100 us) within the 10 ms cycle of the channel.
    EXPECT_NE(all.find("event id 0x02000003"), std::string::npos) << all.substr(0, 4000);
    EXPECT_NE(all.find("duration 4294967295 kind 2 severity 6 pid 1 name 'Second' text 'odd "
                       "second' app 'Unit app 0'"),
              std::string::npos)
        << all.substr(0, 4000);
    EXPECT_TRUE(all.find("duration 99") != std::string::npos ||
                all.find("duration 100") != std::string::npos)
        << all.substr(0, 4000);
}

}  // namespace
