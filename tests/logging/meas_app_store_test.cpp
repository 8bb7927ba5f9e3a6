// The file store over the real pipeline on "meas:": records of two blocks across lap changes
// land in files named from the counters, late records stay in the file they belong to, a
// lap-ended file carries its end time stamp and a fragment none, a forgotten file is closed 3 s
// after its end, files close in the order they were opened; single-record frames; the
// directory-flag clean-up. Files are checked with tools/measdump.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "compute/lapoutfra.h"
#include "frame/nvram_dbs.h"
#include "logging/cfg_system.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/meas_frame.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/kernel/drive_fs.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/frame/syslog_capture.h"
#include "tests/logging/store_files.h"

namespace {

constexpr const char* kFnx = "<fnx>two blocks</fnx>";
const MeasAppStore_Descr kDescr[2] = {{1, 8}, {2, 6}};

MeasAppStore_Slot g_slot;
std::vector<MeasAppStore_Block*> g_lists[MEASAPPSTORE_LIST_COUNT];
// The status block module: without one a file closes at once.
bool g_sbModule = false;
std::vector<MeasAppStore_SbFileRecord> g_sbRecords;
std::vector<uint32_t> g_sbTypes;

std::string measdump(const std::string& unitPath, const std::string& args = "") {
    return runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " +
                            driveResolve(unitPath.c_str()) + " " + args + " 2>&1");
}

// Position of the first log text containing text, or -1.
int logIndex(const std::vector<std::string>& texts, const std::string& text) {
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// One line of "measdump.py --records" for block 1 (u32 value) or block 2 (u16 value).
std::string rec(int blk, uint32_t ts, uint32_t v) {
    char b[64];
    if (blk == 1) {
        snprintf(b, sizeof b, "1 %u %08x%08x\n", ts, ts, v);
    } else {
        snprintf(b, sizeof b, "2 %u %08x%04x\n", ts, ts, v & 0xFFFF);
    }
    return b;
}

class FileStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The pipeline keeps a clock of its own: the tests move the measurement time ahead, which
        // must not make the writers look stalled.
        measure::store::storeTimestamp = [] { return static_cast<uint32_t>(tickGet() * 10); };
        testUnitRoot();
        SyslogCapture::startService();
        nvram_dbs_deinit();
        ASSERT_EQ(nvram_dbs_init(), 1);
        ASSERT_EQ(LapOutFra_init(), 0);
        MeasAppStorePeers p{};
        p.meas_app_get_flags = [] { return 0u; };
        p.slotOf = [](int index) { return index == 0 ? &g_slot : nullptr; };
        p.forEachListBlock = [](int list, void (*fn)(MeasAppStore_Block*, void*), void* ctx) {
            for (MeasAppStore_Block* b : g_lists[list]) {
                fn(b, ctx);
            }
        };
        p.sb_create = [](const MeasAppStore_SbFileRecord* r, uint32_t type, uint32_t) {
            if (!g_sbModule) {
                return 3;
            }
            g_sbRecords.push_back(*r);
            g_sbTypes.push_back(type);
            return 0;
        };
        MeasAppStore_setPeers(p);
    }

    void SetUp() override {
        resetLog();
        measure::store::virtualFiles.reset();
        ASSERT_EQ(MeasAppStore_init(), 0);
        for (const char* d : {"meas", "meas2"}) {
            std::filesystem::remove_all(testUnitRoot() + "/" + d);
            mkdir((testUnitRoot() + "/" + d).c_str(), 0777);
        }
        strcpy(cfg_meas[0].target_drive, "meas:");
        strcpy(cfg_meas[0].copy_drive, "");
        LapOutFra_initLapOutCnt(1, 1);
        LapOutFra_setLapOutCnt(1, 1, 0);
        g_sbModule = false;
        g_sbRecords.clear();
        g_sbTypes.clear();
        g_slot = MeasAppStore_Slot{};
        g_slot.index = 0;
        g_slot.pipeline = meas_app_PreTrigInit(0, 0.0f);
        ASSERT_NE(g_slot.pipeline, MEAS_PRETRIG_NONE);
        g_slot.fnx = kFnx;
        g_slot.fnxLength = static_cast<uint32_t>(strlen(kFnx));
        g_slot.numBlocks = 2;
        g_slot.descr = kDescr;
        g_slot.descrCount = 2;
        for (int i = 0; i < 2; i++) {
            MeasAppStore_Block& b = blocks_[i];
            b = MeasAppStore_Block{};
            b.slot = &g_slot;
            b.isData = 1;
            b.blkId = kDescr[i].blkId;
            b.blkNum = static_cast<uint16_t>(i + 1);
            b.recSize = kDescr[i].recSize;
            ASSERT_EQ(MeasAppStore_initData(&b, 64, 4096, b.recSize, 1, 0, 0, 0), 0);
        }
    }

    void TearDown() override {
        meas_app_PreTrigDelete(g_slot.pipeline);
        for (MeasAppStore_Block& b : blocks_) {
            b.file = nullptr;
            uint8_t* buf = nullptr;
            uint32_t len = 0;
            MeasFrame_get(b.frame, 0, &buf, &len, nullptr, nullptr);
            free(buf);
            MeasAppStore_deinitData(&b);
        }
        for (auto& l : g_lists) {
            l.clear();
        }
        measure::store::virtualFiles.reset();
    }

    // One record of block i (0 or 1) with time stamp t and value v.
    void store(int i, uint32_t t, uint32_t v) {
        uint8_t rec[8];
        bus_put32(rec, t);
        if (i == 0) {
            bus_put32(rec + 4, v);
        } else {
            bus_put16(rec + 4, static_cast<uint16_t>(v));
        }
        blocks_[i].lastTs = t;
        meas_app_store_block(&blocks_[i], rec);
    }

    static std::vector<std::string> queueNames() {
        std::vector<std::string> names;
        MeasAppStore_forEachFile(
            [](const MeasAppStore_FileInfo_s* f, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(f->name);
            },
            &names);
        return names;
    }

    static void waitWritten() {
        ASSERT_TRUE(storeWaitFor([] { return meas_app_PreTrigIsOfflineDataFlushed(); }));
        taskDelay(100);
    }

    MeasAppStore_Block blocks_[2];
};

