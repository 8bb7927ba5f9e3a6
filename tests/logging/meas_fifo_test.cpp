// Measurement FIFOs: one table of scripted cases (latency alignment, gaps, duplicates, delay,
// decimation, condition windows, error codes), the refusal of requests that cannot be met, and
// the writer counters.
#include "logging/meas_fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/bus_wire.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/frame/syslog_capture.h"

namespace {

constexpr uint32_t NOW = 1000000;

enum Op : uint8_t {
    CUR,     // a: current time stamp of both families
    PUT,     // a: time stamp, b: value of every item (item i gets b + i); expect: code
    GET,     // a: hold back; expect: code (record size or error), ts: time stamp of the record
    GETV,    // as GET and b: value expected in item 0
    CPUT,    // a: time stamp, b: condition value; expect: code
    CHECK,   // a: time stamp; expect: state or code
    DELAY,   // a: DATADELAY in ms (taken at the request)
    RESYNC,  // a: flag
};

struct Step {
    Op op;
    uint32_t a = 0;
    uint32_t b = 0;
    int expect = 0;
    uint32_t ts = 0;
};

struct FifoCase {
    const char* name;
    uint16_t raster;
    std::vector<uint16_t> latency;  // one entry per 2-byte item
    uint16_t falseDiv, trueDiv;
    bool condition;
    std::vector<Step> steps;
    uint32_t tsErrors;
};

uint8_t gSample[4 + 2 * 8];

const uint8_t* sample(uint32_t ts, uint32_t value, size_t items) {
    bus_put32(gSample, ts);
    for (size_t i = 0; i < items; ++i) {
        bus_put16(gSample + 4 + 2 * i, static_cast<uint16_t>(value + i));
    }
    return gSample;
}

// Records of 10 ms every 100 ticks.
std::vector<Step> putRange(uint32_t from, uint32_t to, uint32_t step = 100) {
    std::vector<Step> s;
    for (uint32_t t = from; t <= to; t += step) {
        s.push_back({PUT, t, t / 100});
    }
    return s;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Drains every record: the list of delivered time stamps ends the steps' expectations.
std::vector<uint32_t> drainAll(uint32_t id, uint8_t holdBack) {
    std::vector<uint32_t> out;
    uint8_t rec[64];
    for (int n = 0; n < 10000; ++n) {
        uint32_t ts = 0;
        const int r = fifo_data_get(id, rec, sizeof rec, holdBack, &ts);
        if (r < 0) {
            break;
        }
        out.push_back(bus_get32(rec));
    }
    return out;
}

class MeasFifo : public ::testing::Test {
  protected:
    void SetUp() override {
        SyslogCapture::startService();
        app_pid = 3;
        cal_DATADELAY() = 0;
        cal_MEAS_APP_DEBUG() = 0;
        fifo_data_set_curr_ts(NOW);
        fifo_cond_set_curr_ts(NOW);
        fifo_data_time_resync(0);
        fifo_condition_init();
    }
    void TearDown() override {
        fifo_data_release_all();
        fifo_condition_release_all();
        cal_DATADELAY() = 0;
        SyslogCapture::drain();
    }

    static meas_fifo_data_req_t dataReq(uint16_t id, uint16_t raster,
                                        const std::vector<uint16_t>& latency, uint16_t a = 1,
                                        uint16_t b = 1, uint8_t cond = 0) {
        meas_fifo_data_req_t r{};
        r.fifo_id = id;
        r.num_items = static_cast<uint16_t>(latency.size());
        for (size_t i = 0; i < latency.size(); ++i) {
            r.item_size[i] = 2;
            r.latency[i] = latency[i];
        }
        r.raster = raster;
        r.false_div = a;
        r.true_div = b;
        r.cond_used = cond;
        r.pid = 3;
        r.blk_num = 1;
        return r;
    }
    template <typename... A>
    static int requestCond(A... a) {
        const meas_fifo_cond_req_t r = condReq(a...);
        return fifo_condition_request(&r);
    }
    template <typename... A>
    static int requestData(uint16_t id, uint16_t raster, const std::vector<uint16_t>& latency,
                           A... a) {
        const meas_fifo_data_req_t r = dataReq(id, raster, latency, a...);
        return fifo_data_request(&r);
    }
    static meas_fifo_cond_req_t condReq(uint8_t id, uint8_t size = 1, uint16_t raster = 2,
                                        uint16_t latency = 0, uint16_t pid = 3) {
        meas_fifo_cond_req_t r{};
        r.fifo_id = id;
        r.size = size;
        r.raster = raster;
        r.pid = pid;
        r.blk_num = 2;
        r.latency = latency;
        return r;
    }
};

TEST_F(MeasFifo, ScriptedCases) {
    const int R = 4 + 2;       // record size of one 2-byte item
    const int R2 = 4 + 2 * 2;  // of two
    const std::vector<FifoCase> cases = {
        {"latency 0 and 3: the first complete record after 3 further samples",
         3,
         {0, 3},
         1,
         1,
         false,
         {{PUT, 100, 1},
          {PUT, 200, 2},
          {PUT, 300, 3},
          {GET, 0, 0, -16},
          {PUT, 400, 4},
          {GETV, 0, 1, R2, 100},
          {GET, 0, 0, -16},
          {PUT, 500, 5},
          {GETV, 0, 2, R2, 200}},
         0},
        {"a gap invalidates the incomplete records and restarts the warm-up",
         3,
         {0, 3},
         1,
         1,
         false,
         {{PUT, 100, 1},
          {PUT, 200, 2},
          {PUT, 300, 3},
          {PUT, 400, 4},
          {PUT, 500, 5},
          {PUT, 900, 9},
          {PUT, 1000, 10},
          {PUT, 1100, 11},
          {PUT, 1200, 12},
          {GETV, 0, 1, R2, 100},
          {GETV, 0, 2, R2, 200},
          {GETV, 0, 9, R2, 900},
          {GET, 0, 0, -16}},
         1},
        {"a duplicate is dropped silently in latency mode",
         3,
         {0, 1},
         1,
         1,
         false,
         {{PUT, 100, 1},
          {PUT, 200, 2},
          {PUT, 200, 7},
          {PUT, 300, 3},
          {GETV, 0, 1, R2, 100},
          {GETV, 0, 2, R2, 200},
          {GET, 0, 0, -16}},
         0},
        {"a duplicate is dropped silently, a smaller stamp is stored",
         3,
         {0},
         1,
         1,
         false,
         {{PUT, 200, 2},
          {PUT, 200, 3},
          {PUT, 100, 1},
          {GETV, 0, 2, R, 200},
          {GETV, 0, 1, R, 100},
          {GET, 0, 0, -16}},
         1},
        {"time stamps more than 100 ms ahead are refused",
         3,
         {0},
         1,
         1,
         false,
         {{PUT, NOW + 1001, 1, -10}, {PUT, NOW + 1000, 1, 0}},
         1},
        {"a record from the future waits, after a time reset it is delivered",
         3,
         {0},
         1,
         1,
         false,
         {{PUT, NOW + 500, 1}, {GET, 0, 0, -11}, {RESYNC, 1}, {GET, 0, 0, R, NOW + 500}},
         0},
        {"with DATADELAY 0 a record is delivered at the next drain",
         3,
         {0},
         1,
         1,
         false,
         {{PUT, NOW, 1}, {GET, 1, 0, -11}, {CUR, NOW + 1}, {GET, 1, 0, R, NOW}},
         0},
        {"with DATADELAY 20 ms a record waits until it is more than 20 ms old",
         3,
         {0},
         1,
         1,
         false,
         {{DELAY, 20},
          {PUT, NOW - 200, 1},
          {GET, 1, 0, -11},
          {CUR, NOW + 1},
          {GET, 1, 0, R, NOW - 200}},
         0},
        {"10 ms block with false_div 10: while false only near multiples of 1000",
         3,
         {0},
         10,
         1,
         true,
         join({{{CPUT, 0, 0}, {CPUT, 50000, 0}}, putRange(100, 3400)}),
         0},
        {"a condition that is not yet known keeps the record",
         3,
         {0},
         10,
         1,
         true,
         {{CUR, 2000},
          {CPUT, 1000, 1},
          {PUT, 1500, 1},
          {GET, 0, 0, -13},
          {CPUT, 1550, 1},
          {GET, 0, 0, R, 1500}},
         0},
        {"Sync raster: while false the countdown takes one record after larger-divisor drops",
         10,
         {0},
         3,
         1,
         true,
         join({{{CPUT, 0, 0}, {CPUT, 50000, 0}}, putRange(100, 1000)}),
         0},
    };
    uint32_t id = 0;
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.name);
        fifo_data_release_all();
        fifo_condition_release_all();
        fifo_data_set_curr_ts(NOW);
        fifo_cond_set_curr_ts(NOW);
        fifo_data_time_resync(0);
        cal_DATADELAY() = 0;
        for (const Step& s : c.steps) {
            if (s.op == DELAY) {
                cal_DATADELAY() = static_cast<uint16_t>(s.a);
            }
        }
        ++id;
        if (c.condition) {
            ASSERT_EQ(requestCond(5), 0);
        }
        const meas_fifo_data_req_t req = dataReq(static_cast<uint16_t>(id), c.raster, c.latency,
                                                 c.falseDiv, c.trueDiv, c.condition ? 6 : 0);
        ASSERT_EQ(fifo_data_request(&req), 0);
        const size_t items = c.latency.size();
        for (const Step& s : c.steps) {
            uint8_t rec[64] = {};
            uint32_t ts = 0;
            switch (s.op) {
                case CUR:
                    fifo_data_set_curr_ts(s.a);
                    fifo_cond_set_curr_ts(s.a);
                    break;
                case PUT:
                    EXPECT_EQ(fifo_data_put(id, sample(s.a, s.b, items)), s.expect) << s.a;
                    break;
                case GET:
                case GETV: {
                    const int r =
                        fifo_data_get(id, rec, sizeof rec, static_cast<uint8_t>(s.a), &ts);
                    EXPECT_EQ(r, s.expect);
                    if (r > 0) {
                        EXPECT_EQ(bus_get32(rec), s.ts);
                        if (s.op == GETV) {
                            EXPECT_EQ(bus_get16(rec + 4), s.b);
                            if (items > 1) {
                                // The late item belongs to the sample that came latency
                                // samples later.
                                EXPECT_EQ(bus_get16(rec + 6), s.b + c.latency[1] + 1);
                            }
                        }
                    }
                    break;
                }
                case CPUT: {
                    uint8_t cs[5];
                    bus_put32(cs, s.a);
                    cs[4] = static_cast<uint8_t>(s.b);
                    EXPECT_EQ(fifo_condition_put(5, cs), s.expect);
                    break;
                }
                case CHECK:
                    EXPECT_EQ(fifo_condition_check(5, s.a), s.expect);
                    break;
                case DELAY:
                    break;
                case RESYNC:
                    fifo_data_time_resync(static_cast<uint8_t>(s.a));
                    break;
            }
        }
        uint32_t tsErr = 0, full = 0, depth = 0;
        ASSERT_TRUE(fifo_data_counters(id, &tsErr, &full, &depth));
        EXPECT_EQ(tsErr, c.tsErrors);
        if (std::string(c.name).rfind("10 ms block", 0) == 0) {
            EXPECT_EQ(drainAll(id, 0), (std::vector<uint32_t>{1000, 2000, 3000}));
        }
        if (std::string(c.name).rfind("Sync raster", 0) == 0) {
            EXPECT_EQ(drainAll(id, 0), (std::vector<uint32_t>{400, 800}));
        }
    }
}

