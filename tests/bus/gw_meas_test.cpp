// The measurement gateway on the local road: a consumer of this process, the gateway, its
// supervision, the own command task and the measurement server, all real, stepped on virtual time
// by a driver that plays the raster bodies (1 ms sampling and delivery, 10 ms supervision).
#include "bus/gw_meas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "bus/gw_internal.h"
#include "bus/gw_meas_test_seams.h"
#include "bus/meas_man_req_internal.h"
#include "bus/meas_man_test_seams.h"
#include "bus/vqscom/basecom2.h"
#include "frame/cal_layout.h"
#include "tests/bus/meas_bus_fixture.h"

using namespace measbus;

namespace {

constexpr uint32_t X_OFS = 0x41400;  // u32 value measured by the consumers
constexpr uint32_t Y_OFS = 0x41404;
// Indexed by raster number: raster 3, the default of these tests, runs every 10 ms.
constexpr uint32_t PERIOD_MS[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Every command the command task serves, in order; a code can be dropped once.
std::mutex trace_mutex;
std::vector<uint16_t> trace;
std::map<uint16_t, ci_handler_t> real_handler;
std::map<uint16_t, int> drop_next;
// The next command of a code gets this first payload word instead of its own.
std::map<uint16_t, uint32_t> first_word_next;
// The next create reply reports this latency for its first item.
std::map<uint16_t, uint16_t> latency_next;

// Sits in front of the real handlers: it records the code, applies a change armed for it, then
// passes the message on. The lock is released before the real handler runs, so a long handler does
// not hold it.
void spy(uint8_t* msg) {
    uint16_t code = bus_get16(msg + COMINT_OFS_CMD);
    {
        std::lock_guard<std::mutex> g(trace_mutex);
        // Recorded before the drop is decided, so a dropped command still shows in the trace; the
        // lost-reply test waits for exactly that.
        trace.push_back(code);
        if (drop_next[code] > 0) {
            drop_next[code]--;
            return;
        }
        if (first_word_next.count(code) != 0) {
            // Rewritten in the message itself, so the real handler cannot tell it from what the
            // sender wrote. The entry is erased and the next command of the code passes unchanged.
            bus_put32(msg + COMINT_HDR_SIZE, first_word_next[code]);
            first_word_next.erase(code);
        }
        // The latency takes bytes 4 and 5 of the payload, so a reply needs at least 6. A shorter
        // one leaves the change armed for the next.
        if (latency_next.count(code) != 0 && bus_get16(msg + COMINT_OFS_LENGTH) >= 6) {
            bus_put16(msg + COMINT_HDR_SIZE + 4, latency_next[code]);
            latency_next.erase(code);
        }
    }
    real_handler[code](msg);
}

void installSpies() {
    // A static local runs this once per process, however many tests call it.
    static const bool done = [] {
        const std::pair<uint16_t, ci_handler_t> codes[] = {
            {0x500, meas_man_create},
            {0x501, gw_meascreate_reply},
            {0x502, meas_man_break},
            {0x504, meas_man_kill_my_measurements},
            {0x505, meas_man_get_measurement_state},
            {0x516, meas_man_get_measurement_state2},
            {0x517, meas_man_get_measurement_state2_reply},
            {CI_RETURN_FUNC, routing_return_func},
            {CI_RETURN_TRUE, routing_return_cmd},
        };
        for (const auto& c : codes) {
            // Entered before the spy is registered, so that spy finds its target from the first
            // command on.
            real_handler[c.first] = c.second;
            ci_register_handler(c.first, spy);
        }
        return true;
    }();
    (void)done;
}

std::vector<uint16_t> takeTrace() {
    std::lock_guard<std::mutex> g(trace_mutex);
    std::vector<uint16_t> t;
    // The swap also empties the trace, so each count covers only what happened since the previous
    // call.
    t.swap(trace);
    return t;
}

size_t countIn(const std::vector<uint16_t>& t, uint16_t code) {
    return static_cast<size_t>(std::count(t.begin(), t.end(), code));
}

// What one consumer saw.
struct Consumer {
    std::vector<uint32_t> start_errors;
    std::vector<uint32_t> data_errors;
    std::vector<uint32_t> stamps;
    std::vector<uint32_t> values;
    std::vector<uint32_t> nodata;
    std::vector<uint16_t> latencies;  // the u16 behind each start's data pointer
    int stops = 0;
    bool kill_from_callback = false;
    uint32_t own_handle = 0;
};

uint16_t onData(uint32_t error, void* data, void* context) {
    auto* c = static_cast<Consumer*>(context);
    c->data_errors.push_back(error);
    // Errors such as GW_NO_DATA can come without a sample, so the error is recorded in any case
    // and the bytes are read only when present. A sample begins with its time stamp, and the first
    // value follows at offset 4.
    if (data != nullptr) {
        auto* s = static_cast<const uint8_t*>(data);
        c->stamps.push_back(bus_get32(s));
        c->values.push_back(bus_get32(s + 4));
    }
    if (c->kill_from_callback) {
        gw_kill_list(c->own_handle);
    }
    return 1;
}
uint16_t onStop(uint32_t, void*, void* context) {
    static_cast<Consumer*>(context)->stops++;
    return 0;
}
uint16_t onStart(uint32_t error, void* data, void* context) {
    auto* c = static_cast<Consumer*>(context);
    c->start_errors.push_back(error);
    if (data != nullptr) {
        uint16_t latency = 0;
        // Copied in the byte order of the machine, unlike the samples, which are read with
        // bus_get32.
        memcpy(&latency, data, sizeof latency);
        c->latencies.push_back(latency);
    }
    return 0;
}
uint16_t onNoData(uint32_t error, void*, void* context) {
    static_cast<Consumer*>(context)->nodata.push_back(error);
    return 0;
}
// The position decides the event: slot 1 data, 2 stop, 3 start and 5 missing data. Slots 0 and 4
// stay empty.
const gw_callback_list_t callbacks = {
    {{nullptr, 0}, {onData, 100}, {onStop, 100}, {onStart, 100}, {nullptr, 0}, {onNoData, 100}}};

bool sampling = true;

// One base tick of the process as its raster bodies will run it.
void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
        vtAdvance(1);
        uint32_t ts = time_getTimestamp();
        // Time stamps count in units of 100 microseconds, so ten of them are one millisecond.
        uint32_t ms = ts / 10;
        if (sampling) {
            meas_man_copy_due(ts);
        }
        for (uint32_t r = 0; r < 10; r++) {
            // At ms = 20 the rasters with 1, 2, 5, 10 and 20 ms are due, and the one with 50 ms is
            // not.
            if (ms % PERIOD_MS[r] == 0) {
                gw_raster(r);
            }
        }
        // Raster 10 has no entry in PERIOD_MS and is run on each tick.
        gw_raster(10);
        if (ms % 10 == 0) {
            gw_meas_monitoring();
            gw_request_timeout();
            meas_man_10ms();
        }
        if (ms % 1000 == 0) {
            magicNumber_collect_1s();
        }
        settle();
    }
}

