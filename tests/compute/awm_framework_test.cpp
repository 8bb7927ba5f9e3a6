// The computed-channel framework: validation of the record chain, the start of channels, the
// raster queues, measurement instances and the gateway input cells.
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

// Starts chains of hand-built records through the AwmTest fixture and checks what the manager
// leaves behind: log messages, vc_data_tab, the order of the raster queues, measurement pointers
// and gateway lists. A record's position in the chain is its channel number vc, which the
// expectations rely on throughout. Queue tests add nodes of their own beside those of the blocks
// and unqueue them before the fixture ends the channels. The conversion and input cell tests need
// no running channels and call the decoders directly.
Rec validMath() {
    return math({{0x00, fbits(1.0f)}});
}

// Only the head, the default output coefficients and the footer are filled in; the chain that uses
// it needs its 532 bytes, not a working block.
Rec condcomb() {
    return Rec(0x0D, 532);
}

// The builder is a plain function pointer, so a case's records are made when its test runs and not
// when the table is initialised.
struct ChainCase {
    const char* name;
    std::vector<Rec> (*chain)();
    const char* message;  // nullptr: the chain is valid
};

// Each faulty case breaks one rule and keeps the rest intact, so that its message can come from
// that rule alone. The last two cases straddle the record limit: 257 records of 88 bytes are 22616
// bytes, far less than the object holds, so the count decides and not the space.
const ChainCase chainCases[] = {
    {"EmptyChain", [] { return std::vector<Rec>{}; }, nullptr},
    {"WrongLength",
     [] {
         // Rec puts the footer at the end of whatever length it is given, so this record is
         // consistent in itself and only disagrees with the 104 bytes its block expects. The valid
         // record in front shows that one later fault refuses the whole chain.
         return std::vector<Rec>{validMath(), Rec(0x0F, 106)};
     },
     "awm_man_ini: type F - invalid dataset len 104 != 106"},
    {"TypeWithoutBlock", [] { return std::vector<Rec>{Rec(0x04, 100)}; },
     "awm_man_ini: AWM has no getCfgLen function"},
    {"TypeAfterTheTable", [] { return std::vector<Rec>{Rec(0x18, 100)}; },
     "awm_man_ini: AWM has no getCfgLen function"},
    {"FilterTypeNamedByARecord", [] { return std::vector<Rec>{Rec(0x100, 100)}; },
     "awm_man_ini: AWM has no getCfgLen function"},
    {"TypeOutsideTheTable", [] { return std::vector<Rec>{Rec(258, 100)}; },
     "awm_man_ini: invalid AWM_Tab[] index!"},
    {"MissingFooter",
     [] {
         Rec r = validMath();
         // The footer takes the last two bytes of the 300-byte record, hence offset 298.
         r.u16(298, 0);
         return std::vector<Rec>{r};
     },
     "awm_man_ini: footer tag not found"},
    {"LengthZero",
     [] {
         Rec r = validMath();
         // A length of 0 leaves no room for a footer, and stepping on by it would stay on the same
         // record.
         r.u16(2, 0);
         return std::vector<Rec>{r};
     },
     "awm_man_ini: footer tag not found"},
    {"LengthShorterThanTheHead",
     [] {
         Rec r = validMath();
         r.u16(2, 6);
         // With length 6 the footer is due at offset 4, which is the type field. The tag is
         // planted there so that a bare footer comparison would succeed; the record must still be
         // refused because it is shorter than its head.
         r.u16(4, AWM_TAG_FOOT);
         return std::vector<Rec>{r};
     },
     "awm_man_ini: footer tag not found"},
    {"LengthRunningPastTheObject",
     [] {
         Rec r = validMath();
         // The object holds 65532 bytes, so a length of 65535 puts the footer behind its end.
         r.u16(2, 0xFFFF);
         return std::vector<Rec>{r};
     },
     "awm_man_ini: footer tag not found"},
    {"TagInTheLastBytesOfTheObject",
     [] {
         // 29 x 532 + 167 x 300 bytes end 4 bytes before the end of the object.
         std::vector<Rec> c(29, condcomb());
         // 29 x 532 is 15428 and 167 x 300 is 50100, together 65528 bytes in 196 records, which
         // also stays below the record limit.
         for (int i = 0; i < 167; ++i)
             c.push_back(validMath());
         // A tag and the length 4, low byte first. They fill the object exactly, so the type at
         // offset 4 would already be read from outside it.
         c.push_back(Rec(std::vector<uint8_t>{0x53, 0x44, 0x04, 0x00}));
         return c;
     },
     "awm_man_ini: footer tag not found"},
    {"Record257", [] { return std::vector<Rec>(257, Rec(0x14, 88)); },
     "awm_man_ini: dataset too large (>256)"},
    {"Records256", [] { return std::vector<Rec>(256, Rec(0x14, 88)); }, nullptr},
};

