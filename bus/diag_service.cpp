// Device diagnostic services (see diag_service.h).
#include "bus/diag_service.h"
#include "bus/diag_service_test_seams.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/error_mgr.h"
#include "frame/nvramst.h"
#include "frame/rtc.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

// sizeof on these arrays includes the terminator, so their services upload it too: the version
// takes 4 bytes.
constexpr char kInterfaceVersion[] = "1.8";
constexpr char kProductName[] = "KLV11";
constexpr uint16_t SRV_SET_DATE_TIME = 0x808C;

// Callers address these buffers from DIAG_UPLOAD_ADDR and DIAG_DOWNLOAD_ADDR, and the access
// functions turn such an address into an offset. A later service can overwrite an answer, so it
// has to be read out first.
uint8_t uplBuf[DIAG_UPLOAD_SIZE];
uint8_t dwnBuf[DIAG_DOWNLOAD_SIZE];
// The write service announced last; diagService_write() takes data only if this is the date and
// time service.
uint32_t pendingWrite = 0;
uint32_t milStateAddr = 0;
uint32_t errMon[5] = {};
uint8_t errMonFlag = 0;
DiagServicePeers peers;

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// With start 1000, size 100 and address 1090, a length of 9 is accepted and a length of 10 is not.
bool inBuffer(uint32_t start, uint32_t size, uint32_t address, uint32_t length) {
    // Written so that nothing wraps: the end of the range lies strictly before the buffer's end.
    return address >= start && address < start + size && length < start + size - address;
}

// A count whose function was not supplied is reported as 0, not as a failed service.
uint32_t callOr0(uint32_t (*fn)()) {
    return fn != nullptr ? fn() : 0;
}

// Copies text (at most max bytes, no terminator) into the upload buffer; its length.
uint8_t uploadText(const char* text, size_t max) {
    // max must not exceed 255, because the length is returned in one byte.
    const size_t n = std::min(std::strlen(text), max);
    std::memcpy(uplBuf, text, n);
    return static_cast<uint8_t>(n);
}

}  // namespace

void diagService_setPeers(const DiagServicePeers& p) {
    peers = p;
}

const DiagServicePeers& diagService_peers() {
    return peers;
}

uint8_t diagService_addrInUplBuf(uint32_t address, uint32_t length) {
    return inBuffer(DIAG_UPLOAD_ADDR, DIAG_UPLOAD_SIZE, address, length) ? 1 : 0;
}

uint8_t diagService_addrInDwnBuf(uint32_t address, uint32_t length) {
    return inBuffer(DIAG_DOWNLOAD_ADDR, DIAG_DOWNLOAD_SIZE, address, length) ? 1 : 0;
}

// A range outside the buffer leaves out untouched and is not reported; a caller that must know
// asks diagService_addrInUplBuf() first.
void diagService_readUpl(uint32_t address, uint8_t* out, uint32_t length) {
    if (diagService_addrInUplBuf(address, length))
        std::memcpy(out, uplBuf + (address - DIAG_UPLOAD_ADDR), length);
}

void diagService_writeDwn(uint32_t address, const uint8_t* data, uint32_t length) {
    if (diagService_addrInDwnBuf(address, length))
        std::memcpy(dwnBuf + (address - DIAG_DOWNLOAD_ADDR), data, length);
}

void diagService_GetProductName(char* out, int size) {
    if (out == nullptr || size <= 0)
        return;
    std::snprintf(out, static_cast<size_t>(size), "%s", kProductName);
}

// Prefers the text of the peer and falls back to product name, underscore and serial number when
// there is no peer or its text is empty. The result is cut to size and terminated.
void diagService_GetCarId(char* out, int size) {
    if (out == nullptr || size <= 0)
        return;
    // Emptied first, so that a peer which writes nothing is recognised as having no text.
    out[0] = '\0';
    if (peers.carid_text != nullptr) {
        peers.carid_text(out, size);
        out[size - 1] = '\0';
        if (out[0] != '\0')
            return;
    }
    diagService_GetProductName(out, size);
    size_t used = std::strlen(out);
    // The suffix needs room for at least the underscore and the terminator.
    if (static_cast<size_t>(size) - used >= 2) {
        char serial[17] = {};
        nvramst_get_serialNumber(serial);
        size_t n = 0;
        // The serial number ends at the first blank, so padding does not get into the identifier.
        // The 17th byte leaves room for the terminator after 16 characters.
        while (n < 16 && serial[n] != '\0' && serial[n] != ' ')
            ++n;
        serial[n] = '\0';
        std::snprintf(out + used, static_cast<size_t>(size) - used, "_%s", serial);
    }
}

uint8_t diagService_write(const uint8_t* data) {
    if (data == nullptr || pendingWrite != SRV_SET_DATE_TIME)
        return 0;
    // Four bytes, highest first: 00 01 51 80 gives 86400 seconds. The casts keep a first byte of
    // 0x80 or more from being shifted into the sign bit of an int.
    const uint32_t secs = (static_cast<uint32_t>(data[0]) << 24) |
                          (static_cast<uint32_t>(data[1]) << 16) |
                          (static_cast<uint32_t>(data[2]) << 8) | data[3];
    const struct timespec t { static_cast<time_t>(secs), 0 };
    DateTime_t d{};
    if (conv_time_to_date(&t, &d) == 0)
        return 0;
    syslogx(LOG_INFO_P, "DIAG_SERVICE_SET_DATE_TIME: RTC set to %.2d.%.2d.%.4d %.2d:%.2d:%.2d.%.3d",
            d.DAY, d.MONTH, d.YEAR, d.HOUR, d.MINUTE, d.SECOND, d.MILLISECOND);
    // A registered time service gets the new time in place of the direct write to the clock, so
    // only one of the two paths is taken.
    if (peers.timeserv_newSystemTime != nullptr)
        peers.timeserv_newSystemTime(&d);
    else
        rtc_writeAndSetSystemTime(&d);
    return 1;
}

