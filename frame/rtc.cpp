// Client of the kernel's real-time-clock service.
#include "frame/rtc.h"

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

// Only -1 counts as a failed check here, whereas rtc_writeAndSetSystemTime takes any nonzero
// return as a failure.
uint8_t rtc_init() {
    if (rtpSyscall(KSYS_RTC_CHECK, RtpManUsr_getIndex(), KIF_RTC) == -1) {
        syslogx(LOG_ERR_P, "rtc_init %d: compatibility check failed",
                static_cast<int>(RtpManUsr_getIndex()));
        return 0;
    }
    return 1;
}

uint8_t rtc_writeAndSetSystemTime(const DateTime_t* date) {
    uintptr_t result = 0;
    // The arguments travel as an array of words with its count, 1; the answer comes back through
    // the address of result, so both locals must live until the call returns.
    const uintptr_t words[1] = {reinterpret_cast<uintptr_t>(date)};
    if (rtpSyscall(KSYS_RTC, RtpManUsr_getIndex(), KIF_RTC, 0, reinterpret_cast<uintptr_t>(&result),
                   1, reinterpret_cast<uintptr_t>(words)) != 0) {
        return 0;
    }
    return static_cast<uint8_t>(result & 0xFFu);
}

void rtc_shutdown() {}
