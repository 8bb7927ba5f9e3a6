// Real-time clock service 3968/3969: the calendar clock of the layer (the host clock is never
// set).
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

bool leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

intptr_t serviceCheck(const uintptr_t args[8]) {
    return kernelIfidOk(args, KIF_RTC) ? 0 : -1;
}

intptr_t serviceRtc(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_RTC) || args[2] != 0) {
        return -1;
    }
    uintptr_t word = 0;
    if (!kernelArgWord(args, 0, &word) || word == 0) {
        return -1;
    }
    // DateTime_t: year, month, day, hour, minute, second, millisecond (u16 each).
    uint16_t f[7];
    std::memcpy(f, reinterpret_cast<const void*>(word), sizeof(f));
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned y = f[0], mo = f[1], d = f[2];
    bool ok = y >= 1970 && y <= 2099 && mo >= 1 && mo <= 12 && d >= 1 && f[3] < 24 && f[4] < 60 &&
              f[5] < 60 && f[6] < 1000;
    if (ok) {
        const unsigned dim = kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0);
        ok = d <= dim;
    }
    if (ok) {
        timespec ts{};
        ts.tv_sec =
            static_cast<time_t>(daysFromCivil(y, mo, d) * 86400 + f[3] * 3600 + f[4] * 60 + f[5]);
        ts.tv_nsec = static_cast<long>(f[6]) * 1000000L;
        rtosCalendarSet(ts);
    }
    kernelSetResult(args, ok ? 1 : 0);  // the outcome is the low byte
    return 0;
}

}  // namespace

void kernelServiceRtc() {
    kernelRegisterService(KSYS_RTC_CHECK, serviceCheck);
    kernelRegisterService(KSYS_RTC, serviceRtc);
}
