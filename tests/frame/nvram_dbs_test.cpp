// NVRAM double store against the simulated kernel NVRAM file of a private unit root.
#include "frame/nvram_dbs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "frame/boot_count.h"
#include "frame/checksum.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "tests/frame/nvram_unit_root.h"

// Exercises a store that keeps two mirror records per element, each with a CRC, a counter and the
// data, so that a torn write leaves the previous value readable. Tests call the store's read and
// write and inspect or damage the file behind it through rawRead and rawWrite. Reads are answered
// from RAM that nvram_dbs_init fills from the file, so a change made in the file counts only after
// a restart. File, store and injected kernel faults are shared by the process, and the fixture
// resets them before each test.
void kernelNvramTearWrite(unsigned skipWrites, size_t prefixBytes, bool powerOff);
void kernelNvramTearClear();

namespace {

std::string nvramPath() {
    return testUnitRoot() + "/nvram.bin";
}

std::vector<uint8_t> rawRead(uint32_t offset, uint32_t n) {
    // Bytes that the file does not have, because it is missing or shorter, stay zero.
    std::vector<uint8_t> b(n, 0);
    int fd = ::open(nvramPath().c_str(), O_RDONLY);
    if (fd >= 0) {
        ssize_t r = ::pread(fd, b.data(), n, offset);
        (void)r;
        ::close(fd);
    }
    return b;
}

// Goes past the store, whose RAM copy keeps the old bytes until the next init. It has to return
// void because it uses ASSERT macros.
void rawWrite(uint32_t offset, const std::vector<uint8_t>& b) {
    int fd = ::open(nvramPath().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), offset), static_cast<ssize_t>(b.size()));
    ::close(fd);
}

// A mirror record: CRC (or a wrong one), counter, data padded to 4.
std::vector<uint8_t> mirror(const std::vector<uint8_t>& data, uint16_t counter, bool valid) {
    std::vector<uint8_t> m(nvram_dbs_stride(static_cast<uint32_t>(data.size())), 0);
    std::memcpy(m.data() + 4, data.data(), data.size());
    // The CRC covers the data alone, not the counter or the padding. XOR with a nonzero constant
    // is certain to give a wrong one.
    uint16_t crc = crc16_ccitt(data.data(), static_cast<uint32_t>(data.size()));
    if (!valid)
        crc ^= 0x5A5A;
    m[0] = static_cast<uint8_t>(crc);
    m[1] = static_cast<uint8_t>(crc >> 8);
    m[2] = static_cast<uint8_t>(counter);
    m[3] = static_cast<uint8_t>(counter >> 8);
    return m;
}

std::vector<uint8_t> value(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // Bytes count up from seed * 37 and wrap at 256: seed 1 gives 37, 38, 39. Neighbouring seeds
    // differ in every byte, so old and new data cannot be confused.
    for (uint32_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed * 37 + i);
    return v;
}

// Stands for a power cycle: RAM values are dropped and the mirrors are judged again from the file.
void restart() {
    nvram_dbs_deinit();
    ASSERT_EQ(nvram_dbs_init(), 1);
}

class NvramDbs : public ::testing::Test {
  protected:
    void SetUp() override {
        testUnitRoot();
        nvram_dbs_deinit();
        // On the first test there may be no file yet, which is as good as an empty one.
        ASSERT_EQ(::truncate(nvramPath().c_str(), 0) == 0 || errno == ENOENT, true);
        kernelFailClear();
        kernelNvramTearClear();
        SyslogCapture::reset();
    }
    void TearDown() override { nvram_dbs_deinit(); }
};