// Returns the number of ticks it took, 0 if the condition already held and -1 if it never did.
// Since a tick is a millisecond, tests use the result as a measured delay.
template <typename Pred>
int tickUntil(Pred done, int limit) {
    for (int i = 0; i < limit; i++) {
        if (done()) {
            return i;
        }
        tick();
    }
    return done() ? limit : -1;
}

const uint32_t single[] = {0xFFFFFFFC, adr(X_OFS), 0, 0};
const uint32_t two[] = {0xFFFFFFFC, adr(X_OFS), adr(Y_OFS), 0, 0};

class Gateway : public ::testing::Test {
  protected:
    void SetUp() override {
        startBus();
        installSpies();
        // Align the measurement time to whole milliseconds.
        fpgaKnobTsynOffset(0);
        // Each step is one time-stamp unit, so at most nine are needed.
        while (time_getTimestamp() % 10 != 0) {
            vtAdvanceNs(100000);
        }
        gw_resetForTest();
        meas_man_resetForTest();
        // The server answers state queries only after both of these calls; the test of the
        // complete round takes them back to watch the gateway wait.
        meas_man_virtChan_registered();
        meas_man_CanIO_initialized();
        sampling = true;
        client = gw_connect(&callbacks);
        ASSERT_NE(client, nullptr);
        settle();
        // Drops what connecting has caused, so a test's trace begins with its own commands.
        takeTrace();
    }
    void TearDown() override {
        gw_disconnect(client);
        // A killed list stays for about 100 ms. 200 ticks let the lists run out before the reset.
        tick(200);
        gw_resetForTest();
        meas_man_resetForTest();
        settle();
    }

