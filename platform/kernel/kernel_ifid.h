// Interface identifiers of the kernel's service families and the numbers of the system calls.
// The identifiers are fixed words agreed between the application and the kernel part.
#pragma once

#include <cstdint>

inline constexpr uint32_t KIF_APPMAN = 0x41504D31u;   // "APM1" application manager
inline constexpr uint32_t KIF_RTC = 0x52544331u;      // "RTC1" real-time clock
inline constexpr uint32_t KIF_IMC = 0x494D4331u;      // "IMC1" inter-application memory
inline constexpr uint32_t KIF_ARCHIVE = 0x54415231u;  // "TAR1" archive service
inline constexpr uint32_t KIF_STATION = 0x53544131u;  // "STA1" station data
inline constexpr uint32_t KIF_NVRAM = 0x4E565231u;    // "NVR1" NVRAM
inline constexpr uint32_t KIF_CAN = 0x43414E31u;      // "CAN1" CAN controllers
inline constexpr uint32_t KIF_PWMOUT = 0x50574F31u;   // "PWO1" PWM output driver
inline constexpr uint32_t KIF_PWMIN = 0x50574931u;    // "PWI1" PWM input driver

enum KernelSyscall : unsigned {
    KSYS_SHELL_ADD = 2690,     // (app, name, function) -> 1 registered, 0 refused
    KSYS_SHELL_REMOVE = 2691,  // (app, name) -> 1 removed, 0 not registered
    KSYS_DRIVE_STATE = 2694,   // (app, drive name, 1) -> 1 mounted, 0 not
    KSYS_INTR_CONNECT = 2695,  // (app, queue name, irq, w0, w1, w2, w3) -> 0 / -1
    KSYS_EPK_FORWARD = 2700,   // (app, address of the 32-character EPK text) -> 0 / -1
    KSYS_SETTING = 2704,       // (app, setting, value) -> 0
    KSYS_NET_ADDRESS = 2705,   // (app, command text) -> 0, recorded only
    KSYS_NET_GATEWAY = 2706,   // (app, command text) -> 0, recorded only
    KSYS_PIN_ROUTING = 2707,   // (app, function code, routing value) -> 0, recorded only
    KSYS_USB_RESET = 2708,     // (app, kind, value) -> 0, recorded only
    KSYS_APPMAN_CHECK = 2752,  // (app, KIF_APPMAN) -> 0
    KSYS_APPMAN = 2753,        // (app, KIF_APPMAN, function, &result, n, words)
    KSYS_IMC_HANDCHECK = 3520,
    KSYS_IMC_SHARE = 3521,
    KSYS_IMC_LENGTH = 3522,
    KSYS_IMC_VALUE = 3523,
    KSYS_PWMIN_CHECK = 3840,   // (app, KIF_PWMIN) -> 0
    KSYS_PWMIN_SET = 3841,     // (app, KIF_PWMIN, sub, &result, n, words) -> 0
    KSYS_PWMIN_GET = 3842,     // (app, KIF_PWMIN, sub, &result, n, words) -> 0
    KSYS_PWMOUT_CHECK = 3904,  // (app, KIF_PWMOUT) -> 0
    KSYS_PWMOUT_SET = 3905,    // (app, KIF_PWMOUT, 0, 0, 3, words{channel, duty, frequency})
    KSYS_RTC_CHECK = 3968,  // (app, KIF_RTC) -> 0
    KSYS_RTC = 3969,        // (app, KIF_RTC, 0, &result, 1, words{&DateTime_t})
    KSYS_ARCHIVE = 4353,    // (app, KIF_ARCHIVE, 1, &result, 2, words{archive, target})
};

// Function codes of KSYS_APPMAN.
enum KernelAppmanFunction : unsigned {
    KAPPMAN_READ_PARAM = 0,     // words{&AppParam (280 bytes)}; result 1 when loaded
    KAPPMAN_WDOG_FEED = 1,      // words{&pattern}
    KAPPMAN_WDOG_STARVE = 2,    // words{&pattern}: the unit resets
    KAPPMAN_WDOG_SHUTDOWN = 3,  // words{&pattern}: no more feeds expected
    KAPPMAN_SYMBOL = 4,         // words{name}; result the symbol's value, 0 when absent
};