class AwmChain : public AwmTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(AwmChain, ValidationGivesItsMessage) {
    const ChainCase& c = GetParam();
    const std::vector<Rec> recs = c.chain();
    // start() returns the result of awm_man_ini, and the log is read after it because the messages
    // arise during the start.
    const uint8_t r = start(recs);
    const auto texts = loggedSoFar();
    if (c.message == nullptr) {
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(logHas(texts, "awm_man_ini: Dataset valid, starting awm..."));
        size_t n = 0;
        // Channels fill the table from 0 without gaps, so the first empty entry gives the count.
        // The bound ends the scan when no entry is empty.
        while (n < AWM_CHANNELS && vc_data_tab[n].record != nullptr)
            ++n;
        EXPECT_EQ(n, recs.size());
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(logHas(texts, c.message)) << c.message;
        EXPECT_FALSE(logHas(texts, "starting awm"));
        // Nothing starts, not even the records in front of the faulty one.
        EXPECT_EQ(vc_data_tab[0].record, nullptr);
        EXPECT_EQ(awm_man_gw_list_count(), 0u);
        void* v = nullptr;
        EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 0), 3, &v), nullptr);
    }
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Chains, AwmChain, ::testing::ValuesIn(chainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A block type only a test program has: what the manager does with it, the descriptor decides.
namespace planted {
// The chain case TypeAfterTheTable shows that this index has no length function, so planting an
// entry displaces no real block.
constexpr uint16_t TYPE = 0x18;
// The planted getCfgLen returns this and the test builds its record with it; if the two differed,
// validation would refuse the chain.
constexpr uint16_t LEN = 60;
// Only its address matters: it is the handle that ini gives out and shutdown expects back.
int instance = 0;
std::vector<std::string> calls;
void* ini(const uint8_t*, uint16_t vc, uint32_t*) {
    calls.push_back("ini " + std::to_string(vc));
    return &instance;
}
uint16_t len() {
    return LEN;
}
// Comparing the pointer shows that the manager hands back what ini returned for this channel.
uint8_t shutdown(void* inst) {
    calls.push_back(inst == &instance ? "shutdown" : "shutdown of a stranger");
    return 1;
}
void reset() {
    calls.push_back("reset");
}
const awm_entry_t entry = {.ini = ini, .getCfgLen = len, .shutdown = shutdown, .reset = reset};
}  // namespace planted

using AwmTable = AwmTest;

TEST_F(AwmTable, ATypeTheTableDescribesStartsEndsAndIsReset) {
    // The destructor clears the entry even when an ASSERT leaves the test early, so later tests
    // find the type undescribed again.
    struct Plant {
        Plant() { AWM_Tab[planted::TYPE] = &planted::entry; }
        ~Plant() { AWM_Tab[planted::TYPE] = nullptr; }
    } plant;
    planted::calls.clear();
    ASSERT_EQ(start({validMath(), Rec(planted::TYPE, planted::LEN)}), 1);
    // The block is reset once before any of its channels starts, and its record, second in the
    // chain, gets vc 1.
    EXPECT_EQ(planted::calls, (std::vector<std::string>{"reset", "ini 1"}));
    EXPECT_EQ(vc_data_tab[1].instance, &planted::instance);
    planted::calls.clear();
    // Called here rather than left to TearDown, which runs after plant is destroyed and would no
    // longer find the entry.
    awm_man_deinit();
    EXPECT_EQ(planted::calls, (std::vector<std::string>{"shutdown", "reset"}));
}

// Records of a test program that stand for their operations in the queues.
std::vector<int> ran;
// The argument is a number in pointer form and is never dereferenced; ran collects the numbers in
// call order.
uint8_t record(void* arg, uint32_t) {
    ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return 1;
}
void* tag(int n) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(n));
}