TEST_F(MeasFifo, DecimationRulesOfTheFalseRate) {
    // The condition is false; records come at irregular times. A record within 50 ticks of a
    // multiple of 1000 is taken; within 100 once more than 1000 passed; any once more than
    // 1100 passed; never one at most 100 after the last delivery.
    ASSERT_EQ(requestCond(7), 0);
    uint8_t cs[5] = {};
    bus_put32(cs, 0);
    fifo_condition_put(7, cs);
    bus_put32(cs, 60000);
    fifo_condition_put(7, cs);
    ASSERT_EQ(requestData(9, 3, {0}, 10, 1, 8), 0);
    const uint32_t stamps[] = {960, 1040, 2070, 2095, 3120, 3400, 4800, 4910, 6200};
    for (uint32_t t : stamps) {
        ASSERT_EQ(fifo_data_put(9, sample(t, 1, 1)), 0);
    }
    // 960 (40 before 1000); 1040 too close; 2070 and 2095: 2070 is 1110 after 960 and within
    // 100 of 2000; 3120 within 1000 + 100 but 1050 after the last: 3400 is 1330 after 2070;
    // 4800 is 1400 later; 4910 too close; 6200.
    EXPECT_EQ(drainAll(9, 0), (std::vector<uint32_t>{960, 2070, 3400, 4800, 6200}));
}