    // Sets up a list and starts it, or returns 0 if it is refused. The sample size is 4 bytes of
    // time stamp plus the values: 8 for one 32-bit value, 12 for two, 6 for two single bytes.
    uint32_t setup(Consumer& c, const uint32_t* words, uint16_t length, uint16_t sample,
                   uint16_t raster = 3, uint16_t priv = 0) {
        uint32_t h =
            gw_setup_list(client, words, &c, length, raster, OWN, priv, 0, 1, 0, sample, 10);
        // Stored before the start because callbacks can already run inside gw_start_list, as they
        // do for a list that is measuring.
        c.own_handle = h;
        if (h != 0) {
            gw_start_list(h);
        }
        return h;
    }

    gw_client_t* client = nullptr;
    // The consumers outlive the test body: the tear-down's kills still call them.
    std::deque<Consumer> consumers;
};

TEST(GatewayBasics, BridgeAnswersForTheOwnPidOnly) {
    startBus();
    EXPECT_TRUE(BC2_connected(OWN));
    EXPECT_FALSE(BC2_connected(OWN + 1));
    EXPECT_EQ(BC2_getRemoteCapabilty(OWN, 0), 0);
    EXPECT_EQ(BC2_getRemoteCapabilty(OWN, 2), 0);
    EXPECT_EQ(BC2_getRemoteCapabilty(OWN, 3), 1);
    EXPECT_EQ(BC2_getRemoteCapabilty(OWN + 1, 1), 2);
    EXPECT_EQ(pidByDevicename("ABS_GB"), 47);
    EXPECT_EQ(pidByDevicename("SENSOR_FL"), 40);
    EXPECT_EQ(pidByDevicename("nothing"), 0);
    EXPECT_TRUE(gw_pid_offline(64));
    // Only the low byte of the number counts: 300 - 256 = 44.
    EXPECT_EQ(gw_pid_offline(300), gw_pid_offline(44));
    EXPECT_EQ(gw_getslotnum(0), 512);
    EXPECT_EQ(gw_getslotnum(3), 64);
    EXPECT_EQ(gw_getslotnum(15), 2);
}

