// The drive writers on real files of a temporary unit: the internal and the USB copy of a file
// end byte-identical, a file of the same name that holds data is never overwritten, a stick pulled
// mid-file leaves that copy cut while the next file is whole on both, and an idle file on the
// drive without a close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "logging/meas_app_drive.h"
#include "logging/store/store_pretrigger_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "logging/store/store_zrfwriter_internal.h"
#include "platform/kernel/drive_map.h"
#include "platform/kernel/kernel_board.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"
#include "tests/logging/store_files.h"

using namespace measure::store;

namespace {

uint8_t* pattern(uint32_t n, uint8_t seed) {
    auto* p = new uint8_t[n];
    for (uint32_t i = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return p;
}

class StoreWriter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testUnitRoot(); }
    void SetUp() override {
        // Measurement time follows the task clock (1 ms = 10 units).
        storeTimestamp = [] { return static_cast<uint32_t>(tickGet() * 10); };
        kernelDriveSetMounted("usb_meas:", true);
        virtualFiles.reset();
        mkdir(driveFolder("meas:").c_str(), 0777);
        mkdir(driveFolder("usb_meas:").c_str(), 0777);
        ASSERT_TRUE(storeWaitFor([] { return meas_app_driveAvDebounce("usb_meas:") == 0; }, 20000));
        be = new Backend(0);
        pt = new Pretrigger(0, 0.0f, be, true);
        zrf = new ZRFWriter(*be, "meas:", {&writes, &bytes});
        usb = new USBWriter(*be, "usb_meas:", {nullptr, nullptr});
        ASSERT_TRUE(zrf->start());
        ASSERT_TRUE(usb->start());
        ASSERT_TRUE(storeWaitFor([&] { return be->subscribedCount() == 2; }));
    }
    void TearDown() override {
        delete pt;  // the back end and its writers with it
        virtualFiles.reset();
        kernelDriveSetMounted("usb_meas:", true);
    }

    // Opens a file with an opening part, puts frames and closes it; the expected content.
    std::vector<uint8_t> writeFile(const char* name, int frames, void (*mid)(int frame) = nullptr) {
        std::vector<uint8_t> expect;
        uint8_t* head = pattern(42, 1);
        expect.insert(expect.end(), head, head + 42);
        const int vf = pt->openFile(name, 0, 42, head);
        EXPECT_GE(vf, 0);
        for (int i = 0; i < frames; i++) {
            uint8_t* d = pattern(1000, static_cast<uint8_t>(i));
            expect.insert(expect.end(), d, d + 1000);
            pt->putFrame(vf, d, 1000, 0, 0);
            if (mid != nullptr) {
                mid(i);
            }
            taskDelay(1);
        }
        uint8_t* meta = pattern(8, 9);
        const uint8_t hdr[6] = {0xFF, 2, 0, 0, 0, 8};
        expect.insert(expect.end(), hdr, hdr + 6);
        expect.insert(expect.end(), meta, meta + 8);
        pt->putMetaDataVf(vf, meta, 8, 2);
        pt->closeFile(vf);
        return expect;
    }
    bool flushed() { return be->isWriterDataFlushed(3); }

    Backend* be = nullptr;
    Pretrigger* pt = nullptr;
    ZRFWriter* zrf = nullptr;
    USBWriter* usb = nullptr;
    uint32_t writes = 0, bytes = 0;
};