TEST_F(MeasFifo, ConditionHistoryAndLatencyWindow) {
    // Own PID: window 10 x 10 + 200 = 300 ticks; a change marks the slots up to 300 before it.
    ASSERT_EQ(requestCond(1, 1, 2, 10, 3), 0);
    uint8_t cs[5];
    for (uint32_t t = 1000; t <= 3000; t += 50) {
        bus_put32(cs, t);
        cs[4] = t >= 2500;
        ASSERT_EQ(fifo_condition_put(1, cs), 0);
    }
    struct {
        uint32_t ts;
        int expect;
    } checks[] = {
        {999, MF_ERR_TOO_OLD},
        {1000, 0},
        {2150, 0},
        {2200, 2},
        {2450, 2},
        {2500, 1},
        {3000, 1},
        {3020, MF_ERR_TS_INVALID},  // newest not older than now
        {0xFFFFFFFF, MF_ERR_TS_INVALID},
    };
    fifo_cond_set_curr_ts(3000);
    for (const auto& c : checks) {
        EXPECT_EQ(fifo_condition_check(1, c.ts), c.expect) << c.ts;
    }
    fifo_cond_set_curr_ts(4000);
    EXPECT_EQ(fifo_condition_check(1, 3020), MF_ERR_NOT_DUE);
    fifo_cond_set_curr_ts(6000);
    EXPECT_EQ(fifo_condition_check(1, 3020), MF_ERR_COND_STALE);
    EXPECT_EQ(fifo_condition_check(124, 1000), MF_ERR_COND_NUM);
    EXPECT_EQ(fifo_condition_check(2, 1000), MF_ERR_FIFO_INVALID);
    // Another PID: window 10 x 10 + 400.
    ASSERT_EQ(requestCond(3, 2, 2, 10, 9), 0);
    uint8_t c2[6];
    for (uint32_t t = 1000; t <= 3000; t += 50) {
        bus_put32(c2, t);
        bus_put16(c2 + 4, t >= 2500 ? 0x100 : 0);
        ASSERT_EQ(fifo_condition_put(3, c2), 0);
    }
    fifo_cond_set_curr_ts(3000);
    EXPECT_EQ(fifo_condition_check(3, 1950), 0);
    EXPECT_EQ(fifo_condition_check(3, 2000), 2);
    EXPECT_EQ(fifo_condition_check(3, 2600), 1);
    // A full history drops its oldest slot.
    ASSERT_EQ(requestCond(4), 0);
    fifo_cond_set_curr_ts(100000 + MEAS_FIFO_COND_DEPTH * 50);
    for (uint32_t n = 0; n <= MEAS_FIFO_COND_DEPTH; ++n) {
        bus_put32(cs, 100000 + n * 50);
        cs[4] = 0;
        ASSERT_EQ(fifo_condition_put(4, cs), 0);
    }
    fifo_cond_set_curr_ts(100000 + MEAS_FIFO_COND_DEPTH * 50);
    EXPECT_EQ(fifo_condition_check(4, 100000), MF_ERR_TOO_OLD);
    EXPECT_EQ(fifo_condition_check(4, 100050), 0);
    // An empty history has no data.
    ASSERT_EQ(requestCond(6), 0);
    EXPECT_EQ(fifo_condition_check(6, 100), MF_ERR_NO_COND);
}

