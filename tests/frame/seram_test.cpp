// Calibration memory: dataset check at start, page switching, downloads and copies, the store
// through "r_seram", range tests and the dataset file.
#include "frame/seram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "frame/checksum.h"
#include "frame/seram_peers.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/frame/nvram_unit_root.h"

// Checks the calibration memory from the dataset file through the pages in seramArea and back to
// the file. Before a fixture test, SetUp writes a good dataset, rebuilds the built-in image and
// installs recording peers, so a test changes just what it needs to differ. Tests then call
// seramInitialize or single functions and judge by return values, bytes in seramArea, the file and
// the drained log texts. The area, the active offset, the peers, the log queue and rec are shared
// by the whole process, hence the renewal per test. Stores run in a task of their own, so tests
// wait for its callback and then for its end.
void kernelDatasetTearStore(size_t prefixBytes, bool powerOff);

namespace {

std::string datasetPath() {
    return testUnitRoot() + "/dataset.bin";
}

// The result carries a matching CRC word, so a change to the payload leaves it stale until fixCrc
// is called.
std::vector<uint8_t> defaultDataset() {
    std::vector<uint8_t> d(SERAM_DATASET_SIZE);
    calLayoutDefaultDataset(d.data());
    return d;
}

// Truncation matters for shortened datasets: writing 1000 bytes over a longer file must not leave
// the old tail behind.
void writeDataset(const std::vector<uint8_t>& d) {
    std::ofstream f(datasetPath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// A file that cannot be opened gives an empty vector, so check the size before indexing the
// result.
std::vector<uint8_t> readDataset() {
    std::ifstream f(datasetPath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Rebuilds the CRC word over the payload after a patch, low byte first: a CRC of 0x1234 is stored
// as 0x34, 0x12. Call it last, since a later payload change makes the word stale again.
void fixCrc(std::vector<uint8_t>& d) {
    uint16_t crc = crc16_ibm_accu(d.data(), SERAM_PAYLOAD_SIZE, 0);
    d[SERAM_PAYLOAD_SIZE] = static_cast<uint8_t>(crc);
    d[SERAM_PAYLOAD_SIZE + 1] = static_cast<uint8_t>(crc >> 8);
}

// A fresh process image: the built-in defaults and an empty working page.
void freshImage() {
    // The clear must precede the defaults, which it would otherwise wipe out.
    std::memset(seramArea, 0, SERAM_AREA_SIZE);
    calLayoutFillDefaults(seramArea);
    // Offset 0 selects the reference page, which undoes a switch to the working page made by an
    // earlier test.
    seramActiveOffset.store(0);
}

// The counters add up over a test, while adjLength and adjDest keep just the latest call.
struct PeerRecord {
    int stops = 0;
    int adjCalls = 0;
    uint16_t adjLength = 0;
    const uint8_t* adjDest = nullptr;
};
// The peer lambdas capture nothing, so they reach their record through this global.
PeerRecord rec;

class Seram : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        kernelFailClear();
        // Stores and bad-dataset tests overwrite the file, so a good one is written again for each
        // test.
        writeDataset(defaultDataset());
        freshImage();
        rec = PeerRecord{};
        SeramPeers p;
        p.awm_man_stop = [] { rec.stops++; };
        // Records the call but copies nothing, so a test can check the address and length handed
        // over, not the bytes arriving.
        p.awm_man_dwnl_adj_data = [](const uint8_t*, uint8_t* dst, uint16_t len) {
            rec.adjCalls++;
            rec.adjLength = len;
            rec.adjDest = dst;
        };
        seram_setPeers(p);
        // Comes last so that texts logged during the setup are not taken for output of the test.
        SyslogCapture::reset();
    }
    // Puts default peers back, so code run after this test no longer reaches the recorders.
    void TearDown() override { seram_setPeers(SeramPeers{}); }
};

TEST_F(Seram, DefaultDatasetStarts) {
    ASSERT_EQ(seramInitialize(), 1);
    EXPECT_STREQ(seramGetEPKPtr(), "KLV11_BASE_0633");
    // The bad-dataset cases patch the EPK at this same offset, 32.
    EXPECT_EQ(seramGetEPKOffset(), 32u);
    EXPECT_EQ(seramGetRefPageActive(), 1);
    EXPECT_EQ(seramGetRefPageInitialCrc(), seramGetRefPageActCrc());
    // After a good start the working page holds the same dataset as the reference page.
    EXPECT_EQ(std::memcmp(seramArea, seramArea + SERAM_WORK_START, SERAM_DATASET_SIZE), 0);
    auto t0 = SyslogCapture::texts();
    EXPECT_TRUE(logHas(t0, "SERAM: REFPAGE ACTIVE"));
    EXPECT_EQ(SeramInfo.signalPage.virtStart, 0x40000u);
    // The end address is exclusive: PageTests shows 0x419B3 inside the page and 0x419B4 outside.
    EXPECT_EQ(SeramInfo.signalPage.virtEnd, 0x419B4u);
    EXPECT_EQ(SeramInfo.adaptVolatilePage.virtEnd, 0x61C18u);
}

// The patch is a plain function pointer, so a case may use a lambda only if it captures nothing.
// The name becomes part of the test name and must keep to characters that GoogleTest accepts
// there.
struct BadDataset {
    const char* name;
    void (*patch)(std::vector<uint8_t>&);
    const char* message;
};

// Adds the parameter to the existing fixture, so the SetUp of Seram still runs before each case
// and the case then overwrites the good file.
class SeramBad : public Seram, public ::testing::WithParamInterface<BadDataset> {};

TEST_P(SeramBad, RefusedDatasetEndsStartAndRestoresBuiltInObjects) {
    auto d = defaultDataset();
    GetParam().patch(d);
    writeDataset(d);
    // Filling the working page with 0xEE shows that a refused start really rewrites it; a page
    // left alone would fail the comparison below.
    std::memset(seramArea + SERAM_WORK_START, 0xEE, SERAM_PAGE_SIZE);
    EXPECT_EQ(seramInitialize(), 0);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, GetParam().message)) << GetParam().message;
    EXPECT_TRUE(logHas(texts, "SERAM: Please reprogram the dataset in order to start the ECU"));
    EXPECT_EQ(std::memcmp(seramArea + SERAM_WORK_START, seramArea, SERAM_PAYLOAD_SIZE), 0);
    // Together with the comparison above, this shows that no refused payload stays behind in
    // either page.
    EXPECT_EQ(std::memcmp(seramArea, defaultDataset().data(), SERAM_DATASET_SIZE), 0);
}

// The EPK cases renew the CRC so that the EPK is their only fault. The flipped-byte and
// flipped-CRC cases leave the mismatch in place on purpose, and the short file fails before its
// content counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeramBad,
    ::testing::Values(BadDataset{"OtherEpk",
                                 [](std::vector<uint8_t>& d) {
                                     // Sixteen bytes are the 15 characters and the terminator, so
                                     // the text differs from the built-in one in its last digit
                                     // alone.
                                     std::memcpy(d.data() + 32, "KLV11_BASE_0634", 16);
                                     fixCrc(d);
                                 },
                                 "SERAM: EPK does not match, use default data 'KLV11_BASE_0633' vs "
                                 "'KLV11_BASE_0634'"},
                      BadDataset{"UnterminatedEpk",
                                 [](std::vector<uint8_t>& d) {
                                     // Writes 36 letters without a terminator. The expected
                                     // message closes its quote after fewer letters, so the print
                                     // has to stop at a length bound.
                                     std::memset(d.data() + 32, 'A', 36);
                                     fixCrc(d);
                                 },
                                 "SERAM: EPK does not match, use default data 'KLV11_BASE_0633' vs "
                                 "'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'"},
                      BadDataset{"BinaryEpk",
                                 [](std::vector<uint8_t>& d) {
                                     // The six bytes include the terminator. The message must show
                                     // bytes 0x01, 0xFF and 0x0A as hex escapes and double the
                                     // backslash, while the K stays as it is.
                                     std::memcpy(d.data() + 32, "\x01\xFFK\\\n", 6);
                                     fixCrc(d);
                                 },
                                 "SERAM: EPK does not match, use default data 'KLV11_BASE_0633' vs "
                                 "'\\x01\\xFFK\\\\\\x0A'"},
                      BadDataset{"FlippedByte", [](std::vector<uint8_t>& d) { d[0x100] ^= 0x10; },
                                 "SERAM: Refpage corrupted (Wrong CRC)"},
                      BadDataset{"FlippedCrc",
                                 [](std::vector<uint8_t>& d) { d[SERAM_PAYLOAD_SIZE] ^= 1; },
                                 "SERAM: Refpage corrupted (Wrong CRC)"},
                      BadDataset{"Short", [](std::vector<uint8_t>& d) { d.resize(1000); },
                                 "seramReadRefpageBin() cannot load RefPage. Use default data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Seram, UnterminatedEpkIsPrintedBounded) {
    auto d = defaultDataset();
    std::memset(d.data() + 32, 'A', 36);
    fixCrc(d);
    writeDataset(d);
    EXPECT_EQ(seramInitialize(), 0);
    for (const auto& t : SyslogCapture::texts()) {
        if (t.find("EPK does not match") != std::string::npos) {
            // A run of 34 letters would mean that the print went past its bound; the expected
            // message of the matching bad-dataset case stays below that.
            EXPECT_EQ(t.find(std::string(34, 'A')), std::string::npos) << t;
        }
    }
}

TEST_F(Seram, FailedLoadEndsStart) {
    // The dataset file itself is good here, so the refused start comes from the injected failure.
    kernelFailNext(2689);
    EXPECT_EQ(seramInitialize(), 0);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "syscall() returned an error while initializing RefPage"));
    EXPECT_TRUE(logHas(texts, "SERAM: Please reprogram the dataset in order to start the ECU"));
}

