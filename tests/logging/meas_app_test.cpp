// The logging life cycle on virtual time with the real gateway and FIFOs: create, start, samples
// into the file store, stop with draining blocks, destroy, restart on a backward time stamp,
// start replies, conditions and the diagnostic prints.
#include <chrono>
#include <string>

#include "logging/meas_app_raster_internal.h"
#include "logging/meas_app_rctrl.h"
#include "tests/logging/meas_app_fixture.h"

namespace measapp {
namespace {

std::string captured;
void captureSink(void*, const char* text, size_t n) {
    captured.append(text, n);
}
std::string printed(void (*fn)()) {
    captured.clear();
    printSinkSet(captureSink, nullptr);
    fn();
    printSinkSet(nullptr, nullptr);
    return captured;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t o) {
    return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) |
           b[o + 3];
}

// Two blocks of the own process: two 4-byte cells at 10 ms, one 2-byte cell at 1 ms.
std::string twoBlocks() {
    return config(2, 0,
                  block(0, "R10ms", {CELL0, CELL0 + 4}, 4) + block(1, "R1ms", {CELL0 + 8}, 2));
}

TEST_F(MeasAppTest, CreateStartsOnlyOnceCountersAndTimeAreValidThenStoresWhatWasFed) {
    writeCfg("m01.xml", twoBlocks());
    meas_app_reinitreq = 1;
    tick(5);
    EXPECT_TRUE(logged("New measurement initialized"));
    ASSERT_NE(meas[0].config, nullptr);
    EXPECT_EQ(meas[0].data_blocks, 2);
    EXPECT_EQ(meas[1].config, nullptr);
    // Neither synchronised time nor valid counters: held back.
    tick(50);
    EXPECT_EQ(meas_app_startreq, 1);
    EXPECT_FALSE(logged("Start new measurement"));
    fpgaKnobTsynSync({3, false});
    tick(20);
    EXPECT_FALSE(logged("Start new measurement"));
    LapOutFra_initLapOutCnt(1, 1);
    tick(1);
    EXPECT_TRUE(logged("Start new measurement"));
    EXPECT_EQ(meas_app_running, 1);
    EXPECT_EQ(meas[0].start_cnt, 2u);
    // The lists come up and the blocks get their speed once both have answered.
    for (int i = 0; i < 200 && meas[0].reply_cnt < 2; ++i) {
        tick();
    }
    ASSERT_EQ(meas[0].reply_cnt, 2u);
    EXPECT_EQ(meas[0].reply_errcnt, 0u);
    EXPECT_NE(ledBits & MEAS_LED_ALL_REPLIED, 0u);
    for (int v = 1; v <= 300; ++v) {
        setCell(CELL0, 1000 + v, 4);
        setCell(CELL0 + 4, 2000 + v, 4);
        setCell(CELL0 + 8, v & 0xFFFF, 2);
        tick();
    }
    const auto recs = stopAndRead();
    std::vector<uint32_t> slow, fast;
    for (const auto& r : recs) {
        if (r.block == 1) {
            ASSERT_EQ(r.bytes.size(), 12u);
            // The values of one record are those of one moment.
            EXPECT_EQ(be32(r.bytes, 8) - be32(r.bytes, 4), 1000u);
            slow.push_back(be32(r.bytes, 4));
        } else {
            ASSERT_EQ(r.block, 2);
            ASSERT_EQ(r.bytes.size(), 6u);
            fast.push_back((uint32_t{r.bytes[4]} << 8) | r.bytes[5]);
        }
    }
    ASSERT_GT(slow.size(), 20u);
    ASSERT_GT(fast.size(), 200u);
    // Every 1 ms sample in order without gaps, every 10 ms sample ten apart.
    for (size_t k = 1; k < fast.size(); ++k) {
        // After the last value fed the cell keeps it.
        EXPECT_TRUE(fast[k] == fast[k - 1] + 1 || (fast[k] == 300 && fast[k - 1] == 300)) << k;
    }
    for (size_t k = 1; k < slow.size(); ++k) {
        EXPECT_TRUE(slow[k] == slow[k - 1] + 10 || (slow[k] == 1300 && slow[k - 1] >= 1290)) << k;
    }
    EXPECT_EQ(meas[0].samples, recs.size());
    EXPECT_EQ(driveFiles("meas:").size(), 1u);
    EXPECT_TRUE(logged("meas_app_saveblock(): starting measurement m01 with timestamp"));
}

TEST_F(MeasAppTest, StopWaitsForTheFifosToDrainThenDestroyWaitsForTheStatusBlock) {
    // Records held back for 200 ms: the stop finds them in the FIFOs.
    cal_DATADELAY() = 200;
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    for (int i = 0; i < 300 && meas[0].reply_cnt < 2; ++i) {
        tick();
    }
    for (int v = 1; v <= 500; ++v) {
        setCell(CELL0 + 8, v, 2);
        tick();
    }
    const uint32_t before = meas[0].samples;
    meas_app_stopreq = 1;
    tick();
    EXPECT_EQ(meas_app_blkstopreq, 1);
    EXPECT_EQ(meas_app_running, 0);
    EXPECT_NE(ledBits & MEAS_LED_LISTS_STARTED, 0u);
    int drained = 0;
    while (meas_app_blkstopreq == 1 && drained < 1000) {
        tick();
        ++drained;
    }
    EXPECT_EQ(meas_app_blkstopreq, 0);
    // The held-back records are stored, not lost: about 200 ms of the fast block.
    EXPECT_GT(drained, 150);
    EXPECT_GT(meas[0].samples, before + 150);
    EXPECT_EQ(ledBits & MEAS_LED_LISTS_STARTED, 0u);
    EXPECT_FALSE(meas_app_anyListBlocks(true));
    // The last fast sample fed is the last one stored.
    uint32_t last = 0;
    for (const auto& r : stopAndRead()) {
        if (r.block == 2) {
            last = (uint32_t{r.bytes[4]} << 8) | r.bytes[5];
        }
    }
    EXPECT_EQ(last, 500u);
    // Destroy waits while a status block is being collected.
    const uint32_t logger = meas[0].store.eventLogger;
    EXPECT_NE(logger, 0u);
    peerLog.sbBusy = true;
    meas_app_destroyreq = 1;
    tick(20);
    EXPECT_NE(meas[0].config, nullptr);
    EXPECT_TRUE(peerLog.loggersDeleted.empty());
    peerLog.sbBusy = false;
    // Deleting the pipeline waits for its writers (the USB writer may still settle its drive).
    // They work in the host's time, not the unit's: on a busy host the ticks run out long before
    // the writers, so the bound is the host's time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (meas_app_destroyreq == 1 && std::chrono::steady_clock::now() < until) {
        tick();
    }
    EXPECT_EQ(meas[0].config, nullptr);
    EXPECT_EQ(meas_app_destroyreq, 0);
    ASSERT_EQ(peerLog.loggersDeleted.size(), 1u);
    EXPECT_EQ(peerLog.loggersDeleted[0], logger);
}

