// LED array and status LED.
#include "inputs/led.h"
#include "inputs/led_test_seams.h"

#include <atomic>
#include <cmath>

#include "frame/cal_layout.h"
#include "frame/fpga_ipcore.h"
#include "frame/syslogx.h"
#include "platform/fpga/fpga.h"

namespace {

constexpr uintptr_t pt_ledArray = FPGA_SLED_BASE;
constexpr uint32_t ROWS = SLED_ROWS, LEDS = SLED_LEDS, COLOURS = SLED_COLOURS, POSITIONS = 11;
// Order of instance 1's LEDs by zero-based position: 0 goes to 8, 3 to 5, 4 to 3 and 7 to 0; the
// table never yields 4.
constexpr uint8_t lut[8] = {8, 7, 6, 5, 3, 2, 1, 0};

std::atomic<uint32_t> meas_led_status{0};
// Plain variables, unlike the atomics beside them, because led_display alone uses them. shownOnce
// lets the first call through even when the status word is 0.
uint32_t lastShown = 0;
bool shownOnce = false;
std::atomic<uint8_t> meas_led_direct_control{0};
LedPeers g_peers;

uintptr_t intensityReg(uint32_t row, uint32_t led, uint32_t colour) {
    return pt_ledArray + sledIntensityReg(row, led, colour);
}
uintptr_t settingReg(uint32_t row, uint32_t led, uint32_t colour) {
    return pt_ledArray + sledSettingReg(row, led, colour);
}

// Keeps the bits outside mask and cuts value to it. The read and the write are separate accesses,
// so two callers must not change one register at the same time.
void writeField(uintptr_t address, uint32_t mask, uint32_t value) {
    fpgaWrite32(address, (fpgaRead32(address) & ~mask) | (value & mask));
}

float clamp255(float v) {
    // This test has to come first: both comparisons below are false for NaN and would pass it on.
    if (!(v == v)) {
        return 0.0f;  // NaN names no intensity
    }
    return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
}

void blink(uint32_t code) {
    if (g_peers.applComm_setBlink != nullptr) {
        g_peers.applComm_setBlink(0, code);
    }
}

}  // namespace

uint32_t ledArray_init() {
    // Nothing is written until identification and version match; a wrong module is logged and left
    // as it was.
    if (fpga_IPCoreCompatibilityCheck(fpgaRead32(pt_ledArray + SLED_REG_ID), SLED_ID,
                                      fpgaRead32(pt_ledArray + SLED_REG_VERSION),
                                      SLED_ACCEPTED_VERSION) != 1) {
        syslogx(LOG_ERR_P, "ledArray_init: Wrong ledArray module");
        return 0;
    }
    for (uint32_t led = 0; led < LEDS; ++led) {
        for (uint32_t row = 0; row < ROWS; ++row) {
            for (uint32_t c = 0; c < COLOURS; ++c) {
                writeField(intensityReg(row, led, c), SLED_INTENSITY_MASK, 0);
                writeField(settingReg(row, led, c), 0x3Fu, 23);
            }
        }
    }
    // Set last, when each LED already has zero intensity and its setting.
    writeField(pt_ledArray + SLED_REG_CONTROL, 1u, 1u);
    return 1;
}

uint8_t ledArray_lut(uint32_t instance, uint8_t position) {
    // Other instances and positions from 8 up pass unchanged, which leaves the range check to
    // ledArray_getLedPos.
    return instance == 1 && position < sizeof lut ? lut[position] : position;
}

uintptr_t ledArray_getLedPos(uint32_t instance, uint8_t position) {
    uint32_t firstRow;
    switch (instance) {
        case 1:
            firstRow = 0;
            break;
        case 2:
            firstRow = 2;
            break;
        case 3:
            firstRow = 3;
            break;
        default:
            syslogx(LOG_ERR_P,
                    "ledArray_getLedPos: could not find led instance position, pos %d, num %d",
                    static_cast<int>(instance), static_cast<int>(position));
            return 0;
    }
    if (position >= POSITIONS) {
        syslogx(LOG_ERR_P, "ledArray_getLedPos: could not find led position, pos %d, num %d",
                static_cast<int>(instance), static_cast<int>(position));
        return 0;
    }
    // Positions run on from row to row: position LEDS is the first LED of the row after firstRow.
    return intensityReg(position / LEDS + firstRow, position % LEDS, 0);
}