TEST_F(Seram, ShellRegistrationDecidesTheStart) {
    // Starts from the installed peers so that the recorders stay in place and just the
    // registration result changes. With a good dataset, that 0 alone ends the start.
    SeramPeers p = seram_peers();
    p.seram_registerShell = [] { return static_cast<uint8_t>(0); };
    seram_setPeers(p);
    EXPECT_EQ(seramInitialize(), 0);
}

// Shared between the test and the storing task. The start value 99 is neither success (0) nor
// failure (-1), so a callback that did not run cannot pass for either.
struct StoreWait {
    SEM_ID done = semBCreate(SEM_Q_FIFO, 0);
    std::atomic<int> result{99};
    std::string task;
};

// Runs in the storing task. The semaphore is given last because the waiting test reads result and
// task as soon as it wakes.
void storeDone(int32_t result, void* ctx) {
    auto* w = static_cast<StoreWait*>(ctx);
    const char* n = taskName(taskIdSelf());
    // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
    // text.
    w->task = n != nullptr ? n : "";
    w->result = result;
    semGive(w->done);
}

// Waits until the storing task has ended (its busy state is cleared after the callback).
void waitStoreIdle() {
    // Gives up quietly after 500 rounds of 2 ticks, about 1000 ticks in all, so a task that hangs
    // does not block the test run here.
    for (int i = 0; i < 500 && rtosTaskCount() > 0 && taskNameToId("r_seram") != nullptr; ++i) {
        taskDelay(2);
    }
}