// A stop that finds every block offline completes at once, without a drain; the file it ends
// takes its fragment number with it, so that the next session writes a file of its own.
TEST_F(MeasAppTest, StopWithEveryBlockOfflineAdvancesTheFragmentForTheNextSession) {
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    for (int i = 0; i < 300 && meas[0].reply_cnt < 2; ++i) {
        tick();
    }
    for (int i = 0; i < 3000 && meas[0].store.fileWritten == 0; ++i) {
        tick();
    }
    ASSERT_EQ(meas[0].store.fileWritten, 1);
    LapOutFraState s{};
    LapOutFra_getState(&s);
    const uint16_t fragment = s.fragment;
    for (uint32_t k = 0; k < meas[0].config->num_blocks; ++k) {
        meas_app_gw_cbStart(GW_OFFLINE, nullptr, &meas[0].blocks[k]);
    }
    meas_app_stopreq = 1;
    tick();
    EXPECT_EQ(meas_app_running, 0);
    EXPECT_EQ(meas_app_blkstopreq, 0);
    EXPECT_FALSE(meas_app_anyListBlocks(true));
    LapOutFra_getState(&s);
    EXPECT_EQ(s.fragment, fragment + 1);

    tick(3500);  // the ended file is closed
    const auto first = driveFiles("meas:");
    ASSERT_EQ(first.size(), 1u);
    const size_t kept = fileRecords(driveFolder("meas:") + "/" + first[0]).size();
    EXPECT_GT(kept, 0u);
    meas_app_startreq = 1;
    tick(1500);
    ASSERT_EQ(meas_app_running, 1);
    stopAndRead();
    const auto files = driveFiles("meas:");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], first[0]);
    EXPECT_EQ(fileRecords(driveFolder("meas:") + "/" + first[0]).size(), kept);
    EXPECT_FALSE(logged("holds data already"));  // a name of its own, not the guard's
}

