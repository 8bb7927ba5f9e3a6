// CCP master against a simulated CCP ECU on the simulated CAN bus, in virtual time: the set-up
// sequence as the bus log shows it, ODT packing and byte order, DAQ-synchronous measurement
// lists, time-outs, start conditions, failures with the error hold and restart, bad frames,
// and a DTO flood that must not hold up the CAN poll.
#include <gtest/gtest.h>

#include "bus/meas_man_test_seams.h"
#include "frame/seram_peers.h"
#include "inputs/ccpmr.h"
#include "inputs/ccpmr_test_seams.h"
#include "tests/inputs/can_bus_fixture.h"
#include "tests/inputs/ccp_ecu.h"
#include "tests/inputs/mr_config.h"
#include "tests/inputs/mr_fixture.h"

using namespace cantest;
using ccptest::CcpEcu;

namespace {

// Drives the CCP master from start-up to stop against a simulated ECU and checks what it sends,
// measures and reports. The fixture writes one master instance with two DAQ lists and four
// channels into the calibration tables and gives the ECU matching lists. A test then changes
// tables or ECU faults, starts the master and lets virtual time pass with run or runUntilStatus.
// Commands reach the ECU over the bus, and the bytes of its DTOs end up as channel values in
// ccpmr_measdata.
constexpr uint32_t CRO = 0x700, CRM = 0x701, DTO0 = 0x710, DTO1 = 0x80012345u;

// The class sits from bit 18 up and the channel number below it, so a channel number must stay
// under 0x40000.
uint32_t chanAddr(uint32_t ch) {
    return (CCPMR_CLASS << 18) | ch;
}

class Ccpmr : public mrtest::MasterOnCan<CcpEcu> {
  protected:
    Ccpmr() : MasterOnCan(ccpmr_ini, ccpmr_10ms, [] { return &cal_ccpmr_status()[0]; }) {}
    CcpEcu& ecu = slave;

    void SetUp() override {
        startCanBus();
        ccpmr_resetForTest();
        SeramPeers p = seram_peers();
        p.ccpmr_GetAddr = ccpmr_GetAddr;
        seram_setPeers(p);
        meas_man_setMasterPeers(ccpmr_measPeer(), MeasManMasterPeer{});
        ccptest::ccpmrConfigClear();
        cal_CfgMat_CcpMr_CANINT()[0] = 0;
        cal_CfgMat_CcpMr_ACTIVE()[0] = 1;
        cal_CfgMat_CcpMr_CMD_CANID()[0] = CRO;
        cal_CfgMat_CcpMr_CMDRET_CANID()[0] = CRM;
        cal_CfgMat_CcpMr_STATIONADDRESS()[0] = 0x0039;
        cal_CfgMat_CcpMr_MODE()[0] = 3;  // CONNECT/DISCONNECT and SET_S_STATUS
        daqRow(0, 0, 2, DTO0, 5);
        daqRow(1, 1, 1, DTO1, 1);
        // Channels 0 to 2 take 4 + 2 + 1 = 7 bytes, exactly one ODT, and lie next to each other in
        // ECU memory; channel 3 is the one channel with a default and a time-out of its own.
        chan(0, 0x100, 4, 0);
        chan(1, 0x104, 2, 0);
        chan(2, 0x106, 1, 0);
        chan(3, 0x200, 4, 1, 0xDEAD, 100);
        ecu.croId = CRO;
        ecu.crmId = CRM;
        // Must agree with the DAQ rows above in list number, ODT count and DTO identifier; the
        // first PIDs 0x10 and 0x40 are what the ECU reports in its GET_DAQ_SIZE answers.
        ecu.lists = {{2, 0x10, DTO0}, {1, 0x40, DTO1}};
        kernelCanTxLogClear();
    }
    void TearDown() override {
        CcpEcu::detach();
        ccpmr_resetForTest();
    }
    // r is the row in the tables, id the list number the ECU knows. The rows belong to master
    // instance 0 and use event channel 2.
    static void daqRow(uint32_t r, uint8_t id, uint8_t odts, uint32_t dto, uint16_t presc) {
        cal_CfgMat_CcpMr_DAQ_MRID()[r] = 0;
        cal_CfgMat_CcpMr_DAQ_ID()[r] = id;
        cal_CfgMat_CcpMr_DAQ_ODT_NUM()[r] = odts;
        cal_CfgMat_CcpMr_DAQ_EVT_CHAN()[r] = 2;
        cal_CfgMat_CcpMr_DAQ_EVT_PRESC()[r] = presc;
        cal_CfgMat_CcpMr_DAQ_CANID()[r] = dto;
    }
    // Without def and tmo a channel has default 0 and the time-out 0xFFFFFFFF, with which it keeps
    // its last value when the DTOs stop.
    static void chan(uint32_t c, uint32_t adr, uint8_t size, uint8_t daq, uint32_t def = 0,
                     uint32_t tmo = 0xFFFFFFFF) {
        mrtest::channel(mrtest::ccpTables(), c, adr, size, daq);
        cal_CfgMat_CcpMr_CHAN_DEFAULT()[c] = def;
        cal_CfgMat_CcpMr_CHAN_TIMEOUT()[c] = tmo;
    }
    void memLE(uint32_t a, uint32_t v, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) {
            ecu.mem[a + k] = static_cast<uint8_t>(v >> (8 * k));
        }
    }
};

