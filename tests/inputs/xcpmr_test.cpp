// XCP master on CAN against a simulated XCP-on-CAN slave, in virtual time: the CAN command
// sequence with consecutive list numbers, the PID table from the START_STOP_DAQ_LIST answers,
// values in the slots, error packets repeated and counted into the error status, bad DAQ
// packets, and the set-up failure of one instance.
#include <gtest/gtest.h>

#include "frame/seram_peers.h"
#include "inputs/xcpmr.h"
#include "tests/inputs/can_bus_fixture.h"
#include "tests/inputs/xcp_can_slave.h"

using namespace cantest;
using xcptest::XcpCanSlave;

namespace {

constexpr uint32_t CMD = 0x600, RES = 0x601;

class Xcpmr : public ::testing::Test {
  protected:
    XcpCanSlave slave;
    uint64_t ms = 0;

    void SetUp() override {
        startCanBus();
        xcpmr_resetForTest();
        for (uint32_t i = 0; i < XCPMR_INSTANCES; ++i) {
            cal_CfgMat_XcpMr_ACTIVE()[i] = 0xFF;
            cal_CfgMat_XcpMr_TransportLayer()[i] = 1;
            cal_CfgMat_XcpMr_STARTDELAY()[i] = 0;
            cal_CfgMat_XcpMr_Cond_Adr()[i] = 0xFFFFFFFF;
            cal_CfgMat_XcpMr_BIGENDIAN()[i] = 0;
        }
        for (uint32_t r = 0; r < XCPMR_DAQ_ROWS; ++r) {
            cal_CfgMat_XcpMr_DAQ_MRID()[r] = 0xFF;
        }
        for (uint32_t c = 0; c < XCPMR_CHANNELS; ++c) {
            cal_CfgMat_XcpMr_CHAN_SIZE()[c] = 0;
            cal_CfgMat_XcpMr_CHAN_DAQ()[c] = 0xFF;
            cal_CfgMat_XcpMr_CHAN_TIMEOUT()[c] = 0xFFFFFFFF;
        }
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
        cal_CfgMat_XcpMr_CHAN_ADR()[c] = adr;
        cal_CfgMat_XcpMr_CHAN_SIZE()[c] = size;
        cal_CfgMat_XcpMr_CHAN_DAQ()[c] = daq;
    }
    void start() {
        slave.attach();
        ASSERT_EQ(xcpmr_ini(), 0);
        measbus::settle();
    }
    void run(uint32_t n, const std::vector<CanFrame>& extra = {}) {
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<CanFrame> out;
            slave.pump(++ms, out);
            if (i == 0) {
                out.insert(out.end(), extra.begin(), extra.end());
            }
            for (auto& f : out) {
                kernelCanInject(f);
            }
            tick(1);
            if (nowMs() % 10 == 0) {
                xcpmr_10ms();
                measbus::settle();
            }
        }
    }
    void runUntilStatus(uint8_t s, uint32_t maxMs) {
        for (uint32_t i = 0; i < maxMs && cal_xcpmr_status()[0] != s; ++i) {
            run(1);
        }
        ASSERT_EQ(cal_xcpmr_status()[0], s);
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

}  // namespace
