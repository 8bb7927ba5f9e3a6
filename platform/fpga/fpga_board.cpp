// The simulated board: knobs, the electrical model of the analog inputs, and the register models
// of the analog sampling core, the speed-capture core, the LED controller and the XADC.
#include "platform/fpga/fpga_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fpga/fpga.h"
#include "platform/rtos/rtos.h"

namespace {

// Keeps the board's inputs and outputs in one Shared block, reached through g_b; the register
// models compute their answers from it at each read. g_b starts at the process's own g_local and
// moves to the mapped shared memory in boardAttachShared, so code has to go through g_b each time
// and not hold a pointer into the earlier block. The knob table is built during static
// initialisation, before resetShared copies its initial values into g_local. From then on the
// names, order and ranges are fixed, and only the values in Shared change.
constexpr uint32_t kMagic = 0x42524431u;  // "BRD1"
// addKnob does not check this limit, so it must stay at or above the number of knobs buildKnobs
// adds, now 53. It also sets the size of Shared.
constexpr size_t kKnobsMax = 64;
// Rounded up to whole words: 118 pins give (118 + 31) / 32 = 4.
constexpr size_t kPinWords = (BOARD_GPIO_PINS + 31) / 32;
constexpr size_t kMadcWords = MADC_BLOCK_SIZE / 4;
constexpr size_t kRevcWords = REVC_BLOCK_SIZE / 4;
constexpr size_t kSledWords = SLED_BLOCK_SIZE / 4;
constexpr unsigned kXadcValues = 6;        // temp, vccint, vccaux, vccpint, vccpaux, vccmem
// The initial 2.3044 V of core05 stands for 2.3044 x 5.2074, about 12 V.
constexpr double kSupplyDivider = 5.2074;  // supply volts per volt at core channel 5
constexpr unsigned kPullupPin0 = 94;       // pull-up of analog input 1; inputs 2..5 follow

// Everything that tools in other processes read or write; only 32-bit words, each accessed
// atomically.
struct Shared {
    // magic and size are what boardAttachShared checks before it accepts an existing block. A
    // change that moves fields but leaves the total size the same is caught only if kMagic changes
    // too.
    uint32_t magic;
    uint32_t size;
    // Indexed like g_knobs, so the order in which buildKnobs adds knobs is part of the layout
    // shared between processes.
    uint32_t knob[kKnobsMax];  // float bit patterns
    uint32_t pinDir[kPinWords], pinEn[kPinWords], pinOut[kPinWords];
    uint32_t madc[kMadcWords];
    uint32_t revc[kRevcWords];
    uint32_t sled[kSledWords];
    // Lowest and highest values set since the last reset, indexed as the knobs from g_xadcKnob on.
    uint32_t xadcMin[kXadcValues], xadcMax[kXadcValues];  // float bit patterns
    // First index is a BoardCore; second is 0 for the identification word, 1 for the version word.
    uint32_t ident[3][2];
    uint32_t pwmChannel, pwmDuty, pwmFrequency, pwmCalls;
    uint32_t routeCode, routeValue, routeCalls;
};

struct Knob {
    // Room for 15 characters and the terminator. addKnob cuts a longer name, and findKnob would
    // then miss it under its full spelling.
    char name[16];
    // Only the pointer is kept, so the text must live as long as the table; buildKnobs passes
    // string literals.
    const char* help;
    float initial;
    BoardKnobRange range;
};

Knob g_knobs[kKnobsMax];
size_t g_knobCount = 0;
int g_pinKnob[BOARD_GPIO_PINS];  // knob index of an input pin's level, -1 none
// Index of the first knob of each group. Member n is read as first + n, so the knobs of a group
// must be added one after another.
int g_anaKnob = 0, g_faultKnob = 0, g_revKnob = 0, g_coreKnob = 0, g_xadcKnob = 0;

// The input pins of the GPIO block (digital inputs, speed levels, lap trigger).
constexpr unsigned kInputPins[] = {18, 76, 78, 79, 80, 81, 82, 89, 90, 91, 92, 93};

void addKnob(const char* name, const char* help, float initial, BoardKnobRange range) {
    Knob& k = g_knobs[g_knobCount++];
    snprintf(k.name, sizeof k.name, "%s", name);
    k.help = help;
    k.initial = initial;
    k.range = range;
}

// What the inputs take: the analog lines are clamped by their protection, so a value beyond it
// reads as the clamp; the core channels and the on-chip monitor see at most their supplies.
constexpr BoardKnobRange kAnaVolts{BOARD_ANA_CLAMP_LOW, BOARD_ANA_CLAMP_HIGH, false};
constexpr BoardKnobRange kCoreVolts{0.0, 5.0, false};
constexpr BoardKnobRange kSupplyVolts{0.0, 3.3, false};
constexpr BoardKnobRange kSpeedHz{0.0, 100000.0, false};
constexpr BoardKnobRange kAcceleration{-16.0, 16.0, false};      // g, the chip's widest range
constexpr BoardKnobRange kRotationRate{-2000.0, 2000.0, false};  // deg/s
constexpr BoardKnobRange kLevel{0.0, 1.0, true};

// Whole numbers from 0 to hi: whole(BOARD_FAULT_BAT) takes 0, 1, 2 and 3.
constexpr BoardKnobRange whole(double hi) {
    return BoardKnobRange{0.0, hi, true};
}

// Adds the knobs group by group and notes where each group starts. The result is always true; it
// exists so that the initialiser of g_knobsBuilt can make the call.
bool buildKnobs() {
    char n[16];
    // Zero is a valid index, that of ana01, so pins without a knob need an explicit -1.
    for (int& p : g_pinKnob) {
        p = -1;
    }
    g_anaKnob = static_cast<int>(g_knobCount);
    for (unsigned i = 0; i < BOARD_ANA_INPUTS; ++i) {
        // Names count from 1 and indexes from 0: ana01 is channel 0.
        snprintf(n, sizeof n, "ana%02u", i + 1);
        addKnob(n, "analog input (V)", 0.0f, kAnaVolts);
    }
    g_faultKnob = static_cast<int>(g_knobCount);
    for (unsigned i = 0; i < BOARD_ANA_INPUTS; ++i) {
        snprintf(n, sizeof n, "ana%02u.fault", i + 1);
        addKnob(n, "wiring: 0 none, 1 open line, 2 short to ground, 3 short to battery", 0.0f,
                whole(BOARD_FAULT_BAT));
    }
    g_revKnob = static_cast<int>(g_knobCount);
    for (unsigned i = 0; i < BOARD_SPEED_INPUTS; ++i) {
        snprintf(n, sizeof n, "rev%02u", i + 1);
        addKnob(n, "speed input (Hz)", 0.0f, kSpeedHz);
    }
    // Power-on values: 12 V supply, 25 deg C device, a display NTC at about 15 deg C.
    struct Core {
        const char* help;
        float initial;
    };
    // Row k belongs to core channel 5 + k, so the order of the rows matters.
    static const Core cores[BOARD_CORE_CHANNELS - BOARD_ANA_INPUTS] = {
        {"supply voltage divider (V; x 5.2074 = supply)", 2.3044f},
        {"device current (V)", 0.5f},
        {"sensor-supply voltage (V)", 0.9602f},
        {"sensor-supply current (V)", 0.2f},
        {"USB current (V)", 0.1f},
        {"display NTC (V)", 2.5f},
        {"device temperature sensor (V)", 2.339f},
        {"sensor-supply temperature (V)", 1.0f},
        {"ambient light sensor (V)", 2.0f},
        {"spare core channel (V)", 0.0f},
        {"spare core channel (V)", 0.0f},
    };
    g_coreKnob = static_cast<int>(g_knobCount);
    for (unsigned c = BOARD_ANA_INPUTS; c < BOARD_CORE_CHANNELS; ++c) {
        // Unlike the analog inputs, these names carry the channel number itself: channel 5 is
        // core05.
        snprintf(n, sizeof n, "core%02u", c);
        addKnob(n, cores[c - BOARD_ANA_INPUTS].help, cores[c - BOARD_ANA_INPUTS].initial,
                kCoreVolts);
    }
    // The six knobs from here must keep the order temperature, VCCINT, VCCAUX, VCCPINT, VCCPAUX,
    // memory supply, since xadcRead finds them by that position.
    g_xadcKnob = static_cast<int>(g_knobCount);
    addKnob("xadc.temp", "on-chip temperature (deg C)", 45.0f, BoardKnobRange{-55.0, 125.0, false});
    addKnob("xadc.vccint", "VCCINT (V)", 1.0f, kSupplyVolts);
    addKnob("xadc.vccaux", "VCCAUX (V)", 1.8f, kSupplyVolts);
    addKnob("xadc.vccpint", "VCCPINT (V)", 1.0f, kSupplyVolts);
    addKnob("xadc.vccpaux", "VCCPAUX (V)", 1.8f, kSupplyVolts);
    addKnob("xadc.vccmem", "memory supply (V)", 1.5f, kSupplyVolts);
    for (unsigned pin : kInputPins) {
        snprintf(n, sizeof n, "pin%u", pin);
        g_pinKnob[pin] = static_cast<int>(g_knobCount);
        // The lap-trigger input (pin 93) is active low: idle high.
        addKnob(n, "digital input pin level (0/1)", pin == 93 ? 1.0f : 0.0f, kLevel);
    }
    // The inertial chip and its SPI controller (fpga_spi.h).
    addKnob("imu.accx", "inertial chip acceleration, chip x axis (g)", 0.0f, kAcceleration);
    addKnob("imu.accy", "inertial chip acceleration, chip y axis (g)", 0.0f, kAcceleration);
    addKnob("imu.accz", "inertial chip acceleration, chip z axis (g)", 0.0f, kAcceleration);
    addKnob("imu.gyrox", "inertial chip rotation rate about chip x (deg/s)", 0.0f, kRotationRate);
    addKnob("imu.gyroy", "inertial chip rotation rate about chip y (deg/s)", 0.0f, kRotationRate);
    addKnob("imu.gyroz", "inertial chip rotation rate about chip z (deg/s)", 0.0f, kRotationRate);
    addKnob("imu.chip", "inertial chip: 0 present, 1 absent, 2 found at the third read", 0.0f,
            whole(2));
    addKnob("imu.error", "inertial chip error code (register 0x02 bits 4..1)", 0.0f, whole(15));
    addKnob("spi.noirq", "SPI controller: 1 never interrupts", 0.0f, kLevel);
    addKnob("spi.rxshort", "SPI controller: receive entries missing per transfer", 0.0f,
            whole(255));
    return true;
}

// Initialisers within one file run from top to bottom, so this must stay above g_localReset, which
// reads the table. Static initialisers of other files may run earlier and would find no knobs yet.
const bool g_knobsBuilt = buildKnobs();

// Holds the state until boardAttachShared succeeds, and is the source for filling a new shared
// block.
Shared g_local{};
Shared* g_b = &g_local;
std::mutex g_attachLock;
bool g_attached = false;

std::mutex g_logLock;
// Belongs to this process and is not part of Shared, so it shows only pin writes made here.
std::vector<std::pair<unsigned, uint32_t>> g_pinLog;

// Acquire here pairs with release in st: a process that sees a stored word also sees what the
// writer stored before it.
uint32_t ld(const uint32_t& w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}
void st(uint32_t& w, uint32_t v) {
    __atomic_store_n(&w, v, __ATOMIC_RELEASE);
}
// Copies the bits instead of converting the number: 1.0f is held as 0x3F800000. stf is the
// reverse.
float ldf(const uint32_t& w) {
    uint32_t v = ld(w);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}
void stf(uint32_t& w, float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    st(w, v);
}

float knob(int index) {
    return ldf(g_b->knob[index]);
}

// Clearing first makes all pins inputs, disables the Madc and RevC models and zeroes the call
// counts; the non-zero power-on values follow.
void resetShared(Shared* s) {
    std::memset(s, 0, sizeof *s);
    for (size_t i = 0; i < g_knobCount; ++i) {
        stf(s->knob[i], g_knobs[i].initial);
    }
    // Both extremes start at the initial value. Left at zero, the minimum of a 1.0 V supply would
    // read 0 although the supply never was that low.
    for (unsigned i = 0; i < kXadcValues; ++i) {
        stf(s->xadcMin[i], g_knobs[g_xadcKnob + i].initial);
        stf(s->xadcMax[i], g_knobs[g_xadcKnob + i].initial);
    }
    s->ident[BOARD_CORE_MADC][0] = MADC_ID;  // 1.3.0D
    s->ident[BOARD_CORE_MADC][1] = 0x1030D000u;
    s->ident[BOARD_CORE_REVC][0] = REVC_ID;  // 1.4.1B
    s->ident[BOARD_CORE_REVC][1] = 0x1041B000u;
    s->ident[BOARD_CORE_SLED][0] = SLED_ID;  // 2.1.0
    s->ident[BOARD_CORE_SLED][1] = 0x20100000u;
    // Needed in g_local as well, because boardAttachShared fills a new block by copying g_local
    // whole, header included.
    s->magic = kMagic;
    s->size = sizeof(Shared);
}

// The comma expression runs the reset at start-up, after g_knobsBuilt has filled the table.
const bool g_localReset = (resetShared(&g_local), true);

// Returns the index into both g_knobs and Shared::knob, or -1 for a null or unknown name.
int findKnob(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < g_knobCount; ++i) {
        if (std::strcmp(g_knobs[i].name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Pin 94 is bit 30 of word 2. Callers check the pin number first.
bool bit(const uint32_t* words, unsigned pin) {
    return (ld(words[pin / 32]) >> (pin % 32)) & 1u;
}
// An atomic read-modify-write, so that a change to another pin in the same word, from another
// thread or process, is not lost.
void setBit(uint32_t* words, unsigned pin, bool on) {
    const uint32_t mask = 1u << (pin % 32);
    if (on) {
        __atomic_fetch_or(&words[pin / 32], mask, __ATOMIC_ACQ_REL);
    } else {
        __atomic_fetch_and(&words[pin / 32], ~mask, __ATOMIC_ACQ_REL);
    }
}

// ---- Madc ------------------------------------------------------------------------------------
uint32_t madcCount(unsigned channel) {
    if ((ld(g_b->madc[MADC_REG_CONTROL / 4]) & MADC_CONTROL_ENABLE) == 0) {
        return 0;  // a disabled core converts nothing
    }
    double count = std::lround(boardCoreVolts(channel) * MADC_COUNTS_PER_VOLT);
    if (count > 32767) {
        count = 32767;
    } else if (count < -32768) {
        count = -32768;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(count)) & 0xFFFFu;
}

uint32_t madcRead(uintptr_t off) {
    switch (off) {
        case MADC_REG_ID:
            // Taken from Shared, not from the constant, so that boardCoreIdent can make the core
            // report other words.
            return ld(g_b->ident[BOARD_CORE_MADC][0]);
        case MADC_REG_VERSION:
            return ld(g_b->ident[BOARD_CORE_MADC][1]);
        default:
            break;
    }
    // The model has no filter: both registers give the same count.
    for (const uintptr_t first : {MADC_REG_FIL, MADC_REG_UNFIL}) {
        // One word per channel: 12 bytes past the first register is channel 3.
        if (off >= first && off < first + 4 * MADC_CHANNELS && off % 4 == 0) {
            return madcCount(static_cast<unsigned>((off - first) / 4));
        }
    }
    // Covers the control register. The remaining words are not written by this model and read as
    // the reset left them, zero.
    return off / 4 < kMadcWords ? ld(g_b->madc[off / 4]) : 0;
}

// Only the control register keeps a written value; writes to other offsets are dropped.
void madcWrite(uintptr_t off, uint32_t v) {
    if (off == MADC_REG_CONTROL) {
        st(g_b->madc[MADC_REG_CONTROL / 4], v);
    }
}

// ---- RevC ------------------------------------------------------------------------------------
// The result of channel c: n edge periods in a window of about 20 ms and their duration.
uint32_t revcResult(unsigned channel) {
    if ((ld(g_b->revc[REVC_REG_CONTROL / 4]) & REVC_CONTROL_ENABLE) == 0) {
        return 0;
    }
    const double f = knob(g_revKnob + static_cast<int>(channel));
    // Written as a negation so that NaN is caught along with zero and negative values, before the
    // division by f.
    if (!(f > 0.0)) {
        return 0;
    }
    double n = std::floor(f * 0.02 + 0.5);
    // The count must fit 8 bits and be at least one period: 10 Hz gives 0 and is raised to 1,
    // 20000 Hz gives 400 and is cut to 255. The duration is computed from the limited count, so
    // the ratio still gives the frequency.
    n = n < 1 ? 1 : (n > 255 ? 255 : n);
    const double t = std::floor(n * REVC_TICKS_PER_SECOND / f + 0.5);
    if (t > 0xFFFFFF) {
        return 0;  // slower than the 24-bit time field: nothing measured
    }
    return (static_cast<uint32_t>(n) << 24) | static_cast<uint32_t>(t);
}

uint32_t revcRead(uintptr_t off) {
    if (off == REVC_REG_ID) {
        return ld(g_b->ident[BOARD_CORE_REVC][0]);
    }
    if (off == REVC_REG_VERSION) {
        return ld(g_b->ident[BOARD_CORE_REVC][1]);
    }
    // Matches just the result word of each channel; other offsets inside a channel's stride fall
    // through to the stored words.
    if (off >= revcResultReg(0) && off < revcResultReg(BOARD_SPEED_INPUTS) &&
        (off - revcResultReg(0)) % REVC_CHANNEL_STRIDE == 0) {
        return revcResult(static_cast<unsigned>((off - revcResultReg(0)) / REVC_CHANNEL_STRIDE));
    }
    return off / 4 < kRevcWords ? ld(g_b->revc[off / 4]) : 0;
}

void revcWrite(uintptr_t off, uint32_t v) {
    // Offsets below the control register are dropped. A value written to a result register is
    // stored, but revcRead computes that register and does not return it.
    if (off >= REVC_REG_CONTROL && off / 4 < kRevcWords) {
        st(g_b->revc[off / 4], v);
    }
}

// ---- SLED ------------------------------------------------------------------------------------
uint32_t sledRead(uintptr_t off) {
    if (off == SLED_REG_ID) {
        return ld(g_b->ident[BOARD_CORE_SLED][0]);
    }
    if (off == SLED_REG_VERSION) {
        return ld(g_b->ident[BOARD_CORE_SLED][1]);
    }
    return off / 4 < kSledWords ? ld(g_b->sled[off / 4]) : 0;
}

// Stores what the unit writes from the control register upwards; boardLedIntensity later reads the
// intensities back from the same words.
void sledWrite(uintptr_t off, uint32_t v) {
    if (off >= SLED_REG_CONTROL && off / 4 < kSledWords) {
        st(g_b->sled[off / 4], v);
    }
}

// ---- XADC ------------------------------------------------------------------------------------
uint32_t xadcWord(unsigned value, float x) {
    const double count =
        value == 0 ? (x + XADC_TEMP_OFFSET) / XADC_TEMP_PER_COUNT : x / XADC_VOLT_PER_COUNT;
    return count <= 0 ? 0u : static_cast<uint32_t>(count);
}

uint32_t xadcRead(uintptr_t off) {
    struct Reg {
        uintptr_t off;
        unsigned value;
        int kind;  // 0 now, 1 max, -1 min
    };
    // Maps a register offset to a value index and to the current, highest or lowest reading. The
    // index serves the knobs, xadcMax and xadcMin alike. An offset without a row reads 0.
    static constexpr Reg regs[] = {
        {XADC_REG_TEMP, 0, 0},         {XADC_REG_VCCINT, 1, 0},      {XADC_REG_VCCAUX, 2, 0},
        {XADC_REG_VCCPINT, 3, 0},      {XADC_REG_VCCPAUX, 4, 0},     {XADC_REG_VCCMEM, 5, 0},
        {XADC_REG_TEMP_MAX, 0, 1},     {XADC_REG_VCCINT_MAX, 1, 1},  {XADC_REG_VCCAUX_MAX, 2, 1},
        {XADC_REG_VCCPINT_MAX, 3, 1},  {XADC_REG_VCCPAUX_MAX, 4, 1}, {XADC_REG_TEMP_MIN, 0, -1},
        {XADC_REG_VCCINT_MIN, 1, -1},  {XADC_REG_VCCAUX_MIN, 2, -1}, {XADC_REG_VCCPINT_MIN, 3, -1},
        {XADC_REG_VCCPAUX_MIN, 4, -1},
    };
    for (const Reg& r : regs) {
        if (r.off == off) {
            const float x = r.kind == 0  ? knob(g_xadcKnob + static_cast<int>(r.value))
                            : r.kind > 0 ? ldf(g_b->xadcMax[r.value])
                                         : ldf(g_b->xadcMin[r.value]);
            return xadcWord(r.value, x);
        }
    }
    return 0;
}

}  // namespace

// The built-in blocks of the inputs (fpga_knobs.cpp adds them with its own).
void fpgaBoardBlocks(void (*add)(uintptr_t, size_t, FpgaBlockRead, FpgaBlockWrite)) {
    // A null write accessor makes the block read-only: fpgaWrite32 ignores such writes.
    add(FPGA_XADC_BASE, XADC_BLOCK_SIZE, xadcRead, nullptr);
    add(FPGA_MADC_BASE, MADC_BLOCK_SIZE, madcRead, madcWrite);
    add(FPGA_REVC_BASE, REVC_BLOCK_SIZE, revcRead, revcWrite);
    add(FPGA_SLED_BASE, SLED_BLOCK_SIZE, sledRead, sledWrite);
}

// Stores the value as a float and, for the on-chip monitor knobs, widens the recorded extremes.
// From the initial 45, setting xadc.temp to 60 and then 30 leaves a maximum of 60, a minimum of 30
// and a current value of 30. The knob's range is not applied here; callers can get it from
// boardKnobRangeOf.
bool boardKnobSet(const char* name, double value) {
    const int i = findKnob(name);
    if (i < 0 || !std::isfinite(value)) {
        return false;
    }
    stf(g_b->knob[i], static_cast<float>(value));
    if (i >= g_xadcKnob && i < g_xadcKnob + static_cast<int>(kXadcValues)) {
        const unsigned v = static_cast<unsigned>(i - g_xadcKnob);
        if (value < ldf(g_b->xadcMin[v])) {
            stf(g_b->xadcMin[v], static_cast<float>(value));
        }
        if (value > ldf(g_b->xadcMax[v])) {
            stf(g_b->xadcMax[v], static_cast<float>(value));
        }
    }
    return true;
}

bool boardKnobRangeOf(const char* name, BoardKnobRange* range) {
    const int i = findKnob(name);
    if (i < 0 || range == nullptr) {
        return false;
    }
    *range = g_knobs[i].range;
    return true;
}

// Gives back the float that was stored, so 0.1 returns as the nearest float, not exactly the
// double that was set.
bool boardKnobGet(const char* name, double* value) {
    const int i = findKnob(name);
    if (i < 0 || value == nullptr) {
        return false;
    }
    *value = knob(i);
    return true;
}

size_t boardKnobCount() {
    return g_knobCount;
}

// The name lies in the static table, so the pointer stays valid; an index past the end gives null,
// which can end a loop.
const char* boardKnobName(size_t index) {
    return index < g_knobCount ? g_knobs[index].name : nullptr;
}

const char* boardKnobHelp(size_t index) {
    return index < g_knobCount ? g_knobs[index].help : nullptr;
}

// Once attached, this resets the shared block, so other processes lose the inputs they set. The
// pin log lies outside Shared and is cleared separately.
void boardReset() {
    resetShared(g_b);
    boardPinWriteLogClear();
}

// Creates or opens the named block, makes sure it is long enough, maps it, fills it if needed, and
// switches g_b last. Until that switch a failure leaves g_b on the process memory, and a later
// call can try again.
bool boardAttachShared() {
    std::lock_guard<std::mutex> g(g_attachLock);
    if (g_attached) {
        return true;
    }
    bool created = true;
    // O_EXCL shows whether this process made the block, which decides below whether it must be
    // filled.
    int fd = shmOpenUnit(BOARD_SHM_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shmOpenUnit(BOARD_SHM_NAME, O_RDWR, 0600);
    }
    if (fd < 0) {
        return false;
    }
    if (created && ftruncate(fd, sizeof(Shared)) != 0) {
        close(fd);
        return false;
    }
    // An existing block can be shorter than Shared, and touching mapped pages beyond its end would
    // raise SIGBUS, so it is extended first.
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < static_cast<off_t>(sizeof(Shared)) && ftruncate(fd, sizeof(Shared)) != 0) {
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) {
        return false;
    }
    Shared* s = static_cast<Shared*>(p);
    // A block with matching magic and size is taken as it is: the values in it win, and those this
    // process set in g_local are no longer used.
    if (created || ld(s->magic) != kMagic || ld(s->size) != sizeof(Shared)) {
        // A new block starts from what this process has set so far.
        for (size_t i = 0; i < sizeof(Shared) / 4; ++i) {
            st(reinterpret_cast<uint32_t*>(s)[i], ld(reinterpret_cast<uint32_t*>(&g_local)[i]));
        }
    }
    g_b = s;
    g_attached = true;
    return true;
}

// Channels from 5 up return their knob directly. The analog inputs go through pull-up, wiring
// fault and clamp, in that order.
float boardCoreVolts(unsigned c) {
    if (c >= BOARD_CORE_CHANNELS) {
        return 0.0f;
    }
    if (c >= BOARD_ANA_INPUTS) {
        return knob(g_coreKnob + static_cast<int>(c - BOARD_ANA_INPUTS));
    }
    // The pull-up works only while its pin is both an output and driven high.
    const bool pullup = bit(g_b->pinOut, kPullupPin0 + c) && bit(g_b->pinDir, kPullupPin0 + c);
    float v;
    switch (static_cast<int>(knob(g_faultKnob + static_cast<int>(c)))) {
        case BOARD_FAULT_OPEN:
            // 5.0 V lies just under the 5.05 V clamp, so an open line with its pull-up on still
            // differs from a short to a 12 V battery. With the pull-up off, an open line reads 0 V
            // like a short to ground.
            v = pullup ? 5.0f : 0.0f;
            break;
        case BOARD_FAULT_GND:
            v = 0.0f;
            break;
        case BOARD_FAULT_BAT:
            // The battery is the unit's own supply, so this follows core05: about 12 V at
            // power-on, which the clamp below cuts to 5.05 V.
            v = static_cast<float>(knob(g_coreKnob) * kSupplyDivider);
            break;
        default:
            v = knob(g_anaKnob + static_cast<int>(c));
            break;
    }
    if (v > BOARD_ANA_CLAMP_HIGH) {
        v = BOARD_ANA_CLAMP_HIGH;
    } else if (v < BOARD_ANA_CLAMP_LOW) {
        v = BOARD_ANA_CLAMP_LOW;
    }
    return v;
}

void boardPinSetDirection(unsigned pin, bool output) {
    if (pin < BOARD_GPIO_PINS) {
        setBit(g_b->pinDir, pin, output);
    }
}

// Recorded in Shared only: boardPinRead and boardCoreVolts do not take the enable state into
// account.
void boardPinSetEnable(unsigned pin, bool enabled) {
    if (pin < BOARD_GPIO_PINS) {
        setBit(g_b->pinEn, pin, enabled);
    }
}

// The level is kept even while the pin is an input, and shows once the direction changes to
// output. Each write is logged, also one that leaves the level unchanged.
void boardPinWrite(unsigned pin, uint32_t level) {
    if (pin >= BOARD_GPIO_PINS) {
        return;
    }
    setBit(g_b->pinOut, pin, level != 0);
    std::lock_guard<std::mutex> g(g_logLock);
    // Bounds the memory of a long run: the first 100000 writes are kept and later ones are not
    // logged.
    if (g_pinLog.size() < 100000) {
        g_pinLog.emplace_back(pin, level != 0 ? 1u : 0u);
    }
}

uint32_t boardPinRead(unsigned pin) {
    if (pin >= BOARD_GPIO_PINS) {
        return 0;
    }
    if (bit(g_b->pinDir, pin)) {
        return bit(g_b->pinOut, pin) ? 1u : 0u;
    }
    // An input pin without a knob reads 0.
    return g_pinKnob[pin] >= 0 && knob(g_pinKnob[pin]) != 0.0f ? 1u : 0u;
}

bool boardPinIsOutput(unsigned pin) {
    return pin < BOARD_GPIO_PINS && bit(g_b->pinDir, pin);
}

// Gives the last written level whatever the direction, unlike boardPinRead, which returns the knob
// for an input.
uint32_t boardPinOutLevel(unsigned pin) {
    return pin < BOARD_GPIO_PINS && bit(g_b->pinOut, pin) ? 1u : 0u;
}

std::vector<std::pair<unsigned, uint32_t>> boardPinWriteLog() {
    std::lock_guard<std::mutex> g(g_logLock);
    return g_pinLog;
}

void boardPinWriteLogClear() {
    std::lock_guard<std::mutex> g(g_logLock);
    g_pinLog.clear();
}

void boardCoreIdent(BoardCore core, uint32_t id, uint32_t version) {
    // Keeps the index inside the three rows of ident; other values are ignored.
    if (core <= BOARD_CORE_SLED) {
        st(g_b->ident[core][0], id);
        st(g_b->ident[core][1], version);
    }
}

void boardPwmOutSet(uint32_t channel, float duty, float frequency) {
    st(g_b->pwmChannel, channel);
    stf(g_b->pwmDuty, duty);
    stf(g_b->pwmFrequency, frequency);
    // Raised after the values are stored, so a process that sees a new count and then reads the
    // values gets those of this call or a later one.
    __atomic_fetch_add(&g_b->pwmCalls, 1u, __ATOMIC_ACQ_REL);
}

BoardPwmOut boardPwmOut() {
    return BoardPwmOut{ld(g_b->pwmChannel), ldf(g_b->pwmDuty), ldf(g_b->pwmFrequency),
                       ld(g_b->pwmCalls)};
}

void boardPinRoutingSet(uint32_t code, uint32_t value) {
    st(g_b->routeCode, code);
    st(g_b->routeValue, value);
    // Counted last, for the same reason as in boardPwmOutSet.
    __atomic_fetch_add(&g_b->routeCalls, 1u, __ATOMIC_ACQ_REL);
}

void boardPinRouting(uint32_t* lastCode, uint32_t* lastValue, uint32_t* calls) {
    *lastCode = ld(g_b->routeCode);
    *lastValue = ld(g_b->routeValue);
    *calls = ld(g_b->routeCalls);
}

uint32_t boardLedIntensity(unsigned row, unsigned led, unsigned colour) {
    if (row >= SLED_ROWS || led >= SLED_LEDS || colour >= SLED_COLOURS) {
        return 0;
    }
    // Calls the register model directly, so it sees the stored word even if another block was
    // registered over the controller's addresses.
    return sledRead(sledIntensityReg(row, led, colour)) & SLED_INTENSITY_MASK;
}
