// Range monitoring and pull-up diagnosis of the analog inputs.
#include "inputs/adc_rangemon.h"
#include "inputs/adc_rangemon_test_seams.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "frame/vqs_shell.h"
#include "inputs/adc.h"
#include "inputs/awm_hooks.h"
#include "platform/rtos/rtos.h"

namespace {

// Registered analog inputs are checked against their limits, and their wiring is diagnosed on
// demand by switching pull-ups; both report to the error memory. Set-up fills two fixed tables by
// index: the 100 ms range pass walks one, the diagnosis task the other. The range pass does
// nothing until monitoring is enabled, while the diagnosis starts on a rising calibration switch
// and runs in its own task because it waits between measurements. For an analog input both use the
// same error path, channel + 1, so a result of one can replace that of the other.
struct RangeMonEntry {
    int32_t upper;
    int32_t lower;
    uint16_t kind;
    uint16_t channel;
};

// An entry whose kind is still 0 matches no input kind, so unused places are skipped.
struct DiagEntry {
    uint16_t kind;
    uint16_t channel;
    uint32_t pullup;
};

// Low and high error bits, one bit per channel, for the analog, differential and LVDT inputs.
struct RangeBits {
    // A channel has its bit set in at most one of the two bytes: setting one clears the other.
    uint8_t low;
    uint8_t high;
};

RangeMonEntry Adc_RangeMon[ADC_RANGEMON_ENTRIES];
DiagEntry Adc_diagnostic[ADC_RANGEMON_ENTRIES];
RangeBits rangemon_adc_error_, rangemon_diff_error_, rangemon_lvdt_error_;
std::atomic<uint8_t> adc_rangemon_active{0};
// Guards against a second diagnosis task: taken by one atomic exchange.
std::atomic<uint8_t> task_run{0};
uint8_t previousSwitch = 0;

// Windows in mV around 0 and 5000 within which the diagnosis takes a line as tied to ground or to
// the upper level.
constexpr float LOW_MIN = -100.0f, LOW_MAX = 100.0f, HIGH_MIN = 4900.0f, HIGH_MAX = 5100.0f;

bool inLow(float mv) {
    return mv >= LOW_MIN && mv <= LOW_MAX;
}
bool inHigh(float mv) {
    return mv >= HIGH_MIN && mv <= HIGH_MAX;
}

// Integer division can give 0 ticks, and a delay of 0 would not wait. At 60 ticks per second, 60 /
// 100 is 0 and becomes 1.
uint32_t ticksAtLeastOne(int ticks) {
    return ticks < 1 ? 1u : static_cast<uint32_t>(ticks);
}

// Mean in mV of ten readings, each followed by a pause of about 10 ms, so one call blocks for
// about 100 ms. The readings come in volts, hence the factor 1000.
float meanOf10(uint16_t channel) {
    float sum = 0.0f;
    for (int i = 0; i < 10; ++i) {
        sum += adc_getVoltageBypassUnfilTS(channel) * 1000.0f;
        taskDelay(static_cast<int>(ticksAtLeastOne(sysClkRateGet() / 100)));
    }
    return sum * 0.1f;
}

}  // namespace

// An index beyond the table is dropped silently, a repeated index overwrites its entry. QS and HSL
// kinds are accepted here, but the 100 ms pass has no case for them and passes over them.
void adc_rangemon_ini(uint16_t index, uint16_t kind, uint16_t channel, int32_t upper,
                      int32_t lower) {
    if (index >= ADC_RANGEMON_ENTRIES) {
        return;
    }
    if (kind != ADC_KIND_ANALOG && kind != ADC_KIND_DIFF && kind != ADC_KIND_LVDT &&
        kind != ADC_KIND_QS && kind != ADC_KIND_HSL) {
        syslogx(LOG_ERR_P, "adc_rangemon_ini: unsupported type 0x%4x", static_cast<unsigned>(kind));
        return;
    }
    RangeMonEntry& e = Adc_RangeMon[index];
    e.upper = upper;
    e.lower = lower;
    e.kind = kind;
    e.channel = channel;
}

void adc_rangemon_enable() {
    adc_rangemon_active.store(1);
}

void adc_rangemon_disable() {
    adc_rangemon_active.store(0);
}