TEST_F(MeasFifo, NearChangeRecordsKeepTheFasterRate) {
    ASSERT_EQ(requestCond(1, 1, 2, 0, 3), 0);  // window 200
    uint8_t cs[5];
    for (uint32_t t = 0; t <= 6000; t += 50) {
        bus_put32(cs, t);
        cs[4] = t >= 3000;
        fifo_condition_put(1, cs);
    }
    ASSERT_EQ(requestData(2, 3, {0}, 10, 1, 2), 0);
    for (uint32_t t = 2500; t <= 3200; t += 100) {
        fifo_data_put(2, sample(t, 1, 1));
    }
    // 2500..2700 false (2500 is not within 50 of 3000 and less than 1000 after nothing: the
    // first record is 2500 after 0, so it is taken once more than 1100 passed); 2800 and 2900
    // are inside the window before the change and count as true.
    EXPECT_EQ(drainAll(2, 0), (std::vector<uint32_t>{2500, 2800, 2900, 3000, 3100, 3200}));
}

TEST_F(MeasFifo, RequestsThatCannotBeMetAreRefused) {
    EXPECT_EQ(requestCond(124), MF_ERR_COND_NUM);
    EXPECT_EQ(requestCond(0, 3), MF_ERR_TYPE);
    EXPECT_EQ(requestCond(0, 1, 3), MF_ERR_RASTER);
    EXPECT_EQ(fifo_condition_release(0), MF_ERR_RELEASE);  // nothing left behind
    EXPECT_EQ(requestCond(0), 0);
    EXPECT_EQ(requestCond(0), MF_ERR_FIFO_IN_USE);
    EXPECT_EQ(fifo_condition_release(0), 0);
    EXPECT_EQ(fifo_condition_release(200), MF_ERR_COND_NUM);

    EXPECT_EQ(requestData(500, 3, {0}), MF_ERR_FIFO_INVALID);
    meas_fifo_data_req_t bad = dataReq(1, 3, {0});
    bad.item_size[0] = 3;
    EXPECT_EQ(fifo_data_request(&bad), MF_ERR_TYPE);
    EXPECT_EQ(requestData(1, 13, {0}), MF_ERR_RASTER);
    EXPECT_EQ(requestData(1, 20, {0}), MF_ERR_RASTER);
    EXPECT_EQ(requestData(1, 11, {2}), MF_ERR_RASTER);  // Lap with latency
    EXPECT_EQ(requestData(1, 11, {0}), 0);
    EXPECT_EQ(requestData(1, 3, {0}), MF_ERR_FIFO_IN_USE);
    EXPECT_EQ(fifo_data_release(1), 0);
    EXPECT_EQ(fifo_data_release(1), MF_ERR_RELEASE);
    // A provider latency that would wrap the 16-bit depth, and a lap-trigger delay that would
    // need more slots, are refused instead of making a tiny ring or doubling for ever.
    EXPECT_EQ(requestData(2, 3, {0, 40000}), MF_ERR_MEM_ALLOC);
    cal_DATADELAY() = 60000;
    EXPECT_EQ(requestData(2, 0, {0}), MF_ERR_MEM_ALLOC);
    SyslogCapture::drain();
    // A delay that doubling can meet grows the FIFO and says so.
    cal_DATADELAY() = 2000;
    ASSERT_EQ(requestData(2, 0, {0}), 0);
    uint32_t e = 0, f = 0, depth = 0;
    ASSERT_TRUE(fifo_data_counters(2, &e, &f, &depth));
    EXPECT_EQ(depth, 4096u);
    const auto texts = SyslogCapture::drain();
    std::vector<std::string> got;
    for (const auto& r : texts) {
        got.push_back(r.text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "BLK #1, Fifo #2 was not deep enough for Laptrigger delay (2 x 2000 ms)",
                       "Old depth: 2048 for 2048 ms", "New depth: 4096 for 4096 ms"}));
    // The largest latency that fits still aligns its items.
    cal_DATADELAY() = 0;
    EXPECT_EQ(requestData(3, 3, {0, 32000}), 0);
    // A destination smaller than the record is refused and the record stays.
    ASSERT_EQ(requestData(4, 3, {0, 0, 0}), 0);
    fifo_data_put(4, sample(100, 1, 3));
    uint8_t small[8];
    EXPECT_EQ(fifo_data_get(4, small, sizeof small, 0, nullptr), MF_ERR_MEM_DEST);
    EXPECT_EQ(fifo_data_get(4, nullptr, 100, 0, nullptr), MF_ERR_MEM_DEST);
    uint8_t big[16];
    EXPECT_EQ(fifo_data_get(4, big, sizeof big, 0, nullptr), 10);
    EXPECT_EQ(fifo_data_get(77, big, sizeof big, 0, nullptr), MF_ERR_FIFO_INVALID);
    EXPECT_EQ(fifo_data_put(77, sample(100, 1, 1)), MF_ERR_FIFO_INVALID);
}