TEST_F(NvramDbs, ItemTableGivesTheFixedOffsets) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    struct Row {
        const NvramElem* e;
        uint32_t offset;
    };
    // Offsets follow from the size and count of the items before in the same table. Changing one
    // of these moves all later items there, and values already stored would then be looked for in
    // the wrong place.
    const Row rows[] = {
        {&nvram_LapOutFra_Elem, 0x10000},
        {&nvram_lapStackCnt, 0x10030},
        {&nvram_lapStack, 0x10040},
        {&nvram_lapfunc, 0x11840},
        {&nvram_lapdist, 0x11870},
        {&nvram_lapsegments, 0x11880},
        {&nvram_fuelcons, 0x121E0},
        {&nvram_awmadj, 0x121F8},
        {&nvram_DispPage_Elem, 0x169F8},
        {&nvram_DispBright_Elem, 0x16A08},
        {&nvram_Annotation_Elem, 0x16A18},
        {&nvram_CARID_RVT_Elem, 0x16C20},
        {&nvram_RallyeSequence_Elem, 0x16C68},
        {&nvram_RallyeSwitch_Elem, 0x16C78},
        {&nvram_toggle_Elem, 0x16C88},
        {&nvram_DispBright_Duty_Elem, 0x16CC8},
        {&nvram_DispBright_Freq_Elem, 0x16CD8},
        {&nvram_DispPageSet_Elem, 0x16CE8},
        {&nvram_GpsTrackDet_Elem, 0x16D10},
        {&nvram_GpsModule_Elem, 0x16D20},
        {&nvram_pin_cfg, 0x16E10},
        {&nvram_Variables_Elem, 0x16E38},
        {&nvram_MenuTrackdetVars_Elem, 0x17938},
        {&nvram_laplength, 0x17998},
        {&nvram_error_mgr, 0x7EC00},
        {&nvram_error_mgr_id, 0x7EFC0},
        {&nvram_BootCnt_Elem, 0x7F048},
        {&nvram_hst_stream_ids, 0x7F058},
        {&nvram_FTest_Elem, 0x7F078},
        {&nvram_LapOutFra_AbsLapCnt, 0x7F088},
        {&nvram_AwmTime_Elem, 0x7F098},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(nvram_dbs_offset(r.e->id), r.offset) << "item " << r.e->id;
    }
    auto end = [](const NvramElem& e) {
        // The factor 2 is for the two mirrors: nvram_laplength starts at 0x17998 and takes 8 * 1 *
        // 2 bytes, so it ends at 0x179A8.
        return nvram_dbs_offset(e.id) + nvram_dbs_stride(e.size) * e.count * 2;
    };
    EXPECT_EQ(end(nvram_laplength), 0x179A8u);
    EXPECT_EQ(end(nvram_AwmTime_Elem), 0x7F278u);
    // The sizes agree with the ends above: 0x179A8 - 0x10000 is 31144, and 0x7F278 - 0x7EC00 is
    // 1656.
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "nvram_dbs_init: used space for RVT NV doublestore clone: 31144 (32768), no "
                       "clone: 1656 (4096)"));
}

TEST_F(NvramDbs, AllZeroAreaHasNoValidMirrorAndFirstWriteGoesToMirrorA) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    uint8_t buf[32];
    for (const NvramElem* const* t : {nvramCloneTable, nvramNoCloneTable}) {
        for (; *t != nullptr; ++t) {
            // A zeroed record must not pass as valid, otherwise a blank area would read as stored
            // zeros instead of telling the caller to use defaults.
            EXPECT_EQ(nvram_dbs_read(static_cast<int32_t>((*t)->id), 0, buf, 1), -1) << (*t)->id;
        }
    }
    auto v = value(20, 1);
    ASSERT_EQ(nvram_dbs_write(3, 0, v.data(), 20), 20);
    EXPECT_EQ(rawRead(0x11840, 24), mirror(v, 0, true));
    // Mirror B follows directly after A's 24 bytes (4 of header, 20 of data) and is not touched by
    // the first write.
    EXPECT_EQ(rawRead(0x11840 + 24, 24), std::vector<uint8_t>(24, 0));
}

// One start state of an element and what the store must do with it. A counter matters only if its
// mirror is valid: with only A valid, 3 wins over B's 40.
struct MirrorCase {
    const char* name;
    bool validA, validB;
    uint16_t ctrA, ctrB;
    int readFrom;  // 0 A, 1 B, -1 none
    int writeTo;   // 0 A, 1 B
    // One above the counter of the mirror read from, modulo 65536, or 0 if neither mirror was
    // valid.
    uint16_t newCtr;
};

