// Supervision of the analog inputs: range monitoring every 100 ms against registered limits, and
// the pull-up diagnosis (short to ground, short to battery, open line) started on demand by the
// calibration switch ADC_DIAGNOSTIC. Both report into the error memory.
#pragma once

#include <cstdint>

inline constexpr uint16_t ADC_RANGEMON_ENTRIES = 9;
inline constexpr uint16_t ADC_KIND_ANALOG = 0x100, ADC_KIND_DIFF = 0x500, ADC_KIND_LVDT = 0x600;
inline constexpr uint16_t ADC_KIND_QS = 0x800, ADC_KIND_HSL = 0xA00;

// Error types of the error memory.
inline constexpr uint32_t ADC_ERR_SHORT_BAT = 5, ADC_ERR_SHORT_GND = 6, ADC_ERR_OPEN_LINE = 7;
inline constexpr uint32_t ADC_ERR_BELOW = 10, ADC_ERR_ABOVE = 11;

// Pull-up word of a diagnosis entry.
inline constexpr uint32_t adc_pullupWord(bool normallyOn, uint8_t input, uint8_t group) {
    return (normallyOn ? 1u << 31 : 0u) | (static_cast<uint32_t>(input) << 23) |
           (static_cast<uint32_t>(group) << 15);
}

void adc_rangemon_ini(uint16_t index, uint16_t kind, uint16_t channel, int32_t upper,
                      int32_t lower);
void adc_rangemon_enable();
void adc_rangemon_disable();
void adc_rangemon_100ms();

void adc_diagnostic_ini(uint16_t index, uint16_t kind, uint16_t channel, uint32_t pullup_word);
void adc_diagnostic_wait4PullUp(uint32_t ticks);
void adc_diagnostic_100ms();
void adc_diagnostic_task();

// Test hooks of system tests (env UNIT_TEST_HOOKS=1): the shell commands "adc_rangemon_test"
// and "adc_diagnostic_test" register inputs as the computed channels would and set the
// diagnosis switch.
void adc_supervision_testHooks();