TEST_F(Gateway, CompleteLocalRound) {
    meas_man_resetForTest();  // readiness flags cleared: the server does not answer yet
    Consumer& c = consumers.emplace_back();
    *reinterpret_cast<uint32_t*>(seramArea + X_OFS) = 1000;
    ASSERT_NE(setup(c, single, sizeof single, 8), 0u);
    // While the server is not ready the gateway keeps asking with 0x516. With no answer there must
    // be no create command either.
    tick(300);
    auto t = takeTrace();
    EXPECT_GT(countIn(t, 0x516), 0u);
    EXPECT_EQ(countIn(t, 0x517), 0u);
    EXPECT_EQ(countIn(t, 0x500), 0u);
    meas_man_virtChan_registered();
    meas_man_CanIO_initialized();
    int waited = tickUntil([&] { return !c.start_errors.empty(); }, 3000);
    ASSERT_GE(waited, 0);
    t = takeTrace();
    // state query and answer, create, path completion, create reply: in this order
    std::vector<uint16_t> road;
    // Collapses direct repetitions of a code and leaves out the rest, so a query or reply sent
    // twice does not disturb the comparison.
    for (uint16_t code : t) {
        if ((code == 0x516 || code == 0x517 || code == 0x500 || code == CI_RETURN_FUNC ||
             code == 0x501) &&
            (road.empty() || road.back() != code)) {
            road.push_back(code);
        }
    }
    const std::vector<uint16_t> expected = {0x517, 0x500, CI_RETURN_FUNC, 0x501};
    auto at = std::search(road.begin(), road.end(), expected.begin(), expected.end());
    EXPECT_NE(at, road.end()) << ::testing::PrintToString(road);
    EXPECT_EQ(c.start_errors, std::vector<uint32_t>{GW_NO_ERROR});
    EXPECT_EQ(gw_list_state(c.own_handle), GW_ST_MEAS);
    for (int i = 0; i < 5; i++) {
        *reinterpret_cast<uint32_t*>(seramArea + X_OFS) = 2000 + i;
        // Ten ticks are one period of raster 3, so each value written is sampled before the next
        // replaces it.
        tick(10);
    }
    ASSERT_GE(c.stamps.size(), 4u);
    EXPECT_TRUE(std::is_sorted(c.stamps.begin(), c.stamps.end()));
    // No two neighbouring stamps are equal: a sample is not delivered twice.
    EXPECT_EQ(std::adjacent_find(c.stamps.begin(), c.stamps.end()), c.stamps.end());
    EXPECT_EQ(c.stamps[c.stamps.size() - 1] - c.stamps[c.stamps.size() - 2], 100u);  // 10 ms
    EXPECT_EQ(c.values.back(), 2004u);
}

TEST_F(Gateway, SingleValueListsAreSharedTwoValueListsAreNot) {
    Consumer& a = consumers.emplace_back();
    Consumer& b = consumers.emplace_back();
    {
        std::lock_guard<std::mutex> g(trace_mutex);
        latency_next[0x501] = 3;
    }
    ASSERT_NE(setup(a, single, sizeof single, 8), 0u);
    ASSERT_GE(tickUntil([&] { return !a.start_errors.empty(); }, 3000), 0);
    takeTrace();
    ASSERT_NE(setup(b, single, sizeof single, 8), 0u);
    // No tick has passed since the start, so this callback came from within gw_start_list. The
    // latency must then come from the list, since no create reply arrives for b.
    EXPECT_EQ(b.start_errors, std::vector<uint32_t>{GW_NO_ERROR});  // at once: the list runs
    // The creating consumer and the one that joins read the same latency in the same order.
    EXPECT_EQ(a.latencies, std::vector<uint16_t>{3});
    EXPECT_EQ(b.latencies, std::vector<uint16_t>{3});
    EXPECT_EQ(gw_list_count(), 1u);
    EXPECT_EQ(gw_list_of(a.own_handle), gw_list_of(b.own_handle));
    tick(30);
    EXPECT_EQ(countIn(takeTrace(), 0x500), 0u);
    EXPECT_FALSE(a.stamps.empty());
    EXPECT_EQ(a.stamps.back(), b.stamps.back());
    Consumer& c = consumers.emplace_back();
    Consumer& d = consumers.emplace_back();
    ASSERT_NE(setup(c, two, sizeof two, 12), 0u);
    // The same words as for c, and still a list of its own: sharing is limited to lists of a
    // single value, which leaves 1 + 2 = 3 lists.
    ASSERT_NE(setup(d, two, sizeof two, 12), 0u);
    EXPECT_EQ(gw_list_count(), 3u);
    EXPECT_NE(gw_list_of(c.own_handle), gw_list_of(d.own_handle));
    ASSERT_GE(tickUntil([&] { return !c.start_errors.empty() && !d.start_errors.empty(); }, 3000),
              0);
    EXPECT_EQ(meas_man_list_count(), 3u);
    // Two 1-byte values fit the eight bytes of a single value: lists that only begin alike are
    // not shared.
    const uint32_t bytesXY[] = {0xFFFFFFFF, adr(X_OFS), adr(Y_OFS), 0, 0};
    // Differs from bytesXY in the last address alone. A comparison that stopped after the first
    // eight bytes would take the two for the same list.
    const uint32_t bytesXZ[] = {0xFFFFFFFF, adr(X_OFS), adr(Y_OFS + 1), 0, 0};
    Consumer& e = consumers.emplace_back();
    Consumer& f = consumers.emplace_back();
    ASSERT_NE(setup(e, bytesXY, sizeof bytesXY, 6), 0u);
    ASSERT_NE(setup(f, bytesXZ, sizeof bytesXZ, 6), 0u);
    EXPECT_EQ(gw_list_count(), 5u);
    EXPECT_NE(gw_list_of(e.own_handle), gw_list_of(f.own_handle));
}