class NvramMirrors : public NvramDbs, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(NvramMirrors, ChoosesNewerForReadAndOtherForWrite) {
    const MirrorCase& c = GetParam();
    const uint32_t base = 0x7F048;  // item 258, 4 bytes, stride 8
    auto a = value(4, 1), b = value(4, 2), n = value(4, 3);
    std::vector<uint8_t> img = mirror(a, c.ctrA, c.validA);
    auto mb = mirror(b, c.ctrB, c.validB);
    img.insert(img.end(), mb.begin(), mb.end());
    // Has to be in the file before nvram_dbs_init, which loads it and picks the newer mirror.
    rawWrite(base, img);
    ASSERT_EQ(nvram_dbs_init(), 1);
    uint8_t out[4] = {};
    if (c.readFrom < 0) {
        EXPECT_EQ(nvram_dbs_read(258, 0, out, 4), -1);
        // A read of length 0 copies nothing but still tells whether a value exists: -1 here, 0
        // when a mirror is valid.
        EXPECT_EQ(nvram_dbs_read(258, 0, out, 0), -1);
    } else {
        EXPECT_EQ(nvram_dbs_read(258, 0, out, 4), 4);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.readFrom == 0 ? a : b);
        EXPECT_EQ(nvram_dbs_read(258, 0, out, 0), 0);
        EXPECT_EQ(nvram_dbs_read(258, 0, nullptr, 4), 0);
    }
    ASSERT_EQ(nvram_dbs_write(258, 0, n.data(), 4), 4);
    EXPECT_EQ(rawRead(base + 8 * c.writeTo, 8), mirror(n, c.newCtr, true));
    // The mirror that held the current value must stay byte for byte as it was, since it is the
    // fallback if the write is torn.
    EXPECT_EQ(rawRead(base + 8 * (1 - c.writeTo), 8),
              c.writeTo == 0 ? mb : mirror(a, c.ctrA, c.validA));
    EXPECT_EQ(nvram_dbs_read(258, 0, out, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), n);
}

// Counters are compared with wrap-around: 0 is one step after 65535, so in the first row B is
// newer and the write goes to A with counter 1. Equal counters favour A. The names become part of
// the test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvramMirrors,
    ::testing::Values(MirrorCase{"wrap65535to0", true, true, 65535, 0, 1, 0, 1},
                      MirrorCase{"wrap0after65535", true, true, 0, 65535, 0, 1, 1},
                      MirrorCase{"equal", true, true, 5, 5, 0, 1, 6},
                      MirrorCase{"aNewer", true, true, 10, 9, 0, 1, 11},
                      MirrorCase{"bNewer", true, true, 9, 10, 1, 0, 11},
                      MirrorCase{"onlyA", true, false, 3, 40, 0, 1, 4},
                      MirrorCase{"onlyB", false, true, 40, 7, 1, 0, 8},
                      MirrorCase{"none", false, false, 3, 4, -1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NvramDbs, FlippedByteInNewerMirrorMakesOlderWin) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    auto oldV = value(32, 4), newV = value(32, 5);
    ASSERT_EQ(nvram_dbs_write(11, 0, oldV.data(), 32), 32);  // mirror A, counter 0
    ASSERT_EQ(nvram_dbs_write(11, 0, newV.data(), 32), 32);  // mirror B, counter 1
    auto b = rawRead(0x16C20 + 36 + 4 + 7, 1);
    // Skips mirror A (36 bytes) and the header of B (4) to hit data byte 7 of the newer value; its
    // CRC no longer fits.
    b[0] ^= 0x01;
    rawWrite(0x16C20 + 36 + 4 + 7, b);
    restart();
    uint8_t out[32];
    ASSERT_EQ(nvram_dbs_read(11, 0, out, 32), 32);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), oldV);
}

