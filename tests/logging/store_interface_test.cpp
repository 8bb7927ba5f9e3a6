// The store interface: two files through the pipeline of the first logging land byte-identical
// on "meas:" and "usb_meas:" and are written to the drive within half a second; handles of a
// deleted pipeline are refused; without a known copy drive only the internal writer exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logging/cfg_system.h"
#include "logging/meas_app_drive.h"
#include "logging/store/meas_app_pretrig.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/meas_frame.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_board.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/command_output.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/frame/syslog_capture.h"
#include "tests/logging/store_files.h"

namespace {

// Drives the store through its public calls and checks the files that the writer tasks leave on
// the drives. The fixture sets clock, folders and drive names before a test creates a pipeline for
// one index. Where files are written, a slot carries the pipeline handle, fileInfo builds the
// entry for the open call, and the virtual file index returned by it addresses the frames, meta
// blocks and the close. Writing happens on other tasks, so results are read only after polling,
// and a pipeline is deleted after its files were checked.
const MeasAppStore_Descr kDescr[1] = {{1, 8}};

// A file of the file store for slot, as the file store opens it.
MeasAppStore_FileInfo_s* fileInfo(MeasAppStore_Slot* slot, const char* name) {
    // Zeroed memory, so fields not set below, such as size and startTs, start at 0. The tests
    // never free the entry; they read vfIdx and size back right after the open call fills them.
    auto* f = static_cast<MeasAppStore_FileInfo_s*>(calloc(1, sizeof(MeasAppStore_FileInfo_s)));
    snprintf(f->name, sizeof f->name, "%s", name);
    f->slot = slot;
    f->endTs = MEASAPPSTORE_END_NONE;
    f->deadline = MEASAPPSTORE_END_NONE;
    f->vfIdx = -1;
    f->lap = 1;
    f->outing = 2;
    return f;
}

class StoreInterface : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testUnitRoot();
        SyslogCapture::startService();
    }
    void SetUp() override {
        // One tick counts as 10 time stamp units, so 500 ticks are 5000 units; the cast wraps at
        // 32 bits.
        measure::store::storeTimestamp = [] { return static_cast<uint32_t>(tickGet() * 10); };
        measure::store::virtualFiles.reset();
        // The result is ignored because the folder may remain from an earlier test. Files remain
        // as well, which is why the tests use different file names.
        mkdir(driveFolder("meas:").c_str(), 0777);
        mkdir(driveFolder("usb_meas:").c_str(), 0777);
        kernelDriveSetMounted("usb_meas:", true);
        strcpy(cfg_meas[0].target_drive, "meas:");
        strcpy(cfg_meas[0].copy_drive, "usb_meas:");
        strcpy(cfg_meas[2].target_drive, "meas2:");
        strcpy(cfg_meas[2].copy_drive, "");
        // The mounted drive counts as available only once the debounced state reads 0. A pipeline
        // created earlier could miss its copy writer; if the wait fails, the fatal assertion skips
        // the test body.
        ASSERT_TRUE(storeWaitFor([] { return meas_app_driveAvDebounce("usb_meas:") == 0; }, 20000));
    }
};

