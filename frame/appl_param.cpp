// Application parameters and the frame's kernel services.
#include "frame/appl_param.h"

#include "frame/cal_layout.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

// This copy and the two below are filled from the record at the end of a successful AppMan_init
// and keep their start values until then.
uint8_t ApplMan_PID = 0;
uint16_t app_pid = 0;
// The longest dotted form has four numbers of three digits, three dots and the terminator, 16
// bytes in all, so 20 are enough.
char device_ip_addr[20] = {};

namespace {

// All zero until AppMan_init succeeds. The getters read it without a check or a lock, so
// AppMan_init has to finish before other threads use them.
AppParam appParam{};
std::atomic<bool> wdogTestTriggered{false};

// One call of the application manager family: (app, KIF_APPMAN, function, &result, 1, {word}).
intptr_t appmanCall(uint32_t function, uintptr_t word, uintptr_t* result) {
    // The kernel takes the arguments as a count and an array of words, so the single word is
    // wrapped in an array that lives only for this call.
    const uintptr_t words[1] = {word};
    return rtpSyscall(KSYS_APPMAN, cal_RtpIndex(), KIF_APPMAN, function,
                      reinterpret_cast<uintptr_t>(result), 1, reinterpret_cast<uintptr_t>(words));
}

int wdogCall(uint32_t function, uint32_t* pattern) {
    // The call needs a place for its result word, but that word is dropped: callers get the return
    // value of the system call, narrowed to int.
    uintptr_t result = 0;
    return static_cast<int>(appmanCall(function, reinterpret_cast<uintptr_t>(pattern), &result));
}

}  // namespace

uint8_t RtpManUsr_setIndex(uint32_t index) {
    // cal_RtpIndex() is a reference into the signal page, so this writes the calibration area
    // itself. The kernel calls in this file pass that value along, so it must be set before
    // AppMan_init.
    cal_RtpIndex() = index;
    return 1;
}

uint32_t RtpManUsr_getIndex() {
    return cal_RtpIndex();
}

uint8_t AppMan_init() {
    const int idx = static_cast<int>(cal_RtpIndex());
    if (rtpSyscall(KSYS_APPMAN_CHECK, cal_RtpIndex(), KIF_APPMAN) == -1) {
        syslogx(LOG_ERR_P, "AppMan_init %d: compatibility check failed", idx);
        return 0;
    }
    // Reading into a local record keeps appParam unchanged when the call or the load fails.
    AppParam record{};
    uintptr_t loaded = 0;
    if (appmanCall(KAPPMAN_READ_PARAM, reinterpret_cast<uintptr_t>(&record), &loaded) == -1) {
        syslogx(LOG_ERR_P, "AppMan_init %d: ReadParam: SysCall failed", idx);
        return 0;
    }
    // A call that went through can still report that nothing was loaded. The result starts at 0,
    // so a word the kernel never wrote also counts as a failure.
    if (loaded != 1) {
        syslogx(LOG_ERR_P, "AppMan_init %d: ReadParam: load failed", idx);
        return 0;
    }
    // The directory texts come from outside this process: keep them terminated.
    record.homeDir[sizeof record.homeDir - 1] = '\0';
    record.nvramDir[sizeof record.nvramDir - 1] = '\0';
    appParam = record;
    ApplMan_PID = appParam.pid;
    app_pid = appParam.pid;
    const uint32_t ip = appParam.ipv4Addr;
    // The top byte comes first: 0x01020304 is split by the shifts into 1, 2, 3 and 4.
    snprintf(device_ip_addr, sizeof device_ip_addr, "%d.%d.%d.%d", static_cast<int>(ip >> 24),
             static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
             static_cast<int>(ip & 0xFF));
    return 1;
}

uint8_t AppMan_getPID() {
    return appParam.pid;
}
uint8_t AppMan_getCoreAffinity() {
    return appParam.coreAffinity;
}
uint32_t AppMan_getBaseBootCounter() {
    return appParam.baseBootCounter;
}
uint32_t AppMan_getIPv4Addr() {
    return appParam.ipv4Addr;
}
uint32_t AppMan_getIPv4Mask() {
    return appParam.ipv4Mask;
}
uint16_t AppMan_getXCPPort() {
    return appParam.xcpPort;
}
uint16_t AppMan_getBC2PortOffset() {
    return appParam.bc2PortOffset;
}
uint8_t AppMan_getCCPEnable() {
    return appParam.ccpEnable;
}
// Points into appParam, so the text is empty before AppMan_init and a later successful AppMan_init
// changes it in place.
const char* AppMan_getHomeDir() {
    return appParam.homeDir;
}
const char* AppMan_getNvRAMDir() {
    return appParam.nvramDir;
}
// Points to two bytes without a terminator or a count; callers must not read past the second.
const uint8_t* AppMan_getAllPids() {
    return appParam.allPids;
}