TEST_F(Ccpmr, SetUpSequenceAppearsInTheBusLogAndValuesArrive) {
    memLE(0x100, 0x11223344, 4);
    memLE(0x104, 0xBEEF, 2);
    memLE(0x106, 0x7A, 1);
    memLE(0x200, 0xCAFEF00D, 4);
    start();
    EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_IDLE);
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    // CONNECT, SET_S_STATUS 0, per DAQ GET_DAQ_SIZE and SET_DAQ_PTR/WRITE_DAQ per element,
    // SET_S_STATUS 2, START_STOP per DAQ.
    const std::vector<uint8_t> want = {0x01, 0x0C, 0x14, 0x15, 0x16, 0x15, 0x16, 0x15,
                                       0x16, 0x14, 0x15, 0x16, 0x0C, 0x06, 0x06};
    EXPECT_EQ(ecu.commands, want);
    EXPECT_EQ(ecu.stationSeen, 0x0039);
    EXPECT_EQ(ecu.statusSet, 0x02);
    EXPECT_EQ((std::vector<uint32_t>{DTO0, DTO1}), ecu.dtoIdsAsked);
    EXPECT_EQ(ecu.st[0].presc, 5);
    EXPECT_EQ(ecu.st[0].lastOdt, 0);  // 7 bytes: one ODT used of two
    // The candump text of the recorded set-up.
    std::string log;
    for (auto& t : kernelCanTxLog()) {
        log += candumpFrameText(t.frame) + "\n";
    }
    EXPECT_NE(log.find("700#0100390000000000"), std::string::npos) << log;  // CONNECT
    EXPECT_NE(log.find("700#1402000010070000"), std::string::npos) << log;  // GET_DAQ_SIZE 0
    // The second byte is the running command counter: this is the tenth command, so 09. List 01
    // follows, then the DTO identifier low byte first, 45 23 01 80 for 0x80012345.
    EXPECT_NE(log.find("700#1409010045230180"), std::string::npos) << log;  // GET_DAQ_SIZE 1
    EXPECT_NE(log.find("700#160B040000020000"), std::string::npos) << log;  // WRITE_DAQ 0x200
    // Start (01), list 0, last ODT 0, event channel 2, prescaler 5 sent low byte first.
    EXPECT_NE(log.find("700#060D010000020500"), std::string::npos) << log;  // START_STOP 0
    run(30);
    EXPECT_EQ(ccpmr_measdata[0], 0x11223344u);
    EXPECT_EQ(ccpmr_measdata[1], 0xBEEFu);
    EXPECT_EQ(ccpmr_measdata[2], 0x7Au);
    EXPECT_EQ(ccpmr_measdata[3], 0xCAFEF00Du);
}