TEST_F(Gateway, NoDataAfterTenTicksAndBackWhenSamplesReturn) {
    Consumer& c = consumers.emplace_back();
    ASSERT_NE(setup(c, single, sizeof single, 8), 0u);
    ASSERT_GE(tickUntil([&] { return !c.start_errors.empty(); }, 3000), 0);
    tick(20);
    sampling = false;
    // 95 ticks cover nine runs of raster 3 without a sample. The ten after them bring the tenth,
    // which reports the loss.
    tick(95);  // nine ticks of the 10 ms raster and a half
    EXPECT_TRUE(c.nodata.empty());
    tick(10);
    EXPECT_EQ(c.nodata, std::vector<uint32_t>{GW_NO_DATA});
    EXPECT_EQ(std::count(c.data_errors.begin(), c.data_errors.end(), GW_NO_DATA), 1);
    tick(100);
    EXPECT_EQ(c.nodata.size(), 1u);  // slot 5 once; the data callback every tenth tick
    EXPECT_EQ(std::count(c.data_errors.begin(), c.data_errors.end(), GW_NO_DATA), 2);
    sampling = true;
    tick(20);
    // The same slot tells the end of the gap, with GW_NO_ERROR. The consumer thus gets one call
    // for each change of state.
    EXPECT_EQ(c.nodata, (std::vector<uint32_t>{GW_NO_DATA, GW_NO_ERROR}));
}

TEST_F(Gateway, LostCreateReplyTimesOutAndIsRetried) {
    {
        std::lock_guard<std::mutex> g(trace_mutex);
        drop_next[0x501] = 1;
    }
    Consumer& c = consumers.emplace_back();
    ASSERT_NE(setup(c, single, sizeof single, 8), 0u);
    // Looks at the trace without emptying it, so that the count at the end covers the first create
    // as well as the repeated one.
    ASSERT_GE(tickUntil([&] { return countIn(trace, 0x501) > 0; }, 3000), 0);
    int waited = tickUntil([&] { return !c.start_errors.empty(); }, 3000);
    // Counted from the dropped reply, so the request runs out after about 1.5 seconds. The
    // consumer hears of the time-out first and gets a second start callback when the retry
    // succeeds.
    EXPECT_GE(waited, 1400);
    EXPECT_LE(waited, 1600);
    EXPECT_EQ(c.start_errors, std::vector<uint32_t>{GW_TIMEOUT});
    ASSERT_GE(tickUntil([&] { return c.start_errors.size() == 2; }, 3000), 0);
    EXPECT_EQ(c.start_errors.back(), GW_NO_ERROR);
    EXPECT_EQ(gw_list_state(c.own_handle), GW_ST_MEAS);
    EXPECT_EQ(countIn(takeTrace(), 0x500), 2u);
}

