// The measurement server: the address-list check, the list requests of both families, the
// sampling pass and its offline-data supervision, with the real command task on virtual time.
// Replies to the own PID are recorded instead of reaching the gateway.
#include "bus/meas_man.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bus/meas_man_req_internal.h"
#include "bus/meas_man_test_seams.h"
#include "frame/cal_layout.h"
#include "tests/bus/meas_bus_fixture.h"

using namespace measbus;

namespace {

// Offsets into seramArea. adr() puts the own PID, 44, into the top byte, so adr(A_OFS) is
// 0x2C041000.
constexpr uint32_t A_OFS = 0x41000;  // FLOAT
constexpr uint32_t B_OFS = 0x41010;  // UINT16[8]
constexpr uint32_t C_OFS = 0x41030;  // UINT8
constexpr uint32_t MANY_OFS = 0x41040;

// SetUp calls this before each test, but the registry lives as long as the process, and adding a
// name again would succeed and leave a second entry. The static initialiser therefore registers on
// the first call only.
void registerVariables() {
    static const bool done = [] {
        // The last two values are sensitivity and offset, and the one before them is the bit mask.
        // With 2 and 10, a name request must report factor 1/2 = 0.5 and offset -10/2 = -5.
        meascalinfo_t a{adr(A_OFS), MEASCALINFO_FLOAT, 1, 0, 2.0f, 10.0f};
        meascalinfo_t b{adr(B_OFS), MEASCALINFO_UINT16, 8, 0, 1.0f, 0.0f};
        meascalinfo_t c{adr(C_OFS), MEASCALINFO_UINT8, 1, 0x0F, 1.0f, 0.0f};
        meascalinfo_t zero{adr(C_OFS), MEASCALINFO_UINT8, 1, 0, 0.0f, 0.0f};
        // PID 9 in the top byte instead of the own 44, so that a request for this name has to be
        // refused.
        meascalinfo_t foreign{(9u << 24) | C_OFS, MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
        meascalinfo_addInfo("a", &a);
        meascalinfo_addInfo("b", &b);
        meascalinfo_addInfo("c", &c);
        meascalinfo_addInfo("zero_sens", &zero);
        meascalinfo_addInfo("foreign", &foreign);
        for (int i = 0; i < 24; i++) {
            meascalinfo_t v{adr(MANY_OFS + i), MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
            meascalinfo_addInfo(("v" + std::to_string(i)).c_str(), &v);
        }
        return true;
    }();
    (void)done;
}

// The bus is started once per process, so lists, handlers and variables outlive a single test.
// Each test therefore begins and ends with a reset of the server, and compares handle counts with
// a value taken beforehand instead of with zero.
class MeasMan : public ::testing::Test {
  protected:
    void SetUp() override {
        startBus();
        // Has to follow startBus(), whose modules install their own handlers. From here on these
        // replies end in the recorder and no longer reach the code that would normally act on
        // them, which some tests below depend on.
        for (uint16_t code : {0x501, 0x506, 0x511, 0x513, 0x515, 0x517, 0x518, 0x1100}) {
            ci_register_handler(code, recordHandler);
        }
        registerVariables();
        meas_man_resetForTest();
        settle();
        // Cleared only after settle(), so that nothing still under way from the reset is counted
        // as a reply of the test. The lock is needed because recordHandler appends under the same
        // mutex.
        std::lock_guard<std::mutex> g(rec_mutex);
        recorded.clear();
    }
    void TearDown() override {
        meas_man_resetForTest();
        settle();
    }

    // Creates a local list by 0x500 and returns its reply.
    Rec create(uint16_t raster, uint16_t divisor, uint16_t sample, uint16_t slots, uint16_t flags,
               const std::vector<uint32_t>& words, uint32_t sref = 0x1234) {
        // sendCmd returns only when the bus is idle, so the reply has been recorded by the time it
        // is looked up.
        sendCmd(0x500, OWN, sref, 0, createPayload(raster, divisor, sample, slots, flags, words));
        auto replies = takeRecorded(0x501);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Rec{} : replies[0];
    }

    // The reply to 0x500 starts with the FIFO reference. The pointer starts as null, so a
    // reference that resolves to nothing can be caught by the caller's null check.
    static dynkomm_fifo_t* fifoOf(const Rec& reply) {
        dynkomm_fifo_t* f = nullptr;
        dynkomm_get_fifo(bus_get32(reply.payload.data()), &f);
        return f;
    }
};

// A list is a row of groups, each a marker, its items and a 0; one more 0 where a marker would
// stand ends the list. A negative marker -n announces items of n bytes given by address, a
// positive one items of that many bytes given as raw offsets into the area.
TEST(MeasAdrListCheck, TableOfLists) {
    struct Case {
        const char* what;
        std::vector<int32_t> words;
        int result;
        uint32_t sample;
    };
    // The sample size is 4 bytes of time stamp plus the items: two groups give 4 + 2 * 4 + 1 = 13.
    // Raw items must end within 0x70000: 0x6FFFA + 6 just fits, 0x6FFFB + 6 is one byte over. Four
    // items of 400 bytes make 1604, which is too big although the marker itself is accepted.
    const Case cases[] = {
        {"two groups", {-4, 0x1000, 0x1004, 0, -1, 0x1008, 0, 0}, MEAS_CHECK_OK, 13},
        {"empty list", {0}, MEAS_CHECK_OK, 4},
        {"8-byte group", {-8, 0x1000, 0, 0}, MEAS_CHECK_OK, 12},
        {"raw group inside", {6, 0x6FFFA, 0, 0}, MEAS_CHECK_OK, 10},
        {"raw group over the end", {6, 0x6FFFB, 0, 0}, MEAS_CHECK_RAW_ITEM, 0},
        {"raw item outside", {4, 0x70000, 0, 0}, MEAS_CHECK_RAW_ITEM, 0},
        {"no list end", {-4, 0x1000, 0}, MEAS_CHECK_NO_END, 0},
        {"no group end", {-4, 0x1000}, MEAS_CHECK_NO_END, 0},
        {"bad marker", {-3, 0x1000, 0, 0}, MEAS_CHECK_MARKER, 0},
        {"marker 512", {512, 0x1000, 0, 0}, MEAS_CHECK_MARKER, 0},
        {"too big", {400, 0x100, 0x200, 0x300, 0x400, 0, 0}, MEAS_CHECK_TOO_BIG, 0},
    };
    for (const auto& c : cases) {
        meas_adr_check_t out{};
        int r = meas_adr_list_check(c.words.data(), static_cast<uint32_t>(c.words.size()), &out);
        EXPECT_EQ(r, c.result) << c.what;
        // The size is compared for accepted lists only; the 0 in the refused rows is a filler and
        // promises nothing about the output.
        if (r == MEAS_CHECK_OK) {
            EXPECT_EQ(out.sample_size, c.sample) << c.what;
        }
    }
    // This list needs 4 + 4 = 8 bytes. The arguments after the word count are raster, slot count
    // and claimed sample size. A claim of 7 is refused, while 12 passes, since a claim may exceed
    // the need but not fall below it.
    const int32_t ok[] = {-4, 0x1000, 0, 0};
    EXPECT_EQ(meas_list_request_check(ok, 4, 20, 4, 8, nullptr), MEAS_CHECK_RASTER);
    EXPECT_EQ(meas_list_request_check(ok, 4, 3, 3, 8, nullptr), MEAS_CHECK_SLOTS);
    EXPECT_EQ(meas_list_request_check(ok, 4, 3, 0, 8, nullptr), MEAS_CHECK_SLOTS);
    EXPECT_EQ(meas_list_request_check(ok, 4, 3, 4, 7, nullptr), MEAS_CHECK_SAMPLE_SIZE);
    EXPECT_EQ(meas_list_request_check(ok, 4, 3, 4, 12, nullptr), MEAS_CHECK_OK);
}

TEST(MeasCalInfo, LayoutVariablesAndTypes) {
    startBus();
    // This name and the two looked up after it are not added by any test here; they are in the
    // registry once the bus has started.
    const meascalinfo_t* epk = meascalinfo_getInfo("EPKID");
    ASSERT_NE(epk, nullptr);
    EXPECT_EQ(epk->pAdr, adr(CALVA_EPKID_FOR_APP));
    EXPECT_EQ(epk->dLength, CALSIZE_EPKID_FOR_APP);
    const meascalinfo_t* ts = meascalinfo_getInfo("ts_value");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->pAdr, adr(CALVA_ts_value));
    EXPECT_EQ(ts->dType, MEASCALINFO_UINT32);
    const meascalinfo_t* loc = meascalinfo_getInfo("error_location");
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->dLength, 20u);
    EXPECT_EQ(meascalinfo_getInfo("no such variable"), nullptr);
    EXPECT_EQ(getSizeofType(MEASCALINFO_FLOAT), 4u);
    EXPECT_EQ(getSizeofType(MEASCALINFO_SINT16), 2u);
    EXPECT_EQ(getSizeofType(7), 0u);
    // A name added twice: the first stays what a look-up finds.
    meascalinfo_t first{adr(0x41100), MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
    meascalinfo_t second{adr(0x41200), MEASCALINFO_UINT8, 1, 0, 1.0f, 0.0f};
    ASSERT_NE(meascalinfo_addInfo("twice", &first), nullptr);
    // Adding a name again still returns non-null, so a successful add does not prove that the name
    // now leads to the new address.
    ASSERT_NE(meascalinfo_addInfo("twice", &second), nullptr);
    EXPECT_EQ(meascalinfo_getInfo("twice")->pAdr, adr(0x41100));
}

TEST_F(MeasMan, CreateSamplesThirteenBytesInSixteenByteSlots) {
    auto& fa = *reinterpret_cast<float*>(seramArea + A_OFS);
    fa = 1.5f;
    // b[0] is stored low byte first, as 0x1234. The list fetches 4 bytes from here, so b[1] has to
    // be zero for the slot to hold 0x00001234.
    seramArea[B_OFS] = 0x34;
    seramArea[B_OFS + 1] = 0x12;
    seramArea[C_OFS] = 0xAB;
    // 0xFFFFFFFC is marker -4 and 0xFFFFFFFF is marker -1. The sample is 4 + 4 + 4 + 1 = 13 bytes,
    // and the FIFO rounds its slot up to 16.
    Rec reply = create(3, 1, 13, 4, MEAS_FLAG_QUEUE,
                       {0xFFFFFFFC, adr(A_OFS), adr(B_OFS), 0, 0xFFFFFFFF, adr(C_OFS), 0, 0});
    // The reply returns the requester's reference as peer_ref and brings the server's handle for
    // the list as sender_ref. That handle is what later stop and divisor commands must name.
    EXPECT_EQ(reply.hdr.peer_ref, 0x1234u);
    EXPECT_NE(reply.hdr.sender_ref, 0u);
    ASSERT_EQ(reply.payload.size(), 4u + 2 * 3);  // FIFO reference and three latencies
    dynkomm_fifo_t* f = fifoOf(reply);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->slot_size, 16);
    EXPECT_EQ(meas_man_list_count(), 1u);
    meas_man_copy(3, 4242);
    const uint8_t* s = dynkomm_read(f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bus_get32(s), 4242u);
    // The float travels as a 32-bit word in bus byte order, so it is read as an integer first and
    // its bits are then copied into the float.
    uint32_t bits = bus_get32(s + 4);
    float got;
    memcpy(&got, &bits, 4);
    EXPECT_EQ(got, 1.5f);
    EXPECT_EQ(bus_get32(s + 8), 0x1234u);  // b read as 4 bytes, little-endian u16 + next
    EXPECT_EQ(s[12], 0xAB);
    dynkomm_readdone(f);
    EXPECT_EQ(dynkomm_read(f), nullptr);
}

TEST_F(MeasMan, RawGroupItemsFromOffset512GetTheirHandle) {
    // A raw group of 4-byte items at 0x41100 and 0x100, then a size group.
    const std::vector<uint32_t> words{4, 0x41100, 0x100, 0, 0xFFFFFFFC, adr(A_OFS), 0, 0};
    Rec reply = create(3, 1, 16, 4, 0, words);
    ASSERT_EQ(reply.payload.size(), 4u + 2u * 4u);  // a latency for each non-marker word
    meas_man_list_t* l = meas_man_find(reply.hdr.sender_ref);
    ASSERT_NE(l, nullptr);
    const uintptr_t area = reinterpret_cast<uintptr_t>(seramArea);
    // handles[] runs parallel to the words of the request, markers included: index 1 is the raw
    // offset 0x41100, index 2 the raw offset 0x100 and index 5 the address of a. Raw offsets and
    // full addresses both resolve to a place inside seramArea.
    EXPECT_EQ(seramMeasGetAddr(&l->handles[1]), area + 0x41100);
    EXPECT_EQ(seramMeasGetAddr(&l->handles[2]), 0u);  // below 512: no handle
    EXPECT_EQ(seramMeasGetAddr(&l->handles[5]), area + A_OFS);
    EXPECT_EQ(seramMeasGetAddr(&l->handles[0]), 0u);  // the marker
}

TEST_F(MeasMan, DivisorsOneThreeAndZero) {
    std::vector<dynkomm_fifo_t*> fifos;
    // Over the nine passes below, divisor 1 samples nine times, divisor 3 every third pass and so
    // three times, and divisor 0 not at all. With 16 slots none of the queues can fill up and
    // distort the counts.
    for (uint16_t d : {1, 3, 0}) {
        Rec r = create(5, d, 8, 16, MEAS_FLAG_QUEUE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
        fifos.push_back(fifoOf(r));
        ASSERT_NE(fifos.back(), nullptr);
    }
    for (int pass = 0; pass < 9; pass++) {
        meas_man_copy(5, 100 + pass);
    }
    std::vector<int> counts;
    for (auto* f : fifos) {
        int n = 0;
        while (dynkomm_read(f) != nullptr) {
            dynkomm_readdone(f);
            n++;
        }
        counts.push_back(n);
    }
    EXPECT_EQ(counts, (std::vector<int>{9, 3, 0}));
}

TEST_F(MeasMan, FullQueueCountsLossPerDuePass) {
    Rec r = create(4, 1, 8, 2, MEAS_FLAG_QUEUE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    ASSERT_NE(fifoOf(r), nullptr);
    // The loss counter belongs to the raster and is not assumed to start at zero, so only its
    // growth is checked. Nothing is read here: two of the five passes fill the two slots and the
    // other three are lost.
    uint32_t before = data_loss_cnt[4];
    for (int pass = 0; pass < 5; pass++) {
        meas_man_copy(4, 1);
    }
    EXPECT_EQ(data_loss_cnt[4] - before, 3u);
}

TEST_F(MeasMan, TimeStampZeroKeptWhenTheFirstListAsks) {
    Rec r =
        create(6, 1, 8, 4, MEAS_FLAG_QUEUE | MEAS_FLAG_KEEP_TS0, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    dynkomm_fifo_t* f = fifoOf(r);
    ASSERT_NE(f, nullptr);
    // Moves the clock on before a pass with stamp 0, so that a stamp taken from the clock instead
    // would show up as a nonzero value.
    vtAdvance(50);
    meas_man_copy(6, 0);
    const uint8_t* s = dynkomm_read(f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bus_get32(s), 0u);
}

TEST_F(MeasMan, OfflineListWaitsForSyncAndStopsOnceOnBackwardTime) {
    fpgaKnobTsynJump(100000);  // ten seconds of measurement time to go back in
    TsynSyncFields sync;
    sync.state = 1;
    fpgaKnobTsynSync(sync);
    // 600 passes of 10 ms are 6 s, safely past the 5 s limit, so the list is created while offline
    // data is disabled.
    for (int i = 0; i < 600; i++) {
        meas_man_10ms();  // no synchronisation for 5 s: offline data disabled
    }
    Rec r =
        create(3, 1, 8, 16, MEAS_FLAG_QUEUE | MEAS_FLAG_OFFLINE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    dynkomm_fifo_t* f = fifoOf(r);
    ASSERT_NE(f, nullptr);
    sync.state = 3;
    fpgaKnobTsynSync(sync);
    int sampled = 0;
    int passesBefore = 0;
    // Runs until the first sample comes out. The pass index starts at 0, so an index of 10 means
    // that ten passes gave nothing and the eleventh delivered.
    for (int pass = 0; pass < 20 && sampled == 0; pass++) {
        meas_man_10ms();
        vtAdvance(10);
        meas_man_copy(3, time_getTimestamp());
        while (dynkomm_read(f) != nullptr) {
            dynkomm_readdone(f);
            sampled++;
        }
        passesBefore = pass;
    }
    EXPECT_EQ(passesBefore, 10);  // 100 ms after full synchronisation
    EXPECT_TRUE(meas_man_copy_offline_data_enabled());
    // 100000 units are ten seconds, so this goes back 200 ms. The five passes add only 50 ms, so
    // all of them lie before the last sample's time, yet just one 0x506 may be sent and the list
    // must stay silent.
    fpgaKnobTsynJump(-2000);
    for (int pass = 0; pass < 5; pass++) {
        vtAdvance(10);
        meas_man_copy(3, time_getTimestamp());
    }
    settle();
    auto errors = takeRecorded(0x506);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].hdr.sender_ref, 3u);
    EXPECT_EQ(errors[0].hdr.peer_ref, r.hdr.sender_ref);
    EXPECT_EQ(dynkomm_read(f), nullptr);
    EXPECT_EQ(measblock_stopped[3], 1u);
    // The jumps of this test add up to zero (100000 - 2000 - 98000), which keeps the shared clock
    // free of an offset for the tests that follow.
    fpgaKnobTsynJump(-98000);
}

TEST_F(MeasMan, SyncErrorAfterFiveSecondsWithoutSynchronisation) {
    TsynSyncFields sync;
    sync.state = 3;
    fpgaKnobTsynSync(sync);
    // Eleven passes in state 3 are what it takes to enable offline data, the same count the
    // previous test finds by sampling.
    for (int i = 0; i < 11; i++) {
        meas_man_10ms();
    }
    ASSERT_TRUE(meas_man_copy_offline_data_enabled());
    create(3, 1, 8, 16, MEAS_FLAG_QUEUE | MEAS_FLAG_OFFLINE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    sync.state = 1;
    fpgaKnobTsynSync(sync);
    resetLog();
    // 500 passes are exactly 5 s and must not yet trip the supervision; the single pass after the
    // check is the one that does. The log was emptied just before, so the message found later
    // stems from this stretch.
    for (int i = 0; i < 500; i++) {
        meas_man_10ms();
    }
    EXPECT_TRUE(meas_man_copy_offline_data_enabled());
    meas_man_10ms();
    EXPECT_FALSE(meas_man_copy_offline_data_enabled());
    EXPECT_TRUE(logged("meas_man_10ms: set ERROR_MGR_ERR_TYPE_SYNC_ERROR"));
    sync.state = 3;
    fpgaKnobTsynSync(sync);
    meas_man_10ms();
    EXPECT_TRUE(logged("meas_man_10ms: clr ERROR_MGR_ERR_TYPE_SYNC_ERROR"));
}

TEST_F(MeasMan, BreakAndSpeedOnlyFromTheRequester) {
    Rec r = create(5, 1, 8, 16, MEAS_FLAG_QUEUE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    uint32_t ref = r.hdr.sender_ref;
    // Another PID may neither re-time nor stop the list.
    sendCmd(0x503, 9, 0, ref, {0, 4});
    sendCmd(0x502, 9, 0x77, ref, {});
    EXPECT_EQ(meas_man_list_count(), 1u);
    dynkomm_fifo_t* f = fifoOf(r);
    meas_man_copy(5, 1);
    EXPECT_NE(dynkomm_read(f), nullptr);  // divisor still 1
    // An unknown list reference is answered with 0x1100, which returns the 0x55 given as sender
    // reference. The valid stop that follows passes 0 there and must bring no 0x1100.
    sendCmd(0x502, OWN, 0x55, 0xDEADBEEF, {});
    auto tidy = takeRecorded(0x1100);
    ASSERT_EQ(tidy.size(), 1u);
    EXPECT_EQ(tidy[0].hdr.peer_ref, 0x55u);
    sendCmd(0x502, OWN, 0, ref, {});
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_TRUE(takeRecorded(0x1100).empty());
}

TEST_F(MeasMan, StateQueryAnsweredOnlyWhenReady) {
    // The answers expected below are 0 and 1, so 0xFFFF can only mean that no answer has arrived.
    uint16_t flag = 0xFFFF;
    uint32_t ref = routing_completion_flag(&flag);
    sendCmd(0x505, OWN, ref, OWN, {});
    EXPECT_EQ(flag, 0xFFFF);  // no answer before the readiness flags
    // The unanswered completion still refers to the local variable flag and has to be withdrawn
    // before the next one is set up on it.
    routing_completion_cancel(ref);
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    ref = routing_completion_flag(&flag);
    sendCmd(0x505, OWN, ref, OWN, {});
    EXPECT_EQ(flag, 0);
    create(5, 1, 8, 16, MEAS_FLAG_QUEUE, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    ref = routing_completion_flag(&flag);
    sendCmd(0x505, OWN, ref, OWN, {});
    EXPECT_EQ(flag, 1);
    sendCmd(0x516, OWN, 0x99, OWN, {});
    auto st = takeRecorded(0x517);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(bus_get32(st[0].payload.data()), 1u);
    EXPECT_EQ(st[0].hdr.peer_ref, 0x99u);
}

TEST_F(MeasMan, NameRequestBuildsThreeGroupsAndItemRecords) {
    uint32_t fifo = dynkomm_fifo_reserve(OWN);
    ASSERT_NE(fifo, 0u);
    sendCmd(0x510, OWN, 0x4321, fifo, create2Payload(3, 1, 4, 0, {"a", "b[2]", "c"}));
    auto replies = takeRecorded(0x511);
    ASSERT_EQ(replies.size(), 1u);
    const Rec& r = replies[0];
    // Unlike the reply to 0x500, this one carries the requester's own FIFO reference as
    // sender_ref, and the server's handle for the list is the first word of the payload. After 16
    // fixed bytes comes a 20-byte record for each name.
    EXPECT_EQ(r.hdr.sender_ref, fifo);
    EXPECT_EQ(r.hdr.peer_ref, 0x4321u);
    ASSERT_EQ(r.payload.size(), 16u + 3 * 20);
    const uint8_t* p = r.payload.data();
    uint32_t server = bus_get32(p);
    EXPECT_NE(server, 0u);
    EXPECT_EQ(bus_get16(p + 6), 12);  // slot size
    EXPECT_EQ(bus_get32(p + 12), 3u);
    // Places in the slot: the time stamp takes bytes 0 to 3, a starts at 4, b[2] at 8 and c at 10.
    // That makes 11 bytes, hence the slot size of 12.
    const uint16_t offsets[] = {4, 8, 10};
    const uint8_t types[] = {MEASCALINFO_FLOAT, MEASCALINFO_UINT16, MEASCALINFO_UINT8};
    for (int i = 0; i < 3; i++) {
        const uint8_t* rec = p + 16 + 20 * i;
        EXPECT_EQ(bus_get16(rec), offsets[i]);
        EXPECT_EQ(bus_get16(rec + 2), i);
        EXPECT_EQ(rec[6], types[i]);
    }
    // Within a record the factor is at byte 8, the offset at 12 and the bit mask at 16. The
    // variable a, with sensitivity 2 and offset 10, gives 0.5 and -5.
    uint32_t factor = bus_get32(p + 16 + 8);
    uint32_t offset = bus_get32(p + 16 + 12);
    float fv;
    float ov;
    memcpy(&fv, &factor, 4);
    memcpy(&ov, &offset, 4);
    EXPECT_FLOAT_EQ(fv, 0.5f);
    EXPECT_FLOAT_EQ(ov, -5.0f);
    EXPECT_EQ(bus_get32(p + 16 + 40 + 16), 0x0Fu);  // c's bit mask
    // The list samples b + 4 into the FIFO the requester reserved.
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(fifo, &f), 1);
    // b[2] is the third 16-bit element, so it starts 4 bytes into b; 0x22 followed by 0x11 is
    // 0x1122 with the low byte first.
    seramArea[B_OFS + 4] = 0x22;
    seramArea[B_OFS + 5] = 0x11;
    meas_man_copy(3, 7);
    meas_man_copy(3, 8);  // countdown 0: sampled from the second pass on
    const uint8_t* s = dynkomm_read(f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bus_get32(s), 8u);
    EXPECT_EQ(bus_get16(s + 8), 0x1122);
    // Stop by name without a reply wanted, from another PID first (refused).
    sendCmd(0x512, 9, 0, server, {});
    EXPECT_EQ(meas_man_list_count(), 1u);
    sendCmd(0x512, OWN, 0, server, {});
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_TRUE(takeRecorded(0x513).empty());
}

TEST_F(MeasMan, NameWithZeroSensIsSentWithFactorZero) {
    uint32_t fifo = dynkomm_fifo_reserve(OWN);
    sendCmd(0x510, OWN, 1, fifo, create2Payload(3, 1, 4, 0, {"zero_sens"}));
    auto replies = takeRecorded(0x511);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].payload.size(), 36u);
    // A sensitivity of 0 has no reciprocal, so factor and offset are both sent as all-zero words,
    // which read as 0.0f and not as infinity.
    EXPECT_EQ(bus_get32(replies[0].payload.data() + 16 + 8), 0u);
    EXPECT_EQ(bus_get32(replies[0].payload.data() + 16 + 12), 0u);
}

// Every malformed request gets its family's failure reply and leaves nothing behind.
TEST_F(MeasMan, MalformedRequestsAreRefusedWithoutTrace) {
    struct Case {
        const char* what;
        uint16_t cmd;
        std::vector<uint8_t> payload;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 24; i++) {
        many.push_back("v" + std::to_string(i));
    }
    auto longList = createPayload(3, 1, 13, 4, 0, {0xFFFFFFFC, adr(A_OFS), 0, 0});
    // Byte 6 holds the list length. The four words really take 16 bytes, so a claim of 40 would
    // lead a reader beyond the payload.
    bus_put16(longList.data() + 6, 40);  // the list claims more than the payload holds
    const Case cases[] = {
        {"list longer than its payload", 0x500, longList},
        {"understated sample size", 0x500,
         createPayload(3, 1, 12, 4, 0,
                       {0xFFFFFFFC, adr(A_OFS), adr(B_OFS), 0, 0xFFFFFFFF, adr(C_OFS), 0, 0})},
        {"missing terminator", 0x500,
         createPayload(3, 1, 12, 4, 0, {0xFFFFFFFC, adr(A_OFS), adr(B_OFS)})},
        {"raster 25", 0x500, createPayload(25, 1, 8, 4, 0, {0xFFFFFFFC, adr(A_OFS), 0, 0})},
        {"slot count 3", 0x500, createPayload(3, 1, 8, 3, 0, {0xFFFFFFFC, adr(A_OFS), 0, 0})},
        {"raw item outside the area", 0x500, createPayload(3, 1, 8, 4, 0, {4, 0x6FFFE, 0, 0})},
        {"b[100000]", 0x510, create2Payload(3, 1, 4, 0, {"b[100000]"})},
        {"name of another PID", 0x510, create2Payload(3, 1, 4, 0, {"foreign"})},
        {"24 resolved names", 0x510, create2Payload(3, 1, 4, 0, many)},
        {"raster 25 by name", 0x510, create2Payload(25, 1, 4, 0, {"a"})},
        {"item at area offset 0", 0x510, create2Payload(3, 1, 4, 0, {"SERAM_START_AREA_DUMMY[0]"})},
    };
    const uint32_t mmBefore = inUse(mm_magics);
    for (const auto& c : cases) {
        // A name request needs a FIFO reserved by the requester. It is reserved before the count
        // is taken, so the check after the refusal shows that the server neither freed this handle
        // nor left another behind.
        uint32_t fifo = c.cmd == 0x510 ? dynkomm_fifo_reserve(OWN) : 0;
        const uint32_t fifoBefore = inUse(dynkomm_magics);
        sendCmd(c.cmd, OWN, 0x600D, fifo, c.payload);
        auto replies = takeRecorded(static_cast<uint16_t>(c.cmd + 1));
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_EQ(replies[0].hdr.peer_ref, 0x600Du) << c.what;
        const auto& p = replies[0].payload;
        // A refusal has the reply code of a success, the request's code plus 1, and is told apart
        // by its content: 4 zero bytes for 0x500, 12 for 0x510.
        EXPECT_EQ(p.size(), c.cmd == 0x500 ? 4u : 12u) << c.what;
        EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; })) << c.what;
        EXPECT_EQ(meas_man_list_count(), 0u) << c.what;
        EXPECT_EQ(meas_man_waiting_count(), 0u) << c.what;
        EXPECT_EQ(inUse(mm_magics), mmBefore) << c.what;
        EXPECT_EQ(inUse(dynkomm_magics), fifoBefore) << c.what;
        if (fifo != 0) {
            dynkomm_free_magic_direct(fifo);
        }
    }
    // A payload shorter than the request's fixed part never reaches the server.
    uint32_t errors = comint_error_ctr;
    sendCmd(0x500, OWN, 1, 0, {0, 3, 0, 8});
    EXPECT_EQ(comint_error_ctr, errors + 1);
    // The error memory is used as a ring: the counter's value before the error, modulo the number
    // of entries, is the entry that the error was written to.
    EXPECT_EQ(comint_err_mem[errors % COMINT_ERR_ENTRIES].code, COMINT_ERR_SHORT);
    EXPECT_TRUE(takeRecorded(0x501).empty());
}