using AwmQueues = AwmTest;

TEST_F(AwmQueues, CyclicCallsRunInDescendingVcBeforeMeasurementsInTheirOrder) {
    // Channels queue their cyclic calls at the head: the last started runs first.
    ASSERT_EQ(start({hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0), validMath(), validMath(),
                     hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0), validMath(),
                     hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0)}),
              1);
    // Taken before the test adds nodes, so the list holds just what the six channels queued for
    // raster 3, one call each.
    std::vector<void*> order;
    for (awm_sched_node_t* n = awm_cyclic_head[3]; n != nullptr; n = n->next)
        order.push_back(n->argument);
    ASSERT_EQ(order.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(order[i], vc_data_tab[5 - i].instance) << i;

    ran.clear();
    awm_sched_node_t* m1 = awm_sched_queue_tail(record, tag(100), nullptr, 5);
    awm_sched_node_t* m2 = awm_sched_queue_tail(record, tag(101), nullptr, 5);
    // Head insertion reverses the order: 5 goes in first and 2 then goes in front of it, while 100
    // and 101 keep their order behind both. The queue reads 2, 5, 100, 101.
    awm_sched_node_t* c5 = awm_sched_queue_head(record, tag(5), 5);
    awm_sched_node_t* c2 = awm_sched_queue_head(record, tag(2), 5);
    awm_sched_call(5, 0);
    EXPECT_EQ(ran, (std::vector<int>{2, 5, 100, 101}));
    // This order removes a node from the middle (100), then the tail twice (101, 5) and at last
    // the only node (2), so each kind of relinking is used.
    for (auto* n : {m1, m2, c5, c2})
        awm_sched_unqueue(n);
    EXPECT_EQ(awm_cyclic_head[5], nullptr);
    EXPECT_EQ(awm_cyclic_tail[5], nullptr);
}

TEST_F(AwmQueues, CycleZeroRunsEveryRasterInOrderWithTheCopyBehindEach) {
    ASSERT_EQ(start({}), 1);
    std::vector<awm_sched_node_t*> nodes;
    // Each tag equals its raster, and the empty chain adds no calls of its own, so ran lists
    // directly which rasters ran.
    for (int r = 0; r < 10; ++r)
        nodes.push_back(awm_sched_queue_head(record, tag(r), static_cast<uint16_t>(r)));
    static std::vector<int>* copies;
    std::vector<int> seen;
    copies = &seen;
    ran.clear();
    // 0 is a multiple of every period, so all ten rasters are due in this cycle. The copy logs
    // 1000 + r into the same vector, which gives 0, 1000, 1, 1001 and so on; running all copies at
    // the end would break that pattern.
    awm_sched_cycle(0, 0, [](uint32_t r, uint32_t) {
        copies->push_back(static_cast<int>(r));
        ran.push_back(1000 + static_cast<int>(r));
    });
    std::vector<int> expect;
    for (int r = 0; r < 10; ++r) {
        expect.push_back(r);
        expect.push_back(1000 + r);
    }
    EXPECT_EQ(ran, expect);
    ran.clear();
    awm_sched_cycle(10, 0, nullptr);  // 1, 2, 5 and 10 ms
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    for (auto* n : nodes)
        awm_sched_unqueue(n);
}

