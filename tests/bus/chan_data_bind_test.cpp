// A channel bound through the real gateway of this process: the named variable's signal-page
// cell is measured at the address the registry gives it.
#include <gtest/gtest.h>

#include <string>

#include "bus/bus_wire.h"
#include "bus/chan_data.h"
#include "bus/meascalinfo_virtchan.h"
#include "bus/variables.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/time_base.h"
#include "tests/bus/meas_bus_fixture.h"
#include "tests/frame/nvram_unit_root.h"

using namespace measbus;

namespace {

// One base tick as the raster bodies run it: 1 ms sampling and delivery, 10 ms supervision.
void tick(int n) {
    // The index is the raster number used throughout the gateway calls; raster 3 is the 10 ms one.
    static const uint32_t periodMs[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    for (int i = 0; i < n; i++) {
        vtAdvance(1);
        const uint32_t ts = time_getTimestamp();
        // The time stamp counts tenths of a millisecond. At ts 200 this gives 20, and rasters 0 to
        // 4 are due, since 1, 2, 5, 10 and 20 all divide it.
        const uint32_t ms = ts / 10;
        // Samples due at this time are copied before the rasters run.
        meas_man_copy_due(ts);
        for (uint32_t r = 0; r < 10; r++) {
            if (ms % periodMs[r] == 0) {
                gw_raster(r);
            }
        }
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        settle();
    }
}

TEST(ChanDataBinding, NamedVariableMeasuredThroughTheGateway) {
    testUnitRoot();
    startBus();
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    ASSERT_EQ(nvram_dbs_init(), 1);
    variables_ini();
    ASSERT_EQ(variables_register("bound_var"), 1);
    // 12.5 and -3.25 are exact in binary floating point, so the measured values can be compared
    // for equality.
    ASSERT_TRUE(variables_write("bound_var", 12.5f));
    // The registry's own address goes into the channel's "adr", cut to 24 bits because the top
    // byte is supplied by "pid".
    const meascalinfo_t* info = meascalinfo_getInfo("bound_var");
    ASSERT_NE(info, nullptr);
    char xml[256];
    snprintf(
        xml, sizeof xml,
        R"(<c type="FLOAT" adr="%X" mask="0" b="1" c="0" f="1" pid="%u" name="bound_var" vtab=""/>)",
        static_cast<unsigned>(info->pAdr & 0xFFFFFFu), static_cast<unsigned>(OWN));
    // The scanner must stand on the element's start token before the channel is built, as the
    // constructor goes on reading the attributes from there.
    XmlScan scan(xml);
    XmlTok_t tok;
    ASSERT_EQ(scan.getTok(&tok), XMLTOK_START_ATTR);
    ChanData chan(&scan, &tok);
    chan_meas_setup(&chan, 3, 3);  // 10 ms raster
    ASSERT_NE(chan.listHandle(), 0u);
    double v = 0;
    // Starts as an error, so the zero expected later must have been stored by a delivery.
    uint32_t err = 1;
    int waited = 0;
    // chan_meas_getValue() returns 0 until a new sample has arrived. The wait advances virtual
    // time ten ticks a turn and gives up after 500 ms.
    while (chan_meas_getValue(&chan, &v, &err) == 0 && waited < 500) {
        tick(10);
        waited += 10;
    }
    ASSERT_LT(waited, 500) << "no sample arrived";
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(v, 12.5);
    ASSERT_TRUE(variables_write("bound_var", -3.25f));
    // Three periods of the 10 ms raster, enough for a sample taken after the write to replace an
    // older one; the channel hands out the latest.
    tick(30);
    EXPECT_EQ(chan_meas_getValue(&chan, &v, &err), 1);
    EXPECT_EQ(v, -3.25);
    // The list is killed while the channel still exists, and the ticks that follow let the gateway
    // work that off before the channel is destroyed.
    gw_kill_list(chan.listHandle());
    tick(200);
}

std::vector<uint32_t> g_values;
// The sample starts with a 4-byte time stamp, so the value is read at offset 4. Deliveries with an
// error or without data are acknowledged but not stored, which keeps the test's wait going until a
// real value comes.
uint16_t onValue(uint32_t error, void* data, void*) {
    if (error == 0 && data != nullptr) {
        g_values.push_back(bus_get32(static_cast<const uint8_t*>(data) + 4));
    }
    return 1;
}
uint16_t onOther(uint32_t, void*, void*) {
    return 0;
}

// A channel of the virtual channel list is measured by its name.
TEST(ChanDataBinding, VirtualChannelMeasuredByName) {
    testUnitRoot();
    startBus();
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    char xml[256];
    // Here "adr" holds the full address with the owner's PID in the top byte, and there is no
    // "pid" attribute as in the test above.
    snprintf(xml, sizeof xml,
             "<ChannelList><RVTChannels><Channel type=\"UINT32\" adr=\"%X\" mask=\"0\" b=\"1\" "
             "c=\"0\" f=\"1\" name=\"vc_by_name\"/></RVTChannels></ChannelList>",
             (static_cast<unsigned>(OWN) << 24) | CALVA_prf_timestamp);
    ASSERT_EQ(meascalinfo_readChannelList(xml, static_cast<uint8_t>(OWN)), 1u);
    // Set before the list starts, so that every sample taken carries this value.
    cal_prf_timestamp() = 4711;
    static const gw_callback_list_t callbacks = {{{nullptr, 0},
                                                  {onValue, 100},
                                                  {onOther, 100},
                                                  {onOther, 100},
                                                  {nullptr, 0},
                                                  {onOther, 100}}};
    gw_client_t* client = gw_connect(&callbacks);
    ASSERT_NE(client, nullptr);
    // An array rather than a pointer, so that sizeof names gives the length of the text including
    // its terminator.
    const char names[] = "vc_by_name";
    const uint32_t h = gw_setup_list_measByName(client, "UNIT_F", names, nullptr, sizeof names, 1,
                                                3, 0, 0, 1, 4, 10);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    // Stops at the first value, or after 300 rounds of ten ticks, 3 s of virtual time.
    for (int i = 0; i < 300 && g_values.empty(); ++i) {
        tick(10);
    }
    ASSERT_FALSE(g_values.empty());
    EXPECT_EQ(g_values.back(), 4711u);
    // The list goes first, then time passes for the gateway to finish with it, and only then is
    // the client disconnected.
    gw_kill_list(h);
    tick(200);
    gw_disconnect(client);
}

}  // namespace