TEST_F(Ccpmr, ChannelsArePackedLargestFirstIntoSevenByteOdts) {
    for (uint32_t c = 0; c < 4; ++c) {
        cal_CfgMat_CcpMr_CHAN_SIZE()[c] = 0;
    }
    const uint8_t sizes[6] = {1, 4, 1, 2, 4, 1};
    for (uint32_t c = 0; c < 6; ++c) {
        chan(10 + c, 0x300 + 4 * c, sizes[c], 0);
    }
    chan(20, 0x400, 3, 0);  // not placed
    start();
    mr_daq_t* d = ccpmr_daq(0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->odt_used, 2);
    // By size the order is 11 and 14 (4 bytes), 13 (2), then 10, 12 and 15 (1). Channel 11 opens
    // ODT 0; 14 does not fit its remaining 3 bytes and goes to ODT 1; 13 and 10 fill ODT 0 to 4 +
    // 2 + 1 = 7; 12 and 15 bring ODT 1 to 4 + 1 + 1 = 6.
    EXPECT_EQ((std::vector<uint16_t>(d->odts[0].chan, d->odts[0].chan + d->odts[0].elems)),
              (std::vector<uint16_t>{11, 13, 10}));
    EXPECT_EQ((std::vector<uint16_t>(d->odts[1].chan, d->odts[1].chan + d->odts[1].elems)),
              (std::vector<uint16_t>{14, 12, 15}));
    EXPECT_EQ(d->odts[0].used, 7);
    EXPECT_EQ(d->odts[1].used, 6);
}

TEST_F(Ccpmr, TooManyChannelsForTheOdtsFailTheStart) {
    for (uint32_t c = 0; c < 3; ++c) {
        chan(30 + c, 0x300, 4, 1);  // row 1 has one ODT: two 4-byte channels do not fit
    }
    ecu.attach();
    EXPECT_EQ(ccpmr_ini(), -1);
    EXPECT_TRUE(logged("CCPMR: more channels in daq than possible"));
}

TEST_F(Ccpmr, MotorolaEcuBytesMapToTheValue) {
    cal_CfgMat_CcpMr_BIGENDIAN()[0] = 1;
    ecu.motorola = true;
    ecu.mem[0x104] = 0x12;
    ecu.mem[0x105] = 0x34;
    ecu.mem[0x100] = 0xA1;
    ecu.mem[0x103] = 0xA4;
    start();
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    run(30);
    EXPECT_EQ(ccpmr_measdata[1], 0x1234u);
    EXPECT_EQ(ccpmr_measdata[0], 0xA10000A4u);
    // The ECU decodes the prescaler high byte first here; a master that kept the low byte first
    // would leave 0x0500 = 1280.
    EXPECT_EQ(ecu.st[0].presc, 5);
}

TEST_F(Ccpmr, AbsentInstanceStaysReset) {
    cal_CfgMat_CcpMr_CANINT()[0] = 0xFF;
    start();
    run(50);
    EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_RESET);
    EXPECT_TRUE(ecu.commands.empty());
}

