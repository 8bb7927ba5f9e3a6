// Offset adjustment with its NVRAM records, the adjustment channel, the group adjustment, the
// toggle switch and the hardware-input set-up.
#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "frame/error_mgr.h"
#include "frame/seram.h"
#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

// Builds a signal address with the own PID in the top byte and the cell offset in the low 24 bits,
// so an offset of 1 << 24 or more would spill into the PID.
uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

// An input of 0 leaves the channel without a source; the tests that only look at the stored
// records use that.
Rec adjustChannel(uint32_t input) {
    Rec r(0x14, 88);
    r.input(0x28, input, CHAN_FLOAT);
    r.f32(0x4C, -1e30f).f32(0x50, 1e30f);
    return r;
}

// One NVRAM record taken apart: a 4-byte block type, then the 28 bytes of adjustment data. n keeps
// the result of the read, 32 for a whole record.
struct NvEntry {
    int32_t n;
    uint32_t type;
    awm_adj_data_t rec;
};

// The buffer starts zeroed, so a read that delivers nothing shows up as type 0 and offset 0; n
// tells that apart from a stored zero.
NvEntry nvEntry(uint32_t index) {
    uint8_t b[32] = {};
    NvEntry e{};
    e.n = nvram_dbs_read(static_cast<int32_t>(nvram_awmadj.id), index, b, 32);
    std::memcpy(&e.type, b, 4);
    std::memcpy(&e.rec, b + 4, 28);
    return e;
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The pointer must not be null, so a refused measurement has to be caught before.
float f32At(void* v) {
    float f;
    std::memcpy(&f, v, 4);
    return f;
}

// Fixture for blocks that keep state in NVRAM. Measurements opened through value() are collected
// in held and shut down before the manager goes down, both at the end of a test and in restart(),
// which brings manager and NVRAM up again within one test.
class AwmAdjust : public AwmTest {
  protected:
    void SetUp() override {
        AwmTest::SetUp();
        // The calibration tool writes command and target into the working page.
        seramActiveOffset.store(SERAM_WORK_START);
    }
    // Measurements end while the manager still runs. The page offset is global and would carry
    // over into the next test if it were not set back to 0.
    void TearDown() override {
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        held.clear();
        seramActiveOffset.store(0);
        AwmTest::TearDown();
    }
    // Opens a measurement at raster 3 (10 ms) and returns its value cell, or null when the block
    // refuses. The cell belongs to the measurement, so it has to be fetched again after restart().
    void* value(uint32_t vc, uint32_t sub) {
        void* v = nullptr;
        awm_meas_s* m = awm_man_AWM_setupMeasure(chan(vc, sub), 3, &v);
        if (m != nullptr)
            held.push_back(m);
        return m != nullptr ? v : nullptr;
    }
    // Restart of the process over the same NVRAM.
    uint8_t restart(const std::vector<Rec>& recs) {
        for (awm_meas_s* m : held)
            awm_man_AWM_shutdownMeasure(m);
        held.clear();
        // The manager goes down before the NVRAM it uses, and the NVRAM is up again before start()
        // reads the records.
        awm_man_deinit();
        nvram_dbs_deinit();
        EXPECT_EQ(nvram_dbs_init(), 1);
        return start(recs);
    }
    std::vector<awm_meas_s*> held;
};

TEST_F(AwmAdjust, AdjustmentChannelSettlesSamplesStoresAndPersists) {
    // Channel 0 keeps its data in record 4, so the index differs from the channel number and a
    // mix-up of the two would show.
    cal_CfgMat_AdjIndex()[0] = 4;
    ASSERT_EQ(start({adjustChannel(own(IN_F32))}), 1);
    EXPECT_EQ(nvEntry(4).type, 0x14u);  // a default record was written at start
    void* v = value(0, 0);
    setF32(IN_F32, 12.5f);
    tick(50);
    EXPECT_EQ(f32At(v), 12.5f);
    resetLog();
    // The input reads 12.5 and the target is 10, so the offset must become 10 - 12.5 = -2.5.
    setAdjustCommand(0, 1, 10.0f);
    int calls = 0;
    // State 3 means done. The bound of 100 calls turns a stuck adjustment into a failed check
    // instead of an endless loop.
    while (adjust_states[0].state != 3 && calls < 100) {
        tick(10);
        ++calls;
        // State 1 is the settling phase, in which no sample may be counted yet.
        if (adjust_states[0].state == 1) {
            EXPECT_EQ(adjust_states[0].count, 0);
        }
    }
    // About 50 ms of settling, then one sample on each of ten calls.
    EXPECT_GE(calls, 15);
    // Five calls of 10 ms for settling plus ten for the samples make 15; two more are allowed for
    // the changes of state.
    EXPECT_LE(calls, 17);
    EXPECT_TRUE(logged("awm_0x14_adjust_adjustment: offset adjustment value: -2.500000"));
    EXPECT_TRUE(logged("awm_man_adjust: calibration for ch #0 finished after:  0,1"));
    const NvEntry e = nvEntry(4);
    EXPECT_EQ(e.n, 32);
    EXPECT_EQ(e.type, 0x14u);
    EXPECT_EQ(e.rec.offset, -2.5f);
    tick(30);
    EXPECT_EQ(f32At(v), 10.0f);
    // Done until the tool clears the command: the same command starts nothing new.
    tick(200);
    EXPECT_EQ(adjust_states[0].state, 3);
    setAdjustCommand(0, 0);
    tick(20);
    EXPECT_EQ(adjust_states[0].state, 0);
    EXPECT_TRUE(logged("awm_man_adjust: calibration cycle for ch #0 ended after:  0,"));
    // After a restart over the same NVRAM the offset is still applied.
    ASSERT_EQ(restart({adjustChannel(own(IN_F32))}), 1);
    v = value(0, 0);
    tick(50);
    EXPECT_EQ(f32At(v), 10.0f);
    EXPECT_EQ(awm_man_get_adj_data(4)->offset, -2.5f);
}

TEST_F(AwmAdjust, ShortOrChangedCommandsNeverSample) {
    cal_CfgMat_AdjIndex()[0] = 0;
    ASSERT_EQ(start({adjustChannel(own(IN_F32))}), 1);
    // The command stands for 40 ms, less than the settling time of about 50 ms, and clearing it
    // leads back to idle.
    setAdjustCommand(0, 1, 10.0f);
    tick(40);
    setAdjustCommand(0, 0);
    tick(20);
    EXPECT_EQ(adjust_states[0].state, 0);
    setAdjustCommand(0, 1, 10.0f);
    tick(20);
    setAdjustCommand(0, 0x11, 10.0f);  // changed during settling: dropped
    tick(10);
    // The dropped command ends in state 3 as a finished one does, but without the log message, and
    // it stays there until the command is cleared.
    EXPECT_EQ(adjust_states[0].state, 3);
    EXPECT_FALSE(logged("finished after"));
    setAdjustCommand(0, 0);
    tick(20);
    EXPECT_EQ(adjust_states[0].state, 0);
}

TEST_F(AwmAdjust, ForeignOrInvalidNvramRecordsAreReplaced) {
    uint8_t b[32] = {};
    const uint32_t foreign = 0x01;
    std::memcpy(b, &foreign, 4);
    const float off = 3.0f;
    std::memcpy(b + 4, &off, 4);
    // Record 9 carries a foreign type and offset 3. Record 10 reuses the buffer with the right
    // type, so it still has offset 3, but its second float is NaN.
    ASSERT_EQ(nvram_dbs_write(nvram_awmadj.id, 9, b, 32), 32);
    const uint32_t own14 = 0x14;
    std::memcpy(b, &own14, 4);
    const float nan = NAN;
    std::memcpy(b + 8, &nan, 4);
    ASSERT_EQ(nvram_dbs_write(nvram_awmadj.id, 10, b, 32), 32);
    cal_CfgMat_AdjIndex()[0] = 9;
    cal_CfgMat_AdjIndex()[1] = 10;
    ASSERT_EQ(start({adjustChannel(0), adjustChannel(0)}), 1);
    EXPECT_TRUE(
        logged("awm_man_ini(): adjustment data for wrong awm, type (VC=0x00), "
               "initializing"));
    EXPECT_FALSE(logged("(VC=0x01)"));  // an invalid record is replaced silently
    for (uint32_t i : {9u, 10u}) {
        const NvEntry e = nvEntry(i);
        EXPECT_EQ(e.type, 0x14u);
        EXPECT_EQ(e.rec.offset, 0.0f);
        // Neither planted record contained 5000, so this value shows that the defaults were
        // written and not merely the bad field cleared.
        EXPECT_EQ(e.rec.setpoint[5], 5000.0f);
    }
}

TEST_F(AwmAdjust, AdjustmentWithoutInputIsRefused) {
    cal_CfgMat_AdjIndex()[0] = 0;
    ASSERT_EQ(start({adjustChannel(0)}), 1);
    setAdjustCommand(0, 1, 10.0f);
    // A successful adjustment takes about 150 ms, so 300 ms leaves ample time for a wrong one to
    // show.
    tick(300);
    EXPECT_TRUE(
        logged("awm_0x14_adjust_adjustment: tried offset adjustment without "
               "input (VC 0)"));
    EXPECT_EQ(awm_man_get_adj_data(0)->offset, 0.0f);
}

TEST_F(AwmAdjust, DownloadsPersistTheRecordsTheyTouch) {
    cal_CfgMat_AdjIndex()[0] = 0;
    cal_CfgMat_AdjIndex()[1] = 1;
    ASSERT_EQ(start({adjustChannel(0), adjustChannel(0)}), 1);
    const float seven = 7.0f;
    // 8 bytes at offset 24 of the record area: the end of record 0 and the start of record 1.
    uint8_t src[8] = {};
    std::memcpy(src + 4, &seven, 4);
    // Records in the page are 28 bytes with the offset first, without the type word that NVRAM
    // puts in front. Record 1 therefore starts at byte 28, where src + 4 lands.
    ASSERT_EQ(seramDownload(CALVA_adjust_data_nv_copy + 24, src, 8), 1);
    EXPECT_EQ(nvEntry(1).rec.offset, 7.0f);
    EXPECT_EQ(nvEntry(1).type, 0x14u);
    // A download running to the end of the page persists the last record and nothing behind.
    uint8_t tail[28] = {};
    std::memcpy(tail, &seven, 4);
    ASSERT_EQ(seramDownload(CALVA_adjust_data_nv_copy + 255 * 28, tail, 28), 1);
    EXPECT_EQ(nvEntry(255).rec.offset, 7.0f);
    // The length reaches far beyond the area. Record 255 is the last one, so a write of record 256
    // must not even be tried.
    awm_man_dwnl_adj_data(nullptr, cal_adjust_data_nv_copy() + 255 * 28, 0xFFFF);
    EXPECT_FALSE(logged("could not write data to nvram (256)"));
    EXPECT_FALSE(logged("could not write data to nvram"));
}

// The member list has 16 slots from 0x4C up to the mode word at 0x6C. Free slots are filled with
// 0xFFFF, and members beyond the sixteenth are dropped.
Rec grpadj(uint32_t trigger, std::vector<uint16_t> members, uint16_t mode) {
    Rec r(0x13, 116, CHAN_UINT8);
    r.input(0x28, trigger, CHAN_UINT8);
    for (int i = 0; i < 16; ++i)
        r.u16(0x4C + 2 * i, i < static_cast<int>(members.size()) ? members[i] : 0xFFFF);
    r.u16(0x6C, mode);
    return r;
}

TEST_F(AwmAdjust, GroupAdjustmentOnAnEdgeAfterTheStartPhase) {
    cal_CfgMat_AdjIndex()[1] = 1;
    cal_CfgMat_AdjIndex()[2] = 2;
    ASSERT_EQ(start({grpadj(own(IN_U8), {1, 2}, 0), adjustChannel(own(IN_F32)),
                     adjustChannel(own(IN_F32))}),
              1);
    // The members' own commands stay 0 and only their targets are set: with an input of 2 the
    // offsets become 5 - 2 = 3 and 6 - 2 = 4.
    setAdjustCommand(1, 0, 5.0f);
    setAdjustCommand(2, 0, 6.0f);
    setF32(IN_F32, 2.0f);
    // An edge 3 s after start is ignored.
    tick(3000);
    setU8(IN_U8, 1);
    tick(50);
    EXPECT_EQ(*static_cast<uint8_t*>(value(0, 0)), 1);
    EXPECT_EQ(adjust_states[1].state, 0);
    // The trigger has to return to 0 first, or the later write of 1 would be no edge.
    setU8(IN_U8, 0);
    tick(4000);
    // 7 s after start the rising edge triggers both members; the falling one nothing.
    setU8(IN_U8, 1);
    tick(200);
    EXPECT_EQ(awm_man_get_adj_data(1)->offset, 3.0f);
    EXPECT_EQ(awm_man_get_adj_data(2)->offset, 4.0f);
    EXPECT_EQ(nvEntry(2).rec.offset, 4.0f);
    EXPECT_EQ(adjust_states[1].state, 0);  // back to idle: its own command reads 0
}

// The UINT8 cell steps the switch up and the UINT16 cell steps it down; index selects the NVRAM
// element that holds the position.
Rec toggle(uint8_t positions, uint8_t wrap, uint16_t index) {
    Rec r(0x15, 160, CHAN_UINT8);
    r.input(0x28, own(IN_U8), CHAN_UINT8);
    r.input(0x4C, own(IN_U16), CHAN_UINT16);
    r.u8(0x94, positions).u8(0x95, wrap).u8(0x96, 1).u8(0x97, 1).u16(0x98, index);
    return r;
}

TEST_F(AwmAdjust, ToggleStepsWrapsAndKeepsItsPosition) {
    // Seeds position 1, so three steps through three positions give 2, 3 and, by wrapping, 1.
    const uint8_t one = 1;
    ASSERT_EQ(nvram_dbs_write(nvram_toggle_Elem.id, 0, &one, 1), 1);
    // The second switch asks for element 4, while four instances allow 0 to 3. It is refused and
    // cannot be measured.
    ASSERT_EQ(start({toggle(3, 1, 0), toggle(3, 0, 4)}), 1);
    EXPECT_TRUE(
        logged("awm_0x15_toggle_ini(): Configured more than the allowed "
               "instances of the toggle switch AWM (4 of max 4)."));
    void* v = nullptr;
    EXPECT_EQ(awm_man_AWM_setupMeasure(chan(1, 0), 3, &v), nullptr);
    void* pos = value(0, 0);
    tick(2100);  // no stepping in the first 2 s
    // Each level is held for 30 ms so that the block sees it; without the return to 0 the next
    // call would produce no rising edge.
    auto edge = [&] {
        setU8(IN_U8, 1);
        tick(30);
        setU8(IN_U8, 0);
        tick(30);
    };
    std::vector<uint8_t> seen;
    for (int i = 0; i < 3; ++i) {
        edge();
        seen.push_back(*static_cast<uint8_t*>(pos));
        uint8_t stored = 0;
        // The position is read back after each step, because it must be stored at once and not
        // only at shutdown.
        nvram_dbs_read(static_cast<int32_t>(nvram_toggle_Elem.id), 0, &stored, 1);
        EXPECT_EQ(stored, seen.back());
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{2, 3, 1}));
    // Decrement at position 1 with wrap: 3.
    setU16(IN_U16, 1);
    tick(30);
    setU16(IN_U16, 0);
    tick(30);
    EXPECT_EQ(*static_cast<uint8_t*>(pos), 3);
    edge();
    EXPECT_EQ(*static_cast<uint8_t*>(pos), 1);
    edge();
    EXPECT_EQ(*static_cast<uint8_t*>(pos), 2);
    ASSERT_EQ(restart({toggle(3, 1, 0)}), 1);
    EXPECT_EQ(*static_cast<uint8_t*>(value(0, 0)), 2);
}