TEST_F(StoreInterface, TwoFilesOnBothDrives) {
    // A pretrigger time of 0 means pass-through, so measurement runs at once without a trigger.
    const MeasPreTrigHandle h = meas_app_PreTrigInit(0, 0.0f);
    ASSERT_NE(h, MEAS_PRETRIG_NONE);
    EXPECT_TRUE(meas_app_PreTrigMeasRunning(h));
    taskDelay(300);  // both writers subscribed
    // Expected: the file's tail after its opening part.
    std::vector<std::vector<uint8_t>> expect(2);
    const char* names[2] = {"A0010101.MD6", "A0010102.MD6"};
    MeasAppStore_Slot slot{};
    slot.pipeline = h;
    uint32_t opening[2] = {};
    for (int f = 0; f < 2; f++) {
        MeasAppStore_FileInfo_s* info = fileInfo(&slot, names[f]);
        const int vf = meas_app_PreTrigOpenFile(h, info);
        ASSERT_GE(vf, 0);
        EXPECT_EQ(info->vfIdx, vf);
        // The open call leaves the length of the opening part here. Its content is not predicted
        // by this test; the length only tells where the expected tail begins.
        opening[f] = info->size;
        for (int i = 0; i < 8; i++) {
            uint8_t frame[300];
            // File 0 gets the fill values 0 to 7 and file 1 gets 1 to 8, so frames that are
            // swapped, lost or put into the wrong file change the comparison.
            memset(frame, i + f, sizeof frame);
            // The frame lives for one loop pass only while the drives are written later, so the
            // pipeline must take its own copy.
            meas_app_PreTrigPutMeasFrameCopy(h, vf, frame, sizeof frame, 0, 0);
            expect[f].insert(expect[f].end(), frame, frame + sizeof frame);
        }
        const uint8_t status[5] = {1, 2, 3, 4, 5};
        meas_app_PreTrigPutMetaDataVfCopy(h, vf, status, sizeof status, 2);
        // A meta block is stored behind six bytes: the mark 0xFF, the type 2 as passed above, and
        // the length 5 with its high byte first. The tail is thus 8 * 300 + 6 + 5 = 2411 bytes.
        const uint8_t hdr[6] = {0xFF, 2, 0, 0, 0, 5};
        expect[f].insert(expect[f].end(), hdr, hdr + 6);
        expect[f].insert(expect[f].end(), status, status + 5);
        if (f == 0) {
            // Written to both drives within half a second, before any close.
            const uint64_t t0 = tickGet();
            const size_t want = opening[0] + expect[0].size();
            EXPECT_TRUE(storeWaitFor([&] {
                return storeReadFile("meas:/A0010101.MD6").size() == want &&
                       storeReadFile("usb_meas:/A0010101.MD6").size() == want;
            }));
            // The wait itself allows 10000 ticks, so late data fails here and not as missing data;
            // 700 leaves some margin over the half second.
            EXPECT_LE(tickGet() - t0, 700u);
        }
        meas_app_PreTrigCloseFile(h, vf);
    }
    ASSERT_TRUE(storeWaitFor([] { return meas_app_PreTrigIsOfflineDataFlushed(); }));
    taskDelay(100);
    for (int f = 0; f < 2; f++) {
        const std::string m = std::string("meas:/") + names[f];
        const std::string u = std::string("usb_meas:/") + names[f];
        const std::vector<uint8_t> got = storeReadFile(m.c_str());
        EXPECT_EQ(storeReadFile(u.c_str()), got) << names[f];
        // Must be fatal: the comparison below reads got from the end of the opening part and would
        // run past a shorter file.
        ASSERT_EQ(got.size(), opening[f] + expect[f].size()) << names[f];
        EXPECT_TRUE(std::equal(expect[f].begin(), expect[f].end(), got.begin() + opening[f]))
            << names[f];
    }
    meas_app_PreTrigDelete(h);
    // The handle of the deleted pipeline is refused everywhere.
    EXPECT_FALSE(meas_app_PreTrigMeasRunning(h));
    EXPECT_EQ(meas_app_PreTrigCheckFragment(h), 0);
    meas_app_PreTrigCloseFile(h, 0);
    // A second delete with the same handle must do nothing.
    meas_app_PreTrigDelete(h);
    EXPECT_TRUE(meas_app_PreTrigIsOfflineDataFlushed());  // no pipeline at all
}

TEST_F(StoreInterface, WithoutCopyDriveOnlyTheInternalWriter) {
    SyslogCapture::reset();
    const MeasPreTrigHandle h = meas_app_PreTrigInit(2, 1.0f);
    ASSERT_NE(h, MEAS_PRETRIG_NONE);
    EXPECT_FALSE(meas_app_PreTrigMeasRunning(h));  // armed: waits for the trigger
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "meas_app_PreTrigInit2 - any writer available - ZRF 1 - USB 0"));
    // A stop that keeps telemetry still stops this index.
    meas_app_PreTrigMeasStop(1);
    meas_app_PreTrigDelete(h);
    const MeasPreTrigHandle again = meas_app_PreTrigInit(2, 0.0f);
    // Were the handles equal, a caller still holding the old one would reach the new pipeline.
    EXPECT_NE(again, h);  // same index, new generation
    EXPECT_FALSE(meas_app_PreTrigMeasRunning(h));
    EXPECT_TRUE(meas_app_PreTrigMeasRunning(again));
    meas_app_PreTrigDelete(again);
    // Index 3 gets no pipeline, unlike 0 and 2 above.
    EXPECT_EQ(meas_app_PreTrigInit(3, 0.0f), MEAS_PRETRIG_NONE);
}

