// Register models: identity core, time-sync core and global timer.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_knobs.h"
#include "platform/rtos/rtos.h"

namespace {

// The tests drive the register models through fpgaRead32 and fpgaWrite32 and use the fpgaKnob
// calls for what the hardware side would change by itself. SetUp resets the knobs, so a test may
// expect power-on values even after an earlier one has replaced an identity or a jump. Virtual
// time is switched on once for the suite and keeps running from test to test, so clock checks use
// differences from a first reading or compare with rtosMonoNs. The last test adds register blocks
// backed by small handler functions, whose results show which handler answered and with what
// offset.
class FpgaRegs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { rtosUseVirtualTime(true); }
    void SetUp() override { fpgaKnobsReset(); }
};

uint32_t tsyn(uintptr_t off) {
    return fpgaRead32(FPGA_TSYN_BASE + off);
}

TEST_F(FpgaRegs, IdentityCore) {
    EXPECT_EQ(fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_ID), 0x6B6C3131u);
    const uint32_t v = fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_VERSION);
    // The mask keeps bits 20 to 31: 0x100 in the eleven version bits and a clear top bit. The low
    // 20 bits may hold anything.
    EXPECT_EQ(v & 0xFFF00000u, 0x10000000u);  // 1.00, clean
    fpgaKnobEcfv(0x41424344u, 0x90100abcu, 77);
    EXPECT_EQ(fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_ID), 0x41424344u);
    EXPECT_EQ(fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_VERSION), 0x90100abcu);
    EXPECT_EQ(fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_IDENT), 77u);
}

TEST_F(FpgaRegs, TsynIdentAndSyncFields) {
    EXPECT_EQ(tsyn(TSYN_REG_ID), 0x5453594Eu);
    EXPECT_EQ((tsyn(TSYN_REG_VERSION) >> 20) & 0x7FFu, 0x103u);  // 1.03
    EXPECT_EQ(tsyn(TSYN_REG_STATUS) & 3u, 1u);                   // no signal at power-on
    // Most rows change one field from a plain word, so a field at a wrong shift shows by itself.
    // The last row mixes them: 3 + 4 + 8 gives 0xF, 9 << 4 gives 0x90, the next flag is 0x10000
    // and 42 << 20 is 0x2A00000, together 0x2A1009F.
    struct Case {
        TsynSyncFields f;
        uint32_t word;
    } cases[] = {
        {{3, false, false, 0, false, false, 0}, 0x3u},
        {{2, true, false, 0, false, false, 0}, 0x6u},
        {{0, false, true, 0, false, false, 0}, 0x8u},
        {{1, false, false, 15, false, false, 0}, 0xF1u},
        {{1, false, false, 0, true, false, 0}, 0x10001u},
        {{1, false, false, 0, false, true, 0}, 0x20001u},
        {{1, false, false, 0, false, false, 63}, 0x3F00001u},
        {{3, true, true, 9, true, false, 42}, 0x2A1009Fu},
    };
    for (const Case& c : cases) {
        fpgaKnobTsynSync(c.f);
        EXPECT_EQ(tsyn(TSYN_REG_STATUS), c.word) << std::hex << c.word;
    }
    // The second argument lands in the top four bits and the first in the lower 28: 5 << 28 joined
    // with 0x0ABCDEF1.
    fpgaKnobTsynErrors(0x0ABCDEF1u, 5);
    EXPECT_EQ(tsyn(TSYN_REG_ERRCNT), 0x5ABCDEF1u);
    fpgaKnobTsynIdent(0x534C4544u, 0x10200000u);
    EXPECT_EQ(tsyn(TSYN_REG_ID), 0x534C4544u);
    EXPECT_EQ(tsyn(TSYN_REG_VERSION), 0x10200000u);
}

