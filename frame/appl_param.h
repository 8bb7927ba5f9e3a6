// Application parameters and the kernel services of the frame: the application number, the
// parameter record read from the kernel part, EPK forwarding, settings, interrupt-to-queue
// connection and the application watchdog client.
#pragma once

#include <cstddef>
#include <cstdint>

// The application parameter record as the kernel part fills it (processor byte order).
struct AppParam {
    uint8_t pid;
    uint8_t coreAffinity;
    uint8_t unused[2];
    uint32_t baseBootCounter;
    uint32_t ipv4Addr;  // most significant byte is the first number of the dotted form
    uint32_t ipv4Mask;
    uint16_t xcpPort;
    uint16_t bc2PortOffset;
    uint8_t ccpEnable;
    char homeDir[128];
    char nvramDir[129];
    uint8_t allPids[2];
};
static_assert(sizeof(AppParam) == 280);
static_assert(offsetof(AppParam, baseBootCounter) == 4);
static_assert(offsetof(AppParam, xcpPort) == 16);
static_assert(offsetof(AppParam, ccpEnable) == 20);
static_assert(offsetof(AppParam, homeDir) == 21);
static_assert(offsetof(AppParam, nvramDir) == 149);
static_assert(offsetof(AppParam, allPids) == 278);

// The application number (argv[1]).
uint8_t RtpManUsr_setIndex(uint32_t index);
uint32_t RtpManUsr_getIndex();

// Derived at start by AppMan_init.
extern uint8_t ApplMan_PID;
extern uint16_t app_pid;
extern char device_ip_addr[20];

// Compatibility check and parameter read; 1 on success, 0 (logged) on failure.
uint8_t AppMan_init();
uint8_t AppMan_getPID();
uint8_t AppMan_getCoreAffinity();
uint32_t AppMan_getBaseBootCounter();
uint32_t AppMan_getIPv4Addr();
uint32_t AppMan_getIPv4Mask();
uint16_t AppMan_getXCPPort();
uint16_t AppMan_getBC2PortOffset();
uint8_t AppMan_getCCPEnable();
const char* AppMan_getHomeDir();
const char* AppMan_getNvRAMDir();
const uint8_t* AppMan_getAllPids();
void AppMan_DisplayParameters();
// Value (an address) of a program symbol; 0 when the lookup fails.
uintptr_t AppMan_getSymbolTableValue(const char* name);

// Hands the dataset's EPK text (32 characters) to the kernel; 1 on success.
uint8_t RtpMan_ForwardEPK(const char* epk);
uint8_t RtpMan_InformSetting2Kernel(uint32_t setting, uint32_t value);
// Turns each occurrence of the interrupt into a message on the named queue; the four further
// words are passed through to the kernel unchanged. Returns the kernel's result.
int RtpManUsrIntr_Connect(uint32_t interrupt, const char* queueName, uintptr_t w0, uintptr_t w1,
                          uintptr_t w2, uintptr_t w3);

// Application watchdog client; each returns the kernel call's result.
int wdogapp_Feed(uint32_t* pattern);
int wdogapp_Starve(uint32_t* pattern);
int wdogapp_EnterShutDown(uint32_t* pattern);
uint8_t wdogapp_Init();
void wdog_test_trigger();