TEST_F(Seram, WorkingPageDownloadCopyStoreAndReload) {
    ASSERT_EQ(seramInitialize(), 1);
    seramSetWorkpageActive();
    EXPECT_EQ(seramGetRefPageActive(), 0);
    EXPECT_EQ(seramGetActivePage(), seramArea + SERAM_WORK_START);
    const uint8_t simu = 42;
    const uint16_t simu16 = 0xBEEF;
    ASSERT_EQ(seramDownload(SERAM_WORK_START + CALVA_SIMU8_1, &simu, 1), 1);
    ASSERT_EQ(seramDownload(SERAM_WORK_START + CALVA_SIMU16_3,
                            reinterpret_cast<const uint8_t*>(&simu16), 2),
              1);
    // Seven bytes are the six characters plus the terminator, which the later string comparisons
    // rely on.
    ASSERT_EQ(seramDownload(SERAM_WORK_START + CALVA_CARID,
                            reinterpret_cast<const uint8_t*>("CAR-17"), 7),
              1);
    EXPECT_EQ(calact_SIMU8_1(), 42);
    EXPECT_EQ(cal_SIMU8_1(), 0);  // the reference page is untouched
    uint8_t carid[16];
    seramGetCARID(carid);
    EXPECT_STREQ(reinterpret_cast<char*>(carid), "CAR-17");
    // The working page is active, yet these downloads stop nothing because they begin at offsets
    // inside the page. DownloadRules shows the stop for one that begins at its base, 0x20000.
    EXPECT_EQ(rec.stops, 0);
    // The destination comes first. The store takes its data from the reference page, so without
    // this copy the downloaded values would not reach the file.
    ASSERT_EQ(seramCopyPage(SERAM_REF_START, SERAM_WORK_START, SERAM_PAGE_SIZE), 1);
    EXPECT_EQ(cal_SIMU8_1(), 42);
    StoreWait w;
    ASSERT_EQ(seramCopyRefToFlashpage(storeDone, &w), 1);
    ASSERT_EQ(semTake(w.done, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(w.result.load(), 0);
    EXPECT_EQ(w.task, "r_seram");
    waitStoreIdle();
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "seramTask started"));
    // The payload no longer matches the default CRC word, so a result of 0 shows that the word was
    // renewed on the way to the file.
    EXPECT_EQ(seram_CheckDataValidity(readDataset().data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE),
              0);
    // Restart: the stored dataset is the one loaded.
    freshImage();
    // Proves that the value is gone from memory, so the 42 found after the restart must come from
    // the file.
    EXPECT_EQ(cal_SIMU8_1(), 0);
    ASSERT_EQ(seramInitialize(), 1);
    EXPECT_EQ(cal_SIMU8_1(), 42);
    EXPECT_EQ(cal_SIMU16_3(), 0xBEEF);
    EXPECT_STREQ(cal_CARID(), "CAR-17");
    semDelete(w.done);
}