TEST_F(MeasFifo, FullFifoRefusesAndCountsAndLoadIsPublished) {
    // 1 s raster: 4 x 2 slots, at least (0 | 15) x 2 + 2 = 32.
    ASSERT_EQ(requestData(1, 9, {0}), 0);
    meas_fifo_data_init_load_vars();
    meas_fifo_data_update_load_vars();
    EXPECT_EQ(cal_fifo_load_max_R1s(), 0);
    for (uint32_t n = 1; n <= 32; ++n) {
        ASSERT_EQ(fifo_data_put(1, sample(n * 10000, 1, 1)), 0);
    }
    EXPECT_EQ(fifo_data_put(1, sample(33 * 10000, 1, 1)), MF_ERR_FULL);
    uint32_t e = 0, full = 0, depth = 0;
    fifo_data_counters(1, &e, &full, &depth);
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(fifo_full_ctr, 1);
    meas_fifo_data_update_load_vars();
    EXPECT_EQ(cal_fifo_load_max_R1s(), 100);
    meas_fifo_data_update_load_vars();
    EXPECT_EQ(cal_fifo_load_max_R1s(), 0);  // no put in the last window
    // The 1 s report names the FIFO once and clears the no-data-error bit.
    static uint32_t bits = 0xFFFFFFFF;
    MeasLedPeers peers{};
    peers.meas_led_set_status = [](uint32_t b) { bits |= b; };
    peers.meas_led_clr_status = [](uint32_t b) { bits &= ~b; };
    meas_led_setPeers(peers);
    SyslogCapture::drain();
    meas_fifo_data_syslog();
    EXPECT_EQ(bits & MEAS_LED_NO_DATA_ERROR, 0u);
    auto recs = SyslogCapture::drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text.rfind("New error BLK #1, Fifo #1, PID 0x3, Raster 10000, type "
                                 "'NO_LATENCY': FullCnt 1, TS ErrCnt 0, LastTS 320000",
                                 0),
              0u)
        << recs[0].text;
    meas_fifo_data_syslog();
    EXPECT_NE(bits & MEAS_LED_NO_DATA_ERROR, 0u);
    meas_led_setPeers(MeasLedPeers{});
}