// ---- hardware inputs ---------------------------------------------------------------------------

struct Board {
    std::vector<std::string> calls;
    std::vector<std::string> events;
};
// Stands outside the test because the peer lambdas capture nothing and can reach only static data.
Board board;

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
    // Entries longer than 159 characters are cut off.
    char b[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    board.calls.emplace_back(b);
}

TEST_F(AwmAdjust, HardwareInputsSkipADisabledPinAndReportItsUse) {
    static std::vector<std::string> errors;
    // The list is static and outlives the test, so a repeated run would otherwise find old
    // entries.
    errors.clear();
    ErrorMgrPeers ep{};
    ep.eventlogging_send = [](const uint8_t*, const char* path, const char* type) {
        errors.push_back(std::string(path) + ":" + type);
    };
    error_mgr_setPeers(ep);
    error_mgr_init();
    AwmBoardPeers p{};
    // The callbacks count pins from 0, the channel ids from 1: index 1 is analog 2, and index 0
    // below is revolution 1.
    p.pinConfig_getAnaEnabled = [](uint16_t i) -> uint8_t { return i != 1; };
    p.pinConfig_getRevEnabled = [](uint16_t i) -> uint8_t { return i != 0; };
    p.adc_pullup_set = [](uint32_t g, uint32_t e, uint32_t on) {
        record("pullup %u %u %u", g, e, on);
    };
    p.adc_rangemon_ini = [](uint32_t pos, uint32_t mode, uint32_t in, float up, float lo) {
        record("rangemon %u 0x%x %u %g %g", pos, mode, in, up, lo);
    };
    p.adc_diagnostic_ini = [](uint32_t pos, uint32_t mode, uint32_t in, uint32_t word) {
        record("diag %u 0x%x %u 0x%08x", pos, mode, in, word);
    };
    p.adc_diagnostic_wait4PullUp = [](int ticks) { record("wait %d", ticks); };
    p.RotationalSpeed_SetChanType = [](uint32_t ch, uint32_t type) {
        record("revtype %u %u", ch, type);
    };
    p.adc_get_adc_unfil_sync = [](uint16_t i) { return 1.5f + i; };
    p.digital_ioIn = [](uint16_t i) -> uint8_t { return i == 1; };
    awm_man_setBoardPeers(p);
    cal_CfgMat_Board_Channel()[0] = 0x0102;  // analog 2: disabled, used
    cal_CfgMat_Board_Channel()[1] = 0x0103;
    cal_CfgMat_Board_Channel()[2] = 0x0701;  // revolution 1: disabled, used
    cal_CfgMat_HWTindex()[2] = 1;            // pull-up of analog 3
    // The stored value is one above the type, so 3 gives type 2 and 2 gives type 1; an entry left
    // at 0 gives type 0.
    cal_CfgMat_HWTindex()[6] = 3;            // revolution 2: type 2
    cal_CfgMat_HWTindex()[7] = 2;            // revolution 3: type 1
    const float upper = 4.5f;
    std::memcpy(&cal_CfgMat_HWTRangeMonUpper()[2], &upper, 4);
    board.calls.clear();
    awm_man_hwt_ini();
    const std::vector<std::string> want = {
        "pullup 1 0 0",
        "pullup 1 1 1",  // analog 3 gets index 1: the disabled input 2 is not counted
        "rangemon 2 0x100 2 4.5 -0",
        "diag 2 0x100 2 0x80808000",
        "pullup 1 2 0",
        "pullup 1 3 0",
        "revtype 1 2",
        "revtype 2 1",
        "revtype 3 0",
        "wait 100",
    };
    // Compares the whole sequence, so the order counts too: the single wait comes after all the
    // pull-ups have been set.
    EXPECT_EQ(board.calls, want);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "ANA02:Channel not configured"),
              errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "REV01:Channel not configured"),
              errors.end());
    // Reads by channel id.
    EXPECT_EQ(awm_get_channel(0x0103), 3.5f);
    // Id 0x0302 is digital input 2, index 1, the only one the peer reports as set.
    EXPECT_EQ(awm_get_channel(0x0302), 1.0f);
    EXPECT_EQ(awm_get_channel(0x0400), 0.0f);
    // Index 1 reads ADC input 2, 1.5 + 2 = 3.5; ADC input 1 would give 2.5.
    EXPECT_EQ(awm_man_adc_get_raw(1), 3.5f);
    EXPECT_EQ(awm_man_adc_get_raw(5), 0.0f);
    // The peers are process-wide, so empty ones are put back for the tests that follow.
    awm_man_setBoardPeers(AwmBoardPeers{});
    error_mgr_setPeers(ErrorMgrPeers{});
}

}  // namespace