TEST_F(Gateway, CreateReplyNamingAFifoOfAnotherPidIsRefused) {
    // A receiving FIFO that PID 9 fills: the provider answering for its own list names it.
    const uint32_t other = dynkomm_fifo_reserve(9);
    // Active and ending in this process, so the handle itself is valid. Only the source, PID 9
    // instead of the provider asked, makes it wrong.
    ASSERT_NE(dynkomm_fifo_create(other, 9, other, OWN, 3, 4, 8, 0), nullptr);
    {
        std::lock_guard<std::mutex> g(trace_mutex);
        first_word_next[0x501] = other;
    }
    Consumer& c = consumers.emplace_back();
    ASSERT_NE(setup(c, single, sizeof single, 8), 0u);
    ASSERT_GE(tickUntil([&] { return !c.start_errors.empty(); }, 3000), 0);
    EXPECT_EQ(c.start_errors.front(), GW_MEAS_FIFO);
    dynkomm_fifo_t* f = nullptr;
    // The refusal must leave the foreign FIFO alone: it is still active and is freed here by the
    // test that made it.
    EXPECT_EQ(dynkomm_get_fifo(other, &f), 1);
    EXPECT_TRUE(dynkomm_fifo_free(other));
}

TEST_F(Gateway, LastKillSendsBreakAndTheListGoesAHundredMsLater) {
    Consumer& a = consumers.emplace_back();
    Consumer& b = consumers.emplace_back();
    setup(a, single, sizeof single, 8);
    setup(b, single, sizeof single, 8);
    ASSERT_GE(tickUntil([&] { return !a.start_errors.empty(); }, 3000), 0);
    takeTrace();
    gw_kill_list(a.own_handle);
    settle();
    EXPECT_EQ(a.stops, 1);
    // Both consumers share one list. The first kill ends only a's part, and the break goes to the
    // server with the last one.
    EXPECT_EQ(countIn(takeTrace(), 0x502), 0u);  // b still measures
    gw_kill_list(b.own_handle);
    settle();
    EXPECT_EQ(countIn(takeTrace(), 0x502), 1u);
    EXPECT_EQ(meas_man_list_count(), 0u);
    // The server's list is gone at once, while the gateway keeps its own for about 100 ms. The
    // margin allows for supervision that runs only every 10 ms.
    int gone = tickUntil([] { return gw_list_count() == 0; }, 500);
    EXPECT_GE(gone, 90);
    EXPECT_LE(gone, 120);
}

uint16_t onStartRecords(uint32_t error, void* data, void* context) {
    auto* c = static_cast<Consumer*>(context);
    c->start_errors.push_back(error);
    // For a list by name the start data are records: the count in the first four bytes, then the
    // first record with the value's offset at its start and its type at byte 6.
    if (error == 0 && data != nullptr) {
        auto* p = static_cast<const uint8_t*>(data);
        c->values.push_back(bus_get32(p));      // record count
        c->values.push_back(bus_get16(p + 4));  // offset of the first value
        c->values.push_back(p[4 + 6]);          // its type
    }
    return 0;
}
const gw_callback_list_t name_callbacks = {{{nullptr, 0},
                                            {onData, 100},
                                            {onStop, 100},
                                            {onStartRecords, 100},
                                            {nullptr, 0},
                                            {onNoData, 100}}};