// A real measurement file (opening part, packed frames of one block, a status block) through
// the pipeline decodes with the independent decoder, record for record, on both drives.
TEST_F(StoreInterface, FilesDecodeWithTheIndependentDecoder) {
    const MeasPreTrigHandle h = meas_app_PreTrigInit(0, 0.0f);
    ASSERT_NE(h, MEAS_PRETRIG_NONE);
    taskDelay(300);
    // The slot keeps only a pointer into this string, so it must stay unchanged while the slot is
    // in use.
    const std::string cfg = "<fnx/>";
    MeasAppStore_Slot slot{};
    slot.pipeline = h;
    slot.fnx = cfg.c_str();
    slot.fnxLength = static_cast<uint32_t>(cfg.size());
    slot.numBlocks = 1;
    slot.descr = kDescr;
    slot.descrCount = 1;
    MeasAppStore_FileInfo_s* info = fileInfo(&slot, "A0010201.MD6");
    info->startTs = 100;
    const int vf = meas_app_PreTrigOpenFile(h, info);
    ASSERT_GE(vf, 0);

    std::string expect;
    MeasFrame* f = MeasFrame_alloc(MEASFRAME_MAX_RECORDS, MEASFRAME_MAX_BYTES, 8, 1);
    ASSERT_NE(f, nullptr);
    // Packs the collected records and sends them with their first and last time stamp. The buffer
    // from MeasFrame_get belongs to the caller and is freed after the copying call; it stays null
    // when there is nothing to send.
    auto putFrame = [&] {
        uint32_t first = 0, last = 0;
        MeasFrame_recode_for_V5_V6(f, 8, &first, &last);
        uint8_t* buf = nullptr;
        uint32_t len = 0;
        MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr);
        if (buf != nullptr) {
            meas_app_PreTrigPutMeasFrameCopy(h, vf, buf, static_cast<int>(len), first, last);
            free(buf);
        }
    };
    for (uint32_t n = 0; n < 150; n++) {
        const uint32_t ts = 1000 + n * 10;
        // The record starts with its time stamp, high byte first. For n = 1 it is 1010 = 0x3F2, so
        // the expected line is "1 1010 000003f201550300".
        const uint8_t rec[8] = {static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                static_cast<uint8_t>(ts >> 8),  static_cast<uint8_t>(ts),
                                static_cast<uint8_t>(n),        0x55,
                                static_cast<uint8_t>(n * 3),    0};
        char line[64];
        snprintf(line, sizeof line, "1 %u %02x%02x%02x%02x%02x%02x%02x%02x\n", ts, rec[0], rec[1],
                 rec[2], rec[3], rec[4], rec[5], rec[6], rec[7]);
        expect += line;
        // A full frame has already taken this record, so it is sent without putting the record
        // again; a second put would show up as a duplicate line.
        if (MeasFrame_put(f, rec, 8) == MEASFRAME_PUT_FULL) {
            putFrame();
        }
    }
    // Sends the records left over since the last full frame.
    putFrame();
    MeasFrame_free(f);
    const uint8_t status[4] = {9, 8, 7, 6};
    meas_app_PreTrigPutMetaDataVfCopy(h, vf, status, sizeof status, 2);
    meas_app_PreTrigCloseFile(h, vf);
    ASSERT_TRUE(storeWaitFor([] { return meas_app_PreTrigIsOfflineDataFlushed(); }));
    taskDelay(100);
    for (const char* drive : {"meas:/A0010201.MD6", "usb_meas:/A0010201.MD6"}) {
        const std::string path = driveResolve(drive);
        // Error output is merged in, so a complaint of the decoder also breaks the comparison. The
        // status block must add no line, as the expected text holds records only.
        EXPECT_EQ(runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " + path +
                                   " --records 2>&1"),
                  expect)
            << drive;
    }
    // Also covers bytes the record listing does not show, such as the opening part and the status
    // block.
    EXPECT_EQ(storeReadFile("meas:/A0010201.MD6"), storeReadFile("usb_meas:/A0010201.MD6"));
    meas_app_PreTrigDelete(h);
}

}  // namespace