void ledArray_setViaMode(uintptr_t intensityRegister, float value) {
    // Sixteen steps per unit, rounded to nearest: 100.3 gives 1605.3 and so 1605, and 255 gives
    // 4080. The 4095 limit matters only for direct callers, as ledArray_set clamps to 0..255 and
    // removes NaN beforehand.
    const double scaled = static_cast<double>(value) * 16.0 + 0.5;
    uint32_t i = scaled <= 0.0 ? 0u : static_cast<uint32_t>(scaled);
    if (i >= 4095) {
        i = 4095;
    }
    writeField(intensityRegister, SLED_INTENSITY_MASK, i);
}

void ledArray_set(uint32_t instance, uint8_t position, float a, float b, float c) {
    a = clamp255(a);
    b = clamp255(b);
    c = clamp255(c);
    // Positions count from 1 here. Position 0 wraps to 255, passes the table unchanged and is
    // refused by ledArray_getLedPos.
    const uint8_t n = ledArray_lut(instance, static_cast<uint8_t>(position - 1));
    const uintptr_t reg = ledArray_getLedPos(instance, n);
    if (reg == 0) {
        return;
    }
    ledArray_setViaMode(reg, a);
    ledArray_setViaMode(reg + 4, b);
    ledArray_setViaMode(reg + 8, c);
}

void ledArray_set_single(uint32_t instance, uint8_t position, float a, float b, float c) {
    ledArray_set(instance, static_cast<uint8_t>(position + 1), a, b, c);
}

void led_setPeers(const LedPeers& peers) {
    g_peers = peers;
}

const LedPeers& led_peers() {
    return g_peers;
}

void led_init() {
    // Replaces the whole word, so status bits set before this call are lost.
    meas_led_status.store(MEAS_LED_STATUS_START);
}

void meas_led_set_status(uint32_t mask) {
    meas_led_status.fetch_or(mask);
}

void meas_led_clr_status(uint32_t mask) {
    meas_led_status.fetch_and(~mask);
}

uint32_t stateCtrl_getState() {
    return meas_led_status.load();
}

uint8_t stateCtrl_getStateBit(const uint32_t* word, uint32_t mask) {
    return word != nullptr && (*word & mask) != 0 ? 1 : 0;
}

void led_display() {
    // lastShown is left alone here, so a status that differs from it after direct control is shown
    // by the next call.
    if (meas_led_direct_control.load() != 0) {
        return;
    }
    // One load serves the comparison, both calibration bytes and the code, so they agree even if a
    // task changes the word meanwhile.
    const uint32_t w = meas_led_status.load();
    if (shownOnce && w == lastShown) {
        return;
    }
    shownOnce = true;
    lastShown = w;
    // Bits 16 to 23 are published as they are and inverted: the start value 0x00B80000 gives 0xB8
    // and 0x47.
    const uint8_t ok = static_cast<uint8_t>((w >> 16) & 0xFFu);
    cal_statectrl_ok() = ok;
    cal_statectrl_err() = static_cast<uint8_t>(~ok);
    const auto has = [w](unsigned b) { return ((w >> b) & 1u) != 0; };
    // Bit 24 outranks bit 15; with neither set, no code is sent and the previous request stands.
    // The start value has both clear; adding bit 15 alone gives code 6, because bit 22 is clear.
    if (has(24)) {
        blink(has(26) ? 3 : (has(25) ? 1 : 2));
    } else if (has(15)) {
        if (!has(22)) {
            blink(6);
        } else if (has(17) && has(18)) {
            blink(has(16) ? 7 : 8);
        } else {
            blink(has(16) ? 4 : 5);
        }
    }
}

void led_display_direct(uint8_t mode, uint8_t a, uint8_t b, uint8_t c) {
    // Only leaving mode 1 sends code 0. A mode other than 0 and 1 holds off led_display without
    // sending a code.
    if (mode == 0 && meas_led_direct_control.load() == 1) {
        blink(0);
    }
    meas_led_direct_control.store(mode);
    if (mode == 1) {
        // First match wins: a with b gives 6, a alone 3, b without a 9; c counts only when a and b
        // are both 0.
        blink(a != 0 && b != 0 ? 6 : (a != 0 ? 3 : (b != 0 ? 9 : (c != 0 ? 12 : 0))));
    }
}