TEST_F(MeasAppTest, BackwardTimeStampRestartsLogging) {
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    ASSERT_EQ(meas_app_running, 1);
    fpgaKnobTsynOffset(-static_cast<int64_t>(time_getTimestamp() / 2));
    tick(1);
    EXPECT_TRUE(logged("meas_app_main(): timestamp reset detected: restarting measurement"));
    int n = 0;
    while (loggedCount("New measurement started") < 2 && n < 2000) {
        tick();
        ++n;
    }
    fpgaKnobTsynOffset(0);
    EXPECT_TRUE(logged("Stopping measurement"));
    EXPECT_EQ(loggedCount("New measurement started"), 2);
    EXPECT_EQ(meas_app_running, 1);
}

TEST_F(MeasAppTest, LapTriggerCountersRestartLoggingUnlessARemoteStopHoldsIt) {
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    ASSERT_EQ(meas_app_running, 1);
    meas_app_laptrigger_update(5, 2);
    for (int i = 0; i < 2000 && loggedCount("New measurement started") < 2; ++i) {
        tick();
    }
    EXPECT_EQ(loggedCount("New measurement started"), 2);
    LapOutFraState s{};
    LapOutFra_getState(&s);
    EXPECT_EQ(s.lap, 5);
    EXPECT_EQ(s.outing, 2);
    // Stopped by a remote stop: the counters are applied, logging stays stopped.
    meas_app_stopreq = 1;
    tick(500);
    ASSERT_EQ(meas_app_running, 0);
    meas_app_remotestop_active = 1;
    meas_app_laptrigger_update(7, 3);
    tick(500);
    EXPECT_EQ(meas_app_running, 0);
    LapOutFra_getState(&s);
    EXPECT_EQ(s.lap, 7);
    EXPECT_EQ(s.outing, 3);
    meas_app_remotestop_active = 0;
}

TEST_F(MeasAppTest, StartRepliesAreCountedAndAnOfflineBlockHealsOnALaterPositiveReply) {
    writeCfg("m01.xml", twoBlocks());
    meas_app_reinitreq = 1;
    tick(2);
    ASSERT_NE(meas[0].config, nullptr);
    meas_app_meas_t& m = meas[0];
    meas_app_block_t* b = &m.blocks[0];
    m.start_cnt = 2;
    b->state = MEAS_ST_LIST;
    meas_app_gw_cbStart(GW_OFFLINE, nullptr, b);
    EXPECT_EQ(m.reply_errcnt, 1u);
    EXPECT_NE(b->state & MEAS_ST_OFFLINE, 0);
    EXPECT_EQ(printed(meas_app_print_errorPIDS), "no error found ! \n");  // not listed yet
    meas_app_add2pidlist(b, b->pid);
    EXPECT_NE(printed(meas_app_print_errorPIDS).find("rate 10ms is offline!"), std::string::npos);
    meas_app_gw_cbStart(GW_OFFLINE, nullptr, b);
    EXPECT_EQ(m.reply_errcnt, 1u);  // still one block in error
    meas_app_gw_cbStart(GW_NO_ERROR, nullptr, b);
    EXPECT_EQ(m.reply_errcnt, 0u);
    EXPECT_EQ(m.reply_cnt, 1u);
    EXPECT_NE(b->state & MEAS_ST_STARTED, 0);
    EXPECT_EQ(meas_app_measlist[3], b);
    meas_app_gw_cbStart(GW_NO_ERROR, nullptr, b);
    EXPECT_EQ(m.reply_cnt, 1u);
    EXPECT_EQ(printed(meas_app_print_errorPIDS), "no error found ! \n");
    // An error after the positive reply withdraws it.
    meas_app_gw_cbStart(GW_DENIED, nullptr, b);
    EXPECT_EQ(m.reply_cnt, 0u);
    EXPECT_EQ(m.reply_errcnt, 1u);
    EXPECT_NE(b->state & MEAS_ST_ERROR, 0);
    if (!gw_pid_offline(OWN)) {
        EXPECT_TRUE(logged("meas_app_gw_cbStart error DENIED for m01, BLK #0, PID 0x2C"));
    }
    meas_app_gw_cbStart(GW_NO_ERROR, nullptr, nullptr);
    EXPECT_TRUE(logged("meas_app_gw_cbStart: zero pointer for container!"));
    meas_app_pidlist_delete(0);
}