TEST_F(MeasFifo, WriterCounters) {
    meas_cnt_ref_t r{};
    for (uint32_t type : {1u, 2u, 3u, 5u}) {
        meas_cnt_reference(&r, 0, type);
        EXPECT_EQ(r.records, nullptr);
        EXPECT_EQ(r.bytes, nullptr);
    }
    meas_cnt_reference(&r, 1, 0);
    EXPECT_EQ(r.records, nullptr);
    meas_cnt_reference(&r, 2, 4);
    EXPECT_EQ(r.records, &meas_cnt_forked_arr[1]);
    EXPECT_EQ(r.bytes, &write_bytes_usb[1]);
    meas_cnt_reference(&r, 0, 0);
    EXPECT_EQ(r.records, &meas_cnt_int_arr[0]);

    fifo_data_set_curr_ts(10000);
    meas_cnt_update();
    meas_cnt_int_arr[0] = 5;
    meas_cnt_int_arr[1] = 7;
    write_bytes_intern[0] += 20000;
    fifo_data_set_curr_ts(15000);
    meas_cnt_update();
    EXPECT_EQ(cal_meas_cnt_int(), 12u);
    EXPECT_EQ(cal_meas_write_rate_intern()[0], 0.0f);  // not yet a second
    fifo_data_set_curr_ts(30000);
    meas_cnt_update();
    EXPECT_FLOAT_EQ(cal_meas_write_rate_intern()[0], 10000.0f);
    fifo_data_set_curr_ts(20000);  // time ran backwards
    meas_cnt_update();
    EXPECT_EQ(cal_meas_write_rate_intern()[0], 0.0f);
}

}  // namespace