TEST_F(Seram, SecondStoreWhileOneRunsIsRefusedAndStoreUsesASnapshot) {
    ASSERT_EQ(seramInitialize(), 1);
    // The callback gives entered and then blocks on release, which holds the storing task inside
    // its callback. That keeps the first store running for as long as the test needs to try a
    // second one.
    struct Hold {
        SEM_ID entered = semBCreate(SEM_Q_FIFO, 0);
        SEM_ID release = semBCreate(SEM_Q_FIFO, 0);
        int result = 99;
    } h;
    auto cb = [](int32_t r, void* ctx) {
        auto* hh = static_cast<Hold*>(ctx);
        hh->result = r;
        semGive(hh->entered);
        semTake(hh->release, WAIT_FOREVER);
    };
    cal_SIMU8_2() = 7;
    ASSERT_EQ(seramCopyRefToFlashpage(cb, &h), 1);
    cal_SIMU8_2() = 8;  // after the request: not part of this store
    ASSERT_EQ(semTake(h.entered, 10 * sysClkRateGet()), OK);
    // The task is still blocked in the first callback, so the request is refused at once with 0.
    EXPECT_EQ(seramCopyRefToFlashpage(cb, &h), 0);
    semGive(h.release);
    waitStoreIdle();
    EXPECT_EQ(h.result, 0);
    auto stored = readDataset();
    // Must stop the test on a mismatch, since the next check indexes into the vector.
    ASSERT_EQ(stored.size(), SERAM_DATASET_SIZE);
    // The file holds 7 although the page held 8 soon after the request: the data is captured when
    // the store is requested, not when it is written.
    EXPECT_EQ(stored[CALVA_SIMU8_2], 7);
    EXPECT_EQ(seram_CheckDataValidity(stored.data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE), 0);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "seramCopyRefToFlashpage: a store is still running"));
    // The storing task uses both semaphores, so they are deleted after the wait for its end.
    semDelete(h.entered);
    semDelete(h.release);
}

TEST_F(Seram, FailedStoreReportsMinusOne) {
    ASSERT_EQ(seramInitialize(), 1);
    kernelFailNext(2688);
    StoreWait w;
    // The request itself succeeds because the store was merely started; the failure arrives later
    // through the callback as -1.
    ASSERT_EQ(seramCopyRefToFlashpage(storeDone, &w), 1);
    ASSERT_EQ(semTake(w.done, 10 * sysClkRateGet()), OK);
    EXPECT_EQ(w.result.load(), -1);
    waitStoreIdle();
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "seramWriteRefPageToMedia() failed to store RefPage"));
    semDelete(w.done);
}