TEST_F(MeasAppTest, ConfigurationsThatYieldNoSlot) {
    struct Case {
        const char* what;
        std::string xml;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"only lap blocks", config(1, 0, block(0, "RLAP", {CELL0}, 4)),
         "measurement contains only metadata(statusblock, lap), config ignored (M01)"},
        // 200 sub-samples of six 4-byte channels: 4804 bytes, more than a frame or the drain
        // buffer holds.
        {"record above 4096 bytes",
         config(1, 0,
                block(0, "R5us", {CELL0, CELL0 + 4, CELL0 + 8, CELL0 + 12, CELL0 + 16, CELL0 + 20},
                      4)),
         "record too large"},
    };
    for (const auto& c : cases) {
        writeCfg("m01.xml", c.xml);
        meas_app_reinitreq = 1;
        tick(2);
        EXPECT_EQ(meas[0].config, nullptr) << c.what;
        EXPECT_EQ(meas[0].blocks, nullptr) << c.what;
        EXPECT_TRUE(logged(c.log)) << c.what;
    }
}

TEST_F(MeasAppTest, IllegalPidIsIgnoredAndNeverStarted) {
    writeCfg("m01.xml",
             config(2, 0,
                    block(0, "R10ms", {CELL0}, 4) +
                        "<Block name=\"Z\" idx=\"1\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" "
                        "Raster=\"R10ms\"><CopySeq align=\"4\" size=\"4\" num=\"1\" idx=\"0\">"
                        "<adr adr=\"00041910\" idx=\"0\"/></CopySeq></Block>"));
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    ASSERT_NE(meas[0].config, nullptr);
    EXPECT_TRUE(logged("meas_app_blockinit(): found illegal pid: 0, block ignored"));
    EXPECT_EQ(meas[0].start_cnt, 1u);
    EXPECT_EQ(meas[0].reply_cnt, 1u);
}

TEST_F(MeasAppTest, ConditionsPauseAndResumeDataBlocksAndALostSourceCountsAsTrueAfterTwoSeconds) {
    // Condition 0 (a 1-byte cell) is the global start condition; condition 1 filters at 5 ms.
    const std::string conds = "<Condition adr=\"" + adr(CELL0 + 16) +
                              "\" idx=\"0\" size=\"1\" pretrigger=\"0\"/>"
                              "<Condition adr=\"" +
                              adr(CELL0 + 20) + "\" idx=\"1\" size=\"1\" pretrigger=\"0\"/>";
    writeCfg("m01.xml",
             config(1, 2, block(0, "R10ms", {CELL0}, 4) + conds, "<GlobStartCond idx=\"0\"/>"));
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    ASSERT_NE(meas[0].config, nullptr);
    EXPECT_EQ(meas[0].blocks[1].kind, MEAS_BLK_COND);
    EXPECT_EQ(meas[0].blocks[1].cfg->raster, 3u);
    EXPECT_EQ(meas[0].blocks[2].kind, MEAS_BLK_FIFOCOND);
    EXPECT_EQ(meas[0].blocks[2].cfg->raster, 2u);
    EXPECT_EQ(meas_app_getMeasStopped(0), 1);
    EXPECT_EQ(meas_app_condlist[0], &meas[0].blocks[1]);
    tick(200);
    EXPECT_EQ(meas[0].samples, 0u);
    EXPECT_EQ(ledBits & MEAS_LED_STOPPED_BY_COND, 0u);
    setCell(CELL0 + 16, 1, 1);
    tick(300);
    EXPECT_EQ(meas_app_getMeasStopped(0), 0);
    EXPECT_NE(ledBits & MEAS_LED_STOPPED_BY_COND, 0u);
    const size_t running = meas[0].samples;
    EXPECT_GT(running, 15u);
    setCell(CELL0 + 16, 0, 1);
    tick(100);
    EXPECT_EQ(meas_app_getMeasStopped(0), 1);
    const size_t paused = meas[0].samples;
    tick(300);
    EXPECT_LE(meas[0].samples, paused + 3);  // only what was held in the FIFO
    // The source is lost: 200 evaluations (2 s) of errors, then it counts as true.
    meas_app_block_t* c = &meas[0].blocks[1];
    gw_kill_list(c->list_handle);
    c->list_handle = 0;
    meas_app_gw_cbData(GW_NO_DATA, nullptr, c);
    tick(1900);
    EXPECT_EQ(meas_app_getMeasStopped(0), 1);
    tick(200);
    EXPECT_EQ(meas_app_getMeasStopped(0), 0);
}

