// Status blocks written into the files of a running logging: a file closed at a lap end or an
// outing end holds its "StateData V" block with the file's name and the lap stack, an SB-Lap
// block's lap record is written just before it, a periodic record puts a status block into the
// open file, also when the task has to finish it (the file stays open). Every file is read back
// by tools/measdump.py.
#include "frame/appl_param.h"
#include "frame/seram.h"
#include "logging/events/sb_lapstack.h"
#include "logging/events/sb_lapstack_test_seams.h"
#include "logging/events/sblk.h"
#include "logging/events/sblk_test_seams.h"
#include "logging/meas_app_raster_internal.h"
#include "tests/logging/meas_app_fixture.h"

namespace measapp {
namespace {

class StatusBlockFile : public MeasAppTest {
  protected:
    static void SetUpTestSuite() {
        MeasAppTest::SetUpTestSuite();
        MeasAppSbPeers s;
        s.sb_per_buffer_request = sb_per_buffer_request;
        s.sb_per_buffer_release = sb_per_buffer_release;
        s.sb_store_block_dyn = sb_store_block_dyn;
        s.sb_in_progress = sb_in_progress;
        meas_app_setSbPeers(s);
        MeasAppStorePeers sp{};
        meas_app_fillStorePeers(sp);
        sp.sb_create = sb_create;
        sp.sb_create_write = sb_create_write;
        MeasAppStore_setPeers(sp);
        ASSERT_EQ(sblk_task_init("r_sblk_task", 130, 12288, 0), 1);
    }
    void SetUp() override {
        MeasAppTest::SetUp();
        sblk_resetForTest();
        sb_lapstack_resetForTest();
        sb_lapstack_reset_history();
        cfg_system.fcm_pid = 0xFFFF;
        cal_OUTINGCTR_MODE() = 0;
        kernelDriveSetMounted("usb_meas:", false);  // no fragment at its insertion
    }
    void TearDown() override {
        // The lap lists drain only on the lap rasters, which the base fixture does not play.
        if (meas[0].config != nullptr) {
            meas_app_stopreq = 1;
            meas_app_destroyreq = 1;
            for (int i = 0; i < 5000 && meas_app_destroyreq == 1; ++i) {
                run(1);
            }
        }
        MeasAppTest::TearDown();
    }
    // n milliseconds with the lap rasters and the status-block task's wake-ups of the unit.
    static void run(int n) {
        for (int i = 0; i < n; ++i) {
            tick();
            const uint32_t ms = time_getTimestamp() / 10;
            if (ms % 100 == 33) {
                gw_raster(MEAS_RASTER_LAP);
                gw_raster(MEAS_RASTER_SBLAP);
                meas_app_saveblock(MEAS_RASTER_LAP);
                meas_app_saveblock(MEAS_RASTER_SBLAP);
                meas_app_timeout_close(MEAS_RASTER_LAP);
                meas_app_timeout_close(MEAS_RASTER_SBLAP);
            }
            if (ms % 5 == 0) {
                sblk_task_trigger_fast();
            }
            if (ms % 1000 == 0) {
                sblk_task_trigger_slow();
            }
        }
        measbus::settle();
    }
    // A lap event of the lap-trigger master: the counters move, the lap rasters copy their
    // channels with the lap's time stamp and the status-block task learns of the lap.
    static void lapEvent(uint16_t lap, uint16_t outing, uint16_t ended, uint32_t lapTime) {
        const uint32_t ts = time_getTimestamp();
        LapOutFra_setLapOutCnt(lap, outing, ts);
        meas_man_copy(MEAS_RASTER_LAP, ts);
        meas_man_copy(MEAS_RASTER_SBLAP, ts);
        sblk_task_laptrigger(lap, outing, ts, lapTime);
        sb_lapstack_add_entry(ended, lapTime, 2.5f);
    }
    // A DATA block on 10 ms (cell 0) and an SB-Lap block (cell 1), started.
    static void startLogging() {
        writeCfg("m01.xml",
                 config(2, 0, block(0, "R10ms", {CELL0}, 4) + block(1, "RLAP_SB", {CELL0 + 4}, 4)));
        allowStart();
        meas_app_reinitreq = 1;
        run(300);
    }
    // Stops logging with the lap rasters running and waits until the files are written.
    static void stop() {
        meas_app_stopreq = 1;
        for (int i = 0; i < 5000 && (meas_app_stopreq == 1 || meas_app_blkstopreq == 1); ++i) {
            run(1);
        }
        for (int i = 0; i < 5000 && !meas_app_PreTrigIsOfflineDataFlushed(); ++i) {
            run(1);
        }
        run(3500);
    }
    static size_t statusBlocksIn(const std::string& dump) {
        size_t n = 0;
        for (size_t at = dump.find("status block created"); at != std::string::npos;
             at = dump.find("status block created", at + 1)) {
            ++n;
        }
        return n;
    }
    static std::string dumpOf(const std::string& name) {
        return measdump(driveFolder("meas:") + "/" + name);
    }
};

TEST_F(StatusBlockFile, LapAndOutingEndsCloseFilesWithTheirStatusBlock) {
    startLogging();
    ASSERT_EQ(meas_app_running.load(), 1);
    EXPECT_EQ(meas_app_get_sbblkcnt(0), 1u);
    for (uint32_t v = 1; v <= 100; ++v) {
        setCell(CELL0, v, 4);
        setCell(CELL0 + 4, 0x5000 + v, 4);
        run(10);
    }
    lapEvent(2, 1, 1, 123456);
    run(1500);
    for (uint32_t v = 101; v <= 200; ++v) {
        setCell(CELL0, v, 4);
        run(10);
    }
    lapEvent(1, 2, 2, 6000);  // the outing ends
    run(1500);
    stop();
    EXPECT_TRUE(logged("sb_create('A'): LT-TS"));
    EXPECT_TRUE(logged("sb_create_check('A'):0 - done"));
    const auto files = driveFiles("meas:");
    ASSERT_EQ(files.size(), 3u);
    // Lap 1 of outing 1: its status block, the lap written, and the SB-Lap record before it.
    const std::string lap1 = dumpOf(files[0]);
    EXPECT_NE(lap1.find("status block created"), std::string::npos) << lap1;
    EXPECT_NE(lap1.find("file '" + files[0] + "'"), std::string::npos) << lap1;
    EXPECT_NE(lap1.find("lap 1 20:34.56 fuel 2.50"), std::string::npos) << lap1;
    EXPECT_NE(lap1.find("epk '" + std::string(seramGetEPKPtr()) + "'"), std::string::npos);
    std::vector<StoredRecord> sbRecords;
    for (const auto& r : fileRecords(driveFolder("meas:") + "/" + files[0])) {
        if (r.block == 2) {
            sbRecords.push_back(r);
        }
    }
    ASSERT_EQ(sbRecords.size(), 1u);
    // The record of the lap's time stamp, with the value the channel had then.
    ASSERT_EQ(sbRecords[0].bytes.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(sbRecords[0].bytes.begin() + 4, sbRecords[0].bytes.end()),
              (std::vector<uint8_t>{0, 0, 0x50, 0x64}));
    // The outing's end closes lap 2 with its status block too; the new outing starts a new stack.
    const std::string lap2 = dumpOf(files[1]);
    EXPECT_NE(lap2.find("status block created"), std::string::npos) << lap2;
    EXPECT_NE(lap2.find("lap 2 1:00.00"), std::string::npos) << lap2;
    EXPECT_NE(lap2.find("file '" + files[1] + "'"), std::string::npos) << lap2;
    // The last file closed by the stop also ends with its status block.
    const std::string last = dumpOf(files.back());
    EXPECT_NE(last.find("status block created"), std::string::npos) << last;
}

TEST_F(StatusBlockFile, PeriodicRecordPutsAStatusBlockIntoTheOpenFile) {
    startLogging();
    ASSERT_EQ(meas_app_running.load(), 1);
    run(500);
    setCell(CELL0 + 4, 0xABCD, 4);
    meas_man_copy(MEAS_RASTER_SBLAP, 0);  // the periodic status-block raster
    run(200);
    EXPECT_NE(sb_static_status_get() & SB_STATIC_WRITTEN, 0u);
    EXPECT_EQ(sb_dyn_status_get(0), 0u);
    run(500);
    stop();
    const auto files = driveFiles("meas:");
    ASSERT_EQ(files.size(), 1u);
    const std::string dump = dumpOf(files[0]);
    // One periodic block while the file was open, one at its close.
    EXPECT_EQ(statusBlocksIn(dump), 2u) << dump;
}

// A periodic status block whose own check finds the check lock busy is finished by the task's
// next check, which writes it into the file and leaves the file open: the records that follow
// still go into it.
TEST_F(StatusBlockFile, PeriodicBlockFinishedByTheTaskLeavesTheFileOpen) {
    startLogging();
    ASSERT_EQ(meas_app_running.load(), 1);
    for (uint32_t v = 1; v <= 50; ++v) {
        setCell(CELL0, v, 4);
        run(10);
    }
    {
        std::lock_guard<std::mutex> busy(sblk_checkLockForTest());
        meas_man_copy(MEAS_RASTER_SBLAP, 0);
        for (int i = 0; i < 200 && sb_dyn_status_get(0) == 0; ++i) {
            tick();  // the raster task drains the periodic record and asks for the block
            if (time_getTimestamp() / 10 % 100 == 33) {
                gw_raster(MEAS_RASTER_SBLAP);
                meas_app_saveblock(MEAS_RASTER_SBLAP);
            }
        }
        ASSERT_EQ(sb_dyn_status_get(0), SB_DYN_PERIOD);
    }
    run(1100);  // the task's slow check finishes it
    EXPECT_EQ(sb_dyn_status_get(0), 0u);
    for (uint32_t v = 51; v <= 100; ++v) {
        setCell(CELL0, v, 4);
        run(10);
    }
    stop();
    const auto files = driveFiles("meas:");
    ASSERT_EQ(files.size(), 1u);
    std::vector<uint32_t> values;
    for (const auto& r : fileRecords(driveFolder("meas:") + "/" + files[0])) {
        if (r.block == 1) {
            values.push_back(r.bytes[7]);
        }
    }
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100u);  // logged after the periodic block, in the same file
    const std::string dump = dumpOf(files[0]);
    EXPECT_EQ(statusBlocksIn(dump), 2u) << dump;
}

}  // namespace
}  // namespace measapp
