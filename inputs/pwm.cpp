// PWM driver calls.
#include "inputs/pwm.h"

#include <cstring>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

// Turns each PWM request into one kernel system call and hands back either its status or its
// result word. Arguments travel as an array of machine words, so floats are passed by bit pattern
// rather than converted: 1.0f becomes 0x3F800000. Output calls and error queries return the status
// itself, while the input settings and readings go through resultOf.
uintptr_t floatWord(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Takes at most four arguments, the size of words; the callers here pass up to three. Without
// arguments the kernel gets a count of 0 and a null pointer. The array lives only for the duration
// of the call.
intptr_t call(unsigned number, uint32_t ifid, uint32_t sub, uintptr_t* result,
              std::initializer_list<uintptr_t> args) {
    uintptr_t words[4] = {};
    size_t n = 0;
    for (uintptr_t a : args) {
        words[n++] = a;
    }
    return rtpSyscall(number, RtpManUsr_getIndex(), ifid, sub, reinterpret_cast<uintptr_t>(result),
                      n, n != 0 ? reinterpret_cast<uintptr_t>(words) : 0);
}

// A failed call gives 0, which the caller cannot tell from a real result of 0.
uint32_t resultOf(unsigned number, uint32_t sub, std::initializer_list<uintptr_t> args) {
    uintptr_t result = 0;
    return call(number, KIF_PWMIN, sub, &result, args) == 0 ? static_cast<uint32_t>(result) : 0;
}

}  // namespace

uint32_t pwmout_init() {
    // Only -1 counts as incompatible; any other status lets the init succeed with 1.
    if (call(KSYS_PWMOUT_CHECK, KIF_PWMOUT, 0, nullptr, {}) == -1) {
        syslogx(LOG_ERR_P, "pwmout_init %d: compatibility check failed",
                static_cast<int>(RtpManUsr_getIndex()));
        return 0;
    }
    return 1;
}

int32_t PwmOut_Set(uint32_t channel, float duty, float frequency) {
    return static_cast<int32_t>(call(KSYS_PWMOUT_SET, KIF_PWMOUT, 0, nullptr,
                                     {channel, floatWord(duty), floatWord(frequency)}));
}

void pwmout_shutdown() {}

void pwmdiag_ini() {}

void pwmdiag_100ms() {}

uint8_t pwmdiag_LS_getDiag(uint16_t channel, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) {
    syslogx(LOG_ERR_P, "PWM_OUT channel no %i doesn't exist on this target!",
            static_cast<int>(channel));
    // Each output byte may be null; those present are zeroed so that the caller never reads stale
    // values.
    for (uint8_t* p : {a, b, c, d}) {
        if (p != nullptr) {
            *p = 0;
        }
    }
    return 0;
}

uint32_t pwmin_init() {
    if (call(KSYS_PWMIN_CHECK, KIF_PWMIN, 0, nullptr, {}) == -1) {
        syslogx(LOG_ERR_P, "pwmin_init %d: compatibility check failed",
                static_cast<int>(RtpManUsr_getIndex()));
        return 0;
    }
    return 1;
}

void pwmin_shutdown() {}

uint32_t PwmIn_setActiveEdge(uint16_t channel, uint8_t edge) {
    return resultOf(KSYS_PWMIN_SET, 0, {channel, edge});
}

uint32_t PwmIn_setFrequencyRange(uint16_t channel, uint32_t range) {
    return resultOf(KSYS_PWMIN_SET, 1, {channel, range});
}

uint32_t PwmIn_getData(uint32_t channel, uint32_t a, uint32_t b) {
    return resultOf(KSYS_PWMIN_GET, 0, {channel, a, b});
}

uint32_t PwmIn_getLevel(uint16_t channel) {
    return resultOf(KSYS_PWMIN_GET, 2, {channel});
}

// Returns the call's status, not a result word, so unlike the readings above a failure stays
// visible.
int32_t PwmIn_ChannelError(uint32_t channel, uint32_t value) {
    return static_cast<int32_t>(call(KSYS_PWMIN_GET, KIF_PWMIN, 1, nullptr, {channel, value}));
}
