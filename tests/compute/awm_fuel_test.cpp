// Fuel consumption block: quantisation of the published quantities, NVRAM item 6 (repair, reset
// mode 1, totals kept across a restart), the reset level from a gateway input, the lap-trigger
// latch and the singleton rule. The test writes the results the lap logic partition would.
#include <cmath>

#include "compute/fuelcons.h"
#include "tests/compute/awm_fixture.h"

using namespace awmtest;

namespace {

uint32_t own(uint32_t ofs) {
    return (static_cast<uint32_t>(OWN) << 24) | ofs;
}

Rec fuelRecord(uint16_t resetMode = 0, uint32_t resetInput = 0) {
    Rec r(0x0A, 148);
    if (resetInput != 0)
        r.input(0x28, resetInput, CHAN_FLOAT);
    r.input(0x4C, own(IN_F32B), CHAN_FLOAT, {0, 2, 1, 0, 0, 1});  // fuel: 2 x + 1
    r.f32(0x70, 1.5f).f32(0x74, 0.9f).f32(0x78, 80.0f).f32(0x7C, 3.2f).f32(0x80, 2.5f);
    r.u16(0x84, 1).u16(0x86, 2).u16(0x88, resetMode).u16(0x8A, 3);
    return r;
}

class AwmFuel : public AwmTest {
  protected:
    void TearDown() override {
        subs.release();
        fuellap = fuellapold = fuelrem = laprem = 0.0f;
        AwmTest::TearDown();
    }
    int32_t sub(uint32_t s, bool isSigned = false) {
        if (subs.at(chan(0, s)) == static_cast<void*>(&error_toggle))
            return -99999;
        const uint16_t w = static_cast<uint16_t>(subs.word(chan(0, s)));
        return isSigned ? static_cast<int16_t>(w) : w;
    }
    uint8_t restart(const std::vector<Rec>& recs) {
        subs.release();
        restartNvram();
        return start(recs);
    }
    SubValues subs;
};

TEST_F(AwmFuel, QuantisationAndSignalPage) {
    ASSERT_EQ(start({fuelRecord()}), 1);
    EXPECT_EQ(ADAPTION_FACTOR.load(), 1.5f);
    EXPECT_EQ(TANK_CAPACITY.load(), 80.0f);
    EXPECT_EQ(LAP_REMAINING_MODE.load(), 2);
    EXPECT_EQ(FUEL_INPUT_MODE.load(), 3);
    EXPECT_EQ(cal_sb_fuel_tank_capacity_rvt(), 80.0f);
    EXPECT_EQ(cal_sb_fuel_lap_remaining_mode_rvt(), 2);
    struct Case {
        float lap, rem, total;
        int32_t subLap, subRem, subTotal;
    };
    const Case cases[] = {
        {12.346f, -1.237f, 1234.56f, 1235, -124, 12346},
        {-0.2f, -400.0f, 0.0f, 0, -32768, 0},
        {700.0f, 400.0f, 7000.0f, 65535, 32767, 65535},
        {0.125f, -0.125f, -1.0f, 13, -13, 0},  // halves up; away from zero
        {NAN, NAN, 0.04f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        fuellap = c.lap;
        fuelrem = c.rem;
        fueltotal.load()->store(c.total);
        tick(20);
        EXPECT_EQ(sub(2), c.subLap) << c.lap;
        EXPECT_EQ(sub(4, true), c.subRem) << c.rem;
        EXPECT_EQ(sub(5), c.subTotal) << c.total;
        EXPECT_EQ(cal_sb_fuellap_rvt(), c.subLap);
        EXPECT_EQ(cal_sb_fuelrem_rvt(), c.subRem);
        EXPECT_EQ(cal_sb_fueltotal_rvt(), c.subTotal);
    }
    float back = 0;
    fuellap = 12.346f;
    tick(20);
    ASSERT_EQ(fuelconsGet_FuelLap(&back), 1);
    EXPECT_FLOAT_EQ(back, 12.35f);
    EXPECT_EQ(sub(0), -99999);
    EXPECT_EQ(sub(7), -99999);
    EXPECT_TRUE(loggedLine("awm_0x0A_fuelcons_setupmeas: invalid subchannel measurement request"));
    // The fuel input through its conversion; 0.0 while the channels are stopped.
    setF32(IN_F32B, 4.0f);
    tick(30);
    EXPECT_EQ(awm_0x0A_fuelcons_getFuel(), 9.0f);
    awm_man_stop();
    EXPECT_EQ(awm_0x0A_fuelcons_getFuel(), 0.0f);
}

// The consumption and total live in NVRAM item 6: a NaN is repaired to zeros, what the partition
// writes survives a restart, reset mode 1 clears the consumption at every start.
TEST_F(AwmFuel, NvramItemAcrossRestarts) {
    const float bad[2] = {NAN, 3.0f};
    ASSERT_EQ(nvram_dbs_write(6, 0, bad, 8), 8);
    ASSERT_EQ(start({fuelRecord()}), 1);
    EXPECT_TRUE(loggedLine("awm_0x0A_fuelcons_ini: repaired nv object"));
    EXPECT_EQ(FUELTOTAL_INIT.load(), 0.0f);
    EXPECT_EQ(FUELCONS_INIT.load(), 0.0f);
    fueltotal.load()->store(55.5f);
    fuelcons.load()->store(2.25f);
    tick(20);
    float stored[2] = {};
    ASSERT_EQ(nvram_dbs_read(6, 0, stored, 8), 8);
    EXPECT_EQ(stored[0], 55.5f);
    EXPECT_EQ(stored[1], 2.25f);

    resetLog();
    ASSERT_EQ(restart({fuelRecord()}), 1);
    EXPECT_FALSE(loggedLine("awm_0x0A_fuelcons_ini: repaired nv object"));
    EXPECT_EQ(FUELTOTAL_INIT.load(), 55.5f);
    EXPECT_EQ(FUELCONS_INIT.load(), 2.25f);
    EXPECT_EQ(sub(1), 225);
    EXPECT_EQ(sub(5), 555);

    ASSERT_EQ(restart({fuelRecord(1)}), 1);
    EXPECT_EQ(FUELTOTAL_INIT.load(), 55.5f);
    EXPECT_EQ(FUELCONS_INIT.load(), 0.0f);
    ASSERT_EQ(nvram_dbs_read(6, 0, stored, 8), 8);
    EXPECT_EQ(stored[1], 0.0f) << "stored by the next cycle";
}

// Reset mode 2 with a reset input and threshold 2.5 (active level 1, so inactive 0).
TEST_F(AwmFuel, ResetLevelFromTheInput) {
    setF32(IN_F32, 0.0f);
    Rec r = fuelRecord(2, own(IN_F32));
    r.u16(0x84, 0);  // active level 0: the inactive level is 1
    writeChain({r});
    ASSERT_EQ(awm_man_ini(), 1);
    EXPECT_EQ(awm_0x0A_fuelcons_getReset(), 1) << "before the first sample: the inactive level";
    struct Case {
        float in;
        uint8_t level;
    };
    for (const Case& c : {Case{2.5f, 0}, Case{2.6f, 1}, Case{-1.0f, 0}, Case{100.0f, 1}}) {
        setF32(IN_F32, c.in);
        tick(30);
        EXPECT_EQ(awm_0x0A_fuelcons_getReset(), c.level) << c.in;
    }
}

// Two lap triggers before the partition reads the latch give one 1; the second fuel record has
// no instance and the first keeps running; without a block the trigger latches nothing.
TEST_F(AwmFuel, LatchAndSingleton) {
    EXPECT_EQ(awm_0x0A_fuelcons_setLaptrigger(), 0.0f);
    EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 0);
    ASSERT_EQ(start({fuelRecord(), fuelRecord()}), 1);
    EXPECT_TRUE(loggedLine("awm_0x0A_fuelcons_ini called more than one time!"));
    EXPECT_NE(vc_data_tab[0].instance, nullptr);
    EXPECT_EQ(vc_data_tab[1].instance, nullptr);
    fuellap = 4.5f;
    EXPECT_EQ(awm_0x0A_fuelcons_setLaptrigger(), 4.5f);
    EXPECT_EQ(awm_0x0A_fuelcons_setLaptrigger(), 4.5f);
    EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 1);
    EXPECT_EQ(awm_0x0A_fuelcons_getLaptrigger(), 0);
    tick(20);
    EXPECT_EQ(sub(2), 450);
}

}  // namespace
