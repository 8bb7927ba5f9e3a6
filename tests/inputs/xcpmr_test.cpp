// XCP master on CAN against a simulated XCP-on-CAN slave, in virtual time: the CAN command
// sequence with consecutive list numbers, the PID table from the START_STOP_DAQ_LIST answers,
// values in the slots, error packets repeated and counted into the error status, bad DAQ
// packets, the set-up failure of one instance, the start condition, measurement lists of master
// channels and the CAN layer's refusal of an identifier in the error memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bus/dynkomm_fifo.h"
#include "bus/meas_man_test_seams.h"
#include "frame/error_mgr.h"
#include "frame/seram_peers.h"
#include "inputs/can_access.h"
#include "inputs/mr_frame.h"
#include "inputs/xcpmr.h"
#include "inputs/xcpmr_test_seams.h"
#include "tests/inputs/can_bus_fixture.h"
#include "tests/inputs/mr_config.h"
#include "tests/inputs/mr_fixture.h"
#include "tests/inputs/xcp_can_slave.h"

using namespace cantest;
using xcptest::XcpCanSlave;

namespace {

constexpr uint32_t CMD = 0x600, RES = 0x601;

class Xcpmr : public mrtest::MasterOnCan<XcpCanSlave> {
  protected:
    Xcpmr() : MasterOnCan(xcpmr_ini, xcpmr_10ms, [] { return &cal_xcpmr_status()[0]; }) {}

