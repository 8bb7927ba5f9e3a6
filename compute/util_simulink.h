// Model block library: one step of a timing, filter or diagnosis block per call for model-code
// partitions. The caller owns every state cell; nothing is kept, allocated or locked here. The
// names have C linkage: partitions loaded separately find them by name.
#pragma once

#include <cstdint>

// Apart from util_simulink_limit, which returns a value, the functions return nothing: results and
// running state go back through pointers, so a caller passes a block the same state cells at each
// step and has no status to test. The turnOn and turnOff families come in three kinds, taking a
// period, a start cell or a counter, and their Vect forms take arrays with widths. C names carry
// no parameter types, so a changed signature still links and the arguments are then misread; a
// partition and this library must be built from the same declarations.
inline constexpr uint32_t UTIL_SIMULINK_EXPIRED = 0xFFFFFFFFu;

extern "C" {
// Delay limit in ms of a delay in seconds (non-negative).
uint32_t util_simulink_limit(float delay);

void util_simulink_turnOn(uint8_t input, uint32_t period, float delay, uint32_t* timer,
                          uint8_t* output);
void util_simulink_turnOff(uint8_t input, uint32_t period, float delay, uint32_t* timer,
                           uint8_t* output);
void util_simulink_turnOnAsync(uint8_t input, float delay, uint32_t* start, uint8_t* output);
void util_simulink_turnOffAsync(uint8_t input, float delay, uint32_t* start, uint8_t* output);
void util_simulink_turnOnN(uint8_t input, uint32_t n, uint32_t* counter, uint8_t* output);
void util_simulink_turnOffN(uint8_t input, uint32_t n, uint32_t* counter, uint8_t* output);
// Both widths are uint8_t, so one call covers at most 255 elements; delays has a count of its own,
// delayWidth, separate from width.
void util_simulink_turnOnVect(const uint8_t* inputs, uint32_t period, const float* delays,
                              uint32_t* timers, uint8_t* outputs, uint8_t delayWidth,
                              uint8_t width);
void util_simulink_turnOffVect(const uint8_t* inputs, uint32_t period, const float* delays,
                               uint32_t* timers, uint8_t* outputs, uint8_t delayWidth,
                               uint8_t width);
void util_simulink_turnOnAsyncVect(const uint8_t* inputs, const float* delays, uint32_t* starts,
                                   uint8_t* outputs, uint8_t delayWidth, uint8_t width);
void util_simulink_turnOffAsyncVect(const uint8_t* inputs, const float* delays, uint32_t* starts,
                                    uint8_t* outputs, uint8_t delayWidth, uint8_t width);
void util_simulink_turnOnNVect(const uint8_t* inputs, const uint32_t* limits, uint32_t* counters,
                               uint8_t* outputs, uint8_t limitWidth, uint8_t width);
void util_simulink_turnOffNVect(const uint8_t* inputs, const uint32_t* limits, uint32_t* counters,
                                uint8_t* outputs, uint8_t limitWidth, uint8_t width);
void util_simulink_cmp_debounce(float dt, uint8_t run, float debounce, int32_t target,
                                int32_t input, float* timer, int32_t* state, int32_t* output);
void util_simulink_lowpass_t(uint8_t* first, uint8_t reset, uint8_t enable, float T, float dt,
                             float resetValue, float initValue, float input, float* output);
// state is double while output is float, so an element needs eight bytes in one and four in the
// other, and one buffer cannot serve for both. first is not const: it is a cell the caller keeps
// between steps, not a plain input.
void util_simulink_integratorK(uint8_t* first, const uint8_t* reset, uint8_t resetScalar,
                               const uint8_t* enable, uint8_t enableScalar, const float* resetValue,
                               uint8_t resetValueScalar, const float* input, uint8_t width,
                               const float* gain, uint8_t gainScalar, float dt, const float* lower,
                               uint8_t lowerScalar, const float* upper, uint8_t upperScalar,
                               float initValue, float* output, double* state);
void util_simulink_sensordiagZE4(uint8_t run, uint8_t enable, float value, float upper, float lower,
                                 uint32_t codeAbove, uint32_t codeBelow, float dt, float debounce,
                                 float* timer, uint32_t* prevError, uint32_t* error,
                                 uint8_t* outOfRange, uint8_t* valid);
}