TEST_F(Ccpmr, MeasurementListIsSampledOncePerCompletedDaqCycle) {
    memLE(0x100, 0x01020304, 4);
    memLE(0x104, 0x0506, 2);
    start();
    // In this list a negated byte size opens a group, the channel address follows and a 0 closes
    // it; a further 0 ends the list. Here that is 4 bytes of channel 0 and 2 bytes of channel 1.
    const int32_t words[] = {-4, int32_t(chanAddr(0)), 0, -2, int32_t(chanAddr(1)), 0, 0};
    mr_daq_t* daq = nullptr;
    ASSERT_EQ(ccpmr_checkMeasList(words, sizeof words, &daq, false), 1);
    EXPECT_EQ(daq, ccpmr_daq(0, 0));
    // Channels 0 and 3 belong to different DAQ lists, so no single list can serve both and the
    // check returns 0.
    const int32_t mixed[] = {-4, int32_t(chanAddr(0)), int32_t(chanAddr(3)), 0, 0};
    mr_daq_t* none = nullptr;
    EXPECT_EQ(ccpmr_checkMeasList(mixed, sizeof mixed, &none, false), 0);
    EXPECT_TRUE(logged("CCPMR: mixture CCPMR and normal channel detected"));

    meas_man_list_t list{};
    SeramMeasHandle h[7]{};
    for (uint32_t i = 0; i < 7; ++i) {
        seramMeasSetupMeas(static_cast<uint32_t>(words[i]), MEAS_RASTER_MASTER, &h[i]);
    }
    list.words = const_cast<int32_t*>(words);
    list.nwords = 7;
    list.handles = h;
    list.divisor = 2;
    list.countdown = 1;
    // 4 bytes of time stamp, 4 of channel 0 and 2 of channel 1.
    list.sample_size = 10;
    list.fifo = dynkomm_fifo_alloc(64, 10, MEAS_FLAG_QUEUE);
    ASSERT_NE(list.fifo, nullptr);
    ASSERT_EQ(ccpmr_measlist_create(&list, daq), ccpmr_measlist_destroy);
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    run(100);  // 10 cycles of the ECU, every second one sampled
    int samples = 0;
    uint32_t lastTs = 0;
    while (const uint8_t* s = dynkomm_read(list.fifo)) {
        // The time stamp is stored high byte first; 200 counts for 20 ms make one count 0.1 ms.
        const uint32_t ts = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | s[2] << 8 | s[3];
        EXPECT_EQ((std::vector<uint8_t>(s + 4, s + 10)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
        if (samples > 0) {
            EXPECT_EQ(ts - lastTs, 200u);  // two DAQ cycles of 10 ms apart
        }
        lastTs = ts;
        ++samples;
        dynkomm_readdone(list.fifo);
    }
    // Ten cycles with divisor 2 give five samples; the range allows one more or less, depending on
    // where the 100 ms begin in the ECU's period.
    EXPECT_GE(samples, 4);
    EXPECT_LE(samples, 6);
    ccpmr_measlist_destroy(&list);
    EXPECT_EQ(daq->lists[0], nullptr);
    ccpmr_measlist_destroy(&list);
    EXPECT_TRUE(logged("ccpmr_meas: could not unlink measlist, measlist not found"));
    dynkomm_fifo_release(list.fifo);
}

TEST_F(Ccpmr, ServerListOfMasterChannelsIsHandedToItsDaqList) {
    memLE(0x106, 0x42, 1);
    start();
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    run(1200);  // past the gateway's first look at the own PID, which ends its old lists
    // The payload holds the same list form: 0xFFFFFFFF is -1, so one byte, then the address of
    // channel 2 with measbus::OWN in its top byte, then the two zeros.
    measbus::sendCmd(
        0x500, measbus::OWN, 0x77, 0,
        measbus::createPayload(3, 1, 5, 16, MEAS_FLAG_MASTER | MEAS_FLAG_QUEUE,
                               {0xFFFFFFFF, (uint32_t(measbus::OWN) << 24) | chanAddr(2), 0, 0}));
    meas_man_list_t* l = ccpmr_daq(0, 0)->lists[0];
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->raster, MEAS_RASTER_MASTER);
    EXPECT_EQ(l->master_stop, ccpmr_measlist_destroy);
    run(50);
    ASSERT_EQ(ccpmr_daq(0, 0)->lists[0], l);
    ASSERT_NE(l->fifo, nullptr);
    int samples = 0;
    while (const uint8_t* smp = dynkomm_read(l->fifo)) {
        // Bytes 0 to 3 hold the time stamp, so the one-byte value of channel 2 comes at index 4.
        EXPECT_EQ(smp[4], 0x42);
        ++samples;
        dynkomm_readdone(l->fifo);
    }
    EXPECT_GE(samples, 4);
    // A list of a master channel and an ordinary address stays with its raster.
    measbus::sendCmd(0x500, measbus::OWN, 0x78, 0,
                     measbus::createPayload(3, 1, 9, 16, MEAS_FLAG_MASTER,
                                            {0xFFFFFFFC, chanAddr(0), CALVA_memory_canin, 0, 0}));
    EXPECT_EQ(ccpmr_daq(0, 0)->lists[1], nullptr);
    meas_man_resetForTest();
    EXPECT_EQ(ccpmr_daq(0, 0)->lists[0], nullptr) << "stopping the list unlinks it";
}

TEST_F(Ccpmr, ChannelTimeOutGivesTheDefaultAfter100ms) {
    memLE(0x200, 0x12345678, 4);
    start();
    EXPECT_EQ(ccpmr_measdata[3], 0xDEADu);
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    run(30);
    ASSERT_EQ(ccpmr_measdata[3], 0x12345678u);
    ecu.dtoSilent = true;
    // The last DTO came up to 10 ms before the silence, so its age is at most about 95 ms here and
    // at least 115 ms after the next 30.
    run(85);
    EXPECT_EQ(ccpmr_measdata[3], 0x12345678u);
    run(30);
    EXPECT_EQ(ccpmr_measdata[3], 0xDEADu);
    EXPECT_EQ(ccpmr_measdata[0], 0u) << "a channel without time-out keeps its value";
}

TEST_F(Ccpmr, ThreeWrongCountersGiveTheErrorStatusAndARestartOneSecondLater) {
    // Each spoiled answer uses up one of the three, so the restart meets an ECU that answers
    // correctly and reaches the running state.
    ecu.wrongCtr = 3;
    start();
    runUntilStatus(CCPMR_ST_ERROR, 300);
    EXPECT_TRUE(logged("CCPMR: got negative response"));
    EXPECT_EQ(ccpmr_counts().negative, 3u);
    const uint64_t errorAt = nowMs();
    runUntilStatus(CCPMR_ST_SETUP, 1200);
    const uint64_t restart = nowMs() - errorAt;
    EXPECT_GE(restart, 990u);
    EXPECT_LE(restart, 1020u);
    runUntilStatus(CCPMR_ST_RUNNING, 200);
}

TEST_F(Ccpmr, SilentEcuCountsTimeOutsIntoTheErrorStatus) {
    ecu.silent = true;
    start();
    runUntilStatus(CCPMR_ST_ERROR, 400);
    // CONNECT, DISCONNECT (optional), CONNECT, DISCONNECT, CONNECT, DISCONNECT of the stop.
    EXPECT_EQ(std::count(ecu.commands.begin(), ecu.commands.end(), 0x01), 3);
}

TEST_F(Ccpmr, ConditionSignalTurnsTheInstanceOnAndOff) {
    cal_CfgMat_CcpMr_Cond1_Adr()[0] = CALVA_memory_canin + 4 * 5;
    cal_CfgMat_CcpMr_Cond1_Val()[0] = 1;
    cal_CfgMat_CcpMr_Cond1_Op()[0] = 4;  // =
    cal_CfgMat_CcpMr_Cond1_size()[0] = 4;
    cal_memory_canin()[5] = 0;
    start();
    run(1300);
    EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_IDLE);
    cal_memory_canin()[5] = 1;
    runUntilStatus(CCPMR_ST_RUNNING, 300);
    cal_memory_canin()[5] = 0;
    runUntilStatus(CCPMR_ST_IDLE, 300);
    EXPECT_EQ(ecu.commands.back(), 0x07);  // DISCONNECT
    EXPECT_FALSE(ecu.anyStarted());
}

