// The PWM output and input drivers (3904/3905, 3840..3842) and the pin-routing service (2707).
// The output stage's setting goes to the simulated board, where tools read it; each change of
// the setting is written to the kernel console. No PWM input is wired on this unit: its calls
// are answered and give 0.
#include <cstring>

#include "platform/fpga/fpga_board.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

float wordFloat(uintptr_t w) {
    const uint32_t bits = static_cast<uint32_t>(w);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

intptr_t pwmOutCheck(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_PWMOUT) ? 0 : -1;
}

intptr_t pwmOutSet(const uintptr_t args[8]) {
    uintptr_t channel = 0, duty = 0, frequency = 0;
    if (!kernelIfidOk(args, KIF_PWMOUT) || args[2] != 0 || !kernelArgWord(args, 0, &channel) ||
        !kernelArgWord(args, 1, &duty) || !kernelArgWord(args, 2, &frequency)) {
        return -1;
    }
    const BoardPwmOut before = boardPwmOut();
    const float d = wordFloat(duty), f = wordFloat(frequency);
    boardPwmOutSet(static_cast<uint32_t>(channel), d, f);
    if (before.calls == 0 || before.channel != channel || before.duty != d ||
        before.frequency != f) {
        kernelConsole("pwmout: channel %u duty %.2f %% frequency %.2f Hz",
                      static_cast<unsigned>(channel), static_cast<double>(d),
                      static_cast<double>(f));
    }
    return 0;
}

intptr_t pwmInCheck(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_PWMIN) ? 0 : -1;
}

intptr_t pwmInCall(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_PWMIN)) {
        return -1;
    }
    kernelSetResult(args, 0);
    return 0;
}

intptr_t pinRouting(const uintptr_t args[8]) {
    boardPinRoutingSet(static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2]));
    return 0;
}

}  // namespace

void kernelServicePwm() {
    kernelRegisterService(KSYS_PWMOUT_CHECK, pwmOutCheck);
    kernelRegisterService(KSYS_PWMOUT_SET, pwmOutSet);
    kernelRegisterService(KSYS_PWMIN_CHECK, pwmInCheck);
    kernelRegisterService(KSYS_PWMIN_SET, pwmInCall);
    kernelRegisterService(KSYS_PWMIN_GET, pwmInCall);
    kernelRegisterService(KSYS_PIN_ROUTING, pinRouting);
}