TEST_F(NvramDbs, BothMirrorsBadGivesDefaultsBootCounterRestartsAtOne) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    boot_count_ini();
    boot_count_ini();
    EXPECT_EQ(boot_count_get(), 2u);
    auto bad = rawRead(0x7F048, 16);
    // Of the 16 bytes, 0 to 7 are mirror A and 8 to 15 mirror B, each with 4 header bytes first.
    bad[5] ^= 0xFF;   // data of mirror A
    bad[13] ^= 0xFF;  // data of mirror B
    rawWrite(0x7F048, bad);
    restart();
    uint32_t v = 0;
    EXPECT_EQ(nvram_dbs_read(258, 0, &v, 4), -1);
    SyslogCapture::reset();
    boot_count_ini();
    EXPECT_EQ(boot_count_get(), 1u);
    EXPECT_TRUE(
        logHas(SyslogCapture::texts(), "boot_count_ini: could not read boot counter from nvram"));
    // The restarted count was stored as well, so the next start goes on to 2 instead of falling
    // back to 1 again.
    restart();
    boot_count_ini();
    EXPECT_EQ(boot_count_get(), 2u);
}

TEST_F(NvramDbs, BootCounterCountsStarts) {
    for (uint32_t i = 1; i <= 3; ++i) {
        restart();
        boot_count_ini();
        EXPECT_EQ(boot_count_get(), i);
    }
}

TEST_F(NvramDbs, RefusedRequests) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    auto v = value(6, 1);
    ASSERT_EQ(nvram_dbs_write(0, 1, v.data(), 6), 6);
    uint8_t out[300];
    struct Req {
        // Wide enough for -1, which the read gets as a signed id and the write as 0xFFFFFFFF.
        int64_t item;
        uint32_t index;
    };
    // Ids run from 0 to 23 in the clone table and from 256 to 262 in the other, so 24, 255 and 263
    // lie just outside. The remaining rows use an index past the element count, or a negative id.
    for (Req r :
         {Req{0, 2}, Req{24, 0}, Req{255, 0}, Req{263, 0}, Req{-1, 0}, Req{258, 1}, Req{2, 256}}) {
        EXPECT_EQ(nvram_dbs_read(static_cast<int32_t>(r.item), r.index, out, 1), -1)
            << r.item << "/" << r.index;
        EXPECT_EQ(nvram_dbs_write(static_cast<uint32_t>(r.item), r.index, v.data(), 6), -1)
            << r.item << "/" << r.index;
    }
    // Once per process life (an earlier test in this process may have used the flag).
    auto texts = SyslogCapture::texts();
    EXPECT_LE(logCount(texts, "nvram_get_mirror_ptr_read: RVT index too high"), 1);
    EXPECT_LE(logCount(texts, "nvram_get_mirror_ptr_write: RVT index too high"), 1);
    // Null data: 0, nothing changed.
    auto before = rawRead(0x10000, 40);
    EXPECT_EQ(nvram_dbs_write(0, 1, nullptr, 6), 0);
    // 40 bytes take in index 0 (24), mirror A of index 1 (12) and the CRC and counter of its
    // mirror B, where the next write would go.
    EXPECT_EQ(rawRead(0x10000, 40), before);
    // A shorter write is refused (it would mix a new head with a stale tail).
    EXPECT_EQ(nvram_dbs_write(0, 1, v.data(), 5), -1);
    // Unlike a read of length 0, a write of length 0 is an error.
    EXPECT_EQ(nvram_dbs_write(0, 1, v.data(), 0), -1);
    EXPECT_EQ(rawRead(0x10000, 40), before);
    // Longer requests are cut to the item size, logged once.
    EXPECT_EQ(nvram_dbs_read(0, 1, out, 300), 6);
    EXPECT_EQ(nvram_dbs_read(0, 1, out, 300), 6);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), v);
    std::vector<uint8_t> longer(300, 9);
    EXPECT_EQ(nvram_dbs_write(0, 1, longer.data(), 300), 6);
    auto more = SyslogCapture::texts();
    texts.insert(texts.end(), more.begin(), more.end());
    EXPECT_LE(logCount(texts, "nvram_dbs_read: RVT requested more bytes than allowed"), 1);
    EXPECT_LE(logCount(texts, "nvram_dbs_write: RVT try to write more bytes than allowed"), 1);
}