void AppMan_DisplayParameters() {
    const uint32_t ip = appParam.ipv4Addr;
    const uint32_t mask = appParam.ipv4Mask;
    syslogx(LOG_INFO_P, "# AppMan_DisplayParameters: BEGIN: This is the RTP APP %d!",
            static_cast<int>(cal_RtpIndex()));
    syslogx(LOG_INFO_P, " -> PID  = %d", appParam.pid);
    syslogx(LOG_INFO_P, " -> baseBootcounter  = %d", static_cast<int>(appParam.baseBootCounter));
    syslogx(LOG_INFO_P, " -> CoreAffinity = %d", appParam.coreAffinity);
    syslogx(LOG_INFO_P, " -> IPv4Addr = %d.%d.%d.%d", static_cast<int>(ip >> 24),
            static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
            static_cast<int>(ip & 0xFF));
    syslogx(LOG_INFO_P, " -> IPv4Mask = %d.%d.%d.%d", static_cast<int>(mask >> 24),
            static_cast<int>((mask >> 16) & 0xFF), static_cast<int>((mask >> 8) & 0xFF),
            static_cast<int>(mask & 0xFF));
    syslogx(LOG_INFO_P, " -> XCPPort = %d", appParam.xcpPort);
    syslogx(LOG_INFO_P, " -> BC2PortOffset = %d", appParam.bc2PortOffset);
    syslogx(LOG_INFO_P, " -> CCPEnable = %d", appParam.ccpEnable);
    syslogx(LOG_INFO_P, " -> HomeDir = %s", appParam.homeDir);
    syslogx(LOG_INFO_P, "# END");
}

uintptr_t AppMan_getSymbolTableValue(const char* name) {
    uintptr_t value = 0;
    // Here every nonzero return is a failure, not just -1. A symbol whose value is 0 gives the
    // same answer as a failed lookup; only the log line tells them apart.
    if (appmanCall(KAPPMAN_SYMBOL, reinterpret_cast<uintptr_t>(name), &value) != 0) {
        syslogx(LOG_ERR_P, "AppMan_getSymbolTableValue(%d): SysCall failed",
                static_cast<int>(cal_RtpIndex()));
        return 0;
    }
    return value;
}

uint8_t RtpMan_ForwardEPK(const char* epk) {
    if (rtpSyscall(KSYS_EPK_FORWARD, cal_RtpIndex(), reinterpret_cast<uintptr_t>(epk)) == -1) {
        syslogx(LOG_ERR_P, "RtpMan_ForwardEPK: Forwarding EPK failed");
        return 0;
    }
    return 1;
}

uint8_t RtpMan_InformSetting2Kernel(uint32_t setting, uint32_t value) {
    if (rtpSyscall(KSYS_SETTING, cal_RtpIndex(), setting, value) == -1) {
        syslogx(LOG_ERR_P, "RtpMan_InformSetting2Kernel: inform setting(%d) to kernel failed",
                static_cast<int>(setting));
        return 0;
    }
    return 1;
}

int RtpManUsrIntr_Connect(uint32_t interrupt, const char* queueName, uintptr_t w0, uintptr_t w1,
                          uintptr_t w2, uintptr_t w3) {
    // The queue name goes to the kernel before the interrupt number, the reverse of this
    // function's parameter order. Failures are not logged here, so the caller has to check the
    // result.
    return static_cast<int>(rtpSyscall(KSYS_INTR_CONNECT, cal_RtpIndex(),
                                       reinterpret_cast<uintptr_t>(queueName), interrupt, w0, w1,
                                       w2, w3));
}

int wdogapp_Feed(uint32_t* pattern) {
    return wdogCall(KAPPMAN_WDOG_FEED, pattern);
}

int wdogapp_Starve(uint32_t* pattern) {
    return wdogCall(KAPPMAN_WDOG_STARVE, pattern);
}

int wdogapp_EnterShutDown(uint32_t* pattern) {
    return wdogCall(KAPPMAN_WDOG_SHUTDOWN, pattern);
}

uint8_t wdogapp_Init() {
    return 1;
}

void wdog_test_trigger() {
    // exchange lets exactly one caller through, even when several arrive together. The flag is
    // never reset, so the starve request is sent at most once per process.
    if (wdogTestTriggered.exchange(true)) {
        return;
    }
    syslogx(LOG_INFO_P, "wdog_test_trigger() launched! WDog will react soon!");
    // Being static, the word keeps a valid address after this function has returned.
    static uint32_t pattern = 0;
    wdogapp_Starve(&pattern);
}
