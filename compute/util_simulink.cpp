// Model block library.
#include "compute/util_simulink.h"

#include "frame/time_base.h"

namespace {

// Compares before adding so that the sum cannot wrap. With a period of 10, a timer at EXPIRED - 11
// moves to EXPIRED - 1, and one at EXPIRED - 10 stops at EXPIRED.
void advance(uint32_t* timer, uint32_t period) {
    *timer = *timer < UTIL_SIMULINK_EXPIRED - period ? *timer + period : UTIL_SIMULINK_EXPIRED;
}

// Element i's parameter: its own when the parameter vector is as wide as the data, else the
// first.
template <typename T>
T param(const T* p, uint8_t paramWidth, uint8_t width, int i) {
    // A width that matches neither case falls back to the first element: 3 delays for 4 inputs
    // give all four inputs p[0].
    return (paramWidth > 1 && paramWidth == width) ? p[i] : p[0];
}

// Only a flag of exactly 1 means a single shared value; with any other flag the array must hold an
// element for every i.
template <typename T>
T pick(const T* p, uint8_t scalar, int i) {
    return scalar == 1 ? p[0] : p[i];
}

// On-delay measured by the clock, not by counting calls. *start is 0 while idle and otherwise the
// time the input came on. With a delay of 0.5 and the input first seen at 1000, the output turns
// on in the first call at 1500 or later.
void asyncOn(uint8_t input, float delay, uint32_t* start, uint8_t* output, uint32_t now) {
    if (input == 0) {
        *start = 0;
        *output = 0;
        return;
    }
    // Once on, the output holds until the input goes to 0, even if the delay is changed meanwhile.
    if (*output == 1 && *start != 0) {
        return;
    }
    if (*start == UTIL_SIMULINK_EXPIRED) {
        *output = 1;
        return;
    }
    if (*start == 0) {
        *start = now;
    }
    // The unsigned difference stays right when the clock wraps: a start of 4294967290 and a now of
    // 4 give 10 ms. Negative delays are caught first because util_simulink_limit cannot convert
    // them.
    const uint32_t limit = delay < 0.0f ? 0 : util_simulink_limit(delay);
    *output = (now - *start) >= limit ? 1 : 0;
}

// Mirror of asyncOn: the output follows an input of 1 at once and drops only after the delay. It
// drops in the call where the elapsed time reaches the limit, so a delay of 0 drops it
// immediately.
void asyncOff(uint8_t input, float delay, uint32_t* start, uint8_t* output, uint32_t now) {
    if (input == 1) {
        *start = 0;
        *output = 1;
        return;
    }
    if (*output == 0 && *start != 0) {
        return;
    }
    if (*start == UTIL_SIMULINK_EXPIRED) {
        *output = 0;
        return;
    }
    if (*start == 0) {
        *start = now;
    }
    const uint32_t limit = delay < 0.0f ? 0 : util_simulink_limit(delay);
    *output = (now - *start) < limit ? 1 : 0;
}

// The bounds are compared as doubles, so the integrator's state keeps its full precision while it
// lies within them.
double clamp(double v, float lower, float upper) {
    if (v > static_cast<double>(upper)) {
        return upper;
    }
    if (v < static_cast<double>(lower)) {
        return lower;
    }
    return v;
}

// Both limits belong to the valid range: a value equal to upper or lower gives 0.
uint32_t rangeCode(float value, float upper, float lower, uint32_t above, uint32_t below) {
    if (value > upper) {
        return above;
    }
    if (value < lower) {
        return below;
    }
    return 0;
}

}  // namespace