TEST_F(FpgaRegs, TsynWritableRegisters) {
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_CONTROL, 0x1Eu);
    EXPECT_EQ(tsyn(TSYN_REG_CONTROL), 0x1Eu);
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_IRQ_ENABLE, 2);
    EXPECT_EQ(tsyn(TSYN_REG_IRQ_ENABLE), 2u);
    // The knob gives the gap received from a master, the register write below the unit's own.
    // Control bit 1 picks which of them NEXTGAP_RD shows: it is set in 0x1E and clear in 0x4.
    fpgaKnobTsynNextGap(1000);
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_NEXTGAP_WR, 2000);
    EXPECT_EQ(tsyn(TSYN_REG_NEXTGAP_WR), 2000u);
    EXPECT_EQ(tsyn(TSYN_REG_NEXTGAP_RD), 2000u);  // master mode (control bit 1)
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_CONTROL, 0x4u);
    EXPECT_EQ(tsyn(TSYN_REG_NEXTGAP_RD), 1000u);  // a slave sees the master's gap
    // Read-only registers ignore writes.
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_ID, 0);
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_STATUS, 0);
    EXPECT_EQ(tsyn(TSYN_REG_ID), 0x5453594Eu);
    EXPECT_EQ(tsyn(TSYN_REG_STATUS), 1u);
    // A sync pulse latches the time stamp and sets the source, which is write-1-to-clear.
    fpgaKnobTsynOffset(12345);
    fpgaKnobTsynSyncPulse();  // nothing connected to the interrupt: no message, source set
    // Exact equality holds because virtual time does not move between the pulse and these reads.
    EXPECT_EQ(tsyn(TSYN_REG_TS_LATCH), tsyn(TSYN_REG_TIMESTAMP));
    EXPECT_EQ(tsyn(TSYN_REG_IRQ_SOURCE), 2u);
    fpgaWrite32(FPGA_TSYN_BASE + TSYN_REG_IRQ_SOURCE, 2);
    EXPECT_EQ(tsyn(TSYN_REG_IRQ_SOURCE), 0u);
}

TEST_F(FpgaRegs, TsynTimestampFollowsLayerClockWithJumps) {
    const uint32_t ts0 = tsyn(TSYN_REG_TIMESTAMP);
    const uint32_t steady0 = tsyn(TSYN_REG_STEADY);
    EXPECT_EQ(ts0, static_cast<uint32_t>(rtosMonoNs() / 100000u));
    vtAdvance(1000);
    EXPECT_EQ(tsyn(TSYN_REG_TIMESTAMP) - ts0, 10000u);  // 100 us units
    fpgaKnobTsynJump(500);
    EXPECT_EQ(tsyn(TSYN_REG_TIMESTAMP) - ts0, 10500u);
    // Jumps add up: 10000 counts of elapsed time + 500 - 20000 = -9500, compared modulo 2^32.
    fpgaKnobTsynJump(-20000);  // backwards, wraps as a u32 counter does
    EXPECT_EQ(tsyn(TSYN_REG_TIMESTAMP) - ts0, static_cast<uint32_t>(-9500));
    EXPECT_EQ(tsyn(TSYN_REG_STEADY) - steady0, 10000u);  // no jumps
    // Setting the offset replaces the sum of the jumps (-19500), so just the elapsed second
    // remains.
    fpgaKnobTsynOffset(0);
    EXPECT_EQ(tsyn(TSYN_REG_TIMESTAMP) - ts0, 10000u);
}

TEST_F(FpgaRegs, FineCounterAdvancesInVirtualTime) {
    const uint64_t virt = rtosMonoNs();
    const uint32_t start = tsyn(TSYN_REG_FINE);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // A busy-wait of 10 us as time_spinLockNs does it; virtual time stands still meanwhile.
    bool advanced = false;
    for (;;) {
        // Unsigned subtraction stays right if the counter wraps during the wait. 500 counts for 10
        // us means 20 ns a count.
        if (tsyn(TSYN_REG_FINE) - start >= 500u) {
            advanced = true;
            break;
        }
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // The limit is taken from the host's clock, since a limit in virtual time would not expire
        // while that time stands still.
        if (t.tv_sec - t0.tv_sec > 10) {
            break;
        }
    }
    EXPECT_TRUE(advanced);
    EXPECT_EQ(rtosMonoNs(), virt);
}