TEST_F(Seram, TornStoreIsRefusedAtNextStart) {
    ASSERT_EQ(seramInitialize(), 1);
    // The new image has to differ from the stored one. With equal content, a torn write would
    // leave a complete, valid dataset and the next start would accept it.
    cal_SIMU8_3() = 3;
    kernelDatasetTearStore(5000, false);
    StoreWait w;
    ASSERT_EQ(seramCopyRefToFlashpage(storeDone, &w), 1);
    ASSERT_EQ(semTake(w.done, 10 * sysClkRateGet()), OK);
    waitStoreIdle();
    // Only the first bytes of the new image reached the storage; the old tail (with the old
    // CRC word) remains, and the next start refuses the mix.
    freshImage();
    // Drops the texts of the first start and the store, so the CRC message below must come from
    // the second start.
    SyslogCapture::reset();
    EXPECT_EQ(seramInitialize(), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "SERAM: Refpage corrupted (Wrong CRC)"));
    semDelete(w.done);
}

TEST_F(Seram, DownloadRules) {
    ASSERT_EQ(seramInitialize(), 1);
    std::vector<uint8_t> src(64, 0xA5);
    // Copied before the downloads so that the comparison after the loop can reveal a stray write
    // to the reference page.
    std::vector<uint8_t> ref(seramArea, seramArea + SERAM_PAGE_SIZE);
    struct Case {
        uint32_t virt, len;
        uint8_t ok;
    };
    // The range must end below 0x70000: 0x6FFF0 + 0x10 reaches it and is refused, while 0x6FFF0 +
    // 0x0F = 0x6FFFF passes. In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which must not be taken
    // for a low address.
    const Case cases[] = {
        {0x00100, 4, 0},        // into the reference page
        {0x1FFF0, 0x20, 0},     // starts in the reference page, ends in the working page
        {0x00000, 4, 0},        // at the active offset with the reference page active
        {0xFFFFFFF0, 0x20, 0},  // wraps
        {0x6FFF0, 0x10, 0},     // ends at the area's end (outside)
        {0x6FFF0, 0x0F, 1},    {0x20100, 4, 1},  // working page
        {0x40010, 8, 1},                         // signal page
    };
    for (const Case& c : cases) {
        EXPECT_EQ(seramDownload(c.virt, src.data(), c.len), c.ok) << std::hex << c.virt;
    }
    EXPECT_EQ(std::memcmp(ref.data(), seramArea, SERAM_PAGE_SIZE), 0);
    EXPECT_EQ(rec.stops, 0);  // a refused download never stops the computed channels
    seramSetWorkpageActive();
    // The same kind of write passed in the loop without a stop. Now the working page is active and
    // the download begins at its base, so the peer is called once.
    EXPECT_EQ(seramDownload(0x20000, src.data(), 4), 1);
    EXPECT_EQ(rec.stops, 1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "seramDownload(): stopped AWM scheduler due to CalPage download"));
    seramSetRefpageActive();
    EXPECT_EQ(seramDownload(0x20000, src.data(), 4), 1);
    // With the reference page active again, the same download is accepted but the count stays at
    // 1.
    EXPECT_EQ(rec.stops, 1);
    // This download lands in the adapt volatile page and is handed to the adjustment peer with the
    // real address inside seramArea, not the virtual one.
    EXPECT_EQ(seramDownload(0x60014, src.data(), 28), 1);
    EXPECT_EQ(rec.adjCalls, 1);
    EXPECT_EQ(rec.adjLength, 28);
    EXPECT_EQ(rec.adjDest, seramArea + 0x60014);
    EXPECT_EQ(seramDownload(0x20000, nullptr, 4), 0);
}