TEST_F(NvramDbs, RequestsBeforeInitAreRefusedUnderFloodGuard) {
    uint8_t out[4] = {};
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(nvram_dbs_read(258, i, out, 4), -1);
    auto texts = SyslogCapture::texts();
    // The index differs from message to message, yet the guard still counts them as one flood and
    // stops after 13. Index 1 and up do not exist for this item, so the init check comes before
    // the index check. Item 258 appears as id 26 in the record.
    EXPECT_EQ(logCount(texts, "nvram_dbs_read: request rejected init not done, id 26 idx"), 13);
    EXPECT_EQ(logCount(texts, "Flooding suspicion!"), 1);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(nvram_dbs_write(1, i, out, 4), -1);
    texts = SyslogCapture::texts();
    EXPECT_EQ(logCount(texts, "nvram_dbs_write: request rejected init not done, id 1 idx"), 13);
    EXPECT_EQ(logCount(texts, "Flooding suspicion!"), 1);
}

TEST_F(NvramDbs, WriteSendsHeaderAndDataOfTargetMirrorWithItsPriority) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    // Drops the calls made by init, so that the log holds just the two writes.
    kernelCallLogClear();
    auto v = value(20, 1);
    ASSERT_EQ(nvram_dbs_write_lowprio(256, 3, v.data(), 20), 20);
    ASSERT_EQ(nvram_dbs_write(256, 3, v.data(), 20), 20);
    auto log = kernelCallLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].number, 2701u);
    EXPECT_EQ(log[0].args[1], 24u);
    // The mirrors of one index lie side by side: index 3 has A at 6 * 24 and B at 7 * 24. Header
    // and data go out in a single call of 24 bytes.
    EXPECT_EQ(log[0].args[2], 0x7EC00u + 6 * 24);  // index 3, mirror A
    EXPECT_EQ(log[1].number, 2692u);
    EXPECT_EQ(log[1].args[2], 0x7EC00u + 7 * 24);  // index 3, mirror B
}

TEST_F(NvramDbs, FailedKernelWriteReturnsZeroKeepsRamValueUntilRestart) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    auto oldV = value(4, 1), newV = value(4, 2);
    ASSERT_EQ(nvram_dbs_write(4, 0, oldV.data(), 4), 4);
    // 2692 is the call behind the normal-priority write; the low-priority one uses 2701.
    kernelFailNext(2692);
    EXPECT_EQ(nvram_dbs_write(4, 0, newV.data(), 4), 0);
    uint8_t out[4];
    ASSERT_EQ(nvram_dbs_read(4, 0, out, 4), 4);
    // RAM takes the new value although the kernel refused it, so a return of 0 means not stored,
    // not unchanged.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), newV);
    restart();
    ASSERT_EQ(nvram_dbs_read(4, 0, out, 4), 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), oldV);
}

TEST_F(NvramDbs, TornWriteKeepsThePreviousValue) {
    const uint32_t size = 44;  // item 22
    // Cuts inside the CRC, inside the counter, right after the header, within the data, one byte
    // short, and not at all: a record is 44 + 4 = 48 bytes.
    for (size_t prefix : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                          size_t{size / 2}, size_t{size + 3}, size_t{size + 4}}) {
        SCOPED_TRACE(prefix);
        restart();
        auto oldV = value(size, static_cast<uint8_t>(prefix * 2 + 10));
        auto newV = value(size, static_cast<uint8_t>(prefix * 2 + 11));
        ASSERT_EQ(nvram_dbs_write(22, 0, oldV.data(), size), static_cast<int32_t>(size));
        // Skips no write, so the very next one is cut after prefix bytes. Its return value is
        // ignored, as only what a restart finds counts.
        kernelNvramTearWrite(0, prefix, false);
        nvram_dbs_write(22, 0, newV.data(), size);
        restart();
        uint8_t out[size];
        ASSERT_EQ(nvram_dbs_read(22, 0, out, size), static_cast<int32_t>(size));
        // Until all 48 bytes have arrived, the other mirror with the old value must win.
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), prefix >= size + 4 ? newV : oldV);
    }
}