TEST_F(FileStore, LapChangesSplitTheRecordsOfTwoBlocks) {
    for (uint32_t t = 1000; t < 5000; t += 100) {
        store(0, t, t / 100);
        store(1, t + 10, t / 100);
    }
    const std::vector<std::string> q1 = queueNames();
    ASSERT_EQ(q1.size(), 1u);
    EXPECT_EQ(q1[0].substr(0, 5), "A0101");  // outing 1, lap 1
    LapOutFra_setLapOutCnt(2, 1, 5000);
    store(0, 4950, 1);  // sampled before the lap: still the first file
    store(0, 5100, 2);  // block 1 moves on
    store(1, 4990, 3);  // late record of block 2: first file
    store(1, 5110, 4);  // block 2 leaves the first file, which closes
    const std::vector<std::string> q2 = queueNames();
    ASSERT_EQ(q2.size(), 1u);
    EXPECT_EQ(q2[0].substr(0, 5), "A0102");
    blocks_[0].slot->forcedFragmentReq = 1;
    LapOutFra_setFragmentTrig(6000);
    store(0, 6100, 5);
    store(1, 6110, 6);
    waitWritten();
    EXPECT_EQ(g_slot.fileWritten, 1);

    const std::string first = "meas:/" + q1[0];
    const std::string second = "meas:/" + q2[0];
    const std::string dump = measdump(first);
    EXPECT_NE(dump.find("lap 1 outing 1 fragment 1 blocks 2 index 0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("block 1: record size 8"), std::string::npos) << dump;
    EXPECT_NE(dump.find("block 2: record size 6"), std::string::npos) << dump;
    EXPECT_NE(dump.find("meta 1 (configuration, 21 bytes): '<fnx>two blocks</fnx>'"),
              std::string::npos)
        << dump;
    // The first file after start takes its start from its first record.
    EXPECT_NE(dump.find("meta 4 (start time stamp, 4 bytes): 1000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("meta 5 (end time stamp, 4 bytes): 5000"), std::string::npos) << dump;

    const std::string recs = measdump(first, "--records");
    // Frames of one block come whole: all of block 1 (its frame finished first), then block 2.
    std::string want;
    for (int blk = 1; blk <= 2; blk++) {
        for (uint32_t t = 1000; t < 5000; t += 100) {
            want += rec(blk, blk == 1 ? t : t + 10, t / 100);
        }
        want += blk == 1 ? rec(1, 4950, 1) : rec(2, 4990, 3);
    }
    EXPECT_EQ(recs, want);
    EXPECT_EQ(measdump(second, "--records"), rec(1, 5100, 2) + rec(2, 5110, 4));
    // Ended as a fragment: no end time stamp.
    const std::string dump2 = measdump(second);
    EXPECT_NE(dump2.find("lap 2 outing 1 fragment 1 blocks 2"), std::string::npos) << dump2;
    EXPECT_NE(dump2.find("meta 4 (start time stamp, 4 bytes): 5000"), std::string::npos) << dump2;
    EXPECT_EQ(dump2.find("meta 5"), std::string::npos) << dump2;
    EXPECT_TRUE(logged("collecting statusblock for " + q2[0] + ", type SB_PERIOD"));
    const std::vector<std::string> q3 = queueNames();
    ASSERT_EQ(q3.size(), 1u);
    EXPECT_EQ(q3[0].substr(0, 5), "A0102");
    EXPECT_NE(q3[0], q2[0]);
}

TEST_F(FileStore, ForgottenFilesCloseAfterTheirDeadlineInOpeningOrder) {
    store(0, 1000, 1);
    store(1, 1010, 2);  // block 2 then stays idle in the first file
    LapOutFra_setLapOutCnt(2, 1, 2000);
    store(0, 2100, 3);
    LapOutFra_setLapOutCnt(3, 1, 3000);
    store(0, 3100, 4);  // the second file has no block left, but the first is still open
    const std::vector<std::string> q = queueNames();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_TRUE(logged("cannot close yet, not oldest (" + q[1] + ")"));
    MeasAppStore_checkForFlush();
    EXPECT_EQ(queueNames().size(), 3u);  // deadline not yet reached
    fpgaKnobTsynJump(MEASAPPSTORE_CLOSE_DELAY + 10);
    resetLog();
    MeasAppStore_checkForFlush();
    const auto texts = loggedSoFar();
    const int a = logIndex(texts, "request timeout close on file " + q[0] + ", 1 blocks");
    const int b = logIndex(texts, "close unused dangling file " + q[1]);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_EQ(queueNames(), std::vector<std::string>{q[2]});
    waitWritten();
    EXPECT_EQ(measdump("meas:/" + q[0], "--records"), rec(1, 1000, 1) + rec(2, 1010, 2));
    EXPECT_EQ(measdump("meas:/" + q[1], "--records"), rec(1, 2100, 3));
    // The file ended by the lap of 2000 says so.
    EXPECT_NE(measdump("meas:/" + q[0]).find("meta 5 (end time stamp, 4 bytes): 2000"),
              std::string::npos);
}

// A slow block fills its frame only after many seconds: the once-a-second flush check hands a
// frame on once its first record is 1 s old, and not before.
TEST_F(FileStore, FramesGoToTheFileOnceTheyAreOneSecondOld) {
    store(0, 1000, 1);
    store(1, 1010, 2);
    const std::vector<std::string> q = queueNames();
    ASSERT_EQ(q.size(), 1u);
    fpgaKnobTsynJump(MEASAPPSTORE_FRAME_AGE_MAX - 100);
    MeasAppStore_checkForFlush();
    // Still held: both frames keep their record.
    EXPECT_GT(MeasFrame_getAgeTS(blocks_[0].frame), 0u);
    EXPECT_GT(MeasFrame_getAgeTS(blocks_[1].frame), 0u);
    fpgaKnobTsynJump(100);
    MeasAppStore_checkForFlush();
    EXPECT_EQ(MeasFrame_getAgeTS(blocks_[0].frame), 0u);
    EXPECT_EQ(MeasFrame_getAgeTS(blocks_[1].frame), 0u);
    // The open file holds them once the writer has flushed it (half a second later).
    const std::string want = rec(1, 1000, 1) + rec(2, 1010, 2);
    EXPECT_TRUE(storeWaitFor([&] { return measdump("meas:/" + q[0], "--records") == want; }, 200))
        << measdump("meas:/" + q[0], "--records");
}

TEST_F(FileStore, FlushChecksOfAnotherTaskLoseNoRecord) {
    // The pretrigger task finishes aged frames at re-arm while the measurement task keeps
    // putting records into them.
    static std::atomic<bool> stop{false};
    stop = false;
    TASK_ID t = taskSpawn("r_flushCheck", 142, 0, 65536, [] {
        while (!stop.load()) {
            fpgaKnobTsynJump(MEASAPPSTORE_FRAME_AGE_MAX);  // every frame counts as aged
            MeasAppStore_checkForFlushIdx(1);
            taskDelay(0);
        }
    });
    ASSERT_NE(t, nullptr);
    std::string want[2];
    for (uint32_t n = 0; n < 3000; n++) {
        const uint32_t ts = 1000 + 10 * n;
        store(0, ts, n);
        want[0] += rec(1, ts, n);
        if (n % 3 == 0) {
            store(1, ts + 1, n);
            want[1] += rec(2, ts + 1, n);
        }
    }
    stop = true;
    while (taskIdVerify(t) == OK) {
        taskDelay(1);
    }
    const std::string name = blocks_[0].file->name;
    meas_app_close_file(&blocks_[0], SB_PERIOD);
    meas_app_close_file(&blocks_[1], SB_PERIOD);
    waitWritten();
    // Frames of the two blocks interleave in the file; each block's records come in order.
    std::string got[2];
    const std::string out = measdump("meas:/" + name, "--records");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        got[line[0] == '1' ? 0 : 1] += line + "\n";
    }
    // Compared as a whole, reported briefly (thousands of lines).
    EXPECT_TRUE(got[0] == want[0] && got[1] == want[1]) << name << ": " << out.substr(0, 300);
}

TEST_F(FileStore, TheStatusBlockModuleGetsTheFileRecordAndCloses) {
    g_sbModule = true;
    const std::string project = std::string(100, 'p') + "END";
    g_slot.projectFile = project.c_str();
    g_slot.userInfo = "driver A";
    store(0, 1000, 1);
    store(1, 1010, 2);
    const std::string name = blocks_[0].file->name;
    LapOutFra_setLapOutCnt(2, 1, 2000);
    store(0, 2100, 3);
    store(1, 2110, 4);
    ASSERT_EQ(g_sbRecords.size(), 1u);
    const MeasAppStore_SbFileRecord& r = g_sbRecords[0];
    EXPECT_EQ(g_sbTypes[0], SB_LAPTRIG);
    EXPECT_GE(r.vfIdx, 0);
    EXPECT_EQ(r.pipeline, g_slot.pipeline);
    EXPECT_EQ(r.stream, nullptr);
    EXPECT_STREQ(r.fileName, name.c_str());
    EXPECT_STREQ(r.projectFile, project.substr(project.size() - 79).c_str());  // the last 79
    EXPECT_STREQ(r.userInfo, "driver A");
    // The file waits for its status block; the module writes it and closes the file.
    EXPECT_EQ(queueNames().size(), 2u);
    const uint8_t sb[3] = {1, 2, 3};
    meas_app_PreTrigPutMetaDataVfCopy(r.pipeline, r.vfIdx, sb, sizeof sb, 2);
    meas_app_PreTrigCloseFile(r.pipeline, r.vfIdx);
    EXPECT_EQ(queueNames().size(), 1u);
    g_slot.projectFile = nullptr;
    waitWritten();
    const std::string dump = measdump("meas:/" + name);
    const size_t end = dump.find("meta 5 (end time stamp, 4 bytes): 2000");
    EXPECT_NE(end, std::string::npos) << dump;
    EXPECT_GT(dump.find("meta 2 (status block, 3 bytes): 010203"), end) << dump;
}

TEST_F(FileStore, SingleRecordFramesOfTheLapRaster) {
    store(0, 1000, 1);
    const int vf = blocks_[0].file->vfIdx;
    const std::string name = blocks_[0].file->name;
    // Lap-raster blocks: one buffered record each, lap data or periodic.
    struct Sr {
        bool present;
        bool lapData;
        uint32_t ts;
    };
    const Sr cases[] = {{true, false, 1500}, {true, true, 1600}, {false, false, 0}};
    std::vector<std::vector<uint8_t>> bufs;
    MeasAppStore_Block sr[3];
    for (int i = 0; i < 3; i++) {
        sr[i] = MeasAppStore_Block{};
        sr[i].slot = &g_slot;
        sr[i].blkId = kDescr[0].blkId;
        sr[i].blkNum = static_cast<uint16_t>(10 + i);
        sr[i].recSize = 8;
        bufs.emplace_back(4 + 8 + MEASFRAME_SLACK, 0);
        uint8_t* p = bufs.back().data();
        p[0] = sr[i].blkId;
        p[1] = cases[i].present ? 1 : 0;
        bus_put32(p + 4, cases[i].ts);
        bus_put32(p + 8, 0x11111142);
        sr[i].srBuffer = p;
        sr[i].sbFlags = cases[i].lapData ? 3 : 0;
        g_lists[MEASAPPSTORE_LIST_LAP].push_back(&sr[i]);
    }
    // Periodic: only the periodic record is written, the lap record is missing its lap.
    EXPECT_EQ(meas_app_store_frame_lr_dyn(static_cast<uint32_t>(vf), 0, 0), 1u);
    EXPECT_TRUE(logged("Missing periodic LR Data: m01 PID: 0x0, BLK #11, Ch #0"));
    for (const MeasAppStore_Block& b : sr) {
        EXPECT_EQ(b.srBuffer[1], 0);
        EXPECT_EQ(b.sbFlags & 3, 0);
    }
    // At a lap: only lap data of that very time stamp.
    bufs[0][1] = 1;
    bufs[1][1] = 1;
    sr[1].sbFlags = 1;
    const uint32_t lapTs = 1600;
    EXPECT_EQ(meas_app_store_frame_lr_dyn(static_cast<uint32_t>(vf), 0, lapTs), 1u);
    EXPECT_TRUE(logged("Missing LR Data: m01 PID: 0x0, BLK #10, Ch #0"));
    EXPECT_TRUE(logged("Wrote LR Data: m01 PID: 0x0, BLK #11, Ch #0, TS 1600"));
    EXPECT_EQ(meas_app_store_frame_lr_dyn(0xFFFFFFFFu, 0, 0), 0u);
    store(0, 1700, 2);
    meas_app_close_file(&blocks_[0], SB_PERIOD);
    waitWritten();
    // The record's 0x11 bytes are a run: packed from a copy, the record comes back whole.
    const std::string recs = measdump("meas:/" + name, "--records");
    EXPECT_EQ(recs, "1 1500 000005dc11111142\n1 1600 0000064011111142\n" + rec(1, 1000, 1) +
                        rec(1, 1700, 2));
}

TEST_F(FileStore, DirectoryFlagDeletesAllButTheKeptFiles) {
    const std::string dir = testUnitRoot() + "/meas2/";
    const std::vector<std::string> names = {"A0101011.MD6", "A0101012.MD6", "B0101011.MD6",
                                            "notes.txt"};
    for (const auto& n : names) {
        std::ofstream(dir + n) << n;
    }
    // The keep attribute set from outside, as the PC tool marks files.
    const std::string py = "python3 -c \"import os; [os.setxattr('" + dir +
                           "' + n, 'user.zrf.attr', bytes([0x21])) for n in ('A0101012.MD6', "
                           "'notes.txt')]\"";
    ASSERT_EQ(system(py.c_str()), 0);
    EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("meas2:"), 1);
    EXPECT_TRUE(logged("D-Flag on 'meas2:' not set: 0x0"));
    for (const auto& n : names) {
        EXPECT_TRUE(std::filesystem::exists(dir + n)) << n;
    }
    const int fd = zrfOpenDrive("meas2:");
    uint32_t attr = MEASAPPSTORE_DIR_DFLAG | 0x100;
    ASSERT_EQ(zrfIoctl(fd, IO_IOCTL_ZRF_SET_DIR_ATTR, reinterpret_cast<uint8_t*>(&attr), 4), 0);
    zrfClose(fd);
    EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("meas2:"), 1);
    EXPECT_TRUE(logged("MeasAppStore_driveCheckDirectoryFlags() D-Flag on 'meas2:' set"));
    EXPECT_TRUE(logged("MeasAppStore_cleanup_old_measfiles() ... 2 files deleted"));
    EXPECT_FALSE(std::filesystem::exists(dir + "A0101011.MD6"));
    EXPECT_FALSE(std::filesystem::exists(dir + "B0101011.MD6"));
    EXPECT_TRUE(std::filesystem::exists(dir + "A0101012.MD6"));
    EXPECT_TRUE(std::filesystem::exists(dir + "notes.txt"));
    // The flag is cleared, the other attribute bits stay.
    const std::string get =
        "python3 -c \"import os,struct; print(struct.unpack('=I', "
        "os.getxattr('" +
        dir + "', 'user.zrf.dirattr'))[0])\"";
    EXPECT_EQ(runCommandOutput(get), "256\n");
    EXPECT_EQ(MeasAppStore_cleanup_old_measfiles("nodrive:", -1), -1);
}

// A file the unit holds open (a writer's, a copy's) is never deleted by the clean-up; the scan
// goes on to the files behind it.
TEST_F(FileStore, DirectoryFlagKeepsTheFilesTheUnitHoldsOpen) {
    const std::string dir = testUnitRoot() + "/meas2/";
    for (const char* n : {"A0101011.MD6", "A0101012.MD6", "A0101013.MD6"}) {
        std::ofstream(dir + n) << n;
    }
    FILE* open = fopen((dir + "A0101012.MD6").c_str(), "ab");
    ASSERT_NE(open, nullptr);
    const int fd = zrfOpenDrive("meas2:");
    uint32_t attr = MEASAPPSTORE_DIR_DFLAG;
    ASSERT_EQ(zrfIoctl(fd, IO_IOCTL_ZRF_SET_DIR_ATTR, reinterpret_cast<uint8_t*>(&attr), 4), 0);
    zrfClose(fd);
    EXPECT_EQ(MeasAppStore_driveCheckDirectoryFlags("meas2:"), 1);
    EXPECT_TRUE(
        logged("MeasAppStore_cleanup_old_measfiles() meas2:/A0101012.MD6 is open for "
               "writing, kept"));
    EXPECT_TRUE(logged("MeasAppStore_cleanup_old_measfiles() ... 2 files deleted"));
    EXPECT_FALSE(std::filesystem::exists(dir + "A0101011.MD6"));
    EXPECT_TRUE(std::filesystem::exists(dir + "A0101012.MD6"));
    EXPECT_FALSE(std::filesystem::exists(dir + "A0101013.MD6"));
    fclose(open);
    std::filesystem::remove(dir + "A0101012.MD6");
}

}  // namespace