// Returns 0 when the service was accepted and 1 when not. Answers are left in the upload buffer,
// with address and length passed back. Setting the time takes three steps: 0x808C names the
// download address, the caller writes four bytes there, and 0x8020 applies them.
uint8_t diagService(uint16_t service, const uint8_t* /*arguments*/, uint32_t /*argumentLength*/,
                    uint32_t* upload, uint8_t* uploadLength, uint8_t* reserved,
                    uint32_t* download) {
    *upload = 0;
    *uploadLength = 0;
    *reserved = 0;
    *download = 0;
    uint8_t len = 0;
    switch (service) {
        case 0x8000:
            std::memcpy(uplBuf, kInterfaceVersion, sizeof kInterfaceVersion);
            len = sizeof kInterfaceVersion;
            break;
        case 0x8001:
            std::memcpy(uplBuf, kProductName, sizeof kProductName);
            len = sizeof kProductName;
            break;
        case 0x8002:
            // Cleared first because all 16 bytes are uploaded, and any left unwritten would still
            // show an earlier answer.
            std::memset(uplBuf, 0, 16);
            nvramst_get_partNumber(uplBuf);
            len = 16;
            break;
        case 0x8003:
            std::memset(uplBuf, 0, 16);
            nvramst_get_serialNumber(uplBuf);
            len = 16;
            break;
        case 0x8004:
        case 0x8005:
            len = uploadText(seramGetEPKPtr(), 255);
            break;
        case 0x8006:
            break;
        case 0x8007: {
            uint32_t life = 0;
            nvramst_get_lifeTime(&life);
            // Lowest byte first, unlike the values written by putBe32(): 0x01020304 is uploaded as
            // 04 03 02 01.
            for (int i = 0; i < 4; ++i)
                uplBuf[i] = static_cast<uint8_t>(life >> (8 * i));
            len = 4;
            break;
        }
        case 0x8008: {
            char text[DIAG_UPLOAD_SIZE];
            char car[64];
            diagService_GetCarId(car, sizeof car);
            // The identifier gets what the first text leaves of the 255 bytes: after 200
            // characters and the line break, 54 remain.
            std::snprintf(text, sizeof text, "%.255s\n%s", seramGetEPKPtr(), car);
            len = uploadText(text, 255);
            break;
        }
        case 0x8009: {
            float t = 0;
            nvramst_get_maxTECU(&t);
            // The offset of 40 maps -40 to 215 onto one byte: 85.4 becomes 125. Values beyond are
            // clamped before the cast, which would be undefined for them.
            const double v = std::round(static_cast<double>(t) + 40.0);
            uplBuf[0] = v <= 0 ? 0 : v >= 255 ? 255 : static_cast<uint8_t>(v);
            len = 1;
            break;
        }
        case 0x800A:
            len = error_mgr_get_data(uplBuf, 1023);
            break;
        case 0x800B: {
            uint32_t state = 0;
            error_mgr_get_state(&state);
            uplBuf[0] = static_cast<uint8_t>(state);
            len = 1;
            break;
        }
        case 0x800C:
            uplBuf[0] = 1;
            len = 1;
            break;
        case 0x8010:
            putBe32(uplBuf, callOr0(peers.meas_maxFileCnt_part1));
            len = 4;
            break;
        case 0x8011:
            putBe32(uplBuf, callOr0(peers.meas_maxFileCnt_part2));
            len = 4;
            break;
        case 0x8018:
            putBe32(uplBuf, callOr0(peers.meas_maxFileCnt_usb));
            len = 4;
            break;
        case 0x808B: {
            struct timespec now {};
            rtosClockGettime(CLOCK_REALTIME, &now);
            // The same four-byte form that diagService_write() accepts, so a time read here can be
            // written back unchanged.
            putBe32(uplBuf, static_cast<uint32_t>(now.tv_sec));
            len = 4;
            break;
        }
        case 0x8040:
            error_mgr_clear_all();
            uplBuf[0] = 0;
            break;
        case SRV_SET_DATE_TIME:
            *download = DIAG_DOWNLOAD_ADDR;
            *uploadLength = 4;
            // Returning here skips the common ending, which would replace the download address's
            // length with that of an upload.
            pendingWrite = SRV_SET_DATE_TIME;
            return 0;
        case 0x8020:
            return diagService_write(dwnBuf) == 1 ? 0 : 1;
        default:
            // The outputs stay 0 from the start of the call, so a rejected service points to no
            // buffer.
            SYSLOGX_FLOOD(LOG_ERR_P, "diagService(): %x is an not supported service id!",
                          static_cast<unsigned>(service));
            return 1;
    }
    *upload = DIAG_UPLOAD_ADDR;
    *uploadLength = len;
    return 0;
}

void diagService_getMilStateAddr(uint32_t address) {
    milStateAddr = address;
}

void diagService_getErrMonAddr(uint32_t count, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    errMon[0] = count;
    errMon[1] = a;
    errMon[2] = b;
    errMon[3] = c;
    errMon[4] = d;
}

uint8_t diagService_clrErrMon() {
    const uint8_t f = errMonFlag;
    errMonFlag = 0;
    return f;
}