TEST_F(MeasMan, ThousandCreateKillCyclesLeaveNothing) {
    const uint32_t mmBefore = inUse(mm_magics);
    const uint32_t fifoBefore = inUse(dynkomm_magics);
    for (int i = 0; i < 1000; i++) {
        // Covers rasters 0 to 9 and alternates the flags between 0 and 1. A handle lost in each
        // cycle would push the counts below up by 1000, and a completion left open would show in
        // the pending count.
        Rec r = create(static_cast<uint16_t>(i % 10), 1, 8, 4, static_cast<uint16_t>(i & 1),
                       {0xFFFFFFFC, adr(A_OFS), 0, 0}, static_cast<uint32_t>(i + 1));
        ASSERT_NE(r.hdr.sender_ref, 0u);
        sendCmd(0x502, OWN, 0, r.hdr.sender_ref, {});
    }
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_EQ(meas_man_waiting_count(), 0u);
    EXPECT_EQ(inUse(mm_magics), mmBefore);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore);
    EXPECT_EQ(routing_completion_pending(), 0u);
}

TEST_F(MeasMan, PathWithoutCompletionTimesOut) {
    // The completion is dropped: the list waits for its path and is freed after 3 s.
    ci_register_handler(CI_RETURN_FUNC, [](uint8_t*) {});
    const uint32_t fifoBefore = inUse(dynkomm_magics);
    sendCmd(0x500, OWN, 1, 0, createPayload(3, 1, 8, 4, 0, {0xFFFFFFFC, adr(A_OFS), 0, 0}));
    // The handler is restored as soon as the request has gone through, because SetUp does not do
    // it and later lists would then wait in vain for their path.
    ci_register_handler(CI_RETURN_FUNC, routing_return_func);
    EXPECT_EQ(meas_man_waiting_count(), 1u);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore + 1);
    // 299 passes are 2.99 s, and the list must still be waiting. The 300th completes the 3 s and
    // has to release both the list and its FIFO.
    for (int i = 0; i < 299; i++) {
        meas_man_10ms();
    }
    EXPECT_EQ(meas_man_waiting_count(), 1u);
    meas_man_10ms();
    EXPECT_EQ(meas_man_waiting_count(), 0u);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore);
}