extern "C" {

// Turns seconds into whole milliseconds, dropping the fraction: 0.5 gives 500. The delay must not
// be negative, since converting such a float to unsigned is undefined; the callers here test for
// that first.
uint32_t util_simulink_limit(float delay) {
    const float ms = delay * 1000.0f;
    // 2^32 itself does not fit a u32 either, and a delay that is no number must not run out at
    // once: both take the longest limit.
    if (!(ms < 4294967296.0f)) {
        return UTIL_SIMULINK_EXPIRED;
    }
    return static_cast<uint32_t>(ms);
}

// On-delay that counts time by adding period, in milliseconds, on each call, so it must be called
// at that rate. With a period of 100 and a delay of 0.5, five calls give 0 while the timer climbs
// to 500, and the sixth turns the output on.
void util_simulink_turnOn(uint8_t input, uint32_t period, float delay, uint32_t* timer,
                          uint8_t* output) {
    if (input == 0) {
        *timer = 0;
        *output = 0;
        return;
    }
    if (*output == 1 && *timer != 0) {
        return;
    }
    // Parking the timer at EXPIRED makes it non-zero, which the hold test above needs: with a
    // delay of 0 the timer would otherwise still be 0 here.
    if (delay < 0.0f || *timer >= util_simulink_limit(delay)) {
        *output = 1;
        *timer = UTIL_SIMULINK_EXPIRED;
        return;
    }
    *output = 0;
    // Advancing after the test means the first call with the input on counts as time 0.
    advance(timer, period);
}

void util_simulink_turnOff(uint8_t input, uint32_t period, float delay, uint32_t* timer,
                           uint8_t* output) {
    if (input == 1) {
        *timer = 0;
        *output = 1;
        return;
    }
    // Off is held only with a non-zero timer. From all-zero state and an input of 0, the output
    // therefore goes to 1 first and drops after the delay.
    if (*output == 0 && *timer != 0) {
        return;
    }
    if (delay < 0.0f || *timer >= util_simulink_limit(delay)) {
        *output = 0;
        *timer = UTIL_SIMULINK_EXPIRED;
        return;
    }
    *output = 1;
    advance(timer, period);
}

void util_simulink_turnOnAsync(uint8_t input, float delay, uint32_t* start, uint8_t* output) {
    asyncOn(input, delay, start, output, time_get_time_ms());
}

void util_simulink_turnOffAsync(uint8_t input, float delay, uint32_t* start, uint8_t* output) {
    asyncOff(input, delay, start, output, time_get_time_ms());
}

// Delays by calls instead of time: with n = 3 the output stays 0 for three calls and turns on in
// the fourth, and with n = 0 it turns on in the first. The parked counter keeps it on if n is
// raised later.
void util_simulink_turnOnN(uint8_t input, uint32_t n, uint32_t* counter, uint8_t* output) {
    if (input == 0) {
        *counter = 0;
        *output = 0;
    } else if (*counter >= n) {
        *output = 1;
        *counter = UTIL_SIMULINK_EXPIRED;
    } else {
        *output = 0;
        ++*counter;
    }
}

// With n = 3 the output stays 1 for three calls after the input goes to 0 and drops in the fourth.
void util_simulink_turnOffN(uint8_t input, uint32_t n, uint32_t* counter, uint8_t* output) {
    if (input != 0) {
        *counter = 0;
        *output = 1;
    } else if (*counter < n) {
        *output = 1;
        ++*counter;
    } else {
        *output = 0;
        *counter = UTIL_SIMULINK_EXPIRED;
    }
}

// Each element has its own timer and output, which the caller must keep between calls; the delays
// may be one shared value or one per element.
void util_simulink_turnOnVect(const uint8_t* inputs, uint32_t period, const float* delays,
                              uint32_t* timers, uint8_t* outputs, uint8_t delayWidth,
                              uint8_t width) {
    for (int i = 0; i < width; ++i) {
        util_simulink_turnOn(inputs[i], period, param(delays, delayWidth, width, i), &timers[i],
                             &outputs[i]);
    }
}

void util_simulink_turnOffVect(const uint8_t* inputs, uint32_t period, const float* delays,
                               uint32_t* timers, uint8_t* outputs, uint8_t delayWidth,
                               uint8_t width) {
    for (int i = 0; i < width; ++i) {
        util_simulink_turnOff(inputs[i], period, param(delays, delayWidth, width, i), &timers[i],
                              &outputs[i]);
    }
}

void util_simulink_turnOnAsyncVect(const uint8_t* inputs, const float* delays, uint32_t* starts,
                                   uint8_t* outputs, uint8_t delayWidth, uint8_t width) {
    // Read once, so that all elements are judged against the same time.
    const uint32_t now = time_get_time_ms();
    for (int i = 0; i < width; ++i) {
        asyncOn(inputs[i], param(delays, delayWidth, width, i), &starts[i], &outputs[i], now);
    }
}

void util_simulink_turnOffAsyncVect(const uint8_t* inputs, const float* delays, uint32_t* starts,
                                    uint8_t* outputs, uint8_t delayWidth, uint8_t width) {
    const uint32_t now = time_get_time_ms();
    for (int i = 0; i < width; ++i) {
        asyncOff(inputs[i], param(delays, delayWidth, width, i), &starts[i], &outputs[i], now);
    }
}

void util_simulink_turnOnNVect(const uint8_t* inputs, const uint32_t* limits, uint32_t* counters,
                               uint8_t* outputs, uint8_t limitWidth, uint8_t width) {
    for (int i = 0; i < width; ++i) {
        util_simulink_turnOnN(inputs[i], param(limits, limitWidth, width, i), &counters[i],
                              &outputs[i]);
    }
}

void util_simulink_turnOffNVect(const uint8_t* inputs, const uint32_t* limits, uint32_t* counters,
                                uint8_t* outputs, uint8_t limitWidth, uint8_t width) {
    for (int i = 0; i < width; ++i) {
        util_simulink_turnOffN(inputs[i], param(limits, limitWidth, width, i), &counters[i],
                               &outputs[i]);
    }
}

// Delays both entering and leaving the target value; changes between other values pass at once.
// With dt = 1 and debounce = 2, full is 3: an input that moves to the target is held back for
// three calls and shows in the fourth, and leaving it again takes just as long.
void util_simulink_cmp_debounce(float dt, uint8_t run, float debounce, int32_t target,
                                int32_t input, float* timer, int32_t* state, int32_t* output) {
    const float full = debounce + dt;
    // While stopped, the input is ignored and the timer is set to match the state, so a change
    // after the restart has to wait the whole time again.
    if (run == 0) {
        *timer = *state == target ? full : 0.0f;
        *output = *state;
        return;
    }
    // In the target state a single matching input refills the timer, so only an unbroken run of
    // other values counts down far enough to leave.
    if (input == target) {
        if (*timer >= full || *state == target) {
            *timer = full;
            *output = target;
        } else {
            *timer = *timer + dt;
            *output = *state;
        }
    } else if (*timer > 0.0f && *state == target) {
        *timer = *timer - dt;
        *output = *state;
    } else {
        *timer = 0.0f;
        *output = input;
    }
    *state = *output;
}

// Reset wins over the first call, and the first call over enable. A reset also clears *first, so
// initValue is then not used any more. Unless enable is exactly 1, the output is held.
void util_simulink_lowpass_t(uint8_t* first, uint8_t reset, uint8_t enable, float T, float dt,
                             float resetValue, float initValue, float input, float* output) {
    if (reset != 0) {
        *output = resetValue;
        *first = 0;
        return;
    }
    if (*first != 0) {
        *output = initValue;
        *first = 0;
        return;
    }
    // Passing the input through when T is not above dt avoids a division by zero and overshoot.
    // With T = 1, dt = 0.25, an output of 0 and an input of 8, the output goes to 2 and then to
    // 3.5.
    if (enable == 1) {
        *output = T > dt ? *output + (input - *output) * dt / T : input;
    }
}

// Integrates each element in a double and gives out a float copy, so that small steps are not lost
// against a large sum. An element that is neither reset, new nor enabled keeps its state and
// output.
void util_simulink_integratorK(uint8_t* first, const uint8_t* reset, uint8_t resetScalar,
                               const uint8_t* enable, uint8_t enableScalar, const float* resetValue,
                               uint8_t resetValueScalar, const float* input, uint8_t width,
                               const float* gain, uint8_t gainScalar, float dt, const float* lower,
                               uint8_t lowerScalar, const float* upper, uint8_t upperScalar,
                               float initValue, float* output, double* state) {
    for (int i = 0; i < width; ++i) {
        const float lo = pick(lower, lowerScalar, i);
        const float hi = pick(upper, upperScalar, i);
        if (pick(reset, resetScalar, i) != 0) {
            state[i] = clamp(pick(resetValue, resetValueScalar, i), lo, hi);
            output[i] = static_cast<float>(state[i]);
        } else if (first[i] != 0) {
            // Taken without clamping, even when the element is disabled; the limits first apply at
            // the next enabled step or reset.
            state[i] = initValue;
            output[i] = static_cast<float>(state[i]);
        } else if (pick(enable, enableScalar, i) != 0) {
            const float step = input[i] * dt * pick(gain, gainScalar, i);
            // Clamping the state itself keeps it from running past a limit, so it moves away as
            // soon as the input changes sign. From 9 with a step of 3 and an upper limit of 10 it
            // stops at 10.
            state[i] = clamp(state[i] + static_cast<double>(step), lo, hi);
            output[i] = static_cast<float>(state[i]);
        }
        // Cleared on every path, so a reset in the first call uses up the initial value.
        first[i] = 0;
    }
}

// Debounces a range error both ways with one timer: it runs down to 0 before an error is set and
// up to debounce before it is cleared. With dt = 1, debounce = 2 and the timer at 2, two calls out
// of range still report 0 and the third reports the code; clearing it takes three calls in range.
void util_simulink_sensordiagZE4(uint8_t run, uint8_t enable, float value, float upper, float lower,
                                 uint32_t codeAbove, uint32_t codeBelow, float dt, float debounce,
                                 float* timer, uint32_t* prevError, uint32_t* error,
                                 uint8_t* outOfRange, uint8_t* valid) {
    if (run == 0) {
        *timer = *prevError == 0 ? debounce : 0.0f;
        if (enable == 0) {
            *error = 0;
            *prevError = 0;
            *outOfRange = 0;
            *valid = 0;
            return;
        }
        *error = *prevError;
    } else {
        // With an error already stored, another value out of range sets the timer back to 0 and
        // takes the new code at once, so recovery starts over.
        const uint32_t code = rangeCode(value, upper, lower, codeAbove, codeBelow);
        if (code == 0) {
            if (*timer < debounce && *prevError != 0) {
                *timer = *timer + dt;
                *error = *prevError;
            } else {
                *timer = debounce;
                *error = 0;
            }
        } else if (*timer > 0.0f && *prevError == 0) {
            *timer = *timer - dt;
            *error = *prevError;
        } else {
            *timer = 0.0f;
            *error = code;
        }
        *prevError = *error;
    }
    // Disabling while running only forces the two flags to 0; the error is still tracked and
    // reported. When enabled, *outOfRange follows the raw value and *valid the debounced error, so
    // both can be 1 during the debounce.
    if (enable == 0) {
        *outOfRange = 0;
        *valid = 0;
        return;
    }
    *outOfRange = (value > upper || value < lower) ? 1 : 0;
    *valid = *error == 0 ? 1 : 0;
}
}