// An error is set again on every pass while the value is outside, but cleared only when a bit
// remembers that this monitor had set it. An input that stays in range therefore leaves a
// diagnosis result on the same path alone.
void adc_rangemon_100ms() {
    if (adc_rangemon_active.load() != 1) {
        return;
    }
    for (const RangeMonEntry& e : Adc_RangeMon) {
        float value;
        uint32_t path;
        RangeBits* bits;
        switch (e.kind) {
            case ADC_KIND_ANALOG:
                value = adc_get_adc_unfil_newest(e.channel);
                // Each input kind has its own block of 64 paths: channel 3 reports on 4 as analog,
                // 68 as differential and 132 as LVDT.
                path = e.channel + 1u;
                bits = &rangemon_adc_error_;
                break;
            case ADC_KIND_DIFF:
                value = adc_get_diff_unfil_newest(e.channel);
                path = e.channel + 65u;
                bits = &rangemon_diff_error_;
                break;
            case ADC_KIND_LVDT:
                value = adc_get_lvdt_unfil_newest(e.channel);
                path = e.channel + 129u;
                bits = &rangemon_lvdt_error_;
                break;
            default:
                continue;
        }
        // Converting NaN or infinity to an integer is undefined, so such a value counts as 0. The
        // fraction is cut off: 4900.9 is compared as 4900.
        const int32_t v = std::isfinite(value) ? static_cast<int32_t>(value) : 0;
        // Channels beyond the 8 bits of the flags are monitored without remembering them.
        const uint8_t bit = e.channel < 8 ? static_cast<uint8_t>(1u << e.channel) : 0;
        // The limits themselves are in range. With a lower limit of 200, a value of 200.0 passes
        // and 199.9, cut to 199, is reported as below.
        if (v < e.lower) {
            bits->low |= bit;
            bits->high &= static_cast<uint8_t>(~bit);
            error_mgr_set(path, ADC_ERR_BELOW, 0);
        } else if (v > e.upper) {
            bits->low &= static_cast<uint8_t>(~bit);
            bits->high |= bit;
            error_mgr_set(path, ADC_ERR_ABOVE, 0);
        } else if (((bits->low | bits->high) & bit) != 0) {
            bits->low &= static_cast<uint8_t>(~bit);
            bits->high &= static_cast<uint8_t>(~bit);
            error_mgr_clear(path);
        }
    }
}

void adc_diagnostic_ini(uint16_t index, uint16_t kind, uint16_t channel, uint32_t pullup_word) {
    if (index >= ADC_RANGEMON_ENTRIES) {
        return;
    }
    cal_adc_diagnostic_state() = 0;
    if (kind != ADC_KIND_ANALOG && kind != ADC_KIND_DIFF && kind != ADC_KIND_LVDT &&
        kind != ADC_KIND_HSL) {
        syslogx(LOG_ERR_P, "adc_diagnostic_ini: unsupported type 0x%04x",
                static_cast<unsigned>(kind));
        return;
    }
    Adc_diagnostic[index] = DiagEntry{kind, channel, pullup_word};
}

void adc_diagnostic_wait4PullUp(uint32_t ticks) {
    taskDelay(static_cast<int>(ticks));
}

// Only the change from 0 to 1 starts a diagnosis; a switch left at 1 does not start another. The
// old value is updated even when the spawn fails, so a new try needs the switch to go back to 0
// first.
void adc_diagnostic_100ms() {
    const uint8_t now = calact_ADC_DIAGNOSTIC();
    if (now == 1 && previousSwitch == 0) {
        syslogx(LOG_INFO_152_P, "adc_diagnostic: start diagnostic investigations");
        if (taskSpawn("r_adcDiagTask", 140, VX_FP_TASK, 10000, adc_diagnostic_task) == nullptr) {
            syslogx(LOG_ERR_152_P, "adc_diagnostic: start of adcDiagTask task failed!");
        }
    }
    previousSwitch = now;
}

void adc_diagnostic_task() {
    if (task_run.exchange(1) != 0) {
        return;
    }
    struct timespec start {};
    // The monotonic clock keeps the reported duration right when the wall clock is set meanwhile.
    rtosClockGettime(CLOCK_MONOTONIC, &start);
    cal_adc_diagnostic_state() = 1;
    adc_setHold(1);
    for (const DiagEntry& e : Adc_diagnostic) {
        if (e.kind != ADC_KIND_ANALOG) {
            continue;
        }
        // Unpacks what adc_pullupWord packed: bit 31 is the normal state, bits 23 to 30 the input,
        // bits 15 to 22 the group. Normally on, input 2, group 0 is 0x81000000; shifted by 23 that
        // is 0x102, and the mask removes the state bit to leave 2.
        const bool normallyOn = (e.pullup >> 31) != 0;
        const uint8_t input = static_cast<uint8_t>((e.pullup >> 23) & 0xFFu);
        const uint8_t group = static_cast<uint8_t>((e.pullup >> 15) & 0xFFu);
        // The first mean is taken in the normal state, the second after flipping the pull-up and
        // waiting about 100 ms for the line to settle. One input thus takes about 300 ms.
        const float a = meanOf10(e.channel);
        adc_pullup_set(group, input, normallyOn ? 0 : 1);
        adc_diagnostic_wait4PullUp(ticksAtLeastOne(sysClkRateGet() / 10));
        const float b = meanOf10(e.channel);
        const float on = normallyOn ? a : b;   // measured with the pull-up on
        const float off = normallyOn ? b : a;  // and with it off
        const uint32_t path = e.channel + 1u;
        // A line low despite the pull-up is shorted to ground, one high without it is shorted to
        // battery, and one that follows the pull-up both ways is open. 5000 mV on and 0 mV off
        // gives open line; 2500 and 1200 match nothing and clear the path.
        if (inLow(on)) {
            error_mgr_set(path, ADC_ERR_SHORT_GND, 0);
        } else if (inHigh(off)) {
            error_mgr_set(path, ADC_ERR_SHORT_BAT, 0);
        } else if (inHigh(on) && inLow(off)) {
            error_mgr_set(path, ADC_ERR_OPEN_LINE, 0);
        } else {
            error_mgr_clear(path);
        }
    }
    // Every pull-up goes back to its normal state, also when no computed channels set up their
    // inputs again.
    for (const DiagEntry& e : Adc_diagnostic) {
        // The measuring loop leaves each analog input's pull-up flipped, so this second pass over
        // the table is what puts it back.
        if (e.kind == ADC_KIND_ANALOG) {
            adc_pullup_set(static_cast<uint8_t>((e.pullup >> 15) & 0xFFu),
                           static_cast<uint8_t>((e.pullup >> 23) & 0xFFu),
                           (e.pullup >> 31) != 0 ? 1 : 0);
        }
    }
    if (awm_hooks().awm_man_hwt_ini != nullptr) {
        awm_hooks().awm_man_hwt_ini();
    }
    adc_setHold(0);
    cal_adc_diagnostic_state() = 0;
    struct timespec end {};
    rtosClockGettime(CLOCK_MONOTONIC, &end);
    // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s is 2000
    // - 800 = 1200 ms.
    const int64_t ms = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000 +
                       (end.tv_nsec - start.tv_nsec) / 1000000;
    syslogx(LOG_INFO_152_P, "adc_diagnostic: end diagnostic investigations after %d ms",
            static_cast<int>(ms));
    // Released last, so that no new diagnosis can begin while this one still holds the inputs or
    // moves the pull-ups.
    task_run.store(0);
}