TEST_F(Seram, RangeTestsAreOverflowSafe) {
    uint8_t buf[0x40] = {};
    struct Case {
        uint32_t virt, len;
        uint8_t ok;
    };
    // Reads may end exactly at 0x70000, unlike downloads: 0x6FFFC + 4 passes and 0x6FFFD + 4 does
    // not. The last case wraps, as 0x10 + 0xFFFFFFF8 gives 8 in 32 bits, so a check on the plain
    // sum would let it through.
    const Case cases[] = {
        {0x6FFFC, 4, 1}, {0x6FFFD, 4, 0}, {0xFFFFFFF0, 0x20, 0}, {0x70000, 1, 0},
        {0, 0x70000, 1}, {1, 0x70000, 0}, {0x10, 0xFFFFFFF8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.virt);
        EXPECT_EQ(seramVirtualAddrRangeIsReadAccessAllowed(c.virt, c.len), c.ok);
        // The buffer has 64 bytes, so longer cases go through the range test alone; an accepted
        // read of 0x70000 bytes would overrun it.
        if (c.len <= sizeof buf) {
            EXPECT_EQ(seramReadMemory(buf, c.virt, c.len), c.ok);
        }
        if (!c.ok) {
            // Both checksum functions answer a refused range with 0.
            EXPECT_EQ(seramBuildChksum(c.virt, c.len), 0);
            EXPECT_EQ(seramChksumM16byAdd8(c.virt, c.len), 0);
        }
    }
    // Here the source wraps, in the next call the destination does; each must be caught on its
    // own.
    EXPECT_EQ(seramCopyPage(0x20000, 0xFFFFFFF0, 0x20), 0);
    EXPECT_EQ(seramCopyPage(0xFFFFFFF0, 0x20000, 0x20), 0);
    EXPECT_EQ(seramCopyPage(0x20000, 0x6FFF0, 0x10), 0);  // the area's end counts as outside
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(
        logHas(texts, "seramReadMemory(): Access denied, requested virtual address: 0xfffffff0"));
    EXPECT_TRUE(logHas(texts, "seramBuildChksum(): Access denied: virt. address: 0xfffffff0"));
    EXPECT_TRUE(logHas(texts, "seramCopyPage(0x00020000,0xfffffff0,0x00000020) called!"));
}

TEST_F(Seram, Checksums) {
    ASSERT_EQ(seramDownload(0x20010, reinterpret_cast<const uint8_t*>("123456789"), 9), 1);
    // 0x29B1 is the well-known check value of CRC-16 with polynomial 0x1021 and start value 0xFFFF
    // for the text "123456789".
    EXPECT_EQ(seramBuildChksum(0x20010, 9), 0x29B1);
    EXPECT_EQ(seramChksumM16byAdd8(0x20010, 9), 0x1DD);  // '1'..'9' = 477
}

// Each pair takes the last address inside a page and the first one past it, which pins the ends as
// exclusive.
TEST_F(Seram, PageTests) {
    EXPECT_EQ(seramVirtualAddrIsRefpage(0x1FFFF), 1);
    EXPECT_EQ(seramVirtualAddrIsRefpage(0x20000), 0);
    EXPECT_EQ(seramVirtualAddrIsWorkpage(0x20000), 1);
    EXPECT_EQ(seramVirtualAddrIsWorkpage(0x40000), 0);
    EXPECT_EQ(seramVirtualAddrIsSignalpage(0x419B3), 1);
    EXPECT_EQ(seramVirtualAddrIsSignalpage(0x419B4), 0);
    EXPECT_EQ(seramVirtualAddrIsAdaptpage(0x5002B), 1);
    EXPECT_EQ(seramVirtualAddrIsAdaptpage(0x5002C), 0);
    EXPECT_EQ(seramVirtualAddrIsAdaptVolatilepage(0x61C17), 1);
    EXPECT_EQ(seramVirtualAddrIsAdaptVolatilepage(0x61C18), 0);
}

TEST_F(Seram, CheckDataValidity) {
    auto d = defaultDataset();
    EXPECT_EQ(seram_CheckDataValidity(nullptr, SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE), -1);
    EXPECT_EQ(seram_CheckDataValidity(d.data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE + 1), -2);
    EXPECT_EQ(seram_CheckDataValidity(d.data(), 104, 100), -2);
    // Guards against wrapping: 0xFFFFFFFF + 4 is 3 in 32 bits, so a check that adds to the payload
    // size could find that it fits a size of 3.
    EXPECT_EQ(seram_CheckDataValidity(d.data(), 3, 0xFFFFFFFF), -2);
    EXPECT_EQ(seram_CheckDataValidity(d.data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE), 0);
    // Byte 40 lies inside the EPK and the CRC is now wrong as well. The result is -3 rather than
    // -4, so the EPK is compared before the CRC.
    d[40] = 'X';
    EXPECT_EQ(seram_CheckDataValidity(d.data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE), -3);
    // A clean copy is needed, as the damaged EPK would still give -3 and hide the CRC result.
    d = defaultDataset();
    d[0x500] ^= 1;
    EXPECT_EQ(seram_CheckDataValidity(d.data(), SERAM_DATASET_SIZE, SERAM_PAYLOAD_SIZE), -4);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "seram_CheckDataValidity: Data corrupted (Wrong CRC)"));
}

