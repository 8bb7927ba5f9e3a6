/*
 * Builds the opening part of a measurement file as raw bytes in buffers the caller provides:
 * header, block descriptors, and the headers and payloads of meta blocks. Nothing here writes to a
 * drive or keeps state between calls, so the caller puts the pieces in order. The size calculation
 * at the end has to agree with what the builders produce.
 */
#include "logging/store/meas_file_internal.h"

#include <cstring>
#include <ctime>

#include "bus/bus_wire.h"
#include "frame/checksum.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

namespace {

// Packs the two lowest decimal digits, tens in the high nibble: 47 gives 0x47, and 123 gives 0x23
// because hundreds are dropped.
uint8_t bcd(uint32_t v) {
    return static_cast<uint8_t>(((v / 10 % 10) << 4) | (v % 10));
}

// 13 characters plus the terminating zero, which is written and compared too.
constexpr char MEASFILE_MAGIC[14] = "MeasData v6.0";

}  // namespace

// Compares only the bytes present, so a file cut off inside its header still counts as a
// measurement file; with two bytes or fewer nothing can contradict it.
bool meas_file_isMeasFile(const uint8_t* head, uint32_t n) {
    constexpr uint32_t at = 2;  // behind the header's length word
    if (n <= at) {
        return true;
    }
    const uint32_t k = n - at < sizeof MEASFILE_MAGIC ? n - at : sizeof MEASFILE_MAGIC;
    return memcmp(head + at, MEASFILE_MAGIC, k) == 0;
}

// On failure `out` stays untouched.
bool meas_file_bcdTime(int64_t seconds, uint8_t out[6]) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(seconds);
    DateTime_t d{};
    if (conv_time_to_date(&t, &d) != 1) {
        return false;
    }
    out[0] = bcd(d.YEAR % 100u);
    out[1] = bcd(d.MONTH);
    out[2] = bcd(d.DAY);
    out[3] = bcd(d.HOUR);
    out[4] = bcd(d.MINUTE);
    out[5] = bcd(d.SECOND);
    return true;
}

// Leaves `out` unchanged when the clock cannot be read or converted, so the caller should preset
// it.
void get_bcd_time(uint8_t out[6]) {
    struct timespec now {};
    if (rtosClockGettime(CLOCK_REALTIME, &now) != 0) {
        return;
    }
    meas_file_bcdTime(now.tv_sec, out);
}

void meas_file_header(uint8_t out[MEASFILE_HEADER_LEN], const MeasFileHeaderInfo& info,
                      const uint8_t* bcdTime) {
    memset(out, 0, MEASFILE_HEADER_LEN);
    memcpy(out + 2, MEASFILE_MAGIC, sizeof MEASFILE_MAGIC);
    bus_put16(out + 18, MEASFILE_VERSION);
    // The complement lets a reader check the code stored next to it: 0x1234 is paired with 0xEDCB.
    bus_put16(out + 22, static_cast<uint16_t>(~info.pcode));
    bus_put16(out + 24, info.pcode);
    bus_put16(out + 26, info.lap);
    bus_put16(out + 28, info.outing);
    bus_put16(out + 30, info.fragment);
    out[32] = info.numBlocks;
    out[33] = info.measIndex;
    bus_put16(out + 40, info.absLap);
    // The CRC covers the header while its length bytes, CRC and creation time are still zero.
    const uint16_t crc = crc16_ccitt_lsb_accu(out, MEASFILE_HEADER_LEN, 0xFFFF);
    // To verify the CRC, a reader must first zero bytes 0-1, 20-21 and 34-39 again.
    bus_put16(out + 20, crc);
    out[0] = 0;
    out[1] = MEASFILE_HEADER_LEN;
    if (bcdTime != nullptr) {
        memcpy(out + 34, bcdTime, 6);
    }
}

void meas_file_blockDescr(uint8_t out[MEASFILE_DESCR_LEN], uint8_t blockId, uint32_t recSize) {
    out[0] = blockId;
    bus_put32(out + 1, recSize);
    bus_put32(out + 5, 0);
}

// Refuses status-block frames and unknown types before touching `out`.
bool meas_file_metaHeader(uint8_t out[MEASFILE_META_HDR_LEN], uint8_t type, uint32_t length) {
    if (type == MEASFILE_META_SBFRAME || type >= MEASFILE_META_TYPES) {
        return false;
    }
    out[0] = MEASFILE_META_MARK;
    out[1] = type;
    bus_put32(out + 2, length);
    return true;
}

void meas_file_carIdPayload(uint8_t out[MEASFILE_CARID_PAYLOAD_LEN], const char* carId) {
    memset(out, 0, MEASFILE_CARID_PAYLOAD_LEN);
    bus_put16(out, 1);
    bus_put16(out + 2, 1);
    if (carId != nullptr) {
        // Longer text is cut so that a zero from the memset still ends it.
        const size_t n = strnlen(carId, MEASFILE_CARID_TEXT_LEN - 1);
        memcpy(out + 4, carId, n);
    }
}

void meas_file_timeMasterPayload(uint8_t out[MEASFILE_TIMEMASTER_PAYLOAD_LEN], uint32_t masterId,
                                 uint32_t masterBoot, uint32_t loggerId) {
    bus_put32(out, masterId);
    bus_put32(out + 4, masterBoot);
    bus_put32(out + 8, loggerId);
}

// Every meta block adds its own header; the one with 4 payload bytes is always counted, the time
// master only on request.
uint32_t meas_file_headerSize(uint32_t descriptors, uint32_t configLength, bool timeMaster) {
    return MEASFILE_HEADER_LEN + MEASFILE_DESCR_LEN * descriptors +
           (MEASFILE_META_HDR_LEN + configLength) + (MEASFILE_META_HDR_LEN + 4) +
           (MEASFILE_META_HDR_LEN + MEASFILE_CARID_PAYLOAD_LEN) +
           (timeMaster ? MEASFILE_META_HDR_LEN + MEASFILE_TIMEMASTER_PAYLOAD_LEN : 0);
}
