// The display's monitoring channels of a running unit (the test process runs the unit's start-up
// itself) read as any channel is measured: a list of signal-page variables of the own PID at the
// measurement gateway, sampled in the gateway's task. The dashboard is drawn at its frame rate,
// with the frame times and the video memory the render manager counts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "display/dave2d_rendermgr.h"
#include "display/display.h"
#include "display/display_data.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/system/unit_inproc.h"

namespace {

using namespace unit_process;

double value(DisplayData* d) {
    double v = -1;
    d->getQuantData(v);
    return v;
}

TEST(DisplayMonitoring, ChannelsOfARunningUnitThroughTheGateway) {
    TempRoot tr("display_mon");
    setenv("UNIT_ROOT", tr.root.c_str(), 1);
    InProcessUnit unit(tr.root);
    ASSERT_TRUE(waitUntil([] { return display_started() == 1; }, 60000));
    ASSERT_TRUE(waitUntil([] { return cal_eio_page() == 1; }, 30000)) << "page 1 shown";

    const uint32_t own = static_cast<uint32_t>(app_pid) << 24;
    auto* fps = new DisplayData(own | CALVA_disp_render_fps, 0, CHAN_UINT8, 1, 0);
    auto* prep = new DisplayData(own | CALVA_disp_preptime, 0, CHAN_UINT16, 1, 0);
    auto* render = new DisplayData(own | CALVA_disp_rendertime, 0, CHAN_UINT16, 1, 0);
    auto* memKb = new DisplayData(own | CALVA_disp_memusage_kb, 0, CHAN_UINT16, 1, 0);
    auto* mem = new DisplayData(own | CALVA_disp_memusage, 0, CHAN_UINT8, 1, 0);
    DisplayDataManager m;
    for (DisplayData* d : {fps, prep, render, memKb, mem})
        m.addData(d, 4);
    m.createMeaslists();
    m.startMeasurement();
    ASSERT_TRUE(waitUntil([&] {
        for (DisplayData* d : {fps, prep, render, memKb, mem})
            if (d->getMeasUpdateState() != 1)
                return false;
        return true;
    }));
    // The live clock values change every cycle, so every cycle draws a frame: at least one
    // frame in each window of a second, and at most one per 33 ms cycle.
    ASSERT_TRUE(waitUntil([&] { return value(fps) >= 1; }));
    EXPECT_LE(value(fps), 31);
    EXPECT_GT(value(render), 0) << "a frame takes time to execute";
    EXPECT_LT(value(prep), 65535);
    EXPECT_LT(value(render), 65535);
    // The video memory: the render manager's counter in 2048-byte units (half a unit added)
    // and in units of 639631 bytes. The counter stays as it is while the page does.
    const uint32_t bytes = dave2d_getMonitorMem();
    ASSERT_GT(bytes, 0u);
    ASSERT_TRUE(waitUntil([&] { return value(memKb) == (bytes + 1024) / 2048; }));
    EXPECT_EQ(value(mem), (bytes + 100) / 639631);
    m.stopMeasurement();
}

}  // namespace