TEST_F(Seram, DatasetFileRoundTripAndRefusals) {
    auto d = defaultDataset();
    std::string path = testUnitRoot() + "/ds_file.bin";
    ASSERT_EQ(seram_StoreToFile(path.c_str(), d.data(), SERAM_DATASET_SIZE), 0);
    std::vector<uint8_t> back(SERAM_DATASET_SIZE);
    uint8_t refresh = 0;
    ASSERT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_DATASET_SIZE, &refresh), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(refresh, 0);
    std::vector<uint8_t> file;
    {
        std::ifstream f(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The file is a 256-byte header followed by the dataset, so file offset 300 is dataset byte
    // 44.
    ASSERT_EQ(file.size(), 256 + SERAM_DATASET_SIZE);
    EXPECT_EQ(file[4], 0x41);  // magic 0x53455241, little-endian
    EXPECT_EQ(file[32], 0x40);
    EXPECT_STREQ(reinterpret_cast<const char*>(file.data() + 128), "KLV11_BASE_0633");
    EXPECT_EQ(file[128 + 16], 0x40);
    EXPECT_EQ(file[255], 0);
    // The expected size must match the stored one exactly; one byte less is refused. The refresh
    // pointer may be null.
    EXPECT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_DATASET_SIZE - 1, nullptr), -1);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "seram_LoadFromFile: Descriptor: Data size mismatch!"));
    // Damages the data behind the header, which leaves the header's own CRC valid and lets the
    // load get as far as the descriptor CRC.
    file[300] ^= 1;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
    }
    EXPECT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_DATASET_SIZE, nullptr), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "seram_LoadFromFile: Descriptor CRC mismatch"));
    // Damages the header while the data byte is still flipped. The header message appears, so the
    // header is checked before the data.
    file[10] ^= 1;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
    }
    EXPECT_EQ(seram_LoadFromFile(path.c_str(), back.data(), SERAM_DATASET_SIZE, nullptr), -1);
    EXPECT_TRUE(logHas(SyslogCapture::texts(), "seram_LoadFromFile: fread() Head CRC32 invalid!"));
    // A raw reference-page image (marker first) is taken without header checks.
    writeDataset(d);
    ASSERT_EQ(seram_LoadFromFile(datasetPath().c_str(), back.data(), SERAM_DATASET_SIZE, &refresh),
              0);
    // A raw image sets refresh to 1, while the file with a header left it at 0, so a caller can
    // tell the two apart.
    EXPECT_EQ(refresh, 1);
    EXPECT_EQ(seram_StoreToFile(nullptr, d.data(), 4), -1);
    EXPECT_EQ(seram_StoreToFile(path.c_str(), d.data(), SERAM_PAGE_SIZE + 1), -1);
    EXPECT_EQ(seram_LoadFromFile((testUnitRoot() + "/missing").c_str(), back.data(), 4, nullptr),
              -1);
}

TEST(SeramErrorValue, TogglesEverySecondOfVirtualTime) {
    testUnitRoot();
    rtosUseVirtualTime(true);
    // The toggle is global, and the expected sequence below starts from 0.
    seramErrorToggle = 0;
    std::atomic<bool> stop{false};
    TASK_ID t = taskSpawn("tSeram1s", 100, 0, 65536, [&] {
        while (!stop.load()) {
            taskDelay(1000);
            seram_1s();
        }
    });
    ASSERT_NE(t, nullptr);
    // The task must have reached its first delay before time moves, or the first advance would not
    // count toward its second.
    ASSERT_TRUE(vtWaitIdle(5000));
    std::vector<uint32_t> seen;
    // Each round looks one tick before the second and right on it. In round 0 the value is still 0
    // after 999 ticks and becomes 0x7F7F7F7F at 1000; round 1 goes back to 0.
    for (int s = 0; s < 4; ++s) {
        vtAdvance(999);
        EXPECT_EQ(seramErrorToggle, s % 2 == 0 ? 0u : 0x7F7F7F7Fu);
        vtAdvance(1);
        seen.push_back(seramErrorToggle);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x7F7F7F7F, 0, 0x7F7F7F7F, 0}));
    stop = true;
    // The task's lambda refers to the local stop flag, so the task has to be gone before this
    // function returns.
    taskDelete(t);
    // Back to real time, since other tests wait in taskDelay and semTake without advancing a clock
    // by hand.
    rtosUseVirtualTime(false);
}

}  // namespace