TEST_F(AwmQueues, StoppedQueuesRunNothingAndHighRastersNeverRun) {
    ASSERT_EQ(start({}), 1);
    ran.clear();
    awm_sched_node_t* a = awm_sched_queue_head(record, tag(1), 0);
    // Queues 0 to 19 accept nodes and 20 is refused, although a cycle serves only the ten rasters
    // 0 to 9.
    awm_sched_node_t* hi = awm_sched_queue_head(record, tag(2), 19);
    EXPECT_NE(hi, nullptr);
    EXPECT_EQ(awm_sched_queue_head(record, tag(3), 20), nullptr);
    EXPECT_EQ(awm_sched_queue_tail(record, tag(3), nullptr, 20), nullptr);
    // The second argument is a timestamp in steps of 0.1 ms, hence k * 10 for millisecond k.
    for (uint32_t k = 0; k < 1000; ++k)
        awm_sched_cycle(k, k * 10, nullptr);
    EXPECT_EQ(ran.size(), 1000u);  // only the 1 ms node; queue 19 is never run
    awm_man_stop();
    // Cycle 0 would run every raster, so an unchanged count proves the stop. Nodes can still be
    // queued and unqueued afterwards.
    awm_sched_cycle(0, 0, nullptr);
    EXPECT_EQ(ran.size(), 1000u);
    // Unqueueing the head makes its successor the head.
    awm_sched_node_t* b = awm_sched_queue_tail(record, tag(4), nullptr, 0);
    awm_sched_unqueue(a);
    EXPECT_EQ(awm_cyclic_head[0], b);
    EXPECT_EQ(b->prev, nullptr);
    awm_sched_unqueue(b);
    awm_sched_unqueue(hi);
    // A null node is accepted, so callers may pass on the null of a refused queueing.
    awm_sched_unqueue(nullptr);
}

TEST_F(AwmQueues, MeasurementRequestsOutsideTheChainAreRefused) {
    ASSERT_EQ(start({hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0)}), 1);
    void* v = nullptr;
    // Each of the three requests fails on a different part of the address: another kind than
    // AWM_KIND, a channel number of 300, and channel 1 where the chain has only channel 0.
    EXPECT_EQ(awm_man_AWM_setupMeasure((0x1E << 18) | (0 << 8), 3, &v), nullptr);
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(0, 0) + (300 << 8), 3, &v), nullptr);
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(1, 0), 3, &v), nullptr);
    awm_meas_s* m = awm_man_AWM_setupMeasure(chan(0, 0), 3, &v);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(awm_man_AWM_getLatency(nullptr), 0);
    EXPECT_EQ(awm_man_AWM_shutdownMeasure(m), 0);  // the block keeps its instance
    EXPECT_EQ(awm_man_AWM_shutdownMeasure(nullptr), 0);
    EXPECT_TRUE(logged("awm_man_AWM_shutdownMeasure: invalid AWM_Tab[] index!"));
}

TEST_F(AwmQueues, UnknownSubChannelShowsTheBlinkingErrorToggle) {
    ASSERT_EQ(start({hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0)}), 1);
    void* v = nullptr;
    // A sub-channel the block does not have still yields a measurement, so the requester gets a
    // readable address instead of a refusal, and the measurement must be ended like any other.
    awm_meas_s* m = awm_man_AWM_setupMeasure(chan(0, 9), 3, &v);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(v, &error_toggle);
    EXPECT_TRUE(logged("awm_0x0F_hysteresis_setupmeas: invalid subchannel measurement request"));
    // The 10 ms adjustment call drives it: 0 for one second, then 0x7F7F7F7F, then 0 again
    // (counted from a fresh start of its timer; the start above ran a few calls already).
    awm_man_reset_toggle();
    std::vector<uint32_t> seen;
    for (int i = 0; i < 300; ++i) {
        // Read before the call, so seen[i] is the value after i calls. The 101st call switches the
        // pattern on, it stays for the 100 samples 101 to 200, and the 201st call clears it.
        seen.push_back(*static_cast<std::atomic<uint32_t>*>(v));
        awm_man_adjust();
    }
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[100], 0u);
    EXPECT_EQ(seen[101], AWM_ERROR_TOGGLE_ON);
    EXPECT_EQ(seen[200], AWM_ERROR_TOGGLE_ON);
    EXPECT_EQ(seen[201], 0u);
    awm_man_AWM_shutdownMeasure(m);
}

