// Register models of the identity core, the time-sync core "TSYN" and the global timer, and
// their test knobs.
#include "platform/fpga/fpga_knobs.h"

#include <time.h>

#include <cstdlib>
#include <mutex>

#include "platform/fpga/fpga.h"
#include "platform/fpga/fpga_spi.h"
#include "platform/kernel/kernel_irq.h"
#include "platform/rtos/rtos.h"

namespace {

// Answers register reads from one State guarded by g_lock, which the fpgaKnob functions fill in
// place of hardware; the time registers are computed from clocks at each read. fpgaTsynBaseTick
// stands in for the sync signal: while the control register selects master, it calls
// fpgaKnobTsynSyncPulse once per period. That call latches the timestamp, marks the interrupt
// source if enabled, and raises the interrupt once the lock is released.
constexpr uint32_t kEcfvVersion = 0x10000123u;  // 1.00.00
constexpr uint32_t kEcfvIdent = 0x00000001u;
constexpr uint32_t kTsynVersion = 0x103005A3u;  // 1.03.00

// Sync state of the time-sync core at power-on: "no signal", or what the host setting
// UNIT_TSYN_STATE (0 to 3) gives a unit that has no sync signal source in the simulation.
uint32_t powerOnStatus() {
    const char* v = std::getenv("UNIT_TSYN_STATE");
    // Accepts exactly one digit from 0 to 3; unset, "4" or "12" all give 1.
    return v != nullptr && v[0] >= '0' && v[0] <= '3' && v[1] == '\0'
               ? static_cast<uint32_t>(v[0] - '0')
               : 1u;
}

// The member initialisers are the power-on state. fpgaKnobsReset assigns a fresh State, which also
// reads UNIT_TSYN_STATE again.
struct State {
    uint32_t ecfvId = ECFV_ID, ecfvVersion = kEcfvVersion, ecfvIdent = kEcfvIdent;
    uint32_t tsynId = TSYN_ID, tsynVersion = kTsynVersion;
    uint32_t status = powerOnStatus();
    uint32_t glitches = 0, gapErrors = 0;
    int64_t offset100us = 0;
    uint32_t latched = 0;
    uint32_t nextGapRead = 0, nextGapWrite = 0;
    uint32_t control = 0, irqEnable = 0, irqSource = 0;
};

std::mutex g_lock;
State g_s;

uint32_t time100us() {
    // 100000 ns per count; the 32-bit value wraps after about 4.97 days.
    return static_cast<uint32_t>(rtosMonoNs() / 100000u);
}

// The caller must hold g_lock. The sum is made in 64 bits and then cut, so negative offsets wrap
// properly: time 5 with offset -10 gives 0xFFFFFFFB.
uint32_t timestampLocked() {
    return static_cast<uint32_t>(static_cast<int64_t>(time100us()) + g_s.offset100us);
}

// The fine counter follows the host's real monotonic clock even in virtual mode, so that
// busy-waits on it end.
uint32_t fineCounter() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t ns = static_cast<uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec;
    // Counts of 20 ns, wrapping about every 86 s, so waits should compare differences and not
    // absolute values.
    return static_cast<uint32_t>(ns / 20u);
}

uint32_t ecfvRead(uintptr_t off) {
    std::lock_guard<std::mutex> g(g_lock);
    switch (off) {
        case ECFV_REG_ID:
            return g_s.ecfvId;
        case ECFV_REG_VERSION:
            return g_s.ecfvVersion;
        case ECFV_REG_IDENT:
            return g_s.ecfvIdent;
        default:
            return 0;
    }
}

uint32_t tsynRead(uintptr_t off) {
    // Handled before the lock because it uses nothing from State; a busy-wait on it does not hold
    // up other accesses.
    if (off == TSYN_REG_FINE) {
        return fineCounter();
    }
    std::lock_guard<std::mutex> g(g_lock);
    switch (off) {
        case TSYN_REG_ID:
            return g_s.tsynId;
        case TSYN_REG_VERSION:
            return g_s.tsynVersion;
        case TSYN_REG_STATUS:
            return g_s.status;
        case TSYN_REG_ERRCNT:
            // Glitches fill bits 27-0 and gap errors bits 31-28: 5 glitches and 2 gap errors read
            // 0x20000005. Higher bits are cut, so 16 gap errors read as 0.
            return (g_s.glitches & 0x0FFFFFFFu) | ((g_s.gapErrors & 0xFu) << 28);
        case TSYN_REG_TIMESTAMP:
            return timestampLocked();
        case TSYN_REG_TS_LATCH:
            return g_s.latched;
        case TSYN_REG_STEADY:
            return time100us();
        case TSYN_REG_NEXTGAP_RD:
            // A master drives the signal and sees its own gap.
            return (g_s.control & 0x2u) ? g_s.nextGapWrite : g_s.nextGapRead;
        case TSYN_REG_CONTROL:
            return g_s.control;
        case TSYN_REG_NEXTGAP_WR:
            return g_s.nextGapWrite;
        case TSYN_REG_IRQ_ENABLE:
            return g_s.irqEnable;
        case TSYN_REG_IRQ_SOURCE:
            return g_s.irqSource;
        default:
            return 0;
    }
}