TEST_F(MeasAppTest, ConditionSamplesOfOddSizeOrFromTheFutureAreIgnored) {
    writeCfg("m01.xml", config(1, 1,
                               block(0, "R10ms", {CELL0}, 4) + "<Condition adr=\"" +
                                   adr(CELL0 + 16) + "\" idx=\"0\" size=\"1\" pretrigger=\"0\"/>",
                               "<GlobStartCond idx=\"0\"/>"));
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    meas_app_block_t* c = &meas[0].blocks[1];
    ASSERT_NE(c->cond_buffer, nullptr);
    const uint32_t future = time_getTimestamp() + 5000;
    const uint8_t s[5] = {static_cast<uint8_t>(future >> 24), static_cast<uint8_t>(future >> 16),
                          static_cast<uint8_t>(future >> 8), static_cast<uint8_t>(future), 1};
    // Taken by the callback, refused by the evaluation.
    c->state |= MEAS_ST_STARTED | MEAS_ST_COUNTED;
    meas_app_gw_cbData(GW_NO_ERROR, const_cast<uint8_t*>(s), c);
    EXPECT_EQ(c->cond_state, 1);
    meas_app_check_measconditions();
    EXPECT_TRUE(logged("Illegal condition timestamp! m01, BLK #1"));
    EXPECT_EQ(meas[0].cond_values, 0u);
    // A 3-byte first item gives no value at all.
    const uint32_t now = time_getTimestamp();
    const uint8_t t[5] = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                          static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now), 1};
    c->cfg->item_size[0] = 3;
    meas_app_gw_cbData(GW_NO_ERROR, const_cast<uint8_t*>(t), c);
    meas_app_check_measconditions();
    EXPECT_EQ(meas[0].cond_values, 0u);
    c->cfg->item_size[0] = 1;
    meas_app_gw_cbData(GW_NO_ERROR, const_cast<uint8_t*>(t), c);
    meas_app_check_measconditions();
    EXPECT_EQ(meas[0].cond_values, 1u);
}

TEST_F(MeasAppTest, FastStopDropsEverySampleAfterwards) {
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    tick(200);
    ASSERT_GT(meas[0].samples, 0u);
    meas_app_faststopreq = 1;
    tick(2);
    EXPECT_EQ(powerdown, 1);
    EXPECT_EQ(meas_app_faststopreq, 0);
    const uint32_t after = meas[0].samples;
    tick(100);
    EXPECT_EQ(meas[0].samples, after);
    // The file is closed at once and decodes whole.
    for (int i = 0; i < 3000 && !meas_app_PreTrigIsOfflineDataFlushed(); ++i) {
        tick();
    }
    const auto files = driveFiles("meas:");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(fileRecords(driveFolder("meas:") + "/" + files[0]).empty());
}

TEST_F(MeasAppTest, StatePrintNamesEveryRequestAndSlot) {
    writeCfg("m01.xml", twoBlocks());
    allowStart();
    meas_app_reinitreq = 1;
    tick(100);
    const std::string s = printed(meas_app_print_measstate);
    EXPECT_NE(s.find("meas_app_startreq          = 0 \n"), std::string::npos) << s;
    EXPECT_NE(s.find("meas_app_running           = 1 \n"), std::string::npos) << s;
    EXPECT_NE(s.find("meas_app_lapstate_ok       = 1 \n"), std::string::npos) << s;
    EXPECT_NE(s.find("remotectrl_remotestart_lock = 0 \n\n"), std::string::npos) << s;
    EXPECT_NE(s.find("MEASURE TELE not found \n\n"), std::string::npos) << s;
    EXPECT_NE(s.find("MEASURE FDE not found \n\n"), std::string::npos) << s;
    EXPECT_NE(s.find("ENGINE blks:0 w/ cond blks:0, CHASSIS blks :2 w/ cond blks: 0\n\n"),
              std::string::npos)
        << s;
}

TEST(MeasAppRasters, NamesOfRasters) {
    char b[16];
    const std::vector<std::pair<uint32_t, const char*>> cases = {
        {0, "1ms"},     {9, "1s"},   {10, "Sync"}, {11, "Lap"},
        {12, "SB-Lap"}, {19, "Off"}, {13, "R:0xD"}};
    for (const auto& [r, name] : cases) {
        EXPECT_STREQ(convraster2ascii(r, b), name);
    }
}

}  // namespace
}  // namespace measapp
