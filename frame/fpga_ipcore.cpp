// Identity and version check of the FPGA IP cores and the FPGA identity core.
#include "frame/fpga_ipcore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame/syslogx.h"
#include "platform/fpga/fpga.h"

// Each core driver passes the identification and version words it read to a check, which compares
// them with the versions the software accepts. A pass returns 1 and appends the core to the two
// texts held here; a failure is logged and returns 0. fpga_getIPCoreVersionInfo hands out those
// texts, so they cover just the cores checked up to that moment.
char FPGA_MODULE_NAMES[2][FPGA_MODULE_NAMES_LEN] = {};

namespace {

constexpr size_t CHECK_MSG_LEN = 256;
// Keeps bits 20 to 30, major and minor. Found 0x10003ABC and accepted 0x10000 << 12 = 0x10000000
// both give 0x10000000 and match; patch 03 and hash ABC play no part.
constexpr uint32_t MAJOR_MINOR_MASK = 0x7FF00000u;

struct IdText {
    char s[5];
};

// The identification word's four characters, most significant byte first.
IdText idText(uint32_t id) {
    // The fifth byte stays 0 and ends the string. 0x45434656 gives "ECFV"; a zero byte inside the
    // word ends the text early.
    IdText t{};
    t.s[0] = static_cast<char>((id >> 24) & 0xFF);
    t.s[1] = static_cast<char>((id >> 16) & 0xFF);
    t.s[2] = static_cast<char>((id >> 8) & 0xFF);
    t.s[3] = static_cast<char>(id & 0xFF);
    return t;
}

void appendf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* buf, size_t size, const char* fmt, ...) {
    size_t len = strnlen(buf, size);
    // Stops when no room is left beside the NUL, which also covers a buffer without a NUL. Longer
    // text is cut by vsnprintf.
    if (len + 1 >= size) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
}

}  // namespace

uint8_t fpga_IPCoreCompatibilityCheckInt(uint32_t foundId, uint32_t expectedId,
                                         uint32_t foundVersion, uint32_t expectedVersionWord,
                                         char* msg, size_t msgSize) {
    const IdText found = idText(foundId);
    const IdText expected = idText(expectedId);
    // The identification goes first, because the version of a different core means nothing here.
    if (foundId != expectedId) {
        snprintf(msg, msgSize, "APAL Wrong MODULE ID, exp: '%4s', found '%4s'", expected.s,
                 found.s);
        return 0;
    }
    if ((foundVersion & MAJOR_MINOR_MASK) != (expectedVersionWord & MAJOR_MINOR_MASK)) {
        snprintf(msg, msgSize,
                 "APAL: Module ID '%4s': Incompatible version, exp: %08X, found: %08X", found.s,
                 expectedVersionWord, foundVersion);
        return 0;
    }
    snprintf(msg, msgSize, "APAL compatibility check OK");
    return 1;
}

uint8_t fpga_IPCoreCompatibilityCheckMult(uint32_t foundId, uint32_t expectedId,
                                          uint32_t foundVersion, const uint32_t* acceptedVersions) {
    const IdText found = idText(foundId);
    char texts[CHECK_MSG_LEN] = {};
    // A null or empty list runs no comparison and ends in the failure log below.
    for (const uint32_t* acc = acceptedVersions; acc != nullptr && *acc != 0; ++acc) {
        char one[CHECK_MSG_LEN];
        const uint8_t ok = fpga_IPCoreCompatibilityCheckInt(foundId, expectedId, foundVersion,
                                                            *acc << 12, one, sizeof one);
        // A version failure takes 77 characters with its space, so three fit in the 256 bytes and
        // a fourth is cut.
        appendf(texts, sizeof texts, "%s ", one);
        if (ok == 0) {
            continue;
        }
        appendf(FPGA_MODULE_NAMES[0], FPGA_MODULE_NAMES_LEN, " %4s:%01X.%02X.%02x", found.s,
                (*acc >> 16) & 0x7u, (*acc >> 8) & 0xFFu, *acc & 0xFFu);
        appendf(FPGA_MODULE_NAMES[1], FPGA_MODULE_NAMES_LEN, " %4s:%01X.%02X.%02x", found.s,
                (foundVersion >> 28) & 0x7u, (foundVersion >> 20) & 0xFFu,
                (foundVersion >> 12) & 0xFFu);
        // A dirty core still passes; bit 31 lies outside the compared mask and is just reported.
        if ((foundVersion & 0x80000000u) != 0) {
            syslogx(LOG_ERR_P,
                    "APAL: Module ID '%4s': is dirty!  ip: %d, Ver %01X.%02X.%01X Hash:  %03X",
                    found.s, 1, (foundVersion >> 28) & 0x7u, (foundVersion >> 20) & 0xFFu,
                    (foundVersion >> 12) & 0xFFu, foundVersion & 0xFFFu);
        }
        return 1;
    }
    syslogx(LOG_ERR_P, "fpga_IPCoreCompatibilityCheckMult: %s", texts);
    return 0;
}

uint8_t fpga_IPCoreCompatibilityCheck(uint32_t foundId, uint32_t expectedId, uint32_t foundVersion,
                                      uint32_t acceptedVersion) {
    // The closing 0 ends the list, so an accepted version of 0 would count as an empty list and
    // fail.
    const uint32_t list[2] = {acceptedVersion, 0};
    return fpga_IPCoreCompatibilityCheckMult(foundId, expectedId, foundVersion, list);
}

const char* fpga_getIPCoreVersionInfo(uint32_t selector) {
    if (selector == 1) {
        return FPGA_MODULE_NAMES[1];
    }
    if (selector != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "APAL: Bad Info Request!");
    }
    return FPGA_MODULE_NAMES[0];
}

uint8_t ecfv_init() {
    return fpga_IPCoreCompatibilityCheck(ecfv_getID(), ECFV_ID, ecfv_getVersion(),
                                         ECFV_ACCEPTED_VERSION);
}

uint32_t ecfv_getID() {
    return fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_ID);
}

uint32_t ecfv_getVersion() {
    return fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_VERSION);
}

uint32_t ecfv_getIdentNumber() {
    return fpgaRead32(FPGA_ECFV_BASE + ECFV_REG_IDENT);
}