TEST_F(Gateway, ListByNameRunsTheNameRequestsOnTheOwnPid) {
    meascalinfo_t info{adr(X_OFS), MEASCALINFO_UINT32, 1, 0, 1.0f, 0.0f};
    // Static, so the name is added once even if the test is repeated in the same process.
    static const bool added = meascalinfo_addInfo("x_by_name", &info) != nullptr;
    ASSERT_TRUE(added);
    // The callbacks belong to the client, so another start callback needs a client of its own.
    gw_client_t* named = gw_connect(&name_callbacks);
    Consumer& c = consumers.emplace_back();
    const char names[] = "x_by_name";
    uint32_t h =
        gw_setup_list_measByName(named, "UNIT_F", names, &c, sizeof names, 1, 3, 0, 0, 1, 4, 10);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    *reinterpret_cast<uint32_t*>(seramArea + X_OFS) = 77;
    ASSERT_GE(tickUntil([&] { return !c.start_errors.empty(); }, 3000), 0);
    EXPECT_EQ(c.start_errors, std::vector<uint32_t>{GW_NO_ERROR});
    // One record, whose value lies at offset 4 behind the time stamp.
    EXPECT_EQ(c.values, (std::vector<uint32_t>{1, 4, MEASCALINFO_UINT32}));
    // Start records and samples share this vector; emptied, it holds only measured values from
    // here on.
    c.values.clear();
    tick(50);
    ASSERT_FALSE(c.values.empty());
    EXPECT_EQ(c.values.back(), 77u);
    EXPECT_EQ(meas_man_list_count(), 1u);
    gw_kill_list(h);
    settle();
    EXPECT_EQ(meas_man_list_count(), 0u);
    ASSERT_GE(tickUntil([] { return gw_list_count() == 0; }, 500), 0);
    tick(20);
    // The name requests must be gone along with the list, on the gateway's side and on the
    // server's.
    EXPECT_EQ(gw_request_count(), 0u);
    EXPECT_EQ(meas_man_req_reserved_count(), 0u);
    gw_disconnect(named);
}

TEST_F(Gateway, OfflineListIsRestartedAfterATimeStampError) {
    // The jumps add up to zero, 100000 - 2000 - 98000, so later tests find the measurement clock
    // where it was.
    fpgaKnobTsynJump(100000);
    TsynSyncFields sync;
    sync.state = 3;
    fpgaKnobTsynSync(sync);
    Consumer& c = consumers.emplace_back();
    uint32_t h = gw_setup_list(client, single, &c, sizeof single, 3, OWN, 0,
                               MEAS_FLAG_QUEUE | MEAS_FLAG_OFFLINE, 1, 0, 8, 0);
    ASSERT_NE(h, 0u);
    gw_start_list(h);
    ASSERT_GE(tickUntil([&] { return c.stamps.size() >= 3; }, 3000), 0);
    takeTrace();
    // Time goes backwards under a running list. The gateway must end it with one break and create
    // it again with one command, and the consumer sees that as a second start.
    fpgaKnobTsynJump(-2000);
    ASSERT_GE(tickUntil([&] { return c.start_errors.size() >= 2; }, 3000), 0);
    auto t = takeTrace();
    EXPECT_EQ(countIn(t, 0x502), 1u);
    EXPECT_EQ(countIn(t, 0x500), 1u);
    EXPECT_LE(countIn(t, 0x506), 1u);
    EXPECT_EQ(c.start_errors.back(), GW_NO_ERROR);
    size_t seen = c.stamps.size();
    tick(50);
    EXPECT_GT(c.stamps.size(), seen);
    EXPECT_EQ(meas_man_list_count(), 1u);
    sync.state = 1;
    fpgaKnobTsynSync(sync);
    fpgaKnobTsynJump(-98000);
}

TEST_F(Gateway, CallbackMayNotKillItsOwnList) {
    Consumer& c = consumers.emplace_back();
    setup(c, single, sizeof single, 8);
    ASSERT_GE(tickUntil([&] { return !c.stamps.empty(); }, 3000), 0);
    c.kill_from_callback = true;
    // The data callback asks for the kill with each sample. The list stays and no stop callback
    // comes, so the list being delivered is not taken away under its own callback.
    tick(20);
    // Switched off before the consumer is used again, since the tear-down's ticks can still
    // deliver data.
    c.kill_from_callback = false;
    int state = gw_list_state(c.own_handle);
    EXPECT_TRUE(state == GW_ST_MEAS || state == GW_ST_MEASPN) << state;
    EXPECT_EQ(gw_list_count(), 1u);
    EXPECT_EQ(c.stops, 0);
}

