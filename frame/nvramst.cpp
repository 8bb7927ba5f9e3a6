/*
 * Passes the unit's identity and history data between the process and the kernel's station
 * interface. The item getters and setters go through getItem and setItem, which hand the kernel an
 * item code and a pointer to the caller's memory; ctl serves the ini-ok question and the write
 * switch. At start nvramst_identity_ini checks compatibility, asks whether the stored image was
 * accepted, and publishes part and serial number in the signal page. Its verdict stays in
 * g_imageRefused until nvramst_errorReport turns it into an error entry, so that call belongs
 * after it and after the error memory's start.
 */
#include "frame/nvramst.h"

#include <cstring>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

constexpr unsigned kSysCheck = 3712;
constexpr unsigned kSysCtl = 3713;
constexpr unsigned kSysGet = 3714;
constexpr unsigned kSysSet = 3715;
constexpr unsigned kSysRomId = 2698;

// A refused station image is an error-memory entry "SYSTEM" / "Not plausible", made once the
// error memory has started.
constexpr uint32_t kErrPathSystem = 498;
constexpr uint32_t kErrTypeNotPlausible = 4;
bool g_imageRefused = false;

uintptr_t app() {
    return RtpManUsr_getIndex();
}

// The kernel gets the destination as the single word of an argument array, and no length goes with
// it. The caller must therefore provide a buffer of the item's full size, because nothing here can
// limit the copy.
int32_t getItem(uintptr_t code, void* dst) {
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(dst)};
    return static_cast<int32_t>(
        rtpSyscall(kSysGet, app(), KIF_STATION, code, 0, 1, reinterpret_cast<uintptr_t>(words)));
}

int32_t setItem(uintptr_t code, const void* src) {
    uintptr_t words[1] = {reinterpret_cast<uintptr_t>(src)};
    return static_cast<int32_t>(
        rtpSyscall(kSysSet, app(), KIF_STATION, code, 0, 1, reinterpret_cast<uintptr_t>(words)));
}

int32_t ctl(uintptr_t sub, uint8_t* result) {
    return static_cast<int32_t>(
        rtpSyscall(kSysCtl, app(), KIF_STATION, sub, reinterpret_cast<uintptr_t>(result)));
}

}  // namespace

uint8_t nvramst_init() {
    if (rtpSyscall(kSysCheck, app(), KIF_STATION) == -1) {
        syslogx(LOG_ERR_P, "nvramst_init %d: compatibility check failed",
                static_cast<int>(RtpManUsr_getIndex()));
        return 0;
    }
    return 1;
}

void nvramst_shutdown() {}

// A failed control call and an answer of 0 both give 0, so a caller cannot tell a refused image
// from a call that did not get through.
uint8_t nvramst_iniOk() {
    uint8_t ok = 0;
    return ctl(0, &ok) == 0 ? ok : 0;
}

int32_t nvramst_enableWrites() {
    return ctl(1, nullptr);
}
int32_t nvramst_disableWrites() {
    return ctl(2, nullptr);
}

int32_t nvramst_get_mac(void* dst) {
    return getItem(0, dst);
}
int32_t nvramst_set_mac(const void* src) {
    return setItem(0, src);
}
int32_t nvramst_get_lifeTime(void* dst) {
    return getItem(1, dst);
}
int32_t nvramst_set_lifeTime(const void* src) {
    return setItem(1, src);
}
int32_t nvramst_get_maxTECU(void* dst) {
    return getItem(2, dst);
}
int32_t nvramst_set_maxTECU(const void* src) {
    return setItem(2, src);
}
int32_t nvramst_get_partNumber(void* dst) {
    return getItem(3, dst);
}
int32_t nvramst_set_partNumber(const void* src) {
    return setItem(3, src);
}
int32_t nvramst_get_serialNumber(void* dst) {
    return getItem(4, dst);
}
int32_t nvramst_set_serialNumber(const void* src) {
    return setItem(4, src);
}
int32_t nvramst_get_revisionID(void* dst) {
    return getItem(5, dst);
}
int32_t nvramst_set_revisionID(const void* src) {
    return setItem(5, src);
}
int32_t nvramst_get_revDates(void* dst) {
    return getItem(6, dst);
}
int32_t nvramst_set_revDates(const void* src) {
    return setItem(6, src);
}
int32_t nvramst_get_crashCounter(void* dst) {
    return getItem(8, dst);
}
int32_t nvramst_set_crashCounter(const void* src) {
    return setItem(8, src);
}
int32_t nvramst_get_maxTDisp(void* dst) {
    return getItem(10, dst);
}
int32_t nvramst_set_maxTDisp(const void* src) {
    return setItem(10, src);
}