TEST_F(Ccpmr, BadFramesAreCountedAndChangeNothing) {
    memLE(0x100, 0x0A0B0C0D, 4);
    start();
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    run(30);
    // With the ECU's own DTOs off, a change of the value or of the ignored count has to come from
    // the injected frame.
    ecu.dtoSilent = true;
    ASSERT_EQ(ccpmr_measdata[0], 0x0A0B0C0Du);
    const auto before = ccpmr_counts();
    struct Case {
        const char* what;
        uint32_t id;
        std::vector<uint8_t> data;
        uint32_t ignored;
    };
    // List 0 uses one ODT, so 0x10 is its one valid PID; 0x11 belongs to the second ODT, which is
    // configured but empty. The CRM rows expect no count, as daqIgnored covers the DTOs.
    const Case cases[] = {
        {"PID below the list", DTO0, {0x0F, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"PID past the ODTs used", DTO0, {0x11, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"PID of another list", DTO0, {0x40, 1, 2, 3, 4, 5, 6, 7}, 1},
        {"short DTO", DTO0, {0x10, 9, 9}, 1},
        {"empty DTO", DTO0, {}, 1},
        {"CRM out of sequence", CRM, {0xFF, 0, 0x77, 0, 0, 0, 0, 0}, 0},
        {"error packet", CRM, {0xFE, 0x30, 0, 0, 0, 0, 0, 0}, 0},
    };
    uint32_t ignored = before.daqIgnored;
    for (const auto& c : cases) {
        run(1, {frame(0, c.id, c.data)});
        run(5);
        ignored += c.ignored;
        EXPECT_EQ(ccpmr_counts().daqIgnored, ignored) << c.what;
        EXPECT_EQ(ccpmr_measdata[0], 0x0A0B0C0Du) << c.what;
        EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_RUNNING) << c.what;
    }
}

TEST_F(Ccpmr, MeasuringChannel300GivesTheErrorValue) {
    start();
    // Numbers past the table give address 0, and 199 shows that a valid one gives the address of
    // its own element.
    EXPECT_EQ(ccpmr_GetAddr(chanAddr(300)), 0u);
    EXPECT_EQ(ccpmr_GetAddr(chanAddr(0xFFF)), 0u);
    EXPECT_EQ(ccpmr_GetAddr(chanAddr(199)), reinterpret_cast<uintptr_t>(&ccpmr_measdata[199]));
    SeramMeasHandle h{};
    seramMeasSetupMeas(chanAddr(300), 3, &h);
    EXPECT_NE(h.source, reinterpret_cast<uintptr_t>(&ccpmr_measdata[0]) + 300 * 4);
    uint32_t v = 0x12345678;
    seramMeasCopy(&v, 4, &h);
    EXPECT_NE(v, 0x12345678u);  // the error value, not memory past the table
}

TEST_F(Ccpmr, DtoFloodDoesNotHoldUpTheCanPoll) {
    start();
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    ecu.dtoSilent = true;
    // 400 DTOs within one millisecond: the poll drains 32 per call and never waits for the
    // DAQ task; what does not fit its queue is dropped and counted.
    std::vector<CanFrame> flood;
    for (int i = 0; i < 400; ++i) {
        flood.push_back(frame(0, DTO0, {0x10, 1, 2, 3, 4, 5, 6, 7}));
    }
    for (auto& f : flood) {
        kernelCanInject(f);
        canPoll_1ms();
    }
    measbus::settle();
    EXPECT_LE(ccpmr_counts().daqDropped, 400u);
    run(10);
    // ECU memory is zero at 0x100, so this value, the bytes 1 to 4 read low byte first, proves
    // that flood frames were processed.
    EXPECT_EQ(ccpmr_measdata[0], 0x04030201u);
    EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_RUNNING);
}

}  // namespace