TEST_F(MeasMan, BreakReplyRemovesOnlyTheProvidersFifo) {
    uint32_t h = dynkomm_fifo_reserve(9);
    ASSERT_NE(h, 0u);
    ASSERT_NE(dynkomm_fifo_activate(h, 9, 3, 4, 8, 0), 0u);
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(h, &f), 1);
    uint8_t msg[COMINT_MSG_SIZE] = {};
    // PID 10 goes first, since its refusal can only be seen while the FIFO exists; PID 9, which
    // activated the FIFO, then has it removed.
    for (uint16_t src : {uint16_t{10}, uint16_t{9}}) {
        comint_hdr_set(msg, 0x513, 4, src, OWN, h, 0);
        bus_put32(msg + COMINT_HDR_SIZE, 1);
        // Called directly because SetUp has routed 0x513 to the recorder, so a queued message
        // would not get here.
        meas_man_break2_reply(msg);
        // Another PID cannot have the FIFO removed; its provider can.
        EXPECT_EQ(dynkomm_get_fifo(h, &f) == 1, src == 10) << src;
    }
}

TEST_F(MeasMan, NameRequestsBeyondTheReservedTableAreNotSent) {
    const uint32_t reservedBefore = meas_man_req_reserved_count();
    const uint32_t fifoBefore = inUse(dynkomm_magics);
    uint32_t sent = 0;
    for (uint32_t i = 0; i < 300; i++) {
        // The call returns 1 for a request sent and 0 for one held back, so the sum counts the
        // sent ones. Their replies go to the recorder and not to the server, so no entry is
        // released and the table of 256 fills up; starting from empty, 44 of the 300 are held
        // back.
        sent += static_cast<uint32_t>(meas_man_create2(i + 1, "c", OWN, 3, 1, 2, 1, 4, 0));
        settle();
    }
    // Every request sent can take its reply; the others left no handle behind.
    EXPECT_EQ(sent, 256u - reservedBefore);
    EXPECT_EQ(meas_man_req_reserved_count(), 256u);
    EXPECT_EQ(takeRecorded(0x511).size(), sent);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore + sent);
    for (int i = 0; i < 300; i++) {
        meas_man_req_10ms();  // unanswered for 3 s: the table is emptied, the FIFOs stay
    }
    EXPECT_EQ(meas_man_req_reserved_count(), 0u);
}

}  // namespace