TEST_F(NvramDbs, TableBeyondItsAreaFailsStartWrongIdOnlyLogged) {
    // The size includes room for the header: (16380 + 4) * 2 mirrors is exactly 32768, and a full
    // area is still accepted.
    const NvramElem big0 = {0, 16380, 1};  // 32768 bytes: the whole clone area
    const NvramElem one = {5, 4, 1};       // wrong id at position 1, and beyond the area
    const NvramElem* const fits[] = {&big0, nullptr};
    const NvramElem* const over[] = {&big0, &one, nullptr};
    const NvramElem* const noclone[] = {&nvram_error_mgr, nullptr};
    EXPECT_EQ(nvram_dbs_initTables(fits, noclone), 1);
    SyslogCapture::reset();
    EXPECT_EQ(nvram_dbs_initTables(over, noclone), 0);
    auto texts = SyslogCapture::texts();
    EXPECT_TRUE(logHas(texts, "nvram_dbs_init: RVT wrong id 5, expected 1"));
    EXPECT_TRUE(
        logHas(texts, "nvram_dbs_init RVT with element 1 the assigned nvram size is exceeded!"));
    uint8_t out[4];
    // Item 0 fitted, but after a failed init no item is served at all.
    EXPECT_EQ(nvram_dbs_read(0, 0, out, 4), -1);
    const NvramElem bigNc = {256, 2044, 1};  // 4096 bytes
    const NvramElem* const ncOver[] = {&bigNc, &nvram_error_mgr_id, nullptr};
    EXPECT_EQ(nvram_dbs_initTables(fits, ncOver), 0);
    EXPECT_TRUE(logHas(SyslogCapture::texts(),
                       "nvram_dbs_init with element 1 the assigned nvram size is exceeded!"));
}

TEST_F(NvramDbs, ConcurrentWritersAndReadersNeverSeeAMix) {
    ASSERT_EQ(nvram_dbs_init(), 1);
    // Seed 0 gives the bytes 0, 1, 2 up to 39, the one value in this test whose bytes differ from
    // each other.
    auto v = value(40, 0);
    ASSERT_EQ(nvram_dbs_write(21, 7, v.data(), 40), 40);
    std::atomic<int> faults{0};
    std::atomic<int> running{0};
    auto writer = [&](uint8_t seed) {
        for (int i = 0; i < 300; ++i) {
            // All 40 bytes are equal, so a read that joins parts of two writes shows up as
            // differing bytes.
            std::vector<uint8_t> w(40, static_cast<uint8_t>(seed + i));
            if (nvram_dbs_write(21, 7, w.data(), 40) != 40)
                faults++;
        }
        running--;
    };
    auto reader = [&] {
        for (int i = 0; i < 600; ++i) {
            uint8_t out[40];
            if (nvram_dbs_read(21, 7, out, 40) != 40) {
                faults++;
                continue;
            }
            for (int k = 1; k < 40; ++k) {
                // Differing bytes are a fault unless they fit the start value, where byte k equals
                // k and byte 0 is 0. A reader may still meet it before the first write. The break
                // keeps it to one fault per read.
                if (out[k] != out[0] && !(i == 0 && out[k] == static_cast<uint8_t>(k))) {
                    if (!(out[0] == 0 && out[k] == static_cast<uint8_t>(k)))
                        faults++;
                    break;
                }
            }
        }
        running--;
    };
    running = 3;
    TASK_ID t1 = taskSpawn("tNvW1", 100, 0, 65536, [&] { writer(1); });
    TASK_ID t2 = taskSpawn("tNvW2", 100, 0, 65536, [&] { writer(101); });
    TASK_ID t3 = taskSpawn("tNvR", 100, 0, 65536, reader);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    ASSERT_NE(t3, nullptr);
    // All three tasks must have ended before the faults are read and restart() closes the store
    // under them.
    taskWait(t1, WAIT_FOREVER);
    taskWait(t2, WAIT_FOREVER);
    taskWait(t3, WAIT_FOREVER);
    EXPECT_EQ(faults.load(), 0);
    restart();
    uint8_t out[40];
    ASSERT_EQ(nvram_dbs_read(21, 7, out, 40), 40);
    // What reached the file must also come from one write, whichever writer was last.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), std::vector<uint8_t>(40, out[0]));
}

}  // namespace