TEST(AwmConversions, RawValuesAndLinearForm) {
    // The same 32 set bits are read by type: signed they are -1, and the byte types use the low
    // byte alone. CHAN_BOOL is read as an unsigned byte and not reduced to 0 or 1, and the unknown
    // type 9 gives 0.
    EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, CHAN_SINT32), -1.0);
    EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, CHAN_UINT32), 4294967295.0);
    EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, CHAN_UINT8), 255.0);
    EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, CHAN_BOOL), 255.0);
    EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, 9), 0.0);
    EXPECT_EQ(awm_man_conv2double(0xFF80, CHAN_SINT16), -128.0);
    EXPECT_EQ(awm_man_conv2double(fbits(2.5f), CHAN_FLOAT), 2.5);
    awm_quant_t q{};
    // The factor is the second coefficient divided by the sixth and the offset the third divided
    // by the sixth. Here that is 2 / 2 = 1 and 0 / 2 = 0, which changes nothing, so apply stays 0.
    // The next set gives 4 / 2 = 2 and 1 / 2 = 0.5.
    const float same[6] = {0, 2, 0, 0, 0, 2};
    awm_man_quant2fact_offs(same, &q);
    EXPECT_EQ(q.apply, 0u);
    const float lin[6] = {0, 4, 1, 0, 0, 2};
    awm_man_quant2fact_offs(lin, &q);
    EXPECT_EQ(q.apply, 1u);
    EXPECT_EQ(q.factor, 2.0f);
    EXPECT_EQ(q.offset, 0.5f);
    // This test has no fixture to set up the log capture, so it starts and empties it itself.
    SyslogCapture::startService();
    SyslogCapture::reset();
    // The sixth coefficient is the divisor. At 0 the result falls back to factor 1 without
    // conversion, and the log tells of it.
    const float f0[6] = {0, 1, 0, 0, 0, 0};
    awm_man_quant2fact_offs(f0, &q);
    EXPECT_EQ(q.apply, 0u);
    EXPECT_EQ(q.factor, 1.0f);
    EXPECT_TRUE(logged("awm_man_quant2fact_offs: quantisation parameter F is 0.0 !!!"));
}

// raw holds the sample's bits without sign extension, value the number they mean: 0xFF38 is 65336
// unsigned and 65336 - 65536 = -200 signed.
struct ReadCase {
    uint8_t dtype;
    std::vector<uint8_t> bytes;
    uint32_t raw;
    float value;
};