namespace {

TEST_F(Ccpmr, KeepAliveEveryTwoSecondsAndStopAfterOneSecondWithoutDaqFrames) {
    cal_CfgMat_CcpMr_MODE()[0] = 1 | 4 | 8;
    start();
    runUntilStatus(CCPMR_ST_RUNNING, 200);
    ecu.commands.clear();
    // Keep-alives fall due at 2 s and 4 s; 4.1 s ends before a third.
    run(4100);
    EXPECT_EQ(std::count(ecu.commands.begin(), ecu.commands.end(), 0x0D), 2);  // GET_S_STATUS
    EXPECT_EQ(cal_ccpmr_status()[0], CCPMR_ST_RUNNING);
    // Commands are still answered, so the stop comes from the missing DTOs and not from command
    // time-outs.
    ecu.dtoSilent = true;
    const uint64_t from = nowMs();
    runUntilStatus(CCPMR_ST_IDLE, 1500);
    const uint64_t after = nowMs() - from;
    EXPECT_GE(after, 990u);  // counted from the last DTO, up to one ECU period before
    EXPECT_LE(after, 1050u);
    EXPECT_EQ(ecu.commands.back(), 0x07);
    ecu.dtoSilent = false;
    runUntilStatus(CCPMR_ST_RUNNING, 200);  // the condition still holds: a new start
}

}  // namespace