void tsynWrite(uintptr_t off, uint32_t v) {
    std::lock_guard<std::mutex> g(g_lock);
    switch (off) {
        case TSYN_REG_CONTROL:
            g_s.control = v;
            break;
        case TSYN_REG_NEXTGAP_WR:
            g_s.nextGapWrite = v;
            break;
        case TSYN_REG_IRQ_ENABLE:
            g_s.irqEnable = v;
            break;
        case TSYN_REG_IRQ_SOURCE:
            g_s.irqSource &= ~v;  // write 1 to clear
            break;
        default:
            break;  // read-only
    }
}

// Global timer: 3 ns counts of the layer's monotonic clock.
uint32_t gtimerRead(uintptr_t off) {
    // The clock is read anew for each word, and the low word wraps about every 12.9 s. A 64-bit
    // reading therefore needs the high word checked again after the low one.
    const uint64_t counts = rtosMonoNs() / 3u;
    return off == 0 ? static_cast<uint32_t>(counts) : static_cast<uint32_t>(counts >> 32);
}

}  // namespace

void fpgaBoardBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite));

// The screen's register blocks (platform/gfx).
void gfxScreenBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite));

// Runs inside the call_once of ensureBuiltins, so nothing called here may use fpgaRead32,
// fpgaWrite32 or fpgaRegisterBlock, which would enter that call_once again.
void fpgaBuiltinBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite)) {
    fpgaBoardBlocks(add);
    fpgaSpiBlocks(add);
    gfxScreenBlocks(add);
    add(FPGA_ECFV_BASE, ECFV_BLOCK_SIZE, ecfvRead, nullptr);
    add(FPGA_TSYN_BASE, TSYN_BLOCK_SIZE, tsynRead, tsynWrite);
    // Eight bytes cover both the low and the high word.
    add(GTIMER_LOW_ADDR, 8, gtimerRead, nullptr);
}

void fpgaKnobsReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_s = State{};
}

void fpgaKnobEcfv(uint32_t id, uint32_t version, uint32_t identNumber) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.ecfvId = id;
    g_s.ecfvVersion = version;
    g_s.ecfvIdent = identNumber;
}

void fpgaKnobTsynIdent(uint32_t id, uint32_t version) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.tsynId = id;
    g_s.tsynVersion = version;
}

// Replaces the whole status word; each field is masked to its width so that it cannot spill into
// its neighbour. State 2, qualitySync 3 and signal set, with the rest zero, give 0x00010032.
void fpgaKnobTsynSync(const TsynSyncFields& f) {
    uint32_t s = (f.state & 0x3u) | (f.extSync ? 1u << 2 : 0) | (f.pinLevel ? 1u << 3 : 0) |
                 ((f.qualitySync & 0xFu) << 4) | (f.signal ? 1u << 16 : 0) |
                 (f.shortCircuit ? 1u << 17 : 0) | ((f.qualitySignal & 0x3Fu) << 20);
    std::lock_guard<std::mutex> g(g_lock);
    g_s.status = s;
}

void fpgaKnobTsynStatusWord(uint32_t status) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.status = status;
}

void fpgaKnobTsynErrors(uint32_t glitches, uint32_t gapErrors) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.glitches = glitches;
    g_s.gapErrors = gapErrors;
}

void fpgaKnobTsynNextGap(uint32_t nextGapTimestamp) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.nextGapRead = nextGapTimestamp;
}

void fpgaKnobTsynLatched(uint32_t timestamp) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.latched = timestamp;
}

void fpgaKnobTsynOffset(int64_t offset100us) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.offset100us = offset100us;
}

// Adds to the present offset, where fpgaKnobTsynOffset replaces it.
void fpgaKnobTsynJump(int64_t delta100us) {
    std::lock_guard<std::mutex> g(g_lock);
    g_s.offset100us += delta100us;
}

namespace {

// Period of the simulated sync pulse. Unset, empty, trailing text or more than 60000 gives 1000; 0
// is accepted and turns the pulses off.
uint32_t pulsePeriodMs() {
    const char* v = std::getenv("UNIT_TSYN_PULSE_MS");
    if (v == nullptr || *v == '\0') {
        return 1000;
    }
    char* end = nullptr;
    const unsigned long ms = std::strtoul(v, &end, 10);
    return *end == '\0' && ms <= 60000 ? static_cast<uint32_t>(ms) : 1000;
}

}  // namespace

void fpgaTsynBaseTick() {
    // Read once, at the first tick; later changes of the environment have no effect.
    static const uint32_t period = pulsePeriodMs();
    static uint32_t sinceLast = 0;  // live ticks are given one at a time
    bool master = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Copied out in its own scope because fpgaKnobTsynSyncPulse takes g_lock itself, and the
        // mutex is not recursive.
        master = (g_s.control & (1u << 1)) != 0;
    }
    if (!master || period == 0) {
        // Restarts the count, so a core that becomes master waits a full period before its first
        // pulse.
        sinceLast = 0;
        return;
    }
    if (++sinceLast >= period) {
        sinceLast = 0;
        fpgaKnobTsynSyncPulse();
    }
}

// The timestamp is latched even with the interrupt disabled. True means the interrupt was enabled
// and kernelRaiseInterrupt reported success.
bool fpgaKnobTsynSyncPulse() {
    bool raise = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_s.latched = timestampLocked();
        if (g_s.irqEnable & 0x2u) {
            g_s.irqSource |= 0x2u;
            raise = true;
        }
    }
    // Outside the lock: the kernel reads the interrupt source register.
    return raise && kernelRaiseInterrupt(TSYN_SYNC_IRQ);
}