TEST_F(StoreWriter, BothDrivesGetTheSameFileAndAFileWithDataIsNeverOverwritten) {
    // A file of the same name from an earlier session on the internal drive, and an empty one
    // (an opening that never wrote) on USB.
    const std::string old(100000, 'x');
    std::ofstream(driveResolve("meas:/A0000001.MD6"), std::ios::binary) << old;
    std::ofstream(driveResolve("usb_meas:/A0000001.MD6"), std::ios::binary).flush();
    const auto expect = writeFile("A0000001.MD6", 20);
    ASSERT_TRUE(storeWaitFor([&] { return flushed(); }));
    // A closed file is read-only: the writer marks it once its data is synced, then closes it.
    const auto readOnly = [](const char* path) {
        struct stat st {};
        return stat(driveResolve(path).c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
    };
    // The earlier file stays as it was; the new one takes the next fragment's name there.
    EXPECT_TRUE(storeWaitFor([&] { return readOnly("meas:/A0000001.MD7"); }));
    EXPECT_TRUE(storeReadFile("meas:/A0000001.MD6") ==
                std::vector<uint8_t>(old.begin(), old.end()));
    EXPECT_EQ(storeReadFile("meas:/A0000001.MD7"), expect);
    EXPECT_TRUE(storeWaitFor([&] { return readOnly("usb_meas:/A0000001.MD6"); }));
    EXPECT_EQ(storeReadFile("usb_meas:/A0000001.MD6"), expect);
    EXPECT_EQ(bytes, expect.size());
}

TEST_F(StoreWriter, PulledStickCutsOnlyThatCopy) {
    const auto first = writeFile("A0000002.MD6", 30, [](int i) {
        if (i == 10) {
            taskDelay(200);  // the first frames reach both drives
            kernelDriveSetMounted("usb_meas:", false);
            taskDelay(200);
        }
    });
    ASSERT_TRUE(storeWaitFor([&] { return flushed(); }));
    taskDelay(100);
    EXPECT_EQ(storeReadFile("meas:/A0000002.MD6"), first);
    const auto cut = storeReadFile("usb_meas:/A0000002.MD6");
    EXPECT_LT(cut.size(), first.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), first.begin()));

    // The read-only mark could not reach the pulled stick: the cut copy is closed when the
    // stick is back.
    const std::string cutHost = driveResolve("usb_meas:/A0000002.MD6");
    const auto writable = [&] {
        struct stat st {};
        return stat(cutHost.c_str(), &st) == 0 && (st.st_mode & 0200) != 0;
    };
    EXPECT_TRUE(writable());
    kernelDriveSetMounted("usb_meas:", true);
    ASSERT_TRUE(storeWaitFor([] { return meas_app_driveAvDebounce("usb_meas:") == 0; }, 20000));
    EXPECT_EQ(meas_app_closeCutFiles("usb_meas:"), 1);
    EXPECT_FALSE(writable());
    taskDelay(200);
    const auto second = writeFile("A0000003.MD6", 10);
    ASSERT_TRUE(storeWaitFor([&] { return flushed(); }));
    taskDelay(100);
    EXPECT_EQ(storeReadFile("meas:/A0000003.MD6"), second);
    EXPECT_EQ(storeReadFile("usb_meas:/A0000003.MD6"), second);
}

// Data written and then left alone is on the drive without a close: the stream holds nothing
// back, and the periodic flush syncs it once its first unflushed write is half a second old.
TEST_F(StoreWriter, IdleFileReachesTheDriveWithoutAClose) {
    const int vf = pt->openFile("A0000004.MD6", 0, 42, pattern(42, 1));
    pt->putFrame(vf, pattern(100, 3), 100, 0, 0);
    const std::string host = driveResolve("meas:/A0000004.MD6");
    auto size = [&] {
        struct stat st {};
        return stat(host.c_str(), &st) == 0 ? st.st_size : -1;
    };
    ASSERT_TRUE(storeWaitFor([&] { return size() == 142; }, 2000));
    EXPECT_TRUE(
        storeWaitFor([] { return storeReadFile("usb_meas:/A0000004.MD6").size() == 142u; }, 1000));
    pt->closeFile(vf);
}

// A writer that notes the measurement time of every file flush it makes.
class CountingWriter : public ZRFWriter {
  public:
    using ZRFWriter::ZRFWriter;
    bool flush(int vfIdx) override {
        const bool ok = ZRFWriter::flush(vfIdx);
        if (ok && vfIdx == watched) {
            std::lock_guard<std::mutex> lk(m);
            at.push_back(storeTimestamp());
        }
        return ok;
    }
    std::vector<uint32_t> times() {
        std::lock_guard<std::mutex> lk(m);
        return at;
    }
    std::atomic<int> watched{-1};

  private:
    std::mutex m;
    std::vector<uint32_t> at;
};

// A file that grows at 100 KB/s, far above 16 KiB per half second, is still synced half a second
// after its first unsynced byte, again and again while it grows, not only at its close.
TEST_F(StoreWriter, GrowingFileIsSyncedAtAnyDataRate) {
    mkdir(driveFolder("meas2:").c_str(), 0777);
    auto* counting = new CountingWriter(*be, "meas2:", {nullptr, nullptr});
    ASSERT_TRUE(counting->start());
    ASSERT_TRUE(storeWaitFor([&] { return be->subscribedCount() == 3; }));
    const int vf = pt->openFile("A0000005.MD6", 0, 42, pattern(42, 1));
    ASSERT_GE(vf, 0);
    counting->watched = vf;
    const uint32_t begin = storeTimestamp();
    while (storeTimestamp() - begin < 30000) {  // 3 s of 2000 bytes every 20 ms
        pt->putFrame(vf, pattern(2000, 5), 2000, 0, 0);
        taskDelay(20);
    }
    const uint32_t end = storeTimestamp();
    const std::vector<uint32_t> at = counting->times();
    pt->closeFile(vf);
    ASSERT_GE(at.size(), 2u) << "synced " << at.size() << " times while it grew";
    // From the first sync on (the first waits for the writer to open the file). The writer works
    // in host time, which a busy host stretches: four times the half second still tells a file
    // synced while it grows from one synced only at its close.
    constexpr uint32_t kBound = 20000;
    uint32_t last = at.front();
    for (uint32_t t : at) {
        EXPECT_LE(t - last, kBound) << "no sync for " << (t - last) / 10 << " ms";
        last = t;
    }
    EXPECT_LE(end - last, kBound) << "no sync in the last " << (end - last) / 10 << " ms";
}

}  // namespace