namespace {

// Base 0 takes decimal, hex and octal: "0x10" is 16 and "010" is 8. Empty text, trailing
// characters and values outside min to max give false and leave the output untouched.
bool hookNumber(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// "adc_rangemon_test <index> <channel> <upper mV> <lower mV>": registers an analog input and
// switches monitoring on, as the computed channels' set-up does.
int testRangemon(int argc, char** argv) {
    long index = 0, channel = 0, upper = 0, lower = 0;
    // The count includes the command name. The 0xFFFF bounds keep the later casts to 16 bits from
    // changing a number.
    if (argc != 5 || !hookNumber(argv[1], 0, 0xFFFF, &index) ||
        !hookNumber(argv[2], 0, 0xFFFF, &channel) ||
        !hookNumber(argv[3], INT32_MIN, INT32_MAX, &upper) ||
        !hookNumber(argv[4], INT32_MIN, INT32_MAX, &lower)) {
        rtp_printf("usage: adc_rangemon_test <index> <channel> <upper mV> <lower mV>\n");
        return -1;
    }
    adc_rangemon_ini(static_cast<uint16_t>(index), ADC_KIND_ANALOG, static_cast<uint16_t>(channel),
                     static_cast<int32_t>(upper), static_cast<int32_t>(lower));
    adc_rangemon_enable();
    return 0;
}

// "adc_diagnostic_test <index> <channel> <pull-up normally on 0/1>" registers an analog input;
// "adc_diagnostic_test on|off" sets the calibration switch ADC_DIAGNOSTIC.
int testDiagnostic(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "on") == 0 || std::strcmp(argv[1], "off") == 0)) {
        calact_ADC_DIAGNOSTIC() = std::strcmp(argv[1], "on") == 0 ? 1 : 0;
        return 0;
    }
    long index = 0, channel = 0, on = 0;
    if (argc != 4 || !hookNumber(argv[1], 0, 0xFFFF, &index) ||
        !hookNumber(argv[2], 0, 4, &channel) || !hookNumber(argv[3], 0, 1, &on)) {
        rtp_printf("usage: adc_diagnostic_test <index> <channel> <pull-up on 0/1> | on | off\n");
        return -1;
    }
    // The channel number also serves as the pull-up input, in group 0.
    adc_diagnostic_ini(static_cast<uint16_t>(index), ADC_KIND_ANALOG,
                       static_cast<uint16_t>(channel),
                       adc_pullupWord(on != 0, static_cast<uint8_t>(channel), 0));
    return 0;
}

}  // namespace

void adc_supervision_testHooks() {
    const char* hooks = std::getenv("UNIT_TEST_HOOKS");
    if (hooks != nullptr && std::strcmp(hooks, "1") == 0) {
        vqs_shellAddCommand("adc_rangemon_test", testRangemon);
        vqs_shellAddCommand("adc_diagnostic_test", testDiagnostic);
    }
}

// Errors already reported stay in the error memory; only this module's own state is reset.
void adc_rangemon_resetForTest() {
    for (RangeMonEntry& e : Adc_RangeMon) {
        e = RangeMonEntry{};
    }
    for (DiagEntry& e : Adc_diagnostic) {
        e = DiagEntry{};
    }
    rangemon_adc_error_ = rangemon_diff_error_ = rangemon_lvdt_error_ = RangeBits{};
    adc_rangemon_active.store(0);
    task_run.store(0);
    previousSwitch = 0;
}