TEST_F(Gateway, RefusesPidsAndRastersOutOfRange) {
    Consumer& c = consumers.emplace_back();
    // Each call breaks one thing: PID 64, raster 20, 7 bytes for a sample that needs 8, and a 3
    // where the calls before it pass 0. The handle is 0 each time and no list is left behind.
    EXPECT_EQ(gw_setup_list(client, single, &c, sizeof single, 3, 64, 0, 0, 1, 0, 8, 0), 0u);
    EXPECT_EQ(gw_setup_list(client, single, &c, sizeof single, 20, OWN, 0, 0, 1, 0, 8, 0), 0u);
    EXPECT_EQ(gw_setup_list(client, single, &c, sizeof single, 3, OWN, 0, 0, 1, 0, 7, 0), 0u);
    EXPECT_EQ(gw_setup_list(client, single, &c, sizeof single, 3, OWN, 0, 0, 1, 3, 8, 0), 0u);
    EXPECT_EQ(gw_list_count(), 0u);
    // A time-stamp error naming raster 25 is ignored.
    sendCmd(0x506, OWN, 25, 1, {});
    SUCCEED();
}

TEST_F(Gateway, ThousandCreateKillCyclesLeaveNothing) {
    // Counted after SetUp, because the connected client may itself hold a number; the test
    // compares with these values, not with zero.
    const uint32_t gwBefore = inUse(gw_magics);
    const uint32_t fifoBefore = inUse(dynkomm_magics);
    const uint32_t mmBefore = inUse(mm_magics);
    for (int i = 0; i < 1000; i++) {
        // May live on the stack of the loop, because each turn waits until the gateway has no list
        // left that could call it.
        Consumer c;
        ASSERT_NE(setup(c, single, sizeof single, 8), 0u);
        ASSERT_GE(tickUntil([&] { return !c.start_errors.empty(); }, 3000), 0) << i;
        gw_kill_list(c.own_handle);
        ASSERT_GE(tickUntil([] { return gw_list_count() == 0; }, 500), 0) << i;
    }
    tick(20);
    EXPECT_EQ(gw_list_count(), 0u);
    EXPECT_EQ(gw_request_count(), 0u);
    EXPECT_EQ(meas_man_list_count(), 0u);
    EXPECT_EQ(meas_man_waiting_count(), 0u);
    // The three tables of numbers must be back where they started. One entry lost per cycle would
    // show as a difference of 1000.
    EXPECT_EQ(inUse(gw_magics), gwBefore);
    EXPECT_EQ(inUse(dynkomm_magics), fifoBefore);
    EXPECT_EQ(inUse(mm_magics), mmBefore);
}

TEST_F(Gateway, StopKillsTheProvidersListsAndEndsDelivery) {
    Consumer& c = consumers.emplace_back();
    setup(c, single, sizeof single, 8);
    ASSERT_GE(tickUntil([&] { return !c.start_errors.empty(); }, 3000), 0);
    // The stop is tried only after the gateway has reached state 1 for the provider, so that the
    // single 0x504 below can be expected.
    ASSERT_GE(tickUntil([] { return gw_pid_state(OWN) == 1; }, 500), 0);
    takeTrace();
    gw_stop();
    settle();
    EXPECT_EQ(countIn(takeTrace(), 0x504), 1u);
    EXPECT_EQ(meas_man_list_count(), 0u);
    size_t seen = c.stamps.size();
    // Sampling and the rasters go on for five periods of the list, so any delivery still active
    // would add a stamp.
    tick(50);
    EXPECT_EQ(c.stamps.size(), seen);
}

}  // namespace