TEST(AwmInputCell, DataCallbackDecodesBigEndianByType) {
    const ReadCase cases[] = {
        {CHAN_SINT16, {0xFF, 0x38}, 0xFF38, -200.0f},
        {CHAN_UINT16, {0xFF, 0x38}, 0xFF38, 65336.0f},
        {CHAN_BOOL, {0xC8}, 0xC8, 200.0f},
        {CHAN_SINT8, {0xC8}, 0xC8, -56.0f},
        {CHAN_SINT32, {0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFE, -2.0f},
        {CHAN_FLOAT, {0x40, 0x20, 0x00, 0x00}, 0x40200000, 2.5f},
    };
    for (const auto& c : cases) {
        awm_input_cell_t cell;
        cell.dtype = c.dtype;
        // A sample starts with a four-byte timestamp; the value's bytes follow it, high byte
        // first.
        std::vector<uint8_t> sample = {0, 0, 0, 1};
        sample.insert(sample.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(awm_man_meas_read(0, sample.data(), &cell), 1);
        EXPECT_EQ(cell.raw.load(), c.raw);
        EXPECT_EQ(cell.value.load(), c.value);
        EXPECT_EQ(cell.valid.load(), 1);
        // A gateway error (the no-data code 6) invalidates the value and keeps the raw bits.
        awm_man_meas_read(6, nullptr, &cell);
        // -1 can also be a real measured value, so readers must go by valid and not by the number.
        EXPECT_EQ(cell.value.load(), -1.0f);
        EXPECT_EQ(cell.valid.load(), 0);
        EXPECT_EQ(cell.raw.load(), c.raw);
        awm_man_meas_read(0, sample.data(), &cell);
        EXPECT_EQ(cell.valid.load(), 1);
    }
    awm_input_cell_t odd;
    // Even an error-free sample does not make a cell of unknown type valid.
    odd.dtype = 9;
    uint8_t s[8] = {};
    awm_man_meas_read(0, s, &odd);
    EXPECT_EQ(odd.valid.load(), 0);
}

TEST_F(AwmQueues, TimeoutsAreWarningsInTheFirstFourSeconds) {
    awm_input_cell_t cell;
    const uint16_t pid = 5;
    const uint16_t later = 6;
    // A second PID, so that the later timeout is the first one reported for its provider.
    awm_man_meas_tout(6, const_cast<uint16_t*>(&pid), &cell);
    // The fixture set application time to 0, so 5000 ms leads past the four seconds.
    vtAdvance(5000);
    awm_man_meas_tout(6, const_cast<uint16_t*>(&later), &cell);
    awm_man_meas_tout(0, const_cast<uint16_t*>(&pid), &cell);
    awm_man_meas_tout(3, const_cast<uint16_t*>(&pid), &cell);
    awm_man_meas_tout(3, nullptr, &cell);
    std::vector<std::pair<uint32_t, std::string>> got;
    // Other parts of the process may log meanwhile, so only messages that begin with the
    // function's name count.
    for (const auto& r : SyslogCapture::drain()) {
        if (r.text.rfind("awm_man_meas_tout", 0) == 0)
            got.emplace_back(r.priority, r.text);
    }
    ASSERT_EQ(got.size(), 5u);
    // Syslog priorities are facility times 8 plus severity: 148 is 18 x 8 + 4, a warning, 147 an
    // error and 151 a debug message. The error count is read after all five calls, so the text
    // matches only if those calls leave the counter alone.
    EXPECT_EQ(got[0], std::make_pair(148u, std::string("awm_man_meas_tout: PID:0x5 timeout , "
                                                       "errcnt ") +
                                               std::to_string(awm_man_measerr.load())));
    EXPECT_EQ(got[1].first, 147u);
    EXPECT_EQ(got[2], std::make_pair(151u, std::string("awm_man_meas_tout: PID:0x5 back online")));
    EXPECT_EQ(got[3],
              std::make_pair(147u, std::string("awm_man_meas_tout: PID:0x5 errorstate 3  ")));
    EXPECT_EQ(got[4], std::make_pair(147u, std::string("awm_man_meas_tout: invalid arguments, "
                                                       "errorstate 3  ")));
}

// Two requesters (the measurement server's command handling and the XCP slave) start and end
// measurements of the same channels at once while the soft scheduler runs their queue.
TEST_F(AwmQueues, TwoRequestersAgainstTheFrameworkMutex) {
    ASSERT_EQ(start({gear(0, CHAN_FLOAT, {1, 2}, {1, 2}, 7, 2), validMath(),
                     hysteresis(0, CHAN_FLOAT, 1, 1, 0, 0)}),
              1);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Each round ends its measurement before it asks for the next, so a requester holds at most
    // one. Failures are counted and checked after the joins, since an expectation here would not
    // stop the other threads.
    auto requester = [&](uint32_t vc, uint32_t sub) {
        for (int i = 0; i < 300; ++i) {
            void* v = nullptr;
            awm_meas_s* m = awm_man_AWM_setupMeasure(chan(vc, sub), 3, &v);
            if (m == nullptr || v == nullptr) {
                failures++;
                continue;
            }
            awm_man_AWM_shutdownMeasure(m);
        }
    };
    // Runs the raster 3 queue without pause or virtual time, so that calls overlap with queueing
    // and unqueueing as often as possible.
    std::thread runner([&] {
        uint32_t k = 0;
        while (!stop.load())
            awm_sched_call(3, k++);
    });
    // Two threads compete for the same sub-channel of channel 0, while the third changes the same
    // queue through another block.
    std::thread a(requester, 0, 1);
    std::thread b(requester, 0, 1);
    std::thread c(requester, 1, 2);
    a.join();
    b.join();
    c.join();
    // Set after the requesters are done, so the queue is running during all of their rounds.
    stop = true;
    runner.join();
    EXPECT_EQ(failures.load(), 0);
    // Only the two cyclic calls are left on the 10 ms queue.
    int n = 0;
    for (awm_sched_node_t* q = awm_cyclic_head[3]; q != nullptr; q = q->next) {
        EXPECT_EQ(q->owner, nullptr);
        ++n;
    }
    // Three channels but two calls: the math and hysteresis channels queue one each and the gear
    // channel none here. A measurement left behind would raise the count.
    EXPECT_EQ(n, 2);
}

}  // namespace

namespace {

using AwmInputs = AwmTest;

TEST_F(AwmInputs, SubscriptionsCarryTheSizeCodeSampleSizeProviderAndNoDataCount) {
    ASSERT_EQ(start({}), 1);
    struct Want {
        uint16_t dtype;
        uint16_t raster;
        uint32_t address;
        uint16_t pid;
        uint16_t sampleSize;
        uint32_t sizeCode;
        uint32_t nodata;
    };
    // The sample size is the four-byte timestamp plus the value, so 5, 6 and 8, and the size code
    // is the negated value size, so 0xFFFFFFFE for two bytes. A top address byte of 0 means the
    // own process, while 7 names the provider. The no-data count covers 50 ms at 2 ms (25) and at
    // 10 ms (5); at 100 ms that would be less than one sample, and the count is 5.
    const Want wants[] = {
        {CHAN_BOOL, 1, IN_U8, OWN, 5, 0xFFFFFFFF, 25},  // 2 ms: 50 ms of missing samples
        {CHAN_SINT16, 6, (7u << 24) | IN_U16, 7, 6, 0xFFFFFFFE, 5},
        {CHAN_FLOAT, 3, IN_F32, OWN, 8, 0xFFFFFFFC, 5},
    };
    for (const Want& w : wants) {
        awm_input_ref_t ref{w.address, {0, 1, 0, 0, 0, 1}, w.dtype};
        awm_input_cell_t cell;
        EXPECT_EQ(awm_man_setup_gw_meas(&ref, &cell, w.raster), 0u);
        // The handle tells whether a list exists, and the lookup below depends on it.
        ASSERT_NE(cell.handle.load(), 0u);
        const gw_mlist_t* l = gw_list_of(cell.handle.load());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->pid, w.pid);
        EXPECT_EQ(l->raster, w.raster);
        EXPECT_EQ(l->sample_size, w.sampleSize);
        EXPECT_EQ(l->nodata_timeout, w.nodata) << w.raster;
        EXPECT_EQ(l->addresses[0], w.sizeCode);
        EXPECT_EQ(l->addresses[1], w.address & 0xFFFFFF);
        EXPECT_EQ(cell.dtype.load(), w.dtype);
        // The gateway callbacks take the cell as their context, so the list has to end before the
        // cell goes out of scope.
        awm_man_stop_gw_meas(&cell);
        EXPECT_EQ(cell.handle.load(), 0u);
    }
    // An input without address or of an unknown type subscribes nothing.
    awm_input_ref_t none{0, {0, 1, 0, 0, 0, 1}, CHAN_FLOAT};
    awm_input_ref_t odd{IN_U8, {0, 1, 0, 0, 0, 1}, 9};
    // Both refused inputs share one cell, so a handle of 0 after the two calls shows that neither
    // subscribed.
    awm_input_cell_t cell;
    awm_man_setup_gw_meas(&none, &cell, 3);
    awm_man_setup_gw_meas(&odd, &cell, 3);
    EXPECT_EQ(cell.handle.load(), 0u);
    EXPECT_EQ(awm_man_gw_get_latency(nullptr), 0);
}

}  // namespace