    void SetUp() override {
        startCanBus();
        xcpmr_resetForTest();
        SeramPeers p = seram_peers();
        p.xcpmr_GetAddr = xcpmr_GetAddr;
        seram_setPeers(p);
        meas_man_setMasterPeers(MeasManMasterPeer{}, xcpmr_measPeer());
        xcptest::xcpmrConfigClear();
        cal_CfgMat_XcpMr_ACTIVE()[0] = 1;
        cal_CfgMat_XcpMr_CANINTF()[0] = 0;
        cal_CfgMat_XcpMr_CMD_CANID()[0] = CMD;
        cal_CfgMat_XcpMr_CMDRET_CANID()[0] = RES;
        // Row 0 without channels comes first; row 1 has two ODTs of three and one channels.
        row(0, 1, 0x601);
        row(1, 2, 0x601);
        chan(0, 0x100, 4, 1);
        chan(1, 0x104, 2, 1);
        chan(2, 0x106, 1, 1);
        chan(3, 0x107, 1, 1);
        cal_CfgMat_XcpMr_CANINTF()[1] = 1;
        slave.cmdId = CMD;
        slave.resId = RES;
        slave.dtoId = RES;
    }
    void TearDown() override {
        XcpCanSlave::detach();
        xcpmr_resetForTest();
    }
    static void row(uint32_t r, uint8_t odts, uint32_t canid) {
        cal_CfgMat_XcpMr_DAQ_MRID()[r] = 0;
        cal_CfgMat_XcpMr_DAQ_ODT_NUM()[r] = odts;
        cal_CfgMat_XcpMr_DAQ_EVT_CHAN()[r] = 1;
        cal_CfgMat_XcpMr_DAQ_EVT_PRESC()[r] = 1;
        cal_CfgMat_XcpMr_DAQ_CANID()[r] = canid;
    }
    static void chan(uint32_t c, uint32_t adr, uint8_t size, uint8_t daq) {
        xcptest::xcpmrChannel(c, adr, size, daq);
    }
};

TEST_F(Xcpmr, CanSequenceNumbersTheListsConsecutivelyAndFillsThePidTable) {
    slave.mem[0x100] = 0x44;
    slave.mem[0x101] = 0x33;
    slave.mem[0x102] = 0x22;
    slave.mem[0x103] = 0x11;
    slave.mem[0x104] = 0xCD;
    slave.mem[0x105] = 0xAB;
    slave.mem[0x106] = 0x5A;
    slave.mem[0x107] = 0xA5;
    start();
    runUntilStatus(5, 300);
    // No GET_DAQ_PROCESSOR_INFO on CAN.
    const std::vector<uint8_t> want = {0xFE, 0xFF, 0xFD, 0xD6, 0xD5, 0xD4, 0xD3, 0xD3, 0xE2,
                                       0xE1, 0xE1, 0xE1, 0xE2, 0xE1, 0xE0, 0xDE, 0xDD};
    EXPECT_EQ(slave.commands, want);
    // ALLOC_DAQ 1 and the only list, number 0, although its row is the instance's second.
    EXPECT_EQ(slave.packets[4], (std::vector<uint8_t>{0xD5, 0, 1, 0}));
    EXPECT_EQ(slave.packets[5], (std::vector<uint8_t>{0xD4, 0, 0, 0, 2}));
    EXPECT_EQ(slave.packets[15], (std::vector<uint8_t>{0xDE, 0x02, 0, 0}));
    run(30);
    EXPECT_EQ(xcpmr_measdata[0], 0x11223344u);
    EXPECT_EQ(xcpmr_measdata[1], 0xABCDu);
    EXPECT_EQ(xcpmr_measdata[2], 0x5Au);
    EXPECT_EQ(xcpmr_measdata[3], 0xA5u);
}

TEST_F(Xcpmr, ErrorPacketRepeatsTheCommand) {
    slave.errorsFor[0xD5] = 1;
    start();
    runUntilStatus(5, 400);
    EXPECT_EQ(std::count(slave.commands.begin(), slave.commands.end(), 0xD5), 2);
    EXPECT_EQ(xcpmr_counts().failures, 1u);
}

TEST_F(Xcpmr, ThreeErrorPacketsGiveTheErrorStatusAndARestartAfterTheHold) {
    slave.errorsFor[0xD5] = 3;
    start();
    runUntilStatus(6, 400);
    EXPECT_EQ(std::count(slave.commands.begin(), slave.commands.end(), 0xD5), 3);
    run(5);
    EXPECT_EQ(slave.commands.back(), 0xFE);  // the stop sequence's DISCONNECT
    runUntilStatus(5, 1400);                 // after the error hold, a new start
}

TEST_F(Xcpmr, BadDaqPacketsAreCountedAndChangeNothing) {
    slave.mem[0x100] = 0x77;
    start();
    runUntilStatus(5, 300);
    run(30);
    slave.dtoSilent = true;
    ASSERT_EQ(xcpmr_measdata[0], 0x77u);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t ignored;
    };
    const Case cases[] = {
        {"PID no list was given", {0x05, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"PID past the table", {0xFB, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"short packet", {0x20, 9, 9}, 1},
        {"empty frame", {}, 1},
        {"answer out of sequence", {0xFF, 0, 0, 0}, 0},
        {"error packet nobody waits for", {0xFE, 0x20}, 0},
        {"event packet", {0xFD, 0x01}, 0},
    };
    uint32_t ignored = xcpmr_counts().daqIgnored;
    for (const auto& c : cases) {
        run(1, {frame(0, RES, c.data)});
        run(5);
        ignored += c.ignored;
        EXPECT_EQ(xcpmr_counts().daqIgnored, ignored) << c.what;
        EXPECT_EQ(xcpmr_measdata[0], 0x77u) << c.what;
        EXPECT_EQ(cal_xcpmr_status()[0], 5) << c.what;
    }
}

TEST_F(Xcpmr, FailedTransportSetUpLeavesTheOtherInstancesRunning) {
    cal_CfgMat_XcpMr_ACTIVE()[1] = 1;
    cal_CfgMat_XcpMr_TransportLayer()[1] = 0;  // UDP, with time stamps of an impossible size
    cal_CfgMat_XcpMr_TIMESTAMP_SIZE()[1] = 3;
    start();
    EXPECT_EQ(cal_xcpmr_status()[1], XCPMR_ST_SETUP_FAILED);
    runUntilStatus(5, 300);
    run(100);
    EXPECT_EQ(cal_xcpmr_status()[1], XCPMR_ST_SETUP_FAILED);
}

TEST_F(Xcpmr, ChannelNumbersPastTheTableMeasureNothing) {
    start();
    EXPECT_EQ(xcpmr_GetAddr((XCPMR_CLASS << 18) | 1000), 0u);
    EXPECT_EQ(xcpmr_GetAddr((XCPMR_CLASS << 18) | 4095), 0u);
    EXPECT_EQ(xcpmr_GetAddr((XCPMR_CLASS << 18) | 999),
              reinterpret_cast<uintptr_t>(&xcpmr_measdata[999]));
}

TEST_F(Xcpmr, DaqSilenceStopsAfterFiveSecondsAndTheInstanceRestarts) {
    start();
    runUntilStatus(5, 300);
    slave.dtoSilent = true;
    const uint64_t from = nowMs();
    runUntilStatus(3, 6000);
    const uint64_t stoppedAfter = nowMs() - from;
    EXPECT_GE(stoppedAfter, 5000u);
    EXPECT_LE(stoppedAfter, 5100u);
    slave.dtoSilent = false;
    runUntilStatus(5, 300);
}

uint32_t chanAddr(uint32_t ch) {
    return (XCPMR_CLASS << 18) | ch;
}

TEST_F(Xcpmr, ConditionSignalTurnsTheInstanceOnAndOff) {
    cal_CfgMat_XcpMr_Cond_Adr()[0] = CALVA_memory_canin + 4 * 5;
    cal_CfgMat_XcpMr_Cond_Val()[0] = 7;
    cal_CfgMat_XcpMr_Cond_Op()[0] = 3;  // >=
    cal_CfgMat_XcpMr_Cond_size()[0] = 2;
    cal_memory_canin()[5] = 0x10006;  // only the low 16 bits count: 6 < 7
    start();
    run(1300);
    EXPECT_EQ(cal_xcpmr_status()[0], 3);
    cal_memory_canin()[5] = 7;
    runUntilStatus(5, 300);
    cal_memory_canin()[5] = 6;
    runUntilStatus(3, 300);
    EXPECT_EQ(slave.commands.back(), 0xFE);  // DISCONNECT
}

TEST_F(Xcpmr, ServerListOfMasterChannelsIsSampledPerDaqCycle) {
    slave.mem[0x106] = 0x42;
    slave.mem[0x107] = 0x24;
    start();
    runUntilStatus(5, 300);
    run(1200);  // past the gateway's first look at the own PID, which ends its old lists
    measbus::sendCmd(
        0x500, measbus::OWN, 0x77, 0,
        measbus::createPayload(3, 1, 6, 16, MEAS_FLAG_MASTER | MEAS_FLAG_QUEUE,
                               {0xFFFFFFFF, (uint32_t(measbus::OWN) << 24) | chanAddr(2),
                                (uint32_t(measbus::OWN) << 24) | chanAddr(3), 0, 0}));
    meas_man_list_t* l = xcpmr_daq(0, 1)->lists[0];
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->raster, MEAS_RASTER_MASTER);
    EXPECT_EQ(l->master_stop, xcpmr_measlist_destroy);
    run(100);  // ten DAQ cycles of the slave's 10 ms event
    ASSERT_NE(l->fifo, nullptr);
    int samples = 0;
    uint32_t last = 0;
    while (const uint8_t* smp = dynkomm_read(l->fifo)) {
        const uint32_t ts = uint32_t(smp[0]) << 24 | uint32_t(smp[1]) << 16 | smp[2] << 8 | smp[3];
        EXPECT_EQ(smp[4], 0x42);
        EXPECT_EQ(smp[5], 0x24);
        if (samples > 0) {
            EXPECT_EQ(ts - last, 100u);  // one sample per DAQ cycle, 10 ms apart
        }
        last = ts;
        ++samples;
        dynkomm_readdone(l->fifo);
    }
    EXPECT_GE(samples, 9);
    EXPECT_LE(samples, 11);
    // A list that mixes a master channel with an ordinary address stays with its raster.
    const int32_t mixed[] = {-4, int32_t(chanAddr(0)), int32_t(CALVA_memory_canin), 0, 0};
    mr_daq_t* none = nullptr;
    EXPECT_EQ(xcpmr_checkMeasList(mixed, sizeof mixed, &none, false), 0);
    EXPECT_TRUE(logged("XCPMR: mixture XCPMR and normal channel detected"));
    meas_man_resetForTest();
    EXPECT_EQ(xcpmr_daq(0, 1)->lists[0], nullptr) << "stopping the list unlinks it";
    meas_man_list_t stray{};
    xcpmr_measlist_destroy(&stray);
    EXPECT_TRUE(logged("xcpmr_meas: could not unlink measlist, measlist not found"));
}

// The CAN layer refuses the answer identifier (its request table is full): the interface's
// "CANID(Rx) maximum reached" entry, CAN01 for interface 0 and CAN02 for interface 1.
TEST_F(Xcpmr, RefusedIdentifierSetsTheInterfacesErrorEntry) {
    struct Case {
        uint8_t intf;
        uint32_t path;
        const char* name;
    };
    for (const Case c : {Case{0, 423, "CAN01"}, Case{1, 424, "CAN02"}}) {
        SCOPED_TRACE(c.path);
        xcpmr_resetForTest();
        startCanBus();
        error_mgr_clear_all();
        uint32_t type = 0;
        const uint32_t code = error_mgr_path_event[c.path].code;
        const uint32_t other = error_mgr_path_event[c.path == 423 ? 424 : 423].code;
        ASSERT_STREQ(error_mgr_path_event[c.path].name, c.name);
        error_mgr_get_path(code, &type);
        ASSERT_EQ(type, 1u) << "not set before";
        uint32_t id = 0x200;
        while (canRegisterRxFunc(c.intf, 0, id++, xcpmr_RxHandler, 0) == 0) {
        }
        cal_CfgMat_XcpMr_CANINTF()[0] = c.intf;
        ASSERT_EQ(xcpmr_ini(), 0);
        EXPECT_EQ(cal_xcpmr_status()[0], XCPMR_ST_SETUP_FAILED);
        EXPECT_TRUE(logged("XCPMR: cannot bind XCP CAN-ID(RX) xcp master"));
        error_mgr_get_path(code, &type);
        EXPECT_EQ(type, error_mgr_type_event[29].code);
        if (c.intf == 0) {  // entries stay in the memory once set: only the first case shows it
            error_mgr_get_path(other, &type);
            EXPECT_EQ(type, 1u) << "the other interface's entry stays clear";
        }
    }
}

}  // namespace

namespace {

// A master reset while its task is busy deletes the queue before the task's next receive, which
// then finds no queue (not "deleted while waiting"): the task must end all the same, or the
// reset waits for it for ever.
TEST(MrTasks, ADaqTaskWhoseQueueWentAwayBeforeItsReceiveEnds) {
    MSG_Q_ID q = msgQCreate(4, static_cast<int>(mr_daq_msg_size(MR_CAN_DAQ_BYTES)), MSG_Q_FIFO);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(msgQDelete(q), OK);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([q, ended] {
        mr_daq_task(q, mr_chans_t{}, "mr test: receive failed");
        ended->store(true);
    }).detach();
    for (int i = 0; i < 1000 && !ended->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended->load());
}

}  // namespace