// Reads the high word on both sides of the low one and retries if it changed. Otherwise a carry
// between the reads could join an old high word to a new low word, an error of 2^32 counts.
uint64_t globalTimer() {
    for (;;) {
        const uint32_t hi = fpgaRead32(GTIMER_HIGH_ADDR);
        const uint32_t lo = fpgaRead32(GTIMER_LOW_ADDR);
        if (fpgaRead32(GTIMER_HIGH_ADDR) == hi) {
            return (uint64_t{hi} << 32) | lo;
        }
    }
}

TEST_F(FpgaRegs, GlobalTimerCountsThreeNanosecondsAcrossTheWordBoundary) {
    EXPECT_EQ(globalTimer(), rtosMonoNs() / 3u);
    const uint64_t counts = rtosMonoNs() / 3u;
    // The time at which the low word next becomes zero. With a high word of 0 that is 2^32 * 3 =
    // 12884901888 ns.
    const uint64_t boundaryNs = (((counts >> 32) + 1) << 32) * 3u;
    // Stops 30 ns, or 10 counts, before the boundary, where the low word is 0xFFFFFFF6. The 60 ns
    // step further down then ends 10 counts past it.
    vtAdvanceNs(boundaryNs - 30 - rtosMonoNs());
    const uint32_t hiBefore = fpgaRead32(GTIMER_HIGH_ADDR);
    EXPECT_EQ(hiBefore, static_cast<uint32_t>(counts >> 32));
    EXPECT_GE(fpgaRead32(GTIMER_LOW_ADDR), 0xFFFFFFF0u);
    vtAdvanceNs(60);
    EXPECT_EQ(fpgaRead32(GTIMER_HIGH_ADDR), hiBefore + 1);
    EXPECT_LE(fpgaRead32(GTIMER_LOW_ADDR), 20u);
    EXPECT_EQ(globalTimer(), rtosMonoNs() / 3u);
}

// The top digit tells which block answered, the low bits which offset it was given.
uint32_t blockA(uintptr_t off) {
    return 0xA0000000u | static_cast<uint32_t>(off);
}
uint32_t blockB(uintptr_t off) {
    return 0xB0000000u | static_cast<uint32_t>(off);
}
uint32_t g_written = 0;
// Keeps the sum of offset and value, so one number checks both: offset 8 and value 1 give 9.
void blockWrite(uintptr_t off, uint32_t v) {
    g_written = static_cast<uint32_t>(off) + v;
}

TEST_F(FpgaRegs, RegisteredBlocks) {
    EXPECT_EQ(fpgaRead32(0x40010000u), 0u);  // nothing there
    fpgaWrite32(0x40010000u, 5);             // ignored
    fpgaRegisterBlock(0x40010000u, 0x100, blockA, blockWrite);
    EXPECT_EQ(fpgaRead32(0x40010010u), 0xA0000010u);
    EXPECT_EQ(fpgaRead32(0x40010100u), 0u);  // just past its end
    fpgaWrite32(0x40010008u, 1);
    EXPECT_EQ(g_written, 9u);
    // The new block covers just the first 16 bytes of the older one, so offset 4 goes to blockB
    // while offset 0x20 still reaches blockA.
    fpgaRegisterBlock(0x40010000u, 0x10, blockB, nullptr);  // the later block wins
    EXPECT_EQ(fpgaRead32(0x40010004u), 0xB0000004u);
    EXPECT_EQ(fpgaRead32(0x40010020u), 0xA0000020u);
    EXPECT_EQ(fpgaRead32(FPGA_TSYN_BASE + TSYN_REG_ID), 0x5453594Eu);
}

}  // namespace