// Differs from getItem: the word array carries the argument here, and the address for the result
// goes in the parameter that getItem leaves 0. A failed call reads as 0, the same as a counter
// that stands at 0.
uint8_t nvramst_get_brickCounter(uint32_t argument) {
    uint8_t value = 0;
    uintptr_t words[1] = {argument};
    intptr_t rc = rtpSyscall(kSysGet, app(), KIF_STATION, 9, reinterpret_cast<uintptr_t>(&value), 1,
                             reinterpret_cast<uintptr_t>(words));
    return rc == 0 ? value : 0;
}

// Order matters in the array: the argument first, then the new value, with the word count raised
// to 2 to match.
int32_t nvramst_set_brickCounter(uint32_t argument, uint8_t value) {
    uintptr_t words[2] = {argument, value};
    return static_cast<int32_t>(
        rtpSyscall(kSysSet, app(), KIF_STATION, 9, 0, 2, reinterpret_cast<uintptr_t>(words)));
}

uint8_t onewire_init() {
    return 1;
}

void ow_readRomID(uint8_t romId[8]) {
    if (rtpSyscall(kSysRomId, reinterpret_cast<uintptr_t>(romId)) == -1) {
        syslogx(LOG_ERR_P, "Reading OWID failed");
        std::memset(romId, 0, 8);
    }
}

// Takes the digits from the left: "#0427" runs through 0, 4, 42 and ends at 427. A text that is
// too short, such as "#12", stops at its terminator, which is no digit, so nothing behind it is
// read. Characters after the fourth digit are ignored: "#12345" gives 1234.
uint16_t nvramst_serialFromText(const char* text) {
    if (text == nullptr || text[0] != '#')
        return 0xFFFF;
    uint16_t value = 0;
    for (int i = 1; i <= 4; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0xFFFF;
        value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
    }
    return value;
}

void nvramst_identity_ini() {
    if (nvramst_init() == 0)
        return;
    // The kernel refuses a stored image that is no station record and makes it anew; lifetime
    // and temperature history start again, which must not go unnoticed.
    g_imageRefused = nvramst_iniOk() == 0;
    if (g_imageRefused) {
        syslogx(LOG_ERR_P, "nvramst_init %d: station data refused, made anew",
                static_cast<int>(RtpManUsr_getIndex()));
    }
    // The kernel's texts fill all 16 bytes without a guaranteed terminator: read into a
    // terminated buffer, keep 16 bytes in the signal page and print at most 16 characters.
    char part[17] = {};
    char serial[17] = {};
    nvramst_get_partNumber(part);
    nvramst_get_serialNumber(serial);
    std::memcpy(cal_partnum(), part, CALSIZE_partnum);
    std::memcpy(cal_serialnum_ascii(), serial, CALSIZE_serialnum_ascii);
    syslogx(LOG_INFO_P, "Device Partnumber: '%.16s', Serialnumber: '%.16s'", part, serial);
    // A serial text of another form still stays readable in serialnum_ascii, while the numeric
    // variable then holds 0xFFFF, a value that four digits cannot produce.
    cal_serialnum() = nvramst_serialFromText(serial);
}

// The flag is not cleared here, so a second call would set the entry again. Without a preceding
// nvramst_identity_ini it is still false and nothing is reported.
void nvramst_errorReport() {
    if (g_imageRefused) {
        error_mgr_set(kErrPathSystem, kErrTypeNotPlausible, 0);
    }
}
